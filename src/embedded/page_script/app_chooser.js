// ---------------------------------------------------------------------
// The app's own device chooser, for sites that set none
// ---------------------------------------------------------------------

// The page finds the devices that match (as it would for the site's chooser)
// and the app asks which one: a dialog over the window, or the test script that
// drives the app. Each prompt has an id of its own, so that an answer meant for
// an earlier document never settles this one's.
const prompts = new Map(); // prompt id -> settle(answer)
let promptSeq = 0;

function appChooser(request) {
  return new Promise((resolve) => {
    const prompt = Date.now().toString(36) + '-' + Math.random().toString(36).slice(2) + '-' + ++promptSeq;
    const found = new Map(); // id -> { id, name, rssi } as last sent
    const origin = location.origin;
    const send = () => post({ t: 'prompt', prompt, origin, devices: Array.from(found.values()) });
    const stop = scan((adv) => {
      if (!matches(adv, request)) return;
      const id = text(adv.id);
      const before = found.get(id);
      const name = text(adv.name) || (before ? before.name : '');
      const rssi = typeof adv.rssi === 'number' ? adv.rssi : 0;
      // Signal strength jitters: only a change the user would notice is sent.
      if (before && before.name === name && Math.abs(before.rssi - rssi) < 3) return;
      found.set(id, { id, name, rssi });
      send();
    });
    prompts.set(prompt, (m) => {
      prompts.delete(prompt);
      stop();
      const chosen = typeof m.id === 'string' ? found.get(m.id) : undefined;
      resolve(chosen ? { id: chosen.id, name: chosen.name } : null);
    });
    send();
  });
}

// The app's answer: { t: 'prompt', prompt, id } with the chosen id, or no id.
function promptAnswered(m) {
  const settle = prompts.get(m.prompt);
  if (settle) settle(m);
}
