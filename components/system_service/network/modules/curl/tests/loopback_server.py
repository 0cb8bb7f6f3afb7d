#!/usr/bin/env python3
"""HTTP and HTTPS servers on 127.0.0.1 for the curl client's tests.

Usage: loopback_server.py PKI_DIR PORTS_FILE

Starts, each on an ephemeral port:
  http       plain HTTP
  https      TLS with a certificate for 127.0.0.1 issued by the test CA
  wronghost  TLS with a certificate for wrong.example issued by the test CA
  untrusted  TLS with a certificate for 127.0.0.1 issued by another CA
  mtls       like https, and a client certificate issued by the test CA is required
and writes {"http": port, ...} to PORTS_FILE once all listen.

Paths:
  /echo...         200, JSON: method, path (with query), headers ([name, value] list), body_hex
  /status/N        status N
  /redirect/N      302 to /redirect/N-1; /redirect/0 echoes
  /slow/MS         waits MS milliseconds, then 200
  /binary          200, a body holding zero bytes, header "X-Test: one"
  /bytes/N         200, a body of N zero bytes with its Content-Length
  /chunked/N       200, a body of N zero bytes in chunks, no length declared
  /declared/N      200 with Content-Length N, then nothing for 30 s
  /drip/MS         200, a body of 1000 bytes announced, one byte every MS milliseconds
"""
import binascii
import json
import os
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    # A body of n zero bytes, written piece by piece; the client may hang up at any point.
    def stream(self, n, chunked):
        self.send_response(200)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(n))
        self.end_headers()
        piece = bytes(64 * 1024)
        while n > 0:
            part = piece[: min(n, len(piece))]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            else:
                self.wfile.write(part)
            n -= len(part)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def echo(self, body):
        out = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": binascii.hexlify(body).decode(),
        }
        self.reply(200, json.dumps(out).encode(), [("Content-Type", "application/json")])

    def handle_any(self):
        body = self.read_body()
        parts = self.path.split("?")[0].split("/")
        route = parts[1] if len(parts) > 1 else ""
        arg = parts[2] if len(parts) > 2 else ""
        if route == "status":
            self.reply(int(arg), ("status " + arg).encode())
        elif route == "redirect":
            n = int(arg)
            if n == 0:
                self.echo(body)
            else:
                self.reply(302, b"", [("Location", "/redirect/%d" % (n - 1))])
        elif route == "slow":
            time.sleep(int(arg) / 1000.0)
            self.reply(200, b"slow")
        elif route == "binary":
            self.reply(200, b"a\x00b\x00\xff", [("X-Test", "one")])
        elif route == "bytes":
            self.stream(int(arg), chunked=False)
        elif route == "chunked":
            self.stream(int(arg), chunked=True)
        elif route == "declared":
            self.send_response(200)
            self.send_header("Content-Length", arg)
            self.end_headers()
            time.sleep(30)
        elif route == "drip":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            for _ in range(1000):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(int(arg) / 1000.0)
        else:
            self.echo(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        pass  # refused handshakes are part of the tests


def serve(pki, cert=None, require_client=False):
    server = Server(("127.0.0.1", 0), Handler)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(pki, cert + ".pem"), os.path.join(pki, cert + ".key"))
        if require_client:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(os.path.join(pki, "ca.pem"))
        # the handshake happens in the connection's own thread, on its first read
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    pki, ports_file = sys.argv[1], sys.argv[2]
    ports = {
        "http": serve(pki),
        "https": serve(pki, "server"),
        "wronghost": serve(pki, "wronghost"),
        "untrusted": serve(pki, "untrusted"),
        "mtls": serve(pki, "server", require_client=True),
    }
    tmp = ports_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.rename(tmp, ports_file)
    threading.Event().wait()


if __name__ == "__main__":
    main()
