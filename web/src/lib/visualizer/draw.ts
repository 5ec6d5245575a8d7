// Drawing one planned frame of the level visualiser on a 2-D canvas.

import { hueOf, type Dot, type FramePlan } from './model';

export interface VizColours {
  line: string;
  ink: string;
}

function hsla(h: number, s: number, l: number, a: number): string {
  return `hsla(${h}, ${s}%, ${l}%, ${a})`;
}

/** Sizes the backing store to the layout size times the pixel ratio, only when it differs. */
export function fitBackingStore(canvas: { width: number; height: number }, cw: number, ch: number, dpr: number): boolean {
  const w = Math.round(cw * dpr);
  const h = Math.round(ch * dpr);
  if (canvas.width === w && canvas.height === h) return false;
  canvas.width = w;
  canvas.height = h;
  return true;
}

export function drawFrame(ctx: CanvasRenderingContext2D, p: FramePlan, dpr: number, colours: VizColours): void {
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, p.cw, p.ch);
  if (p.theme === 'ring') drawRing(ctx, p, colours);
  else if (p.theme === 'bars') drawBars(ctx, p, colours);
  else if (p.theme === 'pulse') drawPulse(ctx, p);
}

function label(ctx: CanvasRenderingContext2D, text: string, x: number, y: number, px: number): void {
  ctx.save();
  ctx.font = `${px}px system-ui, sans-serif`;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.shadowColor = 'rgba(0,0,0,0.8)';
  ctx.shadowBlur = 4;
  ctx.lineWidth = 3;
  ctx.strokeStyle = 'rgba(0,0,0,0.8)';
  ctx.strokeText(text, x, y);
  ctx.shadowBlur = 0;
  ctx.fillStyle = '#f5f6fa';
  ctx.fillText(text, x, y);
  ctx.restore();
}

function disc(ctx: CanvasRenderingContext2D, x: number, y: number, r: number): void {
  ctx.beginPath();
  ctx.arc(x, y, Math.max(0, r), 0, Math.PI * 2);
}

function drawRing(ctx: CanvasRenderingContext2D, p: FramePlan, c: VizColours): void {
  const { cx, cy, R } = p;
  // Background glow.
  const bg = ctx.createRadialGradient(cx, cy, 0, cx, cy, Math.max(p.cw, p.ch) * 0.75);
  bg.addColorStop(0, hsla(340, 60, 62, 0.5));
  bg.addColorStop(0.35, hsla(210, 55, 80, 0.5));
  bg.addColorStop(0.7, hsla(140, 50, 75, 0.5));
  bg.addColorStop(1, 'transparent');
  ctx.globalAlpha = 0.04 + p.avg * 0.06;
  ctx.fillStyle = bg;
  ctx.fillRect(0, 0, p.cw, p.ch);
  ctx.globalAlpha = 0.3;
  ctx.strokeStyle = c.line;
  ctx.lineWidth = 1;
  for (const r of [R, 0.55 * R]) {
    disc(ctx, cx, cy, r);
    ctx.stroke();
  }
  ctx.globalAlpha = 1;
  for (const d of p.dots) drawDot(ctx, d);
  // Centre (LFE) glow.
  const cr = 16 + p.centreLevel * 26 + 22;
  const g = ctx.createRadialGradient(cx, cy, 0, cx, cy, cr);
  g.addColorStop(0, hsla(285, 78, 65, 1));
  g.addColorStop(0.5, hsla(320, 78, 58, 1));
  g.addColorStop(1, 'transparent');
  ctx.globalAlpha = 0.18 + p.centreLevel * 0.45;
  ctx.fillStyle = g;
  disc(ctx, cx, cy, cr);
  ctx.fill();
  ctx.globalAlpha = 1;
  for (const d of p.dots) {
    const a = (((d.angleDeg ?? 0) - 90) * Math.PI) / 180;
    label(ctx, d.label, cx + d.labelR * Math.cos(a), cy + d.labelR * Math.sin(a), 11);
  }
  if (p.hasLfe) label(ctx, 'LFE', cx, cy + 56, 11);
}

function drawDot(ctx: CanvasRenderingContext2D, d: Dot): void {
  const hue = hueOf(d.angleDeg);
  const n = d.trail.length;
  for (let i = 0; i < n - 1; i++) {
    const t = d.trail[i];
    const f = 1 - (n - 1 - i) / 6;
    ctx.globalAlpha = f * 0.28;
    ctx.fillStyle = hsla(hue, 78, 58, 1);
    disc(ctx, t.x, t.y, (d.base + t.rms * 16) * f);
    ctx.fill();
  }
  const r = d.base + d.rms * 16;
  const gr = r + 8 + d.peak * 28;
  const g = ctx.createRadialGradient(d.x, d.y, 0, d.x, d.y, gr);
  g.addColorStop(0, hsla(hue, 78, 45, 1));
  g.addColorStop(0.45, hsla(hue, 78, 58, 1));
  g.addColorStop(1, 'transparent');
  ctx.globalAlpha = 0.2 + d.rms * 0.55;
  ctx.fillStyle = g;
  disc(ctx, d.x, d.y, gr);
  ctx.fill();
  ctx.globalAlpha = 0.5 + d.rms * 0.5;
  ctx.fillStyle = hsla(hue, 78, 42, 1);
  disc(ctx, d.x, d.y, r);
  ctx.fill();
  if (d.peak > 0.02) {
    ctx.globalAlpha = Math.min(0.85, d.peak);
    ctx.strokeStyle = hsla(hue, 78, 58, 1);
    ctx.lineWidth = 1.5;
    disc(ctx, d.x, d.y, r + 5 + d.peak * 12);
    ctx.stroke();
  }
  ctx.globalAlpha = 1;
}

function drawBars(ctx: CanvasRenderingContext2D, p: FramePlan, c: VizColours): void {
  const base = p.baseline;
  const H = p.barHeight;
  const n = p.bars.length;
  if (n > 0) {
    ctx.globalAlpha = 0.25;
    ctx.strokeStyle = c.line;
    ctx.lineWidth = 1;
    ctx.beginPath();
    const first = p.bars[0].x - p.bars[0].width;
    const last = p.bars[n - 1].x + p.bars[n - 1].width;
    ctx.moveTo(first, base);
    ctx.lineTo(last, base);
    ctx.stroke();
  }
  for (const b of p.bars) {
    const h = Math.max(2, H * b.rms);
    const g = ctx.createLinearGradient(0, base, 0, base - h);
    g.addColorStop(0, hsla(b.hue, 78, 58, 1));
    g.addColorStop(1, hsla(b.hue, 78, 45, 1));
    ctx.globalAlpha = 0.55 + b.rms * 0.45;
    ctx.fillStyle = g;
    ctx.fillRect(b.x - b.width / 2, base - h, b.width, h);
    if (b.mark > 0.01) {
      ctx.globalAlpha = Math.min(0.9, 0.4 + b.mark * 0.5);
      ctx.fillStyle = c.ink;
      ctx.fillRect(b.x - b.width / 2, base - H * b.mark - 1, b.width, 2);
    }
    ctx.globalAlpha = 1;
    label(ctx, b.label, b.x, base + 18, 10);
  }
}

function drawPulse(ctx: CanvasRenderingContext2D, p: FramePlan): void {
  const { cx, cy, R } = p;
  const pr = 16 + p.avg * 34;
  const g = ctx.createRadialGradient(cx, cy, 0, cx, cy, pr + 50);
  g.addColorStop(0, hsla(285, 78, 65, 1));
  g.addColorStop(0.55, hsla(320, 78, 55, 1));
  g.addColorStop(1, 'transparent');
  ctx.globalAlpha = 0.22 + p.avg * 0.4;
  ctx.fillStyle = g;
  disc(ctx, cx, cy, pr + 50);
  ctx.fill();
  ctx.globalAlpha = 0.35 + p.avg * 0.35;
  ctx.fillStyle = hsla(285, 78, 48, 1);
  disc(ctx, cx, cy, pr * 0.85);
  ctx.fill();
  ctx.lineWidth = 2;
  for (const t of p.ripples) {
    ctx.globalAlpha = (1 - t) * 0.5;
    ctx.strokeStyle = hsla(Math.round(t * 300), 78, 60, 1);
    disc(ctx, cx, cy, 16 + t * (1.35 * R - 16));
    ctx.stroke();
  }
  const y = p.ch - 40;
  const band = ctx.createLinearGradient(0, 0, p.cw, 0);
  band.addColorStop(0, 'transparent');
  band.addColorStop(0.2, hsla(285, 78, 60, 1));
  band.addColorStop(0.5, hsla(180, 78, 65, 1));
  band.addColorStop(0.8, hsla(30, 78, 65, 1));
  band.addColorStop(1, 'transparent');
  ctx.globalAlpha = 0.25 + p.avg * 0.55;
  ctx.fillStyle = band;
  ctx.fillRect(0, y - 2, p.cw, 4);
  ctx.globalAlpha = 1;
}
