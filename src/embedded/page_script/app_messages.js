// ---------------------------------------------------------------------
// Messages from the application
// ---------------------------------------------------------------------

function onValue(m) {
  const device = devices.get(m.id);
  if (device) characteristicChanged(device.gatt, m.svc, m.chr, fromHex(m.data));
}

// Until the "state" that answers this document's "hello" has come, what
// arrives about requests, scans, devices, NDI video and the update was meant
// for the page before (request numbers start again at 1 in every document; a
// batch queued as the navigation committed can run in this document) and is
// ignored.
let helloAnswered = false;
const beforeHello = new Set(['res', 'adv', 'value', 'disconnected', 'ndi', 'update']);

function dispatch(m) {
  if (!helloAnswered && beforeHello.has(m.t)) return;
  switch (m.t) {
    case 'res':
      answer(m);
      break;
    case 'adv':
      advertised(m);
      break;
    case 'value':
      onValue(m);
      break;
    case 'disconnected': {
      const device = devices.get(m.id);
      if (device) gattLost(device.gatt);
      break;
    }
    case 'ndi':
      fire(vuvozaVez, new MessageEvent('ndi', { data: m }), 'onndi');
      break;
    case 'update':
      fire(vuvozaVez, new MessageEvent('update', { data: m }), 'onupdate');
      break;
    case 'prompt':
      promptAnswered(m);
      break;
    case 'touch':
      fire(vuvozaVez, new Event('touch'), 'ontouch');
      break;
    case 'state':
      helloAnswered = true;
      if (typeof m.state === 'string' && m.state !== btState) {
        const wasAvailable = btState !== 'unsupported';
        btState = m.state;
        fire(vuvozaVez, new Event('btstate'), 'onbtstate');
        // An adapter removed or added: what getAvailability() answers changed.
        const available = btState !== 'unsupported';
        if (available !== wasAvailable) {
          bluetooth.dispatchEvent(new ValueEvent('availabilitychanged', { value: available }));
        }
      }
      break;
    default:
      break;
  }
}

// One call per Message, several per batch: it must never throw, or the
// rest of the batch would be lost.
function receive(m) {
  if (m === null || typeof m !== 'object') return;
  try { dispatch(m); } catch (e) { rethrow(e); }
}

// A batch of Messages, in order.
function receiveBatch(batch) {
  if (Array.isArray(batch)) for (const m of batch) receive(m);
}

Object.defineProperty(window, '__dizodi', {
  value: Object.freeze({ receive, receiveBatch }), writable: false, enumerable: false, configurable: false,
});
