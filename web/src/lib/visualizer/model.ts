// The visualiser overlay's model, kept apart from the canvas: reading the
// engine's meter text, placing channels at their speaker angles, the
// per-frame smoothing, trails, peak holds and ripples, and the rule that
// decides whether a display frame has to be drawn at all.

import { levelToDisplay } from '../nowplaying/meter';
import type { MeterTick } from './meterPoll';

export type VizTheme = 'ring' | 'bars' | 'pulse' | 'objects';
export const VIZ_THEMES: readonly VizTheme[] = ['ring', 'bars', 'pulse', 'objects'];

export interface MeterChannel {
  label: string;
  rms: number;
  peak: number;
}

export interface MeterSample {
  sequence: number;
  channels: MeterChannel[];
}

function level(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0;
}

/** The meter text as a sample; null for anything unusable (the last levels then decay). */
export function parseMeterSample(text: unknown): MeterSample | null {
  if (typeof text !== 'string' || text === '') return null;
  let m: unknown;
  try {
    m = JSON.parse(text);
  } catch {
    return null;
  }
  if (!m || typeof m !== 'object') return null;
  const o = m as { available?: unknown; sequence?: unknown; channels?: unknown };
  if (o.available !== true || !Array.isArray(o.channels)) return null;
  const channels: MeterChannel[] = [];
  for (const c of o.channels as unknown[]) {
    if (!c || typeof c !== 'object') continue;
    const r = c as { label?: unknown; rms?: unknown; peak?: unknown };
    channels.push({ label: typeof r.label === 'string' ? r.label : '', rms: level(r.rms), peak: level(r.peak) });
  }
  return { sequence: typeof o.sequence === 'number' && Number.isFinite(o.sequence) ? o.sequence : -1, channels };
}

export function decaySample(s: MeterSample): MeterSample {
  return { sequence: s.sequence, channels: s.channels.map((c) => ({ label: c.label, rms: c.rms * 0.75, peak: c.peak * 0.75 })) };
}

/** The overlay's copy of the meter: replaced by news, decayed by a quarter otherwise. */
export class MeterFollower {
  sample: MeterSample | null = null;
  lastSequence = -1;

  take(tick: MeterTick): void {
    if (!tick.playing) {
      if (this.sample) this.sample = decaySample(this.sample);
      return;
    }
    const next = parseMeterSample(tick.text);
    if (!next) return;
    if (next.sequence === this.lastSequence) {
      if (this.sample) this.sample = decaySample(this.sample);
      return;
    }
    this.lastSequence = next.sequence;
    this.sample = next;
  }
}

// ---- channel placement

export type Ring = 'outer' | 'inner' | 'center';

export interface ChannelSlot {
  label: string;
  angleDeg: number | null;
  ring: Ring;
}

const HEIGHT_ANGLES: Record<string, number> = { ltf: -45, rtf: 45, ltm: -90, rtm: 90, ltr: -135, rtr: 135 };
const BED_ANGLES: Record<string, number> = {
  C: 0,
  L: -30,
  R: 30,
  Ls: -110,
  Lss: -110,
  Rs: 110,
  Rss: 110,
  Lb: -150,
  Lrs: -150,
  Rb: 150,
  Rrs: 150,
};

/** Where each channel sits: 0° straight up, positive angles clockwise. */
export function placeChannels(labels: readonly string[]): ChannelSlot[] {
  const others = labels.filter((l) => !isCentre(l) && heightAngle(l) === null && !(l in BED_ANGLES));
  return labels.map((label) => {
    if (isCentre(label)) return { label, angleDeg: null, ring: 'center' };
    const h = heightAngle(label);
    if (h !== null) return { label, angleDeg: h, ring: 'inner' };
    if (Object.hasOwn(BED_ANGLES, label)) return { label, angleDeg: BED_ANGLES[label], ring: 'outer' };
    const i = others.indexOf(label);
    return { label, angleDeg: -180 + (i * 360) / others.length, ring: 'outer' };
  });
}

function isCentre(label: string): boolean {
  return label.toLowerCase().startsWith('lfe');
}

function heightAngle(label: string): number | null {
  const k = label.toLowerCase();
  return /^[lr]t[fmr]$/.test(k) && Object.hasOwn(HEIGHT_ANGLES, k) ? HEIGHT_ANGLES[k] : null;
}

const CORE_LABELS = new Set(['l', 'r', 'c', 'lfe', 'ls', 'rs']);

/** An E-AC-3 file whose surround is not unfolded only sounds on its core channels. */
export function coreOnly(formatId: string | null | undefined, renderPath: string | null | undefined, actualChannels: number | null | undefined): boolean {
  const actual = typeof actualChannels === 'number' && Number.isFinite(actualChannels) ? actualChannels : 0;
  return formatId === 'ec-3' && !(renderPath === 'system' && actual > 6);
}

export function visibleChannels(channels: readonly MeterChannel[], onlyCore: boolean): MeterChannel[] {
  return onlyCore ? channels.filter((c) => CORE_LABELS.has(c.label.toLowerCase())) : [...channels];
}

/** The theme to show: "objects" only for a file with ADM objects. */
export function effectiveTheme(theme: VizTheme, admObjectCount: number | null): VizTheme {
  return theme === 'objects' && admObjectCount === null ? 'ring' : theme;
}

// ---- frames

export const TRAIL_LENGTH = 6;
export const HOLD_MS = 1000;
export const RIPPLE_MS = 900;
export const MAX_RIPPLES = 5;
const REST = 0.001;

export interface TrailPoint {
  x: number;
  y: number;
  rms: number;
}

export interface Dot {
  label: string;
  ring: Ring;
  angleDeg: number | null;
  x: number;
  y: number;
  /** The label's distance from the centre along the channel's ray. */
  labelR: number;
  rms: number;
  peak: number;
  base: number;
  trail: TrailPoint[];
}

export interface Bar {
  label: string;
  x: number;
  width: number;
  rms: number;
  mark: number;
  hue: number;
}

/** Everything one drawn frame needs; null when the frame is skipped. */
export interface FramePlan {
  theme: VizTheme;
  cw: number;
  ch: number;
  cx: number;
  cy: number;
  R: number;
  avg: number;
  centreLevel: number;
  hasLfe: boolean;
  dots: Dot[];
  bars: Bar[];
  baseline: number;
  barHeight: number;
  /** Progress 0 … 1 of each running ripple. */
  ripples: number[];
}

export function hueOf(angleDeg: number | null): number {
  return angleDeg === null ? 285 : (Math.abs(angleDeg) * 2) % 360;
}

export class VizFrames {
  private smoothed = new Map<string, { rms: number; peak: number }>();
  private lfe = 0;
  private trails = new Map<string, TrailPoint[]>();
  private holds = new Map<string, { value: number; time: number }>();
  private pulseFlags = new Map<string, boolean>();
  private ripples: { startedAt: number }[] = [];
  private layoutKey = '';
  private drewLast = true;

  /** A theme change starts the drawing state over. */
  reset(): void {
    this.trails.clear();
    this.holds.clear();
    this.pulseFlags.clear();
    this.ripples = [];
    this.layoutKey = '';
    this.drewLast = true;
  }

  /** Whether anything on screen can still change (rule of the frame loop). */
  private moving(channels: readonly MeterChannel[], theme: VizTheme, now: number, key: string): boolean {
    if (key !== this.layoutKey) return true;
    // The object view draws itself; the canvas only needs clearing once.
    if (theme === 'objects') return false;
    if (channels.some((c) => c.rms > REST || c.peak > REST)) return true;
    if (this.lfe > REST) return true;
    for (const s of this.smoothed.values()) if (s.rms > REST || s.peak > REST) return true;
    if (theme === 'ring') {
      // A trail that has collapsed onto its dot draws the same picture every frame.
      for (const t of this.trails.values()) {
        const last = t[t.length - 1];
        if (t.some((p) => p.x !== last.x || p.y !== last.y || Math.abs(p.rms - last.rms) > REST)) return true;
      }
    }
    if (theme === 'pulse' && this.ripples.some((r) => now - r.startedAt < RIPPLE_MS)) return true;
    if (theme === 'bars') for (const h of this.holds.values()) if (decayedHold(h, now) > REST) return true;
    return false;
  }

  /** Advances one display frame; reduced motion keeps no trails and starts no ripples. */
  step(now: number, cw: number, ch: number, raw: readonly MeterChannel[], theme: VizTheme, reduced = false): FramePlan | null {
    if (!(cw > 0) || !(ch > 0)) return null;
    const slots = placeChannels(raw.map((c) => c.label));
    const key = `${slots.length}:${Math.round(cw)}x${Math.round(ch)}`;
    const moving = this.moving(raw, theme, now, key);
    if (!moving && !this.drewLast) return null;
    this.drewLast = moving;
    this.layoutKey = key;

    const cx = cw / 2;
    const cy = ch / 2;
    const R = Math.min(cw, ch) * 0.34;
    const plan: FramePlan = {
      theme, cw, ch, cx, cy, R, avg: 0, centreLevel: 0, hasLfe: false,
      dots: [], bars: [], baseline: cy + R * 0.75, barHeight: R * 1.5, ripples: [],
    };
    if (theme === 'objects') return plan;

    // Smoothing, both ways alike.
    const live = new Set(slots.map((s) => s.label));
    for (const label of [...this.smoothed.keys()]) if (!live.has(label)) this.smoothed.delete(label);
    const values = raw.map((c) => {
      const s = this.smoothed.get(c.label) ?? { rms: 0, peak: 0 };
      s.rms += (levelToDisplay(c.rms) - s.rms) * 0.25;
      s.peak += (levelToDisplay(c.peak) - s.peak) * 0.25;
      this.smoothed.set(c.label, s);
      return s;
    });
    let sum = 0;
    let count = 0;
    let lfeIndex = -1;
    slots.forEach((s, i) => {
      if (s.ring === 'center') {
        if (lfeIndex < 0) lfeIndex = i;
      } else {
        sum += values[i].rms;
        count++;
      }
    });
    plan.avg = count > 0 ? sum / count : 0;
    const lfeTarget = lfeIndex >= 0 ? levelToDisplay(raw[lfeIndex].rms) : 0;
    this.lfe += (lfeTarget - this.lfe) * 0.25;
    plan.hasLfe = lfeIndex >= 0;
    plan.centreLevel = plan.hasLfe ? this.lfe : plan.avg * 0.6;

    if (theme === 'ring') {
      for (const label of [...this.trails.keys()]) if (!live.has(label)) this.trails.delete(label);
      slots.forEach((s, i) => {
        if (s.ring === 'center' || s.angleDeg === null) return;
        const outer = s.ring === 'outer';
        const r = outer ? R : 0.55 * R;
        const a = ((s.angleDeg - 90) * Math.PI) / 180;
        const x = cx + r * Math.cos(a);
        const y = cy + r * Math.sin(a);
        const trail = this.trails.get(s.label) ?? [];
        trail.push({ x, y, rms: values[i].rms });
        while (trail.length > (reduced ? 1 : TRAIL_LENGTH)) trail.shift();
        this.trails.set(s.label, trail);
        const e = outer ? 27.2 : 24.4;
        plan.dots.push({
          label: s.label, ring: s.ring, angleDeg: s.angleDeg, x, y,
          labelR: Math.max(r + e + 14, 42 + e + 14),
          rms: values[i].rms, peak: values[i].peak, base: outer ? 11.2 : 8.4, trail: [...trail],
        });
      });
    } else if (theme === 'bars') {
      const n = slots.length;
      const slot = Math.max(cw - 128, 40) / Math.max(n, 1);
      const width = Math.min(44, Math.max(8, slot * 0.6));
      slots.forEach((s, i) => {
        const v = values[i];
        let hold = this.holds.get(s.label);
        const decayed = hold ? decayedHold(hold, now) : 0;
        if (!hold || v.peak >= decayed) {
          hold = { value: v.peak, time: now };
          this.holds.set(s.label, hold);
        }
        plan.bars.push({
          label: s.label,
          x: cx - (n * slot) / 2 + slot / 2 + i * slot,
          width, rms: v.rms, mark: Math.max(decayedHold(hold, now), v.peak), hue: (i / n) * 300,
        });
      });
    } else if (theme === 'pulse') {
      slots.forEach((s, i) => {
        const above = values[i].peak > 0.7;
        if (above && !reduced && !this.pulseFlags.get(s.label) && this.ripples.length < MAX_RIPPLES) this.ripples.push({ startedAt: now });
        this.pulseFlags.set(s.label, above);
      });
      this.ripples = this.ripples.filter((r) => now - r.startedAt < RIPPLE_MS);
      plan.ripples = this.ripples.map((r) => Math.max(0, (now - r.startedAt) / RIPPLE_MS));
    }
    return plan;
  }
}

export function decayedHold(h: { value: number; time: number }, now: number): number {
  return h.value * Math.max(0, 1 - (now - h.time) / HOLD_MS);
}
