// The three-dimensional object view's arithmetic, free of any graphics
// library: reading the engine's object data, an object's position at a time,
// the mapping of ADM coordinates into the room, the local play clock that
// follows the engine, the camera fit and the label scale.

export type Vec3 = [number, number, number];

export interface AdmObject {
  track_index: number;
  name: string;
}

export interface AdmVisual {
  objects: AdmObject[];
  times: number[];
  positions: number[];
}

/** The reply of "player_adm_visual" as data; null when it holds no object. */
export function readAdmVisual(v: unknown): AdmVisual | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as { objects?: unknown; keyframe_times?: unknown; positions?: unknown };
  if (!Array.isArray(o.objects) || o.objects.length === 0) return null;
  const objects = o.objects.map((x, i) => {
    const r = (x && typeof x === 'object' ? x : {}) as { track_index?: unknown; name?: unknown };
    return {
      track_index: typeof r.track_index === 'number' ? r.track_index : i + 1,
      name: typeof r.name === 'string' ? r.name : '',
    };
  });
  const times = Array.isArray(o.keyframe_times) ? o.keyframe_times.map((t) => (typeof t === 'number' && Number.isFinite(t) ? t : 0)) : [];
  const positions = Array.isArray(o.positions) ? o.positions.map((p) => (typeof p === 'number' && Number.isFinite(p) ? p : 0)) : [];
  return { objects, times, positions };
}

export function objectName(o: AdmObject): string {
  return o.name !== '' ? o.name : `#${o.track_index}`;
}

function at(positions: ArrayLike<number>, k: number, objectCount: number, o: number): Vec3 {
  const i = (k * objectCount + o) * 3;
  return [positions[i] ?? 0, positions[i + 1] ?? 0, positions[i + 2] ?? 0];
}

/** The ADM position of one object at time t, clamped to the first and last keyframes. */
export function objectPositionAt(
  times: ArrayLike<number>,
  positions: ArrayLike<number>,
  objectCount: number,
  objectIndex: number,
  t: number,
): Vec3 | null {
  const n = times.length;
  if (n === 0 || objectCount <= 0) return null;
  if (n === 1 || t <= times[0]) return at(positions, 0, objectCount, objectIndex);
  if (t >= times[n - 1]) return at(positions, n - 1, objectCount, objectIndex);
  let lo = 0;
  let hi = n - 1;
  while (hi - lo > 1) {
    const mid = Math.floor((lo + hi) / 2);
    if (times[mid] <= t) lo = mid;
    else hi = mid;
  }
  const span = times[hi] - times[lo];
  const u = span > 0 ? (t - times[lo]) / span : 0;
  const a = at(positions, lo, objectCount, objectIndex);
  const b = at(positions, hi, objectCount, objectIndex);
  return [a[0] + (b[0] - a[0]) * u, a[1] + (b[1] - a[1]) * u, a[2] + (b[2] - a[2]) * u];
}

export const ROOM_HEIGHT = 1.1;

/** ADM (x, y, z), y = −1 at the front and z = 1 at the top, into the room: up is z, the front wall at depth −1. */
export function admToScene(p: Vec3): Vec3 {
  return [p[0], p[2] * ROOM_HEIGHT, p[1]];
}

/** Shifts a trail of xyz points one point toward its start and writes the newest at its end. */
export function pushTrail(trail: Float32Array, p: Vec3): void {
  trail.copyWithin(0, 3);
  const end = trail.length - 3;
  trail[end] = p[0];
  trail[end + 1] = p[1];
  trail[end + 2] = p[2];
}

/** Object names are shown by default only for a few objects. */
export function labelsShownAtStart(stored: boolean | null, objectCount: number): boolean {
  return stored ?? objectCount <= 16;
}

const ROOM_RADIUS = Math.sqrt(1 + 0.55 * 0.55 + 1);

/** The camera distance at which the whole room fits a view of 42° vertical field. */
export function fitDistance(aspect: number): number {
  const h = Math.tan((21 * Math.PI) / 180);
  const a = aspect > 0 && Number.isFinite(aspect) ? aspect : 1;
  return Math.max((ROOM_RADIUS * 1.18) / h, (ROOM_RADIUS * 1.18) / (h * a));
}

export function zoomLimits(distance: number): { min: number; max: number } {
  return { min: Math.max(1.2, 0.55 * distance), max: 1.6 * distance };
}

export function labelScale(distance: number, fitted: number): number {
  if (!(fitted > 0)) return 1;
  return Math.min(1.6, Math.max(0.55, distance / fitted));
}

/**
 * The local play clock: it runs on display frames and is pulled toward the
 * engine's position by the 250 ms poll, jumping only for a real difference.
 */
export class PlayClock {
  clock = 0;
  correction = 0;
  duration = 0;
  playing = false;

  constructor(duration = 0) {
    this.duration = duration;
  }

  correct(reply: { position: number; duration: number | null } | null, playing: boolean): void {
    if (reply && Number.isFinite(reply.position)) {
      if (typeof reply.duration === 'number' && Number.isFinite(reply.duration) && reply.duration !== 0) this.duration = reply.duration;
      if (!playing || Math.abs(reply.position - this.clock) > 0.35) {
        this.clock = reply.position;
        this.correction = 0;
      } else this.correction = reply.position - this.clock;
    }
    this.playing = playing;
  }

  advance(dt: number): void {
    const step = Math.min(Math.max(0, dt), 0.1);
    if (!this.playing) return;
    this.clock += step + this.correction * 0.12;
    this.correction *= 0.88;
    if (this.duration > 0 && this.clock > this.duration) this.clock = this.duration;
  }
}

/**
 * Frame timing that stops while the page is hidden: a frame after a pause
 * counts from the moment the page showed again, not from the last frame.
 */
export class FrameClock {
  private last: number | null = null;

  restart(): void {
    this.last = null;
  }

  /** Seconds since the previous frame (0 for the first one after a restart). */
  tick(nowMs: number): number {
    const dt = this.last === null ? 0 : (nowMs - this.last) / 1000;
    this.last = nowMs;
    return Math.max(0, dt);
  }
}
