// The dialog plugin's members of window.__PANE__: native message, question and file dialogs.
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P) return;

  // `options` is a title text or { title, kind: 'info' | 'warning' | 'error', okLabel,
  // cancelLabel }; message() also takes buttons: 'Ok' | 'OkCancel' | 'YesNo' | { ok, cancel }.
  function messageArgs(message, options, buttons) {
    var o = typeof options === 'string' ? { title: options } : (options || {});
    return {
      message: String(message),
      title: o.title,
      kind: o.kind,
      okLabel: o.okLabel,
      cancelLabel: o.cancelLabel,
      buttons: buttons === 'Ok' && o.buttons !== undefined ? o.buttons : buttons,
    };
  }

  P.dialog = {
    // One OK button unless options.buttons says otherwise; resolves true for OK or Yes, false
    // for Cancel or No and when the dialog was dismissed.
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

  // The page's alert and confirm show the native dialog. They answer with a promise: a page
  // that calls them synchronously is not blocked and reads the promise, not the answer.
  function text(message) {
    return message === undefined ? '' : String(message);
  }
  window.alert = function (message) {
    return P.dialog.message(text(message)).then(function () {}, function () {});
  };
  window.confirm = function (message) {
    return P.dialog.confirm(text(message)).catch(function () { return false; });
  };
})();
