// ---------------------------------------------------------------------
// Root-element classes
// ---------------------------------------------------------------------

// The site hides its browser-only parts under these classes. The script may
// run before the parser has created the root element; then an observer
// waits for it.
function mark() {
  const classes = ['in-app', 'in-app-' + platform];
  const root = document.documentElement;
  if (root) {
    root.classList.add(...classes);
    return;
  }
  const observer = new MutationObserver(() => {
    const el = document.documentElement;
    if (!el) return;
    el.classList.add(...classes);
    observer.disconnect();
  });
  observer.observe(document, { childList: true });
}
mark();
