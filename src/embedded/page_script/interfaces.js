// ---------------------------------------------------------------------
// Interfaces as the page sees them
// ---------------------------------------------------------------------

// The token that lets the script itself create objects of interfaces the
// page cannot construct. It never leaves this scope.
const INTERNAL = Symbol('internal');

function illegalConstructor(token) {
  if (token !== INTERNAL) throw new TypeError('Illegal constructor');
}

function requireArguments(method, owner, count, needed) {
  if (count < needed) {
    throw new TypeError("Failed to execute '" + method + "' on '" + owner + "': " + needed + ' argument' +
      (needed > 1 ? 's' : '') + ' required, but only ' + count + ' present.');
  }
}

// Makes a class look like an interface: its prototype's operations and
// attributes enumerable as the page's other interfaces have them, its class
// string its name, its length that of the constructor the page may call (0
// where it may not), and, when the interface is exposed here, the interface
// object on window (writable, configurable, not enumerable).
function defineInterface(cls, name, exposed, length = 0) {
  Object.defineProperty(cls, 'length', { value: length });
  const proto = cls.prototype;
  for (const key of Object.getOwnPropertyNames(proto)) {
    if (key === 'constructor') continue;
    const desc = Object.getOwnPropertyDescriptor(proto, key);
    desc.enumerable = true;
    Object.defineProperty(proto, key, desc);
  }
  Object.defineProperty(proto, Symbol.toStringTag, { value: name, configurable: true });
  if (exposed) Object.defineProperty(window, name, { value: cls, writable: true, enumerable: false, configurable: true });
}

// The interfaces of Web Bluetooth exist only in secure contexts, as in a
// browser; the application object works everywhere.
const secureContext = window.isSecureContext === true;

// Event handler attributes ("on" + type): setting a function (or another
// object) registers one listener for that type, in the order of the first
// setting; null or any other value removes it.
const eventHandlers = new WeakMap(); // target -> Map(type -> { value, listener })

function defineEventHandlers(cls, isInstance, types) {
  for (const type of types) {
    const name = 'on' + type;
    const accessors = {
      get [name]() {
        if (!isInstance(this)) throw new TypeError('Illegal invocation');
        const slot = eventHandlers.get(this)?.get(type);
        return slot ? slot.value : null;
      },
      set [name](value) {
        if (!isInstance(this)) throw new TypeError('Illegal invocation');
        let slots = eventHandlers.get(this);
        if (!slots) eventHandlers.set(this, slots = new Map());
        const slot = slots.get(type);
        const handler = (typeof value === 'object' && value !== null) || typeof value === 'function' ? value : null;
        if (handler === null) {
          if (slot) this.removeEventListener(type, slot.listener);
          slots.delete(type);
        } else if (slot) {
          slot.value = handler;
        } else {
          const entry = { value: handler, listener: null };
          entry.listener = function (event) {
            if (typeof entry.value !== 'function') return;
            if (entry.value.call(this, event) === false) event.preventDefault();
          };
          slots.set(type, entry);
          this.addEventListener(type, entry.listener);
        }
      },
    };
    const desc = Object.getOwnPropertyDescriptor(accessors, name);
    desc.enumerable = true;
    desc.configurable = true;
    Object.defineProperty(cls.prototype, name, desc);
  }
}

// Events that bubble along the Bluetooth tree (characteristic, service,
// device, navigator.bluetooth): the engine's own event paths follow only the
// document, so the one event is dispatched at each target in turn. It is made
// from a hidden subclass of its interface whose prototype keeps target, phase,
// path and stopped propagation as one dispatch along the whole path would
// have them; the event's constructor is still its interface's. Listeners
// registered for the capture phase on an ancestor run in its turn, after the
// target's.
const treeDispatch = new WeakMap(); // event -> { path, phase, dispatching, stopped }
const treeClasses = new Map(); // interface -> its hidden subclass
const nativeStopPropagation = Event.prototype.stopPropagation;
const nativeStopImmediatePropagation = Event.prototype.stopImmediatePropagation;

function treeClass(Base) {
  let cls = treeClasses.get(Base);
  if (cls) return cls;
  cls = class extends Base {};
  const define = (key, desc) => Object.defineProperty(cls.prototype, key, { ...desc, enumerable: false, configurable: true });
  const state = (event) => treeDispatch.get(event);
  define('constructor', { value: Base, writable: true });
  define('target', { get() { return state(this).path[0]; } });
  define('srcElement', { get() { return state(this).path[0]; } });
  define('eventPhase', { get() { const s = state(this); return s.dispatching ? s.phase : Event.NONE; } });
  define('composedPath', { value() { const s = state(this); return s.dispatching ? s.path.slice() : []; }, writable: true });
  define('stopPropagation', { value() { state(this).stopped = true; nativeStopPropagation.call(this); }, writable: true });
  define('stopImmediatePropagation', {
    value() { state(this).stopped = true; nativeStopImmediatePropagation.call(this); }, writable: true,
  });
  define('cancelBubble', {
    get() { return state(this).stopped; },
    set(value) { if (value) this.stopPropagation(); },
  });
  treeClasses.set(Base, cls);
  return cls;
}

// Fires an event of interface Base at path[0]; when init says it bubbles,
// it then goes on to each further target of path until one stops it.
function dispatchAlong(path, Base, type, init) {
  const event = new (treeClass(Base))(type, init);
  const s = { path, phase: Event.AT_TARGET, dispatching: true, stopped: false };
  treeDispatch.set(event, s);
  const last = event.bubbles ? path.length : 1;
  for (let i = 0; i < last && !s.stopped; i++) {
    s.phase = i === 0 ? Event.AT_TARGET : Event.BUBBLING_PHASE;
    path[i].dispatchEvent(event);
  }
  s.dispatching = false;
  s.path = [path[0]];
  return event;
}
