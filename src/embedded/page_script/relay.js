// ---------------------------------------------------------------------
// Posting to the application
// ---------------------------------------------------------------------

// The relay that provides window.chrome.webview.postMessage may install
// itself after this script has started, so texts posted before it exists
// wait here, in order, until it announces itself or a later post finds it.
const relayQueue = [];

function relay() {
  const webview = window.chrome && window.chrome.webview;
  return webview && typeof webview.postMessage === 'function' ? webview : null;
}

// Hands every queued text to the relay, oldest first. Returns false while
// there is no relay yet.
function flushRelayQueue() {
  const webview = relay();
  if (!webview) return false;
  while (relayQueue.length) {
    const text = relayQueue.shift();
    try { webview.postMessage(text); } catch (e) { /* lost; the caller's time-out covers it */ }
  }
  return true;
}

function postViaRelay(text) {
  relayQueue.push(text);
  flushRelayQueue();
}

// The posting function, chosen once from the platform. Each looks its
// target up at post time; a missing target throws and post() swallows it.
let native;
if (platform === 'mac') {
  native = (text) => window.webkit.messageHandlers.gimbal.postMessage(text);
} else if (platform === 'windows' || platform === 'linux') {
  native = postViaRelay;
  window.addEventListener('vantrel-relay-ready', flushRelayQueue);
} else {
  // A page-global hook for running the script outside the application.
  native = (text) => __dezudaRuviZoruro(text); // eslint-disable-line no-undef
}

// Sends one Message as JSON text. Never throws.
function post(m) {
  try { native(JSON.stringify(m)); } catch (e) { /* swallowed: requests end by their time-out */ }
}
