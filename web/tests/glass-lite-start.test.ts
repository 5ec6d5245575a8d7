// The glass-lite attribute at start: a native host's answer is taken as it is;
// otherwise the WebGL probe's stored answer is used before the first paint and
// checked again once the page is drawn.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyGlassLiteAtStart } from '../src/lib/theme';
import type { KeyValueStore } from '../src/lib/storage';

const KEY = 'kavro-player-draws-without-gpu';

function memoryStore(initial: Record<string, string>): KeyValueStore & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    getItem: (k) => data[k] ?? null,
    setItem: (k, v) => void (data[k] = v),
    removeItem: (k) => void delete data[k],
  };
}

let probes = 0;
let hasGpu = false;
const dataset: Record<string, string> = {};

beforeEach(() => {
  vi.useFakeTimers();
  probes = 0;
  for (const k of Object.keys(dataset)) delete dataset[k];
  const renderer = () => (hasGpu ? 'Mesa Intel(R) UHD Graphics' : 'llvmpipe (LLVM 15.0.6, 256 bits)');
  vi.stubGlobal('document', {
    documentElement: { dataset },
    createElement: () => ({
      getContext: () => {
        probes += 1;
        return {
          getExtension: (name: string) => (name === 'WEBGL_debug_renderer_info' ? { UNMASKED_RENDERER_WEBGL: 1 } : null),
          getParameter: renderer,
        };
      },
    }),
  });
  vi.stubGlobal('requestAnimationFrame', (fn: () => void) => setTimeout(fn, 16));
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('glass lite at start', () => {
  it('probes before the first paint only when no answer is stored, and stores it', () => {
    hasGpu = false;
    const store = memoryStore({});
    applyGlassLiteAtStart(store);
    expect(probes).toBe(1);
    expect(dataset.glassLite).toBe('on');
    expect(store.data[KEY]).toBe('1');
    vi.runAllTimers();
    expect(probes).toBe(1);
  });

  it.each([
    { host: 'software', stored: '0', lite: 'on' },
    { host: 'hardware', stored: '1', lite: 'off' },
  ])('takes a native host\'s answer ($host) over the stored one, without probing', ({ host, stored, lite }) => {
    hasGpu = host === 'software';
    dataset.hostDrawing = host;
    const store = memoryStore({ [KEY]: stored });
    applyGlassLiteAtStart(store);
    vi.runAllTimers();
    expect(probes).toBe(0);
    expect(dataset.glassLite).toBe(lite);
    expect(store.data[KEY]).toBe(stored);
  });

  it.each([
    { stored: '0', gpuNow: true, first: 'off', after: 'off', storedAfter: '0' },
    { stored: '1', gpuNow: false, first: 'on', after: 'on', storedAfter: '1' },
    // The machine changed since the last start: the page follows once drawn.
    { stored: '0', gpuNow: false, first: 'off', after: 'on', storedAfter: '1' },
    { stored: '1', gpuNow: true, first: 'on', after: 'off', storedAfter: '0' },
  ])('uses the stored answer $stored first and the probe once drawn', ({ stored, gpuNow, first, after, storedAfter }) => {
    hasGpu = gpuNow;
    const store = memoryStore({ [KEY]: stored });
    applyGlassLiteAtStart(store);
    expect(probes).toBe(0);
    expect(dataset.glassLite).toBe(first);
    vi.runAllTimers();
    expect(probes).toBe(1);
    expect(dataset.glassLite).toBe(after);
    expect(store.data[KEY]).toBe(storedAfter);
  });
});
