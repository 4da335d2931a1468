"""Opening, closing, commands and arguments of fpdconn.Connection against the simulator."""

import os
import socket
import threading
import time

import pytest

import fpdconn
from fpdconn import demoformat as df

from conftest import HOST_IP, free_port, open_connection, start_simulator, states


def test_open_close_reopen_with_events_in_order(sim):
    conn = fpdconn.Connection(HOST_IP, sim.ip, local_port=free_port(), framing=fpdconn.DemoFraming())
    assert not conn.is_open and conn.image_state == fpdconn.ChannelState.Closed
    for cycle in (1, 2):
        with conn as c:
            assert c is conn
            assert conn.is_open and conn.command_ok and conn.image_state == fpdconn.ChannelState.Ok
            with pytest.raises(RuntimeError):
                conn.open()
        assert not conn.is_open and not conn.command_ok and conn.image_state == fpdconn.ChannelState.Closed
        assert states(conn, 4, 2.0) == [("command", True), ("image", fpdconn.ChannelState.Ok),
                                        ("image", fpdconn.ChannelState.Closed), ("command", False)]
        assert sim.wait_for("release_notice", cycle, 2.0)
    assert sim.count("handshake") == 2
    conn.close()  # closed already: nothing happens
    assert conn.next_state(timeout=0.1) is None
    assert os.path.exists(conn.log_path)
    assert conn.stats.state_changes == 8 and conn.stats.command_breaks == 0


def _counting_thread():
    """A Python thread that counts while it runs: it advances only while nobody holds the GIL."""
    stop = threading.Event()
    count = [0]

    def run():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.001)

    t = threading.Thread(target=run)
    t.start()
    return stop, count, t


# case: simulator knobs, the port a socket of another program holds (offset
# from the command port; "image": a listener at the image port whose one-place
# backlog is full, so that connects are not answered), the code, the reason
# the log tells, the local address.
OPEN_FAILURES = {
    "occupied": ({"handshake": "occupied"}, None, 1008, "occupied", HOST_IP),
    "no answer": ({"handshake": "ignore"}, None, 32, "handshake_unanswered", HOST_IP),
    "command port in use": ({}, 0, 45, "port_in_use", HOST_IP),
    "heartbeat port in use": ({}, 1, 45, "port_in_use", HOST_IP),
    "image refused": ({"image": "refuse"}, None, 32, "image_refused", HOST_IP),
    "image not answered": ({"image": "refuse"}, "image", 32, "image_timeout", HOST_IP),
    "address not of this host": ({}, None, 32, "address_unavailable", "10.9.9.9"),
}


@pytest.mark.parametrize("case", OPEN_FAILURES)
def test_open_errors_carry_code_meaning_cause_and_log(case, tmp_path):
    knobs, held, code, reason, local_ip = OPEN_FAILURES[case]
    sim = start_simulator(**knobs)
    blockers = []
    try:
        port = free_port()
        if held == "image":
            listener = socket.socket()
            blockers.append(listener)
            listener.bind((sim.ip, sim.image_port))
            listener.listen(0)
            blockers.append(socket.create_connection((sim.ip, sim.image_port), timeout=2.0))
            held = None
        elif held is not None:
            blockers.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            blockers[0].bind((HOST_IP, port + held))
        conn = fpdconn.Connection(local_ip, sim.ip, local_port=port, remote_port=sim.cmd_port, log_dir=tmp_path,
                                  framing=fpdconn.DemoFraming())
        stop, count, t = _counting_thread()
        started = time.monotonic()
        try:
            with pytest.raises(fpdconn.OpenError) as info:
                conn.open()
        finally:
            stop.set()
            t.join()
        took = time.monotonic() - started
        e = info.value
        assert e.code == code and e.meaning == fpdconn.OPEN_RESULTS[code]
        assert e.log_path == str(tmp_path / f"UdpTcpQ74_{port}.log") and os.path.exists(e.log_path)
        assert str(code) in str(e) and e.log_path in str(e)
        # The cause as fpdctl tells it, from the same log lines.
        assert e.reason == reason and e.cause and e.cause in str(e) and e.lines
        bound = port if reason == "address_unavailable" else None if held is None else port + held
        assert e.port == bound
        if bound is not None:
            assert str(bound) in e.cause
        assert not conn.is_open
        if case == "no answer":
            # Three handshake attempts of 600 ms; the GIL stayed free meanwhile.
            assert sim.count("handshake") == 3 and took > 1.5
            assert count[0] > 100
        if case == "occupied":
            # A failed open leaves the connection ready to open again.
            sim.handshake = "accept"
            with conn:
                assert conn.is_open
    finally:
        for b in blockers:
            b.close()
        sim.stop()


def test_command_with_response_and_without_waiting(sim, conn):
    ident = df.encode_command(df.IDENTIFY, 7)
    assert conn.send_cmd(ident, wait=True) == len(ident)
    p = conn.next_packet(timeout=2.0)
    assert p.sender == (sim.ip, sim.cmd_port)
    reply = df.decode_command(p.data)
    assert (reply.code, reply.tag, reply.status) == (df.IDENTIFY | df.REPLY_FLAG, 7, 0)
    assert reply.args[:3] == (256, 128, 16)

    stop = df.encode_command(df.STOP_ACQUISITION, 8)
    assert conn.send_cmd(bytearray(stop), wait=False) == len(stop)
    assert sim.wait_for("request", 2, 2.0)
    first, second = sim.packets("request")[:2]
    assert first.need_resp and not second.need_resp
    assert first.data[24:] == ident and second.data[24:] == stop
    assert df.decode_command(conn.next_packet(timeout=2.0).data).tag == 8


def test_command_without_acknowledgement_returns_after_the_resends(sim, conn):
    sim.ack = False
    payload = df.encode_command(df.IDENTIFY, 9)
    stop, count, t = _counting_thread()
    started = time.monotonic()
    try:
        assert conn.send_cmd(payload, wait=True) == len(payload)
    finally:
        stop.set()
        t.join()
    assert time.monotonic() - started >= 0.25
    assert sim.wait_for("request", 5, 2.0)
    assert [p.repeat for p in sim.packets("request")] == [False, True, True, True, True]
    assert count[0] > 20  # the GIL was released while SendCmd waited


@pytest.mark.parametrize("need_resp", [False, True])
def test_detector_request_delivered_with_its_sender(sim, conn, need_resp):
    payload = df.encode_command(0x40, 3, (1, 2))
    seq = sim.send_request(payload, need_resp=need_resp)
    assert seq == 1
    p = conn.next_packet(timeout=2.0)
    assert p == fpdconn.Packet(payload, (sim.ip, sim.cmd_port))
    if need_resp:
        assert sim.wait_for("response", 1, 2.0) and sim.packets("response")[0].seq == seq
    assert conn.stats.packets == 1 and conn.stats.packet_bytes == len(payload)


def test_heartbeats_are_counted_not_queued():
    sim = start_simulator(heartbeat_ms=50)
    try:
        conn = open_connection(sim)
        try:
            deadline = time.monotonic() + 5
            while conn.stats.heartbeats < 3 and time.monotonic() < deadline:
                time.sleep(0.02)
            assert conn.stats.heartbeats >= 3
            assert conn.next_packet(timeout=0.1) is None
        finally:
            conn.close()
    finally:
        sim.stop()


GOOD = dict(local_port=47000, framing=fpdconn.DemoFraming())


@pytest.mark.parametrize("kwargs, error", [
    (dict(local_ip=1), TypeError),
    (dict(remote_ip=b"127.0.0.2"), TypeError),
    (dict(remote_ip="127.0.0.2\0junk"), ValueError),
    (dict(remote_ip="127.0.0.\u0662"), ValueError),
    (dict(local_port=True), TypeError),
    (dict(local_port="47000"), TypeError),
    (dict(local_port=0), ValueError),
    (dict(local_port=65535), ValueError),
    (dict(remote_port=70000), ValueError),
    (dict(heartbeat_timeout_ms=0), ValueError),
    (dict(heartbeat_timeout_ms=1.5), TypeError),
    (dict(log_dir=5), TypeError),
    (dict(log_dir="x" * 600), ValueError),
    (dict(log_priority=2**31), ValueError),
    (dict(framing=None), TypeError),
    (dict(framing="demo"), TypeError),
    (dict(on_state=3), TypeError),
    (dict(unit_queue=0), ValueError),
])
def test_bad_constructor_arguments(kwargs, error):
    args = dict(local_ip=HOST_IP, remote_ip="127.0.0.2", **GOOD)
    args.update(kwargs)
    with pytest.raises(error):
        fpdconn.Connection(args.pop("local_ip"), args.pop("remote_ip"), **args)


def test_framing_is_required():
    with pytest.raises(TypeError):
        fpdconn.Connection(HOST_IP, "127.0.0.2", local_port=47000)


@pytest.mark.parametrize("call, error", [
    (lambda c: c.send_cmd("DC\x01\x00\x0a\x00\x01\x00\x00\x01"), TypeError),
    (lambda c: c.send_cmd(12345), TypeError),
    (lambda c: c.send_cmd(b"1234"), ValueError),
    (lambda c: c.send_cmd(b"x" * 1449), ValueError),
    (lambda c: c.send_cmd(memoryview(b"0123456789")[::2]), ValueError),
    (lambda c: c.send_cmd(b"0123456789", wait=1), TypeError),
    (lambda c: c.broadcast_cmd([1, 2, 3, 4, 5]), TypeError),
    (lambda c: c.send_image_sync("text"), TypeError),
    (lambda c: c.set_log_priority(1.0), TypeError),
    (lambda c: c.next_unit(timeout=-1), ValueError),
    (lambda c: c.next_packet(timeout="1"), TypeError),
])
def test_bad_call_arguments_send_nothing(sim, conn, call, error):
    with pytest.raises(error):
        call(conn)
    time.sleep(0.05)
    assert sim.count("request") == 0 and sim.image_bytes() == b""


def test_sends_on_a_closed_connection_raise_send_error(sim):
    conn = fpdconn.Connection(HOST_IP, sim.ip, local_port=free_port(), framing=fpdconn.DemoFraming())
    with pytest.raises(fpdconn.Error):
        conn.set_log_priority(0)  # no log before the first open
    with pytest.raises(fpdconn.SendError) as info:
        conn.send_cmd(df.encode_command(df.IDENTIFY, 1))
    assert info.value.code == 0 and "not open" in str(info.value)
    with pytest.raises(fpdconn.SendError) as info:
        conn.send_image_sync(b"abc")
    assert info.value.code == -4


def test_image_channel_send_and_log_priority(sim, conn):
    assert conn.send_image_sync(b"\x01\x02\x03hello") == 8
    assert conn.send_image_sync(b"") == 0
    assert sim.wait_image_bytes(8, 2.0) and sim.image_bytes() == b"\x01\x02\x03hello"
    conn.set_log_priority(0)
