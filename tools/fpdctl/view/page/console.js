// The command console: a demo command by name with its arguments
// ("Configure 1024 768"), or raw hex bytes; each line shows the response and
// the round-trip time.
import * as protocol from './protocol.js';

const $ = (id) => document.getElementById(id);

export class ConsolePanel {
  constructor(link) {
    this.link = link;
    this.commands = [];
    $('console-form').onsubmit = (e) => {
      e.preventDefault();
      const text = $('console-input').value.trim();
      if (text) this.run(text);
    };
  }
  setCommands(commands) {
    this.commands = commands;
    const box = $('console-buttons');
    box.textContent = '';
    for (const c of commands) {
      const b = document.createElement('button');
      b.textContent = c.name;
      b.type = 'button';
      b.onclick = () => {
        if (c.minArgs === 0) this.run(c.name);
        else { $('console-input').value = c.name + ' '; $('console-input').focus(); }
      };
      box.appendChild(b);
    }
  }
  // Parses a line: a command's name and numbers, or hex bytes.
  parse(text) {
    const words = text.split(/\s+/);
    const c = this.commands.find((k) => k.name.toLowerCase() === words[0].toLowerCase());
    if (c) {
      const args = words.slice(1).map(Number);
      if (args.some((a) => !Number.isInteger(a) || a < 0 || a > 0xFFFFFFFF)) return { error: 'arguments are whole numbers' };
      if (args.length < c.minArgs || args.length > c.maxArgs)
        return { error: `${c.name} takes ${c.minArgs}..${c.maxArgs} arguments` };
      return { build: (id) => protocol.namedCommand(id, c.name, args) };
    }
    const hex = text.replace(/0x/gi, '').replace(/[\s:,-]/g, '');
    if (/^([0-9a-f]{2})+$/i.test(hex)) return { build: (id) => protocol.hexCommand(id, hex) };
    return { error: 'neither a command nor hex bytes' };
  }
  run(text) {
    const p = this.parse(text);
    if (p.error) { this.line(`${text}: ${p.error}`, 'fail'); return; }
    const entry = this.line(`> ${text}`, 'sent');
    this.link.request(p.build, (r) => {
      entry.textContent = `> ${text}: ${r.text}${r.ms !== undefined ? ` (${r.ms.toFixed(1)} ms)` : ''}` +
                          (r.hex ? ` [${r.hex}]` : '');
      entry.className = r.ok ? 'answered' : 'fail';
    });
  }
  line(text, cls) {
    const div = document.createElement('div');
    div.textContent = text;
    div.className = cls;
    $('console-output').prepend(div);
    return div;
  }
  // A line for a response that no console entry waits for (the simulator's).
  note(r) { this.line(r.text, r.ok ? 'answered' : 'fail'); }
}
