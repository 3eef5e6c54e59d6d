// The notification plugin's members of window.__PANE__: desktop notifications.
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P) return;

  P.notification = {
    // A title text or { title, body, icon }.
    sendNotification: function (options) {
      var o = typeof options === 'string' ? { title: options } : (options || {});
      return P.invoke('plugin:notification|notify', { options: o });
    },
    // Resolves 'granted', 'denied' or 'default'.
    requestPermission: function () {
      return P.invoke('plugin:notification|request_permission');
    },
    // Resolves true or false.
    isPermissionGranted: function () {
      return P.invoke('plugin:notification|is_permission_granted');
    },
  };
})();
