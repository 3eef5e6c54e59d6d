'use strict';
// Shared fixtures for the start page tests: the browser, loopback servers and page set-up.

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const PAGE_FILE = path.resolve(__dirname, '../../dist/index.html');
const OUT_DIR = path.join(__dirname, 'out');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The page's own fallback address; the page must never reach the real one from a test.
const BUILTIN_APP_URL = 'https://kelvara.app/app';
const BUILTIN_ROUTE = 'https://kelvara.app/**';
const CONSOLE_TAG = '[page-test] ';

// What the client's start-up script gives every page: the globals, the root marker and the
// two glass rules that reach the start page.
const DESKTOP_GLASS_CSS =
  'html[data-desktop]{--kv-titlebar:34px}' +
  'html[data-desktop] body{background:transparent!important;padding-top:var(--kv-titlebar)}';

// Playwright's launch() gives every browser a fresh temporary profile and removes it on close.
async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`chromium not found at ${CHROMIUM} (apt-get install -y chromium)`);
  }
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

function closeServer(server) {
  if (typeof server.closeAllConnections === 'function') server.closeAllConnections();
  return new Promise((resolve) => server.close(() => resolve()));
}

// Serves the start page under any path, as the client's local scheme does.
async function startPageServer() {
  const body = fs.readFileSync(PAGE_FILE);
  const server = http.createServer((req, res) => {
    if (req.url === '/favicon.ico') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Length': body.length });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}/index.html`, close: () => closeServer(server) };
}

// A stand-in for the service. mode: an HTTP status to answer with, or 'hang' to accept the
// connection and never answer. Every request is recorded.
async function startAppServer(mode) {
  const requests = [];
  const waiting = [];
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, headers: req.headers });
    for (const wake of waiting.splice(0)) wake();
    if (mode === 'hang') return;
    res.writeHead(mode, { 'Content-Type': 'text/html' });
    res.end(req.method === 'HEAD' ? undefined : '<!DOCTYPE html><title>app</title><p>app</p>');
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}/app`,
    requests,
    async waitForRequests(n, timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      while (requests.length < n) {
        if (Date.now() > deadline) {
          throw new Error(`app server saw ${requests.length} request(s), expected ${n}`);
        }
        await new Promise((resolve) => {
          waiting.push(resolve);
          setTimeout(resolve, 50);
        });
      }
    },
    close: () => closeServer(server),
  };
}

// An address on loopback where nothing listens: connections are refused.
async function refusedUrl() {
  const server = http.createServer();
  const port = await listen(server);
  await closeServer(server);
  return `http://127.0.0.1:${port}/app`;
}

// Runs in every test page before its own scripts: records the page's fetch calls and their
// outcome, every change of what the page shows, errors, and the window's own properties.
// Calls and views also go to the console, so that the test sees them after the page is gone.
function recorderScript(TAG) {
  const own = Object.getOwnPropertyNames(window);
  const fetches = [];
  const views = [];
  const errors = [];
  Object.defineProperty(window, '__test', { value: { own, fetches, views, errors } });

  const realFetch = window.fetch;
  window.fetch = function (input, init) {
    const entry = {
      url: String(input),
      method: init && init.method,
      mode: init && init.mode,
      cache: init && init.cache,
      signal: !!(init && init.signal instanceof AbortSignal),
      outcome: 'pending',
      error: null,
    };
    fetches.push(entry);
    console.debug(TAG + 'fetch ' + JSON.stringify(entry));
    const result = realFetch.call(this, input, init);
    result.then(
      () => { entry.outcome = 'ok'; },
      (e) => { entry.outcome = 'failed'; entry.error = e && e.name; }
    );
    return result;
  };

  const shown = (el) => !!el && el.checkVisibility();
  const snapshot = () => {
    const loading = document.getElementById('loading');
    const offline = document.getElementById('offline');
    const status = document.getElementById('loading-status');
    if (!loading || !offline || !status) return;
    const parts = [];
    if (shown(loading)) parts.push('loading: ' + status.textContent);
    if (shown(offline)) parts.push('offline');
    const view = parts.join(' + ') || 'nothing';
    if (views[views.length - 1] === view) return;
    views.push(view);
    console.debug(TAG + 'view ' + view);
  };
  new MutationObserver(snapshot).observe(document, {
    subtree: true, childList: true, characterData: true, attributes: true,
  });

  window.addEventListener('error', (e) => errors.push('error: ' + e.message));
  window.addEventListener('unhandledrejection', (e) => errors.push('rejection: ' + e.reason));
}

// Opens the start page in a fresh context.
//   globals: { appUrl, desktop } set as the client's start-up script would (omitted: not set)
//   glass:   also mark the root and add the glass rules, as in the client
//   clockAt: install Playwright's clock, paused at this time, before the page loads
//   pane:    script run at document start to set up window.__PANE__ (a function source)
//   builtin: 'abort' (default) or 'fulfil' for requests to the built-in address
async function openStartPage(browser, pageUrl, opts = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  const builtinRequests = [];
  await context.route(BUILTIN_ROUTE, (route) => {
    const req = route.request();
    builtinRequests.push({ method: req.method(), url: req.url() });
    if (opts.builtin === 'fulfil') {
      return route.fulfill({ status: 200, contentType: 'text/html', body: '<title>app</title>' });
    }
    return route.abort('internetdisconnected');
  });
  if (opts.clockAt !== undefined) {
    await context.clock.install({ time: opts.clockAt - 1000 });
    await context.clock.pauseAt(opts.clockAt);
  }
  await context.addInitScript(recorderScript, CONSOLE_TAG);
  await context.addInitScript(
    ([globals, glassCss]) => {
      if (!globals) return;
      if ('desktop' in globals) window.__KELVARA_DESKTOP = globals.desktop;
      if ('appUrl' in globals) window.__KELVARA_APP_URL = globals.appUrl;
      if (!glassCss) return;
      // Here the script runs before the root element exists; the client's runs just after.
      const apply = () => {
        document.documentElement.dataset.desktop = 'windows';
        const s = document.createElement('style');
        s.id = 'kvr-glass';
        s.textContent = glassCss;
        const inject = () => document.head.appendChild(s);
        if (document.head) inject();
        else document.addEventListener('DOMContentLoaded', inject);
      };
      if (document.documentElement) {
        apply();
      } else {
        const watch = new MutationObserver(() => {
          if (!document.documentElement) return;
          watch.disconnect();
          apply();
        });
        watch.observe(document, { childList: true });
      }
    },
    [opts.globals || null, opts.glass ? DESKTOP_GLASS_CSS : null]
  );
  await context.addInitScript(() => {
    const opened = [];
    Object.defineProperty(window, '__opened', { value: opened });
    window.open = function (...args) {
      opened.push(args);
      return null;
    };
  });
  if (opts.pane) await context.addInitScript(opts.pane);

  const page = await context.newPage();
  const pageErrors = [];
  const requests = [];
  const log = { views: [], fetches: [] };
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => {
    const text = m.text();
    if (!text.startsWith(CONSOLE_TAG)) return;
    const [kind, ...rest] = text.slice(CONSOLE_TAG.length).split(' ');
    if (kind === 'view') log.views.push(rest.join(' '));
    if (kind === 'fetch') log.fetches.push(JSON.parse(rest.join(' ')));
  });
  page.on('request', (r) => requests.push({ url: r.url(), type: r.resourceType() }));
  // Only up to commit: a reachable service takes the page away before it finishes loading.
  await page.goto(pageUrl, { waitUntil: 'commit' });
  return { context, page, pageErrors, requests, builtinRequests, log };
}

// Polls a page function until it returns a truthy value (real time, independent of the clock).
async function until(page, fn, arg, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Waits until the page's n-th fetch (1-based) has settled, and returns the record.
function fetchSettled(page, n) {
  return until(
    page,
    (i) => {
      const f = window.__test.fetches[i - 1];
      return f && f.outcome !== 'pending' ? f : null;
    },
    n,
    `fetch #${n} to settle`
  );
}

function state(page) {
  return page.evaluate(() => {
    const shown = (id) => document.getElementById(id).checkVisibility();
    return {
      loading: shown('loading'),
      status: document.getElementById('loading-status').textContent,
      offline: shown('offline'),
      diag: shown('diag-panel'),
      diagText: document.getElementById('diag-panel').textContent,
      views: window.__test.views.slice(),
      fetches: window.__test.fetches.slice(),
      errors: window.__test.errors.slice(),
      opened: window.__opened.slice(),
    };
  });
}

// Goes on from a first attempt to the offline view over a refused or aborted address, with
// the clock. first: the number (1-based) of that attempt's fetch.
async function reachOffline(page, first = 1) {
  await fetchSettled(page, first);
  await page.clock.runFor(2000);
  await fetchSettled(page, first + 1);
  await until(page, () => window.__test.views.at(-1) === 'offline', null, 'the offline view');
}

module.exports = {
  BUILTIN_APP_URL,
  OUT_DIR,
  launchBrowser,
  startPageServer,
  startAppServer,
  refusedUrl,
  openStartPage,
  until,
  fetchSettled,
  state,
  reachOffline,
};
