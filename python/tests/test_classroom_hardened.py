# SPDX-License-Identifier: MIT
"""The classroom attacked as a careless or hostile class would: hand-made
messages on a bench's own topics, runs whose ids sort the wrong way, a full
archive disk, a flood of runs, students holding the page's connections.

Each case starts its own mosquitto (tests/broker.py) on free loopback ports.
Wherever the rows arrived, every archive must be, byte for byte, the bench's
CSV file."""

import json
import os
import re
import shutil
import signal
import time

import pytest

import broker as lab_broker
from lab import ClassView, Lab, wait_for

if not (os.access(lab_broker.MOSQUITTO, os.X_OK) and os.access(lab_broker.MOSQUITTO_PASSWD,
                                                               os.X_OK)):
    pytest.fail("mosquitto is not installed (Debian: mosquitto mosquitto-clients; "
                "scripts/install-deps.sh installs them)", pytrace=False)

BENCHES = ["b%02d" % i for i in range(1, 7)]
HEADER = "time,elapsed_s,pH,mV,volume\n"


@pytest.fixture
def broker(tmp_path):
    b = lab_broker.Broker(tmp_path / "broker", benches=BENCHES, tls=False).start()
    yield b
    b.stop()


@pytest.fixture
def lab(tmp_path, bin_dir):
    """Starts benches and class views; ends them all after the test."""
    room = Lab(bin_dir, tmp_path)
    yield room
    room.close()


def client(broker, user):
    """A paho client of `user`'s, connected, its loop running."""
    import paho.mqtt.client as mqtt
    c = mqtt.Client(client_id="hand-made-%s" % user, protocol=mqtt.MQTTv5)
    c.username_pw_set(user, lab_broker.bench_password(user))
    c.connect("127.0.0.1", broker.port)
    c.loop_start()
    return c


def publish(c, topic, payload, retain=False):
    c.publish(topic, payload, 1, retain).wait_for_publish(10)


def strict_json(text):
    """JSON as a browser reads it: no NaN, no Infinity."""
    def refuse(name):
        raise AssertionError("the page was served %s" % name)
    return json.loads(text, parse_constant=refuse)


def page_json(view, path):
    import urllib.request
    path += ("&" if "?" in path else "?") + "token=" + view.token
    with urllib.request.urlopen(view.base + path, timeout=10) as answer:
        return strict_json(answer.read().decode())


def test_numbers_no_meter_gives_are_refused_and_the_page_survives(broker, lab, tmp_path):
    hand = client(broker, "b01")
    # Retained before the view came, so each start of the view meets them.
    publish(hand, "kestrova/lab1/b01/points",
            '{"points":[{"volume":NaN,"ph":1},{"volume":1,"ph":Infinity}]}', retain=True)
    publish(hand, "kestrova/lab1/b01/state", '{"state":"running","run":NaN}', retain=True)
    view = lab.view(broker)
    run = "20261218T045302.724+0000"
    lines = ["2026-12-18T04:53:02.724+00:00,0.000,nan,12.0,\n",
             "2026-12-18T04:53:03.724+00:00,1.000,1e999,12.0,\n",
             "2026-12-18T04:53:04.724+00:00,2.000,100.5,12.0,\n",
             "2026-12-18T04:53:05.724+00:00,3.000,7.00,-10000,\n",
             "2026-12-18T04:53:06.724+00:00,4.000,7.00,12.0,1e307\n",
             "2026-12-18T04:53:07.724+00:00,5.000,4.00,12.0,\n"]
    for seq, line in enumerate(lines, 1):
        message = {"run": run, "seq": seq, "line": line}
        if seq == 1:
            message["header"] = HEADER
        publish(hand, "kestrova/lab1/b01/rows", json.dumps(message))
    bench = lab.bench("b02", broker.url("lab1"), broker.credentials("b02"),
                      "--duration", "3").start()
    assert bench.stop(None, timeout=60) == 0, bench.messages.text()
    wait_for(lambda: page_json(view, "/api/class")["benches"][0]["rows"] == len(lines),
             "the hand-made rows held")
    for restart in range(2):
        benches = {b["bench"]: b for b in page_json(view, "/api/class")["benches"]}
        # The bench's rows are all held, byte for byte; only the last, a
        # meter's numbers, is drawn, and no point of the hand-made ones.
        assert view.archived("b01") == {run: (HEADER + "".join(lines)).encode()}
        assert benches["b01"]["latest"]["ph"] == 4.0
        assert benches["b01"]["published_points"] == []
        curve = page_json(view, "/api/curve?bench=b01")
        assert [row[2] for row in curve["rows"]] == [4.0]
        page_json(view, "/bench/b01/api/state")
        wait_for(lambda: view.messages.matching("refused"), "the refusal said")
        said = view.messages.matching("bench b01: refused")
        assert len(said) == 1 and len(view.messages.matching("refused")) == 1, \
            view.messages.text()
        assert b"".join(bench.rows()) == view.archived("b02")[next(iter(view.archived("b02")))]
        assert benches["b02"]["rows"] == len(bench.rows()) - 1
        if restart == 0:
            assert view.stop() == 0
            view = lab.view(broker)
            wait_for(lambda: "b02" in page_json(view, "/api/class")["benches"][-1]["bench"],
                     "the archive taken again")
    hand.loop_stop()


def archived_whole(view, bench, csv):
    """Whether the archive of `csv`'s run is, byte for byte, the file."""
    with open(csv, "rb") as f:
        whole = f.read()
    return whole in view.archived(bench).values()


def not_yet_held(bench):
    said = bench.messages.matching(r"\d+ rows? of .* not yet held")
    return int(re.search(r"(\d+) rows? of", said[0]).group(1)) if said else 0


def test_every_run_is_held_however_its_id_sorts(broker, lab, tmp_path):
    # Two runs of one bench on one PC whose time zone changed between them:
    # the later run's id (local time) sorts before the earlier's.
    view = lab.view(broker)
    east = lab.bench("b03", broker.url("lab1"), broker.credentials("b03"), "--duration", "2",
                     csv=str(tmp_path / "east.csv"), environment={"TZ": "Etc/GMT-5"}).start()
    assert east.stop(None, timeout=60) == 0, east.messages.text()
    wait_for(lambda: archived_whole(view, "b03", east.csv), "the first run archived")
    utc = lab.bench("b03", broker.url("lab1"), broker.credentials("b03"), every="0",
                    csv=str(tmp_path / "utc.csv"), environment={"TZ": "UTC"}).start()
    wait_for(lambda: len(utc.rows()) > 700, "more than a send window of rows", 120)
    assert min(view.archived("b03")) != max(view.archived("b03"))
    assert view.benches()["b03"]["run"] == min(view.archived("b03"))  # the later run
    assert utc.stop() == 0, utc.messages.text()
    wait_for(lambda: archived_whole(view, "b03", utc.csv), "the later run archived whole", 60)
    assert not_yet_held(utc) == 0, utc.messages.text()
    # The later run goes on with no class view: its rows wait in its file.
    # The logger says how many, truly.
    assert view.stop() == 0
    utc.arguments = ["--duration", "4"]
    utc.start()
    assert utc.stop(None, timeout=60) == 0, utc.messages.text()
    archived = view.archived("b03")[min(view.archived("b03"))]
    assert not_yet_held(utc) == len(utc.rows()) - len(archived.splitlines())
    # Then the first run again, with the view back: it is the tile's now,
    # and the manual's recovery (the next run of the logger on the file)
    # completes the other.
    view = lab.view(broker)
    east.start()
    wait_for(lambda: view.benches().get("b03", {}).get("run") == max(view.archived("b03")),
             "the tile on the run written to last")
    assert east.stop() == 0
    utc.arguments = ["--duration", "1"]
    utc.start()
    assert utc.stop(None, timeout=60) == 0, utc.messages.text()
    for b in (east, utc):
        wait_for(lambda: archived_whole(view, "b03", b.csv), "%s archived whole" % b.csv, 60)
    assert not_yet_held(utc) == 0, utc.messages.text()
    assert len(view.archived("b03")) == 2


def test_a_bench_clock_ahead_does_not_keep_the_tile(broker, lab, tmp_path):
    # A run written by a PC whose clock ran a year ahead (its id sorts
    # after every later run's too), then the clock corrected: the tile
    # follows the run whose rows came last, live and after a restart.
    hand = client(broker, "b03")
    ahead = "20271218T045302.724+0000"
    view = lab.view(broker)
    lines = ["2027-12-18T04:53:0%d.724+00:00,%d.000,4.00,12.0,\n" % (i, i) for i in range(3)]
    for seq, line in enumerate(lines, 1):
        message = {"run": ahead, "seq": seq, "line": line}
        if seq == 1:
            message["header"] = HEADER
        publish(hand, "kestrova/lab1/b03/rows", json.dumps(message))
    hand.loop_stop()
    wait_for(lambda: view.benches().get("b03", {}).get("rows") == 3, "the run ahead held")
    assert view.benches()["b03"]["run"] == ahead
    time.sleep(0.05)  # the archive's modification times one after the other
    bench = lab.bench("b03", broker.url("lab1"), broker.credentials("b03"), "--duration", "3",
                      csv=str(tmp_path / "now.csv")).start()
    assert bench.stop(None, timeout=60) == 0, bench.messages.text()
    wait_for(lambda: archived_whole(view, "b03", bench.csv), "the run archived whole")
    run = next(r for r in view.archived("b03") if r != ahead)
    for restart in range(2):
        b03 = view.benches()["b03"]
        assert (b03["run"], b03["rows"]) == (run, len(bench.rows()) - 1), (b03, restart)
        assert b03["latest"]["time"] == bench.rows()[-1].split(b",")[0].decode()
        if restart == 0:
            assert view.stop() == 0
            view = lab.view(broker)
            wait_for(lambda: "b03" in view.benches(), "the archive taken again")
    assert view.archived("b03")[ahead] == (HEADER + "".join(lines)).encode()


def holds_whole(view, benches):
    return all(list(view.archived(b.name).values()) == [b"".join(b.rows())] for b in benches)


def wait_whole(view, benches, seconds=60):
    try:
        wait_for(lambda: holds_whole(view, benches), "every archive whole", seconds)
    except AssertionError:
        lines = []
        for b in benches:
            whole = b"".join(b.rows())
            for run, data in view.archived(b.name).items():
                same = next((i for i in range(min(len(data), len(whole)))
                             if data[i] != whole[i]), min(len(data), len(whole)))
                lines.append("%s %s: %d of %d bytes, the same up to %d: %r" % (
                    b.name, run, len(data), len(whole), same, data[same - 40:same + 60]))
        raise AssertionError("\n".join(lines) + "\n" + view.messages.text()) from None


def test_a_full_archive_disk_leaves_every_archive_whole(broker, lab, tmp_path):
    # The view in a mount namespace of its own, its archive on a small
    # tmpfs there; the test sees and fills it through /proc/PID/root.
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a tmpfs of the test's own needs root and unshare (util-linux)")
    archive = tmp_path / "archive"
    archive.mkdir()
    mount = "mount -t tmpfs -o size=512k,mode=0755 kestrova-test %s && exec \"$@\"" % archive
    view = lab.view(broker, archive=archive, prefix=("unshare", "-m", "sh", "-c", mount, "sh"))
    view.archive = "/proc/%d/root%s" % (view.process.pid, archive)
    # Rows fast, so that the files cross pages of the tmpfs while it is full;
    # the loggers run until the test stops them, once room is made.
    benches = [lab.bench(name, broker.url("lab1"), broker.credentials(name),
                         every="0.05").start() for name in BENCHES[:4]]
    wait_for(lambda: all(len(b"".join(view.archived(b.name).values()).splitlines()) > 5
                         for b in benches), "rows archived")
    filler = os.path.join(view.archive, "filler")
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"x" * 4096)
        except OSError:
            pass  # the disk is full
    wait_for(lambda: view.messages.matching("cannot be written"), "the full disk said", 20)
    time.sleep(3)  # rows logged meanwhile, each write failing part way
    os.unlink(filler)
    # Room again: the rows that waited at the benches come, then the end.
    logged = {b.name: len(b.rows()) for b in benches}
    wait_for(lambda: all(len(b"".join(view.archived(b.name).values()).splitlines())
                         >= logged[b.name] for b in benches), "the rows that waited", 60)
    for b in benches:
        assert b.stop() == 0, b.messages.text()
    wait_whole(view, benches)
    messages = view.messages.text()
    assert len(view.messages.matching("cannot be written")) == 1, messages
    assert len(view.messages.matching("No space left on device")) == 1, messages
    assert len(view.messages.matching("the archive is written again")) == 1, messages
    for b in benches:
        assert view.benches()[b.name]["rows"] == len(b.rows()) - 1


def descriptors_1024():
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))  # Debian's default


def test_a_flood_of_run_ids_cannot_exhaust_the_view(broker, lab, tmp_path):
    view = lab.view(broker, preexec_fn=descriptors_1024)
    hand = client(broker, "b05")
    line = "2026-12-18T04:53:02.724+00:00,0.000,7.00,12.0,\n"
    # A run of which only a later row comes: nothing of it to archive.
    hand.publish("kestrova/lab1/b05/rows", json.dumps(
        {"run": "20261218T045301+0000", "seq": 5, "line": line}), 1)
    for i in range(1100):
        run = "20261218T045302.%06d+0000" % i
        hand.publish("kestrova/lab1/b05/rows", json.dumps(
            {"run": run, "seq": 1, "line": line, "header": HEADER}), 1)
    hand.publish("kestrova/lab1/b05/rows", "{}", 1).wait_for_publish(30)
    bench = lab.bench("b06", broker.url("lab1"), broker.credentials("b06"),
                      "--duration", "3").start()
    assert bench.stop(None, timeout=60) == 0, bench.messages.text()
    wait_whole(view, [bench])
    flood = view.archived("b05")
    assert len(flood) == 59 and set(flood.values()) == {(HEADER + line).encode()}
    import io
    import urllib.request
    import zipfile
    with urllib.request.urlopen(view.base + "/download.zip?token=" + view.token,
                                timeout=30) as answer:
        z = zipfile.ZipFile(io.BytesIO(answer.read()))
    assert len(z.namelist()) == 60
    assert [z.read(n) for n in z.namelist() if n.startswith("b06/")] == [b"".join(bench.rows())]
    said = view.messages.matching("bench b05 opens runs faster than a class can")
    assert len(said) == 1, view.messages.text()
    assert view.stop() == 0
    # Started again on an archive of any number of runs, under the same
    # limit: each is taken, and a bench is archived as before.
    for i in range(1100, 3100):
        with open(os.path.join(view.archive, "b05", "20261218T045302.%06d+0000.csv" % i),
                  "w") as f:
            f.write(HEADER + line)
    view = lab.view(broker, preexec_fn=descriptors_1024)
    assert len(view.benches()) == 2
    bench.arguments = ["--duration", "2"]
    bench.start()
    assert bench.stop(None, timeout=60) == 0, bench.messages.text()
    wait_whole(view, [bench])
    hand.loop_stop()


class HalfSent:
    """Connections from `source` that each send half a request and wait,
    `count` of them at all times: each one closed (reaped at the request
    deadline, refused, or given up for another) is opened again."""

    def __init__(self, port, source, count):
        import selectors
        import socket
        import threading
        self.port, self.source, self.count = port, source, count
        self.selector = selectors.DefaultSelector()
        self.socket = socket
        self.stopping = False
        self.opened = 0
        self.thread = threading.Thread(target=self._hold, daemon=True)
        self.thread.start()

    def _open(self):
        s = self.socket.socket()
        s.bind((self.source, 0))
        try:
            s.connect(("127.0.0.1", self.port))
            s.sendall(b"GET /api/class HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.port)
        except OSError:
            s.close()
            return
        self.selector.register(s, 1)
        self.opened += 1

    def _hold(self):
        while not self.stopping:
            while len(self.selector.get_map()) < self.count:
                self._open()
            for key, _ in self.selector.select(0.1):
                self.selector.unregister(key.fileobj)
                key.fileobj.close()

    def close(self):
        self.stopping = True
        self.thread.join(5)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


def test_students_holding_connections_cannot_lock_the_teacher_out(broker, lab):
    import http.client
    from kestrova.web.httpserve import MAX_CONNECTIONS, REQUEST_S
    view = lab.view(broker)
    port = int(view.base.rsplit(":", 1)[1])
    students = [HalfSent(port, "127.0.0.%d" % i, MAX_CONNECTIONS // 4 + 5) for i in range(2, 6)]
    try:
        wait_for(lambda: all(s.opened >= MAX_CONNECTIONS // 4 for s in students),
                 "the students' connections")
        codes = []
        # The teacher from the view's own machine and from another, through
        # more than one reaping of the students' requests (each reopened).
        started = time.monotonic()
        while time.monotonic() - started < REQUEST_S * 2.5:
            for source in ("127.0.0.1", "127.0.0.6"):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                               source_address=(source, 0))
                c.request("GET", "/api/class?token=" + view.token)
                answer = c.getresponse()
                codes.append(answer.status)
                answer.read()
                c.close()
            time.sleep(0.2)
        assert all(s.opened > MAX_CONNECTIONS // 4 + 5 for s in students), "none reaped"
        assert codes == [200] * len(codes), codes
    finally:
        for s in students:
            s.close()


def test_one_bench_name_one_logger_and_one_class_one_view(broker, lab, tmp_path):
    view = lab.view(broker)
    first = lab.bench("b04", broker.url("lab1"), broker.credentials("b04"), "--duration", "10",
                      csv=str(tmp_path / "first.csv")).start()
    wait_for(lambda: view.benches().get("b04", {}).get("rows", 0) >= 3, "the first logger's rows")
    # A copied credentials file: the same bench name from another CSV, on
    # another machine (a host name of its own, where the test may give one).
    other_machine = ()
    if os.geteuid() == 0 and shutil.which("unshare"):
        other_machine = ("unshare", "-u", "sh", "-c", 'hostname pc-12 && exec "$@"', "sh")
    second = lab.bench("b04", broker.url("lab1"), broker.credentials("b04"), "--duration", "3",
                       csv=str(tmp_path / "second.csv"), prefix=other_machine).start()
    # And a second view of the class, with an archive of its own.
    follower = lab.view(broker, archive=tmp_path / "archive2")
    assert second.stop(None, timeout=60) == 0, second.messages.text()
    assert first.stop(None, timeout=60) == 0, first.messages.text()
    wait_whole(view, [first])
    refused = second.messages.matching(r"bench b04 is already published by another logger "
                                       r"\(on .*, file .*first\.csv\)")
    assert len(refused) == 1, second.messages.text()
    told = first.messages.matching(r"another logger \(on %s, file .*second\.csv\) tried to "
                                   r"publish as bench b04" % ("pc-12" if other_machine else ".*"))
    assert len(told) == 1, first.messages.text()
    assert len(view.archived("b04")) == 1  # no row of the second, which logged locally
    assert len(second.rows()) > 3
    assert len(follower.messages.matching(r"already has a class view .* follows it, "
                                          r"read-only")) == 1, follower.messages.text()
    assert len(view.messages.matching("another class view of class lab1 .*archive2.* follows "
                                      "this one")) == 1, view.messages.text()
    for process in (view, follower, first):
        assert not process.messages.matching("away|connected again"), process.messages.text()
    # The follower archives what it sees of a run from its first row: this
    # run began before it came, and it holds none of it, nor anything else.
    assert all(b"".join(first.rows()).startswith(data)
               for data in follower.archived("b04").values())
    # A logger started again on the same machine and file takes its place.
    first.arguments = ["--duration", "2"]
    first.start()
    assert first.stop(None, timeout=60) == 0, first.messages.text()
    assert not first.messages.matching("already published"), first.messages.text()
    wait_whole(view, [first])


def test_a_view_gone_without_its_last_will_leaves_the_class_to_the_next(broker, lab, tmp_path):
    # The view's claim saved by the broker (its autosave is 2 s), the broker
    # killed, the view killed while the broker was away (no last will), the
    # broker back: the claim is left over, and must not make the next view
    # read-only for good (the benches would stop at the send window).
    view = lab.view(broker)
    b05 = lab.bench("b05", broker.url("lab1"), broker.credentials("b05"), every="0",
                    csv=str(tmp_path / "b05.csv")).start()
    wait_for(lambda: view.benches().get("b05", {}).get("rows", 0) >= 3, "rows archived")
    time.sleep(3)
    broker.kill()
    view.process.kill()
    view.process.wait()
    broker.start()
    # The teacher's view started again elsewhere (another PC or folder: on
    # the same machine and archive it is the same client, and simply leads).
    view = lab.view(broker, archive=tmp_path / "archive2")
    wait_for(lambda: view.messages.matching("leads it now"), "the next view leading", 40)
    assert len(view.messages.matching(r"already has a class view .* follows it")) == 1, \
        view.messages.text()
    assert len(view.messages.matching(r"has not renewed its claim for \d+ s; this one leads "
                                      r"it now")) == 1, view.messages.text()
    wait_for(lambda: len(b05.rows()) > 800, "more than a send window of rows", 120)
    assert b05.stop() == 0, b05.messages.text()
    wait_whole(view, [b05])
    # A follower while the lead lives stays a follower; the lead ended
    # normally (its last will clears the claim), the follower leads at once.
    follower = lab.view(broker, archive=tmp_path / "archive3")
    wait_for(lambda: follower.messages.matching("follows it, read-only"), "a follower")
    time.sleep(15)  # longer than a claim goes stale: the live lead renews it
    assert not follower.messages.matching("leads it now"), follower.messages.text()
    assert view.stop() == 0
    wait_for(lambda: follower.messages.matching(r"\(on .*archive2\) has ended; this one "
                                                r"leads it now"), "the follower leading", 10)
    b06 = lab.bench("b06", broker.url("lab1"), broker.credentials("b06"), every="0",
                    csv=str(tmp_path / "b06.csv")).start()
    wait_for(lambda: len(b06.rows()) > 800, "more than a send window of rows", 120)
    assert b06.stop() == 0, b06.messages.text()
    wait_whole(follower, [b06])
    assert len(follower.messages.matching("leads it now")) == 1, follower.messages.text()


def test_a_logger_gone_without_its_last_will_leaves_the_bench_to_the_next(broker, lab, tmp_path):
    # Its "running" state saved by the broker, the broker killed, the logger
    # killed while the broker was away (no last will says "lost"), the
    # broker back: a replacement PC's logger takes the bench, since the
    # gone one does not answer its probe; a live one still refuses it.
    view = lab.view(broker)
    old = lab.bench("b02", broker.url("lab1"), broker.credentials("b02"),
                    csv=str(tmp_path / "old.csv")).start()
    wait_for(lambda: view.benches().get("b02", {}).get("rows", 0) >= 3, "rows archived")
    time.sleep(3)
    broker.kill()
    assert old.stop(signal.SIGKILL) == -signal.SIGKILL
    broker.start()
    new = lab.bench("b02", broker.url("lab1"), broker.credentials("b02"), "--duration", "4",
                    csv=str(tmp_path / "new.csv")).start()
    assert new.stop(None, timeout=60) == 0, new.messages.text()
    assert not new.messages.matching("already published"), new.messages.text()
    assert len(new.messages.matching(r"bench b02: the logger that published it last \(on .*, "
                                     r"file .*old\.csv\) does not answer; this one takes its "
                                     r"place")) == 1, new.messages.text()
    wait_for(lambda: archived_whole(view, "b02", new.csv), "the new run archived whole", 60)
    assert not_yet_held(new) == 0, new.messages.text()


def test_a_logger_started_twice_on_one_file_is_refused(broker, lab, tmp_path):
    # Same machine, same CSV: the same client id, which would swap at the
    # broker for ever, and two meters' rows in one file. The second is
    # refused; the first, killed, starts again on its file (its lock went
    # with it).
    view = lab.view(broker)
    csv = str(tmp_path / "twice.csv")
    first = lab.bench("b01", broker.url("lab1"), broker.credentials("b01"), csv=csv).start()
    wait_for(lambda: view.benches().get("b01", {}).get("rows", 0) >= 3, "rows archived")
    second = lab.bench("b01", broker.url("lab1"), broker.credentials("b01"), csv=csv).start()
    assert second.stop(None, timeout=30) == 1, second.messages.text()
    said = second.messages.matching(r"twice\.csv is in use by another logger")
    assert len(said) == 1 and len(second.messages.text().splitlines()) == 1, \
        second.messages.text()
    assert first.process.poll() is None
    assert first.stop(signal.SIGKILL) == -signal.SIGKILL
    first.arguments = ["--duration", "2"]
    first.start()
    assert first.stop(None, timeout=60) == 0, first.messages.text()
    assert not first.messages.matching("in use|already published"), first.messages.text()
    assert not first.messages.matching("away|connected again"), first.messages.text()
    wait_whole(view, [first])


def printed(lines, label):
    """The command after `label` in what `class setup` printed."""
    found = [line.split(label, 1)[1].strip() for line in lines if line.strip().startswith(label)]
    assert len(found) == 1, lines
    return found[0]


def test_class_setup_writes_a_bounded_broker_that_runs_as_written(bin_dir, tmp_path):
    import pwd
    import stat
    import subprocess
    import tempfile
    from helpers import SOURCE_DIR, logger_environment
    from kestrova.classroom import classroom
    import simulated_meter
    port = lab_broker.free_port()
    # A folder the broker's user may reach (the tests' own is root's only).
    top = tempfile.mkdtemp(prefix="kestrova-setup-")
    os.chmod(top, 0o755)
    room = os.path.join(top, "room")
    processes, meter = [], None
    try:
        done = subprocess.run(
            [os.sys.executable, "-m", "kestrova.log", "class", "setup", room, "--class", "lab1",
             "--benches", "4", "--tls", "--host", "localhost", "--port", str(port),
             "--bind", "127.0.0.1"], env=logger_environment(), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, check=True)
        lines = done.stdout.decode().splitlines()
        # The keys and the credentials: never everyone's to read.
        for name in ("broker.key", "ca.key", "passwd", "teacher.cred", "benches/b01.cred",
                     "benches/b04.cred"):
            mode = os.stat(os.path.join(room, name)).st_mode
            assert not mode & stat.S_IROTH, (name, oct(mode))
        for name in ("ca.key", "teacher.cred", "benches/b01.cred"):
            assert stat.S_IMODE(os.stat(os.path.join(room, name)).st_mode) == 0o600, name
        as_mosquitto = os.geteuid() == 0 and _has_user("mosquitto")
        if as_mosquitto:
            key = os.stat(os.path.join(room, "broker.key"))
            assert stat.S_IMODE(key.st_mode) == 0o640
            assert key.st_gid == pwd.getpwnam("mosquitto").pw_gid
        broker_command = printed(lines, "mosquitto -c")
        mosquitto = subprocess.Popen(["mosquitto", "-c", broker_command],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        processes.append(mosquitto)
        wait_for(lambda: _listens(port) or mosquitto.poll() is not None, "the broker")
        assert mosquitto.poll() is None, mosquitto.stderr.read().decode()
        if as_mosquitto:
            with open("/proc/%d/status" % mosquitto.pid) as f:
                uid = [line.split()[1] for line in f if line.startswith("Uid:")][0]
            assert int(uid) == pwd.getpwnam("mosquitto").pw_uid
        # The teacher and bench b01, as printed for a source tree: the page
        # on a free loopback port, the bench on a simulator for 3 s.
        teacher = printed(lines, "source tree: PYTHONPATH=python python3 -m kestrova.log class")
        teacher = teacher.replace("--serve 0.0.0.0:8080", "--serve 127.0.0.1:0")
        assert "--serve 127.0.0.1:0" in teacher
        view = ClassView(*_view_arguments(teacher))
        processes.append(view.process)
        bench_line = [line for line in lines if "source tree:" in line and "--bench b01" in line]
        assert len(bench_line) == 1
        meter = simulated_meter.Meter(program=os.path.join(bin_dir, "kestrova_meter_sim")).start()
        csv = os.path.join(top, "b01.csv")
        command = (bench_line[0].split("source tree:", 1)[1].strip()
                   .replace("build/linux/bin", bin_dir).replace("--csv b01.csv", "--csv " + csv)
                   + " --device %s --every 0.2 --duration 3" % meter.device)
        bench = subprocess.run(command, shell=True, cwd=SOURCE_DIR, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=dict(
                                   os.environ, PYTHONDONTWRITEBYTECODE="1",
                                   # python3 is Debian's, whatever else is on the path.
                                   PATH="/usr/bin:" + os.environ.get("PATH", "")))
        assert bench.returncode == 0, bench.stderr.decode()
        with open(csv, "rb") as f:
            whole = f.read()
        wait_for(lambda: list(view.archived("b01").values()) == [whole], "b01 archived whole")
        # A bench may not grow the broker: 50 MB retained is refused, and
        # so is a topic of another class.
        credentials = classroom.read_credentials(os.path.join(room, "benches", "b02.cred"))
        refused = []
        at = classroom.parse_url("mqtts://localhost:%d/lab1" % port)
        c = classroom.make_client("hand-made", credentials, at,
                                  os.path.join(room, "ca.pem"), print)
        c.on_refused_publish = lambda mid, code: refused.append((mid, code))
        c.connect("localhost", port)
        c.loop_start()
        own = c.publish("kestrova/lab1/b02/points", b'{"points": []}', 1, True)
        other = c.publish("kestrova/other/b02/points", b"{}", 1, True)
        for info in (own, other):
            info.wait_for_publish(20)
        assert [mid for mid, _ in refused] == [other.mid], refused
        # The broker answers the one too large and closes the connection.
        c.publish("kestrova/lab1/b02/points", b"x" * (50 << 20), 1, True)
        wait_for(lambda: len(refused) == 2 or not c.is_connected(), "the 50 MB refused", 60)
        c.loop_stop()
        c.disconnect()
        teacher_credentials = classroom.read_credentials(os.path.join(room, "teacher.cred"))
        t = classroom.make_client("hand-made-teacher", teacher_credentials, at,
                                  os.path.join(room, "ca.pem"), print)
        retained = []
        t.on_message = lambda client, userdata, message: retained.append(message.payload)
        t.connect("localhost", port)
        t.subscribe("kestrova/lab1/b02/points", 1)
        t.loop_start()
        wait_for(lambda: retained, "the retained points")
        t.loop_stop()
        t.disconnect()
        assert retained == [b'{"points": []}'], [len(r) for r in retained]
        with open("/proc/%d/status" % mosquitto.pid) as f:
            rss_kb = [int(line.split()[1]) for line in f if line.startswith("VmRSS:")][0]
        assert rss_kb < 40 * 1024, rss_kb
        # A bench whose CA is not the broker's, and one that names the broker
        # otherwise than its certificate: each says so, once.
        impostor = tmp_path / "impostor"
        impostor.mkdir()
        impostor_ca = lab_broker.make_certificates(impostor)[0]
        cred = os.path.join(room, "benches", "b03.cred")
        for url, cafile, said in [
                ("mqtts://localhost:%d/lab1" % port, impostor_ca,
                 "the broker's certificate is not signed by the CA in %s" % impostor_ca),
                ("mqtts://127.0.0.1:%d/lab1" % port, os.path.join(room, "ca.pem"),
                 "the broker's certificate is for another name than 127.0.0.1")]:
            done = subprocess.run(
                [os.sys.executable, "-m", "kestrova.log", "--program",
                 os.path.join(bin_dir, "kestrova_lph330t_1"), "--device", meter.device,
                 "--every", "0.2", "--duration", "4", "--csv", str(tmp_path / "b03.csv"),
                 "--publish", url, "--bench", "b03", "--mqtt-credentials", cred,
                 "--cafile", cafile], env=logger_environment(), stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE)
            messages = done.stderr.decode()
            assert done.returncode == 0, messages
            assert messages.count(said) == 1, messages
            assert "is away" not in messages, messages
        assert view.stop() == 0
    finally:
        for p in processes:
            if p.poll() is None:
                p.terminate()
                p.wait(10)
        if meter is not None:
            meter.stop()
        shutil.rmtree(top, ignore_errors=True)


def _has_user(name):
    import pwd
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def _listens(port):
    import socket
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def _view_arguments(command):
    """ClassView's (url, credentials, archive, cafile) from the teacher's
    printed command."""
    import shlex
    words = shlex.split(command)
    option = lambda name: words[words.index(name) + 1]  # noqa: E731
    return words[0], option("--mqtt-credentials"), option("--archive"), option("--cafile")
