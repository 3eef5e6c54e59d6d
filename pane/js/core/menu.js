// Page API of the core menu plugin: __PANE__.menu (menus and items are native resources).
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P || P.menu) return;

  function call(cmd, args) { return P.invoke('plugin:menu|' + cmd, args); }

  // The page's handlers of activations, by item id; one listener on the event bus feeds them
  // (event.js is loaded before this script).
  var EVENT = 'pane:menu-event';
  var actions = new Map();
  var listening = null;
  function listen() {
    if (!listening) {
      if (!P.event) return Promise.reject('the event API is not available');
      listening = P.event.listen(EVENT, function (e) {
        var p = e.payload || {};
        var fn = actions.get(p.rid);
        if (fn) fn(p.id, p);
      }).catch(function (e) {
        listening = null;
        throw e;
      });
    }
    return listening;
  }

  // Images travel as image resource ids or arrays of bytes: encoded file bytes, or
  // {rgba, width, height}.
  function image(icon) {
    if (icon == null) return null;
    if (typeof icon === 'object' && 'rid' in icon) return icon.rid;  // an image resource
    if (icon instanceof ArrayBuffer) return Array.from(new Uint8Array(icon));
    if (ArrayBuffer.isView(icon)) return Array.from(new Uint8Array(icon.buffer, icon.byteOffset, icon.byteLength));
    if (typeof icon === 'object' && icon.rgba && !Array.isArray(icon.rgba))
      return { rgba: image(icon.rgba), width: icon.width, height: icon.height };
    return icon;
  }

  function ref(item) { return item && typeof item === 'object' && 'rid' in item ? item.rid : item; }
  function refs(items) { return Array.isArray(items) ? items.map(ref) : ref(items); }

  function wrap(d) {
    if (!d) return null;
    var C = KINDS[d.kind] || MenuItem;
    return new C(d.rid, d.id);
  }

  // action(id, {rid, id, checked}) runs when the user activates the item.
  function create(C, kind, opts) {
    opts = Object.assign({}, opts || {});
    var action = typeof opts.action === 'function' ? opts.action : null;
    delete opts.action;
    if ('icon' in opts) opts.icon = image(opts.icon);
    if ('items' in opts) opts.items = refs(opts.items);
    return (action ? listen() : Promise.resolve()).then(function () {
      return call('new', { kind: kind, options: opts });
    }).then(function (d) {
      if (action) actions.set(d.rid, action);
      return new C(d.rid, d.id);
    });
  }

  class Resource {
    constructor(rid, id) { this.rid = rid; this.id = id; }
    // Drops the native object (menus holding it keep their reference).
    close() {
      actions.delete(this.rid);
      return P.invoke('plugin:resources|close', { rid: this.rid });
    }
  }

  class ItemBase extends Resource {
    text() { return call('text', { rid: this.rid }); }
    setText(text) { return call('set_text', { rid: this.rid, text: text }); }
    isEnabled() { return call('is_enabled', { rid: this.rid }); }
    setEnabled(enabled) { return call('set_enabled', { rid: this.rid, enabled: enabled }); }
    setAccelerator(accelerator) { return call('set_accelerator', { rid: this.rid, accelerator: accelerator }); }
  }

  // Methods of menus and submenus.
  var container = {
    append(items) { return call('append', { rid: this.rid, items: refs(items) }); },
    prepend(items) { return call('prepend', { rid: this.rid, items: refs(items) }); },
    insert(items, position) { return call('insert', { rid: this.rid, items: refs(items), position: position }); },
    remove(item) { return call('remove', { rid: this.rid, item: ref(item) }); },
    removeAt(position) { return call('remove_at', { rid: this.rid, position: position }).then(wrap); },
    items() { return call('items', { rid: this.rid }).then(function (list) { return list.map(wrap); }); },
    get(id) { return call('get', { rid: this.rid, id: id }).then(wrap); },
    // at: {x, y} in the page's pixels (default: the pointer); window: a window label.
    popup(at, window) { return call('popup', { rid: this.rid, at: at, window: window }); },
  };

  class MenuItem extends ItemBase {
    static new(opts) { return create(MenuItem, 'MenuItem', opts); }
  }
  class CheckMenuItem extends ItemBase {
    static new(opts) { return create(CheckMenuItem, 'Check', opts); }
    isChecked() { return call('is_checked', { rid: this.rid }); }
    setChecked(checked) { return call('set_checked', { rid: this.rid, checked: checked }); }
  }
  class IconMenuItem extends ItemBase {
    static new(opts) { return create(IconMenuItem, 'Icon', opts); }
    setIcon(icon) { return call('set_icon', { rid: this.rid, icon: image(icon) }); }
  }
  class PredefinedMenuItem extends ItemBase {
    // item: 'Separator', 'Copy', 'Cut', 'Paste', 'SelectAll', 'Undo', 'Redo', 'Minimize',
    // 'Maximize', 'Fullscreen', 'Hide', 'CloseWindow', 'Quit', 'About' or {About: {...}}.
    static new(opts) { return create(PredefinedMenuItem, 'Predefined', opts); }
  }
  class Submenu extends ItemBase {
    static new(opts) { return create(Submenu, 'Submenu', opts); }
    setAsWindowsMenuForNSApp() { return call('set_as_windows_menu_for_nsapp', { rid: this.rid }); }
    setAsHelpMenuForNSApp() { return call('set_as_help_menu_for_nsapp', { rid: this.rid }); }
  }
  class Menu extends Resource {
    static new(opts) { return create(Menu, 'Menu', opts); }
    static default() {
      return call('create_default', {}).then(function (d) { return new Menu(d.rid, d.id); });
    }
    setAsAppMenu() { return call('set_as_app_menu', { rid: this.rid }).then(wrap); }
    setAsWindowMenu(window) { return call('set_as_window_menu', { rid: this.rid, window: window }).then(wrap); }
  }
  Object.assign(Menu.prototype, container);
  Object.assign(Submenu.prototype, container);

  var KINDS = {
    Menu: Menu, MenuItem: MenuItem, Check: CheckMenuItem, Icon: IconMenuItem,
    Submenu: Submenu, Predefined: PredefinedMenuItem,
  };

  P.menu = {
    Menu: Menu,
    Submenu: Submenu,
    MenuItem: MenuItem,
    CheckMenuItem: CheckMenuItem,
    IconMenuItem: IconMenuItem,
    PredefinedMenuItem: PredefinedMenuItem,
    _image: image,
  };
})();
