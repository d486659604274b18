"""What the end-to-end tests of every folder share.

  hub              the relayhub process of one test and its connection log
  certs            certificates, made by openssl
  streams          raw TCP and TLS byte-stream clients
  ws_clients       hand-written RFC 6455 and hixie-76 clients
  library_clients  Python websockets, Node ws, openssl s_client
  browser          headless Chromium on a page, reporting by itself or driven
  skips            tests skipped by name (RELAYHUB_SKIPS), with the reason
  nats             a real nats-server (kill, restart, cluster) and a
                   plain-protocol client of it

CTest puts tests/common on PYTHONPATH and names the built program in
RELAYHUB_BIN; to run one test file by hand from its folder:
  PYTHONPATH=../common RELAYHUB_BIN=$PWD/../../build/relayhub python3 test_x.py
RELAYHUB_WRAPPER is put in front of the program (for example wine64 for the
Windows build, see scripts/test-windows). CTest gives each file its own
listening ports in RELAYHUB_PORT_RANGE=start:count, from RELAYHUB_PORT_BASE
(tests/CMakeLists.txt); a file run by hand takes ports below 32768.
"""

from hubtest import skips as _skips

_skips.install()
