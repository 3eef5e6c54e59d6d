// Start-up of the Kelvara client against WebKitGTK's MiniBrowser on the same page, under the
// e2e desktop (Xvfb + openbox + xcompmgr + dunst in one D-Bus session), through the e2e proxy to
// the fake service's https://kelvara.test/app:
//   - time from spawning the process to that page's DOMContentLoaded,
//   - RSS and PSS of the process tree (the program and every descendant: WebKitWebProcess,
//     WebKitNetworkProcess, ...) once the page has settled.
// One run of each (after one unmeasured warm-up start of each); MiniBrowser also once with its
// web-process sandbox on, as the client runs. Prints a table and writes bench/out/startup.json.
// No thresholds.
//
//   node bench/startup.mjs [--settle-ms N] [--no-warmup] [--no-match-window] [--out FILE]
// Needs KELVARA_E2E_BINARY (the e2e client build) and KELVARA_E2E_CERT_DIR (its certificate).
import { accessSync, constants, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { startProxy } from '../tests/e2e/lib/proxy.mjs';
import { startService } from '../tests/e2e/lib/service.mjs';
import { startSession } from '../tests/e2e/lib/session.mjs';
import { groupMembers, sleep } from '../tests/e2e/lib/util.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const APP_URL = 'https://kelvara.test/app';
const PAGE_TIMEOUT_MS = 60000;

let opts;
try {
  ({ values: opts } = parseArgs({
  options: {
    'settle-ms': { type: 'string', default: '2000' },
    'no-warmup': { type: 'boolean', default: false },
    'no-match-window': { type: 'boolean', default: false },
    out: { type: 'string', default: join(HERE, 'out', 'startup.json') },
  },
  }));
} catch (err) {
  fail(`${err.message}\nusage: node bench/startup.mjs [--settle-ms N] [--no-warmup] [--no-match-window] [--out FILE]`);
}
const settleMs = Number(opts['settle-ms']);
if (!Number.isFinite(settleMs) || settleMs < 0) fail(`--settle-ms: not a duration: ${opts['settle-ms']}`);

const binary = process.env.KELVARA_E2E_BINARY;
if (!binary) fail('KELVARA_E2E_BINARY is not set (the e2e build of the client; bench/startup.sh sets it)');
if (!process.env.KELVARA_E2E_CERT_DIR) fail('KELVARA_E2E_CERT_DIR is not set (the certificate the client trusts)');
for (const program of [binary, MINIBROWSER]) {
  try {
    accessSync(program, constants.X_OK);
  } catch (err) {
    fail(`cannot run ${program}: ${err.code ?? err.message}`);
  }
}

function fail(message) {
  console.error(`startup: ${message}`);
  process.exit(2);
}

// Wall-clock milliseconds since the epoch with sub-millisecond resolution: the same clock
// (CLOCK_REALTIME) as a page's performance.timeOrigin.
const now = () => performance.timeOrigin + performance.now();

// /proc/<pid>/stat: {ppid, pgrp, state, comm}.
function procStat(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const comm = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { state: fields[0], ppid: Number(fields[1]), pgrp: Number(fields[2]), comm };
}

// The live processes of a tree: `root`, its descendants, and whatever is left in its process
// group (a child whose parent exited is re-parented away from the tree but stays in the group).
function processTree(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const { ppid, state } = procStat(entry);
      if (state === 'Z' || state === 'X') continue;
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const seen = new Set();
  const queue = [root];
  while (queue.length) {
    const pid = queue.shift();
    if (seen.has(pid)) continue;
    seen.add(pid);
    queue.push(...(children.get(pid) ?? []));
  }
  for (const pid of groupMembers(root)) seen.add(pid);
  return [...seen].sort((a, b) => a - b);
}

// Rss and Pss (kB) of one process from /proc/<pid>/smaps_rollup; null when it is gone.
function memoryOf(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? NaN);
    const { comm } = procStat(pid);
    const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
    return { pid, comm, exe: cmdline[0] ?? comm, rssKb: field('Rss'), pssKb: field('Pss') };
  } catch {
    return null;
  }
}

function treeMemory(root) {
  const processes = processTree(root).map(memoryOf).filter(Boolean);
  const sum = (key) => processes.reduce((total, p) => total + p[key], 0);
  return { rssKb: sum('rssKb'), pssKb: sum('pssKb'), processes };
}

// What the page's navigation timing says, in its own time (ms since performance.timeOrigin).
function pageTiming() {
  const nav = performance.getEntriesByType('navigation')[0];
  return {
    timeOrigin: performance.timeOrigin,
    now: performance.now(),
    nav: nav
      ? {
          startTime: nav.startTime,
          fetchStart: nav.fetchStart,
          connectStart: nav.connectStart,
          requestStart: nav.requestStart,
          responseStart: nav.responseStart,
          responseEnd: nav.responseEnd,
          domInteractive: nav.domInteractive,
          domContentLoadedEventStart: nav.domContentLoadedEventStart,
          domContentLoadedEventEnd: nav.domContentLoadedEventEnd,
          loadEventEnd: nav.loadEventEnd,
        }
      : null,
    // Anything else the page loaded before it settled (e.g. scripts a shell injects).
    resources: performance.getEntriesByType('resource').map((r) => ({
      name: r.name.slice(0, 200),
      initiatorType: r.initiatorType,
      startTime: r.startTime,
      responseEnd: r.responseEnd,
    })),
    legacy: {
      navigationStart: performance.timing.navigationStart,
      domContentLoadedEventStart: performance.timing.domContentLoadedEventStart,
    },
  };
}

// Starts one program, waits for the /app page's DOMContentLoaded and for the page to settle,
// takes the tree's memory and ends the program.
// `resizeTo` ({width, height}): the window is given that size once the page has loaded.
async function measure(ctx, { name, binary: file, args }, { resizeTo } = {}) {
  const { service, proxy, session } = ctx;
  const since = service.reports.length;
  const profile = session.makeProfile({ service });
  const spawnedAt = now();
  const client = session.startClient({ binary: file, args, profile, proxy, service });
  const spawnReturnedAt = now();
  try {
    const report = await Promise.race([
      service.waitForReport({ href: APP_URL, top: true }, { since, timeout: PAGE_TIMEOUT_MS }),
      client.exited.then((status) => {
        throw new Error(`${name} exited before ${APP_URL} loaded: ${JSON.stringify(status)}\n${client.stderr.slice(-2000)}`);
      }),
    ]);
    const timing = await service.page(report.pageId).run(pageTiming);
    const t = timing.nav ?? { startTime: 0, domContentLoadedEventStart: timing.legacy.domContentLoadedEventStart - timing.legacy.navigationStart };
    // Absolute (epoch ms) moments of the page, on the page's clock.
    const navigationStartAt = timing.timeOrigin + t.startTime;
    const responseEndAt = timing.timeOrigin + t.responseEnd;
    const domContentLoadedAt = timing.timeOrigin + t.domContentLoadedEventStart;
    let settleFrom = domContentLoadedAt;
    if (resizeTo) {
      const wid = await session.findWindow({ pid: client.pid });
      await session.windowSize(wid, resizeTo.width, resizeTo.height);
      settleFrom = now();
    }
    // Settle: `settleMs` after DOMContentLoaded (or the resize) by our clock.
    await sleep(Math.max(0, settleFrom + settleMs - now()));
    const memory = treeMemory(client.pid);
    const memoryAt = now();
    const windows = [];
    for (const wid of await session.searchWindows({ pid: client.pid }).catch(() => [])) {
      const g = await session.innerGeometry(wid).catch(() => null);
      if (g) windows.push({ width: g.width, height: g.height });
    }
    return {
      name,
      binary: file,
      args,
      pid: client.pid,
      spawnedAt,
      spawnCallMs: spawnReturnedAt - spawnedAt,
      // The headline: spawn to the /app page's DOMContentLoaded.
      startupMs: domContentLoadedAt - spawnedAt,
      // Spawn to the start of the /app navigation (the client shows its start page first).
      navigationStartMs: navigationStartAt - spawnedAt,
      responseEndMs: t.responseEnd === undefined ? null : responseEndAt - spawnedAt,
      // Cross-check on the service's clock: the report the page posts at DOMContentLoaded.
      reportReceivedMs: report.receivedAt - spawnedAt,
      memoryAfterDomContentLoadedMs: memoryAt - domContentLoadedAt,
      resizedTo: resizeTo ?? null,
      timing,
      userAgent: report.userAgent,
      windows,
      ...memory,
    };
  } finally {
    await client.kill();
  }
}

function ratio(a, b) {
  return b ? a / b : null;
}

function table(rows) {
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => String(r[i]).length)));
  return rows.map((r) => r.map((cell, i) => (i === 0 ? String(cell).padEnd(widths[i]) : String(cell).padStart(widths[i]))).join('  ')).join('\n');
}

async function main() {
  const ctx = {};
  ctx.service = await startService();
  ctx.proxy = await startProxy(ctx.service);
  ctx.session = await startSession();
  const subjects = [
    { name: 'client', binary, args: [] },
    { name: 'MiniBrowser', binary: MINIBROWSER, args: ['--ignore-tls-errors', APP_URL] },
    // The client runs its web process in WebKit's bubblewrap sandbox; MiniBrowser does only
    // when asked. For reference, not part of the ratios.
    { name: 'MiniBrowser --enable-sandbox', binary: MINIBROWSER, args: ['--ignore-tls-errors', '--enable-sandbox', APP_URL] },
  ];
  const results = {};
  const warmup = {};
  try {
    // One start of each first, so that every measured start finds the shared libraries
    // (WebKit, GTK, ...) in the page cache, whichever runs first. Kept in the JSON only.
    // MiniBrowser's windows are given the client's window size (the web process's backing
    // store and layout follow it) unless --no-match-window.
    const run = async (s, clientResult) =>
      measure(ctx, s, { resizeTo: s.name === 'client' || opts['no-match-window'] ? undefined : clientResult.windows[0] });
    if (!opts['no-warmup']) for (const s of subjects) warmup[s.name] = await run(s, warmup.client);
    for (const s of subjects) results[s.name] = await run(s, results.client);
  } finally {
    await ctx.session.close();
    await ctx.proxy.close();
    await ctx.service.close();
  }

  const c = results.client;
  const m = results.MiniBrowser;
  const sb = results['MiniBrowser --enable-sandbox'];
  const ratios = {
    startup: ratio(c.startupMs, m.startupMs),
    rss: ratio(c.rssKb, m.rssKb),
    pss: ratio(c.pssKb, m.pssKb),
  };
  const sandboxRatios = {
    startup: ratio(c.startupMs, sb.startupMs),
    rss: ratio(c.rssKb, sb.rssKb),
    pss: ratio(c.pssKb, sb.pssKb),
  };
  const mib = (kb) => (kb / 1024).toFixed(1);
  const ms = (v) => (v === null ? '-' : v.toFixed(0));
  const size = (r) => r.windows.map((w) => `${w.width}x${w.height}`).join(' ') || '-';
  const x = (v) => (v === null ? '-' : v.toFixed(2));
  console.log(
    table([
      ['', 'client', 'MiniBrowser', 'client/MiniBrowser', 'MiniBrowser sandboxed', 'client/sandboxed'],
      ['start -> DOMContentLoaded (ms)', ms(c.startupMs), ms(m.startupMs), x(ratios.startup), ms(sb.startupMs), x(sandboxRatios.startup)],
      ['  start -> /app navigation (ms)', ms(c.navigationStartMs), ms(m.navigationStartMs), '', ms(sb.navigationStartMs), ''],
      ['  start -> /app response end (ms)', ms(c.responseEndMs), ms(m.responseEndMs), '', ms(sb.responseEndMs), ''],
      ['  start -> report at service (ms)', ms(c.reportReceivedMs), ms(m.reportReceivedMs), '', ms(sb.reportReceivedMs), ''],
      ['tree RSS (MiB)', mib(c.rssKb), mib(m.rssKb), x(ratios.rss), mib(sb.rssKb), x(sandboxRatios.rss)],
      ['tree PSS (MiB)', mib(c.pssKb), mib(m.pssKb), x(ratios.pss), mib(sb.pssKb), x(sandboxRatios.pss)],
      ['processes', c.processes.length, m.processes.length, '', sb.processes.length, ''],
      ['window', size(c), size(m), '', size(sb), ''],
    ]),
  );
  for (const r of [c, m, sb]) {
    console.log(`\n${r.name}: ${r.processes.map((p) => `${p.comm}[${p.pid}] rss ${mib(p.rssKb)} pss ${mib(p.pssKb)}`).join(', ')}`);
  }
  if (!opts['no-warmup']) {
    console.log(`\nwarm-up starts (ms to DOMContentLoaded): ${Object.values(warmup).map((r) => `${r.name} ${ms(r.startupMs)}`).join(', ')}`);
  }

  const out = {
    date: new Date().toISOString(),
    url: APP_URL,
    settleMs,
    matchWindow: !opts['no-match-window'],
    method:
      'startupMs = performance.timeOrigin + navigation domContentLoadedEventStart of the /app page (read in the page) ' +
      'minus the wall-clock time just before spawn (both CLOCK_REALTIME); memory = sum of Rss/Pss from ' +
      '/proc/<pid>/smaps_rollup over the program, its descendants and its process group, settleMs after DOMContentLoaded',
    ratios,
    sandboxRatios,
    client: c,
    miniBrowser: m,
    miniBrowserSandboxed: sb,
    warmup: Object.values(warmup),
  };
  mkdirSync(dirname(opts.out), { recursive: true });
  writeFileSync(opts.out, `${JSON.stringify(out, null, 2)}\n`);
  console.log(`\nwrote ${opts.out}`);
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(`startup: ${err?.stack ?? err}`);
    process.exit(1);
  },
);
