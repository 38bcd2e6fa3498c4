// ---------------------------------------------------------------------
// Scanning
// ---------------------------------------------------------------------

// Registers fn for every advertisement. The application scans while at
// least one callback is registered. Returns a stop function that works once.
function scan(fn) {
  scanners.add(fn);
  if (scanners.size === 1) post({ t: 'scan', on: true });
  let stopped = false;
  return function stop() {
    if (stopped) return;
    stopped = true;
    if (scanners.delete(fn) && scanners.size === 0) post({ t: 'scan', on: false });
  };
}

function advertised(m) {
  const device = devices.get(m.id);
  if (device && typeof m.name === 'string') offerName(device, m.name);
  for (const fn of Array.from(scanners)) {
    try { fn(m); } catch (e) { rethrow(e); }
  }
}

// Filter matching as requestDevice() does it, offered to the site's chooser.
function matches(adv, options) {
  if (!options || options.acceptAllDevices) return true;
  const filters = Array.isArray(options.filters) ? options.filters : [];
  // Normalise every service first so a bad UUID always throws.
  const wanted = filters.map((f) => Array.from((f && f.services) || [], serviceUUID));
  const name = adv && adv.name != null ? text(adv.name) : '';
  const uuids = (adv && Array.isArray(adv.uuids) ? adv.uuids : []).map(text);
  return filters.some((f, i) => {
    f = f || {};
    if (f.name !== undefined && f.name !== name) return false;
    if (f.namePrefix !== undefined && !(name && name.startsWith(text(f.namePrefix)))) return false;
    return wanted[i].every((u) => uuids.includes(u));
  });
}
