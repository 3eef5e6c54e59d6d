// The process plugin's members of window.__PANE__: ending and restarting the application.
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P) return;

  P.process = {
    exit: function (code) {
      return P.invoke('plugin:process|exit', { code: code === undefined ? 0 : code });
    },
    restart: function () {
      return P.invoke('plugin:process|restart');
    },
  };
})();
