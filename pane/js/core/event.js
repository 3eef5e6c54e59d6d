// __PANE__.event: listen to and emit events on the application's event bus.
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P || P.event) return;
  var invoke = P.invoke;

  // This document's token: the shell delivers to (token, handler id), and a delivery meant for
  // another document or frame is ignored here.
  var token = (function () {
    var words = new Uint32Array(4);
    crypto.getRandomValues(words);
    return Array.prototype.map.call(words, function (w) { return w.toString(36); }).join('');
  })();
  var callbacks = new Map();  // handler id -> function(event)
  var handlers = new Map();   // listener id -> handler id
  var nextHandler = 1;

  function deliver(forToken, handler, event) {
    if (forToken !== token) return;
    var cb = callbacks.get(handler);
    if (!cb) return;
    try {
      cb(event);
    } catch (e) {
      setTimeout(function () { throw e; });  // reported, and the other listeners still run
    }
  }

  // Registers `cb` through `command`; resolves with a function that removes it again.
  function listenWith(command, removeCommand, event, cb, options) {
    if (typeof cb !== 'function') return Promise.reject('the handler must be a function');
    var handler = nextHandler++;
    callbacks.set(handler, cb);
    var args = { event: event, handler: handler, token: token };
    if (options && options.target != null) args.target = options.target;
    return invoke(command, args).then(function (eventId) {
      handlers.set(eventId, handler);
      return function unlisten() {
        if (!handlers.has(eventId)) return Promise.resolve();
        handlers.delete(eventId);
        callbacks.delete(handler);
        return invoke(removeCommand, { event: event, eventId: eventId });
      };
    }, function (e) {
      callbacks.delete(handler);
      throw e;
    });
  }

  function listen(event, cb, options) {
    return listenWith('plugin:event|listen', 'plugin:event|unlisten', event, cb, options);
  }

  // Like listen, for the first event only.
  function once(event, cb, options) {
    if (typeof cb !== 'function') return Promise.reject('the handler must be a function');
    var fired = false;
    var stop = null;
    var done = listen(event, function (e) {
      if (fired) return;
      fired = true;
      if (stop) stop().catch(function () {});
      cb(e);
    }, options);
    return done.then(function (unlisten) {
      stop = unlisten;
      if (fired) unlisten().catch(function () {});
      return unlisten;
    });
  }

  function unlisten(event, eventId) {
    var handler = handlers.get(eventId);
    if (handler !== undefined) {
      handlers.delete(eventId);
      callbacks.delete(handler);
    }
    return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
  }

  P.event = {
    listen: listen,
    once: once,
    unlisten: unlisten,
    emit: function (event, payload) {
      return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
    },
    emitTo: function (target, event, payload) {
      return invoke('plugin:event|emit_to', {
        target: target, event: event, payload: payload === undefined ? null : payload,
      });
    },
    _listenWith: listenWith,
    _deliver: deliver,
  };
})();
