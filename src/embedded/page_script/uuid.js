// ---------------------------------------------------------------------
// UUIDs and hex data
// ---------------------------------------------------------------------

const BASE = '-0000-1000-8000-00805f9b34fb';
const SHORT16 = /^(?:0x)?([0-9a-f]{4})$/;
const SHORT32 = /^(?:0x)?([0-9a-f]{8})$/;
const FULL = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

// Normalises a service or characteristic UUID to its 36-character text.
// Numbers are 32-bit aliases; texts may be 16- or 32-bit aliases (with or
// without "0x") or full UUIDs. Assigned names are resolved where the kind
// is known (bluetooth_uuid.js).
function uuid(u) {
  if (typeof u === 'number' && Number.isInteger(u) && u >= 0 && u <= 0xffffffff) {
    return u.toString(16).padStart(8, '0') + BASE;
  }
  const s = text(u).trim().toLowerCase();
  let match = SHORT16.exec(s);
  if (match) return '0000' + match[1] + BASE;
  match = SHORT32.exec(s);
  if (match) return match[1] + BASE;
  if (FULL.test(s)) return s;
  throw new TypeError("Invalid Bluetooth UUID: '" + text(u) + "'.");
}

const sliceArrayBuffer = ArrayBuffer.prototype.slice;

function toHex(bytes) {
  let out = '';
  for (const b of bytes) out += (b < 16 ? '0' : '') + b.toString(16);
  return out;
}

// A last odd character is ignored; anything but a text counts as empty.
function fromHex(hex) {
  const s = typeof hex === 'string' ? hex : '';
  const bytes = new Uint8Array(Math.floor(s.length / 2));
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(s.substr(2 * i, 2), 16);
  return bytes;
}
