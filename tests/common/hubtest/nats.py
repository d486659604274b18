"""A real NATS server for the backplane tests, and a client that speaks the
plain text protocol over a socket, as any foreign client of a relay would.

  NatsServer     nats-server on a free loopback port, its log in a file; it
                 waits for "Server is ready", can be killed (SIGKILL) and
                 started again on the same port, and joins a cluster
  nats_cluster   two (or more) servers routed to each other
  NatsClient     CONNECT (headers on), SUB, UNSUB, PUB and HPUB, MSG and
                 HMSG, PING and PONG

A missing nats-server is an error, never a skip: the tests that need it
fail (Debian: apt-get install nats-server).

Every wait has a time-out, scaled for slow builds like the hub's.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from hubtest.hub import HOST, free_port, t, wait_until

# Debian installs it in /usr/sbin, which a user's PATH may lack.
SERVER = (os.environ.get("RELAYHUB_NATS_SERVER") or shutil.which("nats-server") or
          shutil.which("nats-server", path="/usr/sbin:/usr/bin:/usr/local/bin") or "/usr/sbin/nats-server")
READY = "Server is ready"


def server_binary():
    """The nats-server program; raises when there is none."""
    if not (os.path.isfile(SERVER) and os.access(SERVER, os.X_OK)):
        raise RuntimeError("nats-server is missing (Debian: apt-get install nats-server); "
                           "the backplane tests need a real server")
    return SERVER


class NatsServer:
    """One nats-server on 127.0.0.1. `cluster_port` and `routes` (ports of
    other servers' cluster listeners) make it a member of a cluster; `args`
    go on its command line as they are (for example ["--tls", ...])."""

    def __init__(self, port=None, cluster_port=None, routes=(), args=(), start=True):
        self.binary = server_binary()
        self.port = port or free_port()
        self.cluster_port = cluster_port
        self.routes = list(routes)
        self.args = list(args)
        self.dir = tempfile.mkdtemp(prefix="relayhub-nats-")
        self.log_path = os.path.join(self.dir, "nats.log")
        self.proc = None
        self.starts = 0
        if start:
            self.start()

    @property
    def url(self):
        return "nats://%s:%d" % (HOST, self.port)

    def command(self):
        cmd = [self.binary, "-a", HOST, "-p", str(self.port)]
        if self.cluster_port:
            cmd += ["--cluster", "nats://%s:%d" % (HOST, self.cluster_port),
                    "--cluster_name", "relayhub-test"]
            if self.routes:
                cmd += ["--routes", ",".join("nats://%s:%d" % (HOST, p) for p in self.routes)]
        return cmd + self.args

    def start(self, timeout=10.0):
        """Starts the server (again, on the same ports) and waits until it
        says it is ready."""
        assert self.proc is None or self.proc.poll() is not None, "already running"
        self.starts += 1
        with open(self.log_path, "ab") as log:
            log.write(("---- start %d ----\n" % self.starts).encode())
            log.flush()
            self.proc = subprocess.Popen(self.command(), stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, cwd=self.dir)
        if not self.wait_log(READY, timeout=timeout, count=self.starts):
            text = self.log()
            self.kill()
            raise RuntimeError("nats-server did not become ready:\n" + text[-4000:])

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def wait_log(self, text, timeout=5.0, count=1):
        """Waits (time-out scaled) until `text` is in the log `count` times;
        false when it never was or the server ended."""
        return wait_until(lambda: self.log().count(text) >= count or
                          (self.proc is not None and self.proc.poll() is not None),
                          t(timeout)) and self.log().count(text) >= count

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        """Ends the server at once (SIGKILL): no goodbye to any client."""
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        if self.proc is not None:
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass

    def restart(self, timeout=10.0):
        self.kill()
        self.start(timeout=timeout)

    def close(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def nats_cluster(count=2, timeout=10.0):
    """`count` servers, each routed to every other; returns once each has
    its routes up."""
    ports = [free_port() for _ in range(count)]
    servers = []
    try:
        for i in range(count):
            others = [p for j, p in enumerate(ports) if j != i]
            servers.append(NatsServer(cluster_port=ports[i], routes=others))
        for s in servers:
            if not s.wait_log("Route connection created", timeout=timeout, count=count - 1):
                raise RuntimeError("the cluster's routes did not come up:\n" + s.log()[-4000:])
    except Exception:
        for s in servers:
            s.close()
        raise
    return servers


class NatsMessage:
    def __init__(self, subject, sid, reply, headers, payload, header_block=b""):
        self.subject = subject
        self.sid = sid
        self.reply = reply
        # (name, value) pairs in the order they came, repeated ones included.
        self.headers = headers
        self.payload = payload
        self.header_block = header_block

    def header(self, name):
        """The values of a header, in order ([] when it is absent)."""
        return [v for k, v in self.headers if k == name]

    def __repr__(self):
        return "NatsMessage(%r, headers=%r, %d bytes)" % (self.subject, self.headers, len(self.payload))


def header_block(headers):
    """NATS/1.0 and the headers, each "Name: value", CRLF after each line."""
    lines = ["NATS/1.0"] + ["%s: %s" % (k, v) for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def parse_header_block(block):
    lines = block.decode("utf-8", "replace").split("\r\n")
    pairs = []
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        pairs.append((name.strip(), value.strip()))
    return pairs


class NatsClient:
    """A client of the plain text protocol. `echo=False` asks the server not
    to send this client its own messages; user, password and token go in
    CONNECT as any client would send them."""

    def __init__(self, port, name="hubtest", echo=True, user=None, password=None, token=None, timeout=5.0):
        self.sock = socket.create_connection((HOST, port), timeout=t(timeout))
        self.buf = bytearray()
        self.messages = []
        self.sids = 0
        info = self._line(timeout)
        if not info.startswith(b"INFO "):
            raise RuntimeError("no INFO from the server: %r" % info)
        self.info = json.loads(info[5:])
        connect = {"verbose": False, "pedantic": False, "headers": True, "no_responders": False,
                   "echo": echo, "name": name, "lang": "python", "version": "0", "protocol": 1}
        if user is not None:
            connect["user"] = user
            connect["pass"] = password or ""
        if token is not None:
            connect["auth_token"] = token
        self._send(b"CONNECT " + json.dumps(connect).encode() + b"\r\n")
        self.flush(timeout)

    def _send(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("nothing from the NATS server in time")
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise TimeoutError("nothing from the NATS server in time")
        if not chunk:
            raise ConnectionError("the NATS server closed the connection")
        self.buf += chunk

    def _line(self, timeout):
        deadline = time.monotonic() + t(timeout)
        while b"\r\n" not in self.buf:
            self._fill(deadline)
        at = self.buf.index(b"\r\n")
        line = bytes(self.buf[:at])
        del self.buf[:at + 2]
        return line

    def _exact(self, n, deadline):
        while len(self.buf) < n + 2:
            self._fill(deadline)
        data = bytes(self.buf[:n])
        if self.buf[n:n + 2] != b"\r\n":
            raise RuntimeError("a message's payload is not followed by CRLF")
        del self.buf[:n + 2]
        return data

    def _next(self, timeout):
        """Reads one protocol line (and its payload); answers PING. Returns
        "PONG", a NatsMessage, or None for anything else."""
        deadline = time.monotonic() + t(timeout)
        line = self._line(timeout)
        if line == b"PING":
            self._send(b"PONG\r\n")
            return None
        if line == b"PONG":
            return "PONG"
        if line.startswith(b"-ERR"):
            raise RuntimeError("NATS server: " + line.decode("utf-8", "replace"))
        parts = line.split()
        if parts and parts[0] == b"MSG":
            subject, sid = parts[1].decode(), parts[2].decode()
            reply = parts[3].decode() if len(parts) == 5 else None
            payload = self._exact(int(parts[-1]), deadline)
            return NatsMessage(subject, sid, reply, [], payload)
        if parts and parts[0] == b"HMSG":
            subject, sid = parts[1].decode(), parts[2].decode()
            reply = parts[3].decode() if len(parts) == 6 else None
            header_bytes, total = int(parts[-2]), int(parts[-1])
            data = self._exact(total, deadline)
            block = data[:header_bytes]
            return NatsMessage(subject, sid, reply, parse_header_block(block), data[header_bytes:], block)
        return None  # +OK, INFO updates

    def flush(self, timeout=5.0):
        """A PING answered: the server has everything sent before it.
        Messages that arrive meanwhile are kept for next_message."""
        self._send(b"PING\r\n")
        deadline = time.monotonic() + t(timeout)
        while True:
            got = self._next(max(0.001, deadline - time.monotonic()))
            if got == "PONG":
                return
            if isinstance(got, NatsMessage):
                self.messages.append(got)

    def subscribe(self, subject):
        """Returns the subscription's id; flushed, so the interest is known to
        the server when it returns."""
        self.sids += 1
        sid = str(self.sids)
        self._send(("SUB %s %s\r\n" % (subject, sid)).encode())
        self.flush()
        return sid

    def unsubscribe(self, sid):
        self._send(("UNSUB %s\r\n" % sid).encode())

    def publish(self, subject, payload=b"", headers=None):
        """PUB, or HPUB with `headers`: (name, value) pairs, or the bytes of a
        whole header block as they are (hostile ones included)."""
        if headers is None:
            self._send(b"PUB %s %d\r\n%s\r\n" % (subject.encode(), len(payload), payload))
            return
        block = headers if isinstance(headers, (bytes, bytearray)) else header_block(headers)
        self._send(b"HPUB %s %d %d\r\n%s%s\r\n" % (subject.encode(), len(block), len(block) + len(payload),
                                                  bytes(block), payload))

    def next_message(self, timeout=5.0):
        """The next message of any subscription; raises TimeoutError."""
        if self.messages:
            return self.messages.pop(0)
        deadline = time.monotonic() + t(timeout)
        while True:
            got = self._next(max(0.001, deadline - time.monotonic()))
            if isinstance(got, NatsMessage):
                return got

    def no_message(self):
        """True when nothing has come: after a flush, whatever the server
        had sent this client before its PONG (its own echo, messages it
        routed here before) has been read."""
        self.flush()
        return not self.messages

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
