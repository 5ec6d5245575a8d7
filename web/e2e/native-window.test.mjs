// End-to-end check of the player in its own window: on a virtual X display
// (Xvfb) `build/kavro-player` opens its WebKitGTK window on the page, the
// page paints, and a screenshot of the screen goes to
// e2e/artifacts/native-window.png. Skipped where Xvfb, ffmpeg's X11 capture
// or a player with a native window is missing. KAVRO_NATIVE_DATA names an
// XDG_DATA_HOME to start on instead of an empty one (a library seeded by
// build/bench/bench_seed_library, to time the start with a large library).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, chmodSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { waitFor, stopPlayer } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');
const artifacts = join(here, 'artifacts');
const SCREEN = { width: 1400, height: 900 };

function missingPrerequisite() {
  if (!existsSync(player)) return `${player} is not built`;
  if (!existsSync('/usr/bin/Xvfb')) return 'Xvfb is not installed';
  try {
    const devices = execFileSync('ffmpeg', ['-hide_banner', '-devices'], { encoding: 'utf8' });
    if (!devices.includes('x11grab')) return 'ffmpeg cannot capture an X11 screen';
  } catch {
    return 'ffmpeg is not installed';
  }
  const help = execFileSync(player, ['--help'], { encoding: 'utf8' });
  if (!help.includes('--browser')) return `${player} has no native window`;
  return null;
}

const skip = missingPrerequisite();
let xvfb = null;
let display = '';
let proc = null;
let root = '';
let output = '';
let startedAt = 0;

/** Starts Xvfb on a free display and returns its name (":N"). */
function startXvfb() {
  return new Promise((resolvePromise, reject) => {
    xvfb = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolvePromise(`:${text.trim()}`);
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
}

/**
 * One RGB(A) PNG decoded far enough to count the distinct colours inside a
 * region of it ({x0, y0, x1, y1}).
 */
function distinctColours(file, region) {
  const bytes = readFileSync(file);
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 3;
  const idat = [];
  while (offset < bytes.length) {
    const len = bytes.readUInt32BE(offset);
    const type = bytes.toString('latin1', offset + 4, offset + 8);
    const data = bytes.subarray(offset + 8, offset + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      channels = data[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    offset += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const prev = Buffer.alloc(stride);
  const row = Buffer.alloc(stride);
  const colours = new Set();
  for (let y = 0; y < height; y++) {
    const base = y * (stride + 1);
    const filter = raw[base];
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? row[x - channels] : 0;
      const b = prev[x];
      const c = x >= channels ? prev[x - channels] : 0;
      const v = raw[base + 1 + x];
      let out = v;
      if (filter === 1) out = v + a;
      else if (filter === 2) out = v + b;
      else if (filter === 3) out = v + ((a + b) >> 1);
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        out = v + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
      }
      row[x] = out & 255;
    }
    if (y >= region.y0 && y < region.y1) {
      for (let x = region.x0 * channels; x < Math.min(stride, region.x1 * channels); x += channels * 3) {
        colours.add(row.readUIntBE(x, 3));
      }
    }
    row.copy(prev);
  }
  return colours.size;
}

function screenshot(file) {
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', `${SCREEN.width}x${SCREEN.height}`,
    '-i', display, '-frames:v', '1', file], { stdio: 'ignore' });
}

before(async () => {
  if (skip) return;
  display = await startXvfb();
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-native-'));
  const data = process.env.KAVRO_NATIVE_DATA ?? join(root, 'data');
  const runtime = join(root, 'runtime');
  if (!process.env.KAVRO_NATIVE_DATA) mkdirSync(data);
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  mkdirSync(artifacts, { recursive: true });
  startedAt = Date.now();
  proc = spawn(player, ['--port', '0'], {
    env: { ...process.env, DISPLAY: display, WAYLAND_DISPLAY: '', XDG_DATA_HOME: data, XDG_RUNTIME_DIR: runtime, HOME: root, KAVRO_AUDIO: 'virtual' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
});

after(async () => {
  await stopPlayer({ proc });
  xvfb?.kill('SIGTERM');
  if (root) rmSync(root, { recursive: true, force: true });
});

test('the player opens its own window on the page and paints it', { skip: skip ?? false }, async () => {
  const shot = join(artifacts, 'native-window.png');
  // Below the menu bar the window is one colour until the page paints: its
  // sidebar (the library's views) sits at the left, away from the pointer in
  // the middle of the screen.
  const sidebar = { x0: 80, y0: 140, x1: 600, y1: 800 };
  const painted = await waitFor(
    () => {
      if (proc.exitCode !== null) throw new Error(`the player ended:\n${output}`);
      screenshot(shot);
      return distinctColours(shot, sidebar) > 8 ? Date.now() : null;
    },
    // A software-drawn WebKit window on a busy machine may take minutes.
    120_000,
    'a painted window',
  );
  const library = process.env.KAVRO_NATIVE_DATA ? `library in ${process.env.KAVRO_NATIVE_DATA}` : 'empty library';
  console.log(`native window painted ${painted - startedAt} ms after the start (${library}, under Xvfb)`);
  assert.ok(statSync(shot).size > 0);
  assert.doesNotMatch(output, /no window of its own/);
  // A seeded library (KAVRO_NATIVE_DATA) has no files behind it: only a
  // command the page asks for and the player lacks counts here.
  assert.doesNotMatch(output, /Command \S+ not found/i);
  // The token went to the window, never to a command line or the output.
  const bridge = JSON.parse(readFileSync(join(root, 'runtime', 'kavro-player', 'bridge.json'), 'utf8'));
  const token = new URL(bridge.url).hash.slice(3);
  assert.ok(token.length > 0);
  const cmdline = readFileSync(`/proc/${proc.pid}/cmdline`, 'latin1');
  assert.ok(!cmdline.includes(token));
});

test('a library that cannot open is reported, also with a window on its way', { skip: skip ?? false }, async () => {
  // The window opens while the library does: a library that fails must still
  // end the start with its reason, serve nothing and leave no bridge.json.
  const home = mkdtempSync(join(tmpdir(), 'kavro-e2e-native-fail-'));
  const runtime = join(home, 'runtime');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  const dataIsAFile = join(home, 'data');
  writeFileSync(dataIsAFile, 'not a directory');
  let out = '';
  let err = '';
  const failing = spawn(player, ['--port', '0'], {
    env: { ...process.env, DISPLAY: display, WAYLAND_DISPLAY: '', XDG_DATA_HOME: dataIsAFile, XDG_RUNTIME_DIR: runtime, HOME: home, KAVRO_AUDIO: 'virtual' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  failing.stdout.on('data', (d) => (out += d));
  failing.stderr.on('data', (d) => (err += d));
  try {
    const ended = await waitFor(() => (failing.exitCode !== null ? { code: failing.exitCode } : null), 60_000, 'the failing player to end');
    assert.equal(ended.code, 1, err);
    assert.match(err, new RegExp(`Failed to setup app: failed to open library db at ${dataIsAFile}/`));
    assert.equal(out, '', 'no address: nothing was served');
    assert.ok(!existsSync(join(runtime, 'kavro-player', 'bridge.json')));
  } finally {
    if (failing.exitCode === null) failing.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }
});
