// Writes the object view's listening-position head as a binary glTF file
// (src/assets/head.glb): a few smooth primitives (skull, jaw, nose, ears,
// neck) merged into one mesh. It carries no texture on purpose: the page's
// policy would refuse the blob: URLs a textured model is decoded through.
//
//   node scripts/head-model.mjs [out.glb]

import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const positions = [];
const normals = [];
const indices = [];

/** An ellipsoid centred at c with radii r, as a latitude/longitude grid. */
function ellipsoid(c, r, rings = 24, segments = 32) {
  const first = positions.length / 3;
  for (let i = 0; i <= rings; i++) {
    const v = (i / rings) * Math.PI;
    for (let j = 0; j <= segments; j++) {
      const u = (j / segments) * Math.PI * 2;
      const n = [Math.sin(v) * Math.cos(u), Math.cos(v), Math.sin(v) * Math.sin(u)];
      positions.push(c[0] + r[0] * n[0], c[1] + r[1] * n[1], c[2] + r[2] * n[2]);
      // The normal of an ellipsoid is the sphere's divided by the radii.
      const m = [n[0] / r[0], n[1] / r[1], n[2] / r[2]];
      const len = Math.hypot(...m) || 1;
      normals.push(m[0] / len, m[1] / len, m[2] / len);
    }
  }
  for (let i = 0; i < rings; i++) {
    for (let j = 0; j < segments; j++) {
      const a = first + i * (segments + 1) + j;
      const b = a + segments + 1;
      indices.push(a, a + 1, b, b, a + 1, b + 1);
    }
  }
}

/** An open tapered tube along y from y0 (radius r0) to y1 (radius r1). */
function tube(x, z, y0, y1, r0, r1, segments = 32) {
  const first = positions.length / 3;
  const slope = (r0 - r1) / (y1 - y0);
  for (const [y, r] of [
    [y0, r0],
    [y1, r1],
  ]) {
    for (let j = 0; j <= segments; j++) {
      const u = (j / segments) * Math.PI * 2;
      positions.push(x + r * Math.cos(u), y, z + r * Math.sin(u));
      const len = Math.hypot(1, slope);
      normals.push(Math.cos(u) / len, slope / len, Math.sin(u) / len);
    }
  }
  for (let j = 0; j < segments; j++) {
    const a = first + j;
    const b = a + segments + 1;
    indices.push(a, b, a + 1, a + 1, b, b + 1);
  }
}

// Facing +z; the view turns it round to face the screen.
ellipsoid([0, 0.215, -0.005], [0.074, 0.092, 0.088]); // skull
ellipsoid([0, 0.165, 0.03], [0.058, 0.05, 0.06]); // jaw and cheeks
ellipsoid([0, 0.2, 0.088], [0.013, 0.024, 0.02], 12, 16); // nose
ellipsoid([-0.074, 0.205, -0.005], [0.012, 0.026, 0.018], 12, 16); // left ear
ellipsoid([0.074, 0.205, -0.005], [0.012, 0.026, 0.018], 12, 16); // right ear
tube(0, -0.01, 0.06, 0.15, 0.05, 0.04); // neck
ellipsoid([0, 0.045, -0.01], [0.16, 0.04, 0.075]); // shoulders

function bounds(values) {
  const min = [Infinity, Infinity, Infinity];
  const max = [-Infinity, -Infinity, -Infinity];
  for (let i = 0; i < values.length; i += 3) {
    for (let k = 0; k < 3; k++) {
      min[k] = Math.min(min[k], values[i + k]);
      max[k] = Math.max(max[k], values[i + k]);
    }
  }
  return { min, max };
}

const pos = Buffer.from(new Float32Array(positions).buffer);
const nor = Buffer.from(new Float32Array(normals).buffer);
if (positions.length / 3 > 65535) throw new Error('too many vertices for 16-bit indices');
let idx = Buffer.from(new Uint16Array(indices).buffer);
if (idx.length % 4) idx = Buffer.concat([idx, Buffer.alloc(4 - (idx.length % 4))]);
const bin = Buffer.concat([pos, nor, idx]);
const count = positions.length / 3;
const { min, max } = bounds(positions);

const gltf = {
  asset: { version: '2.0', generator: 'Kavro Player head-model script' },
  scene: 0,
  scenes: [{ nodes: [0] }],
  nodes: [{ mesh: 0, name: 'head' }],
  meshes: [{ name: 'head', primitives: [{ attributes: { POSITION: 0, NORMAL: 1 }, indices: 2, material: 0 }] }],
  materials: [{ name: 'matte', pbrMetallicRoughness: { baseColorFactor: [0.8, 0.83, 0.86, 1], metallicFactor: 0, roughnessFactor: 0.85 } }],
  buffers: [{ byteLength: bin.length }],
  bufferViews: [
    { buffer: 0, byteOffset: 0, byteLength: pos.length, target: 34962 },
    { buffer: 0, byteOffset: pos.length, byteLength: nor.length, target: 34962 },
    { buffer: 0, byteOffset: pos.length + nor.length, byteLength: indices.length * 2, target: 34963 },
  ],
  accessors: [
    { bufferView: 0, componentType: 5126, count, type: 'VEC3', min, max },
    { bufferView: 1, componentType: 5126, count, type: 'VEC3' },
    { bufferView: 2, componentType: 5123, count: indices.length, type: 'SCALAR' },
  ],
};

let json = Buffer.from(JSON.stringify(gltf));
if (json.length % 4) json = Buffer.concat([json, Buffer.alloc(4 - (json.length % 4), 0x20)]);
const header = Buffer.alloc(12);
header.writeUInt32LE(0x46546c67, 0);
header.writeUInt32LE(2, 4);
header.writeUInt32LE(12 + 8 + json.length + 8 + bin.length, 8);
const chunk = (type, data) => {
  const h = Buffer.alloc(8);
  h.writeUInt32LE(data.length, 0);
  h.writeUInt32LE(type, 4);
  return Buffer.concat([h, data]);
};
const out = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'assets', 'head.glb');
writeFileSync(out, Buffer.concat([header, chunk(0x4e4f534a, json), chunk(0x004e4942, bin)]));
console.log(`${out}: ${count} vertices, ${indices.length / 3} triangles`);
