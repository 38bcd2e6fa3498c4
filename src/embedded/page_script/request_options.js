// ---------------------------------------------------------------------
// requestDevice() options: their checks, and filters applied to an
// advertisement
// ---------------------------------------------------------------------

// The longest device name, in UTF-8 bytes.
const MAX_NAME_BYTES = 248;
const utf8 = new TextEncoder();

// A dictionary member as WebIDL reads it: undefined and null give an empty
// dictionary, anything else but an object is a TypeError.
function dictionary(value, what) {
  if (value === undefined || value === null) return {};
  if (typeof value !== 'object' && typeof value !== 'function') {
    throw new TypeError(what + ' must be an object.');
  }
  return value;
}

// A sequence member: any iterable but a text.
function sequence(value, what) {
  if (value === null || typeof value !== 'object' || typeof value[Symbol.iterator] !== 'function') {
    throw new TypeError("'" + what + "' must be a sequence.");
  }
  return Array.from(value);
}

// An unsigned short as WebIDL converts it: truncated, modulo 2^16.
function unsignedShort(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  const t = Math.trunc(n) % 65536;
  return t < 0 ? t + 65536 : t + 0;
}

// A copy of a BufferSource's bytes.
function bufferBytes(value, what) {
  if (value instanceof ArrayBuffer) return new Uint8Array(sliceArrayBuffer.call(value, 0));
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength).slice();
  throw new TypeError("'" + what + "' must be an ArrayBuffer or a view of one.");
}

// dataPrefix and mask of a manufacturer or service data filter; the mask
// defaults to all bits of the prefix.
function dataFilter(init) {
  const dataPrefix = init.dataPrefix === undefined ? new Uint8Array(0) : bufferBytes(init.dataPrefix, 'dataPrefix');
  let mask;
  if (init.mask === undefined) {
    mask = new Uint8Array(dataPrefix.length).fill(0xff);
  } else {
    mask = bufferBytes(init.mask, 'mask');
    if (mask.length !== dataPrefix.length) {
      throw new TypeError("'mask' must have the same length as 'dataPrefix'.");
    }
  }
  return { dataPrefix, mask };
}

function manufacturerDataFilters(list, strict) {
  const out = [];
  const seen = new Set();
  for (const item of list) {
    const init = dictionary(item, 'A manufacturer data filter');
    if (init.companyIdentifier === undefined) {
      throw new TypeError("A manufacturer data filter needs a 'companyIdentifier'.");
    }
    const companyIdentifier = unsignedShort(init.companyIdentifier);
    if (strict && seen.has(companyIdentifier)) {
      throw new TypeError("'manufacturerData' names company identifier " + companyIdentifier + ' twice.');
    }
    seen.add(companyIdentifier);
    out.push(Object.assign({ companyIdentifier }, dataFilter(init)));
  }
  return out;
}

function serviceDataFilters(list, strict) {
  const out = [];
  const seen = new Set();
  for (const item of list) {
    const init = dictionary(item, 'A service data filter');
    if (init.service === undefined) throw new TypeError("A service data filter needs a 'service'.");
    const service = serviceUUID(init.service);
    if (strict && seen.has(service)) throw new TypeError("'serviceData' names service " + service + ' twice.');
    seen.add(service);
    out.push(Object.assign({ service }, dataFilter(init)));
  }
  return out;
}

// One filter in the form the chooser and matches() use: name, namePrefix and
// services always; manufacturerData and serviceData when given. strict
// applies requestDevice()'s rules (a filter must restrict something, no empty
// lists, no name longer than a device can have); matches() is lenient there.
function canonicalFilter(value, strict) {
  const f = dictionary(value, 'A filter');
  const has = (key) => f[key] !== undefined;
  if (strict && !['services', 'name', 'namePrefix', 'manufacturerData', 'serviceData'].some(has)) {
    throw new TypeError('A filter must restrict the devices in some way.');
  }
  const out = { name: undefined, namePrefix: undefined, services: [] };
  if (has('services')) {
    const services = sequence(f.services, 'services');
    if (strict && services.length === 0) throw new TypeError("'services', if present, must contain at least one service.");
    out.services = services.map(serviceUUID);
  }
  for (const key of ['name', 'namePrefix']) {
    if (!has(key)) continue;
    out[key] = strict ? String(f[key]) : f[key];
    if (!strict) continue;
    if (key === 'namePrefix' && out[key] === '') throw new TypeError("'namePrefix', if present, must not be empty.");
    if (utf8.encode(out[key]).length > MAX_NAME_BYTES) {
      throw new TypeError("'" + key + "' is longer than a device name can be (" + MAX_NAME_BYTES + ' bytes).');
    }
  }
  for (const [key, canonical] of [['manufacturerData', manufacturerDataFilters], ['serviceData', serviceDataFilters]]) {
    if (!has(key)) continue;
    const list = sequence(f[key], key);
    if (strict && list.length === 0) throw new TypeError("'" + key + "', if present, must not be empty.");
    out[key] = canonical(list, strict);
  }
  return out;
}

// requestDevice()'s options as the chooser gets them; TypeError for options
// no device could be chosen by.
function canonicalRequest(options) {
  options = dictionary(options, 'The options');
  const acceptAll = !!options.acceptAllDevices;
  const hasFilters = options.filters !== undefined;
  const hasExclusions = options.exclusionFilters !== undefined;
  if (hasExclusions && !hasFilters) {
    throw new TypeError("'exclusionFilters' can only be given together with 'filters'.");
  }
  if (acceptAll === hasFilters) {
    throw new TypeError("Either 'filters' should be present or 'acceptAllDevices' should be true, but not both.");
  }
  const request = { acceptAllDevices: acceptAll, filters: [] };
  if (hasFilters) {
    const filters = sequence(options.filters, 'filters');
    if (filters.length === 0) throw new TypeError("'filters', if present, must contain at least one filter.");
    request.filters = filters.map((f) => canonicalFilter(f, true));
  }
  if (hasExclusions) {
    const exclusions = sequence(options.exclusionFilters, 'exclusionFilters');
    if (exclusions.length === 0) {
      throw new TypeError("'exclusionFilters', if present, must contain at least one filter.");
    }
    request.exclusionFilters = exclusions.map((f) => canonicalFilter(f, true));
  }
  const optionalServices = options.optionalServices === undefined
    ? [] : sequence(options.optionalServices, 'optionalServices').map(serviceUUID);
  if (options.optionalManufacturerData !== undefined) {
    request.optionalManufacturerData = sequence(options.optionalManufacturerData, 'optionalManufacturerData')
      .map(unsignedShort);
  }
  return { request, optionalServices };
}

// The advertisement's data for a key, from the app's "adv" message: an
// object of hexadecimal texts. Nothing when it has none.
function advertisedData(table, key) {
  if (table === null || typeof table !== 'object' || !Object.prototype.hasOwnProperty.call(table, key)) return null;
  const hex = table[key];
  return typeof hex === 'string' ? fromHex(hex) : null;
}

function dataMatches(bytes, filter) {
  if (!bytes || bytes.length < filter.dataPrefix.length) return false;
  return filter.dataPrefix.every((b, i) => (bytes[i] & filter.mask[i]) === (b & filter.mask[i]));
}

// Whether an advertisement (the app's "adv" message) meets one canonical filter.
function matchesFilter(adv, f) {
  const name = adv && adv.name != null ? text(adv.name) : '';
  const uuids = (adv && Array.isArray(adv.uuids) ? adv.uuids : []).map(text);
  if (f.name !== undefined && f.name !== name) return false;
  if (f.namePrefix !== undefined && !(name && name.startsWith(text(f.namePrefix)))) return false;
  if (!f.services.every((u) => uuids.includes(u))) return false;
  const manufacturer = adv ? adv.manufacturerData : null;
  if (f.manufacturerData && !f.manufacturerData.every((m) =>
    dataMatches(advertisedData(manufacturer, String(m.companyIdentifier)), m))) return false;
  const service = adv ? adv.serviceData : null;
  if (f.serviceData && !f.serviceData.every((s) => dataMatches(advertisedData(service, s.service), s))) return false;
  return true;
}
