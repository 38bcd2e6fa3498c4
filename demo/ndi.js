// The demo's NDI page: the sources the application finds, one of them shown on a
// canvas (each frame arrives as JPEG strips, top band first; the next one is
// asked for once it is drawn), a zoom slider for PTZ cameras and the source's
// metadata texts.
'use strict';

const $ = (id) => document.getElementById(id);
const app = window.vuvozaVez;
const canvas = $('viewer');
const context = canvas.getContext('2d');

let openId = 0;
let openName = '';
let drawn = 0;
let shownOnce = false;

function tell(text) {
  if (window.chrome && window.chrome.webview)
    window.chrome.webview.postMessage(JSON.stringify({ t: 'log', text }));
}

function showSources(names) {
  const list = $('sources');
  // The list is made anew; the focus stays on the source it was on.
  const focused = list.contains(document.activeElement) ? document.activeElement.textContent : null;
  list.replaceChildren();
  $('none').hidden = names.length > 0;
  for (const name of names) {
    const item = document.createElement('li');
    item.textContent = name;
    item.setAttribute('role', 'option');
    item.setAttribute('aria-selected', String(name === openName));
    item.addEventListener('click', () => open(name));
    list.append(item);
  }
  const items = Array.from(list.children);
  tabStop(list, items.find((i) => i.textContent === (focused ?? openName)) || items[0]);
  if (focused !== null) items.find((i) => i.textContent === focused)?.focus();
  if (!openName && names.length > 0) open(names[0]);
}

function open(name) {
  openId += 1;
  openName = name;
  $('title').textContent = name;
  $('zoom-row').hidden = true;
  $('open-error').hidden = true;
  $('meta').replaceChildren();
  for (const item of $('sources').children) item.setAttribute('aria-selected', String(item.textContent === name));
  const chosen = Array.from($('sources').children).find((i) => i.textContent === name);
  if (chosen && !$('sources').contains(document.activeElement)) tabStop($('sources'), chosen);
  app.ndi({ op: 'open', id: openId, name, w: canvas.width, h: canvas.height });
  app.ndi({ op: 'next', id: openId });
}

async function draw(m) {
  const images = await Promise.all(m.strips.map((s) => {
    const image = new Image();
    image.src = 'data:image/jpeg;base64,' + s;
    return image.decode().then(() => image);
  }));
  if (m.id !== openId) return;
  if (canvas.width !== m.w || canvas.height !== m.h) {
    canvas.width = m.w;
    canvas.height = m.h;
  }
  let y = 0;
  for (const image of images) {
    context.drawImage(image, 0, y);
    y += image.height;
  }
  drawn += 1;
  if (!shownOnce) {
    shownOnce = true;
    requestAnimationFrame(() => requestAnimationFrame(() => tell('ndi page shown')));
  }
}

if (!app) {
  $('status').textContent = 'Open this page in Vantrel to see NDI sources.';
} else {
  app.addEventListener('ndi', (event) => {
    const m = event.data;
    switch (m.op) {
      case 'status':
        $('status').textContent = m.ok ? 'Runtime: NDI ' + m.version + '.' : m.error;
        $('status').className = m.ok ? 'muted' : 'error';
        break;
      case 'sources':
        showSources(m.names);
        break;
      case 'ptz':
        if (m.id === openId) $('zoom-row').hidden = !m.on;
        break;
      case 'meta':
        if (m.id === openId) {
          const item = document.createElement('li');
          item.textContent = m.text;
          $('meta').append(item);
        }
        break;
      case 'error':
        if (m.id === openId) {
          $('open-error').textContent = m.error;
          $('open-error').hidden = false;
        }
        break;
      case 'frame':
        if (m.id !== openId) break;
        draw(m).catch(() => {}).finally(() => { if (m.id === openId) app.ndi({ op: 'next', id: openId }); });
        break;
    }
  });
  // Arrow keys move between the sources; Enter or Space opens one.
  listboxKeys($('sources'), (item) => { if (item.textContent !== openName) open(item.textContent); }, false);
  $('zoom').addEventListener('input', (event) => {
    app.ndi({ op: 'zoom', id: openId, value: Number(event.target.value) });
  });
  setInterval(() => {
    $('fps').textContent = openName ? drawn + ' frames/s' : '';
    $('fps').className = drawn ? 'pill on' : 'pill';
    drawn = 0;
  }, 1000);
  app.ndi({ op: 'find' });
}
