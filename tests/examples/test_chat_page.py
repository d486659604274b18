"""examples/chat.html, opened from its file in headless Chromium and used
like a person would: it connects to the hub over ws:// and wss://, sends a
text and a binary message that a raw client receives as bytes, and lists
what the raw client sends with the type and size the page got. Served over
http and https, it connects back by itself to the server it came from, on
the folder it was served from.

RELAYHUB_SCREENSHOT=path saves the page after the exchange as a PNG (the
README's doc/chat.png)."""

import http.server
import os
import queue
import socket
import ssl
import threading
import unittest
import urllib.parse

from hubtest.browser import CHROMIUM, DevToolsPage
from hubtest.certs import cached_pem
from hubtest.hub import HOST, Hub, t
from hubtest.streams import raw_client

PAGE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     "..", "..", "examples", "chat.html"))
BINARY = bytes([0x00, 0x01, 0x7F, 0x80, 0xFF])
FROM_PAGE = "hello from the browser ✓"
FROM_RAW = "hello from nc\n"
INVALID_UTF8 = b"\xc3\x28\xfe"

LOG_ENTRIES = ("Array.from(document.querySelectorAll('#log li'))"
               ".map(li => [li.dataset.direction, li.dataset.kind, li.dataset.size, li.dataset.body])")


def page_url(address):
    return "file://%s?%s" % (urllib.parse.quote(PAGE), urllib.parse.urlencode({"url": address}))


class PageHost:
    """Serves the page as /room/chat.html over http, or https with `pem`, on
    127.0.0.1, and passes each WebSocket request it gets on to the hub as a
    byte pipe, the way a reverse proxy in front of the hub would. `upgrades`
    gets (scheme, path, Host) of each WebSocket request."""

    PATH = "/room/chat.html"

    def __init__(self, hub_port, pem=None):
        self.upgrades = queue.Queue()
        owner = self
        scheme = "https" if pem else "http"

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.headers.get("Upgrade", "").lower() == "websocket":
                    owner.upgrades.put((scheme, self.path, self.headers.get("Host")))
                    self.pipe_to_hub()
                    return
                if urllib.parse.urlparse(self.path).path != PageHost.PATH:
                    self.send_error(404)
                    return
                with open(PAGE, "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def pipe_to_hub(self):
                self.close_connection = True
                hub = socket.create_connection((HOST, hub_port), timeout=t(10))
                hub.settimeout(None)
                head = "%s\r\n%s\r\n" % (self.requestline,
                                           "".join("%s: %s\r\n" % kv for kv in self.headers.items()))
                hub.sendall(head.encode("latin-1"))

                def hub_to_page():
                    try:
                        while True:
                            data = hub.recv(65536)
                            if not data:
                                break
                            self.connection.sendall(data)
                    except OSError:
                        pass
                    finally:
                        try:
                            self.connection.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass

                back = threading.Thread(target=hub_to_page, daemon=True)
                back.start()
                try:
                    while True:
                        data = self.rfile.read1(65536)
                        if not data:
                            break
                        hub.sendall(data)
                except OSError:
                    pass
                finally:
                    try:
                        hub.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    back.join(t(10))
                    hub.close()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((HOST, 0), Handler)
        self.httpd.daemon_threads = True
        if pem:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(pem)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.url = "%s://%s:%d%s" % (scheme, HOST, self.port, PageHost.PATH)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@unittest.skipUnless(os.path.exists(CHROMIUM), "needs Debian's chromium")
class ChatPage(unittest.TestCase):
    def test_page_and_raw_client_exchange_text_and_binary(self):
        for scheme, kind in (("ws", "WS"), ("wss", "WSS")):
            with self.subTest(scheme), Hub(pem=True) as hub:
                raw = raw_client(hub)
                before = len(hub.syn_ports())
                address = "%s://%s:%d/" % (scheme, HOST, hub.port)
                page = DevToolsPage(page_url(address), hub.dir)
                try:
                    self.exchange(hub, page, raw, before, kind, address)
                    if scheme == "ws":
                        self.save_screenshot(page, hub.dir)
                    self.disconnect(hub, page)
                finally:
                    page.close()

    def test_served_page_connects_back_to_where_it_came_from(self):
        # Served, the page connects at once: to the server's host and port,
        # with the server's scheme, on the page's folder.
        for scheme, ws_scheme in (("http", "ws"), ("https", "wss")):
            with self.subTest(scheme), Hub() as hub:
                pem = None
                if scheme == "https":
                    pem = os.path.join(hub.dir, "page-host.pem")
                    cached_pem(pem)
                host = PageHost(hub.port, pem)
                try:
                    raw = raw_client(hub)
                    before = len(hub.syn_ports())
                    address = "%s://%s:%d/room/" % (ws_scheme, HOST, host.port)
                    page = DevToolsPage(host.url, hub.dir)
                    try:
                        self.exchange(hub, page, raw, before, "WS", address, click=False)
                        self.assertEqual(host.upgrades.get(timeout=t(5)),
                                         (scheme, "/room/", "%s:%d" % (HOST, host.port)))
                        self.assertTrue(host.upgrades.empty())
                    finally:
                        page.close()
                finally:
                    host.close()

    def exchange(self, hub, page, raw, syn_before, kind, address, click=True):
        self.assertTrue(page.wait_for("document.readyState === 'complete' && !!document.getElementById('log')", timeout=30),
                        "page did not load: %s" % page.evaluate("location.href"))
        self.assertEqual(page.evaluate("document.getElementById('address').value"), address)
        if click:
            page.evaluate("document.getElementById('connect').click()")
        self.assertTrue(page.wait_for("document.getElementById('state').dataset.state === 'open'", timeout=20),
                        page.evaluate(LOG_ENTRIES))
        self.assertEqual(hub.wait_kind(hub.wait_new_syn(syn_before)), kind, hub.log())

        # Page to raw client: the text as UTF-8, then the binary bytes as they are.
        page.evaluate("document.getElementById('text').value = %r" % FROM_PAGE)
        page.evaluate("document.getElementById('send-text').click()")
        page.evaluate("document.getElementById('send-binary').click()")
        expected = FROM_PAGE.encode() + BINARY
        self.assertEqual(raw.recv_exact(len(expected), timeout=10), expected)

        # Raw client to page: valid UTF-8 comes as text, then invalid bytes as binary.
        raw.send(FROM_RAW.encode())
        self.assertTrue(page.wait_for("document.querySelectorAll('#log li[data-direction=in]').length >= 1"),
                        page.evaluate(LOG_ENTRIES))
        raw.send(INVALID_UTF8)
        self.assertTrue(page.wait_for("document.querySelectorAll('#log li[data-direction=in]').length >= 2"),
                        page.evaluate(LOG_ENTRIES))
        entries = [e for e in page.evaluate(LOG_ENTRIES) if e[0] != "event"]
        self.assertEqual(entries, [
            ["out", "text", str(len(FROM_PAGE.encode())), FROM_PAGE],
            ["out", "binary", "5", "00 01 7f 80 ff"],
            ["in", "text", str(len(FROM_RAW)), FROM_RAW],
            ["in", "binary", "3", "c3 28 fe"],
        ])

    def save_screenshot(self, page, log_dir):
        path = os.environ.get("RELAYHUB_SCREENSHOT") or os.path.join(log_dir, "chat.png")
        page.screenshot(path)
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def disconnect(self, hub, page):
        # The page closes with 1000 and the hub ends that connection alone.
        page.evaluate("document.getElementById('connect').click()")
        self.assertTrue(page.wait_for("document.getElementById('state').dataset.state === 'closed'"))
        self.assertIn(["event", "event", "", "close 1000"], page.evaluate(LOG_ENTRIES))
        self.assertTrue(hub.wait_log(".fin  active 01/32", timeout=10), hub.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
