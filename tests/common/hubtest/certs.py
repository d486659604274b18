"""Certificates for the hub, made by openssl in one place."""

import os
import shutil
import subprocess
import tempfile
import time


def make_pem(path, key_type="rsa:2048", days=30, serial=None, key_from=None):
    """A self-signed certificate and its key in one PEM file at `path`.

    `serial` gives the certificate that serial number; `key_from` names a PEM
    file whose key replaces the certificate's own (a key that does not match)."""
    d = tempfile.mkdtemp(prefix="relayhub-pem-")
    try:
        cmd = ["openssl", "req", "-x509", "-newkey", key_type, "-nodes", "-days", str(days),
               "-keyout", os.path.join(d, "key.pem"), "-out", os.path.join(d, "cert.pem"),
               "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"]
        if serial is not None:
            cmd += ["-set_serial", str(serial)]
        subprocess.run(cmd, check=True, capture_output=True, timeout=120)
        with open(os.path.join(d, "cert.pem"), "rb") as f:
            cert = f.read()
        if key_from:
            key = key_of(key_from)
        else:
            with open(os.path.join(d, "key.pem"), "rb") as f:
                key = f.read()
        with open(path, "wb") as out:
            out.write(cert + key)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def make_expired_pem(path, days_ago, serial=1):
    """A self-signed certificate whose validity ended `days_ago` days ago (and
    some hours), and its key. OpenSSL 3.0's req and x509 cannot set past
    dates, so a throw-away CA database signs the request with itself."""
    d = tempfile.mkdtemp(prefix="relayhub-pem-")
    try:
        def run(*cmd):
            subprocess.run(cmd, check=True, capture_output=True, timeout=120, cwd=d)
        run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
            "-out", "req.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca=hub\n[hub]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
                    "default_md=sha256\npolicy=any\n[any]\ncommonName=supplied\n")
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "serial"), "w") as f:
            f.write("%02X\n" % serial)
        now = time.time()
        stamp = lambda seconds: time.strftime("%Y%m%d%H%M%SZ", time.gmtime(seconds))
        run("openssl", "ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "key.pem", "-in", "req.csr",
            "-out", "cert.pem", "-notext", "-startdate", stamp(now - (days_ago + 30) * 86400),
            "-enddate", stamp(now - days_ago * 86400 - 3 * 3600))
        with open(path, "wb") as out:
            for name in ("cert.pem", "key.pem"):
                with open(os.path.join(d, name), "rb") as f:
                    out.write(f.read())
    finally:
        shutil.rmtree(d, ignore_errors=True)


def key_of(pem_path):
    """The private key block of a PEM file."""
    with open(pem_path, "rb") as f:
        text = f.read()
    at = text.find(b"-----BEGIN PRIVATE KEY-----")
    assert at >= 0, "no private key in " + pem_path
    return text[at:]


def serial_of_der(der):
    """The serial number of a DER certificate (as a TLS peer sends it), read by openssl."""
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-serial"], input=der,
                         check=True, capture_output=True, timeout=30).stdout.decode()
    return int(out.strip().split("=", 1)[1], 16)


_pem_cache = {}


def cached_pem(path):
    """A certificate made by openssl once per test process, copied to `path`."""
    if "default" not in _pem_cache:
        d = tempfile.mkdtemp(prefix="relayhub-pem-cache-")
        made = os.path.join(d, "relayhub.pem")
        make_pem(made)
        with open(made, "rb") as f:
            _pem_cache["default"] = f.read()
        shutil.rmtree(d, ignore_errors=True)
    with open(path, "wb") as f:
        f.write(_pem_cache["default"])
