// Themes, the glass look and the theme change with its circular reveal.

import { THEME_IDS, type ThemeId, type GlassMode, type KeyValueStore, browserStore, writeSetting } from './storage';

export interface ThemeInfo {
  id: ThemeId;
  name: string;
  shade: 'light' | 'dark';
}

export const THEMES: readonly ThemeInfo[] = [
  { id: 'kavro-light', name: 'KAVRO Light', shade: 'light' },
  { id: 'kavro-dark', name: 'KAVRO Dark', shade: 'dark' },
  { id: 'light', name: 'Daylight', shade: 'light' },
  { id: 'dark', name: 'Midnight', shade: 'dark' },
  { id: 'spotify', name: 'Spotify Green', shade: 'dark' },
  { id: 'ableton', name: 'Ableton Grey', shade: 'light' },
  { id: 'graphite', name: 'Graphite Teal', shade: 'dark' },
  { id: 'apple', name: 'Apple Classic', shade: 'light' },
  { id: 'macos27-light', name: 'macOS 27 Light', shade: 'light' },
  { id: 'macos27-dark', name: 'macOS 27 Dark', shade: 'dark' },
];

export function isThemeId(id: unknown): id is ThemeId {
  return (THEME_IDS as readonly unknown[]).includes(id);
}

export function themeShade(id: ThemeId): 'light' | 'dark' {
  return THEMES.find((t) => t.id === id)?.shade ?? 'light';
}

const PARTNERS: Partial<Record<ThemeId, ThemeId>> = {
  'kavro-light': 'kavro-dark',
  'kavro-dark': 'kavro-light',
  'macos27-light': 'macos27-dark',
  'macos27-dark': 'macos27-light',
};

/** The light or dark counterpart of a theme, or null when it has none. */
export function themePartner(id: ThemeId): ThemeId | null {
  return PARTNERS[id] ?? null;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface RevealGeometry {
  x: number;
  y: number;
  radius: number;
}

/**
 * Where the reveal circle starts and how far it must grow: the centre of the
 * origin element (the window's centre without one, or when it has no size),
 * clamped into the window, and the distance to the farthest corner, rounded up.
 */
export function revealGeometry(origin: Rect | null, viewport: { width: number; height: number }): RevealGeometry {
  let x = viewport.width / 2;
  let y = viewport.height / 2;
  if (origin && origin.width > 0 && origin.height > 0) {
    x = origin.left + origin.width / 2;
    y = origin.top + origin.height / 2;
  }
  x = Math.min(Math.max(x, 0), viewport.width);
  y = Math.min(Math.max(y, 0), viewport.height);
  const dx = Math.max(x, viewport.width - x);
  const dy = Math.max(y, viewport.height - y);
  return { x, y, radius: Math.ceil(Math.hypot(dx, dy)) };
}

export const REVEAL_MS = 520;
export const REVEAL_EASING = 'cubic-bezier(0.4, 0, 0.2, 1)';

// ---------------------------------------------------------------------------
// Applying to the document

function root(): HTMLElement {
  return document.documentElement;
}

export function currentTheme(): ThemeId {
  const id = root().dataset.theme;
  return isThemeId(id) ? id : 'kavro-light';
}

type ThemeListener = (id: ThemeId) => void;
const themeListeners = new Set<ThemeListener>();

/** Lets reactive code follow theme changes made through this module. */
export function onThemeChange(listener: ThemeListener): () => void {
  themeListeners.add(listener);
  return () => themeListeners.delete(listener);
}

/** Sets the theme at once and stores it. */
export function applyTheme(id: ThemeId): void {
  root().dataset.theme = id;
  writeSetting(browserStore(), 'theme', id);
  for (const l of themeListeners) l(id);
}

let runningReveals = 0;

interface ViewTransitionLike {
  ready: Promise<void>;
  finished: Promise<void>;
}

/** Changes the theme, revealing the new look in a growing circle from the origin. */
export function switchTheme(id: ThemeId, origin?: Element | null): void {
  if (id === currentTheme()) return;
  const rect = origin ? origin.getBoundingClientRect() : null;
  const geometry = revealGeometry(rect, { width: window.innerWidth, height: window.innerHeight });
  const doc = document as Document & { startViewTransition?: (update: () => void) => ViewTransitionLike };
  const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
  if (reduced || typeof doc.startViewTransition !== 'function') {
    applyTheme(id);
    return;
  }
  runningReveals += 1;
  root().setAttribute('data-theme-reveal', 'on');
  const done = () => {
    runningReveals -= 1;
    if (runningReveals <= 0) {
      runningReveals = 0;
      root().removeAttribute('data-theme-reveal');
    }
  };
  let transition: ViewTransitionLike;
  try {
    transition = doc.startViewTransition.call(doc, () => applyTheme(id));
  } catch {
    done();
    applyTheme(id);
    return;
  }
  transition.ready
    .then(() => {
      root().animate(
        {
          clipPath: [
            `circle(0px at ${geometry.x}px ${geometry.y}px)`,
            `circle(${geometry.radius}px at ${geometry.x}px ${geometry.y}px)`,
          ],
        },
        { duration: REVEAL_MS, easing: REVEAL_EASING, pseudoElement: '::view-transition-new(root)' },
      );
    })
    .catch(() => {});
  transition.finished.then(done, done);
}

// ---------------------------------------------------------------------------
// Glass

export function applyGlassAttribute(mode: GlassMode): void {
  root().dataset.glass = mode;
}

/**
 * Whether the browser draws without a graphics processor: a WebGL context
 * that must not fall back to software is then refused. Blurring what lies
 * behind a large surface costs a software renderer a fraction of a second on
 * every scrolled frame.
 */
export function drawsWithoutGpu(): boolean {
  try {
    const canvas = document.createElement('canvas');
    const gl = (canvas.getContext('webgl2', { failIfMajorPerformanceCaveat: true }) ??
      canvas.getContext('webgl', { failIfMajorPerformanceCaveat: true })) as WebGLRenderingContext | null;
    if (!gl) return true;
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const renderer = info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) : '';
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    return /swiftshader|llvmpipe|softpipe|software/i.test(renderer);
  } catch {
    return true;
  }
}

/**
 * Turns the heavy backdrop effects off (data-glass-lite="on") when drawing
 * has no graphics processor or the user asks for less transparency; the
 * latter is followed while the page is open. Returns a setter for a later
 * answer about the graphics processor.
 */
export function applyGlassLite(noGpu: boolean): (noGpu: boolean) => void {
  const query = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-transparency: reduce)') : null;
  const apply = () => (root().dataset.glassLite = noGpu || query?.matches === true ? 'on' : 'off');
  apply();
  query?.addEventListener('change', apply);
  return (next) => {
    noGpu = next;
    apply();
  };
}

// The last probe's answer: the probe opens a WebGL context, which costs a
// start a tenth of a second or more (far more on a software renderer).
const GPU_PROBE_KEY = 'kavro-player-draws-without-gpu';

/**
 * Sets the glass-lite attribute before the first paint. A native window that
 * knows how its display draws says so on the root element
 * (data-host-drawing="software" or "hardware"): its web engine hides the
 * renderer's name from the WebGL probe, so that answer is taken as it is.
 * Otherwise from the answer a previous start stored, probed again once the
 * page is drawn (a changed answer is applied then), or probed now on the
 * first start.
 */
export function applyGlassLiteAtStart(store: KeyValueStore | null): void {
  const host = root().dataset.hostDrawing;
  if (host === 'software' || host === 'hardware') {
    applyGlassLite(host === 'software');
    return;
  }
  let known: boolean | null = null;
  try {
    const raw = store?.getItem(GPU_PROBE_KEY) ?? null;
    known = raw === '1' ? true : raw === '0' ? false : null;
  } catch {
    known = null;
  }
  const remember = (v: boolean) => {
    try {
      store?.setItem(GPU_PROBE_KEY, v ? '1' : '0');
    } catch {
      /* probed again next time */
    }
  };
  if (known === null) {
    const noGpu = drawsWithoutGpu();
    applyGlassLite(noGpu);
    remember(noGpu);
    return;
  }
  const update = applyGlassLite(known);
  afterFirstPaint(() => {
    const noGpu = drawsWithoutGpu();
    remember(noGpu);
    if (noGpu !== known) update(noGpu);
  });
}

/** Runs `fn` once the page has painted and the start-up work has had its turn. */
function afterFirstPaint(fn: () => void): void {
  if (typeof requestAnimationFrame !== 'function') {
    setTimeout(fn, 0);
    return;
  }
  requestAnimationFrame(() => setTimeout(fn, 1000));
}

/** Stores the glass mode, sets the attribute and refreshes the cover haze. */
export function setGlassMode(mode: GlassMode): void {
  writeSetting(browserStore(), 'glass', mode);
  applyGlassAttribute(mode);
  refreshGlassCover();
}

let coverSource: (() => string | null) | null = null;

/** Sets the haze behind the glass surfaces to an image address, or none. */
export function setGlassCover(url: string | null): void {
  root().style.setProperty('--glass-cover', url ? `url("${cssEscape(url)}")` : 'none');
}

function refreshGlassCover(): void {
  setGlassCover(coverSource ? coverSource() : null);
}

/**
 * Makes the haze follow the now-playing cover: the cover image is the first
 * element inside the now-playing area that carries `data-np-cover`; it is
 * re-read whenever the area's content or that image's source changes.
 */
export function followNowPlayingCover(area: HTMLElement): { destroy(): void } {
  coverSource = () => {
    const img = area.querySelector<HTMLImageElement>('img[data-np-cover]');
    const src = img?.getAttribute('src');
    return src ? src : null;
  };
  refreshGlassCover();
  const observer = new MutationObserver(() => refreshGlassCover());
  observer.observe(area, { subtree: true, childList: true, attributes: true, attributeFilter: ['src'] });
  return {
    destroy() {
      observer.disconnect();
      coverSource = null;
      refreshGlassCover();
    },
  };
}

export function cssEscape(text: string): string {
  return text.replace(/["\\\n\r]/g, (c) => (c === '\n' ? '\\a ' : c === '\r' ? '\\d ' : '\\' + c));
}
