// The two channel states and the timeline of every change: time, old -> new
// state, and the thread that reported it.
const $ = (id) => document.getElementById(id);

function pill(element, state) {
  element.textContent = state;
  element.className = 'pill ' + (state === 'Ok' ? 'ok' : state === 'Not_connect' ? 'bad' : '');
}

export class StatesPanel {
  constructor() { this.body = $('timeline').tBodies[0]; }
  reset() { this.body.textContent = ''; }
  update(m) {
    pill($('cmd-state'), m.command);
    pill($('image-state'), m.image);
    for (const e of m.timeline) {
      const row = this.body.insertRow(0);
      row.insertCell().textContent = `${e.time.toFixed(3)} s`;
      row.insertCell().textContent = e.channel;
      row.insertCell().textContent = `${e.from} \u2192 ${e.to}`;
      row.insertCell().textContent = e.thread;
    }
    while (this.body.rows.length > 200) this.body.deleteRow(-1);
  }
}
