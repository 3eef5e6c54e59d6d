// Small helpers shared by the e2e library: waiting, running programs, temporary folders.
import { execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` (sync or async) until it returns a truthy value, which is returned.
// A probe that throws counts as "not yet"; its last error is reported on time-out.
// A probe that throws an error marked `fatal` ends the wait at once.
export async function waitFor(probe, { timeout = 15000, interval = 100, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      last = value;
    } catch (err) {
      if (err?.fatal) throw err;
      last = err;
    }
    if (Date.now() >= deadline) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${timeout} ms waiting for ${message} (last: ${detail})`);
    }
    await sleep(interval);
  }
}

// Runs a program; resolves with {stdout, stderr} or rejects with an error naming the command.
export function run(file, args = [], { env, timeout = 30000, input, encoding = 'utf8' } = {}) {
  return new Promise((resolve, reject) => {
    const child = execFile(file, args, { env, timeout, encoding, maxBuffer: 256 << 20 }, (err, stdout, stderr) => {
      if (err) {
        err.message = `${file} ${args.join(' ')}: ${err.message}${stderr ? `\n${stderr}` : ''}`;
        err.stdout = stdout;
        err.stderr = stderr;
        reject(err);
      } else {
        resolve({ stdout, stderr });
      }
    });
    if (input !== undefined) child.stdin.end(input);
  });
}

// A fresh folder under the system temporary folder; `remove()` deletes it unless
// KELVARA_E2E_KEEP is set (to look at logs and screenshots after a run).
// Removes a folder tree, first detaching what is mounted inside it (the document portal
// mounts a FUSE file system in XDG_RUNTIME_DIR/doc, and a killed portal leaves it behind).
export function removeTree(path) {
  let mounts = [];
  try {
    mounts = readFileSync('/proc/mounts', 'utf8')
      .split('\n')
      .map((line) => line.split(' ')[1]?.replace(/\\040/g, ' '))
      .filter((mp) => mp && mp.startsWith(`${path}/`));
  } catch {}
  for (const mp of mounts.reverse()) {
    for (const tool of ['fusermount3', 'fusermount', 'umount']) {
      try {
        execFileSync(tool, tool === 'umount' ? ['-l', mp] : ['-u', '-z', mp], { stdio: 'ignore' });
        break;
      } catch {}
    }
  }
  rmSync(path, { recursive: true, force: true });
}

// Folders not yet removed are removed when the test process exits, however it exits.
const liveDirs = new Set();
export function tempDir(prefix) {
  const path = mkdtempSync(join(tmpdir(), `kelvara-e2e-${prefix}-`));
  liveDirs.add(path);
  return {
    path,
    remove() {
      liveDirs.delete(path);
      if (!process.env.KELVARA_E2E_KEEP) removeTree(path);
    },
  };
}

// Process groups started by the harness: killed when the test process exits, however it exits.
const liveGroups = new Set();
export function trackGroup(pgid) {
  liveGroups.add(pgid);
}
export function untrackGroup(pgid) {
  liveGroups.delete(pgid);
}
// Live (non-zombie) members of a process group, from /proc.
export function groupMembers(pgid) {
  const members = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === pgid && fields[0] !== 'Z' && fields[0] !== 'X') members.push(Number(entry));
  }
  return members;
}
export function groupAlive(pgid) {
  return groupMembers(pgid).length > 0;
}
function killAllGroups() {
  for (const pgid of liveGroups) {
    try {
      process.kill(-pgid, 'SIGKILL');
    } catch {}
  }
  liveGroups.clear();
}
process.on('exit', () => {
  killAllGroups();
  if (process.env.KELVARA_E2E_KEEP) return;
  for (const path of liveDirs) {
    try {
      removeTree(path);
    } catch {}
  }
});
for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143], ['SIGHUP', 129]]) {
  process.on(signal, () => {
    killAllGroups();
    process.exit(code);
  });
}

// Ends a process group: SIGTERM, then SIGKILL after `grace` ms; resolves once the group is empty.
export async function killGroup(pgid, { grace = 3000 } = {}) {
  if (!pgid) return;
  try {
    process.kill(-pgid, 'SIGTERM');
  } catch {}
  const deadline = Date.now() + grace;
  while (groupAlive(pgid) && Date.now() < deadline) await sleep(50);
  if (groupAlive(pgid)) {
    try {
      process.kill(-pgid, 'SIGKILL');
    } catch {}
    const hard = Date.now() + 2000;
    while (groupAlive(pgid) && Date.now() < hard) await sleep(50);
  }
  untrackGroup(pgid);
}
