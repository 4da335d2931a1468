// The frame panel: the latest frame on the canvas, zoom and pan, the pixel
// under the cursor, window/level with the histogram, save and record.
//
// Zoom is display pixels per frame pixel: 1/f for a whole f below 1 (fpdctl
// sends an 8-bit view, box means of f x f pixels), a whole 1..64 above (it
// sends the 16-bit pixels of the region and the window is applied here).
import * as protocol from './protocol.js';

const $ = (id) => document.getElementById(id);
const ZOOMS_UP = [1, 2, 4, 8, 16, 32, 64];

export class FramePanel {
  constructor(link) {
    this.link = link;
    this.canvas = $('frame-canvas');
    this.ctx = this.canvas.getContext('2d');
    this.zoom = 0;  // 0: fit
    this.cx = 0;
    this.cy = 0;
    this.last = null;  // the last frame message
    this.cursor = null;  // frame point under the cursor
    this.scratch = document.createElement('canvas');
    this.waiting = false;
    this.link.onFrame = (f) => this.onFrame(f);
    new ResizeObserver(() => this.resize()).observe($('canvas-box'));
    $('zoom-fit').onclick = () => this.setZoom(0);
    $('zoom-in').onclick = () => this.step(+1);
    $('zoom-out').onclick = () => this.step(-1);
    $('window-auto').onchange = () => this.sendView();
    for (const id of ['window-low', 'window-high'])
      $(id).onchange = () => { $('window-auto').checked = false; this.sendView(); };
    this.canvas.onwheel = (e) => { e.preventDefault(); this.step(e.deltaY < 0 ? +1 : -1, e); };
    this.canvas.onmousedown = (e) => this.drag(e);
    this.canvas.onmousemove = (e) => this.hover(e);
    this.canvas.onmouseleave = () => { this.cursor = null; $('pixel-text').textContent = '\u2013'; };
    $('save').onclick = () => this.link.request((id) => protocol.save(id), (r) => this.note(r));
    $('record').onclick = () => this.link.request(
      (id) => protocol.record(id, Number($('record-frames').value), $('record-format').value), (r) => this.note(r));
  }

  start() {
    this.resize();
    this.askNext();
  }
  resize() {
    const box = $('canvas-box');
    this.canvas.width = Math.max(1, Math.min(4096, box.clientWidth));
    this.canvas.height = Math.max(1, Math.min(4096, box.clientHeight));
    this.sendView();
    if (this.last) this.draw(this.last);
  }

  // Frame pixels per display pixel when fitting the whole frame.
  fitFactor() {
    if (!this.last) return 1;
    return Math.max(1, Math.ceil(this.last.frameWidth / this.canvas.width),
                    Math.ceil(this.last.frameHeight / this.canvas.height));
  }
  effectiveZoom() { return this.zoom === 0 ? 1 / this.fitFactor() : this.zoom; }
  levels() {
    const list = [];
    for (let f = this.fitFactor(); f >= 2; --f) list.push(1 / f);
    return list.concat(ZOOMS_UP);
  }
  step(direction, event) {
    const levels = this.levels();
    const z = this.effectiveZoom();
    let i = levels.findIndex((l) => Math.abs(l - z) < 1e-9);
    if (i < 0) i = 0;
    const j = Math.max(0, Math.min(levels.length - 1, i + direction));
    const point = event ? this.framePoint(event) : null;
    if (this.zoom === 0 && this.last) { this.cx = this.last.frameWidth / 2; this.cy = this.last.frameHeight / 2; }
    const nz = levels[j];
    if (point) {  // keep the point under the cursor where it is
      const r = this.canvas.getBoundingClientRect();
      this.cx = point.x - (event.clientX - r.left - this.canvas.width / 2) / nz;
      this.cy = point.y - (event.clientY - r.top - this.canvas.height / 2) / nz;
    }
    this.setZoom(j === 0 && this.fitFactor() > 1 && direction < 0 ? 0 : nz);
  }
  setZoom(z) {
    this.zoom = z;
    $('zoom-text').textContent = z === 0 ? 'fit' : z >= 1 ? `${z}\u00d7` : `1/${Math.round(1 / z)}`;
    this.sendView();
  }
  sendView() {
    const clamp = (v, max) => Math.max(0, Math.min(max, Math.round(v)));
    const low = clamp(Number($('window-low').value), 65535), high = clamp(Number($('window-high').value), 65535);
    this.link.send(protocol.view({
      width: this.canvas.width, height: this.canvas.height, zoom: this.zoom,
      x: clamp(this.cx, 65535), y: clamp(this.cy, 65535), auto: $('window-auto').checked, low, high,
    }));
  }
  askNext() {
    this.waiting = true;
    this.link.send(protocol.next());
  }

  // The next frame is asked for as soon as one arrives, so that fpdctl
  // renders it while this one is drawn; a frame that arrives before the
  // last one was drawn replaces it and asks for the next only once drawn
  // (a page that does not draw, hidden or slow, asks for no more).
  onFrame(f) {
    this.last = f;
    const drawn = !this.pending;
    this.pending = f;
    if (drawn) {
      this.askNext();
      requestAnimationFrame(() => {
        const p = this.pending;
        this.pending = null;
        this.draw(p);
        if (this.askAfterDraw) {
          this.askAfterDraw = false;
          this.askNext();
        }
      });
    } else {
      this.askAfterDraw = true;
    }
  }

  // Where the frame point (px, py) lands on the canvas.
  toCanvas(px, py, f) {
    const z = this.effectiveZoom();
    const cx = this.zoom === 0 ? f.frameWidth / 2 : this.cx, cy = this.zoom === 0 ? f.frameHeight / 2 : this.cy;
    return [Math.round(this.canvas.width / 2 + (px - cx) * z), Math.round(this.canvas.height / 2 + (py - cy) * z)];
  }
  framePoint(e) {
    if (!this.last) return null;
    const r = this.canvas.getBoundingClientRect();
    const z = this.effectiveZoom(), f = this.last;
    const cx = this.zoom === 0 ? f.frameWidth / 2 : this.cx, cy = this.zoom === 0 ? f.frameHeight / 2 : this.cy;
    const x = Math.floor(cx + (e.clientX - r.left - this.canvas.width / 2) / z);
    const y = Math.floor(cy + (e.clientY - r.top - this.canvas.height / 2) / z);
    if (x < 0 || y < 0 || x >= f.frameWidth || y >= f.frameHeight) return null;
    return { x, y };
  }

  draw(f) {
    const ctx = this.ctx;
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
    // Grey to RGBA, one 32-bit store a pixel (ImageData is little-endian RGBA).
    const image = new ImageData(f.width, f.height);
    const out = new Uint32Array(image.data.buffer);
    const grey = this.greys || (this.greys = Uint32Array.from({ length: 256 }, (_, v) => 0xFF000000 | v * 0x010101));
    if (f.kind === protocol.KIND_TILE16) {
      for (let i = 0; i < f.pixels.length; ++i) out[i] = grey[protocol.windowed(f.pixels[i], f.low, f.high)];
    } else {
      for (let i = 0; i < f.pixels.length; ++i) out[i] = grey[f.pixels[i]];
    }
    const [x, y] = this.toCanvas(f.rx, f.ry, f);
    const z = this.effectiveZoom();
    const w = Math.round(f.rw * z), h = Math.round(f.rh * z);
    if (w === f.width && h === f.height) {
      ctx.putImageData(image, x, y);
    } else {
      this.scratch.width = f.width;
      this.scratch.height = f.height;
      this.scratch.getContext('2d').putImageData(image, 0, 0);
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(this.scratch, x, y, w, h);
    }
    const d = this.canvas.dataset;
    d.drawn = (Number(d.drawn) || 0) + 1;
    d.frameNo = f.frameNo; d.x = x; d.y = y; d.w = w; d.h = h; d.kind = f.kind; d.low = f.low; d.high = f.high;
    $('frame-no').textContent = f.frameNo;
    $('frame-size').textContent = `${f.frameWidth} \u00d7 ${f.frameHeight}`;
    $('window-text').textContent = `${f.low} .. ${f.high}${$('window-auto').checked ? ' (auto)' : ''}`;
    if ($('window-auto').checked) { $('window-low').value = f.low; $('window-high').value = f.high; }
    this.drawHistogram(f);
    if (this.cursor) this.showPixel(this.cursor);
  }

  drawHistogram(f) {
    const c = $('histogram'), ctx = c.getContext('2d');
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, c.width, c.height);
    let top = 1;
    for (const v of f.histogram) top = Math.max(top, v);
    const scale = c.height / Math.log1p(top), bar = c.width / 256;
    ctx.fillStyle = '#7d8b99';
    f.histogram.forEach((v, i) => {
      const h = Math.log1p(v) * scale;
      ctx.fillRect(i * bar, c.height - h, Math.ceil(bar), h);
    });
    const at = (v) => (f.max > f.min ? (v - f.min) / (f.max - f.min + 1) : 0) * c.width;
    ctx.fillStyle = '#e0a030';
    ctx.fillRect(at(f.low), 0, 1, c.height);
    ctx.fillRect(at(f.high), 0, 1, c.height);
  }

  hover(e) {
    this.cursor = this.framePoint(e);
    this.showPixel(this.cursor);
  }
  showPixel(p) {
    if (!p) { $('pixel-text').textContent = '\u2013'; return; }
    const f = this.last;
    if (f.kind === protocol.KIND_TILE16 && p.x >= f.rx && p.y >= f.ry && p.x < f.rx + f.rw && p.y < f.ry + f.rh) {
      $('pixel-text').textContent = `(${p.x}, ${p.y}) = ${f.pixels[(p.y - f.ry) * f.width + (p.x - f.rx)]}`;
      return;
    }
    const now = performance.now();
    if (this.pixelAsked && now - this.pixelAsked < 50) return;
    this.pixelAsked = now;
    this.link.send(protocol.pixel(p.x, p.y));
  }
  pixelValue(m) {
    $('pixel-text').textContent = m.value === null ? '\u2013' : `(${m.x}, ${m.y}) = ${m.value}`;
  }

  drag(e) {
    if (this.zoom === 0 || !this.last) return;
    const z = this.effectiveZoom();
    let lx = e.clientX, ly = e.clientY;
    const move = (m) => {
      this.cx -= (m.clientX - lx) / z;
      this.cy -= (m.clientY - ly) / z;
      lx = m.clientX; ly = m.clientY;
      this.cx = Math.max(0, Math.min(this.last.frameWidth, this.cx));
      this.cy = Math.max(0, Math.min(this.last.frameHeight, this.cy));
      this.sendView();
    };
    const up = () => { window.removeEventListener('mousemove', move); window.removeEventListener('mouseup', up); };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  }

  note(r) {
    $('save-text').textContent = r.text;
    $('save-text').className = r.ok ? '' : 'fail';
  }
  recording(r) {
    if (!r) return;
    $('save-text').textContent = r.done ? `recorded ${r.written} of ${r.frames} frames to ${r.folder}${r.error ? ': ' + r.error : ''}`
                                        : `recording ${r.written} of ${r.frames} frames to ${r.folder}`;
  }
}
