# SPDX-License-Identifier: MIT
"""The HTTP layer shared by the package's small servers (the live page of a
run, and any other view served beside it): standard library only.

A server built on it serves a fixed table of routes and nothing else. What it
holds for every route:

* it listens on loopback unless a host is given;
* a request whose Host header is not a name of the address served is refused,
  so that a page of another site cannot reach it by DNS rebinding;
* beyond loopback every request needs the token that the printed URL carries;
  a POST is taken only with the token and from the server's own page (Origin);
* no part of a URL ever reaches the file system;
* request sizes and the number of connections are bounded; a request must be
  whole within REQUEST_S of the moment the server starts to wait for it, so a
  client that sends a byte now and then holds its place no longer than that;
  one address other than the server's own holds at most ADDRESS_SHARE of the
  places;
* every request is answered, and a refusal is JSON, {"error": TEXT}, with its
  status, the standard library's own (414, 431, 501, 505, 400) included;
* HEAD is answered with the head alone, the event stream's too.

The routes themselves (what a path answers, and the state behind it) belong to
the server that subclasses Handler and Server: the live page of a run
(kestrova.web.serve) and the class view (kestrova.classroom.classserve). What their pages
share is here too: the headers of a page, the token given to its script, and
the chart library that both draw with.
"""

from __future__ import annotations

import argparse
import hmac
import http
import http.server
import ipaddress
import json
import os
import queue
import socket
import socketserver
import threading
import time
import urllib.parse
from typing import Any, Callable, Dict, FrozenSet, List, Optional, Sequence, Tuple

#: Connections at once; one more is answered 503 and closed at once.
MAX_CONNECTIONS = 160
#: The longest request line or header line, and the most header lines.
MAX_LINE = 8192
MAX_HEADERS = 64
#: The largest body of a POST.
MAX_BODY = 1024
#: Events that may wait for one browser before it is dropped.
CLIENT_QUEUE = 512
#: Seconds a socket may wait to send or receive before it is given up.
SOCKET_TIMEOUT_S = 10.0
#: Seconds in which a request must be whole (its line, headers and body),
#: counted from when the server starts to wait for it, not from each byte.
REQUEST_S = 10.0
#: The part of MAX_CONNECTIONS that one address other than the server's own
#: may hold: a flood from one machine leaves room for the others.
ADDRESS_SHARE = 0.25
#: A comment line on an idle event stream, to find browsers that have gone.
KEEPALIVE_S = 15.0

LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")

JSON_TYPE = "application/json; charset=utf-8"

#: The headers of a page: its resources come from the server alone, and no
#: other site may frame it.
PAGE_HEADERS = (
    ("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; "
                                "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'"),
    ("X-Frame-Options", "DENY"))

#: Where Debian's libjs-chart.js puts the library; KESTROVA_CHART_JS names
#: another file (an empty value: none).
CHART_FILES = ("/usr/share/javascript/chart.js/chart.min.js",
               "/usr/share/javascript/chart.js/chart.umd.js")


def chart_file() -> Optional[str]:
    """The chart library's file, or None where there is none."""
    named = os.environ.get("KESTROVA_CHART_JS")
    if named is not None:
        return named if named and os.path.isfile(named) else None
    for path in CHART_FILES:
        if os.path.isfile(path):
            return path
    return None


def content_disposition(name: str) -> str:
    """An attachment's header for any file name: an ASCII stand-in in
    filename (quotes and backslashes escaped) and the name itself, UTF-8
    and percent-encoded, in filename* (RFC 6266), which browsers prefer."""
    plain = "".join(c if " " <= c <= "~" else "_" for c in name)
    plain = plain.replace("\\", "\\\\").replace('"', '\\"')
    return "attachment; filename=\"%s\"; filename*=UTF-8''%s" % (
        plain, urllib.parse.quote(name, safe=""))


class ServeError(ValueError):
    """An address that cannot be served."""


def parse_address(text: str, option: str = "--serve") -> Tuple[str, int]:
    """[HOST:]PORT -> (host, port); an IPv6 address is written in brackets."""
    host, sep, port_text = text.rpartition(":")
    if not sep:
        host = "127.0.0.1"
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        raise ServeError("%s %s: write an IPv6 address in brackets, as [::1]:8080"
                         % (option, text))
    if not host:
        raise ServeError("%s %s: no host before the colon" % (option, text))
    try:
        port = int(port_text)
    except ValueError:
        raise ServeError("%s %s: the port is not a number" % (option, text)) from None
    if not 0 <= port <= 65535:
        raise ServeError("%s %s: the port is not from 0 to 65535" % (option, text))
    try:
        unspecified = ipaddress.ip_address(host).is_unspecified
    except ValueError:
        unspecified = False
    if unspecified:
        # Every request must name the host in its Host header, and no
        # browser names a machine 0.0.0.0.
        raise ServeError("%s %s: give the address or the name by which the browsers "
                         "reach this machine" % (option, text))
    return host, port


def address_argument(text: str) -> str:
    """parse_address as the type of the command-line option --serve: an
    address that cannot be served is a usage error, before any work."""
    try:
        parse_address(text)
    except ServeError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def numeric_address(host: str) -> Optional[str]:
    """The address a numeric host stands for, in its usual form ("127.1" ->
    "127.0.0.1", as browsers write it), else None (a name)."""
    try:
        return str(ipaddress.ip_address(host))
    except ValueError:
        pass
    try:
        # The short forms that the C library, and so bind(), takes.
        return str(ipaddress.IPv4Address(socket.inet_aton(host)))
    except (OSError, ValueError):
        return None


def is_loopback(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    address = numeric_address(host)
    return address is not None and ipaddress.ip_address(address).is_loopback


def url_host(host: str) -> str:
    """The host as a URL writes it: an IPv6 address in brackets."""
    return "[%s]" % host if ":" in host else host


class Client:
    """One event stream: its bounded queue of events, already encoded."""

    def __init__(self) -> None:
        self.events: "queue.Queue[Optional[bytes]]" = queue.Queue(CLIENT_QUEUE)
        self.dropped = False


class Subscribers:
    """The event streams of a server's page. Publishing only puts events in
    bounded queues: a browser that falls behind is dropped, never waited for
    (its page reconnects and loads again). After close() no stream is taken
    on and every open one is told to end."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.clients: List[Client] = []
        self.closing = False

    def publish(self, data: bytes) -> None:
        with self.lock:
            for c in list(self.clients):
                try:
                    c.events.put_nowait(data)
                except queue.Full:
                    c.dropped = True
                    self.clients.remove(c)

    def subscribe(self) -> Optional[Client]:
        with self.lock:
            if self.closing:
                return None
            c = Client()
            self.clients.append(c)
            return c

    def unsubscribe(self, c: Client) -> None:
        with self.lock:
            if c in self.clients:
                self.clients.remove(c)

    def close(self) -> None:
        with self.lock:
            self.closing = True
            for c in self.clients:
                try:
                    c.events.put_nowait(None)
                except queue.Full:
                    c.dropped = True


def event(name: str, data: Any) -> bytes:
    return ("event: %s\ndata: %s\n\n" % (name, json.dumps(data, separators=(",", ":")))).encode()


class Refused(Exception):
    """A request refused: its status and the one-line reason sent as JSON."""

    def __init__(self, code: int, text: str) -> None:
        super().__init__(text)
        self.code = code
        self.text = text


Route = Callable[[Any, Dict[str, List[str]]], None]


class Handler(http.server.BaseHTTPRequestHandler):
    """A connection of a Server. A subclass gives its routes:
    GET_ROUTES (also answer HEAD) and POST_ROUTES, path -> method."""

    server: "Server"
    server_version = "kestrova"
    sys_version = ""
    timeout = SOCKET_TIMEOUT_S
    good_token = False
    #: Paths served on loopback without the token: the static page and its
    #: scripts. Every other route needs the token, so that a page of
    #: another origin cannot set the server to work.
    OPEN_ROUTES: FrozenSet[str] = frozenset()
    #: The Cache-Control of each route, one policy each (default no-store).
    CACHE: Dict[str, str] = {}
    GET_ROUTES: Dict[str, Route] = {}
    POST_ROUTES: Dict[str, Route] = {}
    #: What a POST from another page is told.
    ORIGIN_REFUSAL = "a request is taken only from the page itself"

    def log_message(self, format: str, *args: Any) -> None:
        pass  # the terminal is the program's

    def setup(self) -> None:
        super().setup()
        self.answered = False
        self.server.expect(self.connection)

    def handle_one_request(self) -> None:
        self.answered = False
        self.server.expect(self.connection)
        super().handle_one_request()

    def send_response(self, code: int, message: Optional[str] = None) -> None:
        # The request is whole once it is answered: no more deadline.
        self.answered = True
        self.server.expected(self.connection)
        super().send_response(code, message)

    def send_error(self, code: int, message: Optional[str] = None,
                   explain: Optional[str] = None) -> None:
        """The standard library's refusals (a malformed line, a method it
        has no handler for, a version it does not speak), as JSON too."""
        if getattr(self, "request_version", "HTTP/0.9") == "HTTP/0.9":
            # A line it could not read leaves the version at 0.9, which has no
            # status line: the refusal is said in 1.0, as every other answer.
            self.request_version = "HTTP/1.0"
        text = message or (http.HTTPStatus(code).phrase.lower()
                           if code in http.HTTPStatus._value2member_map_ else "refused")
        self.refuse(code, text)

    # Bounded lines and headers, tighter than the module's own bounds.
    def parse_request(self) -> bool:
        if len(getattr(self, "raw_requestline", b"")) > MAX_LINE:
            self.command, self.requestline, self.request_version = "GET", "", "HTTP/1.0"
            self.close_connection = True
            self.send_error(414)
            return False
        if not super().parse_request():
            return False
        if len(self.headers) > MAX_HEADERS or any(
                len(k) + len(v) > MAX_LINE for k, v in self.headers.items()):
            self.send_error(431)
            return False
        return True

    def cache(self) -> str:
        return self.CACHE.get(self.path.partition("?")[0], "no-store")

    def send(self, code: int, body: bytes, kind: str, extra: Sequence[Tuple[str, str]] = ()
             ) -> None:
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", self.cache() if code == 200 else "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, data: Any, code: int = 200) -> None:
        try:
            # A browser's JSON.parse takes no NaN or Infinity: a page fed one
            # would stay blank. Whatever let one in, it is not served.
            body = json.dumps(data, separators=(",", ":"), allow_nan=False).encode()
        except ValueError:
            raise Refused(500, "a number that is not finite") from None
        self.send(code, body, JSON_TYPE)

    def send_page(self, body: bytes, script: bytes) -> None:
        """A page whose script is `script` (its src): a page asked for with
        the token gives it to the script, which needs it beyond loopback."""
        if self.good_token:
            body = body.replace(b'src="%s"' % script, b'src="%s?token=%s"'
                                % (script, self.server.token.encode()))
        self.send(200, body, "text/html; charset=utf-8", PAGE_HEADERS)

    def send_chart(self) -> None:
        """The chart library, or 404 where it is not installed."""
        body = self.server.chart_js
        if body is None:
            raise Refused(404, "the chart library is not installed (Debian: libjs-chart.js)")
        self.send(200, body, "text/javascript; charset=utf-8")

    def refuse(self, code: int, text: str) -> None:
        self.close_connection = True
        self.send(code, (json.dumps({"error": text}) + "\n").encode(), JSON_TYPE)

    def check(self, path: str, query: Dict[str, List[str]], post: bool) -> None:
        if len(self.headers.get_all("Host") or ()) > 1:
            # Two proxies on the way may each take another one.
            raise Refused(400, "more than one Host header")
        host = (self.headers.get("Host") or "").strip().lower()
        if host not in self.server.host_names:
            raise Refused(421 if host else 400, "the Host header is not a name of this server")
        token = self.headers.get("X-Kestrova-Token") or (query.get("token") or [""])[0]
        good = hmac.compare_digest(token.encode(), self.server.token.encode())
        self.good_token = good
        open_route = self.server.loopback and not post and path in self.OPEN_ROUTES
        if not open_route and not good:
            raise Refused(403, "the token of the page's URL is missing or wrong")
        if post and self.headers.get("Origin") != "http://" + host:
            raise Refused(403, self.ORIGIN_REFUSAL)

    def route(self, post: bool) -> None:
        path, _, query_text = self.path.partition("?")
        try:
            query = urllib.parse.parse_qs(query_text, max_num_fields=8)
            self.check(path, query, post)
            mine, other = ((self.POST_ROUTES, self.GET_ROUTES) if post
                           else (self.GET_ROUTES, self.POST_ROUTES))
            handle = mine.get(path)
            if handle is None:
                raise Refused(405 if path in other else 404, "no such resource")
            handle(self, query)
        except Refused as refused:
            self.refuse(refused.code, refused.text)
        except (ValueError, RecursionError):
            # RecursionError: a body nested deeper than json reads.
            self.answer_once(400, "a malformed request")
        except OSError:
            raise  # the client has gone: nothing to answer
        except Exception:
            self.answer_once(500, "the server failed on this request")

    def answer_once(self, code: int, text: str) -> None:
        if self.answered:
            self.close_connection = True  # a part is out: only closing is left
        else:
            self.refuse(code, text)

    def do_GET(self) -> None:
        self.route(False)

    def do_HEAD(self) -> None:
        self.route(False)

    def do_POST(self) -> None:
        self.route(True)

    def _other(self) -> None:
        self.close_connection = True
        self.refuse(405, "only GET, HEAD and POST")

    do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_TRACE = do_CONNECT = _other

    # Helpers of the routes.

    def read_body(self) -> bytes:
        """The body of a POST, of a given length up to MAX_BODY."""
        length_text = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding"):
            raise Refused(411, "give the body's length")
        if length_text is None or not length_text.isdigit():
            raise Refused(411, "give the body's length")
        length = int(length_text)
        if length > MAX_BODY:
            raise Refused(413, "the body is longer than %d bytes" % MAX_BODY)
        return self.rfile.read(length)

    def stream(self, client: Client, first: bytes, leave: Callable[[Client], None]) -> None:
        """An event stream: `first`, then the events of `client`'s queue
        until a None or until it is dropped; `leave` is called at the end."""
        self.close_connection = True
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            if self.command == "HEAD":
                return
            self.wfile.write(b"retry: 1000\n\n" + first)
            self.wfile.flush()
            while not client.dropped:
                try:
                    data = client.events.get(timeout=KEEPALIVE_S)
                except queue.Empty:
                    data = b": still here\n\n"
                if data is None or client.dropped:
                    break
                # The socket's time-out bounds how long a write waits for a
                # browser that does not read; the publisher never waits.
                self.wfile.write(data)
                self.wfile.flush()
        except OSError:
            pass  # the browser has gone
        finally:
            leave(client)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """An HTTP server: a thread per connection, at most MAX_CONNECTIONS, and
    a share of them for each address; the names it answers to and its token.

    The URL it prints names the address it listens on as browsers write it
    (127.1 becomes 127.0.0.1), and every name it prints it also accepts."""

    daemon_threads = True
    block_on_close = False
    # Room in the kernel's queue for every connection up to the bound and
    # some beyond: those are then answered 503 at once, rather than left to
    # the retries of a handshake the kernel dropped.
    request_queue_size = MAX_CONNECTIONS + 96

    def __init__(self, host: str, port: int, handler: type, token: str,
                 chart: Optional[str] = None) -> None:
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        bind = "127.0.0.1" if host.lower() == "localhost" else host
        super().__init__((bind, port), handler)
        self.token = token
        self.loopback = is_loopback(host)
        self.port = self.server_address[1]
        address = numeric_address(bind)
        shown = url_host(address) if address is not None else bind
        names = {shown, url_host(bind)}
        if self.loopback:
            names.update(LOOPBACK_NAMES)
        self.host_names: FrozenSet[str] = frozenset("%s:%d" % (n.lower(), self.port)
                                                    for n in names)
        self.own_address = str(self.server_address[0])
        self.url = "http://%s:%d/?token=%s" % (shown, self.port, token)
        self.share = max(1, int(MAX_CONNECTIONS * ADDRESS_SHARE))
        self._count = 0
        self._by_address: Dict[str, int] = {}
        self._peers: Dict[socket.socket, str] = {}
        # Connections told to go for a newcomer, whose threads are ending.
        self._evicted: "set[socket.socket]" = set()
        self._count_lock = threading.Lock()
        # The connections whose request is not whole yet, with its deadline.
        self._deadlines: Dict[socket.socket, float] = {}
        #: The chart library (the file `chart`), read once.
        self.chart_js: Optional[bytes] = None
        if chart:
            with open(chart, "rb") as f:
                self.chart_js = f.read()

    def serve_forever(self, poll_interval: float = 0.5) -> None:
        # The reaper starts with the serving, in the process that serves.
        threading.Thread(target=self._reap, name="request deadlines", daemon=True).start()
        super().serve_forever(poll_interval)

    # Deadlines of requests.

    def expect(self, connection: socket.socket) -> None:
        with self._count_lock:
            self._deadlines[connection] = time.monotonic() + REQUEST_S

    def expected(self, connection: socket.socket) -> None:
        with self._count_lock:
            self._deadlines.pop(connection, None)

    def _reap(self) -> None:
        while True:
            time.sleep(0.25)
            now = time.monotonic()
            with self._count_lock:
                late = [c for c, t in self._deadlines.items() if t <= now]
                for c in late:
                    del self._deadlines[c]
            for c in late:
                try:
                    # Wakes the thread that waits for the rest of the request;
                    # its place is freed as that thread ends.
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    # The bound of connections, and each address's share.

    def process_request(self, request: Any, client_address: Any) -> None:
        peer = str(client_address[0])
        victim = None
        with self._count_lock:
            mine = self._by_address.get(peer, 0)
            over_share = peer != self.own_address and mine >= self.share
            full = over_share or self._count - len(self._evicted) >= MAX_CONNECTIONS
            if full and not over_share:
                victim = self._victim(mine)
                full = victim is None
            if not full:
                self._count += 1
                self._by_address[peer] = mine + 1
                self._peers[request] = peer
        if victim is not None:
            try:
                victim.shutdown(socket.SHUT_RDWR)  # its thread ends, and frees its place
            except OSError:
                pass
        if full:
            try:
                request.setblocking(False)
                body = b'{"error": "too many connections at once"}\n'
                request.send(b"HTTP/1.0 503 Service Unavailable\r\n"
                             b"Content-Type: application/json; charset=utf-8\r\n"
                             b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                             % (len(body), body))
            except OSError:
                pass
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._release(request, peer)
            raise

    def _victim(self, newcomer_holds: int) -> Optional[socket.socket]:
        """With every place taken, the connection that gives its place to a
        newcomer holding `newcomer_holds`: the longest waiting for its
        request, of the other address holding the most, if that holds more.
        Addresses together then cannot lock out one that holds few, the
        teacher's (half-sent requests from a few machines, reopened as they
        are reaped, would take every place); the server's own address may
        still fill them itself, and gives none."""
        holds: Dict[str, int] = {}
        for c in self._deadlines:
            peer = self._peers.get(c)
            if peer is not None and peer != self.own_address and c not in self._evicted:
                holds[peer] = holds.get(peer, 0) + 1
        if not holds:
            return None
        most = max(holds, key=lambda a: holds[a])
        if self._by_address.get(most, 0) <= newcomer_holds + 1:
            return None
        victim = min((c for c in self._deadlines if self._peers.get(c) == most
                      and c not in self._evicted), key=lambda c: self._deadlines[c])
        self._evicted.add(victim)
        del self._deadlines[victim]
        return victim

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._release(request, str(client_address[0]))

    def _release(self, request: Any, peer: str) -> None:
        with self._count_lock:
            self._count -= 1
            self._deadlines.pop(request, None)
            self._peers.pop(request, None)
            self._evicted.discard(request)
            left = self._by_address.get(peer, 0) - 1
            if left > 0:
                self._by_address[peer] = left
            else:
                self._by_address.pop(peer, None)

    def handle_error(self, request: Any, client_address: Any) -> None:
        pass  # a browser that goes away in the middle is no error of the server
