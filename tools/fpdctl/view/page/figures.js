// The figures of the stream, updated with every stats message.
const ROWS = [
  ['complete', 'frames complete', (m) => m.frames.complete],
  ['incomplete', 'frames incomplete', (m) => m.frames.incomplete],
  ['failed', 'failed checks', (m) => m.frames.failed],
  ['missed', 'frames missed', (m) => m.frames.missed],
  ['fps', 'frames/s', (m) => m.fps.toFixed(1)],
  ['mbps', 'MB/s', (m) => m.mbps.toFixed(1)],
  ['units', 'image units', (m) => m.units],
  ['commands', 'command packets', (m) => m.commandPackets + age(m.commandAge)],
  ['heartbeats', 'heartbeats', (m) => m.heartBeats + age(m.heartBeatAge)],
  ['last', 'last frame', (m) => m.lastFrameNo],
];

function age(seconds) {
  return seconds < 0 ? '' : `, last ${seconds < 10 ? seconds.toFixed(1) : Math.round(seconds)} s ago`;
}

export class FiguresPanel {
  constructor() {
    const table = document.getElementById('figures');
    this.cells = new Map();
    for (const [key, label] of ROWS) {
      const row = table.insertRow();
      row.insertCell().textContent = label;
      const cell = row.insertCell();
      cell.id = `fig-${key}`;
      cell.textContent = '\u2013';
      this.cells.set(key, cell);
    }
  }
  update(m) {
    for (const [key, , value] of ROWS) this.cells.get(key).textContent = value(m);
  }
}
