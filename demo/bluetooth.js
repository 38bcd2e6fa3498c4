// The demo's Bluetooth page: an in-page device chooser for requestDevice(), and
// a small console for the simulated gimbals (write, write without response,
// notifications and indications echoing what was written).
'use strict';

const GIMBAL_SERVICE = '5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40';
const COMMAND = '5c6e0002-7a3b-4d2e-9f10-8b6c1d2e3f40';          // write
const QUICK_COMMAND = '5c6e0003-7a3b-4d2e-9f10-8b6c1d2e3f40';    // write without response
const NOTIFY = '5c6e0004-7a3b-4d2e-9f10-8b6c1d2e3f40';           // notify
const INDICATE = '5c6e0005-7a3b-4d2e-9f10-8b6c1d2e3f40';         // indicate

const $ = (id) => document.getElementById(id);
const app = window.vuvozaVez;

function log(tag, text) {
  const item = document.createElement('li');
  const label = document.createElement('span');
  label.className = 'tag';
  label.textContent = tag;
  item.append(label, text);
  $('log').prepend(item);
}

const toHex = (view) =>
  Array.from(new Uint8Array(view.buffer, view.byteOffset, view.byteLength), (b) => b.toString(16).padStart(2, '0')).join('');

function fromHex(text) {
  const clean = text.replace(/\s+/g, '');
  if (!/^([0-9a-fA-F]{2})*$/.test(clean)) throw new Error('Type bytes as pairs of hexadecimal digits.');
  return Uint8Array.from(clean.match(/../g) || [], (pair) => parseInt(pair, 16));
}

// ---- the chooser requestDevice() asks for ----

function choose(request) {
  const dialog = $('chooser');
  const list = $('choices');
  const connect = $('chooser-connect');
  const found = new Map(); // id -> { name, rssi, item }
  let picked = null;
  list.replaceChildren();
  $('chooser-empty').hidden = false;
  connect.disabled = true;

  return new Promise((resolve) => {
    const stop = app.scan((adv) => {
      if (!app.matches(adv, request)) return;
      let entry = found.get(adv.id);
      if (!entry) {
        const item = document.createElement('li');
        item.setAttribute('role', 'option');
        item.append(document.createElement('span'), document.createElement('span'));
        item.lastChild.className = 'muted';
        item.addEventListener('click', () => {
          for (const other of list.children) other.setAttribute('aria-selected', 'false');
          item.setAttribute('aria-selected', 'true');
          picked = adv.id;
          connect.disabled = false;
        });
        item.addEventListener('dblclick', () => finish(adv.id));
        entry = { item };
        found.set(adv.id, entry);
        list.append(item);
        $('chooser-empty').hidden = true;
      }
      if (adv.name) entry.name = adv.name;
      entry.item.firstChild.textContent = entry.name || adv.id;
      entry.item.lastChild.textContent = `${adv.rssi} dBm`;
    });

    function finish(id) {
      stop();
      connect.onclick = $('chooser-cancel').onclick = dialog.oncancel = null;
      if (dialog.open) dialog.close();
      resolve(id ? { id, name: found.get(id).name || '' } : null);
    }
    connect.onclick = () => finish(picked);
    $('chooser-cancel').onclick = () => finish(null);
    dialog.oncancel = (e) => { e.preventDefault(); finish(null); };
    dialog.showModal();
  });
}

// ---- the gimbal ----

let gimbal = null; // { device, command, quickCommand }
const watched = new WeakSet(); // devices whose disconnection is already shown

function showConnected(on) {
  for (const b of document.querySelectorAll('[data-command], #write, #write-quick')) b.disabled = !on;
  $('disconnect').disabled = !on;
  $('find').disabled = on;
  $('device').textContent = on && gimbal
    ? `Connected to ${gimbal.device.name || gimbal.device.id}.`
    : 'No gimbal connected.';
}

async function find() {
  let device = null;
  try {
    device = await navigator.bluetooth.requestDevice({ filters: [{ services: [GIMBAL_SERVICE] }] });
    $('device').textContent = `Connecting to ${device.name || device.id}…`;
    if (!watched.has(device)) {
      watched.add(device);
      device.addEventListener('gattserverdisconnected', () => {
        log('gattserverdisconnected', device.name || device.id);
        gimbal = null;
        showConnected(false);
      });
    }
    const server = await device.gatt.connect();
    const service = await server.getPrimaryService(GIMBAL_SERVICE);
    const [command, quickCommand, notify, indicate] = await Promise.all(
      [COMMAND, QUICK_COMMAND, NOTIFY, INDICATE].map((uuid) => service.getCharacteristic(uuid)));
    for (const [chr, tag] of [[notify, 'notified'], [indicate, 'indicated']]) {
      chr.addEventListener('characteristicvaluechanged', (e) => log(tag, toHex(e.target.value)));
      await chr.startNotifications();
    }
    gimbal = { device, command, quickCommand };
    showConnected(true);
  } catch (e) {
    log('error', e.message);
    // A half-made connection is of no use: let it go.
    if (device && !gimbal) device.gatt.disconnect();
    showConnected(!!gimbal);
  }
}

async function send(bytes, withResponse) {
  if (!gimbal) return;
  try {
    if (withResponse) await gimbal.command.writeValueWithResponse(bytes);
    else await gimbal.quickCommand.writeValueWithoutResponse(bytes);
    log(withResponse ? 'written' : 'sent', toHex(new DataView(bytes.buffer)));
  } catch (e) {
    log('error', e.message);
  }
}

if (!app) {
  $('no-app').hidden = false;
  $('find').disabled = true;
} else {
  app.chooser = choose;
  const state = $('bt-state');
  const showState = () => {
    state.textContent = app.btState;
    state.classList.toggle('on', app.btState === 'on');
  };
  showState();
  app.addEventListener('btstate', showState);

  $('find').addEventListener('click', find);
  $('disconnect').addEventListener('click', () => gimbal && gimbal.device.gatt.disconnect());
  for (const b of document.querySelectorAll('[data-command]')) {
    b.addEventListener('click', () => send(fromHex(b.dataset.command), true));
  }
  const typed = (withResponse) => () => {
    try { send(fromHex($('hex').value), withResponse); } catch (e) { log('error', e.message); }
  };
  $('write').addEventListener('click', typed(true));
  $('write-quick').addEventListener('click', typed(false));
}
