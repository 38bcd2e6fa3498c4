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
    return device;
  }
}

const bluetooth = new Bluetooth();
bluetooth.onavailabilitychanged = null;
Object.defineProperty(navigator, 'bluetooth', {
  value: bluetooth, writable: false, enumerable: false, configurable: true,
});
