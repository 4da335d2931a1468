#!/usr/bin/python3
"""fpdctl view's cost to the stream: the simulated detector's stream into
`fpdctl view --sim` with the page open in a headless chromium (asking for
up to 30 frames a second), beside the same stream with no page open, in one
run, alternating. Goal: at least 0.95x the rate, every frame complete and
none missed.

    bench/view_stream.py --fpdctl build/release/tools/fpdctl/fpdctl [--frames 300] [--size 3072x3072] [--rounds 2]

Run it by hand inside a network namespace of its own, e.g.
    unshare -n sh -c 'ip link set lo up && taskset -c 0,1 bench/view_stream.py --fpdctl ...'"""
import argparse
import json
import os
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, '..', 'tests', 'tools', 'view'))
import viewtest  # noqa: E402
from browser_test import Browser  # noqa: E402
import websocket  # noqa: E402


SETTLE = 3.0


def drawn_count(browser):
    return int(browser.js("+document.getElementById('frame-canvas').dataset.drawn || 0") or 0)


def run(fpdctl, frames, size, with_page):
    view = viewtest.View(fpdctl, '--size', size, '--fps', '0', '--no-start', duration=300)
    browser = None
    try:
        if with_page:
            browser = Browser(view.folder)
            browser.call('Page.navigate', url=view.url)
            if not browser.wait("!!document.body && document.body.dataset.link === 'open'", 20):
                raise RuntimeError('the page did not open')
        # The stream starts once both have settled: a browser that has just
        # started is still busy for a second or two.
        time.sleep(SETTLE)
        ws = websocket.create_connection(f'ws://{view.host}/ws', timeout=10, suppress_origin=True)
        ws.send(json.dumps({'type': 'command', 'id': 1, 'name': 'StartAcquisition', 'args': [frames]}))
        first = last = None
        drawn = None
        start = time.monotonic()
        deadline = start + 240
        while time.monotonic() < deadline:
            s = view.stats()
            done = s['frames']['complete'] + s['frames']['failed']
            now = time.monotonic()
            if done > 0 and first is None:
                first = (now, done)
                if with_page:
                    drawn = (time.monotonic(), drawn_count(browser))
            if done >= frames:
                last = (now, done)
                if with_page:
                    drawn = (time.monotonic() - drawn[0], drawn_count(browser) - drawn[1])
                break
            time.sleep(0.02)
        ws.close()
        if last is None:
            raise RuntimeError('the stream did not end')
        rate = (last[1] - first[1]) / (last[0] - first[0])
        page_rate = drawn[1] / drawn[0] if with_page else 0
        return rate, s['frames'], page_rate
    finally:
        if browser:
            browser.close()
        view.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--fpdctl', required=True)
    p.add_argument('--frames', type=int, default=300)
    p.add_argument('--size', default='3072x3072')
    p.add_argument('--rounds', type=int, default=2)
    a = p.parse_args()
    rates = {False: [], True: []}
    ok = True
    for r in range(a.rounds):
        for with_page in (False, True):
            rate, frames, page_rate = run(a.fpdctl, a.frames, a.size, with_page)
            lost = frames['failed'] + frames['incomplete'] + frames['missed']
            ok = ok and frames['complete'] == a.frames and lost == 0
            rates[with_page].append(rate)
            print(f'round {r + 1} {"with the page" if with_page else "no page    "}: {rate:6.1f} frames/s, '
                  f'{frames["complete"]} of {a.frames} complete, {frames["failed"]} failed, {frames["incomplete"]} '
                  f'incomplete, {frames["missed"]} missed' + (f'; the page drew {page_rate:.1f} frames/s' if with_page else ''),
                  flush=True)
    base, view = statistics.median(rates[False]), statistics.median(rates[True])
    ratio = view / base
    cores = len(os.sched_getaffinity(0))
    print(f'view_stream {a.size} on {cores} cores: {view:.1f} frames/s with the page open vs {base:.1f} without: {ratio:.3f}x '
          f'(goal >= 0.95x){"" if ok else "; FRAMES LOST"}')
    return 0 if ok and ratio >= 0.95 else 1


if __name__ == '__main__':
    sys.exit(main())
