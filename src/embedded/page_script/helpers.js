// ---------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------

// Throws e from a fresh task, so it is reported as an uncaught error
// without interrupting the code that caught it.
function rethrow(e) {
  setTimeout(() => { throw e; }, 0);
}

// Dispatches to the listeners first, then calls the "on" + type property
// when it holds a function. Callers name that property themselves: building
// it from event.type for each of thousands of Messages costs more than the
// dispatch.
function fire(target, event, handlerName) {
  target.dispatchEvent(event);
  const handler = target[handlerName];
  if (typeof handler === 'function') {
    try { handler.call(target, event); } catch (e) { rethrow(e); }
  }
}

function domError(message, name) {
  return new DOMException(message, name);
}

// String() that never throws (objects without a usable toString).
function text(value) {
  try { return String(value); } catch (e) { return Object.prototype.toString.call(value); }
}

function defineReadOnly(target, key, value, enumerable) {
  Object.defineProperty(target, key, { value, writable: false, enumerable, configurable: false });
}
