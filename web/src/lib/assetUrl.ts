// Local video files are played by the page's own video element through the
// back end's file-serving route. Each path segment is percent-encoded on its
// own so that "#", "?", "%", spaces and non-ASCII names survive intact.

export const ASSET_ROUTE = '/asset';

export function convertFileSrc(path: string): string {
  const segments = path.split('/').filter((s, i) => !(i === 0 && s === ''));
  return ASSET_ROUTE + '/' + segments.map((s) => encodeURIComponent(s)).join('/');
}
