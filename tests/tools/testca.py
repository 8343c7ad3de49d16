#!/usr/bin/env python3
"""Makes a throw-away certificate authority and a server certificate for the
loopback test servers: python3 testca.py OUTDIR writes ca.pem, server.pem and
server.key. The server certificate names localhost, 127.0.0.1, ::1 and the
object-store host forms the tests reach through connect-to mappings."""
import os
import subprocess
import sys
import tempfile

NAMES = [
    "DNS:localhost", "IP:127.0.0.1", "IP:::1",
    "DNS:s3.amazonaws.com", "DNS:*.s3.amazonaws.com",
    "DNS:s3.eu-west-1.amazonaws.com", "DNS:*.s3.eu-west-1.amazonaws.com",
    "DNS:*.s3-accelerate.amazonaws.com",
]


def run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make(outdir):
    os.makedirs(outdir, exist_ok=True)
    ca_key, ca = os.path.join(outdir, "ca.key"), os.path.join(outdir, "ca.pem")
    key, csr, cert = (os.path.join(outdir, n) for n in ("server.key", "server.csr", "server.pem"))
    if all(os.path.exists(p) for p in (ca, key, cert)):
        return
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca, "-days", "30", "-subj", "/CN=Corvane Ostrel test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    with tempfile.NamedTemporaryFile("w", suffix=".ext", delete=False) as ext:
        ext.write("subjectAltName=" + ",".join(NAMES) + "\n")
        ext.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    try:
        run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "30", "-extfile", ext.name)
    finally:
        os.unlink(ext.name)


if __name__ == "__main__":
    make(sys.argv[1])
