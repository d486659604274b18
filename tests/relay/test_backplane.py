"""Several hubs as one relay through a real nats-server that the test
starts on a free loopback port: clients of every kind spread over two hubs,
relays on one broker kept apart by name, a plain NATS client publishing to a
relay and watching it, the broker killed and started again, a hub started
before its broker, and the orderly stop's goodbye.

A missing nats-server fails these tests (Debian: apt-get install
nats-server); it is never a skip."""

import os
import re
import signal
import functools
import unittest

from hubtest.hub import Hub, t, wait_until
from hubtest.nats import NatsClient, NatsServer, nats_cluster
from hubtest.streams import raw_client
from hubtest.ws_clients import Hixie76Client, WsClient, ws_frame
from test_stalled import SLACK, STALL_BOUND, Sender, TimedReader

CONNECTED = ":: backplane  connected to the broker: relay "
THERE = re.compile(r":: backplane  hub ([0-9a-f]{16}) is there")
HUB_ID = re.compile(r"connected to the broker: relay \S+, hub ([0-9a-f]{16})")


@functools.lru_cache(maxsize=None)
def refusal_of_x():
    """What the hub printed when it refused -x, None when it took it: a
    build without a broker engine (the Windows build, for want of a NATS
    client built for it) refuses -x at start."""
    try:
        with Hub("-x", "nats://127.0.0.1:9"):
            return None
    except RuntimeError as e:
        return str(e)


class BackplaneCase(unittest.TestCase):
    """Tests of hubs joined through a broker: they need a build with the
    broker engine; BuildWithoutEngine covers the build that has none."""

    @classmethod
    def setUpClass(cls):
        if refusal_of_x() is not None:
            raise unittest.SkipTest("this relayhub is built without the broker engine")


class BuildWithoutEngine(unittest.TestCase):
    def test_x_is_refused_with_a_line_and_the_usage_text(self):
        out = refusal_of_x()
        if out is None:
            self.skipTest("this relayhub has the broker engine: the other tests here run")
        self.assertIn("-x: this build has no backplane (no broker engine); it can only serve alone", out)
        self.assertIn(":: usage ::", out)


def hub_id(hub):
    m = HUB_ID.search(hub.log())
    assert m, hub.log()
    return m.group(1)


def joined_hubs(server, count=2, *args, pem=False):
    """`count` hubs on the broker, each of which has heard of every other."""
    hubs = [Hub("-x", server.url, *args, pem=pem) for _ in range(count)]
    for h in hubs:
        assert h.wait_log(CONNECTED, timeout=10), h.log()
    ids = [hub_id(h) for h in hubs]
    for h, own in zip(hubs, ids):
        others = set(ids) - {own}
        assert wait_until(lambda: others <= set(THERE.findall(h.log())), t(10)), h.log()
    return hubs


# How each kind of client sends one payload and takes what comes to it:
# every kind receives a stream of bytes here (the messages of a WebSocket
# client joined), with the opcodes it saw.

def receive(c, kind, n, timeout=10):
    """(bytes, opcodes) until `n` bytes have come or the time is up."""
    if kind == "raw":
        return c.recv_exact(n, timeout=timeout), []
    got, opcodes = b"", []
    while len(got) < n:
        m = c.read_message(timeout=timeout)
        if m is None:
            break
        if kind == "hixie":
            got += m
        else:
            opcodes.append(m[0])
            got += m[1]
    return got, opcodes


def silent(c):
    return c.expect_nothing(wait=0.3)


def send(c, kind, payload):
    if kind == "raw":
        c.send(payload)
    elif kind == "hixie":
        c.send_message(payload)
    else:
        c.send_message(payload, opcode=1)


class TwoHubs(BackplaneCase):
    def test_clients_of_every_kind_on_two_hubs_see_one_relay(self):
        with NatsServer() as server:
            a, b = joined_hubs(server, 2, pem=True)
            with a, b:
                clients = [
                    ("raw on A", "raw", raw_client(a)),
                    ("ws on A", "ws", WsClient(a)),
                    ("hixie-76 on A", "hixie", Hixie76Client(a)),
                    ("raw on B", "raw", raw_client(b)),
                    ("wss on B", "ws", WsClient(b, tls=True)),
                    ("ws on B", "ws", WsClient(b)),
                ]
                for name, kind, sender in clients:
                    # Text in whole characters of several lengths, sent as
                    # separate messages (a raw receiver may see them joined).
                    payloads = [("%s %d: héllo wörld — 你好 🎉;" % (name, i)).encode() for i in range(30)]
                    for p in payloads:
                        send(sender, kind, p)
                    whole = b"".join(payloads)
                    for other, other_kind, receiver in clients:
                        if receiver is sender:
                            continue
                        got, opcodes = receive(receiver, other_kind, len(whole))
                        self.assertEqual(got, whole, "%s -> %s\n%s\n%s" % (name, other, a.log(), b.log()))
                        self.assertTrue(all(op == 1 for op in opcodes), (name, other, opcodes))
                    for other, _, receiver in clients:
                        # Nothing back to the sender, nothing twice.
                        self.assertTrue(silent(receiver), "%s: more for %s" % (name, other))

                # The clients of this test and no slot for the backplane.
                self.assertIn("active 03/32", a.log())
                self.assertNotIn("active 04/32", a.log())

    def test_a_raw_senders_cut_character_reaches_websocket_clients_elsewhere_whole(self):
        with NatsServer() as server:
            a, b = joined_hubs(server, 2)
            with a, b:
                sender = raw_client(a)
                raw_b = raw_client(b)
                ws_b = WsClient(b)
                # The euro sign cut after its second byte, in two reads: the
                # raw receiver's bytes show that the first read crossed.
                sender.send(b"ab\xe2\x82")
                self.assertEqual(raw_b.recv_exact(4, timeout=10), b"ab\xe2\x82")
                sender.send(b"\xacxy")
                self.assertEqual(raw_b.recv_exact(3, timeout=10), b"\xacxy")
                self.assertEqual(ws_b.read_message(timeout=10), (1, b"ab"))
                self.assertEqual(ws_b.read_message(timeout=10), (1, "€xy".encode()))
                # A character left cut when its sender leaves goes out on its own.
                sender.send(b"z\xf0\x9f")
                self.assertEqual(raw_b.recv_exact(3, timeout=10), b"z\xf0\x9f")
                self.assertEqual(ws_b.read_message(timeout=10), (1, b"z"))
                a.close_client(sender)
                self.assertEqual(ws_b.read_message(timeout=10), (2, b"\xf0\x9f"))

                # A WebSocket sender's text message fragmented inside a
                # character, to a receiver that still gets text.
                ws_a, ws_b2 = WsClient(a), WsClient(b)
                ws_a.send(ws_frame(b"ab\xe2", opcode=1, fin=False))
                self.assertEqual(ws_b2.read_message(timeout=10), (1, b"ab"))
                ws_a.send(ws_frame(b"\x82\xacxy", opcode=0, fin=True))
                self.assertEqual(ws_b2.read_message(timeout=10), (1, "€xy".encode()))
                self.assertEqual(raw_b.recv_exact(8, timeout=10), b"ab\xe2\x82\xacxy")

    def test_hubs_of_different_packet_lengths_deliver_everything(self):
        with NatsServer() as server:
            a = Hub("-x", server.url, "-L", "65536")
            b = Hub("-x", server.url)
            with a, b:
                for h in (a, b):
                    self.assertTrue(h.wait_log(CONNECTED, timeout=10), h.log())
                self.assertTrue(b.wait_log(":: backplane  hub %s has -L 65536, this hub 4096" % hub_id(a),
                                           timeout=10), b.log())
                sender = raw_client(a)
                raw_b, ws_b = raw_client(b), WsClient(b)
                # Longer than hub B's reads, ending in a cut character.
                head = "ä".encode() * 15000 + b"\xe2\x82"
                sender.send(head)
                self.assertEqual(raw_b.recv_exact(len(head), timeout=10), head)
                sender.send(b"\xac!")
                self.assertEqual(raw_b.recv_exact(2, timeout=10), b"\xac!")
                text, opcodes = receive(ws_b, "ws", len(head) + 2)
                self.assertEqual(text.decode(), "ä" * 15000 + "€!")
                self.assertGreater(len(opcodes), 1, "in several messages")
                self.assertEqual(set(opcodes), {1}, "text in whole characters")

    def test_an_empty_websocket_message_crosses_as_an_empty_message(self):
        with NatsServer() as server:
            a, b = joined_hubs(server, 2)
            with a, b:
                sender = WsClient(a)
                raw_b = raw_client(b)
                ws_b = WsClient(b)
                sender.send_message(b"", opcode=1)
                sender.send_message(b"after", opcode=1)
                self.assertEqual(ws_b.read_message(timeout=10), (1, b""))
                self.assertEqual(ws_b.read_message(timeout=10), (1, b"after"))
                self.assertEqual(raw_b.recv_exact(5, timeout=10), b"after")

    def test_relays_of_different_names_on_one_broker_never_meet(self):
        with NatsServer() as server, NatsClient(server.port) as watcher:
            watcher.subscribe("relayhub.>")
            one = Hub("-x", server.url, "-g", "one")
            two = Hub("-x", server.url, "-g", "two")
            with one, two:
                for h in (one, two):
                    self.assertTrue(h.wait_log(CONNECTED, timeout=10), h.log())
                c1, c2 = raw_client(one), raw_client(two)
                c1.send(b"only for one;")
                c2.send(b"only for two;")
                subjects = set()
                while len(subjects) < 2:
                    m = watcher.next_message(timeout=10)
                    if m.payload.startswith(b"only for"):
                        subjects.add((m.subject, m.payload))
                self.assertEqual(subjects, {("relayhub.one.data", b"only for one;"),
                                            ("relayhub.two.data", b"only for two;")})
                # Both crossed the broker; neither reached the other relay.
                self.assertTrue(c1.expect_nothing(wait=0.5))
                self.assertTrue(c2.expect_nothing(wait=0.5))
                self.assertIsNone(THERE.search(one.log()), one.log())
                self.assertIsNone(THERE.search(two.log()), two.log())


class StalledReceiverElsewhere(BackplaneCase):
    def test_a_stalled_client_on_one_hub_holds_up_that_hub_only_and_within_the_bound(self):
        size = 2 << 20
        with NatsServer() as server:
            a, b = joined_hubs(server, 2)
            with a, b:
                stalled = raw_client(b, rcvbuf=4096)
                b_reader = raw_client(b)
                a_reader = raw_client(a)
                sender = raw_client(a)
                data = os.urandom(size)
                on_a, on_b = TimedReader(a_reader, size), TimedReader(b_reader, size)
                writing = Sender(sender, data)
                got_a, got_b = on_a.finish(), on_b.finish()
                writing.join(t(60))
                self.assertIsNone(writing.error)
                self.assertTrue(got_a == data, "hub A's receiver: %d of %d bytes" % (len(got_a), size))
                self.assertTrue(got_b == data, "hub B's receiver: %d of %d bytes\n%s" % (len(got_b), size,
                                                                                       b.log()[-3000:]))
                # Hub A never waits for a receiver of hub B; hub B's other
                # receiver waits at most the bound, as behind a local sender.
                self.assertLess(on_a.longest_pause, t(STALL_BOUND / 2), a.log()[-3000:])
                self.assertLess(on_b.longest_pause, t(STALL_BOUND + SLACK), b.log()[-3000:])
                self.assertTrue(b.wait_log("   ^ERROR: 110, ", timeout=10), b.log())
                self.assertTrue(b.wait_log(".fin  active ", timeout=10), b.log())
                self.assertNotIn("^ERROR", a.log())
                stalled.close()


class PlainNatsClient(BackplaneCase):
    def test_a_plain_client_publishes_to_the_relay_and_watches_it(self):
        with NatsServer() as server, NatsClient(server.port, echo=False) as plain:
            plain.subscribe("relayhub.main.data")
            with Hub("-x", server.url) as hub:
                self.assertTrue(hub.wait_log(CONNECTED, timeout=10), hub.log())
                raw = raw_client(hub)
                ws = WsClient(hub)
                # Published by a foreign client: one packet for every client.
                plain.publish("relayhub.main.data", "from nats — ✓".encode())
                plain.flush()
                self.assertEqual(raw.recv_exact(len("from nats — ✓".encode()), timeout=10), "from nats — ✓".encode())
                self.assertEqual(ws.read_message(timeout=10), (1, "from nats — ✓".encode()))
                # An empty one: an empty message for WebSocket clients only.
                plain.publish("relayhub.main.data", b"")
                plain.publish("relayhub.main.data", b"\x00\xffbin", headers=[("Other", "header")])
                plain.flush()
                self.assertEqual(ws.read_message(timeout=10), (1, b""))
                self.assertEqual(ws.read_message(timeout=10), (2, b"\x00\xffbin"))
                self.assertEqual(raw.recv_exact(5, timeout=10), b"\x00\xffbin")

                # What the clients send is on the subject exactly, with the
                # hub's headers beside it.
                raw.send(b"raw bytes \xe2\x82")
                ws.send_message(b"ws text", opcode=1)
                seen = []
                while len(seen) < 2:
                    m = plain.next_message(timeout=10)
                    seen.append(m)
                self.assertEqual(sorted(m.payload for m in seen), [b"raw bytes \xe2\x82", b"ws text"])
                by_payload = {m.payload: m for m in seen}
                self.assertEqual(by_payload[b"raw bytes \xe2\x82"].header("Relayhub-Cut"), ["2"])
                for m in seen:
                    self.assertEqual(m.header("Relayhub-Hub"), [hub_id(hub)])
                    self.assertEqual(len(m.header("Relayhub-Seq")), 1)
                self.assertEqual(sorted(int(m.header("Relayhub-Seq")[0]) for m in seen), [1, 2])
                # The clients of this hub got each other's as ever (binary
                # frames for the WebSocket client since the binary message).
                self.assertEqual(raw.recv_exact(7, timeout=10), b"ws text")
                self.assertEqual(ws.read_message(timeout=10), (2, b"raw bytes "))

                # Malformed headers: counted, told, the message dropped.
                plain.publish("relayhub.main.data", b"forged", headers=[("Relayhub-Hub", "not-hex"),
                                                                        ("Relayhub-Seq", "1"),
                                                                        ("Relayhub-Conn", "1")])
                plain.publish("relayhub.main.data", b"own id", headers=[("Relayhub-Hub", hub_id(hub)),
                                                                        ("Relayhub-Seq", "9"),
                                                                        ("Relayhub-Conn", "1")])
                plain.publish("relayhub.main.data", b"marker")
                plain.flush()
                self.assertEqual(raw.recv_exact(6, timeout=10), b"marker")
                self.assertTrue(hub.wait_log("a message with malformed headers dropped (1 so far"), hub.log())
                self.assertTrue(raw.expect_nothing(wait=0.3))


    def test_hostile_messages_on_the_relays_subjects(self):
        with NatsServer() as server, NatsClient(server.port, echo=False) as plain:
            with Hub("-x", server.url) as hub:
                self.assertTrue(hub.wait_log(CONNECTED, timeout=10), hub.log())
                raw = raw_client(hub)
                ws = WsClient(hub)
                # Far longer than the hub's packet length: delivered whole,
                # as a long raw read is.
                huge = ("ß" * 60000).encode()
                plain.publish("relayhub.main.data", huge)
                plain.flush()
                self.assertEqual(raw.recv_exact(len(huge), timeout=10), huge)
                got, opcodes = receive(ws, "ws", len(huge))
                self.assertEqual(got, huge)
                self.assertEqual(set(opcodes), {1})
                # Forged hubs arriving by the hundred: a bounded table and a
                # few lines.
                for i in range(300):
                    plain.publish("relayhub.main.hubs", b"", headers=[
                        ("Relayhub-Hub", "%016x" % (0xF00D0000 + i)), ("Relayhub-Seq", "1"),
                        ("Relayhub-Hello", "arrive"), ("Relayhub-Length", "4096")])
                # And presence with a payload, a bad kind, headers repeated.
                for headers, payload in (
                        ([("Relayhub-Hub", "00000000f00d0001"), ("Relayhub-Seq", "2"), ("Relayhub-Hello", "alive"),
                          ("Relayhub-Length", "4096")], b"payload"),
                        ([("Relayhub-Hub", "00000000f00d0001"), ("Relayhub-Seq", "3"), ("Relayhub-Hello", "hi"),
                          ("Relayhub-Length", "4096")], b""),
                        ([("Relayhub-Hub", "1"), ("Relayhub-Hub", "2"), ("Relayhub-Seq", "1"),
                          ("Relayhub-Conn", "1")], b"x")):
                    plain.publish("relayhub.main.hubs" if payload != b"x" else "relayhub.main.data", payload,
                                  headers=headers)
                plain.publish("relayhub.main.data", b"still here")
                plain.flush()
                self.assertEqual(raw.recv_exact(10, timeout=10), b"still here")
                self.assertTrue(hub.wait_log("malformed headers dropped (3 so far", timeout=10), hub.log())
                self.assertLessEqual(len(THERE.findall(hub.log())), 10, hub.log())
                self.assertTrue(hub.alive())


class BrokerComingAndGoing(BackplaneCase):
    def test_a_broker_killed_and_started_again(self):
        with NatsServer() as server:
            a, b = joined_hubs(server, 2)
            with a, b:
                a1, a2, b1 = raw_client(a), raw_client(a), raw_client(b)
                a1.send(b"before;")
                self.assertEqual(b1.recv_exact(7, timeout=10), b"before;")
                self.assertEqual(a2.recv_exact(7, timeout=10), b"before;")

                server.kill()
                for h in (a, b):
                    self.assertTrue(h.wait_log(":: backplane  broker lost: relaying locally, reconnecting",
                                               timeout=15), h.log())
                # Both hubs relay locally meanwhile.
                a1.send(b"local;")
                self.assertEqual(a2.recv_exact(6, timeout=10), b"local;")

                server.start()
                for h in (a, b):
                    self.assertTrue(h.wait_log(":: backplane  broker back: ", timeout=20), h.log())
                    self.assertRegex(h.log(), r"broker back: \d+ packets could not be sent meanwhile")
                # Across again, once the interest is back at the server:
                # "local;" may or may not have crossed (the reconnect buffer
                # keeps it), so the probes are told apart by number.
                n = 0

                def crossed():
                    nonlocal n
                    n += 1
                    a1.send(b"probe %d;" % n)
                    return b"probe" in (b1.recv_some(timeout=0.2) or b"")
                self.assertTrue(wait_until(crossed, t(15), step=0.05), a.log() + b.log())

    def test_a_hub_started_before_its_broker_serves_locally_and_joins_later(self):
        server = NatsServer(start=False)
        try:
            with Hub("-x", server.url) as early:
                self.assertTrue(early.wait_log(":: backplane  no broker reached yet: serving locally, joining "
                                               "relay main once it answers"), early.log())
                c1, c2 = raw_client(early), raw_client(early)
                c1.send(b"alone;")
                self.assertEqual(c2.recv_exact(6, timeout=10), b"alone;")
                server.start()
                self.assertTrue(early.wait_log(CONNECTED, timeout=20), early.log())
                with Hub("-x", server.url) as late:
                    self.assertTrue(late.wait_log(CONNECTED, timeout=10), late.log())
                    self.assertTrue(early.wait_log(" is there", timeout=10), early.log())
                    c3 = raw_client(late)
                    c1.send(b"joined;")
                    self.assertEqual(c3.recv_exact(7, timeout=10), b"joined;")
        finally:
            server.close()

    def test_a_hub_killed_without_goodbye_is_told_gone_once_unheard(self):
        with NatsServer() as server:
            a, b = joined_hubs(server, 2)
            with a, b:
                gone = hub_id(a)
                a.proc.kill()
                self.assertIsNotNone(a.wait_exit(10))
                self.assertTrue(b.wait_log(":: backplane  hub %s is gone: unheard for 15 s" % gone, timeout=25),
                                b.log())
                self.assertNotIn(":: backplane  hub %s left" % gone, b.log())

    def test_hubs_on_two_servers_of_a_cluster_are_one_relay(self):
        servers = nats_cluster(2)
        try:
            a = Hub("-x", servers[0].url)
            b = Hub("-x", "%s,%s" % (servers[1].url, servers[0].url))
            with a, b:
                for h in (a, b):
                    self.assertTrue(h.wait_log(CONNECTED, timeout=10), h.log())
                sender, receiver = raw_client(a), raw_client(b)
                # Once the interest has spread through the cluster, probes
                # cross; then everything does, in order.
                n = 0

                def crossed():
                    nonlocal n
                    n += 1
                    sender.send(b"probe %d;" % n)
                    return b"probe" in (receiver.recv_some(timeout=0.2) or b"")
                self.assertTrue(wait_until(crossed, t(15), step=0.05), a.log() + b.log())
                receiver.send(b"back;")
                self.assertTrue(sender.recv_until(b"back;", timeout=10).endswith(b"back;"))
                payload = b"".join(b"%04d;" % i for i in range(2000))
                sender.send(payload)
                got = receiver.recv_until(b"1999;", timeout=10)
                self.assertTrue(got.endswith(payload), got[-200:])
        finally:
            for server in servers:
                server.close()

    def test_the_broker_secret_comes_from_its_file_and_shows_nowhere(self):
        secret = "s3cret-pa55"
        with NatsServer(args=["--user", "hub", "--pass", secret]) as server:
            with Hub("-x", server.url, files={"relayhub-broker.secret": "hub:%s\n" % secret}) as hub:
                self.assertTrue(hub.wait_log(CONNECTED, timeout=10), hub.log())
                with open("/proc/%d/cmdline" % hub.proc.pid, "rb") as f:
                    self.assertNotIn(secret.encode(), f.read())
                with open("/proc/%d/environ" % hub.proc.pid, "rb") as f:
                    self.assertNotIn(secret.encode(), f.read())
                self.assertNotIn(secret, hub.log())
            # A wrong one is refused with the server's reason, and the hub
            # serves alone.
            with Hub("-x", server.url, files={"relayhub-broker.secret": "hub:n0t-this-one\n"}) as hub:
                self.assertTrue(hub.wait_log(":: backplane  not joined", timeout=10), hub.log())
                self.assertIn("serving alone", hub.log())
                self.assertNotIn("n0t-this-one", hub.log())
                c1, c2 = raw_client(hub), raw_client(hub)
                c1.send(b"alone;")
                self.assertEqual(c2.recv_exact(6, timeout=10), b"alone;")

    def test_the_orderly_stop_flushes_and_says_goodbye_and_a_hub_started_again_joins(self):
        with NatsServer() as server:
            a, b = joined_hubs(server, 2)
            with a, b:
                sender, receiver = raw_client(a), raw_client(b)
                payload = b"".join(b"%05d;" % i for i in range(2000))
                sender.send(payload)
                a.signal(signal.SIGTERM)
                self.assertEqual(a.wait_exit(10), 0, a.log())
                self.assertIn(":: run ended: SIGTERM, every connection closed", a.log())
                # Everything it had taken crossed, then its leave.
                self.assertEqual(receiver.recv_exact(len(payload), timeout=10), payload)
                self.assertTrue(b.wait_log(":: backplane  hub %s left" % hub_id(a), timeout=10), b.log())
                # Started again, it is a new hub to the others, and one relay
                # with them at once.
                with Hub("-x", server.url) as again:
                    self.assertTrue(again.wait_log(CONNECTED, timeout=10), again.log())
                    self.assertTrue(b.wait_log(":: backplane  hub %s is there" % hub_id(again), timeout=10),
                                    b.log())
                    c = raw_client(again)
                    c.send(b"hub again;")
                    self.assertEqual(receiver.recv_exact(10, timeout=10), b"hub again;")
                    receiver.send(b"welcome;")
                    self.assertEqual(c.recv_exact(8, timeout=10), b"welcome;")
                self.assertNotIn("lost on the way", b.log())


if __name__ == "__main__":
    unittest.main()
