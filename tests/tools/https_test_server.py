#!/usr/bin/env python3
"""A small HTTPS server on 127.0.0.1 for the HTTP client's tests.

    python3 https_test_server.py CERTDIR

makes (or reuses) the test CA in CERTDIR, listens on an ephemeral port, prints
the port on one line and serves until its standard input closes (so it ends
with the test that started it). HTTP/1.1 with keep-alive. Paths:

  /echo                    200, JSON: method, path, headers (in order), body
                           length and SHA-256, the client's port; ETag "echo-1"
  /status/N                status N with the body "status N" (Content-Length)
  /empty/N                 status N with Content-Length 0 and an ETag
  /stall-headers?ms=M      waits M ms before answering 200
  /stall-upload?ms=M       waits M ms before it reads the request's body,
                           then answers 200
  /slow-read?ms=M&block=B  reads the request's body B bytes (65536) at a
                           time, M ms apart, then answers 200 with the count
  /stall-body?ms=M&status=N  status N (default 200), Content-Length 100,
                           10 bytes, then waits M ms before the rest
  /drop-body               200, Content-Length 100, 10 bytes, then closes
  /echo-fresh              as /echo on a connection's first request; a later
                           request on the same connection has its whole body
                           read, then the connection is closed unanswered (a
                           kept-alive connection that died under the client)
  /trickle?ms=M&bytes=B    200, Content-Length B, one byte every M ms
  /raw-head?line=X&header=Y  the status line X and one header "X-Raw: Y" given
                           as hex bytes, then Content-Length 2 and "ok"
  /large?bytes=B&chunked=1 B bytes of body (chunked when asked)
  /redirect                302 to /echo
  /early-hints             a 103 response, then 200 with "final"
  /big-head?lines=L&bytes=B  200 whose head holds L header lines of B bytes each
  /file?path=P&block=N&pace_ms=M&stall_ms=S&stall_once=1
                           the local file P (Content-Length) written in blocks
                           of N bytes (default 65536), M ms apart; with S, a
                           wait of S ms after the first block (with stall_once,
                           only on the first request of that URL)
"""
import hashlib
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testca  # noqa: E402


STALLED_ONCE = set()
STALLED_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # a head and a body written apart must not wait for a delayed ACK

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = b""
        while len(data) < length:
            chunk = self.rfile.read(min(length - len(data), 1 << 20))
            if not chunk:
                break
            data += chunk
        return data

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def _head(self, status, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()

    def _route(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        path = url.path
        ms = int(query.get("ms", "0"))
        if path == "/stall-upload":
            time.sleep(ms / 1000)  # the request's body is not read meanwhile
        elif path == "/slow-read":
            length = int(self.headers.get("Content-Length") or 0)
            got = 0
            while got < length:
                time.sleep(ms / 1000)
                chunk = self.rfile.read(min(length - got, int(query.get("block", "65536"))))
                if not chunk:
                    return
                got += len(chunk)
            self._send(200, str(got).encode())
            return
        body = self._body()
        self.served = getattr(self, "served", 0) + 1

        if path == "/echo-fresh" and self.served > 1:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path in ("/echo", "/echo-fresh"):
            record = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_len": len(body),
                "body_sha256": hashlib.sha256(body).hexdigest(),
                "client_port": self.client_address[1],
            }
            self._send(200, json.dumps(record).encode(), [("Content-Type", "application/json"), ("ETag", '"echo-1"')])
        elif path.startswith("/status/"):
            status = int(path.rsplit("/", 1)[1])
            self._send(status, f"status {status}".encode())
        elif path.startswith("/empty/"):
            status = int(path.rsplit("/", 1)[1])
            self._send(status, b"", [("ETag", '"empty-1"')])
        elif path in ("/stall-headers", "/stall-upload"):
            time.sleep(ms / 1000)
            self._send(200, b"late")
        elif path == "/stall-body":
            self._head(int(query.get("status", "200")), [("Content-Length", "100")])
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(ms / 1000)
            self.wfile.write(b"y" * 90)
            self.wfile.flush()
        elif path == "/drop-body":
            self._head(200, [("Content-Length", "100")])
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path == "/trickle":
            total = int(query["bytes"])
            self._head(200, [("Content-Length", str(total))])
            for _ in range(total):
                time.sleep(ms / 1000)
                self.wfile.write(b"t")
                self.wfile.flush()
        elif path == "/raw-head":
            self.wfile.write(bytes.fromhex(query["line"]) + b"\r\nX-Raw: " + bytes.fromhex(query.get("header", "")) +
                             b"\r\nContent-Length: 2\r\n\r\nok")
            self.wfile.flush()
        elif path == "/large":
            total = int(query["bytes"])
            chunked = query.get("chunked") == "1"
            self._head(200, [("Transfer-Encoding", "chunked")] if chunked else [("Content-Length", str(total))])
            block = b"z" * (1 << 20)
            sent = 0
            try:
                while sent < total:
                    piece = block[: min(len(block), total - sent)]
                    if chunked:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    else:
                        self.wfile.write(piece)
                    sent += len(piece)
                if chunked:
                    self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except OSError:
                self.close_connection = True
        elif path == "/redirect":
            self._send(302, b"", [("Location", "/echo")])
        elif path == "/big-head":
            lines, size = int(query.get("lines", "1")), int(query.get("bytes", "1000"))
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                for i in range(lines):
                    self.wfile.write(b"X-Big-%d: %s\r\n" % (i, b"h" * size))
                self.wfile.write(b"Content-Length: 2\r\n\r\nok")
                self.wfile.flush()
            except OSError:
                self.close_connection = True
        elif path == "/early-hints":
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            self.wfile.flush()
            self._send(200, b"final", [("ETag", '"final-1"')])
        elif path == "/file":
            with open(query["path"], "rb") as f:
                data = f.read()
            block, pace = int(query.get("block", "65536")), int(query.get("pace_ms", "0"))
            stall = int(query.get("stall_ms", "0"))
            if stall and query.get("stall_once") == "1":
                with STALLED_LOCK:
                    if self.path in STALLED_ONCE:
                        stall = 0
                    STALLED_ONCE.add(self.path)
            self._head(200, [("Content-Length", str(len(data)))])
            try:
                for at in range(0, len(data), block):
                    self.wfile.write(data[at:at + block])
                    self.wfile.flush()
                    time.sleep((stall if at == 0 and stall else pace) / 1000)
            except OSError:
                self.close_connection = True
        else:
            self._send(404, b"no such path")

    def _handle(self):
        try:
            self._route()
        except (OSError, ssl.SSLError):
            self.close_connection = True

    do_GET = do_PUT = do_POST = do_DELETE = _handle


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, context):
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, address = self.socket.accept()
        # The handshake runs on the request's own thread, not on the accept loop.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            request.do_handshake()
        except (OSError, ssl.SSLError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    certdir = sys.argv[1]
    testca.make(certdir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(certdir, "server.pem"), os.path.join(certdir, "server.key"))
    server = Server(context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # until the test process goes away
    os._exit(0)


if __name__ == "__main__":
    main()
