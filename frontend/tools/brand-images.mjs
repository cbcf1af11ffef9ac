// Draws the studio's own brand pictures: public/branding/veltrane-mark.png (256 x 256),
// public/branding/veltrane-logo.png (1679 x 937) and public/favicon.ico (PNG images of 32, 16, 24, 48, 64
// and 256 pixels, in that order). Run with node when the artwork changes; the results are committed.
import { mkdirSync, writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "ascii");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
};
function png(width, height, pixel) {
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    rows[y * (width * 4 + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b, a] = pixel(x, y);
      rows.set([r, g, b, a], y * (width * 4 + 1) + 1 + x * 4);
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const PINK = [233, 49, 90];
const VIOLET = [139, 92, 230];

// The mark in unit coordinates (0..1): a rounded tile with a white chevron; answers [r, g, b, a] 0..1.
function markAt(u, v) {
  const r = 0.22;
  const dx = Math.max(Math.abs(u - 0.5) - (0.5 - r), 0);
  const dy = Math.max(Math.abs(v - 0.5) - (0.5 - r), 0);
  if (Math.hypot(dx, dy) > r) return [0, 0, 0, 0];
  const base = mix(PINK, VIOLET, (u + v) / 2);
  // Two strokes meeting at the bottom: distance to the segments (0.27,0.28)-(0.5,0.74)-(0.73,0.28).
  const seg = (ax, ay, bx, by) => {
    const t = Math.max(0, Math.min(1, ((u - ax) * (bx - ax) + (v - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)));
    return Math.hypot(u - (ax + t * (bx - ax)), v - (ay + t * (by - ay)));
  };
  const d = Math.min(seg(0.27, 0.28, 0.5, 0.74), seg(0.73, 0.28, 0.5, 0.74));
  return d < 0.075 ? [255, 255, 255, 1] : [...base, 1];
}

function sample(size, at, x, y) {
  const n = 4;
  let acc = [0, 0, 0, 0];
  for (let i = 0; i < n; i++) {
    for (let j = 0; j < n; j++) {
      const [r, g, b, a] = at((x + (i + 0.5) / n) / size, (y + (j + 0.5) / n) / size);
      acc = [acc[0] + r * a, acc[1] + g * a, acc[2] + b * a, acc[3] + a];
    }
  }
  const a = acc[3] / (n * n);
  return a === 0 ? [0, 0, 0, 0] : [acc[0] / acc[3], acc[1] / acc[3], acc[2] / acc[3], a * 255].map(Math.round);
}

const mark = (size) => png(size, size, (x, y) => sample(size, markAt, x, y));

function logo() {
  const W = 1679;
  const H = 937;
  const tile = 420;
  const left = Math.round((W - tile) / 2);
  const top = Math.round((H - tile) / 2);
  return png(W, H, (x, y) => {
    const glow = Math.max(0, 1 - Math.hypot((x - W / 2) / W, (y - H / 2) / H) * 1.6);
    const background = mix([9, 9, 13], [58, 20, 44], glow * 0.8);
    if (x >= left && x < left + tile && y >= top && y < top + tile) {
      const [r, g, b, a] = sample(tile, markAt, x - left, y - top);
      return [...mix(background, [r, g, b], a / 255).map(Math.round), 255];
    }
    return [...background.map(Math.round), 255];
  });
}

function ico(sizes) {
  const images = sizes.map(mark);
  const header = Buffer.alloc(6 + 16 * sizes.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(sizes.length, 4);
  let offset = header.length;
  sizes.forEach((size, i) => {
    const entry = 6 + 16 * i;
    header[entry] = size >= 256 ? 0 : size;
    header[entry + 1] = size >= 256 ? 0 : size;
    header.writeUInt16LE(1, entry + 4);
    header.writeUInt16LE(32, entry + 6);
    header.writeUInt32LE(images[i].length, entry + 8);
    header.writeUInt32LE(offset, entry + 12);
    offset += images[i].length;
  });
  return Buffer.concat([header, ...images]);
}

const root = new URL("../public/", import.meta.url);
mkdirSync(new URL("branding/", root), { recursive: true });
writeFileSync(new URL("branding/veltrane-mark.png", root), mark(256));
writeFileSync(new URL("branding/veltrane-logo.png", root), logo());
writeFileSync(new URL("favicon.ico", root), ico([32, 16, 24, 48, 64, 256]));
