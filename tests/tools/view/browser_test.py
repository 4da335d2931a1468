#!/usr/bin/python3
"""The view in a real browser: Debian's chromium, headless, driven over the
DevTools protocol, against `fpdctl view --sim`.

    browser_test.py --fpdctl PATH --expected PATH [--screenshot PATH]

Exits 0 when every check passed, 1 otherwise, 77 when chromium is missing."""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy
import websocket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viewtest  # noqa: E402

SIZE = (1536, 1024)  # the simulated frame: downscaled by 2 on the test's canvas


class Browser:
    """A headless chromium with a fresh profile, and a DevTools session on its page."""

    def __init__(self, folder):
        self.profile = tempfile.mkdtemp(prefix='profile-', dir=folder)
        args = ['/usr/bin/chromium', '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--disable-extensions', '--mute-audio', '--window-size=1400,1000',
                '--remote-debugging-port=0', f'--user-data-dir={self.profile}', 'about:blank']
        if os.geteuid() == 0:
            args.insert(1, '--no-sandbox')
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, 'DevToolsActivePort')
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError('chromium did not start')
            time.sleep(0.05)
        time.sleep(0.1)
        port = int(open(port_file).read().split()[0])
        pages = []
        while not pages:
            if time.monotonic() > deadline:
                raise RuntimeError('chromium shows no page')
            import urllib.request
            with urllib.request.urlopen(f'http://127.0.0.1:{port}/json/list', timeout=5) as r:
                pages = [t for t in json.load(r) if t['type'] == 'page']
            time.sleep(0.05)
        self.ws = websocket.create_connection(pages[0]['webSocketDebuggerUrl'], timeout=20, suppress_origin=True)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({'id': self.next_id, 'method': method, 'params': params}))
        while True:
            m = json.loads(self.ws.recv())
            if m.get('id') == self.next_id:
                if 'error' in m:
                    raise RuntimeError(f'{method}: {m["error"]}')
                return m['result']

    def js(self, expression):
        r = self.call('Runtime.evaluate', expression=expression, returnByValue=True, awaitPromise=True)
        if 'exceptionDetails' in r:
            raise RuntimeError(f'{expression}: {r["exceptionDetails"]}')
        return r['result'].get('value')

    def wait(self, expression, seconds=10):
        """Waits until expression is truthy; returns its value (None on time-out)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            v = self.js(expression)
            if v:
                return v
            time.sleep(0.05)
        return None

    def close(self):
        try:
            self.call('Browser.close')
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


CANVAS = '''(() => {
  const c = document.getElementById('frame-canvas'), d = c.dataset;
  const x = +d.x, y = +d.y, w = +d.w, h = +d.h;
  const px = c.getContext('2d').getImageData(x, y, w, h).data;
  let s = '';
  for (let i = 0; i < px.length; i += 4) s += String.fromCharCode(px[i]);
  return {frameNo: +d.frameNo, low: +d.low, high: +d.high, kind: +d.kind, w, h,
          width: c.width, height: c.height, grey: btoa(s)};
})()'''


def read_canvas(b):
    v = b.js(CANVAS)
    grey = numpy.frombuffer(base64.b64decode(v['grey']), dtype=numpy.uint8).reshape(v['h'], v['w'])
    return v, grey.astype(numpy.int64)


def check_canvas(b, helper, checks, what):
    """The canvas holds the frame it names, downscaled and windowed as fpdctl does."""
    v, grey = read_canvas(b)
    factor = max(1, -(-SIZE[0] // v['width']), -(-SIZE[1] // v['height']))
    def diff(frame_no):
        want = viewtest.expected_view(viewtest.expected_frame(helper, frame_no, *SIZE), factor, v['low'], v['high'])
        if want.shape != grey.shape:
            return 255.0
        return float(numpy.abs(want - grey).max())
    here = diff(v['frameNo'])
    others = min(diff(v['frameNo'] - 1), diff(v['frameNo'] + 1)) if v['frameNo'] > 0 else 255.0
    checks.check(f'{what}: the canvas shows frame {v["frameNo"]} (factor {factor}, window {v["low"]}..{v["high"]}; '
                 f'largest difference {here}, to the neighbouring frames {others})',
                 here <= 1 and others > 16)
    return v, grey


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--fpdctl', required=True)
    p.add_argument('--expected', required=True, help='the view_expected_frame helper')
    p.add_argument('--screenshot', help='where the screenshot goes (default: the test folder)')
    a = p.parse_args()
    if not os.path.exists('/usr/bin/chromium'):
        print('no /usr/bin/chromium: skipped')
        return 77
    folder = tempfile.mkdtemp(prefix='fpdctl-view-browser-')
    checks = viewtest.Checks()
    view = viewtest.View(a.fpdctl, '--size', f'{SIZE[0]}x{SIZE[1]}', '--fps', '10', '--heartbeat-ms', '200',
                         '--heartbeat-timeout', '1000', duration=90, folder=folder)
    browser = None
    started = time.monotonic()
    try:
        browser = Browser(folder)
        b = browser
        b.call('Page.enable')
        b.call('Page.navigate', url=view.url)
        # Until the navigation has committed, the document is the blank one, without the canvas.
        checks.check('the page shows a frame',
                     b.wait("document.getElementById('frame-canvas')?.dataset.frameNo !== undefined", 15) is not None)
        first, grey_auto = check_canvas(b, a.expected, checks, 'automatic window')

        n0 = int(b.js("document.getElementById('fig-complete').textContent") or 0)
        time.sleep(1.0)
        n1 = int(b.js("document.getElementById('fig-complete').textContent") or 0)
        checks.check(f'the figures advance (frames complete {n0} -> {n1})', n1 > n0)

        # A command typed into the console reaches the simulator; its response shows.
        b.js("""(() => { const i = document.getElementById('console-input'); i.value = 'Identify';
                 document.getElementById('console-form').requestSubmit(); })()""")
        answer = b.wait("""(() => { const d = document.querySelector('#console-output div.answered');
                            return d ? d.textContent : ''; })()""", 10)
        checks.check(f'the console shows the reply to Identify: {answer!r}',
                     bool(answer) and f'{SIZE[0]} x {SIZE[1]} x 16 bit, serial' in answer)

        # A heartbeat break turns the command channel Not_connect; the repair turns it back.
        state = "document.getElementById('cmd-state').textContent"
        b.js("document.getElementById('sim-heartbeat-break').click()")
        broke = b.wait(f"{state} === 'Not_connect'", 15)
        b.js("document.getElementById('sim-heartbeat-repair').click()")
        repaired = b.wait(f"{state} === 'Ok'", 20)
        timeline = b.js("document.getElementById('timeline').tBodies[0].textContent")
        checks.check('a heartbeat break turns the command channel Not_connect', bool(broke))
        checks.check('the repair turns it back to Ok, and the timeline shows both changes',
                     bool(repaired) and 'Ok \u2192 Not_connect' in timeline and 'Not_connect \u2192 Ok' in timeline)

        # The screenshot: automatic window, the break and repair in the timeline.
        time.sleep(0.3)
        shot = a.screenshot or os.path.join(folder, 'view.png')
        png = base64.b64decode(b.call('Page.captureScreenshot', format='png')['data'])
        with open(shot, 'wb') as f:
            f.write(png)
        checks.check(f'the screenshot is written ({shot}, {len(png)} bytes)', png[:8] == b'\x89PNG\r\n\x1a\n')

        # A manual window changes the pixels.
        b.js("""(() => { document.getElementById('window-low').value = 20000;
                 const h = document.getElementById('window-high'); h.value = 30000;
                 h.dispatchEvent(new Event('change')); })()""")
        changed = b.wait("document.getElementById('frame-canvas').dataset.low === '20000'", 10)
        v, grey_manual = check_canvas(b, a.expected, checks, 'manual window 20000..30000')
        checks.check('changing window/level changes the pixels',
                     bool(changed) and (grey_manual.shape != grey_auto.shape or
                                        float(numpy.abs(grey_manual - grey_auto).mean()) > 5))

        # Refusals, while the page keeps working.
        import http.client  # noqa: F401
        status, _, _ = view.get('/', {'Host': 'fpd.example:%d' % view.port})
        checks.check(f'a wrong Host gets 403 ({status})', status == 403)
        status, _, _ = view.get('/ws', {'Origin': 'http://fpd.example', 'Upgrade': 'websocket', 'Connection': 'Upgrade',
                                        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Version': '13'})
        checks.check(f'a WebSocket upgrade from a wrong Origin gets 403 ({status})', status == 403)
        for what, message in [('a malformed message', '{"type": "view", '),
                              ('an oversized message', json.dumps({'type': 'next', 'pad': 'x' * 8000}))]:
            ws = websocket.create_connection(f'ws://{view.host}/ws', timeout=10, suppress_origin=True)
            ws.send(message)
            code = None
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                op, data = ws.recv_data(control_frame=True)
                if op == websocket.ABNF.OPCODE_CLOSE:
                    code = int.from_bytes(data[:2], 'big') if len(data) >= 2 else None
                    break
            ws.close()
            checks.check(f'{what} closes that client with 1008 ({code})', code == 1008)
        before = int(b.js("document.getElementById('frame-canvas').dataset.frameNo"))
        later = b.wait(f"+document.getElementById('frame-canvas').dataset.frameNo > {before} + 2", 10)
        checks.check('the page keeps working beside the refused clients', bool(later))
        checks.check('fpdctl logged the refusals', 'closed (1008)' in view.output() and '403' in view.output())

    except Exception as e:  # a step that could not run at all
        checks.check(f'the browser test ran to its end ({e!r})', False)
    finally:
        if browser:
            browser.close()
        rc = view.stop()
        checks.check(f'fpdctl view stops cleanly on Ctrl-C (exit {rc})', rc == 0 and 'closed;' in view.output())
    print(f'browser test: {time.monotonic() - started:.1f} s')
    if checks.failed:
        print(view.output()[-3000:])
    else:
        shutil.rmtree(folder, ignore_errors=True)
    print(f'{checks.passed} passed, {checks.failed} failed')
    return 0 if checks.failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
