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

// Filter matching as requestDevice() does it, offered to the site's chooser:
// any filter met and no exclusion filter met.
function matches(adv, options) {
  if (!options || options.acceptAllDevices) return true;
  const listOf = (value) => (Array.isArray(value) ? value : []);
  // Every filter is read first so a bad UUID or data filter always throws.
  const filters = listOf(options.filters).map((f) => canonicalFilter(f, false));
  const exclusions = listOf(options.exclusionFilters).map((f) => canonicalFilter(f, false));
  return filters.some((f) => matchesFilter(adv, f)) && !exclusions.some((f) => matchesFilter(adv, f));
}
