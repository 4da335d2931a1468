#!/usr/bin/python3
"""fpdctl view's server without a browser: its HTTP routes, the WebSocket
protocol, the client limit, and a stalled client beside a stream that must
not slow down.

    server_test.py --fpdctl PATH

Exits 0 when every check passed, 1 otherwise, 77 without python3-websocket."""
import argparse
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viewtest  # noqa: E402

try:
    import websocket
except ImportError:
    websocket = None

FPS = 50


def connect(view, **kw):
    return websocket.create_connection(f'ws://{view.host}/ws', timeout=10, suppress_origin=True, **kw)


def receive(ws, want, seconds=10):
    """The next text message of type `want` (or a binary frame for 'frame')."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        op, data = ws.recv_data()
        if want == 'frame' and op == websocket.ABNF.OPCODE_BINARY:
            return data
        if op == websocket.ABNF.OPCODE_TEXT:
            m = json.loads(data)
            if m['type'] == want:
                return m
    return None


def close_code(ws, seconds=10):
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            op, data = ws.recv_data(control_frame=True)
            if op == websocket.ABNF.OPCODE_CLOSE:
                return int.from_bytes(data[:2], 'big') if len(data) >= 2 else None
    except websocket.WebSocketConnectionClosedException:
        return None
    return None


def routes(view, checks):
    status, headers, body = view.get('/')
    checks.check(f'GET / is the page ({status}, {headers.get("Content-Type")})',
                 status == 200 and headers.get('Content-Type', '').startswith('text/html') and b'main.js' in body)
    checks.check('the page comes with a content security policy that allows only itself',
                 "default-src 'self'" in headers.get('Content-Security-Policy', ''))
    for path, status_wanted, kind in [('/main.js', 200, 'text/javascript'), ('/protocol.js', 200, 'text/javascript'),
                                      ('/style.css', 200, 'text/css'), ('/stats.json', 200, 'application/json'),
                                      ('/nothing-here', 404, 'text/plain'), ('/../etc/passwd', 404, 'text/plain')]:
        status, headers, _ = view.get(path)
        checks.check(f'GET {path}: {status} {headers.get("Content-Type")}',
                     status == status_wanted and headers.get('Content-Type', '').startswith(kind))
    status, _, _ = view.get('/', method='POST')
    checks.check(f'POST / is refused ({status})', status == 405)
    status, _, _ = view.get('/', {'X-Big': 'x' * 20000})
    checks.check(f'a request with a huge header is refused ({status})', status == 413)
    for host, origin, want in [(f'localhost:{view.port}', None, 200), (f'evil.example:{view.port}', None, 403),
                               ('127.0.0.1:1', None, 403), (view.host, 'http://evil.example', 403),
                               (view.host, f'http://{view.host}', 200)]:
        status, _, _ = view.get('/', {'Host': host, 'Origin': origin})
        checks.check(f'Host {host}, Origin {origin}: {status}', status == want)
    stats = view.stats()
    checks.check('/stats.json tells the stream', stats['type'] == 'stats' and stats['frames']['complete'] > 0)


def protocol(view, checks):
    ws = connect(view)
    hello = receive(ws, 'hello')
    checks.check('a client is greeted with hello', hello is not None and hello['sim'] and hello['framing'] == 'demo')
    stats = receive(ws, 'stats')
    checks.check('and then gets stats', stats is not None and stats['command'] == 'Ok' and stats['image'] == 'Ok')
    ws.send(json.dumps({'type': 'view', 'width': 200, 'height': 100, 'zoom': 0, 'x': 0, 'y': 0, 'auto': True,
                        'low': 0, 'high': 65535}))
    ws.send(json.dumps({'type': 'next'}))
    frame = receive(ws, 'frame')
    kind, frame_no, fw, fh = frame[0], *struct.unpack_from('<III', frame, 4)
    ow, oh, factor = struct.unpack_from('<III', frame, 32)
    checks.check(f'asked for, a frame comes: kind {kind}, frame {frame_no}, {fw} x {fh} as {ow} x {oh} by {factor}',
                 kind == 1 and (fw, fh) == (320, 240) and factor == 3 and (ow, oh) == (106, 80) and
                 len(frame) == 1080 + ow * oh)
    # Without another "next", no further frame comes.
    t_end = time.monotonic() + 0.5
    extra = 0
    ws.settimeout(0.2)
    while time.monotonic() < t_end:
        try:
            op, _ = ws.recv_data()
            extra += op == websocket.ABNF.OPCODE_BINARY
        except websocket.WebSocketTimeoutException:
            pass
    ws.settimeout(10)
    checks.check(f'no frame comes unasked ({extra})', extra == 0)
    ws.send(json.dumps({'type': 'view', 'width': 100, 'height': 100, 'zoom': 4, 'x': 160, 'y': 120, 'auto': False,
                        'low': 0, 'high': 65535}))
    ws.send(json.dumps({'type': 'next'}))
    tile = receive(ws, 'frame')
    rx, ry, rw, rh, tw, th = struct.unpack_from('<IIIIII', tile, 16)
    checks.check(f'zoomed in, a 16-bit tile of the region comes ({rw} x {rh} at {rx}, {ry})',
                 tile[0] == 2 and (rw, rh) == (25, 25) and (tw, th) == (25, 25) and len(tile) == 1080 + 2 * 25 * 25)
    ws.send(json.dumps({'type': 'pixel', 'x': 5, 'y': 7}))
    px = receive(ws, 'pixel')
    checks.check(f'a pixel value is answered ({px})', px is not None and isinstance(px['value'], int))
    for message, says in [({'type': 'command', 'id': 11, 'name': 'Identify'}, '320 x 240 x 16 bit'),
                          ({'type': 'command', 'id': 12, 'hex': '44 43 01 00 0a 00 07 00 00 01'}, 'acknowledged'),
                          ({'type': 'save', 'id': 13}, 'saved to'),
                          ({'type': 'sim', 'id': 14, 'action': 'image-drop'}, 'image-drop')]:
        ws.send(json.dumps(message))
        r = receive(ws, 'response')
        checks.check(f'{message["type"]} {message.get("name", "")}: {r and r["text"]}',
                     r is not None and r['id'] == message['id'] and r['ok'] and says in r['text'])
    saved = [f for f in os.listdir(view.folder) if f.startswith('fpdctl-view-frame-') and f.endswith('.png')]
    checks.check(f'the saved frame is a 16-bit PNG ({saved})', bool(saved) and
                 open(os.path.join(view.folder, saved[0]), 'rb').read(26)[24] == 16)
    ws.send(json.dumps({'type': 'record', 'id': 15, 'frames': 3, 'format': 'tiff'}))
    r = receive(ws, 'response')
    folder = None
    deadline = time.monotonic() + 10
    while r and r['ok'] and time.monotonic() < deadline:
        rec = receive(ws, 'stats')['recording']
        if rec and rec['done']:
            folder = rec['folder']
            break
    meta = json.load(open(os.path.join(folder, 'frames.json'))) if folder else {'frames': []}
    checks.check(f'a recording of 3 frames is written with its metadata ({folder})',
                 len(meta['frames']) == 3 and all(os.path.exists(os.path.join(folder, f['file'])) for f in meta['frames']))
    ws.close()

    for what, send in [('binary', lambda w: w.send_binary(b'\x01\x02')),
                       ('not JSON', lambda w: w.send('hello')),
                       ('a field of the wrong kind', lambda w: w.send('{"type":"pixel","x":"1","y":2}')),
                       ('an unknown type', lambda w: w.send('{"type":"shutdown"}')),
                       ('too long', lambda w: w.send('{"type":"next","x":"' + 'y' * 5000 + '"}'))]:
        w = connect(view)
        send(w)
        code = close_code(w)
        checks.check(f'a message that is {what} closes the client with 1008 ({code})', code == 1008)
        w.close()


def limits(view, checks):
    clients = [connect(view) for _ in range(8)]
    try:
        connect(view)
        refused = None
    except websocket.WebSocketBadStatusException as e:
        refused = e.status_code
    checks.check(f'a ninth client is refused ({refused})', refused == 503)
    for c in clients:
        c.close()
    time.sleep(0.3)
    again = connect(view)
    checks.check('after they left, a client is served again', receive(again, 'hello') is not None)
    again.close()


def stalled(view, checks):
    """A client that asks and never reads: the stream goes on at its pace."""
    ws = connect(view, sockopt=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])
    ws.send(json.dumps({'type': 'view', 'width': 4096, 'height': 4096, 'zoom': 1, 'x': 160, 'y': 120,
                        'auto': True, 'low': 0, 'high': 65535}))
    before = view.stats()
    t0 = time.monotonic()
    while time.monotonic() - t0 < 3:
        ws.send(json.dumps({'type': 'next'}))
        time.sleep(0.02)
    after = view.stats()
    seconds = time.monotonic() - t0
    frames = after['frames']['complete'] - before['frames']['complete']
    rate = frames / seconds
    lost = {k: after['frames'][k] - before['frames'][k] for k in ('missed', 'incomplete', 'failed')}
    checks.check(f'beside a stalled client the stream keeps {rate:.1f} of {FPS} frames/s, none lost ({lost})',
                 rate > 0.8 * FPS and not any(lost.values()))
    other = connect(view)
    checks.check('and another client is served meanwhile', receive(other, 'stats') is not None)
    other.close()
    ws.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--fpdctl', required=True)
    a = p.parse_args()
    if websocket is None:
        print('no python3-websocket: skipped')
        return 77
    checks = viewtest.Checks()
    view = viewtest.View(a.fpdctl, '--size', '320x240', '--fps', str(FPS), duration=60)
    started = time.monotonic()
    try:
        routes(view, checks)
        protocol(view, checks)
        limits(view, checks)
        stalled(view, checks)
    except Exception as e:
        checks.check(f'the server test ran to its end ({e!r})', False)
    finally:
        rc = view.stop()
        checks.check(f'fpdctl view stops cleanly on Ctrl-C (exit {rc})', rc == 0)
    print(f'server test: {time.monotonic() - started:.1f} s')
    if checks.failed:
        print(view.output()[-3000:])
    print(f'{checks.passed} passed, {checks.failed} failed')
    return 0 if checks.failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
