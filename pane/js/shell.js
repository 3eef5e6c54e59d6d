// The shell plugin's members of window.__PANE__: opening addresses with the system's handler.
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P) return;

  P.shell = {
    // Opens `path` (an address) with the default handler, or with the program `openWith`.
    open: function (path, openWith) {
      var args = { path: String(path) };
      if (openWith !== undefined) args['with'] = openWith;
      return P.invoke('plugin:shell|open', args);
    },
  };
})();
