import { describe, expect, it } from 'vitest';
import { NoticeCenter, emptyChannels, type Timers } from '../src/lib/notices';

/** A clock that runs timers only when told to advance. */
class FakeClock implements Timers {
  now = 0;
  private next = 1;
  private timers = new Map<number, { at: number; fn: () => void }>();
  set(fn: () => void, ms: number) {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  }
  clear(h: unknown) {
    this.timers.delete(h as number);
  }
  advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
    }
    this.now = end;
  }
}

function setup() {
  const clock = new FakeClock();
  const channels = emptyChannels();
  let settingsOpen = false;
  const center = new NoticeCenter(channels, () => settingsOpen, clock);
  return { clock, channels, center, setSettings: (v: boolean) => (settingsOpen = v) };
}

describe('toasts', () => {
  it('a second notice within 3 s replaces the first and stays 3 s after it', () => {
    const { clock, channels, center } = setup();
    center.notify('first');
    clock.advance(2000);
    center.notify('second');
    clock.advance(2500);
    expect(channels).toMatchObject({ toastText: 'second', toastVisible: true });
    clock.advance(500);
    expect(channels.toastVisible).toBe(false);
  });

  it('wait while the settings panel is open; only the last one shows when it closes', () => {
    const { clock, channels, center, setSettings } = setup();
    setSettings(true);
    center.notify('one');
    center.notify('two');
    expect(channels.toastVisible).toBe(false);
    expect(channels.lastMessage).toBe('two');
    setSettings(false);
    center.settingsClosed();
    expect(channels).toMatchObject({ toastText: 'two', toastVisible: true });
    clock.advance(3000);
    expect(channels.toastVisible).toBe(false);
    center.settingsClosed();
    expect(channels.toastVisible).toBe(false);
  });

  it('a waiting notice older than one shown meanwhile is dropped', () => {
    const { channels, center, setSettings } = setup();
    setSettings(true);
    center.notify('waiting');
    setSettings(false);
    center.notify('newer');
    center.settingsClosed();
    expect(channels.toastText).toBe('newer');
  });
});

describe('warnings', () => {
  it('a second warning 2 s after the first stays its full 5 s', () => {
    const { clock, channels, center } = setup();
    center.notify('first', { level: 'warn' });
    clock.advance(2000);
    center.notify('second', { level: 'warn' });
    clock.advance(3500);
    expect(channels).toMatchObject({ warningText: 'second', warningVisible: true });
    clock.advance(1500);
    expect(channels.warningVisible).toBe(false);
  });

  it('a persistent warning stays until dismissed or replaced', () => {
    const { clock, channels, center } = setup();
    center.notify('sticky', { level: 'warn', persistent: true });
    clock.advance(60_000);
    expect(channels.warningVisible).toBe(true);
    center.dismissWarning();
    expect(channels.warningVisible).toBe(false);
  });

  it('a persistent warning replaced by a timed one hides with that one’s timer', () => {
    const { clock, channels, center } = setup();
    center.notify('sticky', { level: 'warn', persistent: true });
    center.notify('brief', { level: 'warn' });
    clock.advance(5000);
    expect(channels.warningVisible).toBe(false);
  });

  it('and toasts are independent channels', () => {
    const { clock, channels, center } = setup();
    center.notify('careful', { level: 'warn' });
    center.notify('fyi');
    clock.advance(3000);
    expect(channels).toMatchObject({ toastVisible: false, warningVisible: true, lastLevel: 'info', lastMessage: 'fyi' });
  });

  it('show settings notices even while the panel is open', () => {
    const { channels, center, setSettings } = setup();
    setSettings(true);
    center.notify('sync failed', { level: 'warn', persistent: true });
    expect(channels.warningVisible).toBe(true);
  });

  it('can have their text refreshed while visible, keeping the timer', () => {
    const { clock, channels, center } = setup();
    const prefix = (s: string) => s.startsWith('Synced');
    expect(center.refreshWarning('Synced: none', prefix)).toBe(false);
    center.notify('Synced: 2 missing', { level: 'warn' });
    clock.advance(4000);
    expect(center.refreshWarning('Synced: all back', prefix)).toBe(true);
    expect(center.refreshWarning('x', () => false)).toBe(false);
    expect(channels.warningText).toBe('Synced: all back');
    clock.advance(1000);
    // the timer was started for the old text, so the refreshed warning stays
    expect(channels.warningVisible).toBe(true);
  });
});
