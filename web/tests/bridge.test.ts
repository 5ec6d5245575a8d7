import { describe, expect, it, vi } from 'vitest';
import { BridgeClient, CONNECTION_LOST, socketUrl, takeLaunchParams, type SocketLike } from '../src/lib/bridge';

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: unknown[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(frame: unknown) {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
}

function setup() {
  const sockets: FakeSocket[] = [];
  const timers: (() => void)[] = [];
  const delays: number[] = [];
  const connection: boolean[] = [];
  const client = new BridgeClient('ws://127.0.0.1:1/ipc?token=x', (url) => {
    const s = new FakeSocket(url);
    sockets.push(s);
    return s;
  }, {
    setTimer: (fn, ms) => {
      timers.push(fn);
      delays.push(ms);
    },
    onConnection: (up) => connection.push(up),
  });
  return { client, sockets, timers, delays, connection };
}

describe('the connection state', () => {
  it('is told once when an open connection is lost and once when it is back; failed retries tell nothing', () => {
    const { client, sockets, timers, connection } = setup();
    client.listen('av:position', () => {});
    sockets[0].drop(); // never opened: the player was not reachable yet
    expect(connection).toEqual([]);
    timers.shift()!();
    sockets[1].open();
    expect(connection).toEqual([]);
    sockets[1].drop();
    expect(connection).toEqual([false]);
    for (let i = 2; i < 5; i++) {
      timers.shift()!();
      sockets[i].drop();
    }
    expect(connection).toEqual([false]);
    timers.shift()!();
    sockets[5].open();
    expect(connection).toEqual([false, true]);
  });
});

describe('a player gone away', () => {
  it('is tried again less and less often, up to a ceiling; an open connection starts over', () => {
    const { client, sockets, timers, delays } = setup();
    client.listen('av:position', () => {});
    sockets[0].open();
    sockets[0].drop();
    for (let i = 1; i <= 7; i++) {
      timers.shift()!();
      sockets[i].drop();
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    timers.shift()!();
    sockets[8].open();
    sockets[8].drop();
    expect(delays.at(-1)).toBe(1000);
  });

  it('fails commands at once and opens no socket for them or a new subscription until the next attempt, which serves them again', async () => {
    const { client, sockets, timers } = setup();
    client.listen('av:position', () => {});
    sockets[0].open();
    sockets[0].drop();
    const polls = [client.invoke('player_playback_status'), client.invoke('player_meter_json')];
    for (const p of polls) await expect(p).rejects.toBe(CONNECTION_LOST);
    const late = vi.fn();
    client.listen('av:playing', late);
    expect(sockets).toHaveLength(1);
    timers.shift()!();
    const q = client.invoke('eq_state');
    sockets[1].open();
    expect(sockets[1].sent).toEqual([{ id: 1, cmd: 'eq_state', args: {} }]);
    sockets[1].receive({ id: 1, ok: true, value: null });
    await expect(q).resolves.toBeNull();
    sockets[1].receive({ event: 'av:playing' });
    expect(late).toHaveBeenCalledTimes(1);
  });
});

describe('commands', () => {
  it('are queued until the socket opens and answered by id, in any order', async () => {
    const { client, sockets } = setup();
    const a = client.invoke('player_position');
    const b = client.invoke('player_load', { path: '/m/a.flac', fileSr: 44100 });
    expect(sockets).toHaveLength(1);
    expect(sockets[0].sent).toEqual([]);
    sockets[0].open();
    expect(sockets[0].sent).toEqual([
      { id: 1, cmd: 'player_position', args: {} },
      { id: 2, cmd: 'player_load', args: { path: '/m/a.flac', fileSr: 44100 } },
    ]);
    sockets[0].receive({ id: 2, ok: true, value: { position: 0, duration: 12.5 } });
    sockets[0].receive({ id: 1, ok: true, value: null });
    await expect(b).resolves.toEqual({ position: 0, duration: 12.5 });
    await expect(a).resolves.toBeNull();
  });

  it('reject with the back end’s plain error text', async () => {
    const { client, sockets } = setup();
    const p = client.invoke('player_play');
    sockets[0].open();
    sockets[0].receive({ id: 1, ok: false, error: 'No audio file is loaded' });
    await expect(p).rejects.toBe('No audio file is loaded');
  });

  it.each([
    ['an object error', { code: 3 }, '{"code":3}'],
    ['a missing error', undefined, 'unknown error'],
  ])('reject with text for %s', async (_n, error, text) => {
    const { client, sockets } = setup();
    const p = client.invoke('x');
    sockets[0].open();
    sockets[0].receive({ id: 1, ok: false, error });
    await expect(p).rejects.toBe(text);
  });

  it('ignore replies to unknown ids and malformed frames', async () => {
    const { client, sockets } = setup();
    const p = client.invoke('x');
    sockets[0].open();
    sockets[0].receive({ id: 99, ok: true, value: 1 });
    sockets[0].receive('not json');
    sockets[0].receive({ ok: true, value: 2 });
    sockets[0].receive({ id: 1, ok: true, value: 3 });
    await expect(p).resolves.toBe(3);
  });

  it('fail with a connection text when the socket closes, and a new socket serves later commands', async () => {
    const { client, sockets, timers } = setup();
    client.listen('av:position', () => {});
    const p = client.invoke('library_scan', { folder: '/m' });
    sockets[0].open();
    sockets[0].drop();
    await expect(p).rejects.toBe(CONNECTION_LOST);
    expect(timers).toHaveLength(1);
    timers[0]();
    expect(sockets).toHaveLength(2);
    const q = client.invoke('eq_state');
    sockets[1].open();
    expect(sockets[1].sent).toEqual([{ id: 2, cmd: 'eq_state', args: {} }]);
    sockets[1].receive({ id: 2, ok: true, value: { enabled: true } });
    await expect(q).resolves.toEqual({ enabled: true });
  });
});

describe('events', () => {
  it('reach every subscriber of their name with the payload', () => {
    const { client, sockets } = setup();
    const pos = vi.fn();
    const pos2 = vi.fn();
    const other = vi.fn();
    client.listen('av:position', pos);
    client.listen('av:position', pos2);
    client.listen('scan:progress', other);
    sockets[0].open();
    sockets[0].receive({ event: 'av:position', payload: { position: 1.5, duration: 10 } });
    sockets[0].receive({ event: 'av:playing' });
    expect(pos).toHaveBeenCalledWith({ position: 1.5, duration: 10 });
    expect(pos2).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();
  });

  it('stop after unlisten, for that subscription only', () => {
    const { client, sockets } = setup();
    const h = vi.fn();
    const un1 = client.listen('kavro://menu-import', h);
    client.listen('kavro://menu-import', h);
    sockets[0].open();
    un1();
    un1();
    sockets[0].receive({ event: 'kavro://menu-import', payload: null });
    expect(h).toHaveBeenCalledTimes(1);
  });

  it('keep flowing when one handler throws', () => {
    const { client, sockets } = setup();
    const later = vi.fn();
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    client.listen('av:ended', () => {
      throw new Error('boom');
    });
    client.listen('av:ended', later);
    sockets[0].open();
    sockets[0].receive({ event: 'av:ended', payload: null });
    expect(later).toHaveBeenCalled();
    spy.mockRestore();
  });

  it('can be delivered locally (the in-page menu)', () => {
    const { client } = setup();
    const h = vi.fn();
    client.listen('kavro://menu-settings', h);
    client.emitLocal('kavro://menu-settings');
    expect(h).toHaveBeenCalledWith(null);
  });
});

describe('launch secret', () => {
  function env(hash: string, stored: Record<string, string> = {}) {
    const session = new Map(Object.entries(stored));
    const replaced: string[] = [];
    const params = takeLaunchParams(
      { hash, pathname: '/', search: '' },
      { replaceState: (_d, _u, url) => replaced.push(url ?? '') },
      { getItem: (k) => session.get(k) ?? null, setItem: (k, v) => void session.set(k, v) },
    );
    return { params, session, replaced };
  }

  it('is taken from the fragment, kept for reloads and removed from the address', () => {
    const { params, session, replaced } = env('#t=abc123');
    expect(params).toEqual({ token: 'abc123', nativeHost: false });
    expect(session.get('kavro-bridge-token')).toBe('abc123');
    expect(replaced).toEqual(['/']);
  });

  it('survives a reload without fragment', () => {
    expect(env('', { 'kavro-bridge-token': 'abc' }).params.token).toBe('abc');
  });

  it('is absent in a plain browser', () => {
    const { params, replaced } = env('#something');
    expect(params.token).toBeNull();
    expect(replaced).toEqual([]);
  });

  it('marks a native host', () => {
    expect(env('#t=a&n=1').params.nativeHost).toBe(true);
  });

  it('goes to the socket address percent-encoded', () => {
    expect(socketUrl('http:', '127.0.0.1:4567', 'a+b/c')).toBe('ws://127.0.0.1:4567/ipc?token=a%2Bb%2Fc');
  });
});
