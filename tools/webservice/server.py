#!/usr/bin/env python3
"""Stand-in for the maker's web service of Tolvar Studio, for tests and local runs: it serves
the content tree the hub downloads from and accepts the hub's uploads (crash records, reports
and telemetry). Standard library only.

    python3 tools/webservice/server.py --root DIR [--generate] [--port 18780]
        [--tls-port 18781] [--wrong-tls-port 18782] [--token T] [--log FILE] [--faults FILE]

It serves, on loopback only, over HTTP/1.1 with keep-alive, plain and TLS:
  GET  any file of the content tree (catalogs, ".sig" files, packs, previews,
       "hub/<platform>/<version>" update files); "releases_source.jxt" and its ".sig"
       need the bearer token
  POST /v1/download            JxDownloadRequest -> 200 and the pack's absolute URL as text,
                               403 wrong or missing token, 404 unknown pack, 400 malformed
  PUT or POST /v1/crashes/<id> and /v1/crashes/<id>/log   crash record and its log tail
  POST /v1/reports             ".jxreport" bundle
  POST /v1/events              "JXTL" telemetry batch
Uploads are checked (bearer token: 403; "X-Content-SHA512" where the hub sends it: 400 when
missing or wrong; the document's own form: 400; size: 413) and stored under
<root>/received/{crashes,reports,events}/.
Fault injection per path comes from --faults FILE (re-read on every request) and from the
control endpoint /_control/faults; see README.md for the fault keys.
"""

import argparse
import base64
import binascii
import collections
import email.utils
import fnmatch
import hashlib
import json
import mmap
import os
import re
import secrets
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import jxtext  # noqa: E402
import tlscerts  # noqa: E402

# The development access token used when neither --token nor JX_ACCESS_TOKEN is given.
DEV_TOKEN = "tolvar-studio-development-token-0123456789abcdef0123456789abcdef"
assert len(DEV_TOKEN) == 64

DEFAULT_PORT = 18780
DEFAULT_TLS_PORT = 18781
DEFAULT_WRONG_TLS_PORT = 18782

MAX_BODY = 64 * 1024 * 1024
MAX_DOWNLOAD_REQUEST = 64 * 1024
MAX_CRASH_RECORD = 4 * 1024 * 1024
MAX_CRASH_LOG = 16 * 1024 * 1024
MAX_REPORT = 48 * 1024 * 1024
MAX_EVENTS = 262144
LOG_BODY_INLINE = 4096
SEND_PIECE = 256 * 1024


def _filler(n):
    """n bytes that follow a body where a fault makes it longer than it is."""
    return b"\xa5" * n

AUTH_PATHS = ("/releases_source.jxt", "/releases_source.jxt.sig")
CONTENT_TYPES = {".jxt": "text/plain; charset=utf-8", ".sig": "text/plain; charset=utf-8",
                 ".zip": "application/zip", ".png": "image/png", ".pem": "application/x-pem-file",
                 ".json": "application/json", ".html": "text/html; charset=utf-8"}
HOP_RE = re.compile(r"^_hop-(\d+)-(\d+)-(.*)$")
HOST_RE = re.compile(r"^[A-Za-z0-9.-]{1,253}$|^\[[0-9A-Fa-f:.]+\]$")
_current = threading.local()  # the connection id of the connection a thread serves


def _normalise_faults(data):
    """Faults as a list of dicts with a "path" pattern. Accepts a list of specs, a dict
    {"faults": [...]}, or a dict {pattern: spec}."""
    if data is None:
        return []
    if isinstance(data, dict) and "faults" in data:
        data = data["faults"]
    if isinstance(data, dict):
        data = [dict(spec, path=pattern) for pattern, spec in data.items()]
    if not isinstance(data, list) or not all(isinstance(s, dict) and "path" in s for s in data):
        raise ValueError("faults must be a list of objects with a \"path\"")
    return data


def validate_batch(data):
    """True when `data` is an acceptable "JXTL" telemetry batch."""
    n = len(data)
    if n < 52 or n > 262144 or data[:4] != b"JXTL":
        return False
    version, build_kind, code = struct.unpack_from("<HBB", data, 4)
    count, reserved = struct.unpack_from("<HH", data, 48)
    if version != 1 or build_kind > 2 or code > 4 or reserved != 0 or count > 4096:
        return False
    pos = 52
    for _ in range(count):
        if pos + 8 > n:
            return False
        _kind, length = struct.unpack_from("<HH", data, pos)
        if length > 4096 or pos + 8 + length > n:
            return False
        pos += 8 + length
    return pos == n


class Service:
    """The shared state of all listeners: content root, token, faults, request log."""

    def __init__(self, root, token=None, log_path=None, faults_path=None, host="127.0.0.1",
                 idle_timeout=60.0, plain_tickets=False, verbose=False):
        self.root = os.path.abspath(root)
        self.token = token if token is not None else (os.environ.get("JX_ACCESS_TOKEN") or DEV_TOKEN)
        self.log_path = log_path
        self.faults_path = faults_path
        self.host = host
        self.idle_timeout = idle_timeout
        self.plain_tickets = plain_tickets
        self.verbose = verbose
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.control_faults = []
        self.fault_counts = collections.Counter()
        self.chains = {}
        self.log = collections.deque(maxlen=10000)
        self.seq = 0
        self.conn_seq = 0
        self.conns = set()
        self.servers = []
        self.threads = []
        self.ports = {}
        self.events_seq = 0
        # "hold" faults wait for a release or a new fault list; a release lasts
        # until the next fault list, so a request that arrives after it passes.
        self.fault_lists = 0
        self.holds_released = False
        self.held = 0
        self.released = threading.Condition()

    # ---- listeners ---------------------------------------------------------------------

    def _ssl_context(self, name):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        tls_dir = os.path.join(self.root, "tls")
        ctx.load_cert_chain(os.path.join(tls_dir, name + ".pem"), os.path.join(tls_dir, name + ".key"))
        return ctx

    def _listen(self, kind, port, ctx):
        server = _Server((self.host, port), self, ctx, kind, socket.AF_INET)
        port = server.server_address[1]
        servers = [server]
        if self.host == "127.0.0.1" and socket.has_ipv6:
            try:  # so that "localhost" works for clients that try ::1 first
                servers.append(_Server(("::1", port), self, ctx, kind, socket.AF_INET6))
            except OSError:
                pass
        for s in servers:
            t = threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1},
                                 name="webservice-%s" % kind, daemon=True)
            t.start()
            self.servers.append(s)
            self.threads.append(t)
        self.ports[kind] = port
        return port

    def start(self, port=0, tls_port=0, wrong_tls_port=0, tls=True):
        """Binds the listeners (0 picks a free port) and serves them on threads."""
        self._listen("http", port, None)
        if tls:
            tls_dir = os.path.join(self.root, "tls")
            if not tlscerts.present(tls_dir):
                tlscerts.generate(tls_dir)
            self._listen("https", tls_port, self._ssl_context("server"))
            self._listen("https-wrong-name", wrong_tls_port, self._ssl_context("wrong"))
        return self

    def stop(self):
        self.stopping.set()
        stoppers = [threading.Thread(target=s.shutdown) for s in self.servers]
        for t in stoppers:
            t.start()
        for t in stoppers:
            t.join()
        for s in self.servers:
            s.server_close()
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    @property
    def base(self):
        return "http://%s:%d" % (self.host, self.ports["http"])

    @property
    def tls_base(self):
        return "https://localhost:%d" % self.ports["https"] if "https" in self.ports else None

    @property
    def wrong_name_base(self):
        port = self.ports.get("https-wrong-name")
        return "https://localhost:%d" % port if port else None

    @property
    def ca_file(self):
        return os.path.join(self.root, "tls", "ca.pem")

    # ---- faults ------------------------------------------------------------------------

    def set_faults(self, data):
        faults = _normalise_faults(data)
        with self.lock:
            self.control_faults = faults
            self.fault_counts.clear()
        with self.released:
            self.fault_lists += 1
            self.holds_released = False
            self.released.notify_all()
        return faults

    def release_held(self):
        """Lets the requests held by a "hold" fault go on, and later ones pass."""
        with self.released:
            self.holds_released = True
            self.released.notify_all()

    def hold(self):
        """Waits for a release or a new fault list; False when the service stops first."""
        with self.released:
            faults = self.fault_lists
            self.held += 1
            while not self.holds_released and self.fault_lists == faults and not self.stopping.is_set():
                self.released.wait(0.1)
            self.held -= 1
        return not self.stopping.is_set()

    def file_faults(self):
        if not self.faults_path or not os.path.exists(self.faults_path):
            return []
        try:
            with open(self.faults_path) as f:
                text = f.read()
            return _normalise_faults(json.loads(text)) if text.strip() else []
        except (OSError, ValueError) as e:
            print("webservice: ignoring faults file %s: %s" % (self.faults_path, e),
                  file=sys.stderr)
            return []

    def match_fault(self, method, path):
        """The first fault whose path pattern (and method) matches; counts its uses."""
        candidates = [("control", f) for f in self.control_faults] + \
                     [("file", f) for f in self.file_faults()]
        for source, spec in candidates:
            if not fnmatch.fnmatchcase(path, spec["path"]):
                continue
            if spec.get("method") and spec["method"].upper() != method:
                continue
            key = source + json.dumps(spec, sort_keys=True)
            skip = int(spec.get("skip", 0))
            with self.lock:
                used = self.fault_counts[key]
                if "times" in spec and used >= skip + int(spec["times"]):
                    continue
                self.fault_counts[key] += 1
            if used < skip:
                continue
            return spec
        return None

    def new_chain(self, spec):
        with self.lock:
            chain = len(self.chains) + 1
            self.chains[chain] = spec
        return chain

    # ---- bookkeeping -------------------------------------------------------------------

    def track_conn(self, sock):
        with self.lock:
            self.conns.add(sock)

    def new_conn_id(self):
        with self.lock:
            self.conn_seq += 1
            return self.conn_seq

    def drop_conn(self, sock):
        with self.lock:
            self.conns.discard(sock)

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.log.append(entry)
            if self.log_path:
                with open(self.log_path, "a") as f:
                    f.write(json.dumps(entry, sort_keys=True) + "\n")
        if self.verbose:
            print("%s %s -> %s" % (entry["method"], entry["path"], entry["status"]),
                  file=sys.stderr)

    def entries(self, since=0):
        with self.lock:
            return [e for e in self.log if e["seq"] > since]

    def clear_log(self):
        with self.lock:
            self.log.clear()

    def index(self):
        try:
            with open(os.path.join(self.root, "_index.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def store(self, kind, name, data):
        folder = os.path.join(self.root, "received", kind)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        tmp = "%s.tmp-%s" % (path, secrets.token_hex(4))
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        return path


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    # The hub opens eight connections in its first frame; Python's default queue of 5 makes
    # the overflow wait a second for the kernel's SYN retry.
    request_queue_size = 128

    def __init__(self, address, service, ssl_ctx, kind, family):
        self.address_family = family
        self.service = service
        self.ssl_ctx = ssl_ctx
        self.kind = kind
        super().__init__(address, _Handler)

    def server_bind(self):
        # Skips HTTPServer's getfqdn(), which may wait on name lookups.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        svc = self.service
        svc.track_conn(request)
        _current.conn_id = svc.new_conn_id()
        try:
            if self.ssl_ctx is None:
                self.RequestHandlerClass(request, client_address, self)
                return
            request.settimeout(10)
            try:
                wrapped = self.ssl_ctx.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            svc.track_conn(wrapped)
            try:
                self.RequestHandlerClass(wrapped, client_address, self)
            finally:
                svc.drop_conn(wrapped)
                try:
                    wrapped.close()
                except OSError:
                    pass
        finally:
            svc.drop_conn(request)

    def handle_error(self, request, client_address):
        if self.service.verbose:
            super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tolvar-standin/1.0"

    def setup(self):
        self.timeout = self.server.service.idle_timeout
        super().setup()
        self.svc = self.server.service
        self.conn_id = getattr(_current, "conn_id", 0)
        self.conn_requests = 0

    def log_message(self, fmt, *args):
        if self.server.service.verbose:
            sys.stderr.write("webservice: " + (fmt % args) + "\n")

    def do_GET(self):
        self.dispatch()

    do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    # ---- request ---------------------------------------------------------------------

    def _read_body(self):
        """The request body, or None after answering 413/400 (connection closed)."""
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            out = bytearray()
            while True:
                line = self.rfile.readline(1024)
                try:
                    size = int(line.split(b";")[0].strip() or b"x", 16)
                except ValueError:
                    return None
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                if len(out) + size > MAX_BODY:
                    return None
                out += self.rfile.read(size)
                self.rfile.readline(1024)
        length = self.headers.get("Content-Length")
        if not length:
            return b""
        try:
            length = int(length)
        except ValueError:
            return None
        if length < 0 or length > MAX_BODY:
            return None
        return self.rfile.read(length)

    def _auth(self):
        value = self.headers.get("Authorization")
        if value is None:
            return "none"
        return "ok" if value == "Bearer " + self.svc.token else "bad"

    def _entry(self, body):
        headers = []
        for name, value in self.headers.items():
            if name.lower() == "authorization":
                value = "<%s>" % ("the expected bearer token" if value == "Bearer " + self.svc.token
                                  else "wrong credential, %d characters" % len(value))
            headers.append([name, value])
        entry = {"time": round(time.time(), 3), "conn": self.conn_id,
                 "conn_request": self.conn_requests, "listener": self.server.kind,
                 "port": self.server.server_address[1], "method": self.command,
                 "path": self.path, "version": self.request_version, "headers": headers,
                 "auth": self._auth(), "body_size": len(body),
                 "body_sha512": hashlib.sha512(body).hexdigest(), "status": None,
                 "fault": None}
        if len(body) <= LOG_BODY_INLINE:
            entry["body_b64"] = base64.b64encode(body).decode("ascii")
        return entry

    def dispatch(self):
        self.conn_requests += 1
        self.fault = None
        self.status = None
        self.sent = 0
        started = time.time()
        body = self._read_body()
        if body is None:
            self.close_connection = True
            self._send(413, [("Content-Type", "text/plain")], b"request body refused\n")
            self.svc.record(dict(self._entry(b""), status=413, ms=0))
            return
        entry = self._entry(body)
        raw_path, _, query = self.path.partition("?")
        path = re.sub("/+", "/", unquote(raw_path)) or "/"
        if path.startswith("/_control/"):
            self._control(path, query, body)
            return
        try:
            self._serve(path, query, body)
        finally:
            entry["status"] = self.status
            entry["fault"] = self.fault
            entry["sent_bytes"] = self.sent
            entry["ms"] = int((time.time() - started) * 1000)
            self.svc.record(entry)

    def _serve(self, path, query, body):
        folder, _, leaf = path.rpartition("/")
        hop = HOP_RE.match(leaf)
        if hop:
            chain, remaining, rest = int(hop.group(1)), int(hop.group(2)), hop.group(3)
            spec = self.svc.chains.get(chain)
            if spec is None:
                self._send(404, [("Content-Type", "text/plain")], b"unknown redirect chain\n")
                return
            self.fault = spec
            if remaining > 0:
                self._redirect(spec, folder, rest, chain, remaining - 1, query)
                return
            path = folder + "/" + rest
            spec = {k: v for k, v in spec.items() if not k.startswith("redirect")}
        else:
            spec = self.svc.match_fault(self.command, path)
            self.fault = spec
            if spec and int(spec.get("redirect", 0)) > 0:
                chain = self.svc.new_chain(spec)
                self._redirect(spec, folder, leaf, chain, int(spec["redirect"]) - 1, query)
                return
        spec = spec or {}
        if spec.get("hold") and "stall_after" not in spec and not self.svc.hold():
            self.close_connection = True
            return
        if spec.get("delay"):
            if self.svc.stopping.wait(float(spec["delay"])):
                self.close_connection = True
                return
        if spec.get("close") or spec.get("reset"):
            self.close_connection = True
            if spec.get("reset"):
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
            return
        if "status" in spec:
            headers = [("Content-Type", "text/plain; charset=utf-8")]
            headers += [tuple(h) for h in spec.get("headers", {}).items()]
            self._send(int(spec["status"]), headers, spec.get("body", "").encode("utf-8"))
            return
        status, headers, out = self._route(path, query, body)
        self._send(status, headers, out)

    def _redirect(self, spec, folder, leaf, chain, remaining, query):
        codes = spec.get("redirect_code", 302)
        hop_index = int(spec["redirect"]) - 1 - remaining
        code = codes[hop_index % len(codes)] if isinstance(codes, list) else int(codes)
        target_leaf = "_hop-%d-%d-%s" % (chain, remaining, leaf)
        target_path = folder + "/" + target_leaf
        if query:
            target_leaf += "?" + query
            target_path += "?" + query
        form = spec.get("redirect_form", "absolute")
        scheme = spec.get("redirect_scheme") or ("https" if self.server.ssl_ctx else "http")
        port = self.svc.ports["https" if scheme == "https" else "http"]
        host = spec.get("redirect_host") or self._host()
        if form == "path":
            location = target_path
        elif form == "relative":
            location = target_leaf
        elif form == "scheme-relative":
            location = "//%s:%d%s" % (host, port, target_path)
        else:
            location = "%s://%s:%d%s" % (scheme, host, port, target_path)
        self._send(code, [("Location", location), ("Content-Type", "text/plain")],
                   ("redirect to %s\n" % location).encode("utf-8"))

    def _host(self):
        host = (self.headers.get("Host") or "").strip()
        if host.startswith("["):
            host = host[:host.find("]") + 1]
        else:
            host = host.split(":")[0]
        return host if HOST_RE.match(host) else self.svc.host

    # ---- routes ------------------------------------------------------------------------

    def _route(self, path, query, body):
        text = [("Content-Type", "text/plain; charset=utf-8")]
        if path == "/v1/download":
            if self.command != "POST":
                return 405, text + [("Allow", "POST")], b"use POST\n"
            return self._download(body)
        m = re.match(r"^/v1/crashes/([^/]*)(/log)?$", path)
        if m:
            if self.command not in ("PUT", "POST"):
                return 405, text + [("Allow", "PUT, POST")], b"use PUT\n"
            return self._crash(m.group(1), bool(m.group(2)), body)
        if path in ("/v1/reports", "/v1/events"):
            if self.command != "POST":
                return 405, text + [("Allow", "POST")], b"use POST\n"
            return self._report(body) if path == "/v1/reports" else self._events(body)
        if path.startswith("/v1/"):
            return 404, text, b"no such endpoint\n"
        if self.command not in ("GET", "HEAD"):
            return 405, text + [("Allow", "GET, HEAD")], b"read-only path\n"
        return self._file(path)

    def _file(self, path):
        text = [("Content-Type", "text/plain; charset=utf-8")]
        if path == "/":
            return 200, text, b"Tolvar Studio stand-in web service\n"
        parts = [p for p in path.split("/") if p]
        hidden = any(p in (".", "..") or p.startswith((".", "_")) for p in parts)
        if hidden or parts[0] == "received" or (parts[0] == "tls" and parts[1:] != ["ca.pem"]):
            return 404, text, b"not found\n"
        if path in AUTH_PATHS and self._auth() != "ok":
            return 403, text, b"the source catalog needs a valid bearer token\n"
        full = os.path.join(self.svc.root, *parts)
        if not os.path.isfile(full):
            return 404, text, b"not found\n"
        with open(full, "rb") as f:
            if os.fstat(f.fileno()).st_size > 16 * 1024 * 1024:
                data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)  # large packs
            else:
                data = f.read()
        ext = os.path.splitext(full)[1]
        if parts[0] == "hub" and parts[-1] == "latest" or parts == ["changelog"]:
            ctype = CONTENT_TYPES[".html"]
        else:
            ctype = CONTENT_TYPES.get(ext, "application/octet-stream")
        return 200, [("Content-Type", ctype)], data

    def _download(self, body):
        text = [("Content-Type", "text/plain; charset=utf-8")]
        if self._auth() != "ok":
            return 403, text, b"refused: missing or wrong bearer token\n"
        if len(body) > MAX_DOWNLOAD_REQUEST:
            return 413, text, b"request too large\n"
        try:
            _version, req = jxtext.read(body.decode("utf-8"), "JxDownloadRequest")
        except (UnicodeDecodeError, jxtext.ParseError) as e:
            return 400, text, ("malformed JxDownloadRequest: %s\n" % e).encode("utf-8")
        if not re.match(r"^[0-9a-f]{16}$", req["machine_id"]):
            return 400, text, b"machine_id must be 16 lower-case hexadecimal digits\n"
        index = self.svc.index()
        if req["component"]:
            key = "%s|%s|%s|%s" % (req["edition"] or "binary", req["platform"], req["version"],
                                   req["component"])
            rel = index.get("components", {}).get(key)
        elif req["template"]:
            key = "%s|%s|%d" % (req["version"], req["template"], req["revision"])
            rel = index.get("templates", {}).get(key)
        else:
            return 400, text, b"JxDownloadRequest names neither a component nor a template\n"
        if not rel:
            return 404, text, ("no pack for %s\n" % key).encode("utf-8")
        scheme = "https" if self.server.ssl_ctx else "http"
        host = self._host()
        if ":" in host and not host.startswith("["):
            host = "[%s]" % host
        url = "%s://%s:%d/%s" % (scheme, host, self.server.server_address[1], rel)
        if not self.svc.plain_tickets:
            url += "?ticket=" + secrets.token_hex(8)
        return 200, text, (url + "\n").encode("utf-8")

    def _digest_check(self, body, required):
        """None when the "X-Content-SHA512" header is acceptable, else the 400 answer."""
        value = self.headers.get("X-Content-SHA512")
        if value is None:
            if required:
                return (400, [("Content-Type", "text/plain")], b"X-Content-SHA512 missing\n")
            return None
        if value != hashlib.sha512(body).hexdigest():
            return (400, [("Content-Type", "text/plain")],
                    b"X-Content-SHA512 does not match the body\n")
        return None

    def _crash(self, record_id, is_log, body):
        text = [("Content-Type", "text/plain; charset=utf-8")]
        if self._auth() != "ok":
            return 403, text, b"refused: missing or wrong bearer token\n"
        bad = self._digest_check(body, True)
        if bad:
            return bad
        if not re.match(r"^[0-9a-f]{32}$", record_id):
            return 400, text, b"the record id must be 32 lower-case hexadecimal digits\n"
        if is_log:
            if len(body) > MAX_CRASH_LOG:
                return 413, text, b"log too large\n"
            self.svc.store("crashes", record_id + ".log", body)
            return 201, text, b"log stored\n"
        if len(body) > MAX_CRASH_RECORD or not body:
            return 413, text, b"record too large or empty\n"
        lines = body.split(b"\n", 2)
        if len(lines) < 3 or lines[0] != b"jxcrash 1" or lines[1] != b"id " + record_id.encode():
            return 400, text, b"not a crash record of this id\n"
        self.svc.store("crashes", record_id + ".jxcrash", body)
        return 201, text, b"record stored\n"

    def _report(self, body):
        text = [("Content-Type", "text/plain; charset=utf-8")]
        if self._auth() != "ok":
            return 403, text, b"refused: missing or wrong bearer token\n"
        bad = self._digest_check(body, True)
        if bad:
            return bad
        if len(body) > MAX_REPORT:
            return 413, text, b"report too large\n"
        m = re.match(rb"^jxreport 1\nid ([0-9a-f]{32})\n", body)
        if not m or not body.endswith(b"\nend\n"):
            return 400, text, b"not a jxreport 1 bundle\n"
        self.svc.store("reports", m.group(1).decode() + ".jxreport", body)
        return 201, text, b"report stored\n"

    def _events(self, body):
        text = [("Content-Type", "text/plain; charset=utf-8")]
        if self._auth() != "ok":
            return 403, text, b"refused: missing or wrong bearer token\n"
        bad = self._digest_check(body, False)
        if bad:
            return bad
        if len(body) > MAX_EVENTS:
            return 413, text, b"batch too large\n"
        if not validate_batch(body):
            return 400, text, b"not a valid JXTL batch\n"
        with self.svc.lock:
            self.svc.events_seq += 1
            seq = self.svc.events_seq
        name = "%06d-%s.tlm" % (seq, hashlib.sha512(body).hexdigest()[:16])
        self.svc.store("events", name, body)
        return 200, text, b"batch stored\n"

    # ---- control -----------------------------------------------------------------------

    def _control(self, path, query, body):
        if not (self.client_address[0].startswith("127.") or self.client_address[0] == "::1"):
            self._send(403, [("Content-Type", "text/plain")], b"loopback only\n")
            return
        result = None
        status = 200
        try:
            if path == "/_control/health":
                result = {"ok": True, "base": self.svc.base, "tls_base": self.svc.tls_base,
                          "wrong_name_base": self.svc.wrong_name_base, "root": self.svc.root}
            elif path == "/_control/faults" and self.command == "GET":
                result = self.svc.control_faults
            elif path == "/_control/faults" and self.command in ("POST", "PUT"):
                result = self.svc.set_faults(json.loads(body.decode("utf-8") or "[]"))
            elif path == "/_control/faults" and self.command == "DELETE":
                result = self.svc.set_faults([])
            elif path == "/_control/release" and self.command == "POST":
                self.svc.release_held()
                result = {"released": True}
            elif path == "/_control/log" and self.command == "GET":
                since = int(dict(p.split("=", 1) for p in query.split("&") if "=" in p)
                            .get("since", 0))
                result = self.svc.entries(since)
            elif path == "/_control/log" and self.command == "DELETE":
                self.svc.clear_log()
                result = []
            else:
                status, result = 404, {"error": "unknown control request"}
        except (ValueError, binascii.Error) as e:
            status, result = 400, {"error": str(e)}
        self._send(status, [("Content-Type", "application/json")],
                   (json.dumps(result) + "\n").encode("utf-8"))

    # ---- response ----------------------------------------------------------------------

    def _write(self, data):
        if data:
            self.wfile.write(data)
            self.sent += len(data)

    def _send(self, status, headers, body):
        """Writes one answer, applying the framing faults of self.fault."""
        f = self.fault or {}
        self.status = status
        if f.get("corrupt") and body:
            body = body[:-1] + bytes([body[-1] ^ 0x01])
        if f.get("pad") and body:
            body = body + _filler(int(f["pad"]))
        endless = bool(f.get("endless"))
        interim = f.get("interim")
        if interim:
            for code in (interim if isinstance(interim, list) else [100]):
                extra = "Link: </previews/starter.png>; rel=preload\r\n" if code == 103 else ""
                self._write(("HTTP/1.1 %d %s\r\n%s\r\n" % (
                    code, self.responses.get(code, ("Info",))[0], extra)).encode("latin-1"))
        http10 = bool(f.get("http10"))
        chunked = bool(f.get("chunked")) and not http10
        no_body = status < 200 or status in (204, 304)
        lines = ["%s %d %s" % ("HTTP/1.0" if http10 else "HTTP/1.1", status,
                               self.responses.get(status, ("Unknown",))[0]),
                 "Server: " + self.server_version,
                 "Date: " + email.utils.formatdate(usegmt=True)]
        lines += ["%s: %s" % (k, v) for k, v in headers]
        if http10:
            self.close_connection = True
        elif chunked and not no_body:
            lines.append("Transfer-Encoding: chunked")
        elif endless and not no_body:
            self.close_connection = True  # no length: the body ends only at the close
        elif not no_body:
            lines.append("Content-Length: %d" % len(body))
        if f.get("connection_close") and not http10:
            lines.append("Connection: close")
            self.close_connection = True
        if self.close_connection and not http10 and "Connection: close" not in lines:
            lines.append("Connection: close")
        if self.command == "HEAD" or no_body:
            body = b""
        payload = body
        if chunked and not no_body and self.command != "HEAD":
            size = f["chunked"] if isinstance(f["chunked"], int) and f["chunked"] > 1 else 1000
            pieces = [body[i:i + size] for i in range(0, len(body), size)]
            parts = [b"%x\r\n%s\r\n" % (len(p), p) for p in pieces]
            if f.get("bad_chunk") and parts:
                parts[0] = b"zz\r\n" + parts[0].split(b"\r\n", 1)[1]
            payload = b"".join(parts) + (b"" if endless else b"0\r\n\r\n")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        cut = len(payload)
        if "truncate" in f and payload:
            t = f["truncate"]
            cut = int(len(payload) * t) if isinstance(t, float) and t < 1 else min(int(t), len(payload))
            cut = min(cut, len(payload) - 1)
            self.close_connection = True
        try:
            self._write(head)
            self._write_paced(payload, cut, f)
            if endless and not no_body and self.command != "HEAD":
                self._write_endless(chunked)
            if f.get("drop_after"):
                self.close_connection = True
        except OSError:
            self.close_connection = True

    def _write_endless(self, chunked):
        """Filler after the body until the client hangs up or the service stops."""
        piece = _filler(SEND_PIECE)
        if chunked:
            piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
        self.close_connection = True
        while not self.svc.stopping.is_set():
            self._write(piece)

    def _write_paced(self, data, limit, f):
        """Writes data[:limit] in pieces, with the stall, hold and rate faults of `f`."""
        hold = bool(f.get("hold")) and "stall_after" in f
        stall = float(f.get("stall", 0)) or hold
        stall_after = -1
        if stall:
            after = float(f.get("stall_after", 0))
            stall_after = int(after * len(data)) if 0 < after < 1 else int(after)
        rate = float(f.get("rate", 0))
        pos = 0

        def pause():
            """The stall or the hold; False when the service stops during it."""
            self.wfile.flush()
            return self.svc.hold() if hold else not self.svc.stopping.wait(float(f["stall"]))

        if stall and stall_after == 0:
            if not pause():
                return
            stall = 0
        while pos < limit:
            piece = SEND_PIECE
            if rate > 0:
                piece = max(1, int(rate / 20))
            if stall and pos < stall_after:
                piece = min(piece, stall_after - pos)
            piece = min(piece, limit - pos)
            self._write(data[pos:pos + piece])
            pos += piece
            if stall and pos >= stall_after:
                if not pause():
                    return
                stall = 0
            if rate > 0 and pos < limit:
                if self.svc.stopping.wait(piece / rate):
                    return


def main(argv=None):
    ap = argparse.ArgumentParser(description="Stand-in web service of Tolvar Studio.")
    ap.add_argument("--root", required=True, help="content tree (see make_content.py)")
    ap.add_argument("--port", type=int, default=DEFAULT_PORT, help="HTTP port (0: any free)")
    ap.add_argument("--tls-port", type=int, default=DEFAULT_TLS_PORT, help="HTTPS port")
    ap.add_argument("--wrong-tls-port", type=int, default=DEFAULT_WRONG_TLS_PORT,
                    help="HTTPS port serving a certificate for the wrong name")
    ap.add_argument("--no-tls", action="store_true", help="serve plain HTTP only")
    ap.add_argument("--host", default="127.0.0.1", help="loopback address to bind")
    ap.add_argument("--token", help="expected bearer token (default: $JX_ACCESS_TOKEN, else "
                    "the development token)")
    ap.add_argument("--log", help="append one JSON line per request to this file")
    ap.add_argument("--faults", help="JSON fault file, re-read on every request")
    ap.add_argument("--idle-timeout", type=float, default=60.0,
                    help="seconds an idle keep-alive connection is kept")
    ap.add_argument("--plain-tickets", action="store_true",
                    help="download URLs without a \"?ticket=\" query")
    ap.add_argument("--generate", action="store_true",
                    help="generate the demo tree when ROOT has none")
    ap.add_argument("--regenerate", action="store_true", help="always generate the demo tree")
    ap.add_argument("--catalog-base", default="",
                    help="with --generate: absolute pack URLs under this base")
    ap.add_argument("--jxbuild", help="with --generate: build tool to ship in the SDK packs")
    ap.add_argument("--hub-exe", help="with --generate: program to publish as the hub's update")
    ap.add_argument("--hub-exe-version", help="with --hub-exe: the version it carries; it is "
                    "published relabelled as the demo's newer hub version")
    ap.add_argument("--ready-file", help="write the addresses as JSON here once listening")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)

    if not args.host.startswith("127.") and args.host != "::1":
        ap.error("--host must be a loopback address")
    if args.regenerate or (args.generate and not os.path.exists(os.path.join(args.root, "_index.json"))):
        import make_content
        make_content.generate(args.root, base=args.catalog_base, jxbuild_path=args.jxbuild,
                              hub_exe_path=args.hub_exe, hub_exe_version=args.hub_exe_version,
                              tls=not args.no_tls)
    if not os.path.isdir(args.root):
        ap.error("no content tree at %s (use --generate)" % args.root)
    token = args.token if args.token is not None else os.environ.get("JX_ACCESS_TOKEN")
    svc = Service(args.root, token=token or DEV_TOKEN, log_path=args.log,
                  faults_path=args.faults, host=args.host, idle_timeout=args.idle_timeout,
                  plain_tickets=args.plain_tickets, verbose=args.verbose)
    tls = not args.no_tls and tlscerts.available()
    if not args.no_tls and not tls:
        print("webservice: the openssl tool is missing; serving plain HTTP only", file=sys.stderr)
    svc.start(args.port, args.tls_port, args.wrong_tls_port, tls=tls)

    info = {"base": svc.base, "tls_base": svc.tls_base, "wrong_name_base": svc.wrong_name_base,
            "ca_file": svc.ca_file if tls else None, "root": svc.root}
    print("Tolvar Studio stand-in web service")
    print("base %s" % svc.base)
    if tls:
        print("tls-base %s" % svc.tls_base)
        print("wrong-name-base %s" % svc.wrong_name_base)
        print("ca-file %s" % svc.ca_file)
    print("root %s" % svc.root)
    print("token %s" % ("from --token" if args.token else
                        "from JX_ACCESS_TOKEN" if token else "the development token (README.md)"))
    sys.stdout.flush()
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            json.dump(info, f)
        os.replace(args.ready_file + ".tmp", args.ready_file)

    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    while not done.wait(0.5):
        pass
    svc.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
