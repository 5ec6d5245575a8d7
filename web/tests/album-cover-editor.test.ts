import { describe, expect, it } from 'vitest';
import { AlbumCoverEditor, isAcceptedImage, type AlbumCoverEditorState } from '../src/lib/playlists/albumCover';

function setup(picked: string | string[] | null | Error = '/p/cover.png') {
  const s: AlbumCoverEditorState = { saving: false, error: null, builtInRowOpen: true };
  const sent: [string, Record<string, unknown> | undefined][] = [];
  const fail = new Map<string, string>();
  const refreshed: number[] = [];
  const ed = new AlbumCoverEditor(s, {
    invoke: async (cmd, args) => {
      sent.push([cmd, args]);
      expect(s.saving).toBe(true);
      const f = fail.get(cmd);
      if (f) throw f;
      return null;
    },
    pickImage: async () => {
      if (picked instanceof Error) throw picked;
      return picked;
    },
    refresh: async (id) => void refreshed.push(id),
    translate: (k) => k,
  });
  return { s, sent, fail, refreshed, ed };
}

describe('album cover editor', () => {
  it.each([
    ['a.png', true],
    ['A.JPG', true],
    ['x/y.JpEg', true],
    ['a.gif', false],
    ['png', false],
    ['a.png.txt', false],
    ['apng', false],
  ])('%s accepted: %s', (path, ok) => {
    expect(isAcceptedImage(path)).toBe(ok);
  });

  it('sends a PNG, then redraws the album', async () => {
    const { s, sent, refreshed, ed } = setup('/p/c.PNG');
    await ed.changeCover(7);
    expect(sent).toEqual([['user_cover_set', { entityType: 'album', entityId: 7, path: '/p/c.PNG' }]]);
    expect(refreshed).toEqual([7]);
    expect(s).toMatchObject({ saving: false, error: null });
  });

  it.each([
    ['a GIF is refused before anything is sent', '/p/c.gif', 'album.coverFormatOnly'],
    ['a cancelled dialog does nothing', null, null],
    ['several files do nothing', ['/a.png', '/b.png'], null],
    ['a failing dialog shows its reason', new Error('no portal'), 'no portal'],
  ] as [string, string | string[] | null | Error, string | null][])('%s', async (_, picked, error) => {
    const { s, sent, ed } = setup(picked);
    await ed.changeCover(7);
    expect(sent).toEqual([]);
    expect(s.error).toBe(error);
  });

  it('the back end refusing an image shows its text and frees the buttons', async () => {
    const { s, fail, refreshed, ed } = setup();
    fail.set('user_cover_set', 'cover image exceeds the 5MB limit');
    await ed.changeCover(7);
    expect(s).toMatchObject({ saving: false, error: 'cover image exceeds the 5MB limit' });
    expect(refreshed).toEqual([]);
  });

  it('a built-in pick closes the row; a failed one keeps it open', async () => {
    const { s, sent, fail, ed } = setup();
    await ed.pickBuiltin(3, 4);
    expect(sent).toEqual([['user_cover_builtin_set', { entityType: 'album', entityId: 3, variant: 4 }]]);
    expect(s.builtInRowOpen).toBe(false);
    ed.toggleBuiltInRow();
    fail.set('user_cover_builtin_set', 'no such album');
    await ed.pickBuiltin(3, 2);
    expect(s).toMatchObject({ builtInRowOpen: true, error: 'no such album', saving: false });
  });

  it('remove clears both and reports every failure joined', async () => {
    const { s, sent, fail, refreshed, ed } = setup();
    await ed.removeCustom(5);
    expect(sent.map((c) => c[0]).sort()).toEqual(['user_cover_builtin_clear', 'user_cover_clear']);
    expect(s.error).toBeNull();
    fail.set('user_cover_clear', 'disk full');
    fail.set('user_cover_builtin_clear', 'locked');
    await ed.removeCustom(5);
    expect(s.error).toBe('disk full; locked');
    expect(refreshed).toEqual([5, 5]);
    expect(s.saving).toBe(false);
  });
});
