// The last warn and alarm lines of the library's log.
export class LogPanel {
  constructor() { this.box = document.getElementById('log'); this.shown = ''; }
  update(lines) {
    const key = lines.map((l) => l.text).join('\n');
    if (key === this.shown) return;
    this.shown = key;
    this.box.textContent = '';
    for (const l of lines) {
      const div = document.createElement('div');
      div.className = `level-${l.level}`;
      div.textContent = l.text;
      this.box.appendChild(div);
    }
    this.box.scrollTop = this.box.scrollHeight;
  }
}
