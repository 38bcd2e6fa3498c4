// What every page of the demo shares: keyboard use of its lists of options, and
// the notice after the application has restarted into a new version.
'use strict';

// Arrow keys, Home and End move the focus between a listbox's options; Enter or
// Space chooses the focused one. One option at a time is in the Tab order (see
// tabStop). With `follow`, the focus also selects (choose(option, false)).
function listboxKeys(list, choose, follow) {
  list.addEventListener('keydown', (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const options = Array.from(list.querySelectorAll('[role=option]'));
    const at = options.indexOf(document.activeElement);
    if (at < 0) return;
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: options.length - 1 }[e.key];
    if (to !== undefined) {
      e.preventDefault();
      const next = options[Math.max(0, Math.min(options.length - 1, to))];
      tabStop(list, next);
      next.focus();
      if (follow) choose(next, false);
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      choose(options[at], e.key === 'Enter');
    }
  });
}

// Makes `option` the list's one option in the Tab order.
function tabStop(list, option) {
  for (const o of list.querySelectorAll('[role=option]')) o.tabIndex = o === option ? 0 : -1;
}

// The update page notes the version it is leaving when the restart begins; the
// first page the new version shows says what it now is.
const UPDATING_KEY = 'vantrel-demo-updating-from';

function noteUpdateStarting(version) {
  try { localStorage.setItem(UPDATING_KEY, version); } catch (e) { /* storage off: no notice */ }
}

function showUpdatedNotice(app) {
  let from = null;
  try {
    from = localStorage.getItem(UPDATING_KEY);
    localStorage.removeItem(UPDATING_KEY);
  } catch (e) {
    return;
  }
  if (!app || from === null || from === app.version) return;
  const notice = document.createElement('p');
  notice.className = 'notice';
  notice.id = 'updated';
  notice.setAttribute('role', 'status');
  notice.textContent = 'Updated to ' + app.version;
  document.querySelector('main').prepend(notice);
}

document.addEventListener('DOMContentLoaded', () => showUpdatedNotice(window.vuvozaVez));
