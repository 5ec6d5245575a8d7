// The shared end-to-end helpers against the real player: a player started
// again clean after a failed test has an empty library, a new address and
// none of the old process left.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { backendCommand, restartClean, startPlayer, stopPlayer, missingPrerequisite, launchBrowser, browserPath } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const player = process.env.KAVRO_PLAYER ?? join(resolve(here, '..', '..'), 'build', 'kavro-player');

const skip = missingPrerequisite(player, browserPath);
let root = '';
let browser = null;

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-support-'));
  browser = await launchBrowser(browserPath);
});

after(async () => {
  await browser?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

async function trackCount(p) {
  const page = await browser.newPage();
  try {
    await page.goto(p.bridge.url);
    const all = await backendCommand(page, 'library_all_tracks');
    assert.equal(all.ok, true, all.error);
    return all.value.length;
  } finally {
    await page.close();
  }
}

test('restartClean gives a shared player back on an empty library, with a new process and address', { skip: skip ?? false }, async () => {
  const music = join(root, 'music');
  mkdirSync(music);
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-metadata', 'title=Left Behind', join(music, 'a.flac')]);
  const p = await startPlayer(player, join(root, 'shared'), { KAVRO_AUDIO: 'virtual' }, { home: root });
  try {
    const page = await browser.newPage();
    await page.goto(p.bridge.url);
    assert.equal((await backendCommand(page, 'library_scan', { folder: music })).ok, true);
    await page.close();
    assert.equal(await trackCount(p), 1);

    const { proc: old, bridge: oldBridge } = p;
    await restartClean(p);
    assert.notEqual(old.exitCode ?? old.signalCode, null, 'the old process has ended');
    assert.notEqual(p.proc, old);
    assert.notEqual(p.bridge.token, oldBridge.token);
    assert.equal(await trackCount(p), 0, 'nothing of the earlier library is left');
  } finally {
    await stopPlayer(p);
  }
});
