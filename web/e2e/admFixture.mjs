// Test audio written at test time: 16-bit PCM WAV files whose loudness
// swells and falls (so meters keep moving), plain or as a BW64 master with
// "chna" and "axml" chunks carrying moving ADM objects, one per channel.

function le(n, bytes) {
  const b = Buffer.alloc(bytes);
  b.writeUIntLE(n, 0, bytes);
  return b;
}

function chunk(id, payload) {
  const pad = payload.length % 2 ? Buffer.alloc(1) : Buffer.alloc(0);
  return Buffer.concat([Buffer.from(id, 'latin1'), le(payload.length, 4), payload, pad]);
}

function pcm(seconds, channels, rate) {
  const frames = rate * seconds;
  const data = Buffer.alloc(frames * channels * 2);
  for (let i = 0; i < frames; i++) {
    const t = i / rate;
    const swell = 0.15 + 0.85 * Math.abs(Math.sin(Math.PI * 1.3 * t));
    for (let c = 0; c < channels; c++) {
      const level = c % 2 ? 1.15 - swell : swell;
      const v = Math.sin(2 * Math.PI * (220 + 110 * (c % 8)) * t) * level * 0.7;
      data.writeInt16LE(Math.round(v * 32767), (i * channels + c) * 2);
    }
  }
  const fmt = Buffer.concat([le(1, 2), le(channels, 2), le(rate, 4), le(rate * channels * 2, 4), le(channels * 2, 2), le(16, 2)]);
  return [chunk('fmt ', fmt), chunk('data', data)];
}

function riff(chunks) {
  const body = Buffer.concat([Buffer.from('WAVE'), ...chunks]);
  return Buffer.concat([Buffer.from('RIFF'), le(body.length, 4), body]);
}

function field(s, width) {
  const b = Buffer.alloc(width);
  b.write(s.slice(0, width), 'latin1');
  return b;
}

function block(id, rtime, duration, [x, y, z]) {
  const d = duration ? ` duration="${duration}"` : '';
  return `<audioBlockFormat audioBlockFormatID="${id}" rtime="${rtime}"${d}><cartesian>1</cartesian>` +
    `<position coordinate="X">${x}</position><position coordinate="Y">${y}</position><position coordinate="Z">${z}</position></audioBlockFormat>`;
}

const hex = (n, w) => n.toString(16).toUpperCase().padStart(w, '0');
const seconds = (s) => `00:00:${s.toFixed(5).padStart(8, '0')}`;

/** A plain stereo file. */
export function plainWav(length, rate = 48000) {
  return riff(pcm(length, 2, rate));
}

/**
 * A BW64 master of `objects` objects, one per channel, each moving around
 * the room between keyframes at 0, `step` and 2 × `step` seconds. The first
 * two are named "Alpha" and "Beta", the others "Object n".
 */
export function admMaster({ seconds: length, objects, step = 3, rate = 48000 }) {
  const list = Array.from({ length: objects }, (_, i) => {
    const a = (i / objects) * Math.PI * 2;
    const name = i === 0 ? 'Alpha' : i === 1 ? 'Beta' : `Object ${i + 1}`;
    const round = (v) => Math.round(v * 1000) / 1000;
    const path = [
      [round(Math.cos(a)), round(Math.sin(a)), 0],
      [round(-Math.sin(a)), round(Math.cos(a)), 0.5],
      [round(-Math.cos(a)), round(-Math.sin(a)), 1],
    ];
    if (i === 0) path.splice(0, 3, [-1, -1, 0], [1, -1, 0.5], [1, 1, 1]);
    if (i === 1) path.splice(0, 3, [1, 1, 0], [-1, 0, 0.5], [-1, -1, 0]);
    return { suffix: `0003${hex(0x1001 + i, 4)}`, track: i + 1, name, path };
  });
  let xml = '<?xml version="1.0" encoding="UTF-8"?><ebuCoreMain xmlns="urn:ebu:metadata-schema:ebuCore_2016"><coreMetadata><format><audioFormatExtended>';
  for (const o of list) {
    const uid = `ATU_${hex(o.track, 8)}`;
    xml += `<audioPackFormat audioPackFormatID="AP_${o.suffix}" audioPackFormatName="${o.name} pack"/>`;
    xml += `<audioObject audioObjectID="AO_${hex(0x1000 + o.track, 4)}" audioObjectName="${o.name}"><audioTrackUIDRef>${uid}</audioTrackUIDRef></audioObject>`;
    xml += `<audioChannelFormat audioChannelFormatID="AC_${o.suffix}" audioChannelFormatName="${o.name}">` +
      block(`AB_${o.suffix}_00000001`, seconds(0), null, o.path[0]) +
      block(`AB_${o.suffix}_00000002`, seconds(0), seconds(step), o.path[1]) +
      block(`AB_${o.suffix}_00000003`, seconds(step), seconds(step), o.path[2]) +
      '</audioChannelFormat>';
    xml += `<audioStreamFormat audioStreamFormatID="AS_${o.suffix}"><audioChannelFormatIDRef>AC_${o.suffix}</audioChannelFormatIDRef></audioStreamFormat>`;
    xml += `<audioTrackFormat audioTrackFormatID="AT_${o.suffix}_01"><audioStreamFormatIDRef>AS_${o.suffix}</audioStreamFormatIDRef></audioTrackFormat>`;
  }
  xml += '</audioFormatExtended></format></coreMetadata></ebuCoreMain>';
  const rows = list.map((o) =>
    Buffer.concat([le(o.track, 2), field(`ATU_${hex(o.track, 8)}`, 12), field(`AT_${o.suffix}_01`, 14), field(`AP_${o.suffix}`, 11), Buffer.alloc(1)]),
  );
  const chna = Buffer.concat([le(objects, 2), le(objects, 2), ...rows]);
  return riff([...pcm(length, objects, rate), chunk('chna', chna), chunk('axml', Buffer.from(xml))]);
}
