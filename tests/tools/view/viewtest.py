"""Helpers of the view's tests: start `fpdctl view --sim`, talk to it over
HTTP and WebSocket, and compute the frame the page should show."""
import http.client
import os
import re
import signal
import subprocess
import tempfile
import time

import numpy

FRAME_HEADER = 1080


class Checks:
    """Counts and prints named checks: "ok" or "FAILED" and the name."""

    def __init__(self):
        self.passed = self.failed = 0

    def check(self, name, ok):
        print(('ok     ' if ok else 'FAILED ') + name, flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed += 1


class View:
    """A running `fpdctl view --sim` on a free loopback port; it stops by
    itself after `duration` seconds, and stop() ends it sooner."""

    def __init__(self, fpdctl, *extra, duration=60, folder=None):
        self.folder = folder or tempfile.mkdtemp(prefix='fpdctl-view-test-')
        args = [fpdctl, 'view', '--sim', '--http', '127.0.0.1:0', '--duration', str(duration), '--quiet-sim',
                '--out', self.folder, '--log-dir', self.folder] + list(extra)
        self.out_path = os.path.join(self.folder, 'fpdctl.out')
        self.out = open(self.out_path, 'w+')
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT)
        self.port = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.proc.poll() is None:
            m = re.search(r'http://127\.0\.0\.1:(\d+)/', self.output())
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.05)
        if self.port is None:
            self.stop()
            raise RuntimeError('fpdctl view did not start:\n' + self.output())
        self.host = f'127.0.0.1:{self.port}'
        self.url = f'http://{self.host}/'

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def get(self, path, headers=None, method='GET'):
        """(status, headers, body) of one request; Host is ours unless given."""
        c = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
        c.putrequest(method, path, skip_host=True)
        h = {'Host': self.host}
        h.update(headers or {})
        for k, v in h.items():
            if v is not None:
                c.putheader(k, v)
        c.endheaders()
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, dict(r.getheaders()), body

    def stats(self):
        import json
        status, _, body = self.get('/stats.json')
        assert status == 200, status
        return json.loads(body)

    def stop(self):
        """Interrupts it (as Ctrl-C does) and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def expected_frame(helper, frame_no, width, height):
    raw = subprocess.run([helper, str(frame_no), str(width), str(height)], check=True, capture_output=True).stdout
    return numpy.frombuffer(raw, dtype='<u2').reshape(height, width).astype(numpy.int64)


def windowed(means, low, high):
    """8-bit values of box means under a window, as fpdctl maps them."""
    if high <= low:
        return numpy.where(means >= high, 255, 0)
    v = ((means - low) * 255 * 2 + (high - low)) // (2 * (high - low))
    return numpy.clip(numpy.where(means <= low, 0, numpy.where(means >= high, 255, v)), 0, 255)


def expected_view(frame, factor, low, high):
    """The 8-bit view of a whole frame: means of factor x factor boxes
    (rounded down), then the window."""
    h, w = frame.shape
    oh, ow = h // factor, w // factor
    boxes = frame[:oh * factor, :ow * factor].reshape(oh, factor, ow, factor)
    return windowed(boxes.sum(axis=(1, 3)) // (factor * factor), low, high)
