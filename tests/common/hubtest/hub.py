"""The relayhub process of one test: the built program on a free port of
127.0.0.1 in a temporary folder, its standard output and error in a log file,
and the questions a test asks that log.

Ports: each test file listens only on ports of its own range,
RELAYHUB_PORT_RANGE=start:count (tests/CMakeLists.txt gives every file its
own), so files run side by side never take each other's ports. The ranges
lie below the system's ephemeral ports, which clients' source ports come
from. Without a range (a file run by hand) a random stretch of
20000-32767 is used.

Connections: a client is known by its address (host, port), and a port is
used again soon after a connection ends, so the log may hold several
connections from one address. Every client notes the log's length before it
connects (note_client), and questions about it read only what came after.

Every wait has a time-out, scaled for the slower sanitizer builds.
"""

import os
import random
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from hubtest.certs import cached_pem

BIN = os.environ.get("RELAYHUB_BIN", "")
# What runs the program, when it does not run by itself (wine64 for relayhub.exe).
WRAPPER = shlex.split(os.environ.get("RELAYHUB_WRAPPER", ""))
HOST = "127.0.0.1"

# Lines a sanitizer build prints when it finds a fault; any of them fails the
# test that was running, even when the hub survived the fault.
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")

# Sanitizer builds, and the Windows build under wine, are several times
# slower: waits scale with this factor (RELAYHUB_SLOW=1 for a plain build;
# the sanitizer builds and a wrapper are detected).
_slow = None


def slow_factor():
    global _slow
    if _slow is None:
        env = os.environ.get("RELAYHUB_SLOW")
        if env:
            _slow = float(env)
        else:
            _slow = 1.0
            try:
                with open(BIN, "rb") as f:
                    image = f.read()
                # Under wine every system call of the program goes through
                # the emulator and its server too.
                if b"__tsan_init" in image or b"__asan_init" in image or WRAPPER:
                    _slow = 3.0
            except OSError:
                pass
    return _slow


def t(seconds):
    """A time-out scaled for slow builds (sanitizers, wine)."""
    return seconds * slow_factor()


# Listening ports stay below the ephemeral range (32768 and up on Linux).
_BY_HAND_RANGE = (20000, 32768 - 20000)


def port_range():
    """(first port, count) this process may listen on."""
    given = os.environ.get("RELAYHUB_PORT_RANGE", "")
    if given:
        start, _, count = given.partition(":")
        return int(start), int(count)
    return _BY_HAND_RANGE


_next_port = [None]


def _bindable(port):
    # As the hub binds: every interface, the address reusable.
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("", port))
        except OSError:
            return False
        return True


def free_port():
    """A port of this process's range that is free now; each call takes the
    next one, so a hub never gets a port an earlier hub of the file used
    while that one's connections may linger."""
    start, count = port_range()
    if _next_port[0] is None:
        by_hand = not os.environ.get("RELAYHUB_PORT_RANGE")
        _next_port[0] = random.randrange(count) if by_hand else 0
    for _ in range(count):
        port = start + _next_port[0] % count
        _next_port[0] += 1
        if _bindable(port):
            return port
    raise RuntimeError("no free port in %d:%d" % (start, count))


class _Connection:
    def __init__(self, mark):
        self.mark = mark
        self.ending = False
        self.ended = False


def _address(a):
    """(host, port) of a client: given as such, or its socket."""
    if isinstance(a, tuple):
        return a[0], int(a[1])
    return tuple(a.getsockname()[:2])


def log_host(host):
    """A host as the hub's lines name it: an IPv6 address in brackets."""
    return "[%s]" % host if ":" in host else host


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


# A peer in a SYN line: dotted IPv4, or IPv6 in brackets.
_PEER = r"(?:[\d.]+|\[[0-9a-f:.]+\]):\d+"


def wait_until(predicate, timeout=5.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Hub:
    """One relayhub process; its standard output and error go to a log file.

    close() (or leaving the with-block) closes every client opened on the hub,
    fails when the hub died on its own or its log holds a sanitizer report,
    and ends the process. `pem`: True for a certificate made once per test
    process, or the path of a PEM file to start with. `files`: {name: text}
    written into the hub's working folder before it starts.
    """

    def __init__(self, *args, pem=False, port=None, files=None):
        assert BIN and os.path.exists(BIN), "RELAYHUB_BIN must name the built relayhub"
        self.dir = tempfile.mkdtemp(prefix="relayhub-e2e-")
        self.pem_path = os.path.join(self.dir, "relayhub.pem")
        if isinstance(pem, str):
            shutil.copyfile(pem, self.pem_path)
        elif pem:
            cached_pem(self.pem_path)
        for name, text in (files or {}).items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        self.port = port or free_port()
        self.clients = []
        # (host, port) of each client -> its record: where the log stood
        # before it connected, whether its end is under way.
        self._conns = {}
        self.closed = False
        self.exited = False
        self.log_path = os.path.join(self.dir, "hub.log")
        # Under a wrapper (wine) a process now and then stalls before its
        # program's first instruction: nothing at all is printed. Such a start
        # is made once more; a hub that printed anything is judged as it is.
        for attempt in range(2 if WRAPPER else 1):
            self._log = open(self.log_path, "wb")
            self.proc = subprocess.Popen([*WRAPPER, BIN, "-p", str(self.port), *args], cwd=self.dir,
                                         stdout=self._log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
            # A generous wait: it ends as soon as the hub is up, or has ended.
            if self.wait_log("waiting for client connection", timeout=30):
                break
            out = self.log()
            self._finish()
            if out or attempt == 1 or not WRAPPER:
                raise RuntimeError("relayhub did not start:\n" + out)

    def log_bytes(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def log(self):
        return self.log_bytes().decode("utf-8", "replace")

    def mark(self):
        """The log's length now: what a connection made after this prints
        comes behind it."""
        return len(self.log_bytes())

    def wait_log(self, text, timeout=5.0, count=1):
        """Waits (time-out scaled for slow builds) until `text` is in the log
        `count` times; false when it never was or the hub ended."""
        return wait_until(lambda: self.log().count(text) >= count or self.proc.poll() is not None,
                          t(timeout)) and self.log().count(text) >= count

    def signal(self, signo):
        self.proc.send_signal(signo)

    def wait_exit(self, timeout=5.0):
        """The exit status once the hub has ended by itself (a time-out scaled
        for slow builds), None when it is still running; after it, close()
        takes the end as expected."""
        try:
            status = self.proc.wait(timeout=t(timeout))
        except subprocess.TimeoutExpired:
            return None
        self.exited = True
        return status

    def alive(self):
        return self.proc.poll() is None

    # -- connections, each known by its client's address and the log's
    # length before it connected

    def note_client(self, address, mark):
        """A client connected from `address` ((host, port), or a socket)
        after the log stood at `mark`; questions about this address now read
        only what came after."""
        self._conns[_address(address)] = _Connection(mark)

    def note_ending(self, address):
        """The client at `address` closed, or saw the hub close it: its fin
        line is to come."""
        record = self._conns.get(_address(address))
        if record:
            record.ending = True

    def open_socket(self, source=None, target=HOST, timeout=5.0):
        """A plain socket connected to the hub (from the loopback address
        `source`), noted as a client; an IPv6 `target` (::1) takes an IPv6
        socket."""
        self.settle()
        s = socket.socket(family_of(target))
        s.settimeout(t(timeout))
        if source:
            s.bind((source, 0))
        mark = self.mark()
        s.connect((target, self.port))
        self.note_client(s, mark)
        return s

    def _syn(self, address, log):
        """(offset, slot) of the SYN line of the client at `address`, or
        None when it is not logged yet."""
        host, port = address
        record = self._conns.get(address)
        head = re.compile(rb"SYN from %s:%d  :: server_(\d+)\." % (re.escape(log_host(host).encode()), port))
        if record is None:
            found = list(head.finditer(log))
            assert len(found) <= 1, ("%d connections from %s:%d in the log: note the client "
                                     "(Hub.note_client) to tell them apart" % (len(found), host, port))
            m = found[0] if found else None
        else:
            m = head.search(log, record.mark)
        return (m.start(), int(m.group(1))) if m else None

    def syn_ports(self):
        """The peer ports of all SYN lines, in log order."""
        return [int(p) for p in re.findall(r"SYN from 127\.0\.0\.1:(\d+) ", self.log())]

    def slot_of(self, local_port, host=HOST):
        """The slot number that took the client's connection, or -1."""
        syn = self._syn((host, local_port), self.log_bytes())
        return syn[1] if syn else -1

    def _kind_line(self, local_port, host):
        """(kind, room) printed for a client's connection, room None without
        -r; None when not printed.

        The kind ends the SYN line (with -r the room follows it: "WS /a");
        an invalid-handshake message may stand between the two. The hub
        leaves it off when another connection begins or ends while this one
        is classified (settle() before connecting keeps the ends of earlier
        ones out of the way)."""
        log = self.log_bytes()
        syn = self._syn((host, local_port), log)
        if syn is None:
            return None
        rest = log[syn[0]:].decode("utf-8", "replace")
        head = re.match(r"SYN from %s  :: server_\d+\.working  active \d+/\d+  " % _PEER, rest)
        if not head:
            return None
        rest = rest[head.end():]
        end = rest.find("\r:: SYN")
        segment = rest if end < 0 else rest[:end]
        # Other connections may end while this one is classified.
        segment = re.sub(r":: server_\d+\.fin  active \d+/\d+\n", "", segment)
        m = re.search(r"(?:^|\n)(RAW|TLS|WSS|WS)(?: (\S+))?\n", segment)
        return (m.group(1), m.group(2)) if m else None

    def kind_of(self, local_port, host=HOST):
        """The kind printed for a client's connection (RAW, TLS, WS, WSS), or
        None."""
        line = self._kind_line(local_port, host)
        return line[0] if line else None

    def room_of(self, local_port, host=HOST):
        """The room printed after the kind of a client's connection (-r), or
        None."""
        line = self._kind_line(local_port, host)
        return line[1] if line else None

    def wait_kind(self, local_port, timeout=5.0, host=HOST):
        """Waits for the kind printed after a client's SYN line."""
        kind = [None]

        def printed():
            kind[0] = self.kind_of(local_port, host)
            return kind[0] is not None
        wait_until(printed, t(timeout))
        return kind[0]

    def ended(self, local_port, host=HOST):
        """Whether the hub has printed the fin line of the client's
        connection (a connection never taken counts as ended)."""
        return self._ended((host, local_port), self.log_bytes())

    def fin_position(self, local_port, host=HOST):
        """Where in the log the fin line of the client's connection stands,
        or -1: the order of two connections' ends."""
        log = self.log_bytes()
        syn = self._syn((host, local_port), log)
        if syn is None:
            return -1
        m = re.compile(rb":: server_%02d\.fin  active " % syn[1]).search(log, syn[0])
        return m.start() if m else -1

    def _ended(self, address, log):
        record = self._conns.get(address)
        if record and record.ended:
            return True
        syn = self._syn(address, log)
        if syn is None:
            return True
        done = re.compile(rb":: server_%02d\.fin  active " % syn[1]).search(log, syn[0]) is not None
        if record and done:
            record.ended = True
        return done

    def settle(self, timeout=15.0):
        """Waits until every connection whose end is under way (its client
        closed it, or saw the hub close it) has ended: a connection's kind
        is printed only when no other one begins or ends while it is
        classified, so clients that wait for their kind settle first."""
        ending = [a for a, r in self._conns.items() if r.ending and not r.ended]
        if not ending:
            return
        ok = wait_until(lambda: self.proc.poll() is not None or
                        all(self._ended(a, self.log_bytes()) for a in ending), t(timeout))
        left = [a for a in ending if not self._ended(a, self.log_bytes())]
        assert ok and not left or self.proc.poll() is not None, \
            "connections closed long ago never ended: %s\n%s" % (left, self.log())

    def fin_count(self):
        return self.log().count(".fin  active ")

    def close_client(self, c, timeout=10.0):
        """Closes a client and waits until the hub has logged its end."""
        before = self.fin_count()
        c.close()
        assert self.wait_log(".fin  active ", timeout=timeout, count=before + 1), self.log()

    def wait_new_syn(self, before, timeout=5.0):
        """The peer port of the first SYN line after the first `before` ones;
        the client is noted at that line."""
        ok = wait_until(lambda: len(self.syn_ports()) > before, t(timeout))
        assert ok, "no new connection logged\n" + self.log()
        log = self.log_bytes()
        m = list(re.finditer(rb"SYN from 127\.0\.0\.1:(\d+) ", log))[before]
        port = int(m.group(1))
        self.note_client((HOST, port), m.start())
        return port

    def sanitizer_report(self):
        log = self.log()
        for marker in SANITIZER_MARKERS:
            at = log.find(marker)
            if at >= 0:
                return log[max(0, at - 200):at + 4000]
        return None

    def _finish(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        self._log.close()

    def close(self, check=True):
        if self.closed:
            return
        self.closed = True
        for c in reversed(self.clients):
            try:
                c.close()
            except Exception:  # a client that failed on its own is closed anyway
                pass
        # The hub ends every connection it had (a fault on that path shows up
        # in the log too) before it is stopped.
        wait_until(lambda: self.proc.poll() is not None or
                   self.fin_count() >= len(re.findall(r"SYN from %s " % _PEER, self.log())), t(3))
        died = self.proc.poll()
        self._finish()
        problems = []
        report = self.sanitizer_report()
        if report:
            problems.append("sanitizer report in the hub's log:\n" + report)
        if died is not None and not self.exited:
            problems.append("the hub ended on its own with status %r" % died)
        log = self.log()
        shutil.rmtree(self.dir, ignore_errors=True)
        if problems:
            text = "\n".join(problems) + "\n---- hub log (tail) ----\n" + log[-6000:]
            if check:
                raise AssertionError(text)
            sys.stderr.write(text + "\n")

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        # A test that already failed keeps its own error; the hub's problems
        # are then printed instead of raised.
        self.close(check=exc_type is None)
