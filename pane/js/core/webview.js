// The web view plugin's page API: __PANE__.webview. Positions and sizes are physical pixels.
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P || P.webview) return;

  function command(name, args) {
    return P.invoke('plugin:webview|' + name, args);
  }

  function Webview(label) {
    this.label = label;
  }
  Webview.prototype.position = function () { return command('webview_position'); };
  Webview.prototype.size = function () { return command('webview_size'); };
  Webview.prototype.toggleDevtools = function () { return command('internal_toggle_devtools'); };

  var current = new Webview(null);
  P.webview = {
    Webview: Webview,
    getCurrentWebview: function () { return current; },
    getAllWebviews: function () { return command('get_all_webviews'); },  // [{label, windowLabel}]
  };

  // Ctrl+Shift+I toggles the inspector. Where the shell's window takes the shortcut itself (the
  // GTK shell does, before the page sees the key), this never runs, so it toggles once.
  if (window.top !== window) return;
  document.addEventListener('keydown', function (e) {
    if (e.defaultPrevented || e.repeat || !e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey) return;
    if (e.key !== 'I' && e.key !== 'i') return;
    e.preventDefault();
    command('internal_toggle_devtools').catch(function () {});
  }, true);
})();
