#!/usr/bin/env python3
"""HTTPS (or HTTP) peer of the firmware-download tests and benchmark.

Serves the files of --root under /files/, and scripted answers:
  /status/<code>          that status, with a short body
  /stall/<n>              announces 2n bytes, sends n, then nothing until closed
  /early/<n>              announces 2n bytes, sends n and closes
  /more/<n>               announces n bytes, sends 2n and closes
  /chunked/<n>            n bytes, chunked, no Content-Length
  /big/<n>                announces n bytes, sends none and closes
  /hops/<k>/<path>        k redirects (k >= 1), the last to /<path>
  /loop                   redirects to itself
  /tohttp/<path>          redirects to http://<same host and port>/<path>
  /auth/<path>            /<path> for the Basic user and password of --auth, else 401
Prints "port <n>" on standard output once it listens; every request line
(path and whether an Authorization header came) goes to --log.
"""
import argparse
import base64
import http.server
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def note(self):
        if self.server.log:
            with self.server.lock, open(self.server.log, "a") as f:
                f.write("%s auth=%s\n" % (self.path, "yes" if self.headers.get("Authorization") else "no"))

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def raw(self, announced, body, linger=0.0):
        self.send_response(200)
        if announced is not None:
            self.send_header("Content-Length", str(announced))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if linger:
            time.sleep(linger)
        self.close_connection = True

    def redirect(self, where):
        self.answer(302, b"moved\n", [("Location", where)])

    def files(self, rel):
        path = os.path.join(self.server.root, rel)
        if ".." in rel.split("/") or not os.path.isfile(path):
            return self.answer(404, b"not found\n")
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                block = f.read(256 * 1024)
                if not block:
                    break
                self.wfile.write(block)
        self.close_connection = True

    def do_GET(self):
        self.note()
        parts = self.path.lstrip("/").split("/")
        if parts[0] == "auth":
            want = "Basic " + base64.b64encode(self.server.auth.encode()).decode()
            if not self.server.auth or self.headers.get("Authorization") != want:
                return self.answer(401, b"who?\n", [("WWW-Authenticate", 'Basic realm="fw"')])
            parts = parts[1:] or [""]
        kind, rest = parts[0], parts[1:]
        n = int(rest[0]) if rest and rest[0].isdigit() else 0
        if kind == "files":
            return self.files("/".join(rest))
        if kind == "status":
            return self.answer(n, b"status\n")
        if kind == "stall":
            return self.raw(2 * n, b"s" * n, linger=60)
        if kind == "early":
            return self.raw(2 * n, b"e" * n)
        if kind == "more":
            return self.raw(n, b"m" * (2 * n))
        if kind == "big":
            return self.raw(n, b"")
        if kind == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (n, b"c" * n))
            self.close_connection = True
            return
        if kind == "hops":
            if n > 1:
                return self.redirect("/hops/%d/%s" % (n - 1, "/".join(rest[1:])))
            return self.redirect("/" + "/".join(rest[1:]))
        if kind == "loop":
            return self.redirect("/loop")
        if kind == "tohttp":
            host = self.headers.get("Host", "127.0.0.1")
            return self.redirect("http://%s/%s" % (host, "/".join(rest)))
        return self.answer(404, b"not found\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up (refused certificates, stopped transfers)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--root", default=".")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log")
    ap.add_argument("--auth", default="", help="user:password that /auth/ wants")
    args = ap.parse_args()
    server = Server((args.address, args.port), Handler)
    server.root = args.root
    server.log = args.log
    server.auth = args.auth
    server.lock = threading.Lock()
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("port %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
