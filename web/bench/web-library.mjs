// Browser benchmark of the library views at 1k, 10k and 100k tracks: time
// from opening Songs to the first painted rows, frame times while scrolling,
// per-keystroke search latency and the page's node count. The page is the
// production build; the back end is a generated library answered in the
// browser driver (bench/mock-backend.mjs).
//
//   cd web && npm run build && node bench/web-library.mjs [sizes…]
import { chromium } from 'playwright-core';
import { routeMockBackend, ORIGIN } from './mock-backend.mjs';

const browserPath = process.env.KAVRO_CHROMIUM ?? '/usr/bin/chromium';
const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
const SIZES = sizes.length ? sizes : [1_000, 10_000, 100_000];

// The search box commits its text this long after the last keystroke
// (SEARCH_DEBOUNCE_MS in src/lib/library/debounce.ts). A keystroke's own paint
// is the "keystroke → next frame" figure; the list is filtered and painted
// only after the debounce, so "last keystroke → list updated" includes it.
const SEARCH_DEBOUNCE_MS = 120;

function pct(list, p) {
  if (!list.length) return NaN;
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}
const ms = (v) => `${v.toFixed(1)} ms`;

async function metrics(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
}

async function run(browser, n) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  await routeMockBackend(page, n);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  // Software rasterisation of the glass look's backdrop blur costs far more
  // than the list itself on a machine without a GPU; measure without it
  // unless asked (BENCH_GLASS=on).
  if (process.env.BENCH_GLASS !== 'on') {
    await page.addInitScript(() => localStorage.setItem('kavro-player-glass', 'off'));
  }
  await page.goto(`${ORIGIN}/#t=bench`);
  await page.locator('.sidebar').waitFor();

  // 1. Open Songs: click → first painted rows.
  const openMs = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const t0 = performance.now();
        document.querySelector('.sidebar-entry[data-view="songs"]').click();
        const check = () => {
          if (document.querySelector('.track-row')) requestAnimationFrame(() => resolve(performance.now() - t0));
          else requestAnimationFrame(check);
        };
        check();
      }),
  );
  const afterOpen = await metrics(cdp);
  const rowsAfterOpen = await page.locator('.track-row').count();

  // 2. Scroll the content for about 5 s, one step per frame: a steady wheel
  // speed (120 px a frame) and a fling that replaces every row each frame.
  const scrollRun = (step) =>
    page.evaluate(
      (step) =>
        new Promise((resolve) => {
          const el = document.querySelector('.content');
          el.scrollTop = 0;
          const frames = [];
          let longTasks = 0;
          let obs = null;
          try {
            obs = new PerformanceObserver((l) => (longTasks += l.getEntries().length));
            obs.observe({ type: 'longtask', buffered: false });
          } catch {
            /* not available */
          }
          const end = performance.now() + 5000;
          let last = performance.now();
          let maxRows = 0;
          const tick = (now) => {
            frames.push(now - last);
            last = now;
            el.scrollTop += step;
            if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) el.scrollTop = 0;
            maxRows = Math.max(maxRows, document.querySelectorAll('.track-row').length);
            if (now < end) requestAnimationFrame(tick);
            else {
              obs?.disconnect();
              resolve({ frames: frames.slice(1), longTasks, maxRows, nodes: document.getElementsByTagName('*').length });
            }
          };
          requestAnimationFrame(tick);
        }),
      step,
    );
  const scroll = await scrollRun(120);
  const fling = await scrollRun(44 * 40);

  // 3. Search typing: input → next frame per keystroke, and the last keystroke → updated list.
  await page.evaluate(() => document.querySelector('.content').scrollTo(0, 0));
  const search = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const input = document.querySelector('input[data-library-search]');
        const detail = document.querySelector('.library-header-detail');
        const before = detail?.textContent ?? '';
        const text = 'night ';
        const perKey = [];
        let i = 0;
        let tLast = 0;
        const typeNext = () => {
          if (i >= text.length) {
            const wait = () => {
              const now = detail?.textContent ?? '';
              if (now !== before) requestAnimationFrame(() => resolve({ perKey, committed: performance.now() - tLast, detail: now }));
              else if (performance.now() - tLast > 10000) resolve({ perKey, committed: NaN, detail: now });
              else requestAnimationFrame(wait);
            };
            requestAnimationFrame(wait);
            return;
          }
          const t0 = performance.now();
          tLast = t0;
          input.value = text.slice(0, ++i);
          input.dispatchEvent(new Event('input', { bubbles: true }));
          requestAnimationFrame(() => {
            perKey.push(performance.now() - t0);
            setTimeout(typeNext, 50);
          });
        };
        input.focus();
        typeNext();
      }),
  );
  const end = await metrics(cdp);
  const counters = await page.evaluate(() => window.__benchCounters);
  await page.close();
  return {
    n,
    openMs,
    rowsAfterOpen,
    nodesAfterOpen: afterOpen.Nodes,
    heapMB: afterOpen.JSHeapUsedSize / 1e6,
    scrollP50: pct(scroll.frames, 50),
    scrollP95: pct(scroll.frames, 95),
    longTasks: scroll.longTasks,
    flingP50: pct(fling.frames, 50),
    flingP95: pct(fling.frames, 95),
    flingLongTasks: fling.longTasks,
    maxRows: Math.max(scroll.maxRows, fling.maxRows),
    domElements: scroll.nodes,
    keyP50: pct(search.perKey, 50),
    keyMax: Math.max(...search.perKey),
    committed: search.committed,
    searchDetail: search.detail,
    nodesEnd: end.Nodes,
    artworkRequests: counters.library_artwork ?? 0,
  };
}

const browser = await chromium.launch({
  executablePath: browserPath,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
});
try {
  for (const n of SIZES) {
    const r = await run(browser, n);
    console.log(`library ${n} tracks`);
    console.log(`  open Songs → first rows painted   ${ms(r.openMs)}  (JS heap ${r.heapMB.toFixed(1)} MB)`);
    console.log(`  rows in page after open / max    ${r.rowsAfterOpen} / ${r.maxRows}`);
    console.log(`  page nodes (CDP) / elements      ${r.nodesAfterOpen} / ${r.domElements}`);
    console.log(`  scroll 120 px/frame p50 / p95    ${ms(r.scrollP50)} / ${ms(r.scrollP95)}  long tasks ${r.longTasks}`);
    console.log(`  fling 40 rows/frame p50 / p95    ${ms(r.flingP50)} / ${ms(r.flingP95)}  long tasks ${r.flingLongTasks}`);
    console.log(`  keystroke → next frame p50 / max ${ms(r.keyP50)} / ${ms(r.keyMax)}`);
    console.log(`  last keystroke → list updated    ${ms(r.committed)}  (${r.searchDetail})`);
    console.log(`    of which the list's own work   ${ms(r.committed - SEARCH_DEBOUNCE_MS)}  (after the ${SEARCH_DEBOUNCE_MS} ms debounce)`);
    console.log(`  thumbnail requests while scrolling ${r.artworkRequests}`);
  }
} finally {
  await browser.close();
}
