// The notification plugin's members of window.__PANE__: desktop notifications, and the page's
// Notification interface shown through them.
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P) return;

  function cmd(name, args) {
    return P.invoke('plugin:notification|' + name, args);
  }

  // Action events arrive over the event bus; fn gets { id, actionId }. Resolves a function
  // that stops the listener in this page.
  function listen(event, fn) {
    if (!P.event || typeof P.event._listenWith !== 'function')
      return Promise.reject('the event bus is not available');
    return P.event._listenWith('plugin:notification|register_listener',
                               'plugin:notification|remove_listener', event,
                               function (e) { fn(e.payload); })
      .then(function (stop) {
        return function () { return stop().catch(function () {}); };
      });
  }

  function ids(list) {
    return { notifications: [].concat(list) };
  }

  P.notification = {
    // A title text or { id, title, body, icon, silent, sound, actionTypeId }; resolves the id.
    sendNotification: function (options) {
      var o = typeof options === 'string' ? { title: options } : (options || {});
      return cmd('notify', { options: o });
    },
    // The desktop grants notifications: these resolve 'granted' and true.
    requestPermission: function () { return cmd('request_permission'); },
    isPermissionGranted: function () { return cmd('is_permission_granted'); },
    // [{ id, actions: [{ id, title }] }]
    registerActionTypes: function (types) { return cmd('register_action_types', { types: types }); },
    // fn({ id, actionId }); actionId 'default' is a click on the notification itself.
    onAction: function (fn) { return listen('actionPerformed', fn); },
    getActive: function () { return cmd('get_active'); },
    getPending: function () { return cmd('get_pending'); },
    removeActive: function (list) { return cmd('remove_active', ids(list)); },
    cancel: function (list) { return cmd('cancel', ids(list)); },
    // Channels are kept for the page; the desktop has none.
    createChannel: function (channel) { return cmd('create_channel', channel); },
    removeChannel: function (id) { return cmd('delete_channel', { id: id }); },
    channels: function () { return cmd('list_channels'); },
  };

  // The standard interface, shown as desktop notifications.
  var live = {};  // id -> Notification, while shown
  var clicks = null;
  function onClick(payload) {
    var n = live[payload.id];
    if (!n || payload.actionId !== 'default') return;
    n.dispatchEvent(new Event('click', { cancelable: true }));
  }

  function handler(name) {
    return {
      get: function () { return this['_on' + name] || null; },
      set: function (fn) {
        var self = this, old = this['_on' + name + 'Wrap'];
        if (old) this.removeEventListener(name, old);
        this['_on' + name] = typeof fn === 'function' ? fn : null;
        this['_on' + name + 'Wrap'] = null;
        if (!this['_on' + name]) return;
        var wrap = function (e) { return self['_on' + name].call(self, e); };
        this['_on' + name + 'Wrap'] = wrap;
        this.addEventListener(name, wrap);
      },
      enumerable: true,
      configurable: true,
    };
  }

  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      if (arguments.length === 0) throw new TypeError("Failed to construct 'Notification': 1 argument required");
      var o = options || {};
      var fields = {
        title: String(title),
        body: o.body === undefined ? '' : String(o.body),
        icon: o.icon === undefined ? '' : String(o.icon),
        tag: o.tag === undefined ? '' : String(o.tag),
        data: o.data === undefined ? null : o.data,
        silent: o.silent === undefined ? null : Boolean(o.silent),
        dir: o.dir || 'auto',
        lang: o.lang || '',
        badge: o.badge || '',
        image: o.image || '',
        renotify: Boolean(o.renotify),
        requireInteraction: Boolean(o.requireInteraction),
        timestamp: o.timestamp === undefined ? Date.now() : Number(o.timestamp),
        actions: [],
      };
      for (var k in fields) Object.defineProperty(this, k, { value: fields[k], enumerable: true });
      this._closed = false;

      if (!clicks) clicks = listen('actionPerformed', onClick).catch(function () {});
      // A notification with the tag of one that is shown replaces it.
      var same = null;
      if (this.tag) for (var id in live) if (live[id].tag === this.tag) same = live[id];
      var args = { title: this.title, body: this.body };
      if (this.icon) args.icon = this.icon;
      if (this.silent) args.silent = true;
      if (same) {
        args.id = same._id;
        delete live[same._id];
        same._closed = true;
      }
      var self = this;
      clicks.then(function () {
        return cmd('notify', { options: args });
      }).then(function (id) {
        self._id = id;
        if (self._closed) {
          cmd('cancel', ids(id)).catch(function () {});
          return;
        }
        live[id] = self;
        self.dispatchEvent(new Event('show'));
      }, function () {
        self.dispatchEvent(new Event('error'));
      });
    }

    close() {
      if (this._closed) return;
      this._closed = true;
      if (this._id === undefined) return;  // cancelled once it is shown
      delete live[this._id];
      cmd('cancel', ids(this._id)).catch(function () {});
      this.dispatchEvent(new Event('close'));
    }

    static get permission() { return 'granted'; }
    static get maxActions() { return 0; }
    static requestPermission(callback) {
      if (typeof callback === 'function') setTimeout(function () { callback('granted'); });
      return Promise.resolve('granted');
    }
  }
  ['click', 'show', 'error', 'close'].forEach(function (name) {
    Object.defineProperty(Notification.prototype, 'on' + name, handler(name));
  });

  Object.defineProperty(window, 'Notification', {
    value: Notification,
    writable: true,
    enumerable: false,
    configurable: true,
  });
})();
