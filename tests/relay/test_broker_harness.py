"""The broker side of the backplane tests on its own: a real nats-server
started on a free loopback port, killed and started again on that port, two
servers in a cluster, and the plain-protocol client the hub tests use to
watch a relay's subjects and to publish as a foreign client."""

import unittest

from hubtest.hub import t, wait_until
from hubtest.nats import NatsClient, NatsServer, nats_cluster


def probe_until_received(publisher, receiver, subject, timeout=10.0):
    """Publishes probes until one reaches the receiver: the way to know that
    an interest has spread through a cluster. Returns the probes' count."""
    sent = 0
    got = []

    def crossed():
        nonlocal sent
        sent += 1
        publisher.publish(subject, b"probe %d" % sent)
        publisher.flush()
        try:
            got.append(receiver.next_message(timeout=0.1))
        except TimeoutError:
            return False
        return True

    assert wait_until(crossed, t(timeout), step=0.05), "no probe crossed"
    return sent


class BrokerHarness(unittest.TestCase):
    def test_headers_and_payloads_cross_exactly(self):
        with NatsServer() as server, NatsClient(server.port) as sub, NatsClient(server.port) as pub:
            self.assertTrue(sub.info.get("headers"), "the server takes headers")
            sub.subscribe("relayhub.main.>")
            payload = bytes(range(256)) + b"\r\nMSG x 1 3\r\n"
            headers = [("Relayhub-Hub", "0123456789abcdef"), ("Relayhub-Seq", "1"), ("Relayhub-Seq", "2")]
            pub.publish("relayhub.main.data", payload, headers=headers)
            pub.publish("relayhub.main.room.f4", b"")
            pub.flush()
            m = sub.next_message()
            self.assertEqual(m.subject, "relayhub.main.data")
            self.assertEqual(m.payload, payload)
            self.assertEqual(m.header("Relayhub-Hub"), ["0123456789abcdef"])
            self.assertEqual(m.header("Relayhub-Seq"), ["1", "2"], "repeated headers come as sent")
            m = sub.next_message()
            self.assertEqual((m.subject, m.payload, m.headers), ("relayhub.main.room.f4", b"", []))

    def test_a_client_without_echo_gets_none_of_its_own(self):
        with NatsServer() as server, NatsClient(server.port, echo=False) as quiet, \
                NatsClient(server.port) as other:
            quiet.subscribe("s")
            other.subscribe("s")
            quiet.publish("s", b"from quiet", headers=[("A", "1")])
            quiet.flush()
            self.assertEqual(other.next_message().payload, b"from quiet")
            self.assertTrue(quiet.no_message(), "no echo")
            other.publish("s", b"from other")
            other.flush()
            self.assertEqual(quiet.next_message().payload, b"from other")
            self.assertEqual(other.next_message().payload, b"from other", "echo is the default")

    def test_a_killed_server_starts_again_on_the_same_port(self):
        with NatsServer() as server:
            port = server.port
            before = NatsClient(port)
            server.kill()
            self.assertFalse(server.alive())
            with self.assertRaises((ConnectionError, OSError, TimeoutError)):
                before.flush(timeout=2)
            before.close()
            server.start()
            self.assertEqual(server.port, port)
            with NatsClient(port) as sub, NatsClient(port) as pub:
                sub.subscribe("s")
                pub.publish("s", b"after")
                pub.flush()
                self.assertEqual(sub.next_message().payload, b"after")

    def test_two_servers_in_a_cluster_carry_messages_between_their_clients(self):
        a, b = nats_cluster(2)
        try:
            with NatsClient(a.port) as on_a, NatsClient(b.port) as on_b:
                on_b.subscribe("relayhub.main.data")
                probe_until_received(on_a, on_b, "relayhub.main.data")
                on_a.publish("relayhub.main.data", b"across", headers=[("Relayhub-Seq", "9")])
                on_a.flush()
                got = on_b.next_message()
                while got.payload.startswith(b"probe"):
                    got = on_b.next_message()
                self.assertEqual(got.payload, b"across")
                self.assertEqual(got.header("Relayhub-Seq"), ["9"])
        finally:
            a.close()
            b.close()


if __name__ == "__main__":
    unittest.main()
