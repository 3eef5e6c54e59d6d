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

  // Links that open a new browsing context go to the default browser instead, for the
  // addresses the shell may open; other links keep their normal behaviour.
  var EXTERNAL = /^(https?:\/\/|mailto:|tel:)/i;
  document.addEventListener('click', function (e) {
    var el = e.target;
    if (el && el.nodeType !== 1) el = el.parentElement;
    var link = el && el.closest ? el.closest('a[href], area[href]') : null;
    if (!link || typeof link.href !== 'string') return;  // SVG links carry no plain href
    if (String(link.target).toLowerCase() !== '_blank' || !EXTERNAL.test(link.href)) return;
    e.preventDefault();
    P.shell.open(link.href).catch(function () {});
  }, true);
})();
