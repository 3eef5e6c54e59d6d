// __PANE__.app: what the shell knows about the application, and application events.
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P || P.app) return;
  var invoke = P.invoke;
  function command(name) {
    return function () { return invoke('plugin:app|' + name); };
  }

  P.app = {
    getName: command('name'),
    getVersion: command('version'),
    getIdentifier: command('identifier'),
    getPaneVersion: command('pane_version'),
    getBundleType: command('bundle_type'),
    supportsMultipleWindows: command('supports_multiple_windows'),
    // Application events ("window-created", "window-destroyed", ...); resolves with a function
    // that removes the listener.
    listen: function (event, cb) {
      if (!P.event) return Promise.reject('the event API is not available');
      return P.event._listenWith('plugin:app|register_listener', 'plugin:app|remove_listener',
                                 event, cb);
    },
  };
})();
