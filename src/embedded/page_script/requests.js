// ---------------------------------------------------------------------
// State of this document
// ---------------------------------------------------------------------

// How long a request waits for its answer, in milliseconds.
const WRITE_TIMEOUT_MS = 10000;
const NOTIFY_TIMEOUT_MS = 10000;
const CONNECT_TIMEOUT_MS = 25000;
const SERVICES_TIMEOUT_MS = 30000;
const DEVICES_TIMEOUT_MS = 10000;

let btState = 'unknown'; // the application's Bluetooth state, from "state"
const devices = new Map(); // device id -> BluetoothDevice, one object per id
let nextReq = 1; // request numbers start at 1 in every document
const waiting = new Map(); // request number -> { resolve, reject, timer }
const scanners = new Set(); // advertisement callbacks; the app scans while any is registered

// ---------------------------------------------------------------------
// Requests and answers
// ---------------------------------------------------------------------

// Sends request t with the fields of args and waits for its "res". The
// promise resolves with the whole answer or rejects with its error; without
// an answer within ms milliseconds it rejects on its own.
function call(t, args, ms) {
  return new Promise((resolve, reject) => {
    const req = nextReq++;
    const timer = setTimeout(() => {
      waiting.delete(req);
      reject(domError('Bluetooth: the app didn’t answer (' + t + ').', 'NetworkError'));
    }, ms);
    waiting.set(req, { resolve, reject, timer });
    post(Object.assign({ t, req }, args));
  });
}

// Settles the request a "res" answers. Unknown numbers (including answers
// that come after the time-out) are ignored.
function answer(m) {
  const entry = waiting.get(m.req);
  if (!entry) return;
  waiting.delete(m.req);
  clearTimeout(entry.timer);
  if (m.ok === true) {
    entry.resolve(m);
  } else {
    const message = typeof m.error === 'string' && m.error ? m.error : 'Bluetooth operation failed.';
    const name = typeof m.errorName === 'string' && m.errorName ? m.errorName : 'NetworkError';
    entry.reject(domError(message, name));
  }
}
