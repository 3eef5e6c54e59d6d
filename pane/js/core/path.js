// __PANE__.path: POSIX path strings and the user's and the application's folders.
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P || P.path) return;
  var invoke = P.invoke;
  function call(name, args) { return invoke('plugin:path|' + name, args); }

  var names = ['Audio', 'Cache', 'Config', 'Data', 'LocalData', 'Document', 'Download', 'Picture',
    'Public', 'Video', 'Resource', 'Temp', 'AppConfig', 'AppData', 'AppLocalData', 'AppCache',
    'AppLog', 'Desktop', 'Executable', 'Font', 'Home', 'Runtime', 'Template'];
  var BaseDirectory = {};
  names.forEach(function (n) { BaseDirectory[n] = n; });

  var api = {
    BaseDirectory: Object.freeze(BaseDirectory),
    sep: '/',
    delimiter: ':',
    join: function () { return call('join', { paths: Array.prototype.slice.call(arguments) }); },
    resolve: function () { return call('resolve', { paths: Array.prototype.slice.call(arguments) }); },
    normalize: function (path) { return call('normalize', { path: path }); },
    dirname: function (path) { return call('dirname', { path: path }); },
    basename: function (path, ext) {
      return call('basename', ext === undefined ? { path: path } : { path: path, ext: ext });
    },
    extname: function (path) { return call('extname', { path: path }); },
    isAbsolute: function (path) { return call('is_absolute', { path: path }); },
    // The folder of a base directory, or `path` inside it.
    resolveDirectory: function (directory, path) {
      return call('resolve_directory', path === undefined ? { directory: directory }
                                                          : { directory: directory, path: path });
    },
  };
  // appDataDir(), downloadDir(), ...
  names.forEach(function (n) {
    api[n.charAt(0).toLowerCase() + n.slice(1) + 'Dir'] = function () { return api.resolveDirectory(n); };
  });
  P.path = api;
})();
