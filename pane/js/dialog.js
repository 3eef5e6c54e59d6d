// The dialog plugin's members of window.__PANE__: native message, question and file dialogs.
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P) return;

  // `options` is a title text or { title, kind, okLabel, cancelLabel }.
  function messageArgs(message, options, buttons) {
    var o = typeof options === 'string' ? { title: options } : (options || {});
    return {
      message: String(message),
      title: o.title,
      kind: o.kind,
      okLabel: o.okLabel,
      cancelLabel: o.cancelLabel,
      buttons: buttons,
    };
  }

  P.dialog = {
    message: function (message, options) {
      return P.invoke('plugin:dialog|message', messageArgs(message, options, 'Ok'));
    },
    // Yes / No; resolves true for yes.
    ask: function (message, options) {
      return P.invoke('plugin:dialog|message', messageArgs(message, options, 'YesNo'))
        .then(function (r) { return r === true; });
    },
    // Ok / Cancel; resolves true for ok.
    confirm: function (message, options) {
      return P.invoke('plugin:dialog|message', messageArgs(message, options, 'OkCancel'))
        .then(function (r) { return r === true; });
    },
    // { title, defaultPath, directory, multiple, filters: [{ name, extensions }] };
    // resolves a path, a list of paths, or null.
    open: function (options) {
      return P.invoke('plugin:dialog|open', { options: options || {} });
    },
    // { title, defaultPath, filters }; resolves a path or null.
    save: function (options) {
      return P.invoke('plugin:dialog|save', { options: options || {} });
    },
  };
})();
