"""Rooms (-r): a WebSocket client relays only with the clients whose request
path is the same, byte for byte, without its query string; raw and TLS
clients are in the room "/". Real clients: Python's websockets, Node's ws,
the hand-written RFC 6455 and hixie-76 clients, raw TCP and TLS. A path no
room can take gets 400 and never a byte of the relay; without -r every
path is one relay and every line is as it always was."""

import base64
import os
import re
import unittest

from hubtest.hub import Hub
from hubtest.library_clients import NodeWsClient, PyWsClient
from hubtest.streams import Conn, raw_client
from hubtest.ws_clients import Hixie76Client, WsClient

NODE_WS = os.path.isdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common",
                                     "node_modules", "ws"))
BAD_REQUEST = b"HTTP/1.1 400 Bad Request\r\n"
LONGEST = "/" + "r" * 254  # 255 bytes: the longest room path


def send(client, text):
    if isinstance(client, (WsClient, Hixie76Client)):
        client.send_message(text)
    else:
        client.send(text)


def recv(client, timeout=5.0):
    """The next message as text, or None when none came in time."""
    if isinstance(client, WsClient):
        m = client.read_message(timeout)
        return m[1].decode() if m else None
    if isinstance(client, Hixie76Client):
        m = client.read_message(timeout)
        return m.decode() if m is not None else None
    return client.recv(timeout)


def message(room, sender, i):
    # Sizes up to 3 KiB, each message naming where it came from.
    return ("%s|%s|%03d|" % (room, sender, i)) + "x" * ((i * 97) % 3000)


def ws_request(port, target, key=None):
    key = key or base64.b64encode(os.urandom(16)).decode()
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (target, port, key)).encode("latin-1")


def hixie_request(port, target):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
            "Sec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\nOrigin: http://example.com\r\n\r\n"
            % (target, port)).encode("latin-1") + b"12345678"


class Rooms(unittest.TestCase):
    def assert_silent(self, clients, wait=0.3):
        for c in clients:
            got = recv(c, wait)
            self.assertIsNone(got, "a message crossed rooms: %r" % (got[:40] if got else got))

    def test_rooms_never_see_each_other_and_each_relays_in_full(self):
        with Hub("-r") as hub:
            rooms = {
                "/a": [PyWsClient(hub, target="/a"), WsClient(hub, target="/a?x=1")],
                "/b": [PyWsClient(hub, target="/b"), WsClient(hub, target="/b")],
            }
            if NODE_WS:
                rooms["/b"].append(NodeWsClient(hub, target="/b?from=node"))
            # "/a/" is a room of its own, beside "/a".
            other = WsClient(hub, target="/a/")
            for room, clients in rooms.items():
                for c in clients:
                    self.assertEqual(hub.room_of(c.local_port), room, hub.log())
            self.assertEqual(hub.room_of(other.local_port), "/a/")
            self.assertIn("  WS /a\n", hub.log())

            # Every client sends in turn, the rooms interleaved; every other
            # member of its room gets each message whole and in order.
            for i in range(40):
                for room, clients in rooms.items():
                    for s, sender in enumerate(clients):
                        send(sender, message(room, s, i))
                        for r, receiver in enumerate(clients):
                            if r != s:
                                self.assertEqual(recv(receiver), message(room, s, i), (room, s, r, i))
            send(other, "only for /a/")
            self.assert_silent([c for clients in rooms.values() for c in clients] + [other])

    def test_raw_tls_and_websocket_clients_on_the_root_relay_together(self):
        with Hub("-r", pem=True) as hub:
            ws = WsClient(hub, target="/")
            wss = PyWsClient(hub, tls=True, target="/?token=1")
            raw = raw_client(hub)
            tls = raw_client(hub, tls=True)
            elsewhere = WsClient(hub, target="/elsewhere")
            for c, line in ((ws, "WS"), (wss, "WSS"), (raw, "RAW"), (tls, "TLS")):
                self.assertEqual((hub.kind_of(c.local_port), hub.room_of(c.local_port)), (line, "/"), hub.log())

            raw.send(b"from raw")
            self.assertEqual(recv(ws), "from raw")
            self.assertEqual(recv(wss), "from raw")
            self.assertEqual(tls.recv_exact(8), b"from raw")
            send(ws, "from ws")
            self.assertEqual(raw.recv_exact(7), b"from ws")
            self.assertEqual(tls.recv_exact(7), b"from ws")
            self.assertEqual(recv(wss), "from ws")
            tls.send(b"from tls")
            self.assertEqual(raw.recv_exact(8), b"from tls")
            self.assertEqual(recv(ws), "from tls")
            self.assertEqual(recv(wss), "from tls")
            self.assert_silent([elsewhere])
            send(elsewhere, "alone")
            self.assertTrue(raw.expect_nothing(0.3))
            self.assertTrue(tls.expect_nothing(0.1))
            self.assert_silent([ws, wss], 0.1)

    def test_hixie76_and_wss_clients_share_a_room(self):
        with Hub("-r", pem=True) as hub:
            hixie = Hixie76Client(hub, target="/h?draft=76")
            wss = PyWsClient(hub, tls=True, target="/h")
            hand = WsClient(hub, tls=True, target="/h")
            root = WsClient(hub, target="/")
            self.assertEqual(hub.room_of(hixie.local_port), "/h")
            self.assertEqual((hub.kind_of(wss.local_port), hub.room_of(wss.local_port)), ("WSS", "/h"))
            members = [hixie, wss, hand]
            for s, sender in enumerate(members):
                send(sender, "hello %d" % s)
                for r, receiver in enumerate(members):
                    if r != s:
                        self.assertEqual(recv(receiver), "hello %d" % s, (s, r))
            self.assert_silent([root] + members)

    def test_a_path_no_room_can_take_is_answered_400_and_closed(self):
        def cases(port):
            return [
                ("256 bytes", False, ws_request(port, LONGEST + "r")),
                ("256 bytes in TLS", True, ws_request(port, LONGEST + "r?q")),
                ("a control byte", False, ws_request(port, "/a\x01b")),
                ("a DEL byte in TLS", True, ws_request(port, "/a\x7f")),
                ("a byte above ASCII", False, ws_request(port, "/caf\xc3\xa9")),
                ("only a query", False, ws_request(port, "?room=a")),
                ("hixie-76, 256 bytes", False, hixie_request(port, LONGEST + "r")),
            ]

        with Hub("-r", pem=True) as hub:
            peer = raw_client(hub)
            listed = cases(hub.port)
            for name, tls, request in listed:
                with self.subTest(name):
                    c = Conn(hub, tls=tls, timeout=10)
                    c.send(request)
                    head = c.recv_until(b"\r\n\r\n", timeout=5)
                    self.assertTrue(head.startswith(BAD_REQUEST), head)
                    self.assertTrue(c.closed_by_peer(timeout=5), "the hub kept the connection")
                    self.assertTrue(peer.expect_nothing(0.2), "bytes of the request reached another client")
            # Each line comes once its answer is over, the connection's end included.
            line = "\n\tWebSocket request for a room path not allowed: answered 400\n"
            self.assertTrue(hub.wait_log(line, count=len(listed)), hub.log())
            self.assertEqual(hub.log().count(line), len(listed), hub.log())
            # The longest path is a room, and the refused ones took no slot for good.
            longest = WsClient(hub, target=LONGEST + "?and=a-query")
            self.assertEqual(hub.room_of(longest.local_port), LONGEST)
            same = WsClient(hub, target=LONGEST)
            send(longest, "255 bytes")
            self.assertEqual(recv(same), "255 bytes")
            self.assertTrue(peer.expect_nothing(0.2))

    def test_without_rooms_every_path_is_one_relay(self):
        with Hub() as hub:
            clients = [PyWsClient(hub, target="/a"), WsClient(hub, target="/b"), WsClient(hub, target="/a/"),
                       WsClient(hub, target=LONGEST + "r" * 300), WsClient(hub, target="/caf\xc3\xa9")]
            raw = raw_client(hub)
            for i, sender in enumerate(clients):
                send(sender, "from %d" % i)
                for j, receiver in enumerate(clients):
                    if j != i:
                        self.assertEqual(recv(receiver), "from %d" % i, (i, j))
                self.assertEqual(raw.recv_exact(len("from %d" % i)), ("from %d" % i).encode())
            log = hub.log()
            # The kind lines are as they always were: the kind alone.
            self.assertEqual(len(re.findall(r"  (WS|RAW)\n", log)), len(clients) + 1, log)
            self.assertNotIn("WS /", log)
            self.assertNotIn("  rooms  ", log)
            self.assertNotIn("answered 400", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
