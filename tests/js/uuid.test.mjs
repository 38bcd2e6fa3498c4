// UUID normalisation and advertisement filter matching, through the page's
// own vuvozaVez.uuid and vuvozaVez.matches.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useBrowser } from './harness.mjs';

const env = useBrowser();
const BASE = '-0000-1000-8000-00805f9b34fb';

test('uuid() normalises numbers and texts', async (t) => {
  const page = await openPage(t, env);
  const cases = [
    [0x180d, '0000180d' + BASE],
    ['180d', '0000180d' + BASE],
    ['0x180D', '0000180d' + BASE],
    ['  180D \t', '0000180d' + BASE],
    ['\n0x180d ', '0000180d' + BASE],
    [1234, '000004d2' + BASE], // a number is a 32-bit alias, written in hex
    ['1234', '00001234' + BASE], // a text of four digits is a 16-bit alias
    [0, '00000000' + BASE],
    [4294967295, 'ffffffff' + BASE],
    ['0xDEADBEEF', 'deadbeef' + BASE],
    ['deadbeef', 'deadbeef' + BASE],
    [' 0000FFF0-0000-1000-8000-00805F9B34FB ', '0000fff0' + BASE],
  ];
  const got = await page.evaluate((inputs) => inputs.map((u) => window.vuvozaVez.uuid(u)), cases.map((c) => c[0]));
  cases.forEach(([input, want], i) => assert.equal(got[i], want, `uuid(${JSON.stringify(input)})`));
});

test('uuid() rejects everything else with a TypeError naming the value as passed', async (t) => {
  const page = await openPage(t, env);
  const cases = [
    ['heart_rate', "Invalid Bluetooth UUID: 'heart_rate'."], // names need their kind: see bluetooth_uuid.test.mjs
    [' nope ', "Invalid Bluetooth UUID: ' nope '."],
    [4294967296, "Invalid Bluetooth UUID: '4294967296'."],
    [-1, "Invalid Bluetooth UUID: '-1'."],
    [1.5, "Invalid Bluetooth UUID: '1.5'."],
    ['0x180', "Invalid Bluetooth UUID: '0x180'."],
    ['180d0', "Invalid Bluetooth UUID: '180d0'."],
    ['0x0x180d', "Invalid Bluetooth UUID: '0x0x180d'."],
    ['0000180d00001000800000805f9b34fb', "Invalid Bluetooth UUID: '0000180d00001000800000805f9b34fb'."],
    ['0000180d-0000-1000-8000-00805f9b34f', "Invalid Bluetooth UUID: '0000180d-0000-1000-8000-00805f9b34f'."],
    ['', "Invalid Bluetooth UUID: ''."],
    [null, "Invalid Bluetooth UUID: 'null'."],
    [undefined, "Invalid Bluetooth UUID: 'undefined'."],
  ];
  const got = await page.evaluate((inputs) => inputs.map((u) => {
    try {
      return { value: window.vuvozaVez.uuid(u) };
    } catch (e) {
      return { type: e.constructor.name, message: e.message };
    }
  }), cases.map((c) => c[0]));
  cases.forEach(([input, message], i) =>
    assert.deepEqual(got[i], { type: 'TypeError', message }, `uuid(${JSON.stringify(input)})`));
});

test('matches() applies requestDevice-style filters to an advertisement', async (t) => {
  const page = await openPage(t, env);
  const svc = '0000fff0' + BASE;
  const adv = { id: 'C0:FF:EE:00:00:01', name: 'Gimbal X', rssi: -50, uuids: [svc] };
  const cases = [
    ['no options', adv, undefined, true],
    ['acceptAllDevices', adv, { acceptAllDevices: true }, true],
    ['empty filters list', adv, { filters: [] }, false],
    ['no filters list', adv, {}, false],
    ['exact name', adv, { filters: [{ name: 'Gimbal X' }] }, true],
    ['other name', adv, { filters: [{ name: 'Gimbal' }] }, false],
    ['name prefix', adv, { filters: [{ namePrefix: 'Gim' }] }, true],
    ['other prefix', adv, { filters: [{ namePrefix: 'X' }] }, false],
    ['empty prefix, named', adv, { filters: [{ namePrefix: '' }] }, true],
    ['empty prefix, unnamed', { ...adv, name: '' }, { filters: [{ namePrefix: '' }] }, false],
    ['name "" vs missing name', { uuids: [] }, { filters: [{ name: '' }] }, true],
    ['service alias', adv, { filters: [{ services: [0xfff0] }] }, true],
    ['service not advertised', adv, { filters: [{ services: ['fff1'] }] }, false],
    ['all of name and services', adv, { filters: [{ name: 'Gimbal X', services: ['fff0', 'fff1'] }] }, false],
    ['second filter matches', adv, { filters: [{ name: 'Other' }, { services: ['0xFFF0'] }] }, true],
    ['filter without conditions', adv, { filters: [{}] }, true],
    ['excluded by name', adv, { filters: [{ namePrefix: 'Gim' }], exclusionFilters: [{ name: 'Gimbal X' }] }, false],
    ['exclusion not met', adv, { filters: [{ namePrefix: 'Gim' }], exclusionFilters: [{ name: 'Gimbal Y' }] }, true],
  ];
  const got = await page.evaluate((cs) => cs.map(([, a, o]) => window.vuvozaVez.matches(a, o)), cases);
  cases.forEach(([label, , , want], i) => assert.equal(got[i], want, label));
});

test('matches() compares manufacturer and service data with dataPrefix and mask', async (t) => {
  const page = await openPage(t, env);
  // Company 0x004c sends 02 15 a0 ff; the service 180f sends 64.
  const adv = { name: 'Tag', uuids: [], manufacturerData: { 76: '0215a0ff' }, serviceData: { ['0000180f' + BASE]: '64' } };
  const md = (companyIdentifier, dataPrefix, mask) => ({ filters: [{ manufacturerData: [{ companyIdentifier, dataPrefix, mask }] }] });
  const sd = (service, dataPrefix, mask) => ({ filters: [{ serviceData: [{ service, dataPrefix, mask }] }] });
  const cases = [
    ['company only', adv, md(0x4c), true],
    ['other company', adv, md(0x4d), false],
    ['company as wrapped number', adv, md(0x1004c), true],
    ['whole prefix', adv, md(0x4c, [2, 0x15]), true],
    ['prefix as long as the data', adv, md(0x4c, [2, 0x15, 0xa0, 0xff]), true],
    ['prefix longer than the data', adv, md(0x4c, [2, 0x15, 0xa0, 0xff, 0]), false],
    ['prefix differs', adv, md(0x4c, [2, 0x16]), false],
    ['differing bits masked out', adv, md(0x4c, [2, 0x16, 0xa7], [0xff, 0xfc, 0xf0]), true],
    ['differing bit in the mask', adv, md(0x4c, [2, 0x16], [0xff, 0x03]), false],
    ['zero mask matches any data of the length', adv, md(0x4c, [9, 9, 9], [0, 0, 0]), true],
    ['no manufacturer data at all', { name: 'Tag', uuids: [] }, md(0x4c), false],
    ['data that is no text', { ...adv, manufacturerData: { 76: 7 } }, md(0x4c), false],
    ['service data by name', adv, sd('battery_service', [0x64]), true],
    ['service data by alias, other value', adv, sd(0x180f, [0x65]), false],
    ['service data of another service', adv, sd(0x180d), false],
    ['both kinds must match', adv, { filters: [{ manufacturerData: [{ companyIdentifier: 0x4c }], serviceData: [{ service: 0x180d }] }] }, false],
    ['excluded by its data', adv, { filters: [{ name: 'Tag' }], exclusionFilters: [{ manufacturerData: [{ companyIdentifier: 0x4c, dataPrefix: [2] }] }] }, false],
  ];
  // Prefixes and masks cross as arrays and become Uint8Arrays in the page.
  const got = await page.evaluate((cs) => cs.map(([, a, o]) => {
    const bytes = (d) => Object.assign({}, d, d.dataPrefix ? { dataPrefix: new Uint8Array(d.dataPrefix) } : {},
      d.mask ? { mask: new Uint8Array(d.mask) } : {});
    const each = (fs) => fs && fs.map((f) => Object.assign({}, f,
      f.manufacturerData ? { manufacturerData: f.manufacturerData.map(bytes) } : {},
      f.serviceData ? { serviceData: f.serviceData.map(bytes) } : {}));
    return window.vuvozaVez.matches(a, { filters: each(o.filters), exclusionFilters: each(o.exclusionFilters) });
  }), cases);
  cases.forEach(([label, , , want], i) => assert.equal(got[i], want, label));
});

test('matches() throws the UUID TypeError for a bad filter service', async (t) => {
  const page = await openPage(t, env);
  const got = await page.evaluate(() => {
    try {
      // The first filter would match, the bad UUID of the second still throws.
      // (battery_level names a characteristic, not a service.)
      window.vuvozaVez.matches({ name: 'A', uuids: [] }, { filters: [{ name: 'A' }, { services: ['battery_level'] }] });
      return 'no error';
    } catch (e) {
      return [e.constructor.name, e.message];
    }
  });
  assert.deepEqual(got, ['TypeError', "Invalid Bluetooth UUID: 'battery_level'."]);
});
