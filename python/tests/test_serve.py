# SPDX-License-Identifier: MIT
"""The live page's server (kestrova-meter-log --serve) against hostile and
careless clients, spoken to with raw sockets: a browser would normalise the
path, set its own Host header and open few connections. Each request is
refused or served cleanly, and the log goes on without a missing row."""

import json
import socket
import threading
import time

import pytest

from live import (EventReader, LiveLogger, connect, exchange, get, post_volume, titration_steps,
                  write_script)
from lab import wait_for


@pytest.fixture(scope="module")
def live(bin_dir, tmp_path_factory):
    """One run in time mode, a row every 0.05 s, for all the hostile clients;
    after them its log must be whole: a row for every reading, and each row
    on the event stream that watched the whole run, in order."""
    directory = tmp_path_factory.mktemp("serve")
    run = LiveLogger(bin_dir, directory, "--every", "0.05")
    watcher = EventReader(run)
    run.wait_rows(1)
    yield run
    run.wait_rows(len(run.rows()) + 3)  # still going after the last client
    code = run.stop()
    watcher.close()
    assert code == 0, "".join(run.messages)
    rows = run.rows()
    assert len(rows) >= 4
    assert all(len(r) == 6 and r[2] and r[3] for r in rows), "a row with no reading"
    # The meter was read twice (pH, mV) for each row, and for nothing else.
    assert run.sent.count(b"?RD\r") == 2 * len(rows)
    seen = watcher.rows()
    assert [r["i"] for r in seen] == list(range(seen[0]["i"], seen[0]["i"] + len(seen)))
    assert ["%.3f" % r["elapsed"] for r in seen] == [r[1] for r in rows[seen[0]["i"]:]][
        :len(seen)]
    assert run.meter_code == 0


def test_the_url_printed_serves_the_page_and_the_api(live):
    page = get(live, "/?token=" + live.token)
    assert page.status == 200 and b'src="app.js?token=%s"' % live.token.encode() in page.body
    assert "default-src 'self'" in page.headers["content-security-policy"]
    # The page's process gets each row just after it is written.
    deadline = time.monotonic() + 10
    while (state := get(live, "/api/state").json())["latest"] is None:
        assert time.monotonic() < deadline, "no row reached the page"
        time.sleep(0.02)
    assert state["mode"] == "time" and state["running"] and state["csv"] == "log.csv"
    assert state["latest"]["kind"] == "row"
    rows = get(live, "/api/rows?from=0&max=100000").json()
    assert rows["columns"] == ["i", "elapsed", "ph", "mv", "volume", "strikes"]
    assert [r[0] for r in rows["rows"]] == list(range(rows["total"]))
    assert get(live, "/app.js").headers["content-type"].startswith("text/javascript")


@pytest.mark.parametrize("path", [
    "/../../../../etc/passwd",
    "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    "/chart.js/../../../../etc/passwd",
    "/app.js/..%2f..%2f..%2fetc%2fpasswd",
    "//etc/passwd",
    "/usr/share/javascript/chart.js/chart.min.js",
    "/download.csv/../../../../etc/passwd",
    "/.%00/etc/passwd",
    "/log.csv",
])
def test_a_path_outside_the_fixed_set_is_not_found(live, path):
    answer = get(live, path)
    assert answer.status == 404, answer.raw[:200]
    assert b"root:" not in answer.body and b"Chart" not in answer.body


@pytest.mark.parametrize("host, status", [
    ("evil.example:{port}", 421),           # a name that rebinding points here
    ("evil.example", 421),
    ("127.0.0.1", 421),                     # the port belongs to the name
    ("127.0.0.1:1", 421),
    ("127.0.0.1.evil.example:{port}", 421),
    ("0.0.0.0:{port}", 421),
    ("127.0.0.1:{port}", 200),
    ("localhost:{port}", 200),
    ("LOCALHOST:{port}", 200),
    ("[::1]:{port}", 200),
])
def test_the_host_header_must_name_this_server(live, host, status):
    answer = get(live, "/api/state", host=host.format(port=live.port))
    assert answer.status == status, answer.raw[:200]


def test_a_request_without_host_is_refused(live):
    answer = exchange(live.port, b"GET /api/state HTTP/1.0\r\n\r\n")
    assert answer.status == 400


@pytest.mark.parametrize("token, origin, status", [
    (False, True, 403),                     # no token
    ("x" * 24, True, 403),                  # a wrong one
    (True, False, 403),                     # no Origin: not from a page
    (True, "http://evil.example", 403),     # another site's page
    (True, "http://localhost:1", 403),
    (True, "null", 403),
    (True, True, 409),                      # the page itself: time mode takes no volume
])
def test_a_volume_is_taken_only_from_the_page_with_the_token(live, token, origin, status):
    answer = post_volume(live, "1.0", token=token, origin=origin)
    assert answer.status == status, answer.raw[:300]


@pytest.mark.parametrize("request_bytes, status", [
    # A body longer than any volume, with the token and from the page: refused
    # before it is read.
    (b"POST /api/volume HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 100000000\r\n"
     b"X-Kestrova-Token: {token}\r\nOrigin: http://127.0.0.1:{port}\r\n\r\n", 413),
    (b"POST /api/volume HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n"
     b"X-Kestrova-Token: {token}\r\nOrigin: http://127.0.0.1:{port}\r\n\r\n", 411),
    # Without the token: refused as soon as that is seen.
    (b"POST /api/volume HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 100000000\r\n"
     b"\r\n", 403),
    (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 414),
    (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Big: " + b"b" * 9000 + b"\r\n\r\n", 431),
    (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + b"X-Many: 1\r\n" * 200 + b"\r\n", 431),
    (b"DELETE /api/rows HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 405),
    (b"GET /api/rows?" + b"&".join(b"a%d=1" % k for k in range(50)) + b" HTTP/1.1\r\n"
     b"Host: 127.0.0.1:{port}\r\n\r\n", 400),
    (b"GET /api/rows?from=x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
     b"X-Kestrova-Token: {token}\r\n\r\n", 400),
])
def test_oversized_and_odd_requests_are_refused(live, request_bytes, status):
    answer = exchange(live.port, request_bytes.replace(b"{port}", str(live.port).encode())
                      .replace(b"{token}", live.token.encode()))
    assert answer.status == status, answer.raw[:200]


def test_a_hundred_event_streams_at_once_each_follow_the_run(live):
    readers = [EventReader(live) for _ in range(100)]
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not all(len(r.rows()) >= 3 for r in readers):
            time.sleep(0.05)
        for r in readers:
            assert r.head.startswith(b"HTTP/1.0 200"), r.head
            indices = [row["i"] for row in r.rows()]
            assert len(indices) >= 3 and indices == list(range(indices[0],
                                                               indices[0] + len(indices)))
        # The page's own requests are still answered meanwhile.
        assert get(live, "/api/state").status == 200
    finally:
        for r in readers:
            r.close()


def exchange_rest(s):
    """What the server sent on a connection until it closed it."""
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


@pytest.fixture
def lone_run(bin_dir, tmp_path):
    """A run of its own, with no client but the test's: the connections of
    earlier tests on the shared run are released only when their thread next
    writes, so they would leave the number of places taken uncertain."""
    run = LiveLogger(bin_dir, tmp_path, "--every", "0.05")
    run.wait_rows(1)
    yield run
    assert run.stop() == 0, "".join(run.messages)


def test_connections_beyond_the_bound_are_answered_busy(lone_run):
    from kestrova.web.httpserve import MAX_CONNECTIONS
    held = []
    try:
        # Connections that say nothing hold a place each until their time-out
        # (seconds away); the kernel queues them all, and the server takes them
        # on in that order, so the request that follows finds every place taken.
        for _ in range(MAX_CONNECTIONS + 5):
            held.append(connect(lone_run.port))
        answer = get(lone_run, "/api/state")
        assert answer.status == 503, answer.raw[:200]
        # Those beyond the bound were answered the same, and closed at once.
        for s in held[MAX_CONNECTIONS:]:
            answer = exchange_rest(s)
            assert answer.startswith(b"HTTP/1.0 503 "), answer[:200]
    finally:
        for s in held:
            s.close()
    deadline = time.monotonic() + 10
    while get(lone_run, "/api/state").status != 200:
        assert time.monotonic() < deadline, "still busy after the connections closed"
        time.sleep(0.1)


def test_a_client_that_never_reads_delays_no_row(live):
    # A browser that stalls: it asks for the event stream, and the whole
    # CSV, and then reads nothing; another sends half a request and stops.
    stalled = []
    for path in ("/events", "/download.csv", "/events"):
        s = connect(live.port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Kestrova-Token: %s\r\n\r\n"
                   % (path, live.port, live.token)).encode())
        stalled.append(s)
    half = connect(live.port)
    half.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0")
    stalled.append(half)
    try:
        before = len(live.rows())
        started = time.monotonic()
        live.wait_rows(before + 40)
        rows = live.rows()[before:]
        gaps = [b - a for a, b in zip([float(r[1]) for r in rows], [float(r[1]) for r in rows[1:]])]
        # Measured, not judged on time: printed for whoever reads the log.
        print("40 rows in %.2f s beside stalled clients; longest gap %.3f s"
              % (time.monotonic() - started, max(gaps)))
        assert get(live, "/api/state").status == 200
    finally:
        for s in stalled:
            s.close()


def test_a_vanished_client_leaves_the_run_going(live):
    reader = EventReader(live)
    time.sleep(0.3)
    reader.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
    reader.close()  # a reset, as when the browser's machine goes away
    before = len(live.rows())
    live.wait_rows(before + 5)
    assert get(live, "/api/state").json()["running"]


def test_beyond_loopback_every_request_needs_the_token(bin_dir, tmp_path):
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("192.0.2.1", 9))  # no packet is sent: only the route is looked up
        address = probe.getsockname()[0]
    except OSError:
        pytest.skip("this machine has no address beyond loopback")
    finally:
        probe.close()
    if address.startswith("127."):
        pytest.skip("this machine has no address beyond loopback")
    run = LiveLogger(bin_dir, tmp_path, "--every", "0.2", serve="%s:0" % address)
    try:
        assert run.url.startswith("http://%s:" % address)
        name = "%s:%d" % (address, run.port)

        def ask(path, host=name):
            return exchange(run.port, ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host))
                            .encode(), host=address)

        for path in ("/", "/app.js", "/chart.js", "/api/state", "/api/rows", "/events",
                     "/download.csv"):
            assert ask(path).status == 403, path
            assert ask(path + "?token=" + "y" * 24).status == 403, path
        assert ask("/api/state?token=" + run.token).status == 200
        assert ask("/download.csv?token=" + run.token).status == 200
        # Loopback names are not names of this address.
        assert ask("/api/state?token=" + run.token, "127.0.0.1:%d" % run.port).status == 421
        # Nor is it listening on loopback.
        with pytest.raises(OSError):
            connect(run.port, "127.0.0.1").close()
    finally:
        assert run.stop() == 0


def test_a_volume_from_the_page_and_one_typed_are_each_one_row(bin_dir, tmp_path):
    steps = titration_steps()[:4]
    script = write_script(tmp_path / "steps", [(ph, mv) for _, ph, mv in steps])
    # Status readings only at the start (--every 3600); a step per volume
    # recorded, from the page or the terminal alike (--step-file).
    volumes = str(tmp_path / "volumes")
    run = LiveLogger(bin_dir, tmp_path, "--volume", "--every", "3600", "--step-file", volumes,
                     simulator_options=("--script", script, "--step-file", volumes))
    try:
        deadline = time.monotonic() + 30
        while get(run, "/api/state").json()["latest"] is None:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        answers = [post_volume(run, "5"), post_volume(run, "15,0"),
                   post_volume(run, "a lot"), post_volume(run, "-3"),
                   post_volume(run, "1000.5 mL"), post_volume(run, "1e3")]
        run.type("10")
        assert [a.status for a in answers] == [202, 202, 400, 400, 400, 400]
        # Refused in one line that the page shows, before the logger sees it.
        assert [a.json()["error"] for a in answers[3:]] == [
            "a volume added is never negative: -3 mL refused",
            "1000.5 mL is more than 1000 mL: refused as a slip", "not a volume: '1e3'"]
        run.wait_rows(3)
        # The end of the input, with no terminal, leaves the page taking volumes.
        run.process.stdin.close()
        time.sleep(0.5)
        assert post_volume(run, "20").status == 202
        run.wait_rows(4)
        time.sleep(0.5)
        rows = run.rows()
        assert sorted(float(r[4]) for r in rows) == [5.0, 10.0, 15.0, 20.0]
        assert float(rows[-1][4]) == 20.0
        assert [(float(r[2]), float(r[3])) for r in rows] == [(ph, mv) for _, ph, mv in steps]
        # Each volume told the simulator, in the order recorded.
        assert open(volumes).read().split() == [r[4] for r in rows]
        rows_api = get(run, "/api/rows").json()
        assert [r[4] for r in rows_api["rows"]] == [float(r[4]) for r in rows]
        assert get(run, "/download.csv").body == open(run.csv, "rb").read()
        assert json.loads(get(run, "/api/state").body)["rows"] == 4
    finally:
        assert run.stop() == 0


def test_a_browser_that_falls_behind_is_dropped_not_waited_for(tmp_path):
    # In the logger's own process: its thread adds rows far faster than a
    # stalled event stream takes them, and must never wait for it.
    from kestrova.web import httpserve, serve
    from kestrova.records import Row
    page = serve.LivePage("127.0.0.1:0", False, None, separate=False)
    try:
        s = connect(page.server.port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Kestrova-Token: %s\r\n\r\n"
                  % (page.server.port, page.server.token.encode()))
        deadline = time.monotonic() + 10
        while not page.live.clients:
            assert time.monotonic() < deadline, "the stream never started"
            time.sleep(0.01)
        stalled = page.live.clients[0]
        longest = 0.0
        for i in range(20 * httpserve.CLIENT_QUEUE):
            started = time.monotonic()
            page.add_row(Row("2026-12-15T10:00:00.000+01:00", i * 1.0, 7.0 + (i % 7) / 10,
                             -12.0, None))
            longest = max(longest, time.monotonic() - started)
        print("longest add_row beside a stalled stream: %.1f ms" % (longest * 1000))
        assert stalled.dropped and stalled not in page.live.clients
        # Its thread ends at the socket's time-out at the latest, and the
        # server goes on meanwhile.
        assert get(page.server, "/api/state").json()["rows"] == 20 * httpserve.CLIENT_QUEUE
        s.close()
    finally:
        page.close("the test is over")


def test_the_server_works_only_for_those_who_look(monkeypatch):
    # Nothing is made for a stream that nobody has open, and the analysis
    # runs only once someone looks; then on the stored columns, with the
    # points that the CSV's rows give.
    from kestrova.analysis import analysis
    from kestrova.web import livestate
    from kestrova.records import Row
    built, analysed = [], []
    real_event, real_analyse = livestate.event, analysis.analyse_rows
    # This test's threads only: the analysis of an earlier test's run may
    # still be going.
    ours = {threading.current_thread()}

    def counted(into, what, then):
        if threading.current_thread() in ours:
            into.append(what)
        return then()

    monkeypatch.setattr(livestate, "event", lambda name, data: counted(
        built, name, lambda: real_event(name, data)))
    monkeypatch.setattr(analysis, "analyse_rows", lambda rows, settings: counted(
        analysed, len(rows), lambda: real_analyse(rows, settings)))
    live = livestate.Live(True, None, None)
    thread = threading.Thread(target=live.analyse_forever, daemon=True)
    ours.add(thread)
    thread.start()
    rows = [Row("2026-12-15T10:%02d:00.000+01:00" % i, 60.0 * i, ph, float(mv), float(volume))
            for i, (volume, ph, mv) in enumerate(titration_steps())]
    # The reading at 22 mL struck (a strike row), and typed again.
    rows += [Row("2026-12-15T11:00:00.000+01:00", 3600.0, None, None, 22.0, rows[5].time),
             rows[5]._replace(time="2026-12-15T11:01:00.000+01:00", elapsed=3660.0)]
    for row in rows:
        live.add_row(row)
        live.add_reading(row)
    time.sleep(0.5)
    assert (built, analysed) == ([], [])
    # (Read here without asking for the state, which is looking.)
    assert live.latest == dict(livestate.row_json(len(rows), rows[-1]), kind="reading",
                               why=None)

    client = live.subscribe()
    expected = real_analyse(rows, analysis.AnalysisSettings(by_volume=True))
    deadline = time.monotonic() + 30
    while True:
        data = client.events.get(timeout=max(0.0, deadline - time.monotonic()))
        if data.startswith(b"event: points\n"):
            break
    sent = json.loads(data.split(b"data: ", 1)[1])
    assert sent["points"] == livestate._points_json(expected.points) and sent["points"]
    assert sent["left_out"] == [i for i, _ in expected.left_out] and 5 in sent["left_out"]
    assert sent["rows"] == len(rows) and analysed == [len(rows)]
    # A viewer: each row and reading is sent.
    live.add_row(rows[-1]._replace(time="2026-12-15T11:02:00.000+01:00", elapsed=3720.0))
    live.add_reading(rows[-1])
    assert built[-2:] == ["row", "reading"]
    live.unsubscribe(client)
    del built[:]
    live.add_row(rows[-1]._replace(time="2026-12-15T11:03:00.000+01:00", elapsed=3780.0))
    assert built == []
    # Asking for the state is looking: the analysis catches up.
    assert live.state()["rows"] == len(rows) + 2
    deadline = time.monotonic() + 30
    while analysed[-1] != len(rows) + 2:
        assert time.monotonic() < deadline, "no analysis after the state was asked for"
        time.sleep(0.02)
    live.end("the test is over")


def test_without_a_csv_file_the_download_is_what_went_to_standard_output(bin_dir, tmp_path):
    # The rows are made again from what the server keeps of them: the time
    # of a zone half an hour off the hour must come back the same.
    run = LiveLogger(bin_dir, tmp_path, "--every", "0.05", csv=False,
                     env={"TZ": "America/St_Johns"})
    try:
        deadline = time.monotonic() + 60
        while get(run, "/api/state").json()["rows"] < 10:
            assert time.monotonic() < deadline, "no 10 rows"
            time.sleep(0.05)
        download = get(run, "/download.csv")
        assert download.headers["content-disposition"] == (
            "attachment; filename=\"log.csv\"; filename*=UTF-8''log.csv")
    finally:
        assert run.stop() == 0
    assert run.output.startswith(download.body) and download.body.endswith(b"\n")
    lines = download.body.split(b"\n")
    assert lines[0] == b"time,elapsed_s,pH,mV,volume,struck" and len(lines) > 10
    assert b"-03:30," in lines[1] or b"-02:30," in lines[1]


@pytest.mark.parametrize("address, code, message", [
    ("::1:8080", 2, "write an IPv6 address in brackets"),
    ("host:port", 2, "the port is not a number"),
    (":8080", 2, "no host before the colon"),
    ("65536", 2, "the port is not from 0 to 65535"),
    ("0.0.0.0:8080", 2, "give the address or the name by which the browsers reach"),
    ("[::]:8080", 2, "give the address or the name by which the browsers reach"),
    ("in-use", 1, "Address already in use"),
])
def test_an_address_that_cannot_be_served_is_refused(driver, meter_device, address, code,
                                                       message, tmp_path):
    from helpers import run_logger
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        if address == "in-use":
            address = str(taken.getsockname()[1])
        done = run_logger("--program", driver, "--device", meter_device, "--csv",
                          tmp_path / "log.csv", "--serve", address, "--duration", "1")
    assert done.returncode == code and message in done.stderr.decode(), done.stderr


def test_a_long_run_is_decimated_for_the_screen_only():
    from kestrova.web import serve
    from kestrova.records import Row, row_line
    page = serve.LivePage("127.0.0.1:0", False, None, separate=False)
    try:
        rows = [Row("2026-12-15T10:%02d:%02d.000+01:00" % (i // 60 % 60, i % 60), float(i),
                    4.0 if i < 6000 else 10.0, 100.0, None) for i in range(10000)]
        # One reading far off, and one that failed: both must stay visible.
        rows[1234] = rows[1234]._replace(ph=13.5)
        rows[7777] = rows[7777]._replace(ph=None, mv=None)
        for row in rows:
            page.add_row(row)
        answer = get(page.server, "/api/rows?max=200").json()
        kept = answer["rows"]
        assert answer["decimated"] and answer["total"] == 10000 and len(kept) <= 202
        assert kept[0][0] == 0 and kept[-1][0] == 9999
        assert [r[0] for r in kept] == sorted({r[0] for r in kept})
        assert 1234 in [r[0] for r in kept] and {4.0, 10.0} <= {r[2] for r in kept}
        # The download has every row, as it was written.
        download = get(page.server, "/download.csv").body
        assert download == (b"time,elapsed_s,pH,mV,volume,struck\n"
                            + b"".join(map(row_line, rows)))
    finally:
        page.close("the test is over")


@pytest.mark.parametrize("request_bytes, status", [
    # A body of 1000 "[" (under the bound, with the token, from the page):
    # deeper than json reads, answered 400 rather than left unanswered.
    (b"POST /api/volume HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Kestrova-Token: {token}\r\n"
     b"Origin: http://127.0.0.1:{port}\r\nContent-Length: 1000\r\n\r\n" + b"[" * 1000, 400),
    # Two Host headers: proxies on the way might each take another one.
    (b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nHost: evil.example\r\n"
     b"X-Kestrova-Token: {token}\r\n\r\n", 400),
    (b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nHost: 127.0.0.1:{port}\r\n"
     b"X-Kestrova-Token: {token}\r\n\r\n", 400),
    # The standard library's own refusals.
    (b"BREW /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 501),
    (b"GET /api/state HTTP/2.0\r\nHost: 127.0.0.1:{port}\r\n\r\n", 505),
    (b"GET\r\n\r\n", 400),
    (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 414),
    # Data without the token, on loopback too: a page of another origin
    # cannot set the logger to work.
    (b"GET /api/rows?max=100000 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 403),
    (b"GET /download.csv HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 403),
    (b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 403),
])
def test_every_refusal_is_json_and_every_request_is_answered(live, request_bytes, status):
    answer = exchange(live.port, request_bytes.replace(b"{port}", str(live.port).encode())
                      .replace(b"{token}", live.token.encode()), timeout=15)
    assert answer.status == status, answer.raw[:300]
    assert answer.headers["content-type"].startswith("application/json"), answer.raw[:300]
    assert "error" in answer.json()


@pytest.mark.parametrize("path", ["/", "/app.js", "/api/state", "/api/rows", "/events",
                                  "/download.csv"])
def test_head_is_answered_without_a_body(live, path):
    answer = get(live, path, method=b"HEAD")
    assert answer.status == 200 and answer.body == b"", answer.raw[:300]


def test_one_cache_policy_per_route(live):
    for path in ("/", "/app.js", "/chart.js", "/api/state", "/api/rows", "/download.csv"):
        answer = get(live, path)
        if answer.status == 404:
            continue  # no chart library here
        policies = [line for line in answer.raw.split(b"\r\n\r\n")[0].split(b"\r\n")
                    if line.lower().startswith(b"cache-control:")]
        assert len(policies) == 1, (path, policies)
        assert policies[0].endswith(b"max-age=3600" if path == "/chart.js" else b"no-store")


@pytest.mark.parametrize("name, plain", [
    ("log.csv", "log.csv"),
    ("Титрование.csv", "__________.csv"),
    ("titración–1.csv", "titraci_n_1.csv"),
    ("滴定.csv", "__.csv"),
    ('a"b.csv', 'a\\"b.csv'),
    ("a\\b.csv", "a\\\\b.csv"),
    ("100% ok;x=1.csv", "100% ok;x=1.csv"),
])
def test_the_download_carries_any_file_name(bin_dir, tmp_path, name, plain):
    import urllib.parse
    run = LiveLogger(bin_dir, tmp_path, "--every", "0.05", csv_name=name)
    try:
        run.wait_rows(2)
        answer = get(run, "/download.csv")
    finally:
        assert run.stop() == 0, "".join(run.messages)
    assert answer.status == 200 and answer.raw.count(b"HTTP/1.") == 1, answer.raw[:300]
    assert answer.headers["content-disposition"] == (
        "attachment; filename=\"%s\"; filename*=UTF-8''%s" % (plain, urllib.parse.quote(name,
                                                                                       safe="")))
    assert answer.body.startswith(b"time,elapsed_s,pH,mV,volume,struck\n")


@pytest.mark.parametrize("address", ["127.0.0.2:0", "127.1:0", "localhost:0", "[::1]:0"])
def test_the_printed_url_is_served(bin_dir, tmp_path, address):
    import urllib.request
    run = LiveLogger(bin_dir, tmp_path, "--every", "0.2", serve=address)
    try:
        # As a client that takes the URL as printed: its host in the Host header.
        with urllib.request.urlopen(run.url.replace("/?", "/api/state?"), timeout=10) as answer:
            assert answer.status == 200 and json.loads(answer.read())["running"]
    finally:
        assert run.stop() == 0, "".join(run.messages)


def _slowloris(port, host, count):
    """count connections from host, each having sent the start of a request
    and then one byte at a time (not a whole request ever)."""
    held = []
    try:
        for _ in range(count):
            s = socket.socket()
            held.append(s)
            s.bind((host, 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port)
    except OSError:
        for s in held:
            s.close()
        raise
    return held


def _places_taken(held, expected, seconds):
    """The connections of held that the server keeps open, once those it
    refused (answered and closed at once: readable) are told from them, or
    seconds have gone by."""
    import select
    end = time.monotonic() + seconds
    while True:
        closed = set()
        for s in held:
            readable, _, _ = select.select([s], [], [], 0)
            if readable:
                closed.add(s)
        open_ones = [s for s in held if s not in closed]
        if len(open_ones) <= expected or time.monotonic() > end:
            return open_ones
        time.sleep(0.1)


def _drip(held, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for s in held:
            try:
                s.send(b"X")
            except OSError:
                pass
        time.sleep(1)


@pytest.mark.parametrize("source", ["127.0.0.2", "127.0.0.1"])
def test_a_slowloris_holds_no_place_longer_than_the_request_deadline(lone_run, source):
    from kestrova.web.httpserve import ADDRESS_SHARE, MAX_CONNECTIONS, REQUEST_S
    held = _slowloris(lone_run.port, source, 170)
    try:
        started = time.monotonic()
        # What the slowloris holds: from another address its share, the
        # rest answered busy at once; from the server's own, every place.
        places = MAX_CONNECTIONS if source == "127.0.0.1" else int(MAX_CONNECTIONS * ADDRESS_SHARE)
        assert len(_places_taken(held, places, REQUEST_S / 2)) == places
        if source != "127.0.0.1":
            # Another address: its share is taken, the page is served at once.
            answer = get(lone_run, "/api/state")
            assert answer.status == 200, answer.raw[:200]
        # Bytes keep coming on each connection, but the deadline counts from
        # the start of the request, not from the last byte.
        threading_drip = __import__("threading").Thread(target=_drip, args=(held, REQUEST_S + 5))
        threading_drip.start()
        deadline = started + REQUEST_S + 5
        while get(lone_run, "/api/state").status != 200:
            assert time.monotonic() < deadline, "locked out longer than the request deadline"
            time.sleep(0.2)
        print("%s: the page served again %.1f s after the slowloris began"
              % (source, time.monotonic() - started))
        threading_drip.join()
    finally:
        for s in held:
            s.close()


def test_the_fast_decimation_keeps_the_same_rows():
    # numpy's decimation must keep the very rows of the plain one, missing
    # readings and ties included, over many sizes.
    import array
    import math
    import random
    from kestrova.web import livestate
    pytest.importorskip("numpy")
    rng = random.Random(31)
    for _ in range(200):
        count, points = rng.randint(1, 12000), rng.randint(4, 3000)
        y = array.array("d", (rng.choice((math.nan, 0.0, 1.0, rng.random()))
                              if rng.random() < 0.3 else rng.random() for _ in range(count)))
        fast = livestate.decimate_fast(y, count, points)
        assert fast == livestate.decimate(y, 0, count, points), (count, points)


def _live_page():
    """The live page's server, in this process: it, its prefix, its run."""
    from kestrova.web import serve
    page = serve.LivePage("127.0.0.1:0", False, None, separate=False)
    return page.server, "", page.live, lambda: page.close("the test is over")


def _class_view():
    """The class view's server, in this process, on a class of one bench:
    it, the prefix of the bench's full view, the bench's run."""
    import secrets
    import threading
    import types
    from kestrova.classroom import classserve
    from kestrova.web.livestate import Live
    live = Live(False, None, None)
    bench = types.SimpleNamespace(current=types.SimpleNamespace(live=live))
    view = types.SimpleNamespace(lock=threading.Lock(), benches={"b01": bench}, listeners=[])
    server = classserve.Server("127.0.0.1", 0, view, secrets.token_urlsafe(18))
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                     daemon=True).start()

    def close():
        server.shutdown()
        server.server_close()
    return server, "/bench/b01", live, close


def test_a_benchs_full_view_analyses_rows_after_the_end_and_a_run_taken_up_again():
    # The class view ends a bench's run when its logger stops it; rows the
    # bench sends later (again, after a gap) are analysed at the next
    # request, and a logger started again on the run's file takes it up:
    # its event stream answers again.
    import http.client
    from kestrova.records import Row
    server, prefix, live, close = _class_view()

    def rows(first, count, jump_at):
        for i in range(first, first + count):
            ph = 3.0 + 8.0 / (1.0 + 10 ** (-(i - jump_at) / 2.0))
            live.add_row(Row("2026-12-15T10:%02d:%02d.000+01:00" % divmod(i, 60), float(i),
                             round(ph, 2), None, None))

    def points():
        state = get(server, prefix + "/api/state").json()
        return state["analysis"] == "ok" and [round(p["volume"]) for p in state["points"]]

    try:
        rows(0, 40, 20)
        assert get(server, prefix + "/api/state").status == 200  # the analysis starts
        live.end("the run has ended")
        assert wait_for(points, "the ended run analysed", 30) == [20]
        rows(40, 40, 60)  # the curve goes on: a second jump
        assert wait_for(lambda: points() == [20, 60], "the late rows analysed", 30)
        live.reopen()
        state = get(server, prefix + "/api/state").json()
        assert (state["running"], state["ended"], state["state"]) == (True, None, "running")
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        connection.request("GET", prefix + "/events", headers={"X-Kestrova-Token": server.token})
        assert connection.getresponse().status == 200
        connection.close()
    finally:
        close()


@pytest.mark.parametrize("serving", [_live_page, _class_view])
def test_the_full_view_of_an_ended_run_answers_alike_in_both_servers(serving):
    # The live page and a bench's full view in the class view are one set of
    # routes: an ended run's rows, state and CSV are there, its event stream
    # is gone for good (410, as the page expects: it then loads the run whole).
    from kestrova.records import Row, header_line
    server, prefix, live, close = serving()
    try:
        live.add_row(Row("2026-12-15T10:00:00.000+01:00", 0.0, 7.01, -123.0, None))
        live.end("the run is over")
        events = get(server, prefix + "/events")
        assert events.status == 410, events.raw[:300]
        assert events.json() == {"error": "the run has ended; reload the page for its rows"}
        state = get(server, prefix + "/api/state")
        assert state.status == 200 and state.json()["ended"] == "the run is over"
        rows = get(server, prefix + "/api/rows?max=10")
        assert rows.status == 200 and rows.json()["total"] == 1
        csv = get(server, prefix + "/download.csv")
        assert csv.status == 200 and csv.body.startswith(header_line())
        assert get(server, prefix + "/app.js").body.startswith(b"// SPDX")
    finally:
        close()
