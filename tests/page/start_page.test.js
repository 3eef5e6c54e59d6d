'use strict';
// The start page (dist/index.html) in a real browser: its views, timers, buttons and layout.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const T0 = Date.parse('2026-03-04T05:06:07.089Z');
const CONNECTING = 'loading: Connecting to Kelvara\u2026';
const RETRYING = 'loading: Retrying\u2026';
const LIMIT = { timeout: 60000 };

let browser;
let pageServer;
const cleanups = [];

before(async () => {
  browser = await h.launchBrowser();
  pageServer = await h.startPageServer();
});

after(async () => {
  for (const fn of cleanups.reverse()) await fn();
  if (pageServer) await pageServer.close();
  if (browser) await browser.close();
});

async function open(opts) {
  const opened = await h.openStartPage(browser, pageServer.url, opts);
  cleanups.push(() => opened.context.close());
  return opened;
}

async function appServer(mode, opts) {
  const server = await h.startAppServer(mode, opts);
  cleanups.push(() => server.close());
  return server;
}

function diagnostics(version, platform, server, at) {
  return [
    `App version: ${version}`,
    `Platform: ${platform}`,
    `Server: ${server}`,
    `Checked: ${new Date(at).toISOString()}`,
  ].join('\n');
}

test('markup: elements, texts, colours, one inline script, no globals', LIMIT, async () => {
  const app = await appServer('hang');
  const { page, requests } = await open({ globals: { appUrl: app.url } });
  await app.waitForRequests(1);

  const doc = await page.evaluate(() => {
    const meta = document.querySelector('meta[name="viewport"]');
    const root = getComputedStyle(document.documentElement);
    const colour = (name) => root.getPropertyValue(name).trim();
    const el = (sel) => {
      const e = document.querySelector(sel);
      return e && {
        id: e.id,
        className: e.className,
        text: e.textContent.trim(),
        shown: e.checkVisibility(),
      };
    };
    const scripts = [...document.scripts];
    const own = new Set(window.__test.own);
    return {
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      viewport: meta && meta.content,
      colours: ['--coral', '--bg', '--card', '--ink-2', '--border', '--muted'].map(colour),
      elements: {
        titlebar: el('.titlebar'),
        close: el('.titlebar > #close-btn'),
        logo: el('.wrap > .logo'),
        loading: el('.wrap > #loading'),
        status: el('#loading > #loading-status'),
        offline: el('.wrap > #offline'),
        retry: el('#offline #retry-btn'),
        browser: el('#offline #browser-btn'),
        diagBtn: el('#offline #diag-btn'),
        diag: el('#offline #diag-panel'),
      },
      dragRegion: document.querySelector('.titlebar').getAttribute('data-pane-drag-region'),
      closeLabel: document.getElementById('close-btn').getAttribute('aria-label'),
      lens: !!document.querySelector('.logo > .lens > .dot'),
      logoSpans: [...document.querySelectorAll('.logo > span:not(.lens)')].map((s) => s.textContent),
      offlineTitle: document.querySelector('#offline h1').textContent,
      offlineMessage: [...document.querySelectorAll('#offline p')].map((p) => p.textContent),
      iconPath: document.querySelector('#offline svg path').getAttribute('d'),
      iconViewBox: document.querySelector('#offline svg').getAttribute('viewBox'),
      scripts: scripts.length,
      inline: scripts.every((s) => !s.src),
      scriptLast: document.body.lastElementChild === scripts[0],
      newGlobals: Object.getOwnPropertyNames(window).filter((n) => !own.has(n) && !n.startsWith('__')),
    };
  });

  assert.equal(doc.lang, 'en');
  assert.equal(doc.charset, 'UTF-8');
  assert.equal(doc.title, 'Kelvara');
  assert.equal(doc.viewport, 'width=device-width, initial-scale=1');
  assert.deepEqual(doc.colours, ['#f0623c', '#f7f5f2', '#ffffff', '#1e1b17', '#eae4dd', '#9b9389']);

  const expected = {
    titlebar: ['', 'titlebar', '\u2715', true],
    close: ['close-btn', 'titlebar-close', '\u2715', true],
    logo: ['', 'logo', 'Kelvra', true],
    loading: ['loading', '', 'Connecting to Kelvara\u2026', true],
    status: ['loading-status', 'status', 'Connecting to Kelvara\u2026', true],
    offline: ['offline', 'hidden', null, false],
    retry: ['retry-btn', 'btn btn-primary', 'Retry', false],
    browser: ['browser-btn', 'btn btn-ghost', 'Open in browser', false],
    diagBtn: ['diag-btn', 'btn btn-ghost', 'Show diagnostics', false],
    diag: ['diag-panel', 'diag hidden', '', false],
  };
  for (const [name, [id, className, text, shown]] of Object.entries(expected)) {
    const got = doc.elements[name];
    assert.ok(got, `${name} is present where expected`);
    assert.equal(got.id, id, `${name} id`);
    assert.equal(got.className, className, `${name} class`);
    if (text !== null) assert.equal(got.text, text, `${name} text`);
    assert.equal(got.shown, shown, `${name} shown`);
  }

  assert.equal(doc.dragRegion, '', 'bare drag-region attribute');
  assert.equal(doc.closeLabel, 'Close');
  assert.ok(doc.lens, 'ring mark with its dot');
  assert.equal(doc.logoSpans.join('?'), 'Kelv?ra', 'the ring stands in for one letter of Kelvara');
  assert.equal(doc.offlineTitle, 'Cannot connect to Kelvara');
  assert.deepEqual(doc.offlineMessage, [
    "We couldn't reach the Kelvara server. Check your internet connection and try again.",
  ]);
  assert.equal(doc.iconViewBox, '0 0 24 24');
  assert.equal(
    doc.iconPath,
    'M12 2C6.48 2 2 6.48 2 12s4.48 10 10 10 10-4.48 10-10S17.52 2 12 2zm0 15a1.25 1.25 0 110-2.5 1.25 1.25 0 010 2.5zm1-4h-2V6h2v7z'
  );
  assert.equal(doc.scripts, 1);
  assert.ok(doc.inline && doc.scriptLast, 'one inline script, last in the body');
  assert.deepEqual(doc.newGlobals, []);

  // Self-contained: the document itself and the reachability check, nothing else.
  assert.deepEqual(requests, [
    { url: pageServer.url, type: 'document' },
    { url: app.url, type: 'fetch' },
  ]);
});

for (const status of [200, 500, 404]) {
  test(`reachable (HTTP ${status}): checks with HEAD and moves on to the app`, LIMIT, async () => {
    const app = await appServer(status);
    const { page, log, builtinRequests } = await open({ globals: { appUrl: app.url } });
    await page.waitForURL(app.url);
    assert.equal(await page.title(), 'app');

    const [check, nav, ...more] = app.requests;
    assert.equal(more.length, 0);
    assert.equal(check.method, 'HEAD');
    assert.equal(check.url, '/app');
    assert.equal(check.headers['sec-fetch-mode'], 'no-cors');
    assert.equal(check.headers['cache-control'], 'no-cache', 'no-store check bypasses caches');
    assert.equal(nav.method, 'GET');
    assert.equal(nav.headers['sec-fetch-mode'], 'navigate');
    assert.deepEqual(log.fetches, [{
      url: app.url, method: 'HEAD', mode: 'no-cors', cache: 'no-store', signal: true,
      outcome: 'pending', error: null,
    }]);
    assert.deepEqual(log.views, [CONNECTING], 'the offline view is never shown');
    assert.deepEqual(builtinRequests, []);
  });
}

test('unreachable: connecting, silent retry after 2000 ms, then offline', LIMIT, async () => {
  const url = await h.refusedUrl();
  const { page, pageErrors } = await open({ globals: { appUrl: url }, clockAt: T0 });

  const first = await h.fetchSettled(page, 1);
  assert.equal(first.outcome, 'failed');
  let s = await h.state(page);
  assert.deepEqual(s.views, [CONNECTING], 'nothing is shown about the first failure');

  await page.clock.runFor(1999);
  s = await h.state(page);
  assert.equal(s.fetches.length, 1);
  assert.deepEqual(s.views, [CONNECTING]);

  await page.clock.runFor(1);
  await h.fetchSettled(page, 2);
  await h.until(page, () => window.__test.views.at(-1) === 'offline', null, 'offline view');
  s = await h.state(page);
  assert.deepEqual(s.views, [CONNECTING, RETRYING, 'offline']);
  assert.equal(s.loading, false);
  assert.equal(s.diag, false);
  assert.deepEqual(s.fetches.map((f) => [f.url, f.outcome]), [[url, 'failed'], [url, 'failed']]);

  // Offline is final until Retry: no further checks.
  await page.clock.runFor(60000);
  assert.equal((await h.state(page)).fetches.length, 2);
  assert.deepEqual(pageErrors, []);
});

test('a server that accepts and never answers: each check gives up at 6000 ms', LIMIT, async () => {
  const app = await appServer('hang');
  const { page } = await open({ globals: { appUrl: app.url }, clockAt: T0 });

  for (const [n, view] of [[1, CONNECTING], [2, RETRYING]]) {
    await app.waitForRequests(n);
    await page.clock.runFor(5999);
    let s = await h.state(page);
    assert.equal(s.fetches[n - 1].outcome, 'pending', `check #${n} still waiting at 5999 ms`);
    assert.equal(s.views.at(-1), view);

    await page.clock.runFor(1);
    const f = await h.fetchSettled(page, n);
    assert.deepEqual([f.outcome, f.error], ['failed', 'AbortError'], `check #${n} aborted`);
    if (n === 1) await page.clock.runFor(2000);
  }
  await h.until(page, () => window.__test.views.at(-1) === 'offline', null, 'offline view');
  const s = await h.state(page);
  assert.deepEqual(s.views, [CONNECTING, RETRYING, 'offline']);
  assert.deepEqual(app.requests.map((r) => r.method), ['HEAD', 'HEAD']);
});

test('Show diagnostics toggles the panel, fresh time each time it is shown', LIMIT, async () => {
  const url = await h.refusedUrl();
  const desktop = { version: '1.1.1', platform: 'windows' };
  const { page } = await open({ globals: { appUrl: url, desktop }, clockAt: T0 });
  await h.reachOffline(page);

  await page.click('#diag-btn');
  let s = await h.state(page);
  assert.equal(s.diag, true);
  assert.equal(s.diagText, diagnostics('1.1.1', 'windows', url, T0 + 2000));
  assert.equal(await page.textContent('#diag-btn'), 'Show diagnostics');

  await page.click('#diag-btn');
  s = await h.state(page);
  assert.equal(s.diag, false, 'a second click hides the panel');

  await page.clock.runFor(1500);
  await page.click('#diag-btn');
  s = await h.state(page);
  assert.equal(s.diag, true);
  assert.equal(s.diagText, diagnostics('1.1.1', 'windows', url, T0 + 3500));
  assert.deepEqual(s.views.at(-1), 'offline', 'the state does not change');
});

test('Retry hides the diagnostics and allows one more silent retry', LIMIT, async () => {
  const url = await h.refusedUrl();
  const { page } = await open({ globals: { appUrl: url }, clockAt: T0 });
  await h.reachOffline(page);
  await page.click('#diag-btn');
  assert.equal((await h.state(page)).diag, true);

  await page.click('#retry-btn');
  let s = await h.state(page);
  assert.equal(s.diag, false, 'Retry hides the panel');
  assert.equal(s.views.at(-1), CONNECTING);

  await h.reachOffline(page, 3);
  s = await h.state(page);
  assert.deepEqual(s.views, [CONNECTING, RETRYING, 'offline', CONNECTING, RETRYING, 'offline']);
  assert.equal(s.fetches.length, 4);
  assert.equal(s.diag, false, 'the panel stays hidden in the new offline view');

  await page.clock.runFor(10000);
  await page.click('#diag-btn');
  s = await h.state(page);
  assert.equal(s.diagText.split('\n')[3], `Checked: ${new Date(T0 + 14000).toISOString()}`);
});

test('__KELVARA_APP_URL replaces the built-in address everywhere', LIMIT, async () => {
  const url = await h.refusedUrl();
  const { page, builtinRequests } = await open({ globals: { appUrl: url }, clockAt: T0 });
  await h.reachOffline(page);

  await page.click('#browser-btn');
  await page.click('#diag-btn');
  const s = await h.state(page);
  assert.deepEqual(s.opened, [[url, '_blank', 'noopener,noreferrer']]);
  assert.equal(s.views.at(-1), 'offline', 'Open in browser leaves the page as it is');
  assert.deepEqual(s.fetches.map((f) => f.url), [url, url]);
  assert.equal(s.diagText.split('\n')[2], `Server: ${url}`);
  assert.deepEqual(builtinRequests, []);
  // Navigation to the given address: see the reachable cases.
});

for (const [name, globals] of [
  ['no globals', undefined],
  ['an empty address', { appUrl: '' }],
]) {
  test(`${name}: built-in address and "unknown" desktop`, LIMIT, async () => {
    const { page, builtinRequests } = await open({ globals, clockAt: T0 });
    await h.reachOffline(page);
    await page.click('#browser-btn');
    await page.click('#diag-btn');
    const s = await h.state(page);
    assert.deepEqual(builtinRequests, [
      { method: 'HEAD', url: h.BUILTIN_APP_URL },
      { method: 'HEAD', url: h.BUILTIN_APP_URL },
    ]);
    assert.deepEqual(s.opened, [[h.BUILTIN_APP_URL, '_blank', 'noopener,noreferrer']]);
    assert.equal(s.diagText, diagnostics('unknown', 'unknown', h.BUILTIN_APP_URL, T0 + 2000));
  });
}

test('no globals: a reachable built-in address is navigated to', LIMIT, async () => {
  const { page, builtinRequests } = await open({ builtin: 'fulfil' });
  await page.waitForURL(h.BUILTIN_APP_URL);
  assert.deepEqual(builtinRequests.map((r) => r.method), ['HEAD', 'GET']);
});

// Set-ups of window.__PANE__, run in the page before its scripts.
const PANE_SETUPS = {
  'resolving close': () => {
    window.__closeCalls = 0;
    window.__PANE__ = { window: { getCurrentWindow: () => ({
      close() { window.__closeCalls += 1; return Promise.resolve(); },
    }) } };
  },
  'rejecting close': () => {
    window.__closeCalls = 0;
    window.__PANE__ = { window: { getCurrentWindow: () => ({
      close() { window.__closeCalls += 1; return Promise.reject(new Error('not allowed')); },
    }) } };
  },
  'throwing API': () => {
    window.__PANE__ = { window: { getCurrentWindow() { throw new Error('no window'); } } };
  },
  'missing API': () => {},
};

for (const [name, pane] of Object.entries(PANE_SETUPS)) {
  test(`close button with a ${name}`, LIMIT, async () => {
    const app = await appServer('hang');
    const { page, pageErrors } = await open({ globals: { appUrl: app.url }, pane });
    await app.waitForRequests(1);

    await page.click('#close-btn');
    await page.click('#close-btn');
    // Let any dropped rejection surface before looking.
    await page.evaluate(() => new Promise((r) => requestIdleCallback(() => r(), { timeout: 200 })));
    await new Promise((r) => setTimeout(r, 100));

    const calls = await page.evaluate(() => window.__closeCalls);
    assert.equal(calls, name.endsWith('close') ? 2 : undefined);
    const s = await h.state(page);
    assert.deepEqual(s.errors, []);
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(s.views, [CONNECTING], 'the page carries on');
  });
}

function layout(page) {
  return page.evaluate(() => {
    const box = (sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return [r.x, r.y, r.width, r.height].map((v) => Math.round(v * 10) / 10);
    };
    const wrap = document.querySelector('.wrap').getBoundingClientRect();
    return {
      htmlBg: getComputedStyle(document.documentElement).backgroundColor,
      bodyBg: getComputedStyle(document.body).backgroundColor,
      centre: [wrap.x + wrap.width / 2, wrap.y + wrap.height / 2],
      titlebar: box('.titlebar'),
      close: box('#close-btn'),
      spinner: [document.querySelector('.spinner').offsetWidth,
        document.querySelector('.spinner').offsetHeight],
      lens: box('.lens'),
      dot: box('.dot'),
      closeZ: getComputedStyle(document.querySelector('.titlebar')).zIndex,
    };
  });
}

for (const [name, glass, top] of [['in a plain browser', false, 0], ['in the client', true, 34]]) {
  test(`layout ${name}`, LIMIT, async () => {
    const app = await appServer('hang');
    const { page } = await open({ globals: { appUrl: app.url }, glass });
    await app.waitForRequests(1);
    const l = await layout(page);

    assert.equal(l.htmlBg, 'rgb(247, 245, 242)', 'the root keeps the page background');
    assert.equal(l.bodyBg, glass ? 'rgba(0, 0, 0, 0)' : 'rgb(247, 245, 242)');
    assert.ok(Math.abs(l.centre[0] - 640) < 1, `column centred horizontally (${l.centre[0]})`);
    const midY = top + (820 - top) / 2;
    assert.ok(Math.abs(l.centre[1] - midY) < 1, `column centred below the band (${l.centre[1]})`);
    assert.deepEqual(l.titlebar, [0, 0, 1280, 34]);
    assert.equal(l.closeZ, '100');
    assert.deepEqual(l.close, [1234, 0, 46, 34]);
    assert.deepEqual(l.spinner, [30, 30]);
    assert.deepEqual(l.lens.slice(2), [23, 23]);
    assert.deepEqual(l.dot.slice(2), [6, 6]);
    assert.deepEqual(
      [l.dot[0] + 3, l.dot[1] + 3],
      [l.lens[0] + 11.5, l.lens[1] + 11.5],
      'dot centred in the ring'
    );

    await page.hover('#close-btn');
    const hover = await page.evaluate(() => {
      const cs = getComputedStyle(document.getElementById('close-btn'));
      return [cs.backgroundColor, cs.color];
    });
    assert.deepEqual(hover, ['rgb(232, 17, 35)', 'rgb(255, 255, 255)']);
  });
}

test('screenshots of the loading and offline views', LIMIT, async () => {
  fs.mkdirSync(h.OUT_DIR, { recursive: true });
  const url = await h.refusedUrl();
  const desktop = { version: '1.1.1', platform: 'windows' };
  const { page } = await open({ globals: { appUrl: url, desktop }, glass: true, clockAt: T0 });

  await h.fetchSettled(page, 1);
  const shot = (name) =>
    page.screenshot({ path: path.join(h.OUT_DIR, name), animations: 'disabled' });
  await shot('loading.png');
  await page.clock.runFor(2000);
  await h.fetchSettled(page, 2);
  await h.until(page, () => window.__test.views.at(-1) === 'offline', null, 'offline view');
  await shot('offline.png');
  await page.click('#diag-btn');
  await page.mouse.move(0, 400);
  await shot('offline-diagnostics.png');
  for (const name of ['loading.png', 'offline.png', 'offline-diagnostics.png']) {
    assert.ok(fs.statSync(path.join(h.OUT_DIR, name)).size > 0);
  }
});
