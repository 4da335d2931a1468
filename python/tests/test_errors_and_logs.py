"""Errors a user can act on, the per-user log folder, the library's text in Python logging, python3 -m fpdconn."""

import logging
import os
import socket
import stat
import subprocess
import sys

import pytest

import fpdconn

from conftest import HOST_IP, free_port, open_connection, start_simulator


@pytest.mark.parametrize("address", ["300.1.2.3", "localhost", "1.2.3", "1.2.3.4.5", " 1.2.3.4", "1.2.3.4 ",
                                     "01.2.3.4", "1.2.3.-4", "\u0661.2.3.4", ""])
@pytest.mark.parametrize("argument", ["local_ip", "remote_ip", "ip"])
def test_bad_addresses_are_refused_in_the_constructor_naming_the_argument(argument, address):
    with pytest.raises(ValueError, match=f"^{argument} must be a dotted IPv4 address"):
        if argument == "ip":
            fpdconn.Simulator(address)
        else:
            ips = {"local_ip": "127.0.0.1", "remote_ip": "127.0.0.2", argument: address}
            fpdconn.Connection(ips["local_ip"], ips["remote_ip"], local_port=47000, framing=fpdconn.DemoFraming())


def test_an_address_of_another_type_is_a_type_error():
    with pytest.raises(TypeError, match="local_ip"):
        fpdconn.Connection(b"127.0.0.1", "127.0.0.2", local_port=47000, framing=fpdconn.DemoFraming())


@pytest.mark.parametrize("xdg", ["absolute", "relative", "unset"])
def test_the_default_log_folder_is_the_users_own(xdg, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    if xdg == "absolute":
        monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
        want = tmp_path / "state" / "fpdconn"
    else:
        if xdg == "relative":  # not absolute: ignored, as the base directory rules say
            monkeypatch.setenv("XDG_STATE_HOME", "state")
        else:
            monkeypatch.delenv("XDG_STATE_HOME")
        want = tmp_path / "home" / ".local" / "state" / "fpdconn"
    conn = fpdconn.Connection("127.0.0.1", "127.0.0.2", local_port=47002, framing=fpdconn.DemoFraming())
    assert conn.log_path == str(want / "UdpTcpQ74_47002.log")
    assert stat.S_IMODE(os.stat(want).st_mode) == 0o700


def test_log_lines_and_records_of_a_failed_open_reach_logging_not_stderr(sim, caplog, capfd, tmp_path):
    caplog.set_level(logging.DEBUG, logger="fpdconn")
    port = free_port()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as blocker:
        blocker.bind((HOST_IP, port))
        conn = fpdconn.Connection(HOST_IP, sim.ip, local_port=port, remote_port=sim.cmd_port, log_dir=tmp_path,
                                  framing=fpdconn.DemoFraming())
        with pytest.raises(fpdconn.OpenError):
            conn.open()
    seen = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "fpdconn"]
    # The library's record on standard error, and its log file's warn line.
    assert any(level == logging.WARNING and "UDP port is in use" in text for level, text in seen), seen
    assert any(level == logging.WARNING and "Setup Cmd connection failed!" in text for level, text in seen), seen
    assert "fpdconn [" not in capfd.readouterr().err


def test_log_lines_of_an_open_connection_reach_logging_with_their_levels(sim, caplog):
    caplog.set_level(logging.DEBUG, logger="fpdconn")
    conn = open_connection(sim, log_priority=0)
    conn.close()
    by_level = {}
    for r in caplog.records:
        if r.name == "fpdconn" and hasattr(r, "fpdconn_level"):
            by_level.setdefault(r.fpdconn_level, set()).add(r.levelno)
    mapped = {"debug": logging.DEBUG, "info": logging.INFO, "alarm": logging.INFO + 5, "warn": logging.WARNING,
              "always": logging.INFO}
    assert {"always", "info"} <= by_level.keys() and all(by_level[k] == {mapped[k]} for k in by_level)
    assert any("Handshake succeed!" in r.getMessage() for r in caplog.records)


def _cli(*args, timeout=60):
    return subprocess.run([sys.executable, "-m", "fpdconn", *args], capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("args, code, text", [
    (["--help"], 0, "connect"),
    ([], 2, "Commands"),
    (["bogus"], 2, "unknown command"),
    (["sim", "--help"], 0, "--handshake"),
    (["sim", "--bogus"], 2, "unrecognized"),
    (["sim", "--ip", "localhost"], 2, "dotted IPv4"),
    (["connect", "--remote-ip", "127.0.0.2"], 2, "--local-ip"),
    (["demo", "--frames", "0"], 2, "--frames"),
])
def test_the_command_line_answers_help_and_bad_options_as_fpdctl(args, code, text):
    r = _cli(*args)
    assert r.returncode == code and text in r.stdout + r.stderr


def test_the_command_line_runs_demo_sim_and_connect(tmp_path):
    demo = _cli("demo", "--frames", "3", "--size", "64x64", "--no-png", "--log-dir", str(tmp_path))
    assert demo.returncode == 0 and "PASS" in demo.stdout
    sim = start_simulator()
    try:
        taken = _cli("sim", "--ip", sim.ip, "--duration", "1")  # its ports are the running simulator's
        assert taken.returncode == 4
        ok = _cli("connect", "--local-ip", HOST_IP, "--remote-ip", sim.ip, "--listen", "0.2",
                  "--log-dir", str(tmp_path), "--send", "44 43 01 00 0a 00 01 00 00 01")
        assert ok.returncode == 0 and "Open: 0" in ok.stdout and "command packet from" in ok.stdout
        sim.handshake = "occupied"
        failed = _cli("connect", "--local-ip", HOST_IP, "--remote-ip", sim.ip, "--log-dir", str(tmp_path))
        assert failed.returncode == 3 and "cause: the detector answered that it serves another host" in failed.stderr
    finally:
        sim.stop()
