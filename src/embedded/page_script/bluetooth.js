class Bluetooth extends EventTarget {
  async getAvailability() {
    return btState !== 'unsupported';
  }

  async requestDevice(options) {
    if (options == null) options = {};
    const acceptAll = !!options.acceptAllDevices;
    const hasFilters = options.filters != null;
    if (acceptAll === hasFilters) {
      throw new TypeError("Either 'filters' should be present or 'acceptAllDevices' should be true, but not both.");
    }
    const filters = [];
    for (const f of hasFilters ? options.filters : []) {
      const filter = f || {};
      filters.push({
        name: filter.name,
        namePrefix: filter.namePrefix,
        services: Array.from(filter.services || [], serviceUUID),
      });
    }
    const request = { acceptAllDevices: acceptAll, filters };
    const allowed = Array.from(options.optionalServices || [], serviceUUID);
    for (const f of filters) allowed.push(...f.services);

    // The site's chooser when it has one, else the app's.
    const chosen = typeof vuvozaVez.chooser === 'function' ? await vuvozaVez.chooser(request) : await appChooser(request);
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
