// The messages between this page and fpdctl, as tools/fpdctl/view/Protocol.h
// describes them: builders for what the page sends, a reader for the binary
// frames it receives.

export const MAX_MESSAGE_BYTES = 4096;
export const HEADER_BYTES = 1080;
export const KIND_VIEW8 = 1;
export const KIND_TILE16 = 2;

export const view = (p) => ({ type: 'view', width: p.width, height: p.height, zoom: p.zoom, x: p.x, y: p.y,
                              auto: p.auto, low: p.low, high: p.high });
export const next = () => ({ type: 'next' });
export const pixel = (x, y) => ({ type: 'pixel', x, y });
export const namedCommand = (id, name, args) => ({ type: 'command', id, name, args });
export const hexCommand = (id, hex) => ({ type: 'command', id, hex });
export const save = (id) => ({ type: 'save', id });
export const record = (id, frames, format) => ({ type: 'record', id, frames, format });
export const sim = (id, action) => ({ type: 'sim', id, action });

// A binary frame message: its header fields and its pixels.
export function readFrame(buffer) {
  const d = new DataView(buffer);
  const u32 = (at) => d.getUint32(at, true);
  const u16 = (at) => d.getUint16(at, true);
  const f = {
    kind: d.getUint8(0), frameNo: u32(4), frameWidth: u32(8), frameHeight: u32(12),
    rx: u32(16), ry: u32(20), rw: u32(24), rh: u32(28), width: u32(32), height: u32(36), factor: u32(40),
    low: u16(44), high: u16(46), min: u16(48), max: u16(50), sequence: u32(52),
    histogram: new Uint32Array(buffer.slice(56, 56 + 1024)),
  };
  const n = f.width * f.height;
  f.pixels = f.kind === KIND_TILE16 ? new Uint16Array(buffer.slice(HEADER_BYTES, HEADER_BYTES + 2 * n))
                                    : new Uint8Array(buffer, HEADER_BYTES, n);
  return f;
}

// The 8-bit value of a pixel under a window, as fpdctl computes it.
export function windowed(v, low, high) {
  if (high <= low) return v >= high ? 255 : 0;
  if (v <= low) return 0;
  if (v >= high) return 255;
  return Math.floor(((v - low) * 255 * 2 + (high - low)) / (2 * (high - low)));
}
