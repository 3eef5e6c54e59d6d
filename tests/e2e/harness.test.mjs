// The harness itself, driven with programs that exist without the client: xmessage and
// WebKitGTK's MiniBrowser (the same engine as the client) through the proxy.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import http from 'node:http';
import { test } from 'node:test';
import { useHarness } from './lib/harness.mjs';
import { DESKTOP_COLOUR, readImage, startSession } from './lib/session.mjs';
import { groupAlive, waitFor } from './lib/util.mjs';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const h = useHarness();
const opts = { timeout: 120000 };

function miniBrowser(...urls) {
  return h.startClient({ binary: MINIBROWSER, args: ['--ignore-tls-errors', ...urls] });
}

async function xmessage(title, ...extra) {
  const client = h.startClient({ binary: 'xmessage', args: ['-title', title, '-geometry', '320x140', ...extra, `${title} says hello`] });
  return { client, wid: await h.session.findWindow({ name: `^${title}$` }) };
}

test('the desktop runs a window manager and a compositor, and finds, measures and captures a window', opts, async () => {
  const { session } = h;
  assert.match(await session.rootProperty('_NET_SUPPORTING_WM_CHECK'), /^window id # 0x/);
  assert.equal((await session.searchWindows({ name: '^xcompmgr$', visible: false })).length, 1);

  const { wid } = await xmessage('harness-one');
  const g = await session.settledGeometry(wid);
  assert.deepEqual([g.width, g.height, g.mapState], [320, 140, 'IsViewable']);
  assert.equal(await session.windowName(wid), 'harness-one');
  // openbox frames it: a title bar above the window.
  const [, , top] = await session.property(wid, '_NET_FRAME_EXTENTS');
  assert.ok(top > 0, `frame top ${top}`);

  const shot = await session.waitForImage(h.artifact('xmessage-window.png'), (image) => image.count('#000000', { tolerance: 60 }) > 100, {
    window: wid,
    message: 'the window to show its text',
  });
  assert.deepEqual([shot.width, shot.height], [320, 140]);
  const screen = await readImage(await h.screenshot('xmessage-screen'));
  assert.deepEqual([screen.width, screen.height], [1920, 1080]);
  assert.deepEqual(screen.pixel(5, 5), [128, 128, 128], `desktop is ${DESKTOP_COLOUR}`);
});

test('dragging a title bar moves a window and a double click on it maximizes', opts, async () => {
  const { session } = h;
  const { wid } = await xmessage('harness-drag');
  const before = await session.settledGeometry(wid);
  const [, , top] = await session.property(wid, '_NET_FRAME_EXTENTS');
  const barX = before.x + 60;
  const barY = before.y - Math.ceil(top / 2);

  await session.drag(barX, barY, barX + 200, barY + 100);
  const moved = await waitFor(async () => {
    const g = await session.innerGeometry(wid);
    return g.x === before.x + 200 && g.y === before.y + 100 && g;
  }, { message: 'the window to move by (200, 100)' });
  assert.deepEqual([moved.width, moved.height], [320, 140]);

  await session.doubleClick(moved.x + 60, moved.y - Math.ceil(top / 2));
  await waitFor(async () => (await session.property(wid, '_NET_WM_STATE'))?.includes('_NET_WM_STATE_MAXIMIZED_VERT'), {
    message: 'the window to be maximized',
  });
  const max = await session.settledGeometry(wid);
  assert.equal(max.width, 1920);
});

test('MiniBrowser loads the fake service by host name through the proxy, and the eval channel runs code there', opts, async () => {
  const { service, proxy, session } = h;
  const client = miniBrowser('https://kelvara.test/app');
  const wid = await session.findWindow({ pid: client.pid });

  const report = await service.waitForReport({ host: 'kelvara.test', top: true });
  assert.equal(report.href, 'https://kelvara.test/app');
  assert.equal(report.headerUserAgent, report.userAgent);
  assert.match(report.userAgent, /AppleWebKit/);
  assert.deepEqual(
    [report.desktopType, report.appUrlType, report.dataDesktop, report.glassCount, report.paneType],
    ['undefined', 'undefined', null, 0, 'undefined'],
  );
  assert.ok(proxy.log.some((e) => e.kind === 'connect' && e.host === 'kelvara.test' && e.port === 443));
  const served = service.requests.find((r) => r.path === '/app' && r.host === 'kelvara.test');
  assert.equal(served.sni, 'kelvara.test');
  assert.equal(served.headers['user-agent'], report.userAgent);

  const page = service.page(report.pageId);
  assert.equal(await page.run('return document.title'), 'Kelvara fake service');
  assert.equal(await page.run((a, b) => a * b, 6, 7), 42);
  assert.equal(await page.run(() => undefined), undefined);
  assert.deepEqual(await page.run(async () => ({ n: await Promise.resolve(1) })), { n: 1 });
  await assert.rejects(page.run(() => { throw new TypeError('boom'); }), (err) => {
    assert.deepEqual(err.value, { name: 'TypeError', message: 'boom' });
    return true;
  });
  await assert.rejects(page.run(() => Promise.reject('plain')), (err) => err.value === 'plain');

  // Look at it: a browser window showing the page's heading.
  await page.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const shot = await readImage(await h.screenshot('minibrowser-app', { window: wid }));
  assert.ok(shot.distinctColours() > 16, 'the page is drawn');
  assert.ok(shot.count('#000000', { tolerance: 40 }) > 500, 'the heading is drawn in black');
});

test('other host names, iframes and plain http reach the fake service too', opts, async () => {
  const { service } = h;
  const since = service.reports.length;
  miniBrowser('https://sub.kelvara.test/app?frame=https://kelvaratest.example/', 'http://kelvara.test/app');
  const top = await service.waitForReport({ host: 'sub.kelvara.test', top: true }, { since });
  const frame = await service.waitForReport({ host: 'kelvaratest.example', top: false }, { since });
  const plain = await service.waitForReport({ host: 'kelvara.test', scheme: 'http' }, { since });
  assert.equal(top.origin, 'https://sub.kelvara.test');
  assert.equal(frame.href, 'https://kelvaratest.example/');
  assert.equal(plain.href, 'http://kelvara.test/app');
  assert.equal(await service.page(frame.pageId).run(() => location.host), 'kelvaratest.example');

  const before = service.reports.length;
  await service.page(top.pageId).navigate('https://a.b.kelvara.test/app/next');
  const next = await service.waitForReport({ top: true, href: 'https://a.b.kelvara.test/app/next' }, { since: before });
  assert.equal(next.host, 'a.b.kelvara.test');
});

test('the proxy makes hosts unreachable or silent, as a page fetch sees it', opts, async () => {
  const { service, proxy } = h;
  miniBrowser('https://kelvara.test/app');
  const page = await service.waitForPage({ host: 'kelvara.test', top: true });
  // The start page's reachability check: HEAD, no-cors, no-store.
  const check = (url, ms) =>
    page.run(async (u, t) => {
      try {
        await fetch(u, { method: 'HEAD', mode: 'no-cors', cache: 'no-store', signal: AbortSignal.timeout(t) });
        return 'reachable';
      } catch (e) {
        return e.name;
      }
    }, url, ms);

  const routes = { 'down.kelvara.test': 'refuse', 'silent.kelvara.test': 'hang', 'gateway.kelvara.test': 'bad-gateway' };
  proxy.route(({ host }) => routes[host]);
  assert.equal(await check('https://down.kelvara.test/app', 10000), 'TypeError');
  assert.match(await check('https://silent.kelvara.test/app', 1500), /^(Abort|Timeout)Error$/);
  assert.equal(await check('https://gateway.kelvara.test/app', 10000), 'reachable', "a proxy's 502 is a response");
  assert.equal(await check('https://other.kelvara.test/app', 10000), 'reachable');
  proxy.route(null);
  assert.equal(await check('https://down.kelvara.test/app', 10000), 'reachable');
  assert.ok(!service.requests.some((r) => ['silent.kelvara.test', 'gateway.kelvara.test'].includes(r.host)));
  // (Not proxy.offline(): the page's own eval channel goes through the proxy too.)
  proxy.route(({ kind }) => (kind === 'http' ? 'refuse' : undefined));
  assert.equal(await check('http://kelvara.test/app', 10000), 'TypeError');
});

test('links open in the fake browser, which plays the desktop sign-in page against the loopback callback', opts, async (t) => {
  const { session, service } = h;
  const seen = [];
  const callback = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, origin: req.headers.origin, body });
      res.writeHead(req.method === 'OPTIONS' ? 204 : 200, { 'Access-Control-Allow-Origin': 'https://kelvara.test' });
      res.end(req.method === 'POST' ? 'stored' : undefined);
    });
  });
  await new Promise((resolve) => callback.listen(17654, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => callback.close(resolve)));

  service.signIn.credential = 'token-42';
  const profile = session.makeProfile({ service });
  const opener = h.startClient({ binary: 'gio', args: ['open', 'https://kelvara.test/desktop-auth'], profile });
  assert.deepEqual(await opener.exited, { code: 0, signal: null });
  const log = await waitFor(() => profile.browserLog().some((e) => e.event === 'post') && profile.browserLog(), {
    message: 'the credential post',
  });
  assert.deepEqual(log.map((e) => e.event), ['open', 'page', 'preflight', 'post']);
  assert.equal(log[0].url, 'https://kelvara.test/desktop-auth');
  assert.deepEqual([log[2].status, log[3].status, log[3].body], [204, 200, 'stored']);
  assert.deepEqual(seen, [
    { method: 'OPTIONS', url: '/callback', origin: 'https://kelvara.test', body: '' },
    { method: 'POST', url: '/callback', origin: 'https://kelvara.test', body: '{"credential":"token-42"}' },
  ]);
  assert.ok(service.requests.some((r) => r.path === '/desktop-auth' && r.host === 'kelvara.test'));
});

test('a profile without a browser cannot open links', opts, async () => {
  const opener = h.startClient({ binary: 'gio', args: ['open', 'https://kelvara.test/desktop-auth'], browser: 'none' });
  assert.notEqual((await opener.exited).code, 0);
  assert.match(opener.stderr, /not supported|no application/i);
});

test('notifications reach dunst on the session bus', opts, async () => {
  const sender = h.startClient({
    binary: 'gdbus',
    args: ['call', '--session', '--dest', 'org.freedesktop.Notifications', '--object-path', '/org/freedesktop/Notifications',
      '--method', 'org.freedesktop.Notifications.Notify', 'harness', '0', '', 'Hello from e2e', 'the body', '[]', '{}', '5000'],
  });
  assert.equal((await sender.exited).code, 0, sender.stderr);
  const [n] = await waitFor(() => h.session.notifications().length && h.session.notifications(), { message: 'a notification' });
  assert.deepEqual([n.appname, n.summary, n.body], ['harness', 'Hello from e2e', 'the body']);
});

test('a second session gets its own display, and closing it leaves no process behind', opts, async () => {
  const other = await startSession();
  assert.notEqual(other.display, h.session.display);
  const client = other.startClient({ binary: 'xmessage', args: ['-title', 'second', 'second'] });
  await other.findWindow({ name: '^second$' });
  const groups = [other._child.pid, client.pid];
  const dir = other.dir;
  await other.close();
  for (const g of groups) assert.equal(groupAlive(g), false, `process group ${g} is gone`);
  assert.equal(client.running, false);
  if (!process.env.KELVARA_E2E_KEEP) assert.equal(existsSync(dir), false);
});
