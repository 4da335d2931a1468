#!/usr/bin/python3
"""fpdctl.exe view --sim under Wine answers an HTTP request for the page and
a WebSocket handshake.

    view_under_wine.py EMULATOR... FPDCTL_EXE

Exits 0 when both answered, 1 otherwise, 77 without python3-websocket."""
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

try:
    import websocket
except ImportError:
    print('no python3-websocket: skipped')
    sys.exit(77)


def main():
    out = tempfile.NamedTemporaryFile('w+', prefix='fpdctl-view-wine-', suffix='.out')
    # A session of its own, so that Ctrl-C reaches Wine's process through
    # the emulator's wrapper; --duration ends it in any case.
    proc = subprocess.Popen(sys.argv[1:] + ['view', '--sim', '--http', '127.0.0.1:0', '--duration', '15',
                                            '--quiet-sim', '--size', '256x256', '--fps', '10',
                                            # Wine's sockets reach 127.0.0.1 only
                                            '--sim-ip', '127.0.0.1', '--sim-port', '45130'],
                            stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    failed = 0
    try:
        port = None
        deadline = time.monotonic() + 90
        while port is None and time.monotonic() < deadline and proc.poll() is None:
            out.seek(0)
            m = re.search(r'http://127\.0\.0\.1:(\d+)/', out.read())
            port = int(m.group(1)) if m else None
            time.sleep(0.1)
        if port is None:
            print('FAILED fpdctl.exe view printed no address')
            return 1
        c = http.client.HTTPConnection('127.0.0.1', port, timeout=20)
        c.request('GET', '/')
        r = c.getresponse()
        body = r.read()
        ok = r.status == 200 and b'main.js' in body
        print(('ok     ' if ok else 'FAILED ') + f'GET / answers {r.status} with the page')
        failed += not ok
        ws = websocket.create_connection(f'ws://127.0.0.1:{port}/ws', timeout=20, suppress_origin=True)
        hello = json.loads(ws.recv())
        ws.close()
        ok = hello.get('type') == 'hello' and hello.get('sim') is True
        print(('ok     ' if ok else 'FAILED ') + f'the WebSocket handshake is answered, then hello ({hello.get("type")})')
        failed += not ok
    except Exception as e:
        print(f'FAILED {e!r}')
        failed += 1
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        out.seek(0)
        if failed:
            print(out.read()[-3000:])
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
