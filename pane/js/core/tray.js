// Page API of the core tray plugin: __PANE__.tray (tray icons are native resources).
(function () {
  'use strict';
  var P = window.__PANE__;
  if (!P || P.tray) return;

  function call(cmd, args) { return P.invoke('plugin:tray|' + cmd, args); }
  function ref(item) { return item && typeof item === 'object' && 'rid' in item ? item.rid : item; }
  // menu.js (loaded first, sorted) converts images; a plain array or object passes as is.
  function image(icon) { return P.menu && P.menu._image ? P.menu._image(icon) : icon; }

  // The page's click handlers, by icon id; one listener on the event bus feeds them.
  var EVENT = 'pane:tray-event';
  var actions = new Map();
  var listening = null;
  function listen() {
    if (!listening) {
      if (!P.event) return Promise.reject('the event API is not available');
      listening = P.event.listen(EVENT, function (e) {
        var fn = e.payload && actions.get(e.payload.rid);
        if (fn) fn(e.payload);
      }).catch(function (e) {
        listening = null;
        throw e;
      });
    }
    return listening;
  }

  class TrayIcon {
    constructor(rid, id) { this.rid = rid; this.id = id; }
    // opts: {id, icon, menu, tooltip, title, showMenuOnLeftClick, action(event)}
    static new(opts) {
      opts = Object.assign({}, opts || {});
      var action = typeof opts.action === 'function' ? opts.action : null;
      delete opts.action;
      if ('icon' in opts) opts.icon = image(opts.icon);
      if ('menu' in opts) opts.menu = ref(opts.menu);
      return (action ? listen() : Promise.resolve()).then(function () {
        return call('new', { options: opts });
      }).then(function (d) {
        if (action) actions.set(d.rid, action);
        return new TrayIcon(d.rid, d.id);
      });
    }
    static getById(id) {
      return call('get_by_id', { id: id }).then(function (d) { return d ? new TrayIcon(d.rid, d.id) : null; });
    }
    static removeById(id) { return call('remove_by_id', { id: id }); }
    setIcon(icon) { return call('set_icon', { rid: this.rid, icon: image(icon) }); }
    setMenu(menu) { return call('set_menu', { rid: this.rid, menu: menu == null ? null : ref(menu) }); }
    setTooltip(tooltip) { return call('set_tooltip', { rid: this.rid, tooltip: tooltip }); }
    setTitle(title) { return call('set_title', { rid: this.rid, title: title }); }
    setVisible(visible) { return call('set_visible', { rid: this.rid, visible: visible }); }
    setTempDirPath(path) { return call('set_temp_dir_path', { rid: this.rid, path: path }); }
    setIconAsTemplate(on) { return call('set_icon_as_template', { rid: this.rid, asTemplate: on }); }
    setShowMenuOnLeftClick(onLeft) { return call('set_show_menu_on_left_click', { rid: this.rid, onLeft: onLeft }); }
  }

  P.tray = { TrayIcon: TrayIcon };
})();
