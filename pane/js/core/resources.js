// __PANE__.resources: native objects that the page holds by id.
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P || P.resources) return;
  var invoke = P.invoke;

  function close(rid) { return invoke('plugin:resources|close', { rid: rid }); }

  function Resource(rid) { this.rid = rid; }
  Resource.prototype.close = function () { return close(this.rid); };

  P.resources = { Resource: Resource, close: close };
})();
