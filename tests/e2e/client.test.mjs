// The Kelvara client as a user meets it: its window, the start page, the service's pages in
// it, media permissions and the browser sign-in. Needs an e2e build of the client:
// KELVARA_E2E_BINARY (built with KELVARA_SERVICE_ORIGIN=https://kelvara.test and the test
// certificate) and KELVARA_E2E_CERT_DIR (that certificate's folder). See README.md.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { test } from 'node:test';
import { useHarness } from './lib/harness.mjs';
import { invoke } from './lib/pane.mjs';
import { waitFor } from './lib/util.mjs';

const binary = process.env.KELVARA_E2E_BINARY;
const skip = !binary && 'KELVARA_E2E_BINARY is not set (an e2e build of the client)';
if (binary && !process.env.KELVARA_E2E_CERT_DIR) {
  throw new Error('KELVARA_E2E_CERT_DIR must name the certificate folder the client was built to trust');
}
const h = useHarness({ enabled: !skip });
const opts = { skip, timeout: 180000 };

const ORIGIN = 'https://kelvara.test';
const APP_URL = `${ORIGIN}/app`;
const USER_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36';
const CALLBACK_PORT = 17654;
const CORAL = '#f0623c';
const PAGE_BG = '#f7f5f2';
const SIGNED_IN_PAGE =
  '<!DOCTYPE html><html><body style="font-family:sans-serif;text-align:center;padding-top:80px;color:#5b5249;background:#f7f5f2">' +
  '<h2 style="color:#181613">Signed in to Kelvara</h2><p>You can close this tab and return to the app.</p></body></html>';
const MEDIA_SETUP_LINES = [
  'setup_media_permissions: registering handler',
  'setup_media_permissions: CoreWebView2() OK',
  'setup_media_permissions: add_PermissionRequested OK',
  'setup_media_permissions: with_webview dispatched OK',
];
const GRANTING = 'setup_media_permissions: PermissionRequested fired \u2014 granting';

// Starts the client and waits for its window.
async function startKelvara(options = {}) {
  const client = h.startClient(options);
  const wid = await h.session.findWindow({ pid: client.pid }, { timeout: 60000 });
  return { client, wid, profile: client.profile };
}

// Starts the client and waits until it shows the service's application page.
async function startOnApp(options = {}) {
  const started = await startKelvara(options);
  const report = await h.service.waitForReport({ href: APP_URL, top: true }, { timeout: 60000 });
  return { ...started, report, page: h.service.page(report.pageId) };
}

// Navigates the main window from `page` to `url`; resolves with the new page's report.
async function navigate(page, url) {
  const since = h.service.reports.length;
  await page.navigate(url);
  const report = await h.service.waitForReport({ href: url, top: true }, { since });
  return { report, page: h.service.page(report.pageId) };
}

function portState(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      resolve('open');
    });
    socket.on('error', (err) => resolve(err.code === 'ECONNREFUSED' ? 'refused' : err.code));
  });
}

function post(path, { origin, body, contentType = 'application/json' }) {
  return new Promise((resolve, reject) => {
    const headers = { 'Content-Type': contentType, 'Content-Length': Buffer.byteLength(body) };
    if (origin) headers.Origin = origin;
    const req = http.request({ host: '127.0.0.1', port: CALLBACK_PORT, method: 'POST', path, headers }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Response headers of the client's own (not Server, Date or framing) as [name, value] pairs.
function ownHeaders(rawHeaders) {
  const pairs = [];
  for (let i = 0; i < rawHeaders.length; i += 2) pairs.push([rawHeaders[i], rawHeaders[i + 1]]);
  return pairs.filter(([name]) => !/^(server|date|content-length|transfer-encoding|connection|keep-alive)$/i.test(name));
}

// Waits until the fake browser has finished the sign-in page (a post or an error).
function signInDone(profile, count = 1) {
  return waitFor(() => {
    const log = profile.browserLog();
    return log.filter((e) => e.event === 'post' || e.event === 'error').length >= count && log;
  }, { timeout: 30000, message: 'the browser to finish the sign-in page' });
}

test('one frameless, translucent window titled Kelvara opens at 1280x820', opts, async () => {
  const { client, wid } = await startKelvara();
  assert.deepEqual(await h.session.searchWindows({ pid: client.pid }), [wid], 'exactly one visible window');
  assert.equal(await h.session.windowName(wid), 'Kelvara');
  const g = await h.session.settledGeometry(wid);
  assert.deepEqual([g.width, g.height], [1280, 820]);
  assert.deepEqual(await h.session.property(wid, '_NET_FRAME_EXTENTS'), [0, 0, 0, 0], 'no frame from the window manager');
  assert.equal((await h.session.windowInfo(wid)).depth, 32, 'a visual with alpha');
});

test('the window resizes, but not below 1024x680', opts, async () => {
  const { wid } = await startKelvara();
  await h.session.settledGeometry(wid);
  for (const [w, hgt, expected] of [
    [1100, 700, [1100, 700]],
    [800, 500, [1024, 680]],
    [1000, 900, [1024, 900]],
  ]) {
    await h.session.windowSize(wid, w, hgt);
    const g = await h.session.settledGeometry(wid);
    assert.deepEqual([g.width, g.height], expected, `asked for ${w}x${hgt}`);
  }
});

test('the start page hands over to the service, whose page sees the desktop globals and user agent', opts, async () => {
  const { report } = await startOnApp();
  assert.deepEqual(
    {
      desktopType: report.desktopType,
      desktop: report.desktop,
      appUrl: report.appUrl,
      dataDesktop: report.dataDesktop,
      webdriverType: report.webdriverType,
      glassCount: report.glassCount,
      bodyPaddingTop: report.bodyPaddingTop,
      userAgent: report.userAgent,
      headerUserAgent: report.headerUserAgent,
    },
    {
      desktopType: 'object',
      desktop: { version: '1.1.1', platform: 'windows' },
      appUrl: APP_URL,
      dataDesktop: 'windows',
      webdriverType: 'undefined',
      glassCount: 1,
      bodyPaddingTop: '34px',
      userAgent: USER_AGENT,
      headerUserAgent: USER_AGENT,
    },
  );
  // The reachability check (HEAD) came first, with the same user agent.
  const first = h.service.requests.find((r) => r.host === 'kelvara.test' && r.path === '/app');
  assert.equal(first.method, 'HEAD');
  assert.equal(first.headers['user-agent'], USER_AGENT);
});

test('every new page of the window gets the desktop globals and one glass style', opts, async () => {
  const { page } = await startOnApp();
  const sub = await navigate(page, 'https://sub.kelvara.test/app/deeper?x=1');
  assert.deepEqual(
    [sub.report.desktop, sub.report.appUrl, sub.report.dataDesktop, sub.report.webdriverType, sub.report.glassCount, sub.report.userAgent],
    [{ version: '1.1.1', platform: 'windows' }, APP_URL, 'windows', 'undefined', 1, USER_AGENT],
  );
  const glass = await sub.page.run(() => {
    const s = document.getElementById('kvr-glass');
    return { parent: s.parentElement.tagName, starts: s.textContent.slice(0, 40) };
  });
  assert.deepEqual(glass, { parent: 'HEAD', starts: 'html[data-desktop]{--kv-titlebar:34px}ht' });
});

test('the desktop shows through the service page where its layout is translucent', opts, async () => {
  const { wid, page } = await startOnApp();
  await page.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  // The page's main area: .shell-root, rgba(247,245,242,.72), over the grey desktop gives
  // about (214,212,210); over an opaque white view it would be about (249,248,245), over the
  // black of a missing compositor about (178,176,174).
  const shot = await h.session.waitForImage(h.artifact('app-translucent.png'), (img) => img.pixel(900, 500)[0] < 240, {
    window: wid,
    message: 'the desktop to show through',
  });
  const [r, g, b] = shot.pixel(900, 500);
  assert.ok(r > 195 && r < 235 && g > 195 && g < 235 && b > 195 && b < 235, `main area colour ${[r, g, b]}`);
});

test('with the service unreachable the start page ends on the offline view, and Retry brings the app', opts, async () => {
  h.proxy.route(({ host }) => (host === 'kelvara.test' ? 'refuse' : undefined));
  const { wid } = await startKelvara();
  const shot = await h.session.waitForImage(h.artifact('offline-view.png'), (img) => img.count(CORAL) > 5000, {
    window: wid,
    timeout: 40000,
    message: 'the offline view (its coral Retry button)',
  });
  assert.ok(shot.count(PAGE_BG, { tolerance: 3 }) > (shot.width * shot.height) / 2, 'the opaque page background');
  assert.ok(h.proxy.log.filter((e) => e.host === 'kelvara.test').length >= 2, 'a first check and a silent retry');
  assert.equal(h.service.requests.length, 0);

  // The service comes back: Retry.
  h.proxy.route(null);
  const retry = shot.box(CORAL, { minPerRow: 200 });
  assert.ok(retry && retry.height >= 30 && retry.height <= 50, `Retry button found: ${JSON.stringify(retry)}`);
  const at = await h.session.innerGeometry(wid);
  await h.session.click(at.x + retry.cx, at.y + retry.cy);
  await h.service.waitForReport({ href: APP_URL, top: true });
});

test('a service that answers with an error status counts as reachable', opts, async () => {
  h.service.route('/app', (req, res) => {
    res.writeHead(503, { 'Content-Type': 'text/plain' });
    res.end('down for maintenance');
  });
  await startKelvara();
  const head = await h.service.waitForRequest({ method: 'HEAD', path: '/app' }, { timeout: 60000 });
  const get = await h.service.waitForRequest({ method: 'GET', path: '/app', host: 'kelvara.test' });
  assert.ok(get.time >= head.time, 'the window went to the application address after the check');
});

test('a service that accepts but never answers still ends on the offline view', opts, async () => {
  h.proxy.route(({ host }) => (host === 'kelvara.test' ? 'hang' : undefined));
  const { wid } = await startKelvara();
  await h.session.waitForImage(h.artifact('offline-silent.png'), (img) => img.count(CORAL) > 5000, {
    window: wid,
    timeout: 60000,
    message: 'the offline view after two checks that time out',
  });
  assert.ok(h.proxy.log.filter((e) => e.host === 'kelvara.test').length >= 2, 'a first check and a silent retry');
});

test('the start page title strip moves the window, a double click maximizes and restores, the close button quits', opts, async () => {
  h.proxy.offline();
  const { client, wid } = await startKelvara();
  await h.session.waitForImage(h.artifact('strip-offline.png'), (img) => img.count(CORAL) > 5000, { window: wid, timeout: 40000 });
  const start = await h.session.settledGeometry(wid);

  await h.session.drag(start.x + 400, start.y + 17, start.x + 250, start.y + 117);
  const moved = await waitFor(async () => {
    const g = await h.session.innerGeometry(wid);
    return g.x === start.x - 150 && g.y === start.y + 100 && g;
  }, { message: 'the window to follow the drag' });

  await h.session.doubleClick(moved.x + 400, moved.y + 17);
  const max = await waitFor(async () => {
    const g = await h.session.settledGeometry(wid);
    return g.width === 1920 && g.height === 1080 && g;
  }, { message: 'the window to fill the screen' });
  await h.session.doubleClick(max.x + 400, max.y + 17);
  await waitFor(async () => {
    const g = await h.session.settledGeometry(wid);
    return g.width === 1280 && g.height === 820;
  }, { message: 'the window to return to 1280x820' });

  const g = await h.session.innerGeometry(wid);
  await h.session.click(g.x + g.width - 23, g.y + 17);
  assert.deepEqual(await client.exited, { code: 0, signal: null });
});

test('media: the service origin and its subdomains get camera and microphone without a prompt, others do not', opts, async () => {
  // The shell's mock camera and microphone (there are no devices under Xvfb).
  const { page, profile } = await startOnApp({ env: { PANE_MOCK_CAPTURE: '1' } });
  assert.deepEqual(profile.debugLogLines().filter((l) => l.startsWith('setup_media_permissions: ')), MEDIA_SETUP_LINES);
  const capture = async (constraints) => {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    const kinds = stream.getTracks().map((t) => t.kind);
    stream.getTracks().forEach((t) => t.stop());
    return kinds;
  };
  const granted = () => profile.debugLogLines().filter((l) => l === GRANTING).length;

  assert.deepEqual(await page.run(capture, { video: true }), ['video']);
  assert.equal(granted(), 1);

  const sub = await navigate(page, 'https://sub.kelvara.test/app');
  assert.deepEqual(await sub.page.run(capture, { audio: true }), ['audio']);
  assert.equal(granted(), 2);

  // A frame of another site (no allow attribute), and another site at the top.
  const framed = await navigate(sub.page, `${APP_URL}?frame=${encodeURIComponent('https://kelvaratest.example/')}`);
  const frame = h.service.page((await h.service.waitForReport({ host: 'kelvaratest.example', top: false })).pageId);
  await assert.rejects(frame.run(capture, { video: true }), (err) => err.value?.name === 'NotAllowedError');
  const other = await navigate(framed.page, 'https://kelvaratest.example/');
  await assert.rejects(other.page.run(capture, { video: true }), (err) => err.value?.name === 'NotAllowedError');
  assert.equal(granted(), 2);
});

test('sign-in: the browser gets the sign-in page, posts the credential to the callback, and the app polls it', opts, async () => {
  const { page, profile } = await startOnApp();
  h.service.signIn.credential = 'cred-e2e-\u00e9-1';
  assert.equal(await invoke(page, 'poll_desktop_oauth'), null);
  assert.equal(await invoke(page, 'start_desktop_oauth', { ignored: true }), null);

  const log = await signInDone(profile);
  assert.deepEqual(log.map((e) => e.event), ['open', 'page', 'preflight', 'post']);
  assert.equal(log[0].url, `${ORIGIN}/desktop-auth`);
  const [, , preflight, posted] = log;
  assert.equal(preflight.status, 204);
  assert.deepEqual(ownHeaders(preflight.headers), [
    ['Access-Control-Allow-Origin', ORIGIN],
    ['Access-Control-Allow-Methods', 'POST, OPTIONS'],
    ['Access-Control-Allow-Headers', 'Content-Type'],
  ]);
  assert.equal(posted.status, 200);
  assert.equal(posted.body, SIGNED_IN_PAGE);
  assert.deepEqual(ownHeaders(posted.headers), [
    ['Content-Type', 'text/html'],
    ['Access-Control-Allow-Origin', ORIGIN],
  ]);

  assert.equal(await invoke(page, 'poll_desktop_oauth'), 'cred-e2e-\u00e9-1');
  assert.equal(await invoke(page, 'poll_desktop_oauth'), null);
  await waitFor(async () => (await portState(CALLBACK_PORT)) === 'refused', { message: 'the callback server to stop' });

  const lines = profile.debugLogLines();
  const order = ['start_desktop_oauth: called', 'start_desktop_oauth: shell open() returned Ok', 'oauth thread: server bound successfully, listening'];
  assert.deepEqual(lines.filter((l) => order.includes(l)), order);
  assert.ok(lines.some((l, i) => l.startsWith('oauth thread: ') && i < lines.indexOf(order[2])), 'the thread says it starts its server');
  assert.ok(!profile.debugLog().includes('cred-e2e'), 'no credential in the debug log');
});

test('sign-in: a post without a credential is refused and stops the server; one from another origin is ignored', opts, async () => {
  const { page, profile } = await startOnApp();

  h.service.signIn.body = '["not", "an", "object"]';
  await invoke(page, 'start_desktop_oauth');
  const [, , , refused] = await signInDone(profile);
  assert.deepEqual([refused.status, refused.body], [400, 'Missing credential']);
  assert.deepEqual(ownHeaders(refused.headers), [
    ['Content-Type', 'text/plain; charset=UTF-8'],
    ['Access-Control-Allow-Origin', ORIGIN],
  ]);
  assert.equal(await invoke(page, 'poll_desktop_oauth'), null);
  await waitFor(async () => (await portState(CALLBACK_PORT)) === 'refused', { message: 'the callback server to stop' });

  h.service.resetSignIn();
  h.service.signIn.origin = `${ORIGIN}/`;
  await invoke(page, 'start_desktop_oauth');
  const ignored = (await signInDone(profile, 2)).filter((e) => e.event === 'post').at(-1);
  assert.equal(ignored.status, 404);
  assert.equal(await portState(CALLBACK_PORT), 'open', 'still listening');
  const ok = await post('/callback?from=test', { origin: ORIGIN, body: '{"credential":""}' });
  assert.equal(ok.status, 200);
  assert.equal(await invoke(page, 'poll_desktop_oauth'), '');
});

test('sign-in: two starts in a row open two tabs, one server binds and the other reports the port in use', opts, async () => {
  const { page, profile } = await startOnApp();
  h.service.signIn.credential = 'cred-twice';
  assert.deepEqual(await Promise.all([invoke(page, 'start_desktop_oauth'), invoke(page, 'start_desktop_oauth')]), [null, null]);
  const bindFailed = (l) => l.startsWith('oauth thread: server bind FAILED: ');
  await waitFor(() => {
    const log = profile.browserLog();
    return (
      log.filter((e) => e.event === 'open').length === 2 &&
      log.some((e) => e.event === 'post' && e.status === 200) &&
      profile.debugLogLines().some(bindFailed)
    );
  }, { timeout: 30000, message: 'two tabs, an accepted credential post and a bind failure' });
  assert.equal(await invoke(page, 'poll_desktop_oauth'), 'cred-twice');
  assert.equal(profile.browserLog().filter((e) => e.event === 'post' && e.status === 200).length, 1);
  const lines = profile.debugLogLines();
  assert.equal(lines.filter((l) => l === 'oauth thread: server bound successfully, listening').length, 1);
  assert.equal(lines.filter(bindFailed).length, 1);
});

test('sign-in: with no browser to open, start_desktop_oauth is rejected with the reason and nothing listens', opts, async () => {
  const { page, profile } = await startOnApp({ browser: 'none' });
  await assert.rejects(invoke(page, 'start_desktop_oauth'), (err) => typeof err.value === 'string' && err.value.length > 0);
  const failed = profile.debugLogLines().filter((l) => l.startsWith('start_desktop_oauth: shell open() FAILED: '));
  assert.equal(failed.length, 1);
  assert.equal(await portState(CALLBACK_PORT), 'refused');
});
