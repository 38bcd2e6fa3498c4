// The demo's Bluetooth page: an in-page device chooser for requestDevice() with
// live signal strength, and a console for the gimbal. Pan, tilt and zoom go out
// as writes (01 recentre, 02/03/04 followed by a signed step for pan, tilt and
// zoom); the position shown is what the gimbal reports back in notifications,
// and its status (the last command it took) is read once connected.
// A lost link is shown and reconnected until the user disconnects.
'use strict';

const GIMBAL_SERVICE = '5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40';
const COMMAND = '5c6e0002-7a3b-4d2e-9f10-8b6c1d2e3f40';          // write
const QUICK_COMMAND = '5c6e0003-7a3b-4d2e-9f10-8b6c1d2e3f40';    // write without response
const NOTIFY = '5c6e0004-7a3b-4d2e-9f10-8b6c1d2e3f40';           // notify
const INDICATE = '5c6e0005-7a3b-4d2e-9f10-8b6c1d2e3f40';         // indicate
const STATUS = '5c6e0006-7a3b-4d2e-9f10-8b6c1d2e3f40';           // read: the last command taken
const MOVES = { pan: 0x02, tilt: 0x03, zoom: 0x04 };

const $ = (id) => document.getElementById(id);
const app = window.vuvozaVez;

function log(tag, text, bad) {
  const item = document.createElement('li');
  const label = document.createElement('span');
  label.className = bad ? 'tag bad' : 'tag';
  label.textContent = tag;
  item.append(label, text);
  $('log').prepend(item);
  while ($('log').children.length > 200) $('log').lastChild.remove();
}

const toHex = (view) =>
  Array.from(new Uint8Array(view.buffer, view.byteOffset, view.byteLength), (b) => b.toString(16).padStart(2, '0')).join('');

function fromHex(text) {
  const clean = text.replace(/\s+/g, '');
  if (!/^([0-9a-fA-F]{2})*$/.test(clean)) throw new Error('Type bytes as pairs of hexadecimal digits.');
  return Uint8Array.from(clean.match(/../g) || [], (pair) => parseInt(pair, 16));
}

function signalBars(rssi) {
  const lit = rssi >= -55 ? 4 : rssi >= -65 ? 3 : rssi >= -75 ? 2 : 1;
  const bars = document.createElement('span');
  bars.className = 'signal';
  for (let i = 0; i < 4; i++) {
    const bar = document.createElement('i');
    if (i < lit) bar.className = 'lit';
    bars.append(bar);
  }
  return bars;
}

// ---- the chooser requestDevice() asks for ----

function choose(request) {
  const dialog = $('chooser');
  const list = $('choices');
  const connect = $('chooser-connect');
  const found = new Map(); // id -> { name, item }
  let picked = null;
  let focusMoved = false; // the user has moved the focus since the chooser opened
  list.replaceChildren();
  $('chooser-empty').hidden = false;
  connect.disabled = true;

  function select(item) {
    for (const other of list.children) other.setAttribute('aria-selected', String(other === item));
    tabStop(list, item);
    picked = item.dataset.id;
    connect.disabled = false;
  }

  return new Promise((resolve) => {
    const stop = app.scan((adv) => {
      if (!app.matches(adv, request)) return;
      let entry = found.get(adv.id);
      if (!entry) {
        const item = document.createElement('li');
        item.setAttribute('role', 'option');
        item.setAttribute('aria-selected', 'false');
        item.dataset.id = adv.id;
        item.tabIndex = list.children.length ? -1 : 0;
        item.append(document.createElement('span'), document.createElement('span'));
        item.lastChild.className = 'muted mono';
        item.addEventListener('click', () => select(item));
        item.addEventListener('dblclick', () => finish(adv.id));
        entry = { item };
        found.set(adv.id, entry);
        list.append(item);
        $('chooser-empty').hidden = true;
        // The first gimbal found takes the focus, unless the user has moved it.
        if (list.children.length === 1 && !focusMoved) item.focus();
      }
      if (adv.name) entry.name = adv.name;
      entry.item.firstChild.textContent = entry.name || adv.id;
      entry.item.lastChild.replaceChildren(signalBars(adv.rssi), `${adv.rssi} dBm`);
    });

    function finish(id) {
      stop();
      connect.onclick = $('chooser-cancel').onclick = dialog.oncancel = null;
      dialog.onkeydown = dialog.onpointerdown = null;
      if (dialog.open) dialog.close();
      resolve(id ? { id, name: found.get(id).name || '' } : null);
    }
    connect.onclick = () => finish(picked);
    $('chooser-cancel').onclick = () => finish(null);
    dialog.oncancel = (e) => { e.preventDefault(); finish(null); };
    dialog.onkeydown = dialog.onpointerdown = () => { focusMoved = true; };
    dialog.showModal();
  });
}

// ---- telemetry: the position the gimbal reports ----

const position = { pan: 0, tilt: 0, zoom: 1 };
let reported = false;

function showPosition() {
  $('pan').textContent = reported ? `${position.pan}°` : '–';
  $('tilt').textContent = reported ? `${position.tilt}°` : '–';
  $('zoom').textContent = reported ? `${position.zoom}×` : '–';
  // The camera's view inside its reach: pan ±90°, tilt ±45°, zoom 1–8×.
  const w = 40 / position.zoom, h = 40 / position.zoom;
  const frame = $('frame').style;
  frame.width = `${w}%`;
  frame.height = `${h}%`;
  frame.left = `${50 + (position.pan / 90) * 50 * (1 - w / 100) - w / 2}%`;
  frame.top = `${50 - (position.tilt / 45) * 50 * (1 - h / 100) - h / 2}%`;
  // Without a link the position shown is only the last one reported: dimmed.
  $('telemetry').classList.toggle('stale', reported && !gimbal);
}

function report(view) {
  const bytes = new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const step = bytes.length > 1 ? (bytes[1] << 24) >> 24 : 0;
  if (bytes[0] === 0x01 && bytes.length === 1) Object.assign(position, { pan: 0, tilt: 0, zoom: 1 });
  else if (bytes[0] === MOVES.pan && bytes.length === 2) position.pan = clamp(position.pan + step, -90, 90);
  else if (bytes[0] === MOVES.tilt && bytes.length === 2) position.tilt = clamp(position.tilt + step, -45, 45);
  else if (bytes[0] === MOVES.zoom && bytes.length === 2) position.zoom = clamp(position.zoom + step, 1, 8);
  else return;
  reported = true;
  showPosition();
}

// ---- the gimbal ----

let gimbal = null;    // { device, command, quickCommand } while connected
let wanted = null;    // the device the user chose, until they disconnect
const watched = new WeakSet();

function showLink(state, text) {
  const pill = $('link');
  pill.textContent = state;
  pill.className = 'pill' + (state === 'connected' ? ' on' : state === 'not connected' ? '' : ' warn');
  $('device').textContent = text;
}

function showConnected(on) {
  for (const b of document.querySelectorAll('[data-command], [data-move], #write, #write-quick')) b.disabled = !on;
  $('disconnect').disabled = !wanted;
  $('find').disabled = !!wanted;
}

async function attach(device) {
  const server = await device.gatt.connect();
  const service = await server.getPrimaryService(GIMBAL_SERVICE);
  const [command, quickCommand, notify, indicate] = await Promise.all(
    [COMMAND, QUICK_COMMAND, NOTIFY, INDICATE].map((uuid) => service.getCharacteristic(uuid)));
  for (const [chr, tag] of [[notify, 'notified'], [indicate, 'indicated']]) {
    chr.oncharacteristicvaluechanged = (e) => {
      log(tag, toHex(e.target.value));
      if (tag === 'notified') report(e.target.value);
    };
    await chr.startNotifications();
  }
  gimbal = { device, command, quickCommand };
  showLink('connected', `Connected to ${device.name || device.id}.`);
  showConnected(true);
  showPosition();
  readStatus(service);
}

// The gimbal's status, read once per link where the gimbal offers it: the last
// command it took. The link does not depend on it.
async function readStatus(service) {
  let status;
  try {
    status = await service.getCharacteristic(STATUS);
  } catch {
    return;
  }
  if (!status.properties.read) return;
  try {
    const value = await status.readValue();
    log('status', value.byteLength ? `last command ${toHex(value)}` : 'no command yet');
  } catch (e) {
    log('error', e.message, true);
  }
}

// Off, or no adapter: connecting cannot work until the radio is back.
const radioDown = () => ['off', 'unsupported', 'unauthorized'].includes(app.btState);
const radioBack = () => new Promise((resolve) => {
  const check = () => {
    if (radioDown()) return;
    app.removeEventListener('btstate', check);
    resolve();
  };
  app.addEventListener('btstate', check);
});

async function reconnect(device) {
  let attempt = 1;
  while (wanted === device && !gimbal) {
    const name = device.name || device.id;
    if (radioDown()) {
      showLink('link lost', app.btState === 'off'
        ? `Link to ${name} lost · Bluetooth is off; reconnecting once it’s on again…`
        : `Link to ${name} lost · Bluetooth isn’t available; reconnecting once it is…`);
      await radioBack();
      attempt = 1;
      continue;
    }
    showLink('link lost', `Link to ${name} lost · reconnecting (attempt ${attempt})…`);
    try {
      await attach(device);
      log('reconnected', name);
      return;
    } catch (e) {
      if (device.gatt.connected) device.gatt.disconnect();
      await new Promise((r) => setTimeout(r, 1000));
    }
    attempt++;
  }
}

async function find() {
  let device = null;
  try {
    device = await navigator.bluetooth.requestDevice({ filters: [{ services: [GIMBAL_SERVICE] }] });
    wanted = device;
    showConnected(false);
    showLink('connecting', `Connecting to ${device.name || device.id}…`);
    if (!watched.has(device)) {
      watched.add(device);
      device.addEventListener('gattserverdisconnected', () => {
        gimbal = null;
        showConnected(false);
        showPosition();
        if (wanted === device) {
          log('link lost', device.name || device.id, true);
          reconnect(device);
        } else {
          log('disconnected', device.name || device.id);
          showLink('not connected', 'No gimbal connected.');
        }
      });
    }
    await attach(device);
    log('connected', device.name || device.id);
  } catch (e) {
    // requestDevice() rejects NotFoundError when the user closes the chooser:
    // their choice, not a failure.
    if (!device && e.name === 'NotFoundError') {
      log('cancelled', 'No gimbal chosen.');
      return;
    }
    log('error', e.message, true);
    // A half-made connection is of no use: let it go.
    if (device && !gimbal) {
      wanted = null;
      device.gatt.disconnect();
      showLink('not connected', 'No gimbal connected.');
    }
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
    log('error', e.message, true);
  }
}

showPosition();
if (!app) {
  $('no-app').hidden = false;
  $('find').disabled = true;
} else {
  app.chooser = choose;
  // Arrow keys select the gimbal they move to; Enter connects to it.
  listboxKeys($('choices'), (item, enter) => {
    item.click();
    if (enter) $('chooser-connect').click();
  }, true);
  const state = $('bt-state');
  const showState = () => {
    state.textContent = app.btState;
    state.classList.toggle('on', app.btState === 'on');
  };
  showState();
  app.addEventListener('btstate', () => {
    showState();
    log('bluetooth', app.btState, radioDown());
  });

  $('find').addEventListener('click', find);
  $('disconnect').addEventListener('click', () => {
    const device = wanted;
    wanted = null;
    showConnected(!!gimbal);
    if (device && device.gatt.connected) device.gatt.disconnect();
    else showLink('not connected', 'No gimbal connected.');
    showConnected(false);
  });
  for (const b of document.querySelectorAll('[data-command]')) {
    b.addEventListener('click', () => send(fromHex(b.dataset.command), true));
  }
  for (const b of document.querySelectorAll('[data-move]')) {
    b.addEventListener('click', () => send(Uint8Array.of(MOVES[b.dataset.move], Number(b.dataset.step) & 0xff), true));
  }
  const typed = (withResponse) => () => {
    try { send(fromHex($('hex').value), withResponse); } catch (e) { log('error', e.message, true); }
  };
  $('write').addEventListener('click', typed(true));
  $('write-quick').addEventListener('click', typed(false));
}

// scripts/screenshots.sh opens this page as #shot-chooser (the chooser, once
// the gimbals have been heard) or #shot-connected (connected to the first one,
// a few moves made), then takes its picture when the log says so.
function tell(text) {
  if (window.chrome && window.chrome.webview)
    window.chrome.webview.postMessage(JSON.stringify({ t: 'log', text }));
}
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
if (app && location.hash.startsWith('#shot-')) {
  window.addEventListener('load', async () => {
    find();
    await pause(1500);
    if (location.hash === '#shot-connected') {
      $('choices').firstChild.click();
      $('chooser-connect').click();
      for (let i = 0; i < 50 && !gimbal; i++) await pause(100);
      for (const [move, step] of [['pan', 30], ['tilt', 10], ['zoom', 1], ['pan', 10], ['zoom', 1]]) {
        await send(Uint8Array.of(MOVES[move], step & 0xff), true);
        await pause(150);
      }
      await pause(500);
    }
    requestAnimationFrame(() => requestAnimationFrame(() => tell('bluetooth page shown')));
  });
}
