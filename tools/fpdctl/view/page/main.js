// The page: one WebSocket to fpdctl, and a module per panel. Messages
// (protocol.js) go to the panel they concern.
import * as protocol from './protocol.js';
import { FramePanel } from './frame.js';
import { FiguresPanel } from './figures.js';
import { StatesPanel } from './states.js';
import { LogPanel } from './log.js';
import { ConsolePanel } from './console.js';
import { SimPanel } from './sim.js';

const $ = (id) => document.getElementById(id);

class Link {
  constructor() {
    this.socket = null;
    this.nextId = 1;
    this.handlers = new Map();  // message type -> function
    this.onFrame = null;
    this.onResponse = new Map();  // request id -> function
  }
  open() {
    this.socket = new WebSocket(`ws://${location.host}/ws`);
    this.socket.binaryType = 'arraybuffer';
    this.socket.onopen = () => this.status('connected', true);
    this.socket.onclose = (e) => {
      this.status(`closed (${e.code})`, false);
      setTimeout(() => this.open(), 2000);
    };
    this.socket.onmessage = (e) => {
      if (typeof e.data !== 'string') {
        if (this.onFrame) this.onFrame(protocol.readFrame(e.data));
        return;
      }
      const m = JSON.parse(e.data);
      if (m.type === 'response' && this.onResponse.has(m.id)) {
        this.onResponse.get(m.id)(m);
        this.onResponse.delete(m.id);
        return;
      }
      const h = this.handlers.get(m.type);
      if (h) h(m);
    };
  }
  status(text, ok) {
    $('link').textContent = text;
    $('link').className = 'pill ' + (ok ? 'ok' : 'bad');
    document.body.dataset.link = ok ? 'open' : 'closed';
  }
  on(type, fn) { this.handlers.set(type, fn); }
  send(message) {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(message));
  }
  // A request that fpdctl answers with a response of the same id.
  request(build, onResponse) {
    const id = this.nextId++;
    this.onResponse.set(id, onResponse);
    this.send(build(id));
    return id;
  }
}

const link = new Link();
const frame = new FramePanel(link);
const figures = new FiguresPanel();
const states = new StatesPanel();
const log = new LogPanel();
const console_ = new ConsolePanel(link);
const sim = new SimPanel(link, console_);

link.on('hello', (m) => {
  $('about').textContent = `framing ${m.framing}${m.sim ? ', simulated detector' : ''} \u00b7 fpdconn ${m.version}`;
  console_.setCommands(m.commands);
  sim.show(m.sim);
  states.reset();
  frame.start();
});
link.on('stats', (m) => {
  figures.update(m);
  states.update(m);
  log.update(m.log);
  frame.recording(m.recording);
});
link.on('pixel', (m) => frame.pixelValue(m));
link.open();
