// The fake Kelvara service: one https server and one plain http server on 127.0.0.1, answering
// for every host name (the proxy sends kelvara.test, sub.kelvara.test, kelvaratest.example, ...
// here). Its pages report what they see and run scripts that the test sends them.
//
// Pages (any host):
//   /, /app, /app/...   the report page: POSTs a report to /report, then serves an eval channel
//                       (?frame=URL adds an iframe, repeatable; ?allow=... its allow attribute)
//   /desktop-auth       the desktop sign-in page (see signIn below and fake-browser.mjs)
//   /report, /next-script, /result   the page side of reports and of the eval channel
// Tests add or replace pages with route(path, handler).
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tempDir } from './util.mjs';

const REPO = join(dirname(fileURLToPath(import.meta.url)), '../../..');
const MAKE_CERT = join(REPO, 'tools/ci/make-test-cert.sh');
const LONG_POLL_MS = 20000;

// The certificate folder: `certDir`, else $KELVARA_E2E_CERT_DIR, else a new certificate in a
// temporary folder (enough for browsers told to ignore TLS errors; an e2e client build trusts
// only the certificate it was built with, so it needs KELVARA_E2E_CERT_DIR).
export function certificate(certDir = process.env.KELVARA_E2E_CERT_DIR) {
  let temp = null;
  if (!certDir) {
    temp = tempDir('cert');
    certDir = temp.path;
  }
  execFileSync('bash', [MAKE_CERT, certDir], { stdio: ['ignore', 'ignore', 'inherit'] });
  const certPath = join(certDir, 'cert.pem');
  const keyPath = join(certDir, 'key.pem');
  return { certDir, certPath, keyPath, cert: readFileSync(certPath), key: readFileSync(keyPath), temp };
}

export async function startService(options = {}) {
  const service = new Service(certificate(options.certDir));
  await service._listen();
  return service;
}

class Service {
  constructor(cert) {
    this._cert = cert;
    this.certPath = cert.certPath;
    this.keyPath = cert.keyPath;
    this.certPem = cert.cert.toString();
    this.requests = []; // {scheme, method, host, path, query, target, headers, sni, time}
    this.reports = []; // what the report pages posted, see REPORT_SCRIPT
    this.pages = new Map(); // pageId -> {id, host, path, userAgent, queue, waiters, pending}
    this.routes = new Map();
    this.resetSignIn();
    this._listeners = new Set();
    const handler = (scheme) => (req, res) => this._handle(scheme, req, res);
    this._https = https.createServer({ cert: cert.cert, key: cert.key }, handler('https'));
    this._http = http.createServer(handler('http'));
  }

  // Forgets requests, reports, pages (ending their eval channels), custom routes and
  // sign-in settings: the state a new test starts from.
  reset() {
    for (const page of this.pages.values()) {
      for (const w of page.waiters) w.finish(404);
      for (const resolve of page.pending.values()) resolve({ ok: false, error: 'the test ended' });
    }
    this.pages.clear();
    this.requests.length = 0;
    this.reports.length = 0;
    this.routes.clear();
    this.resetSignIn();
  }

  // What the desktop sign-in page tells the browser to do; tests change its fields.
  resetSignIn() {
    this.signIn = {
      credential: 'e2e-credential',
      callback: 'http://127.0.0.1:17654/callback',
      origin: null, // null: the page's own origin
      body: null, // null: JSON {"credential": credential}; a string is sent as is
      contentType: 'application/json',
      preflight: true,
    };
  }

  async _listen() {
    const listen = (server) =>
      new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, '127.0.0.1', () => resolve(server.address().port));
      });
    this.httpsPort = await listen(this._https);
    this.httpPort = await listen(this._http);
    this.httpsUrl = `https://127.0.0.1:${this.httpsPort}`;
    this.httpUrl = `http://127.0.0.1:${this.httpPort}`;
  }

  // route('/path', (req, res, ctx) => ...) replaces or adds a page; ctx: {url, body, service}.
  // A handler that never answers makes a server that accepts but never responds.
  route(path, handler) {
    if (handler) this.routes.set(path, handler);
    else this.routes.delete(path);
  }

  async _handle(scheme, req, res) {
    const url = new URL(req.url, `${scheme}://${req.headers.host ?? 'unknown'}`);
    const body = await readBody(req);
    const entry = {
      scheme,
      method: req.method,
      host: url.hostname,
      port: url.port,
      path: url.pathname,
      query: url.search,
      target: req.url,
      headers: req.headers,
      sni: req.socket.servername ?? null,
      body: body.length ? body.toString() : '',
      time: Date.now(),
    };
    if (!['/next-script', '/result', '/report'].includes(url.pathname)) this._record('request', entry);
    res.setHeader('Cache-Control', 'no-store');
    const ctx = { url, body, service: this, scheme };
    try {
      const custom = this.routes.get(url.pathname);
      if (custom) return await custom(req, res, ctx);
      if (url.pathname === '/' || url.pathname === '/app' || url.pathname.startsWith('/app/')) return this._appPage(req, res, ctx);
      if (url.pathname === '/report') return this._report(req, res, ctx);
      if (url.pathname === '/next-script') return this._nextScript(req, res, ctx);
      if (url.pathname === '/result') return this._result(req, res, ctx);
      if (url.pathname === '/desktop-auth') return this._desktopAuth(req, res, ctx);
      send(res, 404, 'text/plain', 'not found');
    } catch (err) {
      if (!res.headersSent) send(res, 500, 'text/plain', String(err?.stack ?? err));
    }
  }

  _record(kind, value) {
    if (kind === 'request') this.requests.push(value);
    else this.reports.push(value);
    for (const listener of this._listeners) listener();
  }

  _appPage(req, res, { url, scheme }) {
    const id = randomUUID();
    const page = {
      id,
      scheme,
      host: url.hostname,
      href: url.href,
      userAgent: req.headers['user-agent'] ?? null,
      queue: [],
      waiters: [],
      pending: new Map(),
    };
    this.pages.set(id, page);
    const server = { pageId: id, headerUserAgent: page.userAgent };
    const frames = url.searchParams
      .getAll('frame')
      .map((src) => `<iframe src="${escapeHtml(src)}"${url.searchParams.has('allow') ? ` allow="${escapeHtml(url.searchParams.get('allow'))}"` : ''} width="480" height="240"></iframe>`)
      .join('\n');
    const html = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Kelvara fake service</title>
<style>body{margin:0;font:16px sans-serif}.shell-root{min-height:100vh}.shell-sidebar{position:fixed;left:0;top:0;bottom:0;width:220px}
.shell-topbar{height:48px;border-bottom:1px solid #ccc}main{margin-left:240px;padding:16px}</style></head>
<body><div class="shell-root"><div class="shell-sidebar"></div><div class="shell-topbar"></div>
<main><h1 id="where">${escapeHtml(`${url.hostname}${url.pathname}`)}</h1>${frames}</main></div>
<script>window.__E2E_SERVER__=${scriptJson(server)};${REPORT_SCRIPT}</script></body></html>`;
    send(res, 200, 'text/html; charset=utf-8', html);
  }

  _report(req, res, { body }) {
    const report = JSON.parse(body.toString());
    const page = this.pages.get(report.pageId);
    this._record('report', { ...report, host: page?.host, scheme: page?.scheme, receivedAt: Date.now() });
    send(res, 204);
  }

  _nextScript(req, res, { url }) {
    const page = this.pages.get(url.searchParams.get('page'));
    if (!page) return send(res, 404, 'text/plain', 'unknown page');
    if (page.queue.length) return send(res, 200, 'application/json', JSON.stringify(page.queue.shift()));
    const waiter = { res, timer: setTimeout(() => finish(204), LONG_POLL_MS) };
    const finish = (status, script) => {
      clearTimeout(waiter.timer);
      page.waiters = page.waiters.filter((w) => w !== waiter);
      if (!res.writableEnded) send(res, status, 'application/json', script ? JSON.stringify(script) : undefined);
    };
    waiter.finish = finish;
    page.waiters.push(waiter);
    res.on('close', () => finish(204));
  }

  _result(req, res, { body }) {
    const result = JSON.parse(body.toString());
    const page = this.pages.get(result.pageId);
    const pending = page?.pending.get(result.id);
    if (pending) {
      page.pending.delete(result.id);
      pending(result);
    }
    send(res, 204);
  }

  _desktopAuth(req, res, { url }) {
    const s = this.signIn;
    const origin = s.origin ?? url.origin;
    const body = s.body ?? JSON.stringify({ credential: s.credential });
    const attrs = {
      'data-callback': s.callback,
      'data-origin': origin,
      'data-body': body,
      'data-content-type': s.contentType,
      'data-preflight': String(s.preflight),
    };
    const html = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in to Kelvara</title></head>
<body ${Object.entries(attrs).map(([k, v]) => `${k}="${escapeHtml(v)}"`).join(' ')}>
<h1>Signing you in…</h1>
<script>fetch(document.body.dataset.callback,{method:'POST',headers:{'Content-Type':document.body.dataset.contentType},body:document.body.dataset.body})
.then(function(r){document.querySelector('h1').textContent=r.ok?'Signed in':'Failed: '+r.status;},function(e){document.querySelector('h1').textContent='Failed: '+e;});</script>
</body></html>`;
    send(res, 200, 'text/html; charset=utf-8', html);
  }

  // Resolves when the state that `probe` looks at (requests, reports) satisfies it.
  _waitForChange(probe, timeout, message) {
    return new Promise((resolve, reject) => {
      const check = () => {
        let value;
        try {
          value = probe();
        } catch (err) {
          done();
          reject(err);
          return;
        }
        if (value) {
          done();
          resolve(value);
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out after ${timeout} ms waiting for ${message}`));
      }, timeout);
      const done = () => {
        clearTimeout(timer);
        this._listeners.delete(check);
      };
      this._listeners.add(check);
      check();
    });
  }

  // The first report (from now on, or already received) that matches `match`:
  // a predicate, or an object of fields that must be equal (e.g. {host: 'kelvara.test', top: true}).
  waitForReport(match = {}, { timeout = 30000, since = 0 } = {}) {
    const pred = matcher(match);
    return this._waitForChange(() => this.reports.slice(since).find(pred), timeout, `a report matching ${describe(match)}`);
  }

  waitForRequest(match = {}, { timeout = 30000, since = 0 } = {}) {
    const pred = matcher(match);
    return this._waitForChange(() => this.requests.slice(since).find(pred), timeout, `a request matching ${describe(match)}`);
  }

  // A handle on a page that has reported: page.run(fn, ...args) runs fn in it.
  page(pageId) {
    return new PageHandle(this, pageId);
  }
  async waitForPage(match = {}, options) {
    return this.page((await this.waitForReport(match, options)).pageId);
  }

  // Runs `code` (the body of an async function, or a function with JSON arguments) in a page.
  // Resolves with the returned value; rejects with an error carrying `.value` (what the page
  // threw or rejected with, Errors as {name, message}).
  evaluate(pageId, code, args = [], { timeout = 30000 } = {}) {
    const page = this.pages.get(pageId);
    if (!page) return Promise.reject(new Error(`no page ${pageId}`));
    const body = typeof code === 'function' ? `return (${code.toString()})(...${JSON.stringify(args)});` : String(code);
    const script = { id: randomUUID(), code: body };
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        page.pending.delete(script.id);
        reject(new Error(`page ${page.href} did not answer within ${timeout} ms: ${body.slice(0, 300)} (arguments ${JSON.stringify(args)})`));
      }, timeout);
      page.pending.set(script.id, (result) => {
        clearTimeout(timer);
        if (result.ok) resolve(result.undefined ? undefined : result.value);
        else {
          const err = new Error(`page threw: ${typeof result.error === 'string' ? result.error : JSON.stringify(result.error)}`);
          err.value = result.error;
          reject(err);
        }
      });
      const waiter = page.waiters[0];
      if (waiter) waiter.finish(200, script);
      else page.queue.push(script);
    });
  }

  async close() {
    for (const page of this.pages.values()) for (const w of page.waiters) w.finish(204);
    for (const server of [this._https, this._http]) {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    }
    this._cert.temp?.remove();
  }
}

class PageHandle {
  constructor(service, id) {
    this.service = service;
    this.id = id;
  }
  get report() {
    return this.service.reports.find((r) => r.pageId === this.id);
  }
  run(code, ...args) {
    return this.service.evaluate(this.id, code, args);
  }
  // Navigates the page's browsing context to `url` (after the eval channel has answered).
  navigate(url) {
    return this.run((u) => {
      window.__E2E_THEN__ = () => location.assign(u);
    }, url);
  }
}

// Runs in the report page, after the desktop initialization script and before nothing else.
const REPORT_SCRIPT = String.raw`
(function(){
  var server = window.__E2E_SERVER__;
  function clone(v){ try { return v === undefined ? null : JSON.parse(JSON.stringify(v)); } catch (e) { return String(v); } }
  function encodeError(e){ return e instanceof Error ? {name: e.name, message: e.message} : clone(e); }
  function post(path, value){
    return fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(value)});
  }
  function report(){
    var body = getComputedStyle(document.body);
    var desktop = window.__KELVARA_DESKTOP;
    return {
      pageId: server.pageId,
      href: location.href,
      origin: location.origin,
      top: window.top === window,
      desktopType: typeof desktop,
      desktop: clone(desktop),
      appUrlType: typeof window.__KELVARA_APP_URL,
      appUrl: clone(window.__KELVARA_APP_URL),
      dataDesktop: document.documentElement.dataset.desktop === undefined ? null : document.documentElement.dataset.desktop,
      webdriverType: typeof navigator.webdriver,
      webdriver: clone(navigator.webdriver),
      glassCount: document.querySelectorAll('#kvr-glass').length,
      bodyBackground: body.backgroundColor,
      bodyPaddingTop: body.paddingTop,
      userAgent: navigator.userAgent,
      headerUserAgent: server.headerUserAgent,
      paneType: typeof window.__PANE__,
      paneKeys: window.__PANE__ && typeof window.__PANE__ === 'object' ? Object.keys(window.__PANE__).sort() : null
    };
  }
  function sleep(ms){ return new Promise(function(r){ setTimeout(r, ms); }); }
  async function evalChannel(){
    for (;;) {
      var script;
      try {
        var r = await fetch('/next-script?page=' + server.pageId, {cache: 'no-store'});
        if (r.status === 404) return;
        if (r.status !== 200) continue;
        script = await r.json();
      } catch (e) { await sleep(500); continue; }
      var result = {pageId: server.pageId, id: script.id};
      try {
        var value = await (new Function('return (async function(){' + script.code + '\n})();'))();
        result.ok = true;
        if (value === undefined) result.undefined = true; else result.value = clone(value);
      } catch (e) {
        result.ok = false;
        result.error = encodeError(e);
      }
      try { await post('/result', result); } catch (e) {}
      // A step the script asked to take once its result is out (a navigation, say).
      var then = window.__E2E_THEN__;
      window.__E2E_THEN__ = undefined;
      if (typeof then === 'function') then();
    }
  }
  async function start(){
    var value;
    try { value = report(); } catch (e) { value = {pageId: server.pageId, reportError: String(e)}; }
    for (var i = 0; i < 20; i++) {
      try { await post('/report', value); break; } catch (e) { await sleep(250); }
    }
    evalChannel();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start); else start();
})();`;

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

export function send(res, status, type, body) {
  const headers = {};
  if (type && body !== undefined) headers['Content-Type'] = type;
  res.writeHead(status, headers);
  res.end(body);
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// JSON that is safe inside a <script> element.
function scriptJson(value) {
  return JSON.stringify(value).replace(/</g, '\\u003c').replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
}

export function matcher(match) {
  if (typeof match === 'function') return match;
  return (item) => Object.entries(match).every(([k, v]) => (v instanceof RegExp ? v.test(item[k]) : item[k] === v));
}

function describe(match) {
  return typeof match === 'function' ? match.toString().slice(0, 120) : JSON.stringify(match);
}
