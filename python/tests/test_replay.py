"""fpdconn.Simulator(replay=...): the detector of the shipped capture played to a Connection."""

import os

import pytest

import fpdconn

from conftest import open_connection, start_simulator

CAPTURE = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "fpdconn-session.pcapng")
COMMANDS = [bytes.fromhex("44 43 01 00 0a 00 01 00 00 01"),
            bytes.fromhex("44 43 01 00 12 00 02 00 00 10 40 00 00 00 40 00 00 00"),
            bytes.fromhex("44 43 01 00 0e 00 03 00 00 20 03 00 00 00")]


def test_the_recorded_detector_answers_and_streams_its_frames():
    sim = start_simulator(replay=CAPTURE)
    conn = open_connection(sim)
    try:
        for cmd in COMMANDS:
            assert conn.send_cmd(cmd) == len(cmd)
        units = []
        while len(units) < 12:
            u = conn.next_unit(timeout=5.0)
            if u is None:
                break
            units.append(bytes(u))
        # Three frames of 64 x 64 in chunks of 2048 pixel bytes, as recorded.
        assert len(units) == 12 and all(u.startswith(b"FDIM") for u in units)
        replies = []
        while len(replies) < 3:
            p = conn.next_packet(timeout=5.0)
            if p is None:
                break
            if p.data.startswith(b"DC"):
                replies.append(p.data)
        assert [r[9] for r in replies] == [0x81, 0x90, 0xA0]
    finally:
        conn.close()
        sim.stop()
    # Acknowledged after 80 ms as recorded: the host resends each once meanwhile.
    assert 3 <= sim.count("request") <= 6


@pytest.mark.parametrize("path, message", [("/nonexistent.pcap", "No such file"), (__file__, "not a readable capture")])
def test_a_capture_that_cannot_be_replayed_fails_to_start_with_the_reason(path, message):
    with pytest.raises(OSError, match=message):
        fpdconn.Simulator("127.12.0.1", replay=path).start()
    with pytest.raises(TypeError):
        fpdconn.Simulator(replay=3)
