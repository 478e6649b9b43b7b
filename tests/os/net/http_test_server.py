#!/usr/bin/env python3
"""Scripted HTTP/1.1 server for the network client's tests (standard library only).

Usage: http_test_server.py --ready FILE --log FILE [--tls-dir DIR]

Listens on free loopback ports, writes "name port" lines to the ready file
(plain, and with --tls-dir also tls, wrongname, expired, unknownca) and then
serves until killed. Every request is appended to the log file as one JSON
line: connection number, request line, headers and body, so tests can check
the exact bytes the client sent and how connections were reused.

With --tls-dir a test CA and certificates are made there with the openssl
tool: ca.pem (trusted by the client through SSL_CERT_FILE), a good leaf for
"localhost" and 127.0.0.1, one for another name, an expired one, and one
signed by a CA the client does not know.

Paths (query values are decimal):
  /sized?n=N[&close_after=1]  N body bytes with Content-Length (then close the idle connection;
                              close_after=notify also sends the TLS close notice first)
  /chunked?n=N&piece=K        N bytes in chunks of K
  /until-close?n=N            N bytes, no length, connection closed after
  /http10?n=N                 an HTTP/1.0 answer with a length
  /echo                       the request head and body, verbatim
  /redirect?left=K&code=C     K more redirects (Location relative), then /echo
  /to?url=U&code=C            one redirect to U
  /status?code=C              an empty answer with that status
  /interim?n=N                "100 Continue" and then N bytes
  /stall-head                 a head promising 10 bytes, then silence
  /stall                      no answer at all
  /drop                       the connection closed without an answer
  /bad-chunk                  a chunked body with a malformed size
  /cut?n=N                    promises N bytes, sends half, closes
  /big?n=N                    N bytes of a repeating pattern (fast path for benchmarks)
"""

import argparse
import itertools
import json
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

LOG_LOCK = threading.Lock()
CONNECTIONS = itertools.count(1)
PATTERN = bytes(range(256)) * 4096  # 1 MiB


def pattern_bytes(n):
    out = bytearray()
    while len(out) < n:
        out += PATTERN[: n - len(out)]
    return bytes(out)


def openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(cwd, name):
    openssl(["ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name + ".key"], cwd)
    openssl(["req", "-x509", "-new", "-key", name + ".key", "-subj", "/CN=" + name,
             "-days", "30", "-out", name + ".pem"], cwd)


def make_leaf(cwd, name, ca, san, days):
    openssl(["ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name + ".key"], cwd)
    openssl(["req", "-new", "-key", name + ".key", "-subj", "/CN=leaf", "-out", name + ".csr"], cwd)
    with open(os.path.join(cwd, name + ".ext"), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=%s\n" % san)
    openssl(["x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
             "-CAcreateserial", "-days", str(days), "-extfile", name + ".ext", "-out", name + ".pem"], cwd)


def make_certificates(folder):
    os.makedirs(folder, exist_ok=True)
    make_ca(folder, "ca")
    make_ca(folder, "otherca")
    good = "DNS:localhost,IP:127.0.0.1"
    make_leaf(folder, "good", "ca", good, 30)
    make_leaf(folder, "wrongname", "ca", "DNS:wrong.example", 30)
    make_leaf(folder, "expired", "ca", good, -1)
    make_leaf(folder, "unknownca", "otherca", good, 30)


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.conn_id = next(CONNECTIONS)
        self.buffer = b""
        self.sock = self.request
        if self.server.tls_context is not None:
            try:
                self.sock = self.server.tls_context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError):
                self.sock = None

    def read_more(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        self.buffer += data

    def read_request(self):
        while b"\r\n\r\n" not in self.buffer:
            self.read_more()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = []
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append([name, value.strip()])
            if name.lower() == "content-length":
                length = int(value.strip())
        while len(self.buffer) < length:
            self.read_more()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return lines[0], headers, body, head + b"\r\n\r\n" + body

    def log(self, request_line, headers, body):
        entry = {"conn": self.conn_id, "line": request_line, "headers": headers,
                 "body": body.decode("latin-1")}
        with LOG_LOCK, open(self.server.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def send_close_notice(self):
        # unwrap() sends the notice and then waits for the client's, which a
        # parked connection never sends: the short time limit ends the wait.
        try:
            self.sock.settimeout(0.2)
            self.sock.unwrap()
        except (OSError, ssl.SSLError, ValueError):
            pass

    def send(self, data):
        self.sock.sendall(data)

    def answer(self, status, body=b"", extra=(), version="HTTP/1.1"):
        head = "%s %d X\r\nContent-Length: %d\r\n" % (version, status, len(body))
        for line in extra:
            head += line + "\r\n"
        self.send(head.encode() + b"\r\n" + body)

    def handle(self):
        if self.sock is None:
            return
        try:
            while True:
                request_line, headers, body, raw = self.read_request()
                self.log(request_line, headers, body)
                if not self.serve(request_line, raw):
                    break
        except (ConnectionError, OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def serve(self, request_line, raw):
        """Answers one request; False when the connection must end."""
        method, target, _ = request_line.split(" ", 2)
        url = urllib.parse.urlsplit(target)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        n = int(q.get("n", "0"))
        path = url.path
        if path == "/sized":
            self.answer(200, pattern_bytes(n))
            if q.get("close_after"):
                time.sleep(0.05)
                if q["close_after"] == "notify" and isinstance(self.sock, ssl.SSLSocket):
                    self.send_close_notice()
                return False
            return True
        if path == "/big":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n)
            view = memoryview(PATTERN)
            left = n
            while left:
                take = min(left, len(PATTERN))
                self.send(view[:take])
                left -= take
            return True
        if path == "/chunked":
            piece = max(1, int(q.get("piece", "1000")))
            data = pattern_bytes(n)
            out = [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"]
            for i in range(0, len(data), piece):
                part = data[i:i + piece]
                out.append(b"%x;ext=1\r\n" % len(part) + part + b"\r\n")
            out.append(b"0\r\nTrailer-Field: 1\r\n\r\n")
            self.send(b"".join(out))
            return True
        if path == "/until-close":
            self.send(b"HTTP/1.1 200 OK\r\n\r\n" + pattern_bytes(n))
            return False
        if path == "/http10":
            self.answer(200, pattern_bytes(n), version="HTTP/1.0")
            return True
        if path == "/echo":
            self.answer(200, raw)
            return True
        if path == "/redirect":
            left = int(q.get("left", "0"))
            code = int(q.get("code", "302"))
            if left <= 0:
                self.answer(200, raw)
            else:
                self.answer(code, b"", ["Location: redirect?left=%d&code=%d" % (left - 1, code)])
            return True
        if path == "/to":
            self.answer(int(q.get("code", "302")), b"", ["Location: " + q["url"]])
            return True
        if path == "/status":
            code = int(q.get("code", "200"))
            if code in (204, 304):
                self.send(b"HTTP/1.1 %d X\r\n\r\n" % code)
            else:
                self.answer(code, b"status")
            return True
        if path == "/interim":
            self.send(b"HTTP/1.1 100 Continue\r\n\r\n")
            time.sleep(0.02)
            self.answer(200, pattern_bytes(n))
            return True
        if path == "/stall-head":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")
            time.sleep(30)
            return False
        if path == "/stall":
            time.sleep(30)
            return False
        if path == "/drop":
            return False
        if path == "/bad-chunk":
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n")
            return False
        if path == "/raw":
            # The answer exactly as given (latin-1), then the connection ends.
            self.send(q.get("head", "").encode("latin-1"))
            return False
        if path == "/long-head":
            self.send(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * n + b"\r\nContent-Length: 2\r\n\r\nok")
            return True
        if path == "/endless-head":
            self.send(b"HTTP/1.1 200 OK\r\n")
            line = b"X-More: " + b"m" * 1000 + b"\r\n"
            while True:
                self.send(line * 64)
        if path == "/cut":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n + pattern_bytes(n // 2))
            return False
        self.answer(404, b"no such path")
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def serve(tls_context, log_path):
    server = Server(("127.0.0.1", 0), Handler)
    server.tls_context = tls_context
    server.log_path = log_path
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def tls_context(folder, leaf):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(folder, leaf + ".pem"), os.path.join(folder, leaf + ".key"))
    return ctx


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ready", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls-dir")
    args = parser.parse_args()
    ports = {"plain": serve(None, args.log)}
    if args.tls_dir:
        make_certificates(args.tls_dir)
        for leaf in ("good", "wrongname", "expired", "unknownca"):
            ports["tls" if leaf == "good" else leaf] = serve(tls_context(args.tls_dir, leaf), args.log)
    tmp = args.ready + ".tmp"
    with open(tmp, "w") as f:
        for name, port in ports.items():
            f.write("%s %d\n" % (name, port))
    os.rename(tmp, args.ready)
    # Ends with the test program that started it, however that one ends.
    parent = os.getppid()
    while parent != 1 and os.getppid() == parent:
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
