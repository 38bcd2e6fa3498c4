// ---------------------------------------------------------------------
// Application-window behaviour
// ---------------------------------------------------------------------

// Links to another origin, or with target "_blank", open in the default
// browser; same-origin links navigate inside the window.
document.addEventListener('click', (e) => {
  if (e.defaultPrevented) return;
  const target = e.target;
  const link = target && typeof target.closest === 'function' ? target.closest('a[href]') : null;
  if (!link || link.hasAttribute('download')) return;
  let url;
  try { url = new URL(link.getAttribute('href'), location.href); } catch (err) { return; }
  if (url.protocol === 'blob:' || url.protocol === 'data:' || url.protocol === 'javascript:') return;
  const blank = (link.getAttribute('target') || '').toLowerCase() === '_blank';
  if (url.origin !== location.origin || blank) {
    e.preventDefault();
    openExternal(url.href);
  }
}, true);

// New windows also go to the default browser.
window.open = function open(url) {
  if (url) {
    try { openExternal(url); } catch (e) { /* an address that does not parse opens nothing */ }
  }
  return null;
};

// No browser context menu, except where text is edited or selected.
document.addEventListener('contextmenu', (e) => {
  const target = e.target;
  const editable = target && typeof target.closest === 'function' &&
    target.closest('input, textarea, [contenteditable=""], [contenteditable="true" i]');
  if (editable) return;
  const selection = window.getSelection();
  if (selection && selection.toString() !== '') return;
  e.preventDefault();
}, true);

// A file dropped on the window must not replace the page.
function onDrag(e) {
  const types = e.dataTransfer && e.dataTransfer.types;
  if (types && Array.from(types).includes('Files')) e.preventDefault();
}
window.addEventListener('dragover', onDrag);
window.addEventListener('drop', onDrag);

window.addEventListener('error', (e) => {
  post({ t: 'log', text: 'JS error: ' + e.message + ' (' + e.filename + ':' + e.lineno + ')' });
});

window.addEventListener('unhandledrejection', (e) => {
  const reason = e.reason;
  const message = reason != null && reason.message ? reason.message : reason;
  post({ t: 'log', text: 'Unhandled promise rejection: ' + text(message) });
});

// Last: the application resets its side for this page and answers "state".
post({ t: 'hello' });
