// ---------------------------------------------------------------------
// The application object
// ---------------------------------------------------------------------

function openExternal(url) {
  // Throws the platform's TypeError for an address that does not parse.
  post({ t: 'open', url: new URL(url, location.href).href });
}

const vuvozaVez = new EventTarget();
defineReadOnly(vuvozaVez, 'platform', platform, true);
defineReadOnly(vuvozaVez, 'version', version, true);
Object.defineProperty(vuvozaVez, 'btState', { get: () => btState, enumerable: true, configurable: false });
Object.defineProperty(vuvozaVez, 'chooser', { value: null, writable: true, enumerable: true, configurable: false });
defineReadOnly(vuvozaVez, 'device', function device(id, name, services) {
  const extra = Array.from(services || [], serviceUUID);
  const d = deviceFor(id, name);
  for (const u of extra) deviceState(d).allowed.add(u);
  return d;
}, true);
defineReadOnly(vuvozaVez, 'scan', scan, true);
defineReadOnly(vuvozaVez, 'matches', matches, true);
defineReadOnly(vuvozaVez, 'uuid', uuid, true);
defineReadOnly(vuvozaVez, 'openExternal', openExternal, true);
defineReadOnly(vuvozaVez, 'ndi', function ndi(m) {
  post(Object.assign({}, m, { t: 'ndi' }));
}, true);
defineReadOnly(vuvozaVez, 'update', function update() {
  post({ t: 'update' });
}, true);
defineReadOnly(window, 'vuvozaVez', vuvozaVez, false);
