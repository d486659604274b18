"""Plain HTTP on the hub's port with -w: the folder's files, /healthz and
/metrics, each answered on its own connection, which then closes; nothing of
a request reaches a relaying client. Real clients: curl, a Prometheus
text-format parser, headless Chromium on the chat page served by the hub,
which connects back to it. Hostile targets never get a byte from outside
the folder or of a key file, a slow reader is cut off at the answer's
deadline, and health probes leave every slot free for clients."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from hubtest import metrics
from hubtest.browser import CHROMIUM, DevToolsPage
from hubtest.hub import HOST, WRAPPER, Hub, t, wait_until
from hubtest.streams import Conn, assert_relaying, raw_client

EXAMPLES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
# The answer's bound once the request is read (ANSWER_DEADLINE).
ANSWER_DEADLINE = 10.0
SECRET = b"secret-outside-the-folder"
# Links in the served folder are Linux links: the Windows build under wine
# sees them through wine's own mapping, which is not what Windows does
# (the Linux side's unit tests check links there, web_root_links_test.cpp).
LINKS = not WRAPPER
KEY_MARK = b"PRIVATE KEY"


def make_folder(extra_big=0):
    """A served folder beside a sibling folder that must never be served:
    index.html, a page, a key file, a hidden file and links, one to the
    sibling. The two folders' parent is returned with the served one."""
    parent = tempfile.mkdtemp(prefix="relayhub-www-")
    www = os.path.join(parent, "www")
    secret = os.path.join(parent, "www-secret")
    os.mkdir(www)
    os.mkdir(secret)
    files = {
        "index.html": b"<!doctype html><title>index</title>\n",
        "style.css": b"body { color: black }\n",
        "relayhub.pem": b"-----BEGIN PRIVATE KEY-----\n" + SECRET + b"\n",
        "site.key": SECRET,
        ".hidden": SECRET,
    }
    for name, body in files.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(body)
    with open(os.path.join(secret, "secret.txt"), "wb") as f:
        f.write(SECRET)
    with open(os.path.join(parent, "relayhub.pem"), "wb") as f:
        f.write(b"-----BEGIN PRIVATE KEY-----\n" + SECRET + b"\n")
    os.mkdir(os.path.join(www, "sub"))
    with open(os.path.join(www, "sub", "page.txt"), "wb") as f:
        f.write(b"sub page\n")
    if LINKS:
        os.symlink(secret, os.path.join(www, "out"))
        os.symlink(os.path.join(secret, "secret.txt"), os.path.join(www, "secret.txt"))
        os.symlink(os.path.join(parent, "relayhub.pem"), os.path.join(www, "cert.txt"))
    if extra_big:
        with open(os.path.join(www, "big.bin"), "wb") as f:
            f.write(os.urandom(1 << 16) * (extra_big >> 16))
    return parent, www


def parse_response(data):
    """(status, {lower-case header: value}, body) of one HTTP/1.1 answer."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.1 (\d{3}) ", lines[0])
    assert m, "no HTTP/1.1 status line: %r" % data[:200]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(m.group(1)), headers, body


def http_request(hub, target, method="GET", headers=(), source=None, host=HOST, raw_line=None):
    """One request on a connection of its own (from `source`, to `host`),
    read to the end of the stream; the connection is noted as ending."""
    s = hub.open_socket(source=source, target=host)
    c = Conn(hub, sock=s)
    line = raw_line if raw_line is not None else ("%s %s HTTP/1.1" % (method, target)).encode("latin-1")
    extra = "".join("%s\r\n" % h for h in headers)
    c.send(line + ("\r\nHost: %s:%d\r\n%s\r\n" % (host, hub.port, extra)).encode())
    data = c.recv_exact(1 << 26, timeout=15)
    c.close()
    return parse_response(data)


def all_ended(hub, still_open=0, timeout=10.0):
    """Every connection the log shows, but the `still_open` clients, has
    printed its fin line."""
    return wait_until(lambda: hub.fin_count() + still_open >= hub.log().count("SYN from "), t(timeout))


def read_metrics(hub):
    status, headers, body = http_request(hub, "/metrics")
    assert status == 200, (status, body, hub.log())
    assert headers["content-type"].startswith("text/plain; version=0.0.4"), headers
    return metrics.samples(body.decode("utf-8"))


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


def machine_address():
    """An IPv4 address of this machine that is not loopback, or None."""
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True,
                             timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    for m in re.finditer(r"inet (\d+\.\d+\.\d+\.\d+)/", out):
        if not m.group(1).startswith("127."):
            return m.group(1)
    return None


class WebFolder(unittest.TestCase):
    def setUp(self):
        self.parent, self.www = make_folder()

    def tearDown(self):
        shutil.rmtree(self.parent, ignore_errors=True)

    @unittest.skipUnless(shutil.which("curl"), "needs curl")
    def test_curl_gets_files_health_and_the_right_statuses(self):
        with Hub("-w", self.www) as hub:
            base = "http://%s:%d" % (HOST, hub.port)
            # path, curl's extra arguments, status, Content-Type, body
            cases = [
                ("/", [], 200, "text/html; charset=utf-8", b"<!doctype html><title>index</title>\n"),
                ("/style.css", [], 200, "text/css; charset=utf-8", b"body { color: black }\n"),
                ("/sub/page.txt?x=1", [], 200, "text/plain; charset=utf-8", b"sub page\n"),
                ("/healthz", [], 200, "text/plain; charset=utf-8", b"ok\n"),
                ("/style.css", ["-I"], 200, "text/css; charset=utf-8", b""),
                ("/missing.html", [], 404, None, None),
                ("/sub/", [], 404, None, None),
                ("/", ["-X", "POST", "-d", "x=1"], 405, None, None),
                ("/", ["-X", "DELETE"], 405, None, None),
            ]
            for path, extra, status, ctype, body in cases:
                with self.subTest(path=path, extra=extra):
                    out = os.path.join(hub.dir, "curl.out")
                    r = subprocess.run(["curl", "-sS", "--max-time", str(t(10)), "-o", out,
                                        "-w", "%{http_code} %{content_type}", *extra,
                                        base + path], capture_output=True, text=True, timeout=t(20))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(int(r.stdout.split(" ")[0]), status, hub.log())
                    if ctype:
                        self.assertIn(ctype, r.stdout)
                    if body is not None:
                        with open(out, "rb") as f:
                            got = f.read()
                        if "-I" not in extra:
                            self.assertEqual(got, body)
                        else:
                            self.assertIn(b"Content-Length: %d" % len(b"body { color: black }\n"), got)
            self.assertTrue(all_ended(hub), hub.log())
            log = hub.log()
            self.assertIn("\tHTTP GET /: answered 200\n", log)
            self.assertIn("\tHTTP HEAD /style.css: answered 200\n", log)
            self.assertIn("\tHTTP GET /missing.html: answered 404\n", log)
            self.assertIn("\tHTTP POST /: answered 405\n", log)
            self.assertNotIn("Invalid or unsupported WebSocket handshake", log)
            assert_relaying(hub)

    def test_requests_never_reach_a_relaying_client(self):
        with Hub("-w", self.www) as hub:
            a = raw_client(hub, hello=b"a;")
            b = raw_client(hub, hello=b"b;")
            self.assertEqual(a.recv_exact(2), b"b;")
            for method in ("GET", "HEAD", "POST", "OPTIONS"):
                status, _, _ = http_request(hub, "/index.html", method=method)
                self.assertIn(status, (200, 405))
            self.assertTrue(a.expect_nothing(0.5), a.pending)
            self.assertTrue(b.expect_nothing(0.1), b.pending)
            a.send(b"after;")
            self.assertEqual(b.recv_exact(6), b"after;")

    def test_requests_inside_tls_are_answered(self):
        with Hub("-w", self.www, pem=True) as hub:
            raw = raw_client(hub, hello=b"r;")
            c = Conn(hub, tls=True)
            c.send(b"GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n")
            status, headers, body = parse_response(c.recv_exact(1 << 20, timeout=10))
            self.assertEqual((status, body), (200, b"body { color: black }\n"))
            self.assertEqual(headers["connection"], "close")
            self.assertTrue(c.closed_by_peer(), hub.log())
            self.assertTrue(raw.expect_nothing(0.5), raw.pending)

    def test_hostile_targets_get_4xx_and_nothing_from_outside(self):
        targets = [
            "/../www-secret/secret.txt", "/%2e%2e/www-secret/secret.txt", "/%2E%2E/relayhub.pem",
            "/%252e%252e/www-secret/secret.txt", "/..%2fwww-secret%2fsecret.txt", "/..%5cwww-secret%5csecret.txt",
            "/..\\www-secret\\secret.txt", "/sub/../../relayhub.pem", "/./index.html", "//etc/passwd",
            "/%2fetc%2fpasswd", "/C:/Windows/win.ini", "/c:%5cwindows%5cwin.ini", "/index.html%00.txt",
            "/%00", "/out/secret.txt", "/secret.txt", "/cert.txt", "/relayhub.pem", "/RELAYHUB.PEM",
            "/relayhub.pem.", "/site.key", "/.hidden", "/%2ehidden", "/sub", "/out/", "/CON", "/nul.txt",
            "/com1", "/index.html.", "/index.html%20", "/index.html::$DATA", "/index.html:$DATA",
            "/%c0%ae%c0%ae/relayhub.pem", "/\u2215etc",
            "/" + "a" * 5120,
        ]
        with Hub("-w", self.www, "-L", "16384") as hub:
            for target in targets:
                with self.subTest(target=target[:60]):
                    status, headers, body = http_request(hub, None, raw_line=("GET %s HTTP/1.1" % target).encode())
                    self.assertTrue(400 <= status < 500, (status, body[:200]))
                    self.assertNotIn(SECRET, body)
                    self.assertNotIn(KEY_MARK, body)
            self.assertTrue(all_ended(hub), hub.log())
            self.assertNotIn("answered 200", hub.log())

    def test_a_slow_reader_is_cut_off_at_the_deadline(self):
        shutil.rmtree(self.parent, ignore_errors=True)
        self.parent, self.www = make_folder(extra_big=16 << 20)
        with Hub("-w", self.www) as hub:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(t(5))
            mark = hub.mark()
            s.connect((HOST, hub.port))
            hub.note_client(s, mark)
            port = s.getsockname()[1]
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            sent = time.monotonic()
            self.assertTrue(wait_until(lambda: hub.slot_of(port) >= 0, t(5)), hub.log())
            ended_at = [None]

            def ended():
                if hub.ended(port):
                    ended_at[0] = time.monotonic()
                    return True
                return False
            # The client takes one byte a second, far behind the answer.
            end = sent + t(ANSWER_DEADLINE + 5)
            while time.monotonic() < end and not ended():
                try:
                    s.recv(1)
                except OSError:
                    pass
                wait_until(ended, 1.0, step=0.05)
            s.close()
            hub.note_ending(("127.0.0.1", port))
            self.assertIsNotNone(ended_at[0], "the slow reader still holds its slot\n" + hub.log())
            self.assertLess(ended_at[0] - sent, t(ANSWER_DEADLINE + 2), hub.log())
            self.assertRegex(hub.log(), r"HTTP GET /big\.bin: answered 200, (cut off at its deadline|not sent whole)")
            assert_relaying(hub)

    def test_health_probes_every_100ms_leave_every_slot_free(self):
        with Hub("-w", self.www, "-c", "4") as hub:
            a = raw_client(hub, hello=b"a;")
            b = raw_client(hub, hello=b"b;")
            self.assertEqual(a.recv_exact(2), b"b;")
            probes = 0
            end = time.monotonic() + 10
            while time.monotonic() < end:
                began = time.monotonic()
                status, _, body = metrics.fetch(hub.port, "/healthz", timeout=t(5))
                self.assertEqual((status, body), (200, b"ok\n"))
                probes += 1
                time.sleep(max(0.0, 0.1 - (time.monotonic() - began)))
            self.assertGreaterEqual(probes, 50)
            self.assertTrue(all_ended(hub, still_open=2), hub.log())
            self.assertEqual(hub.log().count("\tHTTP GET /healthz: answered 200\n"), probes)
            self.assertTrue(a.expect_nothing(0.3), a.pending)
            # Both free slots take clients at once.
            c = raw_client(hub, hello=b"c;")
            d = raw_client(hub, hello=b"d;")
            for x in (a, b):
                self.assertEqual(x.recv_exact(4), b"c;d;")
            self.assertEqual(c.recv_exact(2), b"d;")
            self.assertIn("active 04/04", hub.log())
            d.send(b"all;")
            for x in (a, b, c):
                self.assertEqual(x.recv_exact(4), b"all;")


class Metrics(unittest.TestCase):
    def setUp(self):
        self.parent, self.www = make_folder()

    def tearDown(self):
        shutil.rmtree(self.parent, ignore_errors=True)

    @unittest.skipIf(metrics.text_string_to_metric_families is None, "needs python3-prometheus-client")
    def test_metrics_parse_and_move_as_clients_come_and_go(self):
        with Hub("-w", self.www) as hub:
            m0 = read_metrics(hub)
            kinds = metrics.types(http_request(hub, "/metrics")[2].decode())
            self.assertEqual(kinds["relayhub_connections_open"], "gauge")
            self.assertEqual(kinds["relayhub_connections_accepted"], "counter")
            self.assertEqual(kinds["relayhub_received_bytes"], "counter")
            versions = [dict(labels)["version"] for (name, labels) in m0 if name == "relayhub_build_info"]
            self.assertEqual(len(versions), 1)
            self.assertRegex(versions[0], r"^\d+\.\d+\.\d+$")
            self.assertEqual(value(m0, "relayhub_slots"), 32)
            self.assertEqual(value(m0, "relayhub_connections_open", kind="raw"), 0)

            a = raw_client(hub, hello=b"a" * 10)
            b = raw_client(hub, hello=b"b" * 20)
            self.assertEqual(a.recv_exact(20), b"b" * 20)
            a.send(b"x" * 1000)
            self.assertEqual(b.recv_exact(1000), b"x" * 1000)
            m1 = read_metrics(hub)
            self.assertEqual(value(m1, "relayhub_connections_open", kind="raw"), 2)
            self.assertEqual(value(m1, "relayhub_connections_accepted_total", kind="raw"),
                             value(m0, "relayhub_connections_accepted_total", kind="raw") + 2)
            self.assertEqual(value(m1, "relayhub_received_bytes_total") - value(m0, "relayhub_received_bytes_total"),
                             1030)
            self.assertEqual(value(m1, "relayhub_sent_bytes_total") - value(m0, "relayhub_sent_bytes_total"), 1020)
            self.assertEqual(value(m1, "relayhub_received_messages_total")
                             - value(m0, "relayhub_received_messages_total"), 3)
            self.assertEqual(value(m1, "relayhub_sent_messages_total") - value(m0, "relayhub_sent_messages_total"), 2)
            # The two clients and the reading connection itself.
            self.assertEqual(value(m1, "relayhub_slots_in_use"), 3)
            self.assertEqual(value(m1, "relayhub_http_responses_total", code="200"),
                             value(m0, "relayhub_http_responses_total", code="200") + 2)

            hub.close_client(a)
            hub.close_client(b)
            m2 = read_metrics(hub)
            self.assertEqual(value(m2, "relayhub_connections_open", kind="raw"), 0)
            self.assertEqual(value(m2, "relayhub_connections_accepted_total", kind="raw"),
                             value(m1, "relayhub_connections_accepted_total", kind="raw"))
            self.assertEqual(value(m2, "relayhub_slots_in_use"), 1)

            # A 404 and a 408 (a request that never completes) are counted.
            self.assertEqual(http_request(hub, "/missing")[0], 404)
            slow = Conn(hub)
            slow.send(b"GET / HTTP/1.1\r\n")
            self.assertIn(b" 408 ", slow.recv_until(b"\r\n", timeout=10))
            slow.close()
            m3 = read_metrics(hub)
            self.assertEqual(value(m3, "relayhub_http_responses_total", code="404"),
                             value(m2, "relayhub_http_responses_total", code="404") + 1)
            self.assertEqual(value(m3, "relayhub_opening_refused_total", code="408"),
                             value(m2, "relayhub_opening_refused_total", code="408") + 1)

    @unittest.skipIf(metrics.text_string_to_metric_families is None, "needs python3-prometheus-client")
    def test_metrics_only_for_loopback_unless_allowed_by_a(self):
        address = machine_address()
        if address is None:
            self.skipTest("this machine has no IPv4 address besides loopback")
        # -a list, peer, status of /metrics
        cases = [
            ((), address, 403),
            ((), HOST, 200),
            (("-a", "127.0.0.0/8,%s" % address), address, 200),
            (("-a", "127.0.0.0/8,%s" % address), HOST, 200),
        ]
        for options, peer, want in cases:
            with self.subTest(options=options, peer=peer), Hub("-w", self.www, *options) as hub:
                status, _, body = http_request(hub, "/metrics", source=peer, host=peer)
                self.assertEqual(status, want, hub.log())
                if want == 403:
                    self.assertNotIn(b"relayhub_", body)
                    # Health and files stay open to every peer.
                    self.assertEqual(http_request(hub, "/healthz", source=peer, host=peer)[0], 200)
        # A peer -a does not admit is refused at accept, and counted.
        with Hub("-w", self.www, "-a", "127.0.0.0/8") as hub:
            s = socket.socket()
            s.settimeout(t(5))
            s.bind((address, 0))
            s.connect((address, hub.port))
            self.assertTrue(hub.wait_log("not an allowed address"), hub.log())
            s.close()
            m = read_metrics(hub)
            self.assertEqual(value(m, "relayhub_refused_total", reason="address_not_allowed"), 1)


@unittest.skipUnless(os.path.exists(CHROMIUM), "needs Debian's chromium")
class ServedPage(unittest.TestCase):
    def test_page_served_by_the_hub_connects_back_and_relays(self):
        # Also with -o naming another site: the hub's own Origin passes.
        for options in ((), ("-o", "https://other.example")):
            with self.subTest(options=options), Hub("-w", EXAMPLES, *options) as hub:
                raw = raw_client(hub)
                page = DevToolsPage("http://%s:%d/chat.html" % (HOST, hub.port), hub.dir)
                try:
                    self.assertTrue(page.wait_for("!!document.getElementById('state') && "
                                                  "document.getElementById('state').dataset.state === 'open'",
                                                  timeout=30), hub.log())
                    self.assertEqual(page.evaluate("document.getElementById('address').value"),
                                     "ws://%s:%d/" % (HOST, hub.port))
                    page.evaluate("document.getElementById('text').value = 'from the served page'")
                    page.evaluate("document.getElementById('send-text').click()")
                    self.assertEqual(raw.recv_exact(len(b"from the served page"), timeout=10),
                                     b"from the served page")
                    raw.send(b"to the page\n")
                    self.assertTrue(page.wait_for(
                        "document.querySelectorAll('#log li[data-direction=in]').length >= 1"), hub.log())
                    self.assertEqual(page.evaluate("document.querySelector('#log li[data-direction=in]')"
                                                   ".dataset.body"), "to the page\n")
                    self.assertIn("\tHTTP GET /chat.html: answered 200\n", hub.log())
                    self.assertNotIn("answered 403", hub.log())
                    # Nothing of the page's requests reached the raw client.
                    self.assertTrue(raw.expect_nothing(0.3), raw.pending)
                finally:
                    page.close()

    def test_own_origin_passes_o_and_another_does_not(self):
        with Hub("-w", EXAMPLES, "-o", "https://other.example") as hub:
            for origin, status in (("http://%s:%d" % (HOST, hub.port), b"101"), ("http://%s:1" % HOST, b"403"),
                                   ("https://%s:%d" % (HOST, hub.port), b"403")):
                with self.subTest(origin=origin):
                    c = Conn(hub)
                    c.send(("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                            "Origin: %s\r\n\r\n" % (HOST, hub.port, origin)).encode())
                    self.assertIn(b" " + status + b" ", c.recv_until(b"\r\n", timeout=10))
                    c.close()


class WithoutW(unittest.TestCase):
    def test_plain_requests_are_handled_as_before(self):
        # Without -w a plain GET is a failed WebSocket opening, relayed raw;
        # any other method is raw data from its first byte.
        with Hub() as hub:
            a = raw_client(hub, hello=b"a;")
            c = Conn(hub)
            c.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(hub.wait_kind(c.local_port), "RAW", hub.log())
            self.assertIn("Invalid or unsupported WebSocket handshake", hub.log())
            c.send(b"later;")
            self.assertEqual(a.recv_exact(6), b"later;")
            p = Conn(hub)
            p.send(b"POST / HTTP/1.1\r\n\r\n")
            self.assertEqual(a.recv_exact(19), b"POST / HTTP/1.1\r\n\r\n")
            self.assertNotIn("answered", hub.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
