class Bluetooth extends EventTarget {
  async getAvailability() {
    return btState !== 'unsupported';
  }

  async requestDevice(options) {
    const { request, optionalServices } = canonicalRequest(options);
    const allowed = optionalServices.slice();
    for (const f of request.filters) allowed.push(...f.services);

    const chooser = vuvozaVez.chooser;
    if (typeof chooser !== 'function') throw domError('No device chooser.', 'NotFoundError');
    const chosen = await vuvozaVez.chooser(request);
    if (chosen == null || chosen.id == null || chosen.id === '') {
      throw domError('User cancelled the requestDevice() chooser.', 'NotFoundError');
    }
    const device = deviceFor(chosen.id, chosen.name);
    for (const u of allowed) device._allowed.add(u);
    // The app keeps the grant for getDevices(), also after a restart.
    post({ t: 'grant', id: device.id, name: device.name || '', services: allowed });
    return device;
  }

  // The devices this origin was given through requestDevice() and has not
  // forgotten, with the services they were allowed.
  async getDevices() {
    const m = await call('devices', {}, DEVICES_TIMEOUT_MS);
    const out = [];
    for (const d of Array.isArray(m.devices) ? m.devices : []) {
      if (d === null || typeof d !== 'object' || typeof d.id !== 'string' || d.id === '') continue;
      const device = deviceFor(d.id, typeof d.name === 'string' ? d.name : '');
      for (const u of Array.isArray(d.services) ? d.services : []) {
        if (typeof u === 'string') device._allowed.add(u);
      }
      if (!out.includes(device)) out.push(device);
    }
    return out;
  }
}

const bluetooth = new Bluetooth();
bluetooth.onavailabilitychanged = null;
Object.defineProperty(navigator, 'bluetooth', {
  value: bluetooth, writable: false, enumerable: false, configurable: true,
});
