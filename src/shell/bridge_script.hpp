#pragma once
// The script injected before any page script: the global marker that tells
// the front end it runs in the desktop shell, and the event dispatcher the
// shell calls to deliver events.
namespace harbelle {
inline constexpr const char* kBridgeScript = R"JS(((mediaBase) => {
  if (window.__HARBELLE_SHELL__) return;
  const handlers = new Map();
  let nextId = 1;
  const shell = {
    windowLabel: 'main',
    // Where allowed local files load from: the asset scheme, and for media
    // elements the loopback media server (null when it could not start).
    assetBase: 'asset://localhost/',
    mediaBase,
    on(name, fn) {
      const id = nextId++;
      if (!handlers.has(name)) handlers.set(name, new Map());
      handlers.get(name).set(id, fn);
      return id;
    },
    off(name, id) {
      const set = handlers.get(name);
      if (set) set.delete(id);
    },
    dispatch(name, payload) {
      const set = handlers.get(name);
      if (!set || set.size === 0) return 0;
      for (const fn of [...set.values()]) {
        try { fn({ event: name, payload }); } catch (e) { console.error(e); }
      }
      return set.size;
    },
  };
  Object.defineProperty(window, '__HARBELLE_SHELL__', { value: Object.freeze(shell) });
})
)JS";
}  // namespace harbelle
