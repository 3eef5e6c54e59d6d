// One call per test file sets up the fake service, the proxy and a desktop session for the
// file's tests, ends the programs each test started, and tears everything down afterwards:
//
//   const h = useHarness();
//   test('...', async () => {
//     const client = h.startClient();          // the e2e client, through the proxy
//     const page = await h.service.waitForPage({ host: 'kelvara.test', top: true });
//     ...
//   });
//
// Screenshots and logs go to $KELVARA_E2E_ARTIFACTS (default: tests/e2e/artifacts in the
// build or source tree), one folder per test file; each test ends with a screenshot there.
import { after, afterEach, before, beforeEach } from 'node:test';
import { mkdirSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startProxy } from './proxy.mjs';
import { startService } from './service.mjs';
import { startSession } from './session.mjs';

const E2E_DIR = join(dirname(fileURLToPath(import.meta.url)), '..');

export function artifactsDir(file) {
  const root = process.env.KELVARA_E2E_ARTIFACTS ?? join(E2E_DIR, 'artifacts');
  const dir = join(root, basename(file).replace(/\.test\.m?js$/, ''));
  mkdirSync(dir, { recursive: true });
  return dir;
}

function slug(text) {
  return text.replace(/[^A-Za-z0-9._-]+/g, '-').replace(/^-|-$/g, '').slice(0, 80);
}

// `enabled: false` (e.g. when every test of the file is skipped) starts nothing.
export function useHarness({ file = process.argv[1], session = {}, enabled = true } = {}) {
  const h = {
    service: null,
    proxy: null,
    session: null,
    artifacts: artifactsDir(file),
    // A file path in the artifacts folder.
    artifact(name) {
      return join(h.artifacts, name);
    },
    // Starts a program (default: $KELVARA_E2E_BINARY) in the session, its links opened by
    // the fake browser, its network through the proxy.
    startClient(options = {}) {
      return h.session.startClient({ service: h.service, proxy: h.proxy, ...options });
    },
    async screenshot(name, options) {
      return h.session.screenshot(h.artifact(name.endsWith('.png') ? name : `${name}.png`), options);
    },
  };

  if (!enabled) return h;

  before(async () => {
    h.service = await startService();
    h.proxy = await startProxy(h.service);
    h.session = await startSession(session);
  });

  // A desktop that died (killed from outside, say) is replaced, so one loss fails one test.
  beforeEach(async () => {
    if (h.session?.ended) {
      await h.session.close();
      h.session = await startSession(session);
    }
  });

  afterEach(async (t) => {
    if (!h.session) return;
    try {
      await h.screenshot(`${slug(t.name)}-end`);
    } catch {}
    await Promise.all([...h.session.clients].map((c) => c.kill()));
    h.proxy?.reset();
    h.service?.reset();
  });

  after(async () => {
    await h.session?.close();
    await h.proxy?.close();
    await h.service?.close();
  });

  return h;
}
