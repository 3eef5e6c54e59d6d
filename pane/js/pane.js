// The shell's global script API: window.__PANE__, the command bridge and the drag region.
(function () {
  'use strict';
  if (window.__PANE__) return;

  // The web process binds this function into every frame before any script runs. Keep the
  // reference, so that a page replacing the global later does not break the API.
  var BRIDGE = '__PANE_BRIDGE__';
  var bound = window[BRIDGE];

  function bridge() {
    if (typeof bound === 'function') return bound;
    var late = window[BRIDGE];
    return typeof late === 'function' ? late : null;
  }

  // Calls a command; resolves or rejects with the value the command answered.
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var fn = bridge();
      if (!fn) {
        reject('the command bridge is not available');
        return;
      }
      var json;
      try {
        json = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject('arguments are not serializable: ' + e);
        return;
      }
      if (json === undefined) json = '{}';
      fn(String(cmd), json, resolve, reject);
    });
  }

  function windowCommand(name, args) {
    return invoke('plugin:window|' + name, args);
  }

  function Window(label) {
    this.label = label;
  }
  Window.prototype.close = function () { return windowCommand('close'); };
  Window.prototype.minimize = function () { return windowCommand('minimize'); };
  Window.prototype.toggleMaximize = function () { return windowCommand('toggle_maximize'); };
  Window.prototype.isMaximized = function () { return windowCommand('is_maximized'); };
  Window.prototype.startDragging = function () { return windowCommand('start_dragging'); };

  // Queries of the calling window. Positions {x, y} and sizes {width, height} are physical
  // pixels; monitors are {name, size, position, scaleFactor, workArea: {position, size}}.
  var WINDOW_QUERIES = {
    activityName: 'activity_name', currentMonitor: 'current_monitor',
    innerPosition: 'inner_position', innerSize: 'inner_size',
    isAlwaysOnTop: 'is_always_on_top', isClosable: 'is_closable', isDecorated: 'is_decorated',
    isEnabled: 'is_enabled', isFocused: 'is_focused', isFullscreen: 'is_fullscreen',
    isMaximizable: 'is_maximizable', isMinimizable: 'is_minimizable',
    isMinimized: 'is_minimized', isResizable: 'is_resizable', isVisible: 'is_visible',
    outerPosition: 'outer_position', outerSize: 'outer_size', scaleFactor: 'scale_factor',
    sceneIdentifier: 'scene_identifier', theme: 'theme', title: 'title',
  };
  Object.keys(WINDOW_QUERIES).forEach(function (method) {
    Window.prototype[method] = function () { return windowCommand(WINDOW_QUERIES[method]); };
  });
  var windowModule = {
    availableMonitors: function () { return windowCommand('available_monitors'); },
    primaryMonitor: function () { return windowCommand('primary_monitor'); },
    currentMonitor: function () { return windowCommand('current_monitor'); },
    monitorFromPoint: function (x, y) { return windowCommand('monitor_from_point', { x: x, y: y }); },
    cursorPosition: function () { return windowCommand('cursor_position'); },
    getAllWindows: function () { return windowCommand('get_all_windows'); },  // labels
  };

  var current = new Window(null);

  var api = {
    invoke: invoke,
    core: { invoke: invoke },
    window: {
      Window: Window,
      getCurrentWindow: function () { return current; },
      availableMonitors: windowModule.availableMonitors,
      primaryMonitor: windowModule.primaryMonitor,
      currentMonitor: windowModule.currentMonitor,
      monitorFromPoint: windowModule.monitorFromPoint,
      cursorPosition: windowModule.cursorPosition,
      getAllWindows: windowModule.getAllWindows,
    },
  };
  Object.defineProperty(window, '__PANE__', {
    value: api,
    writable: false,
    enumerable: false,
    configurable: true,
  });

  // Drag region: a left-button press on an element carrying the attribute moves the window,
  // a double click toggles maximize. A press on an interactive element inside it does neither.
  var DRAG_ATTRIBUTE = 'data-pane-drag-region';
  var INTERACTIVE_TAGS = {
    A: 1, AREA: 1, BUTTON: 1, INPUT: 1, SELECT: 1, TEXTAREA: 1, OPTION: 1, LABEL: 1,
    SUMMARY: 1, VIDEO: 1, AUDIO: 1, IFRAME: 1, EMBED: 1, OBJECT: 1,
  };
  var INTERACTIVE_ROLES = {
    button: 1, link: 1, checkbox: 1, radio: 1, menuitem: 1, tab: 1, switch: 1, textbox: 1,
    slider: 1, combobox: 1, option: 1, spinbutton: 1, searchbox: 1,
  };

  function interactive(el) {
    if (INTERACTIVE_TAGS[el.tagName]) return el.tagName !== 'A' || el.hasAttribute('href');
    if (el.isContentEditable) return true;
    var role = el.getAttribute('role');
    if (role && INTERACTIVE_ROLES[role.toLowerCase()]) return true;
    var tabindex = el.getAttribute('tabindex');
    return tabindex !== null && Number(tabindex) >= 0;
  }

  // The drag region that a press on `target` falls into, or null.
  function dragRegion(target) {
    for (var el = target; el && el.nodeType === 1; el = el.parentElement) {
      if (el.hasAttribute(DRAG_ATTRIBUTE)) return el;
      if (interactive(el)) return null;
    }
    return null;
  }

  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var target = e.target;
    if (target && target.nodeType !== 1) target = target.parentElement;
    if (!target || !dragRegion(target)) return;
    e.preventDefault();
    // Every second press of a click sequence is a double click. The count can run past 2 for
    // two double clicks in a row: GDK makes the next press a triple click when it comes within
    // twice the double-click time at the same place in the window (which a maximize keeps).
    var cmd = e.detail > 0 && e.detail % 2 === 0 ? 'internal_toggle_maximize' : 'start_dragging';
    windowCommand(cmd).catch(function () {});
  }, true);
})();
