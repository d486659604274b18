"""IPv6 beside IPv4: by default one dual-stack socket takes both families;
IPv4 peers (which reach that socket as IPv4-mapped addresses) are named as
always, IPv6 peers in brackets. -b, -a and -m take IPv6 too."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from hubtest.hub import HOST, Hub, t
from hubtest.library_clients import PyWsClient
from hubtest.streams import Conn

V6 = "::1"


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind((V6, 0))
        return True
    except OSError:
        return False


def raw_client(hub, target, hello=b""):
    """A raw client of `target` (127.0.0.1 or ::1), its kind printed once it relays."""
    c = Conn(hub, sock=hub.open_socket(target=target))
    if hello:
        c.send(hello)
    return c


def refused(target, port):
    """Whether a connection to target:port is refused outright."""
    try:
        socket.create_connection((target, port), timeout=t(5)).close()
    except ConnectionRefusedError:
        return True
    return False


def bind_lines(hub):
    """The lines from the first bind line to the waiting line."""
    log = hub.log()
    start = log.index(":: bind(")
    return log[start:log.index(":: waiting for client connection", start)]


@unittest.skipUnless(ipv6_loopback(), "this machine has no IPv6 loopback")
class DualStack(unittest.TestCase):
    def test_ipv6_websocket_client_relays_with_an_ipv4_raw_client(self):
        with Hub() as hub:
            self.assertEqual(bind_lines(hub), ":: bind(0.0.0.0:%d)  RAW WS  max connections: 32\n"
                                              ":: bind([::]:%d)  IPv6\n" % (hub.port, hub.port))
            raw = raw_client(hub, HOST, b"from v4;")
            self.assertEqual(hub.wait_kind(raw.local_port, timeout=10), "RAW", hub.log())
            ws = PyWsClient(hub, host=V6)
            raw.send(b"to the page")
            self.assertEqual(ws.recv(), "to the page")
            ws.send(b"\x00\x01binary")
            self.assertEqual(raw.recv_exact(8), b"\x00\x01binary")
            log = hub.log()
            self.assertRegex(log, r"\r:: SYN from 127\.0\.0\.1:%d  :: server_\d\d\.working  active 01/32  RAW\n"
                             % raw.local_port)
            self.assertRegex(log, r"\r:: SYN from \[::1\]:%d  :: server_\d\d\.working  active 02/32  WS\n"
                             % ws.local_port)
            self.assertNotIn("ffff", log)

    def test_bind_address_chooses_the_families(self):
        # -b, the address the configuration block and the bind line name,
        # whether the IPv6 line follows, whether IPv4 and IPv6 clients are taken.
        cases = (("::1", "[::1]", "[::1]", False, False, True),
                 ("[::1]", "[::1]", "[::1]", False, False, True),
                 ("0:0::1", "[::1]", "[::1]", False, False, True),
                 ("::", "[::]", "0.0.0.0", True, True, True),
                 ("127.0.0.1", "127.0.0.1", "127.0.0.1", False, True, False),
                 ("0.0.0.0", "0.0.0.0", "0.0.0.0", False, True, False))
        for bind, block, named, v6_line, takes_v4, takes_v6 in cases:
            with self.subTest(bind=bind), Hub("-b", bind) as hub:
                expected = ":: bind(%s:%d)  RAW WS  max connections: 32\n" % (named, hub.port)
                if v6_line:
                    expected += ":: bind([::]:%d)  IPv6\n" % hub.port
                self.assertEqual(bind_lines(hub), expected)
                self.assertIn("  addr_local  %s:%d\n" % (block, hub.port), hub.log())
                for target, taken in ((HOST, takes_v4), (V6, takes_v6)):
                    if not taken:
                        self.assertTrue(refused(target, hub.port), "%s was taken" % target)
                        continue
                    a = raw_client(hub, target, b"a;")
                    self.assertEqual(hub.wait_kind(a.local_port, timeout=10, host=target), "RAW", hub.log())
                    b = raw_client(hub, target, b"b;")
                    self.assertEqual(a.recv_exact(2), b"b;")
                    hub.close_client(a)
                    hub.close_client(b)

    def test_allow_list_admits_and_refuses_ipv6_peers(self):
        # -a, then whether ::1 and 127.0.0.1 are admitted.
        cases = (("::1", True, False),
                 ("[::1]/128", True, False),
                 ("::/64", True, False),
                 ("2001:db8::/32", False, False),
                 ("2001:db8::/32,127.0.0.0/8", False, True),
                 ("::2", False, False),
                 ("::ffff:127.0.0.1", False, True),
                 ("127.0.0.1,::1", True, True))
        for allow, v6_admitted, v4_admitted in cases:
            with self.subTest(allow=allow), Hub("-a", allow) as hub:
                for target, admitted in ((V6, v6_admitted), (HOST, v4_admitted)):
                    c = raw_client(hub, target, b"hello")
                    if admitted:
                        self.assertEqual(hub.wait_kind(c.local_port, timeout=10, host=target), "RAW", hub.log())
                        hub.close_client(c)
                        continue
                    self.assertTrue(c.closed_by_peer(timeout=5), "a peer outside -a was kept\n" + hub.log())
                    named = "[::1]" if target == V6 else target
                    self.assertTrue(hub.wait_log("refused  %s:%d  not an allowed address\n"
                                                 % (named, c.local_port)), hub.log())
                self.assertNotIn("ffff", hub.log().split(":: waiting for client connection")[1])

    def test_per_address_limit_counts_ipv6_peers(self):
        with Hub("-m", "2") as hub:
            held = []
            for _ in range(2):
                held.append(raw_client(hub, V6))
                self.assertEqual(hub.wait_kind(held[-1].local_port, timeout=10, host=V6), "RAW", hub.log())
            third = raw_client(hub, V6, b"third")
            self.assertTrue(third.closed_by_peer(timeout=5), "a third connection from ::1 was kept\n" + hub.log())
            self.assertTrue(hub.wait_log("refused  [::1]:%d  this address holds 2 connections already\n"
                                         % third.local_port), hub.log())
            self.assertRegex(hub.log(), r"\n:: server_\d\d\.refused  \[::1\]:%d  " % third.local_port)
            # IPv4 is a group of its own.
            v4 = raw_client(hub, HOST, b"v4;")
            self.assertEqual(hub.wait_kind(v4.local_port, timeout=10), "RAW", hub.log())
            self.assertEqual(held[0].recv_exact(3), b"v4;")

    @unittest.skipUnless(shutil.which("curl"), "needs curl")
    def test_curl_over_ipv6_is_answered(self):
        www = tempfile.mkdtemp(prefix="relayhub-www-")
        try:
            with open(os.path.join(www, "index.html"), "w") as f:
                f.write("<p>hello over IPv6</p>\n")
            with Hub("-w", www) as hub:
                # path, status, body (None: any); /metrics is for loopback peers, ::1 among them.
                for path, status, body in (("/", 200, "<p>hello over IPv6</p>\n"), ("/healthz", 200, None),
                                           ("/metrics", 200, None)):
                    with self.subTest(path=path):
                        out = os.path.join(hub.dir, "curl.out")
                        r = subprocess.run(["curl", "-sS", "-g", "--max-time", str(t(10)), "-o", out,
                                            "-w", "%{http_code}", "http://[::1]:%d%s" % (hub.port, path)],
                                           capture_output=True, text=True, timeout=t(20))
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(int(r.stdout), status, hub.log())
                        if body is not None:
                            with open(out) as f:
                                self.assertEqual(f.read(), body)
                self.assertRegex(hub.log(), r"SYN from \[::1\]:\d+  ")
                self.assertRegex(hub.log(), r"HTTP GET /metrics: answered 200")
        finally:
            shutil.rmtree(www, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
