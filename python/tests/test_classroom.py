# SPDX-License-Identifier: MIT
"""A classroom through a real mosquitto: benches (the logger on the simulator,
with --publish) and the class view (`kestrova-meter-log class`), with the
broker killed, a logger killed, a bench cut off, and the broker's refusals.

Each case starts its own broker (tests/broker.py): a configuration in the
test's folder, free loopback ports, persistence on, a password file and the
lab's ACL. Whatever happens to the network, the archive of every run must be,
byte for byte, the bench's CSV file, and the page must hold each row once."""

import http.client
import json
import os
import signal
import time

import pytest

import broker as lab_broker
from helpers import run_logger
from lab import ClassView, Lab, Relay, wait_for

if not (os.access(lab_broker.MOSQUITTO, os.X_OK) and os.access(lab_broker.MOSQUITTO_PASSWD,
                                                               os.X_OK)):
    pytest.fail("mosquitto is not installed (Debian: mosquitto mosquitto-clients; "
                "scripts/install-deps.sh installs them)", pytrace=False)

BENCHES = ["b%02d" % i for i in range(1, 13)]


@pytest.fixture
def broker(tmp_path):
    b = lab_broker.Broker(tmp_path / "broker", benches=BENCHES).start()
    yield b
    b.stop()


@pytest.fixture
def lab(tmp_path, bin_dir):
    """Starts benches and class views; ends them all after the test."""
    room = Lab(bin_dir, tmp_path)
    yield room
    room.close()


def delivered(view, bench):
    """Whether the class view holds, byte for byte, the bench's whole CSV,
    as one run, and shows each of its rows once."""
    runs = view.archived(bench.name)
    whole = b"".join(bench.rows())
    if list(runs.values()) != [whole]:
        return False
    shown = view.benches().get(bench.name)
    return shown is not None and shown["rows"] == len(bench.rows()) - 1


def assert_delivered(view, benches, seconds=30):
    for b in benches:
        try:
            wait_for(lambda: delivered(view, b), "bench %s's rows in the archive" % b.name,
                     seconds)
        except AssertionError:
            runs = view.archived(b.name)
            raise AssertionError(
                "bench %s: %d lines in its CSV; archived: %s\nbench:\n%s\nview:\n%s" % (
                    b.name, len(b.rows()),
                    {run: data.count(b"\n") for run, data in runs.items()},
                    "\n".join(m.text() for m in b.runs), view.messages.text())) from None
        # The page's copy of the run: each row once, in the order of the file.
        curve = view.api("/api/curve?bench=%s&max=100000" % b.name)
        assert curve["total"] == len(b.rows()) - 1, b.name
        elapsed = [row[1] for row in curve["rows"]]
        lines = [line.split(b",")[1] for line in b.rows()[1:]]
        assert elapsed == [round(float(x), 3) for x in lines], b.name


def full_view(view, bench):
    """A bench's full view in the class view: its api/state, with the status
    that its event stream answers (200 while the run goes on, 410 once it
    has ended, as the live page's)."""
    state = view.api("/bench/%s/api/state" % bench)
    connection = http.client.HTTPConnection(view.base.split("//")[1], timeout=10)
    try:
        connection.request("GET", "/bench/%s/events?token=%s" % (bench, view.token))
        state["events"] = connection.getresponse().status
    finally:
        connection.close()
    return state


def shown(state):
    return {k: state[k] for k in ("running", "ended", "state", "events")}


RUNNING = {"running": True, "ended": None, "state": "running", "events": 200}
ENDED = {"running": False, "ended": "the run has ended", "state": "stopped", "events": 410}


def test_the_broker_killed_twice_loses_and_doubles_nothing(broker, lab):
    view = lab.view(broker)
    benches = [lab.bench(name, broker.url("lab1"), broker.credentials(name), "--duration", "24",
                         simulator_options=("--ph", "5.%02d" % i)).start()
               for i, name in enumerate(BENCHES[:3])]
    for outage in range(2):
        time.sleep(3)
        broker.kill()
        time.sleep(5)
        broker.start()
    for b in benches:
        assert b.stop(None, timeout=60) == 0, b.messages.text()
    assert_delivered(view, benches)
    for b in benches:
        # Said once when it went, once when it was back.
        assert len(b.messages.matching("is away")) == 2, b.messages.text()
        assert len(b.messages.matching("connected again")) == 2, b.messages.text()
        assert view.benches()[b.name]["state"] == "stopped"


def test_a_logger_killed_and_started_again_on_its_csv_goes_on(broker, lab):
    view = lab.view(broker)
    bench = lab.bench("b04", broker.url("lab1"), broker.credentials("b04")).start()
    wait_for(lambda: view.benches().get("b04", {}).get("rows", 0) >= 8, "rows of the bench")
    bench.stop(signal.SIGKILL)
    # Its last will: the bench is lost, and still on the page. Its full view
    # says so, and goes on: the bench may come back with the rest of the run.
    wait_for(lambda: view.benches()["b04"]["state"] == "lost", "the bench marked lost", 20)
    assert shown(full_view(view, "b04")) == dict(RUNNING, state="lost")
    rows_before = len(bench.rows())
    bench.arguments = ["--duration", "3"]
    bench.start()
    wait_for(lambda: full_view(view, "b04")["state"] == "running", "the full view back", 20)
    assert bench.stop(None, timeout=60) == 0, bench.messages.text()
    assert len(bench.rows()) > rows_before + 5
    assert_delivered(view, [bench])
    wait_for(lambda: view.benches()["b04"]["state"] == "stopped", "the bench stopped", 20)
    assert shown(full_view(view, "b04")) == ENDED


def test_a_full_view_ends_with_its_run_and_a_new_run_starts_fresh(broker, lab, tmp_path):
    view = lab.view(broker)
    bench = lab.bench("b02", broker.url("lab1"), broker.credentials("b02"), "--duration", "3")
    runs = []
    # A run; the same run taken up again by a logger started on its file
    # (which it appends to); a new run, on a file of its own.
    for csv in (bench.csv, bench.csv, str(tmp_path / "b02-next.csv")):
        rows_before = len(bench.rows()[1:]) if csv == bench.csv else 0
        bench.csv = csv
        bench.start()

        def running():
            if view.benches().get("b02", {}).get("rows", 0) == 0:
                return False  # no full view before the bench's first row
            state = full_view(view, "b02")
            return state["running"] and state["rows"] > rows_before + 2 and state

        state = wait_for(running, "the full view running, with this logger's rows", 30)
        assert shown(state) == RUNNING
        assert bench.stop(None, timeout=60) == 0, bench.messages.text()

        def stopped():
            tile = view.benches()["b02"]
            return tile["state"] == "stopped" and tile["rows"] == len(bench.rows()) - 1

        wait_for(stopped, "the bench stopped, its rows held", 30)
        state = full_view(view, "b02")
        assert shown(state) == ENDED
        # The run's rows, each once: a new run's, its own only.
        assert state["rows"] == len(bench.rows()) - 1
        runs.append(view.benches()["b02"]["run"])
    assert runs[0] == runs[1] != runs[2]


@pytest.mark.parametrize("rows_before", [10, 520], ids=["a few rows", "more than a window"])
def test_rows_logged_before_the_class_view_came_reach_it(broker, lab, rows_before):
    # Rows that went when no class view was subscribed: the broker kept none.
    # More than the 500 a bench sends past what the view holds, and it waits.
    bench = lab.bench("b10", broker.url("lab1"), broker.credentials("b10"), every="0").start()
    wait_for(lambda: len(bench.rows()) > rows_before + 1, "rows logged", 120)
    view = lab.view(broker)
    wait_for(lambda: view.benches().get("b10", {}).get("rows", 0) > rows_before,
             "the rows from before the view", 90)
    assert bench.stop() == 0, bench.messages.text()
    assert_delivered(view, [bench])


def test_a_tile_shows_the_latest_reading_after_a_strike(broker, lab):
    # The strike row has no pH: the tile keeps the reading's, after a reload
    # too (the class's state), not "--".
    bench = lab.bench("b11", broker.url("lab1"), broker.credentials("b11"),
                      simulator_options=("--ph", "5.25", "--mv", "-12"),
                      volumes=[0, 1, 2, "x"])
    view = lab.view(broker)
    bench.start()
    assert bench.stop(None, timeout=60) == 0, bench.messages.text()
    assert bench.rows()[-1].split(b",")[4:] == [b"2.0", bench.rows()[-2].split(b",")[0] + b"\n"]
    assert_delivered(view, [bench])
    latest = view.benches()["b11"]["latest"]
    assert (latest["ph"], latest["mv"], latest["volume"], latest["struck"]) == (
        5.25, -12.0, 2.0, None)


@pytest.mark.parametrize("same_archive", [True, False], ids=["its archive", "a new archive"])
def test_the_class_view_started_again_gets_every_row(broker, lab, tmp_path, same_archive):
    view = lab.view(broker, archive=tmp_path / "archive")
    bench = lab.bench("b09", broker.url("lab1"), broker.credentials("b09"),
                      "--duration", "12").start()
    wait_for(lambda: view.benches().get("b09", {}).get("rows", 0) >= 5, "rows of the bench")
    assert view.stop() == 0
    held = len(next(iter(view.archived("b09").values())).splitlines()) - 1
    time.sleep(2)  # rows that only the bench's file holds meanwhile
    view = lab.view(broker, archive=tmp_path / ("archive" if same_archive else "archive2"))
    if same_archive:
        # What the archive holds is on the page at once, before any row comes.
        assert view.benches()["b09"]["rows"] >= held
    # Else the view holds nothing of the run: the bench sends it all again.
    assert bench.stop(None, timeout=60) == 0, bench.messages.text()
    assert_delivered(view, [bench])


def test_a_bench_cut_off_sends_its_rows_when_back(broker, lab):
    view = lab.view(broker)
    relay = Relay(broker.port)
    try:
        bench = lab.bench("b05", "mqtt://127.0.0.1:%d/lab1" % relay.port,
                          broker.credentials("b05"), "--duration", "30").start()
        wait_for(lambda: view.benches().get("b05", {}).get("rows", 0) >= 5, "rows of the bench")
        # The connection closed by mosquitto itself: another client that
        # comes with the bench's client id takes its session over.
        import paho.mqtt.client as mqtt
        from kestrova.classroom.classroom import client_id
        other = mqtt.Client(client_id=client_id("lab1", "b05", bench.csv), protocol=mqtt.MQTTv5)
        other.username_pw_set("b05", lab_broker.bench_password("b05"))
        other.connect("127.0.0.1", broker.port)
        other.loop(2)
        other.disconnect()
        wait_for(lambda: bench.messages.matching("connected again"), "the bench back", 30)
        # Then the connection closed on the way, and no broker for 20 s.
        relay.cut()
        # A row that passed the relay before the cut may still be on its way
        # from the broker to the view: the count is taken once it stands.
        held = view.benches()["b05"]["rows"]
        for _ in range(10):
            time.sleep(1)
            now = view.benches()["b05"]["rows"]
            if now == held:
                break
            held = now
        time.sleep(20)
        assert view.benches()["b05"]["rows"] == held
        assert len(bench.rows()) - 1 > held + 50  # the bench logged on meanwhile
        relay.mend()
        assert bench.stop(None, timeout=60) == 0, bench.messages.text()
        assert_delivered(view, [bench])
        assert len(bench.messages.matching("is away")) == 2, bench.messages.text()
        assert len(bench.messages.matching("connected again")) == 2, bench.messages.text()
    finally:
        relay.close()


@pytest.mark.parametrize("user, password, bench_name, said", [
    ("b06", "not-its-password", "b06",
     r"the broker at mqtt://127\.0\.0\.1:\d+ refused the user 'b06': Not authorized"),
    ("b07", None, "b08",
     r"the broker at mqtt://127\.0\.0\.1:\d+ refuses bench b08's topics to user 'b07'"),
], ids=["wrong password", "another bench's topics"])
def test_a_refusal_is_one_line_and_the_bench_logs_on(broker, lab, user, password, bench_name,
                                                     said):
    view = lab.view(broker)
    bench = lab.bench(bench_name, broker.url("lab1"), broker.credentials(user, password),
                      "--duration", "3").start()
    assert bench.stop(None, timeout=60) == 0
    messages = bench.messages.text()
    assert len(bench.messages.matching(said)) == 1, messages
    assert len(bench.messages.matching("refuse")) == 1, messages
    assert len(bench.rows()) > 5  # the header and the rows, locally
    assert bench_name not in view.benches()
    assert view.archived(bench_name) == {}


@pytest.mark.parametrize("arguments, said", [
    (["--publish", "mqtt://127.0.0.1/lab1", "--bench", "b01"], "--publish needs --csv"),
    (["--csv", "{csv}", "--publish", "mqtt://127.0.0.1/lab1"], "--publish needs --bench"),
    (["--csv", "{csv}", "--bench", "b01"], "go with --publish"),
    (["--csv", "{csv}", "--publish", "http://127.0.0.1/lab1", "--bench", "b01"],
     "give mqtt://HOST"),
    (["--csv", "{csv}", "--publish", "mqtt://u:p@127.0.0.1/lab1", "--bench", "b01"],
     "never in the URL"),
    (["--csv", "{csv}", "--publish", "mqtt://127.0.0.1/a/b", "--bench", "b01"],
     "the class name 'a/b'"),
    (["--csv", "{csv}", "--publish", "mqtt://127.0.0.1/lab1", "--bench", "+"],
     "the bench name '\\+'"),
    (["--csv", "{csv}", "--publish", "mqtt://127.0.0.1/lab1", "--bench", "b01",
      "--mqtt-credentials", "{one_line}"], "two lines, the user then the password"),
])
def test_classroom_options_refused_before_the_run(tmp_path, driver, arguments, said):
    one_line = tmp_path / "one-line"
    one_line.write_text("user-only\n")
    csv = tmp_path / "log.csv"
    done = run_logger("--program", driver, "--device", "/nonexistent/tty", *[
        a.format(csv=csv, one_line=one_line) for a in arguments])
    message = done.stderr.decode()
    assert done.returncode == 1, message
    assert len(message.splitlines()) == 1 and __import__("re").search(said, message), message
    assert not csv.exists()


@pytest.mark.parametrize("method, path, token, code", [
    ("GET", "/", False, 200),
    ("GET", "/class.js", False, 200),
    ("GET", "/bench/b01/", False, 200),
    ("GET", "/api/class", False, 403),
    ("GET", "/api/class", True, 200),
    ("GET", "/events", False, 403),
    ("GET", "/download.zip", False, 403),
    ("GET", "/api/curve?bench=b01", True, 404),
    ("GET", "/bench/b01/api/state", False, 403),
    ("GET", "/bench/b01/api/state", True, 404),
    ("GET", "/bench/b01", True, 404),
    ("GET", "/bench/../api/class", True, 404),
    ("GET", "/bench/b%2F01/api/state", True, 404),
    ("GET", "/bench/a/b01/api/state", True, 404),
    ("POST", "/api/class", True, 405),
    ("POST", "/bench/b01/api/volume", True, 404),
])
def test_the_class_page_serves_its_routes_only(tmp_path, method, path, token, code):
    # No broker is needed for the routes: the view waits for it meanwhile.
    credentials = tmp_path / "teacher"
    credentials.write_text("teacher\nsecret\n")
    view = ClassView("mqtt://127.0.0.1:%d/lab1" % lab_broker.free_port(), credentials,
                     tmp_path / "archive")
    try:
        if token:
            path += ("&" if "?" in path else "?") + "token=" + view.token
        connection = __import__("http.client").client.HTTPConnection(
            view.base.split("//")[1], timeout=10)
        headers = {"Origin": view.base, "Content-Length": "2"} if method == "POST" else {}
        connection.request(method, path, body=b"{}" if method == "POST" else None,
                           headers=headers)
        answer = connection.getresponse()
        body = answer.read()
        assert answer.status == code, body
        if code != 200:
            assert "error" in json.loads(body)
        connection.close()
    finally:
        assert view.stop() == 0


@pytest.mark.parametrize("platform", ["linux", "win32"])
def test_a_bench_reads_its_csv_back_as_written(platform, tmp_path, monkeypatch):
    # What a bench sends comes from its CSV file, read back at an offset:
    # with pread where the system has it, with a seek and a read on Windows,
    # which has none. A line still being written is not a row yet.
    import sys
    from kestrova.classroom.classroom import CsvTail
    path = tmp_path / "run.csv"
    header, first, second = (b"time,elapsed_s,pH,mV\n", b"t1,0.0,7.01,-123.0\n",
                             b"t2,1.0,6.99,-122.0\n")
    path.write_bytes(header + first + second[:7])
    if platform == "win32":
        monkeypatch.setattr(os, "pread", None, raising=False)
    monkeypatch.setattr(sys, "platform", platform)
    tail = CsvTail(str(path))
    try:
        assert tail.refresh() == 1
        assert (tail.header, tail.line(1)) == (header, first)
        with open(path, "ab") as f:
            f.write(second[7:])
        assert tail.refresh() == 2
        assert [tail.line(1), tail.line(2)] == [first, second]
    finally:
        tail.close()
