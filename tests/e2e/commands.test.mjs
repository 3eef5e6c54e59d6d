// Every command the client grants its pages, called from the service's page through the real
// client: each one answers (resolves, or rejects with a reason), none hangs, none takes the
// client down. Commands outside the grant, and pages outside the service, are refused.
// Needs an e2e build of the client (see README.md).
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { useHarness } from './lib/harness.mjs';
import { invoke, settle } from './lib/pane.mjs';
import { sleep, waitFor } from './lib/util.mjs';

const binary = process.env.KELVARA_E2E_BINARY;
const skip = !binary && 'KELVARA_E2E_BINARY is not set (an e2e build of the client)';
if (binary && !process.env.KELVARA_E2E_CERT_DIR) {
  throw new Error('KELVARA_E2E_CERT_DIR must name the certificate folder the client was built to trust');
}
const h = useHarness({ enabled: !skip });
const opts = { skip, timeout: 240000 };

const APP_URL = 'https://kelvara.test/app';
const CALL_MS = 4000;

// The granted keys by plugin ('' for the application's own, bare keys), each plugin with its
// wrong arguments (types a page could get wrong) and, per command, more telling ones.
const GRANTED = [
  ['app', ['bundle_type', 'identifier', 'name', 'pane_version', 'register_listener', 'remove_listener',
    'supports_multiple_windows', 'version'], { label: 5 },
  { register_listener: { event: 5, handler: 'x' }, remove_listener: { event: 'focus', eventId: 'one' } }],
  ['dialog', ['message', 'open', 'save'], { options: 'yes' }, { message: { message: 5, kind: 1 } }],
  ['event', ['emit', 'emit_to', 'listen', 'unlisten'], { event: 5, target: 7, handler: 'x', eventId: -1 }],
  ['image', ['from_bytes', 'from_path', 'new', 'rgba', 'size'], { rid: 'x', bytes: 'png', path: 5, rgba: {}, width: '2', height: -1 }],
  ['menu', ['append', 'create_default', 'get', 'insert', 'is_checked', 'is_enabled', 'items', 'new', 'popup',
    'prepend', 'remove', 'remove_at', 'set_accelerator', 'set_as_app_menu', 'set_as_help_menu_for_nsapp',
    'set_as_window_menu', 'set_as_windows_menu_for_nsapp', 'set_checked', 'set_enabled', 'set_icon', 'set_text',
    'text'], { rid: 'menu', kind: 5, items: 'x', position: '1', text: 7, checked: 'yes', enabled: 1 },
  { new: { kind: 'Nope', options: 5 }, popup: { rid: -1, at: 'here' } }],
  ['notification', ['batch', 'cancel', 'check_permissions', 'create_channel', 'delete_channel', 'get_active',
    'get_pending', 'is_permission_granted', 'list_channels', 'notify', 'permission_state',
    'register_action_types', 'register_listener', 'remove_active', 'request_permission', 'show'],
  { options: 5, notifications: 'x', id: 'one', name: 2, types: {}, event: 3 }],
  ['path', ['basename', 'dirname', 'extname', 'is_absolute', 'join', 'normalize', 'resolve', 'resolve_directory'],
    { path: 5, paths: 'a/b', ext: 1, directory: 'Home' }],
  ['process', ['exit', 'restart'], { code: 'x' }],
  ['resources', ['close'], { rid: 'x' }],
  ['shell', ['open'], { path: 5, with: 1 }],
  ['tray', ['get_by_id', 'new', 'remove_by_id', 'set_icon', 'set_icon_as_template', 'set_icon_with_as_template',
    'set_menu', 'set_show_menu_on_left_click', 'set_temp_dir_path', 'set_title', 'set_tooltip', 'set_visible'],
  { rid: 'x', id: 5, options: 'tray', icon: 'x', menu: 7, title: 1, tooltip: 2, visible: 'no', asTemplate: 'y', path: 3 }],
  ['webview', ['get_all_webviews', 'internal_toggle_devtools', 'webview_position', 'webview_size'], { label: 5 }],
  ['window', ['activity_name', 'available_monitors', 'close', 'current_monitor', 'cursor_position', 'get_all_windows',
    'inner_position', 'inner_size', 'internal_toggle_maximize', 'is_always_on_top', 'is_closable', 'is_decorated',
    'is_enabled', 'is_focused', 'is_fullscreen', 'is_maximizable', 'is_maximized', 'is_minimizable', 'is_minimized',
    'is_resizable', 'is_visible', 'minimize', 'monitor_from_point', 'outer_position', 'outer_size',
    'primary_monitor', 'scale_factor', 'scene_identifier', 'start_dragging', 'theme', 'title', 'toggle_maximize'],
  { label: 5 }, { monitor_from_point: { x: 'a', y: null } }],
  ['', ['poll_desktop_oauth', 'start_desktop_oauth'], { label: 5 }],
];
const key = (plugin, command) => (plugin ? `plugin:${plugin}|${command}` : command);
// A message needs a text: one call that shows its dialog, too.
const MORE = { 'plugin:dialog|message': [{ message: 'Sweep', buttons: 'OkCancel' }] };
const CASES = GRANTED.flatMap(([plugin, commands, wrong, special = {}]) =>
  commands.map((command) => {
    const k = key(plugin, command);
    return { plugin, key: k, args: [{}, special[command] ?? wrong, ...(MORE[k] ?? [])] };
  }));

// Keys that end the client get runs of their own.
const OWN_RUN = new Set(['plugin:process|exit', 'plugin:process|restart', 'plugin:window|close']);
const MODAL = new Set(['plugin:dialog|message', 'plugin:dialog|open', 'plugin:dialog|save']);

// The window controls do their job, and the window is put back for the next call.
const windowIs = (page, query, expected) =>
  waitFor(async () => (await invoke(page, `plugin:window|${query}`)) === expected, { message: `${query} to be ${expected}` });
let maximized = false;
const toggled = async (page) => windowIs(page, 'is_maximized', (maximized = !maximized));
const AFTER = {
  'plugin:window|minimize': async (page, wid) => {
    await windowIs(page, 'is_minimized', true);
    await h.session.activate(wid);
    await windowIs(page, 'is_minimized', false);
  },
  'plugin:window|toggle_maximize': toggled,
  'plugin:window|internal_toggle_maximize': toggled,
};

function answered(outcome, what) {
  assert.notEqual(outcome.status, 'timeout', `${what} did not settle within ${CALL_MS} ms`);
  if (outcome.status === 'rejected') {
    assert.equal(typeof outcome.value, 'string', `${what} rejected with ${JSON.stringify(outcome.value)}, not a text`);
    assert.ok(outcome.value.length > 0, `${what} rejected with an empty text`);
  }
}

async function startOnApp(options = {}) {
  const since = h.service.reports.length;
  const client = h.startClient(options);
  const wid = await h.session.findWindow({ pid: client.pid }, { timeout: 60000 });
  const report = await h.service.waitForReport({ href: APP_URL, top: true }, { since, timeout: 60000 });
  return { client, wid, report, page: h.service.page(report.pageId) };
}

async function stillAnswers(client, page, what) {
  assert.ok(client.running, `the client ended after ${what}: ${JSON.stringify(client.exitStatus)}\n${client.stderr.slice(-2000)}`);
  assert.match(await invoke(page, 'plugin:app|version'), /^\d+\.\d+\.\d+/, `plugin:app|version after ${what}`);
}

// A modal dialog's call: once the dialog is up, Escape dismisses it, and then the call settles.
async function settleModal(page, client, main, command, args) {
  const call = settle(page, command, args, 30000);
  let settled = false;
  call.then(() => (settled = true), () => (settled = true));
  const dialog = await waitFor(async () => {
    if (settled) return 'none';
    const other = (await h.session.searchWindows({ pid: client.pid })).filter((w) => w !== main);
    return other.length > 0 && other[0];
  }, { timeout: 20000, message: `${command} to show a dialog or settle` });
  if (dialog !== 'none') {
    await h.session.activate(dialog);
    await h.session.key('Escape');
  }
  const outcome = await call;
  return { ...outcome, dialog: dialog !== 'none' };
}

test('the table holds the 120 granted keys', { skip }, () => {
  assert.equal(new Set(CASES.map((c) => c.key)).size, 120);
});

test('every granted command answers from the service page, and the client lives on', opts, async () => {
  const { client, wid, page } = await startOnApp();
  const outcomes = [];
  for (const [plugin] of GRANTED) {
    for (const c of CASES.filter((x) => x.plugin === plugin && !OWN_RUN.has(x.key))) {
      for (const args of c.args) {
        const what = `${c.key} ${JSON.stringify(args)}`;
        const outcome = MODAL.has(c.key) ? await settleModal(page, client, wid, c.key, args) : await settle(page, c.key, args, CALL_MS);
        outcomes.push({ key: c.key, args, ...outcome });
        answered(outcome, what);
        if (outcome.dialog) assert.ok(outcome.status === 'resolved' && !outcome.value, `${what}: a dismissed dialog answers false or null`);
        await AFTER[c.key]?.(page, wid);
      }
    }
    await stillAnswers(client, page, `the ${plugin || 'application'} commands`);
  }
  writeFileSync(h.artifact('outcomes.json'), JSON.stringify(outcomes, null, 1));
  assert.deepEqual([...new Set(outcomes.filter((o) => o.dialog).map((o) => o.key))], [...MODAL], 'each dialog was shown');
});

test('a command outside the grant is refused on the service page; other pages are refused every command', opts, async () => {
  const { client, page } = await startOnApp();
  for (const command of ['plugin:window|set_title', 'plugin:shell|execute', 'plugin:window|maximize', 'plugin:app|version ']) {
    assert.deepEqual(await settle(page, command, { title: 'x', program: 'sh' }, CALL_MS),
      { status: 'rejected', value: `Command ${command} not allowed by ACL` });
  }
  const sample = ['plugin:app|version', 'plugin:window|close', 'plugin:dialog|message', 'plugin:process|exit',
    'plugin:shell|open', 'start_desktop_oauth', 'poll_desktop_oauth'];
  const refuses = async (other, where) => {
    for (const command of sample)
      assert.deepEqual(await settle(other, command, { code: 3, message: 'x' }, CALL_MS),
        { status: 'rejected', value: `Command ${command} not allowed by ACL` }, `${command} from ${where}`);
  };

  const since = h.service.reports.length;
  const framed = `${APP_URL}?frame=${encodeURIComponent('https://other.example/')}`;
  await page.navigate(framed);
  const frame = await h.service.waitForReport({ href: 'https://other.example/', top: false }, { since });
  await refuses(h.service.page(frame.pageId), 'a cross-origin frame');

  const top = await h.service.waitForReport({ href: framed, top: true }, { since });
  await h.service.page(top.pageId).navigate('https://other.example/');
  const away = await h.service.waitForReport({ href: 'https://other.example/', top: true }, { since });
  await refuses(h.service.page(away.pageId), 'another site in the window');
  assert.ok(client.running);
});

test('window close ends the client with code 0, whatever the arguments', opts, async () => {
  for (const args of [{}, { label: 5 }]) {
    const { client, page } = await startOnApp();
    settle(page, 'plugin:window|close', args, CALL_MS).catch(() => {});  // the page goes with the window
    assert.deepEqual(await Promise.race([client.exited, sleep(15000).then(() => 'still running')]), { code: 0, signal: null });
  }
});

test('process exit rejects a code that is not an integer and ends with the code it is given', opts, async () => {
  const { client, page } = await startOnApp();
  const wrong = await settle(page, 'plugin:process|exit', { code: 'x' }, CALL_MS);
  answered(wrong, 'exit {code: "x"}');
  assert.equal(wrong.status, 'rejected');
  await stillAnswers(client, page, 'exit {code: "x"}');
  settle(page, 'plugin:process|exit', {}, CALL_MS).catch(() => {});
  assert.deepEqual(await Promise.race([client.exited, sleep(15000).then(() => 'still running')]), { code: 0, signal: null });
});

test('process restart starts the client anew, which answers again', opts, async () => {
  let { client, page } = await startOnApp();
  for (const args of [{}, { code: 'x' }]) {
    const since = h.service.reports.length;
    settle(page, 'plugin:process|restart', args, CALL_MS).catch(() => {});
    const report = await h.service.waitForReport({ href: APP_URL, top: true }, { since, timeout: 60000 });
    page = h.service.page(report.pageId);
    await stillAnswers(client, page, `restart ${JSON.stringify(args)}`);
    assert.equal((await h.session.searchWindows({ pid: client.pid })).length, 1, 'one window after the restart');
  }
});
