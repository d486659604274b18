"""Text and binary through the hub, exactly, with off-the-shelf receivers
(Python websockets, Node ws, a Chromium page) beside a hand-written one that
sees every frame: binary data from a raw or TLS client reaches every
WebSocket receiver whole and at once, however its last bytes look; a text
message a WebSocket client fragments inside a character reaches WebSocket
receivers as text frames of whole characters, each valid UTF-8 on its own;
binary messages and text that is no UTF-8 go on fragment by fragment; raw
and TLS receivers get every byte at once."""

import os
import unittest
import urllib.parse

from hubtest.browser import CHROMIUM, Browser, PageServer
from hubtest.hub import HOST, Hub, t
from hubtest.library_clients import NodeWsClient, OpenSslClient, PyWsClient
from hubtest.streams import raw_client
from hubtest.ws_clients import WsClient, ws_frame

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "receiver_page.html")

# The first 1, 2 and 3 bytes of a character.
UNFINISHED = {1: "é".encode()[:1], 2: "€".encode()[:2], 3: "😀".encode()[:3]}
# Where a binary packet has its one invalid byte, and which byte it is.
INVALID_AT = {"start": b"\xff", "middle": b"\x80", "just before the end": b"\xfe"}
TEXT = "binär ✓ data in one packet: 0123456789 abcdefghij".encode()


def binary_packet(where, tail):
    """About 64 bytes of UTF-8 with one invalid byte `where`, ending in the
    first `tail` bytes of a character."""
    if where == "start":
        at = 0
    elif where == "middle":
        at = len(TEXT) // 2
        while 0x80 <= TEXT[at] < 0xC0:
            at += 1
    else:
        at = len(TEXT)
    return TEXT[:at] + INVALID_AT[where] + TEXT[at:] + UNFINISHED[tail]


def as_bytes(message):
    return message.encode() if isinstance(message, str) else message


class FrameObserver:
    """The hand-written RFC 6455 receiver: it keeps every frame the hub sent
    it and decodes a text frame strictly, on its own."""

    def __init__(self, hub):
        self.client = WsClient(hub)
        self.frames = []

    def recv(self, timeout=5.0):
        frame = self.client.read_frame(timeout)
        if frame is None:
            return None
        fin, opcode, payload = frame
        assert fin, "a frame that is not final: %r" % (frame,)
        assert opcode in (1, 2), "not a data frame: %r" % (frame,)
        self.frames.append((opcode, payload))
        return payload.decode("utf-8") if opcode == 1 else payload

    def close(self):
        self.client.close()


class PageReceiver:
    """receiver_page.html in headless Chromium: every message the page gets,
    a str for a string and bytes for an ArrayBuffer."""

    def __init__(self, hub, server):
        self.server = server
        # No other connection may end while the page's is classified.
        hub.settle()
        before = len(hub.syn_ports())
        query = urllib.parse.urlencode({"url": "ws://%s:%d/" % (HOST, hub.port)})
        self.browser = Browser("http://%s:%d/page.html?%s" % (HOST, server.port, query), hub.dir)
        hub.clients.append(self)
        ev = server.next_event(t(60))
        assert ev and ev["type"] == "open", "the page did not open: %r" % (ev,)
        kind = hub.wait_kind(hub.wait_new_syn(before))
        assert kind == "WS", "kind %r\n%s" % (kind, hub.log())

    def recv(self, timeout=5.0):
        ev = self.server.next_event(t(timeout))
        if ev is None:
            return None
        assert ev["type"] == "message", ev
        return ev["text"] if ev["dataType"] == "string" else bytes(ev["bytes"])

    def close(self):
        self.browser.close()


def collect(receiver, n, timeout=10.0):
    """Messages until n bytes came, or none came within the time-out: the
    bytes and the messages."""
    got, messages = b"", []
    while len(got) < n:
        m = receiver.recv(timeout=timeout)
        if m is None:
            break
        messages.append(m)
        got += as_bytes(m)
    return got, messages


class ThroughTheHub(unittest.TestCase):
    def websocket_receivers(self, hub, page=True):
        """(name, receiver) of every WebSocket receiver kind; the Chromium
        page where Debian's chromium is installed."""
        receivers = [("hand-written", FrameObserver(hub)), ("Python websockets", PyWsClient(hub)),
                     ("Node ws", NodeWsClient(hub))]
        if page and os.path.exists(CHROMIUM):
            server = PageServer(PAGE)
            self.addCleanup(server.close)
            receivers.append(("Chromium", PageReceiver(hub, server)))
        return receivers

    def assert_all_relay(self, send, byte_streams, receivers, probe=b"ready;"):
        """Every receiver takes part: `probe` sent, and each one got it."""
        send(probe)
        for stream in byte_streams:
            self.assertEqual(stream.recv_exact(len(probe), timeout=10), probe)
        for name, r in receivers:
            self.assertEqual(r.recv(timeout=10), probe.decode(), name)


class BinaryFromRawSenders(ThroughTheHub):
    def test_binary_packets_reach_every_receiver_whole_while_the_sender_writes_nothing_more(self):
        # Each packet ends in what looks like the start of a character, but
        # an invalid byte before it makes it no text: every receiver gets
        # all of it at once. Nothing else is written until they have.
        for tls in (False, True):
            with self.subTest(sender="TLS" if tls else "raw TCP"), Hub(pem=True) as hub:
                sender = raw_client(hub, tls=tls, hello=b"hello;")
                raw = raw_client(hub, hello=b"r;")
                tls_receiver = OpenSslClient(hub)
                receivers = self.websocket_receivers(hub)
                self.assert_all_relay(sender.send, [raw, tls_receiver], receivers)
                for where in INVALID_AT:
                    for tail in UNFINISHED:
                        packet = binary_packet(where, tail)
                        with self.subTest(invalid=where, unfinished=tail):
                            sender.send(packet)
                            self.assertEqual(raw.recv_exact(len(packet), timeout=10), packet)
                            self.assertEqual(tls_receiver.recv_exact(len(packet), timeout=10), packet)
                            for name, r in receivers:
                                got, messages = collect(r, len(packet))
                                self.assertEqual(got, packet, "%s got %d of %d bytes: %r"
                                                 % (name, len(got), len(packet), messages))
                                self.assertTrue(all(isinstance(m, bytes) for m in messages), (name, messages))


# Fragments of one text message, and the text messages WebSocket receivers
# get of it: a fragment whose bytes are all held back gives no message.
FRAGMENTED = [
    ("é split after its first byte", [b"\xc3", b"\xa9"], ["é"]),
    ("ab€xy cut inside €", [b"ab\xe2", b"\x82\xacxy"], ["ab", "€xy"]),
    ("an emoji cut twice", [b"\xf0", b"\x9f\x98", b"\x80"], ["😀"]),
    ("hi 😀 cut after 2 of its 4 bytes", [b"hi \xf0\x9f", b"\x98\x80"], ["hi ", "😀"]),
    ("a fragment of only a lead byte between others", [b"a", b"\xe2", b"\x82\xac!"], ["a", "€!"]),
    ("cut on character boundaries", [b"ab", "é".encode(), "€😀".encode()], ["ab", "é", "€😀"]),
]


def fragment_frames(fragments, opcode=1, masked=True):
    """One message's frames, masked as clients send them, or unmasked (a
    2-byte header in front of a short payload)."""
    last = len(fragments) - 1
    return [ws_frame(f, opcode=opcode if i == 0 else 0, fin=i == last, mask=masked) for i, f in enumerate(fragments)]


class FragmentsFromWebSocketSenders(ThroughTheHub):
    def send_fragments(self, sender, raw, fragments, one_write, opcode=1, masked=True):
        """Sends one fragmented message: all frames in one write, or each
        fragment in a read of its own (the pong of a ping behind it shows
        the hub has taken the fragment in). Raw receivers get each
        fragment's bytes at once."""
        frames = fragment_frames(fragments, opcode, masked)
        if one_write:
            sender.send(b"".join(frames))
            whole = b"".join(fragments)
            self.assertEqual(raw.recv_exact(len(whole), timeout=10), whole)
            return
        for i, frame in enumerate(frames):
            last = i == len(frames) - 1
            sender.send(frame if last else frame + ws_frame(b"%d" % i, opcode=9))
            if not last:
                self.assertEqual(sender.read_frame(timeout=10), (True, 10, b"%d" % i))
            self.assertEqual(raw.recv_exact(len(fragments[i]), timeout=10), fragments[i],
                             "raw receivers get every byte at once")

    def test_text_cut_inside_a_character_reaches_receivers_as_strings_of_whole_characters(self):
        with Hub() as hub:
            raw = raw_client(hub, hello=b"r;")
            sender = WsClient(hub)
            receivers = self.websocket_receivers(hub)
            observer = receivers[0][1]
            self.assert_all_relay(lambda m: sender.send(ws_frame(m, opcode=1)), [raw], receivers)
            for name, fragments, expected in FRAGMENTED:
                for one_write, masked in ((True, True), (True, False), (False, True), (False, False)):
                    with self.subTest(name, read="one" if one_write else "one per fragment", masked=masked):
                        seen = len(observer.frames)
                        self.send_fragments(sender, raw, fragments, one_write, masked=masked)
                        for receiver_name, r in receivers:
                            got = [r.recv(timeout=10) for _ in expected]
                            self.assertEqual(got, expected, receiver_name)
                        # Every frame valid UTF-8 on its own, none of them empty.
                        self.assertEqual(observer.frames[seen:], [(1, m.encode()) for m in expected])
            # Nothing came after the last message: no empty frame, nothing late.
            sender.send(ws_frame(b"end", opcode=1))
            for receiver_name, r in receivers:
                self.assertEqual(r.recv(timeout=10), "end", receiver_name)

    def test_binary_messages_and_text_that_is_no_utf8_go_on_fragment_by_fragment(self):
        cases = [
            ("binary message cut inside a character", 2, [b"a\xc3", b"\xa9"]),
            ("text message that is no UTF-8", 1, [b"a\xff\xc3", b"\xa9z"]),
        ]
        with Hub() as hub:
            raw = raw_client(hub, hello=b"r;")
            sender = WsClient(hub)
            receivers = self.websocket_receivers(hub, page=False)
            observer = receivers[0][1]
            self.assert_all_relay(lambda m: sender.send(ws_frame(m, opcode=1)), [raw], receivers)
            for name, opcode, fragments in cases:
                with self.subTest(name):
                    seen = len(observer.frames)
                    self.send_fragments(sender, raw, fragments, one_write=True, opcode=opcode)
                    for receiver_name, r in receivers:
                        self.assertEqual([r.recv(timeout=10) for _ in fragments], fragments, receiver_name)
                    self.assertEqual(observer.frames[seen:], [(2, f) for f in fragments])

    def test_a_sender_that_leaves_inside_a_character_releases_what_was_held(self):
        for how in ("close frame", "end of the stream"):
            with self.subTest(how), Hub() as hub:
                raw = raw_client(hub, hello=b"r;")
                sender = WsClient(hub)
                receivers = self.websocket_receivers(hub, page=False)
                self.assert_all_relay(lambda m: sender.send(ws_frame(m, opcode=1)), [raw], receivers)
                sender.send(ws_frame(b"a\xe2\x82", opcode=1, fin=False))
                self.assertEqual(raw.recv_exact(3, timeout=10), b"a\xe2\x82")
                if how == "close frame":
                    sender.send(ws_frame(b"\x03\xe8", opcode=8))
                    self.assertEqual(sender.read_frame(timeout=10), (True, 8, b"\x03\xe8"))
                hub.close_client(sender)
                # The held bytes on their own are no text: a binary message.
                for receiver_name, r in receivers:
                    self.assertEqual([r.recv(timeout=10), r.recv(timeout=10)], ["a", b"\xe2\x82"], receiver_name)

if __name__ == "__main__":
    unittest.main(verbosity=2)
