// Synced lyrics: the LRC text read into timed lines, the line that the
// playback position has reached, and the plain reasons shown for a failed
// lyrics or identification request.

export interface LyricLine {
  /** Seconds, rounded to milliseconds. */
  time: number;
  text: string;
}

const TAG = /\[(\d{1,2}):(\d{2})(?:[.:](\d{1,3}))?\]/g;

export function parseLrc(text: string): LyricLine[] {
  const out: { line: LyricLine; order: number }[] = [];
  let order = 0;
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const times: number[] = [];
    let end = -1;
    for (const m of line.matchAll(TAG)) {
      const fraction = m[3] ? Number(`0.${m[3]}`) : 0;
      times.push(Math.round((Number(m[1]) * 60 + Number(m[2]) + fraction) * 1000) / 1000);
      end = m.index! + m[0].length;
    }
    if (times.length === 0) continue;
    const words = line.slice(end).trim();
    for (const time of times) out.push({ line: { time, text: words }, order: order++ });
  }
  out.sort((a, b) => a.line.time - b.line.time || a.order - b.order);
  return out.map((x) => x.line);
}

/** The index of the last line whose time has been reached; −1 before the first. */
export function activeLine(lines: readonly LyricLine[], position: number): number {
  let lo = 0;
  let hi = lines.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (lines[mid].time <= position) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

/** The text key for the reason of a failed request. */
export function failureReasonKey(error: string): string {
  const e = error.toLowerCase();
  if (/sqlite|database|cache|track with id/.test(e)) return 'msg.dataAccessFailed';
  if (e.includes('serializ')) return 'msg.serializeFailed';
  if (/panic|cancel|task/.test(e)) return 'msg.bgIncomplete';
  return 'msg.backendIncomplete';
}
