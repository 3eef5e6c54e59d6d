// A headless desktop for one test file (Xvfb + openbox + xcompmgr + dunst in one D-Bus session),
// programs started in it with isolated profiles, and what a user can do and see: windows,
// geometry, screenshots, mouse and keyboard.
import { spawn } from 'node:child_process';
import { appendFileSync, chmodSync, closeSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { groupAlive, killGroup, run, sleep, tempDir, trackGroup, untrackGroup, waitFor } from './util.mjs';

const LIB = dirname(fileURLToPath(import.meta.url));
const SESSION_SH = join(LIB, 'session.sh');
const FAKE_BROWSER = join(LIB, 'fake-browser.mjs');

// The client's debug log, in its temporary folder.
export const DEBUG_LOG_NAME = 'kelvara-oauth-debug.log';

// Longer than GTK's double-click time (400 ms).
const GESTURE_GAP_MS = 600;

// What the desktop shows where no window is: xcompmgr's plain background.
export const DESKTOP_COLOUR = '#808080';

export async function startSession({ size = '1920x1080' } = {}) {
  const dir = tempDir('session');
  const runtime = join(dir.path, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const home = join(dir.path, 'home');
  mkdirSync(home);
  writeDunstConfig(dir.path);

  const logPath = join(dir.path, 'session.log');
  const logFd = openSync(logPath, 'a');
  const child = spawn('dbus-run-session', ['--', 'bash', SESSION_SH, dir.path, size], {
    detached: true,
    stdio: ['pipe', logFd, logFd],
    env: {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      HOME: home,
      XDG_RUNTIME_DIR: runtime,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_CACHE_HOME: join(home, '.cache'),
      XDG_DATA_HOME: join(home, '.local/share'),
    },
  });
  closeSync(logFd);
  trackGroup(child.pid);
  const exited = new Promise((resolveExit) => child.on('exit', (code, signal) => resolveExit({ code, signal })));
  let gone = false;
  exited.then(() => (gone = true));

  const readyPath = join(dir.path, 'ready');
  try {
    await waitFor(
      () => {
        if (gone) throw new Error(`session ended early:\n${readFileSync(logPath, 'utf8')}`);
        return existsSync(readyPath);
      },
      { timeout: 30000, interval: 50, message: 'the desktop session' },
    );
  } catch (err) {
    await killGroup(child.pid);
    dir.remove();
    throw err;
  }
  const vars = Object.fromEntries(
    readFileSync(readyPath, 'utf8')
      .trim()
      .split('\n')
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
  );
  return new Session({ dir, child, exited, logPath, runtime, display: vars.DISPLAY, bus: vars.DBUS_SESSION_BUS_ADDRESS });
}

function writeDunstConfig(dir) {
  const script = join(dir, 'notify-log.sh');
  writeFileSync(
    script,
    `#!/bin/sh\n# dunst runs this for every notification: appname summary body icon urgency\n` +
      `exec node -e 'require("fs").appendFileSync(process.argv[1], JSON.stringify({appname: process.argv[2], summary: process.argv[3], body: process.argv[4], icon: process.argv[5], urgency: process.argv[6]}) + "\\n")' ` +
      `${shellQuote(join(dir, 'notifications.jsonl'))} "$@"\n`,
  );
  chmodSync(script, 0o755);
  const system = '/etc/xdg/dunst/dunstrc';
  const base = existsSync(system) ? readFileSync(system, 'utf8') : '[global]\n';
  writeFileSync(join(dir, 'dunstrc'), `${base}\n[e2e_log_all]\n    summary = "*"\n    script = ${script}\n`);
}

function shellQuote(text) {
  return `'${String(text).replaceAll("'", `'\\''`)}'`;
}

// One argument of a desktop entry's Exec key: quoted, with the quoting rule's backslashes
// doubled for the string escapes applied before it, and field codes' % doubled.
function execQuote(text) {
  return `"${String(text).replace(/["`$\\]/g, (c) => `\\\\${c}`).replaceAll('%', '%%')}"`;
}

class Session {
  constructor({ dir, child, exited, logPath, runtime, display, bus }) {
    this.dir = dir.path;
    this._dir = dir;
    this._child = child;
    this.exited = exited;
    this.ended = false;
    exited.then(() => (this.ended = true));
    this.logPath = logPath;
    this.display = display;
    // What every program in this desktop needs in its environment.
    this.env = { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus, XDG_RUNTIME_DIR: runtime };
    this.clients = new Set();
    this._profiles = 0;
  }

  // A fresh HOME with its XDG folders and TMPDIR. `browser` says what opens http/https links:
  // 'fake' (the default with a `service`): a fake browser that plays the service's desktop
  // sign-in page (see fake-browser.mjs); 'none': nothing, so opening a link fails;
  // 'system': whatever the system has.
  makeProfile({ service, browser = service ? 'fake' : 'system' } = {}) {
    const root = join(this.dir, `profile-${++this._profiles}`);
    const p = {
      root,
      home: join(root, 'home'),
      configHome: join(root, 'config'),
      dataHome: join(root, 'data'),
      cacheHome: join(root, 'cache'),
      tmpDir: join(root, 'tmp'),
    };
    for (const key of ['home', 'configHome', 'dataHome', 'cacheHome', 'tmpDir']) mkdirSync(p[key], { recursive: true });
    p.env = {
      HOME: p.home,
      XDG_CONFIG_HOME: p.configHome,
      XDG_DATA_HOME: p.dataHome,
      XDG_CACHE_HOME: p.cacheHome,
      TMPDIR: p.tmpDir,
    };
    p.debugLogPath = join(p.tmpDir, DEBUG_LOG_NAME);
    p.browserLogPath = join(root, 'browser.jsonl');
    p.debugLog = () => (existsSync(p.debugLogPath) ? readFileSync(p.debugLogPath, 'utf8') : null);
    p.debugLogLines = () => {
      const text = p.debugLog();
      return text === null ? [] : text.split('\n').filter((line) => line !== '');
    };
    p.browserLog = () => readJsonLines(p.browserLogPath);
    if (browser === 'fake') installFakeBrowser(p, service);
    else if (browser === 'none') removeBrowsers(p);
    else if (browser !== 'system') throw new Error(`unknown browser ${browser}`);
    return p;
  }

  // Starts a program in this desktop. `profile` defaults to a fresh one (pass the same profile
  // again to restart with the same browsing data); `proxy` adds https_proxy/http_proxy.
  // Returns a Client: pid, stdout, stderr, exited (promise of {code, signal}), kill().
  startClient({ binary = process.env.KELVARA_E2E_BINARY, args = [], env = {}, profile, proxy, service, browser } = {}) {
    if (!binary) throw new Error('no client binary: set KELVARA_E2E_BINARY');
    this.checkAlive();
    profile ??= this.makeProfile({ service, browser });
    const fullEnv = {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      ...this.env,
      ...profile.env,
      ...(proxy ? proxyEnv(proxy.url) : {}),
      ...env,
    };
    for (const [key, value] of Object.entries(fullEnv)) if (value === undefined || value === null) delete fullEnv[key];
    const client = new Client(binary, args, fullEnv, profile);
    this.clients.add(client);
    client.exited.then(() => this.clients.delete(client));
    return client;
  }

  x(file, args, options = {}) {
    return run(file, args, { ...options, env: { PATH: process.env.PATH, ...this.env, ...options.env } });
  }

  async xdotool(...args) {
    return (await this.x('xdotool', args.map(String))).stdout.trim();
  }

  // Window ids (decimal strings) matching a search: {pid, name (a regular expression), visible}.
  async searchWindows({ pid, name, className, visible = true } = {}) {
    const args = ['search'];
    if (visible) args.push('--onlyvisible');
    if (pid !== undefined) args.push('--pid', String(pid));
    if (name !== undefined) args.push('--name', name);
    else if (className !== undefined) args.push('--class', className);
    else if (pid === undefined) args.push('--name', '.*');
    try {
      const out = await this.xdotool(...args);
      return out ? out.split('\n') : [];
    } catch (err) {
      if (err.code === 1) return []; // no match
      throw err;
    }
  }

  // Waits for exactly one matching window and returns its id.
  // Throws when the desktop is gone (a piece of it exited, or was killed from outside).
  checkAlive() {
    if (!this.ended) return;
    let log = '';
    try {
      log = readFileSync(this.logPath, 'utf8').slice(-2000);
    } catch {}
    const err = new Error(`the desktop session ${this.display} has ended${log ? `:\n${log}` : ''}`);
    err.fatal = true;
    throw err;
  }

  async findWindow(query, { timeout = 30000 } = {}) {
    const ids = await waitFor(async () => {
      this.checkAlive();
      const found = await this.searchWindows(query);
      return found.length > 0 && found;
    }, { timeout, message: `a window matching ${JSON.stringify(query)}` });
    if (ids.length !== 1) throw new Error(`expected one window matching ${JSON.stringify(query)}, found ${ids.length}`);
    return ids[0];
  }

  async windowName(wid) {
    return this.xdotool('getwindowname', wid);
  }

  // xwininfo of a window: {id, x, y (absolute), width, height, depth, mapState, visualClass, ...}.
  async windowInfo(wid) {
    const { stdout } = await this.x('xwininfo', ['-id', String(wid)]);
    return parseXwininfo(stdout);
  }

  // The window's content area: its X geometry less the client-side shadow that GTK
  // announces in _GTK_FRAME_EXTENTS (left, right, top, bottom).
  async innerGeometry(wid) {
    const info = await this.windowInfo(wid);
    const [left, right, top, bottom] = (await this.property(wid, '_GTK_FRAME_EXTENTS')) ?? [0, 0, 0, 0];
    return {
      x: info.x + left,
      y: info.y + top,
      width: info.width - left - right,
      height: info.height - top - bottom,
      mapState: info.mapState,
      frameExtents: { left, right, top, bottom },
    };
  }

  // A window property as a list of numbers or strings, or null when it is not set.
  async property(wid, name) {
    const value = xpropValue((await this.x('xprop', ['-id', String(wid), name])).stdout);
    if (value === null) return null;
    if (value.startsWith('window id # ')) return [Number(value.slice(12))];
    if (value.startsWith('"')) return [...value.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
    return value.split(/,\s*/).map((v) => (/^(0x[0-9a-f]+|\d+)$/i.test(v) ? Number(v) : v));
  }

  async rootProperty(name) {
    return xpropValue((await this.x('xprop', ['-root', name])).stdout);
  }

  // Waits until a window's geometry stops changing (two equal readings `interval` apart).
  async settledGeometry(wid, { timeout = 10000, interval = 300 } = {}) {
    let previous = null;
    return waitFor(async () => {
      const g = await this.innerGeometry(wid);
      const same = previous && ['x', 'y', 'width', 'height'].every((k) => previous[k] === g[k]);
      previous = g;
      return same && g;
    }, { timeout, interval, message: `window ${wid} to settle` });
  }

  // Screenshot of what the screen shows (the composited root window) as PNG, or of a
  // region of it: {x, y, width, height}, or {window: wid} for a window's content area.
  async screenshot(path, { region, window } = {}) {
    mkdirSync(dirname(resolve(path)), { recursive: true });
    if (window !== undefined) region = await this.innerGeometry(window);
    const args = ['-window', 'root'];
    if (region) args.push('-crop', `${region.width}x${region.height}+${region.x}+${region.y}`, '+repage');
    await this.x('import', [...args, `png:${path}`]);
    return path;
  }

  // Takes screenshots (as screenshot() does) until `accept(image)` holds; returns that image.
  // The last capture is kept at `path`.
  async waitForImage(path, accept, { region, window, timeout = 15000, interval = 250, message = 'the screen' } = {}) {
    return waitFor(async () => {
      const image = await readImage(await this.screenshot(path, { region, window }));
      return accept(image) && image;
    }, { timeout, interval, message: `${message} (see ${path})` });
  }

  // Mouse and keyboard, in screen coordinates.
  async mouseMove(x, y) {
    // (--sync waits for the pointer to move, so it would hang when it is already there.)
    const at = await this.xdotool('getmouselocation', '--shell');
    if (at.includes(`X=${Math.round(x)}\n`) && at.includes(`Y=${Math.round(y)}\n`)) return;
    await this.xdotool('mousemove', '--sync', Math.round(x), Math.round(y));
  }
  // A click (or `repeat` clicks in one gesture). A click right after an earlier one would
  // count as its second or third click, so a new gesture waits out the double-click time.
  async click(x, y, { button = 1, repeat = 1 } = {}) {
    const gap = Date.now() - (this._lastClick ?? 0);
    if (gap < GESTURE_GAP_MS) await sleep(GESTURE_GAP_MS - gap);
    await this.mouseMove(x, y);
    await this.xdotool('click', '--repeat', repeat, '--delay', 80, button);
    this._lastClick = Date.now();
  }
  async doubleClick(x, y, options = {}) {
    await this.click(x, y, { ...options, repeat: 2 });
  }
  async drag(fromX, fromY, toX, toY, { steps = 10, button = 1 } = {}) {
    const gap = Date.now() - (this._lastClick ?? 0);
    if (gap < GESTURE_GAP_MS) await sleep(GESTURE_GAP_MS - gap);
    await this.mouseMove(fromX, fromY);
    await this.xdotool('mousedown', button);
    for (let i = 1; i <= steps; i++) {
      await this.mouseMove(Math.round(fromX + ((toX - fromX) * i) / steps), Math.round(fromY + ((toY - fromY) * i) / steps));
      await sleep(20);
    }
    await this.xdotool('mouseup', button);
    this._lastClick = Date.now();
  }
  async key(...keys) {
    await this.xdotool('key', '--clearmodifiers', ...keys);
  }
  async type(text) {
    await this.xdotool('type', '--delay', 20, text);
  }
  async windowSize(wid, width, height) {
    await this.xdotool('windowsize', wid, width, height);
  }
  async activate(wid) {
    await this.xdotool('windowactivate', '--sync', wid);
  }

  // Notifications that dunst has shown: [{appname, summary, body, icon, urgency}].
  notifications() {
    return readJsonLines(join(this.dir, 'notifications.jsonl'));
  }

  async close() {
    await Promise.all([...this.clients].map((c) => c.kill()));
    if (!this._child.stdin.destroyed) this._child.stdin.end();
    const quit = await Promise.race([this.exited, sleep(5000).then(() => null)]);
    if (!quit || groupAlive(this._child.pid)) await killGroup(this._child.pid);
    untrackGroup(this._child.pid);
    this._dir.remove();
  }
}

export class Client {
  constructor(binary, args, env, profile) {
    this.profile = profile;
    this.stdout = '';
    this.stderr = '';
    const child = spawn(binary, args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    this.pid = child.pid;
    this.child = child;
    trackGroup(child.pid);
    const stdoutLog = join(profile.root, 'stdout.log');
    const stderrLog = join(profile.root, 'stderr.log');
    child.stdout.on('data', (chunk) => {
      this.stdout += chunk;
      keep(stdoutLog, chunk);
    });
    child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
      keep(stderrLog, chunk);
    });
    this.exitStatus = null;
    this.exited = new Promise((resolveExit, rejectExit) => {
      child.on('error', rejectExit);
      child.on('close', (code, signal) => {
        this.exitStatus = { code, signal };
        resolveExit(this.exitStatus);
      });
    });
    this.exited.catch(() => {});
  }

  get running() {
    return this.exitStatus === null;
  }

  // Ends the client and everything it started (its process group).
  async kill() {
    await killGroup(this.pid);
    await Promise.race([this.exited.catch(() => {}), sleep(2000)]);
  }
}

// Appends program output to a log file; a log that cannot be written is not a test failure.
function keep(path, chunk) {
  try {
    appendFileSync(path, chunk);
  } catch {}
}

function proxyEnv(url) {
  return {
    https_proxy: url,
    http_proxy: url,
    HTTPS_PROXY: url,
    HTTP_PROXY: url,
    no_proxy: null,
    NO_PROXY: null,
    all_proxy: null,
    ALL_PROXY: null,
  };
}

// Makes `node fake-browser.mjs URL` the profile's default handler for http and https links.
function installFakeBrowser(profile, service) {
  const apps = join(profile.dataHome, 'applications');
  mkdirSync(apps, { recursive: true });
  const exec = [
    '/usr/bin/env',
    `KELVARA_E2E_BROWSER_LOG=${profile.browserLogPath}`,
    `KELVARA_E2E_SERVICE_HTTPS_PORT=${service.httpsPort}`,
    `KELVARA_E2E_SERVICE_HTTP_PORT=${service.httpPort}`,
    `KELVARA_E2E_CA=${service.certPath}`,
    process.execPath,
    FAKE_BROWSER,
  ]
    .map(execQuote)
    .join(' ');
  writeFileSync(
    join(apps, 'kelvara-e2e-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=E2E Browser\nNoDisplay=true\n' +
      `Exec=${exec} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n`,
  );
  const defaults =
    '[Default Applications]\nx-scheme-handler/http=kelvara-e2e-browser.desktop\n' +
    'x-scheme-handler/https=kelvara-e2e-browser.desktop\ntext/html=kelvara-e2e-browser.desktop\n';
  writeFileSync(join(profile.configHome, 'mimeapps.list'), defaults);
}

// The value part of one line of xprop output: "NAME(TYPE) = value" or "NAME(WINDOW): window id # 0x..".
function xpropValue(text) {
  const m = /^[^(\s]+\([^)]*\)(?: = |: )(.*)$/s.exec(text.trim());
  return m ? m[1].trim() : null;
}

const LINK_TYPES = ['x-scheme-handler/http', 'x-scheme-handler/https', 'text/html'];

// Takes every installed application off the link types, so that opening a link fails.
function removeBrowsers(profile) {
  const dirs = (process.env.XDG_DATA_DIRS || '/usr/local/share:/usr/share').split(':').map((d) => join(d, 'applications'));
  const apps = new Set();
  for (const dir of dirs) {
    if (!existsSync(dir)) continue;
    for (const name of readdirSync(dir)) {
      if (!name.endsWith('.desktop')) continue;
      const m = /^MimeType=(.*)$/m.exec(readFileSync(join(dir, name), 'utf8'));
      if (m && LINK_TYPES.some((t) => m[1].split(';').includes(t))) apps.add(name);
    }
  }
  const list = [...apps].join(';');
  writeFileSync(join(profile.configHome, 'mimeapps.list'), `[Removed Associations]\n${LINK_TYPES.map((t) => `${t}=${list};`).join('\n')}\n`);
}

export function parseXwininfo(text) {
  const field = (label) => {
    const m = text.match(new RegExp(`^\\s*${label}:\\s*(.*)$`, 'm'));
    return m ? m[1].trim() : undefined;
  };
  const num = (label) => Number(field(label));
  const id = text.match(/Window id: (0x[0-9a-f]+)/i);
  return {
    id: id ? Number(id[1]) : undefined,
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    relativeX: num('Relative upper-left X'),
    relativeY: num('Relative upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    depth: num('Depth'),
    visualClass: field('Visual Class'),
    mapState: field('Map State'),
    overrideRedirect: field('Override Redirect State'),
  };
}

function readJsonLines(path) {
  if (!existsSync(path)) return [];
  return readFileSync(path, 'utf8')
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line));
}

// Pixels of a PNG (or any image ImageMagick reads): {width, height, data: RGB bytes}.
export async function readImage(path) {
  const { stdout } = await run('convert', [path, '-depth', '8', 'ppm:-'], { encoding: 'buffer' });
  let offset = 0;
  const token = () => {
    while (/\s/.test(String.fromCharCode(stdout[offset]))) offset++;
    const start = offset;
    while (!/\s/.test(String.fromCharCode(stdout[offset]))) offset++;
    return stdout.subarray(start, offset).toString();
  };
  if (token() !== 'P6') throw new Error(`${path}: not a P6 image`);
  const width = Number(token());
  const height = Number(token());
  const max = Number(token());
  if (max !== 255) throw new Error(`${path}: unexpected depth ${max}`);
  offset++;
  return new Image(width, height, stdout.subarray(offset, offset + width * height * 3));
}

export class Image {
  constructor(width, height, data) {
    this.width = width;
    this.height = height;
    this.data = data;
  }
  pixel(x, y) {
    const i = (y * this.width + x) * 3;
    return [this.data[i], this.data[i + 1], this.data[i + 2]];
  }
  // Number of pixels within `tolerance` (per channel) of a colour ('#rrggbb' or [r, g, b]),
  // optionally inside a region {x, y, width, height}.
  count(colour, { tolerance = 8, region } = {}) {
    const [r, g, b] = toRgb(colour);
    const { x: x0 = 0, y: y0 = 0, width = this.width - x0, height = this.height - y0 } = region ?? {};
    let n = 0;
    for (let y = y0; y < y0 + height; y++) {
      for (let x = x0; x < x0 + width; x++) {
        const i = (y * this.width + x) * 3;
        if (Math.abs(this.data[i] - r) <= tolerance && Math.abs(this.data[i + 1] - g) <= tolerance && Math.abs(this.data[i + 2] - b) <= tolerance) n++;
      }
    }
    return n;
  }
  // Bounding box {x, y, width, height, cx, cy} of the rows that hold at least `minPerRow`
  // pixels of a colour (and of those pixels in them), or null: finds a solid block such as a
  // button among smaller marks of the same colour.
  box(colour, { tolerance = 8, minPerRow = 1 } = {}) {
    const [r, g, b] = toRgb(colour);
    let x0 = Infinity, x1 = -1, y0 = Infinity, y1 = -1;
    for (let y = 0; y < this.height; y++) {
      let n = 0, lo = Infinity, hi = -1;
      for (let x = 0; x < this.width; x++) {
        const i = (y * this.width + x) * 3;
        if (Math.abs(this.data[i] - r) <= tolerance && Math.abs(this.data[i + 1] - g) <= tolerance && Math.abs(this.data[i + 2] - b) <= tolerance) {
          n++;
          lo = Math.min(lo, x);
          hi = x;
        }
      }
      if (n >= minPerRow) {
        x0 = Math.min(x0, lo);
        x1 = Math.max(x1, hi);
        y0 = Math.min(y0, y);
        y1 = y;
      }
    }
    if (y1 < 0) return null;
    const box = { x: x0, y: y0, width: x1 - x0 + 1, height: y1 - y0 + 1 };
    return { ...box, cx: Math.round(x0 + box.width / 2), cy: Math.round(y0 + box.height / 2) };
  }

  // Number of distinct colours (a blank capture has one).
  distinctColours() {
    const seen = new Set();
    for (let i = 0; i < this.data.length; i += 3) seen.add((this.data[i] << 16) | (this.data[i + 1] << 8) | this.data[i + 2]);
    return seen.size;
  }
}

export function toRgb(colour) {
  if (Array.isArray(colour)) return colour;
  const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour);
  if (!m) throw new Error(`bad colour ${colour}`);
  return [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)];
}
