// __PANE__.image: RGBA images held by the shell.
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P || P.image) return;
  var invoke = P.invoke;
  function call(name, args) { return invoke('plugin:image|' + name, args); }

  // Bytes travel as a list of numbers.
  function bytes(data) {
    if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data));
    if (ArrayBuffer.isView(data))
      return Array.from(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    return data;
  }

  class Image {
    constructor(rid) { this.rid = rid; }
    static new(rgba, width, height) {
      return call('new', { rgba: bytes(rgba), width: width, height: height })
        .then(function (rid) { return new Image(rid); });
    }
    // PNG or JPEG bytes.
    static fromBytes(data) {
      return call('from_bytes', { bytes: bytes(data) }).then(function (rid) { return new Image(rid); });
    }
    // An absolute path inside the application's folders (resources, data, cache, config).
    static fromPath(path) {
      return call('from_path', { path: path }).then(function (rid) { return new Image(rid); });
    }
    rgba() {
      return call('rgba', { rid: this.rid }).then(function (list) { return new Uint8Array(list); });
    }
    size() { return call('size', { rid: this.rid }); }
    close() { return invoke('plugin:resources|close', { rid: this.rid }); }
  }

  P.image = { Image: Image };
})();
