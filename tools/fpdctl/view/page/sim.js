// With --sim: faults of the simulated detector at the press of a button.
import * as protocol from './protocol.js';

const ACTIONS = { 'sim-heartbeat-break': 'heartbeat-break', 'sim-heartbeat-repair': 'heartbeat-repair',
                  'sim-image-drop': 'image-drop' };

export class SimPanel {
  constructor(link, console_) {
    for (const [id, action] of Object.entries(ACTIONS))
      document.getElementById(id).onclick = () => link.request((n) => protocol.sim(n, action), (r) => console_.note(r));
  }
  show(on) { document.getElementById('sim-panel').hidden = !on; }
}
