"""Tests of the stand-in web service (tools/webservice): content, signatures, endpoints,
uploads and every fault-injection mode. Run: python3 -m unittest -v test_webservice
(from tests/tools), or through CTest. Everything talks to loopback servers it starts."""

import base64
import hashlib
import http.client
import io
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
import zlib

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS = os.path.join(REPO, "tools", "webservice")
sys.path.insert(0, TOOLS)

import ed25519  # noqa: E402
import jxtext  # noqa: E402
import make_content  # noqa: E402
import server  # noqa: E402
import tlscerts  # noqa: E402

TOKEN = "t" * 64
CATALOGS = ["releases.jxt", "releases_source.jxt", "templates.jxt", "hub.jxt", "hub.policy.jxt"]
CATALOG_TYPES = {"releases.jxt": "JxReleasesManifest", "releases_source.jxt": "JxReleasesManifest",
                 "templates.jxt": "JxTemplateCatalog", "hub.jxt": "JxReleasesManifest",
                 "hub.policy.jxt": "JxUpdatePolicy"}
with open(os.path.join(TOOLS, "devkey", "public.hex")) as _f:
    PUBLIC_KEY = bytes.fromhex(_f.read().strip())


def auth(token=TOKEN):
    return {"Authorization": "Bearer " + token}


def download_request(**fields):
    lines = ["type JxDownloadRequest", "version 1", "---"]
    lines += ["%s %s" % (k, v) for k, v in fields.items()]
    return ("\n".join(lines) + "\n").encode("utf-8")


def telemetry_batch(records=((3, b"abc"),), version=1):
    head = bytearray(b"JXTL" + struct.pack("<HBB", version, 2, 0) + struct.pack(
        "<QQQQQHH", 0x1234, 0x5678, 0x9abc, 0, int(time.time() * 1000), len(records), 0))
    for kind, payload in records:
        head += struct.pack("<HHI", kind, len(payload), 0) + payload
    return bytes(head)


def decode_png(data):
    """Width, height and (r, g, b) pixels of an 8-bit RGB or RGBA PNG."""
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    at, idat, head = 8, b"", None
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + size
    width, height, depth, colour_type = head[:4]
    assert depth == 8 and colour_type in (2, 6)
    channels = 3 if colour_type == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = prev[i], prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(line)
        prev = line
    pixels = [tuple(r[x * channels:x * channels + 3]) for r in rows for x in range(width)]
    return width, height, pixels


class WebServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="jx-webservice-test-")
        cls.root = os.path.join(cls.tmp, "root")
        cls.index = make_content.generate(cls.root)
        cls.faults_file = os.path.join(cls.tmp, "faults.json")
        cls.log_file = os.path.join(cls.tmp, "requests.log")
        cls.tls = tlscerts.available()
        cls.svc = server.Service(cls.root, token=TOKEN, log_path=cls.log_file,
                                 faults_path=cls.faults_file, idle_timeout=10)
        cls.svc.start(0, 0, 0, tls=cls.tls)
        cls.port = cls.svc.ports["http"]

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.svc.set_faults([])
        if os.path.exists(self.faults_file):
            os.remove(self.faults_file)

    # ---- helpers -------------------------------------------------------------------

    def conn(self, timeout=60, tls=False, port=None):
        if tls:
            ctx = ssl.create_default_context(cafile=self.svc.ca_file)
            return http.client.HTTPSConnection("localhost", port or self.svc.ports["https"],
                                               timeout=timeout, context=ctx)
        return http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=timeout)

    def fetch(self, method, path, body=None, headers=None, **kw):
        c = self.conn(**kw)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r, r.read()
        finally:
            c.close()

    def get(self, path, **kw):
        status, _r, body = self.fetch("GET", path, **kw)
        return status, body

    def raw(self, request, port=None, timeout=60):
        """Sends raw bytes; returns (everything received, whether the server closed).

        Every caller waits for the server to close, so the time limit only ends a wait that
        would fail anyway: generous, so a loaded machine is never taken for a wrong answer."""
        s = socket.create_connection(("127.0.0.1", port or self.port), timeout=timeout)
        s.sendall(request)
        data = b""
        closed = False
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    closed = True
                    break
                data += chunk
        except socket.timeout:
            pass
        s.close()
        return data, closed

    def file(self, rel):
        with open(os.path.join(self.root, *rel.split("/")), "rb") as f:
            return f.read()

    def catalog(self, name):
        status, body = self.get("/" + name, headers=auth())
        self.assertEqual(status, 200, name)
        return jxtext.read(body.decode("utf-8"), CATALOG_TYPES[name])[1]

    # ---- content and catalogs --------------------------------------------------------

    def test_devkey_is_stable_and_matches(self):
        with open(os.path.join(TOOLS, "devkey", "private.pem")) as f:
            seed = ed25519.seed_from_pem(f.read())
        self.assertEqual(ed25519.public_key(seed), PUBLIC_KEY)
        self.assertEqual(len(PUBLIC_KEY), 32)
        self.assertEqual(self.index["public_key"], PUBLIC_KEY.hex())

    def test_catalogs_are_signed_and_in_writer_form(self):
        for name in CATALOGS:
            status, text = self.get("/" + name, headers=auth())
            self.assertEqual(status, 200, name)
            status, sig = self.get("/" + name + ".sig", headers=auth())
            self.assertEqual(status, 200, name)
            self.assertTrue(sig.endswith(b"\n"))
            self.assertEqual(len(base64.b64decode(sig)), 64)
            self.assertTrue(ed25519.signature_text_verify(PUBLIC_KEY, text, sig.decode()), name)
            self.assertFalse(ed25519.signature_text_verify(PUBLIC_KEY, text[:-1] + b"X",
                                                           sig.decode()), name)
            # The writer of  reproduces the served bytes exactly.
            version, doc = jxtext.read(text.decode("utf-8"), CATALOG_TYPES[name])
            self.assertEqual(version, 1)
            self.assertEqual(jxtext.write(CATALOG_TYPES[name], doc).encode("utf-8"), text, name)

    @unittest.skipUnless(tlscerts.available(), "no openssl tool")
    def test_signatures_verify_with_openssl(self):
        pem = os.path.join(self.tmp, "public.pem")
        with open(pem, "w") as f:
            f.write(ed25519.public_to_pem(PUBLIC_KEY))
        for name in CATALOGS:
            sig = os.path.join(self.tmp, name + ".bin")
            with open(sig, "wb") as f:
                f.write(base64.b64decode(self.file(name + ".sig")))
            done = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pem,
                                   "-rawin", "-in", os.path.join(self.root, name),
                                   "-sigfile", sig], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, name + done.stdout + done.stderr)

    def test_source_catalog_needs_the_token(self):
        for path in ("/releases_source.jxt", "/releases_source.jxt.sig"):
            self.assertEqual(self.get(path)[0], 403)
            self.assertEqual(self.get(path, headers=auth("x" * 64))[0], 403)
            self.assertEqual(self.get(path, headers=auth())[0], 200)
        self.assertEqual(self.get("/releases.jxt")[0], 200)

    def test_release_packs_match_catalogs(self):
        seen = 0
        for name, mode in (("releases.jxt", "precompiled"), ("releases_source.jxt", "source")):
            doc = self.catalog(name)
            platforms = {r["platform"] for r in doc["releases"]}
            self.assertIn("linux", platforms)
            for release in doc["releases"]:
                required = [c["name"] for c in release["components"] if c["required"]]
                self.assertEqual(required, ["core"])
                for comp in release["components"]:
                    status, data = self.get("/" + comp["url"])
                    self.assertEqual(status, 200, comp["url"])
                    self.assertEqual(len(data), comp["size_bytes"])
                    self.assertEqual(hashlib.sha512(data).hexdigest(), comp["sha512"])
                    zf = zipfile.ZipFile(io.BytesIO(data))
                    names = zf.namelist()
                    self.assertTrue(all(n.startswith("jx-sdk/") for n in names), names)
                    self.assertIn("jx-sdk/components/%s.jxt" % comp["name"], names)
                    _v, receipt = jxtext.read(zf.read("jx-sdk/components/%s.jxt" % comp["name"])
                                              .decode(), "JxComponentReceipt")
                    self.assertEqual(receipt["name"], comp["name"])
                    self.assertEqual(receipt["version"], release["version"])
                    for rel in receipt["files"]:
                        self.assertIn("jx-sdk/" + rel, names)
                    if comp["name"] == "core":
                        _v, sdk = jxtext.read(zf.read("jx-sdk/jxsdk.jxt").decode(), "JxSdkManifest")
                        self.assertEqual((sdk["version"], sdk["mode"], sdk["platform"]),
                                         (release["version"], mode, release["platform"]))
                        tool = "jx-sdk/jxbuild" + (".exe" if release["platform"] == "windows" else "")
                        self.assertEqual((zf.getinfo(tool).external_attr >> 16) & 0o111, 0o111)
                        self.assertIn("jx-sdk/templates/empty/jxproject.jxt", names)
                    seen += 1
        self.assertGreaterEqual(seen, 10)

    def test_templates_catalog_packs_and_previews(self):
        doc = self.catalog("templates.jxt")
        names = {(t["engine_version"], t["name"]) for t in doc["templates"]}
        for version in self.index["engines"]:
            for name in ("starter", "platformer", "arena"):
                self.assertIn((version, name), names)
        soon = [t for t in doc["templates"] if t["coming_soon"]]
        self.assertEqual([t["name"] for t in soon], ["racer"])
        for t in doc["templates"]:
            status, png = self.get("/" + t["preview_url"])
            self.assertEqual(status, 200)
            self.assertTrue(png.startswith(b"\x89PNG\r\n\x1a\n"))
            self.assertEqual((len(png), hashlib.sha512(png).hexdigest()),
                             (t["preview_size_bytes"], t["preview_sha512"]))
            if t["coming_soon"]:
                continue
            status, data = self.get("/" + t["url"])
            self.assertEqual((len(data), hashlib.sha512(data).hexdigest()),
                             (t["size_bytes"], t["sha512"]))
            zf = zipfile.ZipFile(io.BytesIO(data))
            _v, project = jxtext.read(zf.read(t["name"] + "/jxproject.jxt").decode(),
                                      "JxProjectConfig")
            self.assertEqual(project["engine_version"], t["engine_version"])

    def test_template_previews_are_distinct_pictures(self):
        doc = self.catalog("templates.jxt")
        seen = {}
        for t in doc["templates"]:
            if t["name"] in seen:
                continue
            status, data = self.get("/" + t["preview_url"])
            self.assertEqual(status, 200)
            width, height, pixels = decode_png(data)
            self.assertEqual((width, height), (320, 180), t["name"])
            counts = {}
            for p in pixels:
                counts[p] = counts.get(p, 0) + 1
            # A scene, not a flat picture: many colours, none covering most of it.
            self.assertGreater(len(counts), 24, t["name"])
            self.assertLess(max(counts.values()), len(pixels) * 0.6, t["name"])
            mean = tuple(sum(p[i] for p in pixels) / len(pixels) for i in range(3))
            for other, other_mean in seen.items():
                distance = sum((mean[i] - other_mean[i]) ** 2 for i in range(3)) ** 0.5
                self.assertGreater(distance, 20, "%s looks like %s" % (t["name"], other))
            seen[t["name"]] = mean
            if not t["coming_soon"]:
                # The project made from the template shows the same picture.
                _s, pack = self.get("/" + t["url"])
                zf = zipfile.ZipFile(io.BytesIO(pack))
                self.assertEqual(zf.read(t["name"] + "/preview.png"), data)
        self.assertEqual(len(seen), 4)

    def test_hub_update_catalog_policy_and_file(self):
        # The default content offers no update: only a real program is ever
        # published as one.
        doc = self.catalog("hub.jxt")
        self.assertEqual(doc["releases"], [])
        self.assertIsNone(self.index["hub"]["path"])
        self.assertEqual(self.get("/hub/linux/%s" % self.index["hub"]["version"])[0], 404)
        self.assertEqual(self.get("/hub/windows/%s" % self.index["hub"]["version"])[0], 404)
        program = os.path.join(self.tmp, "program")
        with open(program, "wb") as f:
            f.write(b"\x7fELF a program")
        other = os.path.join(self.tmp, "with-update")
        index = make_content.generate(other, hub_exe_path=program, tls=False)
        with open(os.path.join(other, "hub.jxt")) as f:
            doc = jxtext.read(f.read(), "JxReleasesManifest")[1]
        self.assertEqual([r["platform"] for r in doc["releases"]], ["linux"])
        comp = doc["releases"][0]["components"][0]
        with open(os.path.join(other, index["hub"]["path"]), "rb") as f:
            data = f.read()
        self.assertEqual(data, b"\x7fELF a program")
        self.assertEqual((len(data), hashlib.sha512(data).hexdigest()),
                         (comp["size_bytes"], comp["sha512"]))
        policy = self.catalog("hub.policy.jxt")
        self.assertEqual(policy["product"], "hub")
        self.assertEqual(self.get("/hub/linux/latest")[0], 200)
        self.assertEqual(self.get("/changelog")[0], 200)

    def test_hub_update_is_the_given_program_relabelled(self):
        program = os.path.join(self.tmp, "program")
        body = b"\x7fELF...\0v\0" + b"1.0.0.002\0" + b"code" * 100 + b"1.0.0.002\0" + b"x1.0.0.0021\0"
        with open(program, "wb") as f:
            f.write(body)
        other = os.path.join(self.tmp, "relabelled")
        index = make_content.generate(other, hub_exe_path=program, hub_exe_version="1.0.0.002",
                                      tls=False)
        rel = index["hub"]["path"]
        with open(os.path.join(other, rel), "rb") as f:
            payload = f.read()
        # Only whole version texts change; the size stays, and the signed
        # catalog names the relabelled bytes.
        self.assertEqual(payload, body.replace(b"1.0.0.002\0", b"1.0.1.000\0"))
        self.assertEqual(payload.count(b"1.0.1.000\0"), 2)
        self.assertIn(b"x1.0.0.0021\0", payload)
        with open(os.path.join(other, "hub.jxt")) as f:
            doc = jxtext.read(f.read(), "JxReleasesManifest")[1]
        linux = [r for r in doc["releases"] if r["platform"] == "linux"][0]
        self.assertEqual(linux["version"], "1.0.1.000")
        self.assertEqual(linux["components"][0]["sha512"], hashlib.sha512(payload).hexdigest())
        for version in ("1.0.0.02", "9.9.9.999"):
            with self.assertRaises(ValueError):
                make_content.generate(os.path.join(self.tmp, "refused"), hub_exe_path=program,
                                      hub_exe_version=version, tls=False)

    def test_generation_is_deterministic(self):
        other = os.path.join(self.tmp, "again")
        make_content.generate(other, tls=False)
        for rel in CATALOGS + [c + ".sig" for c in CATALOGS]:
            with open(os.path.join(other, rel), "rb") as f:
                self.assertEqual(f.read(), self.file(rel), rel)

    def test_absolute_urls_with_base(self):
        other = os.path.join(self.tmp, "based")
        make_content.generate(other, base="http://127.0.0.1:1234/", tls=False)
        with open(os.path.join(other, "releases.jxt")) as f:
            doc = jxtext.read(f.read(), "JxReleasesManifest")[1]
        self.assertTrue(doc["releases"][0]["components"][0]["url"]
                        .startswith("http://127.0.0.1:1234/packs/"))

    def test_large_pack_is_served_whole_and_truncated_on_request(self):
        other = os.path.join(self.tmp, "big")
        index = make_content.generate(other, big_mib=17, tls=False)
        rel = index["components"]["binary|linux|1.3.0|core"]
        svc = server.Service(other, token=TOKEN).start(0, tls=False)
        try:
            port = svc.ports["http"]
            status, data = self.get("/" + rel, port=port)
            self.assertEqual(status, 200)
            self.assertGreater(len(data), 17 * 1024 * 1024)
            self.assertEqual(hashlib.sha512(data).hexdigest(), index["files"][rel]["sha512"])
            svc.set_faults([{"path": "/packs/*", "truncate": 1000000}])
            with self.assertRaises(http.client.IncompleteRead) as cm:
                self.get("/" + rel, port=port)
            self.assertEqual(len(cm.exception.partial), 1000000)
        finally:
            svc.stop()

    def test_hidden_and_missing_paths(self):
        for path in ("/_index.json", "/received/x", "/tls/server.key", "/nothing.jxt",
                     "/packs/../releases.jxt", "/packs"):
            self.assertEqual(self.get(path)[0], 404, path)
        if self.tls:
            self.assertEqual(self.get("/tls/ca.pem")[0], 200)
        status, r, body = self.fetch("HEAD", "/releases.jxt")
        self.assertEqual((status, body, int(r.getheader("Content-Length"))),
                         (200, b"", len(self.file("releases.jxt"))))

    # ---- download tickets ------------------------------------------------------------

    def test_download_ticket_component_and_template(self):
        req = download_request(machine_id="0123456789abcdef", version="1.3.0", component="wasm",
                               platform="linux", edition="binary")
        status, _r, body = self.fetch("POST", "/v1/download", req, auth())
        self.assertEqual(status, 200)
        url = body.decode().strip()
        self.assertTrue(url.startswith("http://127.0.0.1:%d/packs/1.3.0/" % self.port), url)
        self.assertIn("?ticket=", url)
        status, data = self.get(url.split(str(self.port), 1)[1])
        self.assertEqual(status, 200)
        comp = [c for r in self.catalog("releases.jxt")["releases"] if r["version"] == "1.3.0"
                and r["platform"] == "linux" for c in r["components"] if c["name"] == "wasm"][0]
        self.assertEqual(hashlib.sha512(data).hexdigest(), comp["sha512"])

        source = download_request(machine_id="0123456789abcdef", version="1.2.0",
                                  component="core", platform="linux", edition="source")
        status, _r, body = self.fetch("POST", "/v1/download", source, auth())
        self.assertEqual(status, 200)
        self.assertIn("-source-core.zip", body.decode())

        tmpl = download_request(machine_id="0123456789abcdef", version="1.2.0",
                                template="starter", revision=3)
        status, _r, body = self.fetch("POST", "/v1/download", tmpl, auth())
        self.assertEqual(status, 200)
        self.assertIn("/templates/starter-r3.zip", body.decode())

    def test_download_ticket_failures(self):
        good = download_request(machine_id="0123456789abcdef", version="1.2.0",
                                component="core", platform="linux", edition="binary")
        cases = [
            (good, {}, 403),
            (good, auth("w" * 64), 403),
            (download_request(machine_id="0123456789abcdef", version="9.9.9", component="core",
                              platform="linux", edition="binary"), auth(), 404),
            (download_request(machine_id="0123456789abcdef", version="1.2.0",
                              template="starter", revision=4), auth(), 404),
            (download_request(machine_id="0123456789abcdef", version="1.2.0", component="ios",
                              platform="linux", edition="binary"), auth(), 404),
            (b"machine_id 0123456789abcdef\n", auth(), 400),
            (download_request(machine_id="XYZ", version="1.2.0", component="core",
                              platform="linux", edition="binary"), auth(), 400),
        ]
        for body, headers, expected in cases:
            status, _r, _b = self.fetch("POST", "/v1/download", body, headers)
            self.assertEqual(status, expected, body)
        self.assertEqual(self.get("/v1/download")[0], 405)
        self.assertEqual(self.fetch("POST", "/v1/unknown", b"", auth())[0], 404)

    @unittest.skipUnless(tlscerts.available(), "no openssl tool")
    def test_download_ticket_over_tls_and_wrong_name(self):
        req = download_request(machine_id="0123456789abcdef", version="1.2.0", component="core",
                               platform="linux", edition="binary")
        status, _r, body = self.fetch("POST", "/v1/download", req, auth(), tls=True)
        self.assertEqual(status, 200)
        self.assertTrue(body.decode().startswith("https://localhost:%d/packs/"
                                                 % self.svc.ports["https"]))
        with self.assertRaises(ssl.SSLCertVerificationError) as cm:
            self.get("/releases.jxt", tls=True, port=self.svc.ports["https-wrong-name"])
        self.assertIn("localhost", str(cm.exception))
        # Only the name is wrong: the chain itself verifies.
        ctx = ssl.create_default_context(cafile=self.svc.ca_file)
        ctx.check_hostname = False
        c = http.client.HTTPSConnection("localhost", self.svc.ports["https-wrong-name"],
                                        timeout=60, context=ctx)
        c.request("GET", "/releases.jxt")
        self.assertEqual(c.getresponse().status, 200)
        c.close()

    # ---- keep-alive and the request log ------------------------------------------------

    def test_keep_alive_and_request_log(self):
        self.svc.clear_log()
        c = self.conn()
        for path in ("/releases.jxt", "/releases.jxt.sig", "/templates.jxt"):
            c.request("GET", path, headers={"User-Agent": "ro-zevodu/1.0", "Accept": "*/*",
                                            "Connection": "keep-alive"})
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
        c.close()
        entries = [e for e in self.svc.entries() if ["User-Agent", "ro-zevodu/1.0"] in e["headers"]]
        self.assertEqual([e["conn_request"] for e in entries], [1, 2, 3])
        self.assertEqual(len({e["conn"] for e in entries}), 1)
        self.assertIn(["User-Agent", "ro-zevodu/1.0"], entries[0]["headers"])
        status, body = self.get("/_control/log?since=%d" % entries[1]["seq"])
        later = [e["path"] for e in json.loads(body)]
        self.assertIn("/templates.jxt", later)
        self.assertNotIn("/releases.jxt.sig", later)
        with open(self.log_file) as f:
            lines = [json.loads(line) for line in f]
        self.assertTrue(any(e["path"] == "/templates.jxt" for e in lines))
        # The token never reaches the log.
        self.fetch("POST", "/v1/events", telemetry_batch(), auth())
        with open(self.log_file) as f:
            self.assertNotIn(TOKEN, f.read())

    # ---- uploads ---------------------------------------------------------------------

    def upload_headers(self, body, digest=None, token=TOKEN, ctype="text/plain; charset=utf-8"):
        h = {"Authorization": "Bearer " + token, "Content-Type": ctype}
        if digest is not False:
            h["X-Content-SHA512"] = digest or hashlib.sha512(body).hexdigest()
        return h

    def test_crash_uploads(self):
        rid = "0123456789abcdef0123456789abcdef"
        record = ("jxcrash 1\nid %s\ntime_ms 1\nplatform linux\nend\n" % rid).encode()
        for method in ("PUT", "POST"):
            status, _r, _b = self.fetch(method, "/v1/crashes/" + rid, record,
                                        self.upload_headers(record))
            self.assertEqual(status, 201)
        with open(os.path.join(self.root, "received", "crashes", rid + ".jxcrash"), "rb") as f:
            self.assertEqual(f.read(), record)
        log = b"[T0: INFO 0.1s] main.cpp:1: hello\n"
        status, _r, _b = self.fetch("PUT", "/v1/crashes/%s/log" % rid, log, self.upload_headers(log))
        self.assertEqual(status, 201)
        cases = [
            (rid, record, self.upload_headers(record, digest="0" * 128), 400),
            (rid, record, self.upload_headers(record, digest=False), 400),
            (rid, record, self.upload_headers(record, digest=hashlib.sha512(record)
                                              .hexdigest().upper()), 400),
            (rid, record, self.upload_headers(record, token="z" * 64), 403),
            ("NOTANID", record, self.upload_headers(record), 400),
            (rid, b"hello\n", self.upload_headers(b"hello\n"), 400),
            ("f" * 32, record, self.upload_headers(record), 400),  # id line differs
        ]
        for ident, body, headers, expected in cases:
            status, _r, _b = self.fetch("PUT", "/v1/crashes/" + ident, body, headers)
            self.assertEqual(status, expected, (ident, headers))
        self.assertEqual(self.get("/v1/crashes/" + rid)[0], 405)

    def test_report_uploads(self):
        rid = "fedcba9876543210fedcba9876543210"
        bundle = ("jxreport 1\nid %s\ntime_ms 1\nsource studio\nattach description 2\nhi\nend\n"
                  % rid).encode()
        ctype = "application/octet-stream"
        status, _r, _b = self.fetch("POST", "/v1/reports", bundle,
                                    self.upload_headers(bundle, ctype=ctype))
        self.assertEqual(status, 201)
        self.assertTrue(os.path.exists(os.path.join(self.root, "received", "reports",
                                                    rid + ".jxreport")))
        for body, headers, expected in [
                (bundle, self.upload_headers(bundle, digest="ab" * 64, ctype=ctype), 400),
                (bundle, self.upload_headers(bundle, digest=False, ctype=ctype), 400),
                (bundle, self.upload_headers(bundle, token="q" * 64, ctype=ctype), 403),
                (b"junk", self.upload_headers(b"junk", ctype=ctype), 400)]:
            self.assertEqual(self.fetch("POST", "/v1/reports", body, headers)[0], expected)

    def test_event_uploads(self):
        batch = telemetry_batch([(3, b"session"), (9, b"x" * 100)])
        headers = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/octet-stream"}
        self.assertEqual(self.fetch("POST", "/v1/events", batch, headers)[0], 200)
        stored = os.listdir(os.path.join(self.root, "received", "events"))
        self.assertTrue(any(n.endswith(".tlm") for n in stored))
        bad = [batch[:51], batch + b"\0", telemetry_batch(version=2),
               batch[:48] + struct.pack("<HH", 1, 7) + batch[52:]]
        for body in bad:
            self.assertEqual(self.fetch("POST", "/v1/events", body, headers)[0], 400)
        self.assertEqual(self.fetch("POST", "/v1/events", batch, auth("n" * 64))[0], 403)
        wrong_digest = dict(headers, **{"X-Content-SHA512": "0" * 128})
        self.assertEqual(self.fetch("POST", "/v1/events", batch, wrong_digest)[0], 400)

    # ---- faults ----------------------------------------------------------------------

    def test_fault_status_times_skip_and_method(self):
        self.svc.set_faults([{"path": "/releases.jxt", "status": 503, "times": 2, "skip": 1},
                             {"path": "/v1/*", "method": "POST", "status": 500}])
        self.assertEqual([self.get("/releases.jxt")[0] for _ in range(4)], [200, 503, 503, 200])
        self.assertEqual(self.fetch("POST", "/v1/download", b"", auth())[0], 500)
        self.assertEqual(self.get("/v1/download")[0], 405)

    def test_fault_unpublished_catalog(self):
        self.svc.set_faults({"/templates.jxt*": {"status": 404}})
        self.assertEqual(self.get("/templates.jxt")[0], 404)
        self.assertEqual(self.get("/templates.jxt.sig")[0], 404)

    def test_faults_file_is_reread(self):
        with open(self.faults_file, "w") as f:
            json.dump([{"path": "/hub.jxt", "status": 500}], f)
        self.assertEqual(self.get("/hub.jxt")[0], 500)
        with open(self.faults_file, "w") as f:
            json.dump({"faults": [{"path": "/hub.jxt", "status": 418}]}, f)
        self.assertEqual(self.get("/hub.jxt")[0], 418)
        os.remove(self.faults_file)
        self.assertEqual(self.get("/hub.jxt")[0], 200)

    def test_fault_control_endpoint(self):
        spec = [{"path": "/hub.jxt", "status": 502}]
        status, _r, body = self.fetch("POST", "/_control/faults", json.dumps(spec).encode())
        self.assertEqual((status, json.loads(body)), (200, spec))
        self.assertEqual(self.get("/hub.jxt")[0], 502)
        self.assertEqual(json.loads(self.get("/_control/faults")[1]), spec)
        self.fetch("DELETE", "/_control/faults")
        self.assertEqual(self.get("/hub.jxt")[0], 200)
        self.assertEqual(self.fetch("POST", "/_control/faults", b"{bad")[0], 400)

    def test_fault_delay_and_stall(self):
        self.svc.set_faults([{"path": "/hub.jxt", "delay": 1.0},
                             {"path": "/hub.policy.jxt", "stall": 0.4, "stall_after": 10}])
        with self.assertRaises(TimeoutError):
            self.get("/hub.jxt", timeout=0.3)
        start = time.time()
        status, body = self.get("/hub.policy.jxt")
        self.assertEqual((status, body), (200, self.file("hub.policy.jxt")))
        self.assertGreaterEqual(time.time() - start, 0.35)
        with self.assertRaises(TimeoutError):
            self.get("/hub.policy.jxt", timeout=0.2)

    def test_fault_hold_until_released(self):
        # A held request is answered only after the release, with the rest of its spec.
        for release in (lambda: self.fetch("POST", "/_control/release"),
                        lambda: self.svc.set_faults([])):
            self.svc.set_faults([{"path": "/hub.jxt", "hold": True, "status": 503}])
            answers = []
            t = threading.Thread(target=lambda: answers.append(self.get("/hub.jxt", timeout=60)[0]))
            t.start()
            deadline = time.time() + 60
            while self.svc.held == 0 and time.time() < deadline:
                time.sleep(0.01)
            self.assertEqual(self.svc.held, 1)
            self.assertEqual(answers, [])
            release()
            t.join(60)
            self.assertEqual(answers, [503])
            self.assertEqual(self.svc.held, 0)
        # With stall_after the head and the first bytes go before the hold.
        self.svc.set_faults([{"path": "/hub.policy.jxt", "hold": True, "stall_after": 10}])
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request("GET", "/hub.policy.jxt")
        response = conn.getresponse()
        self.assertEqual(response.status, 200)
        self.assertEqual(response.read(10), self.file("hub.policy.jxt")[:10])
        deadline = time.time() + 60
        while self.svc.held == 0 and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.svc.held, 1)
        self.fetch("POST", "/_control/release")
        self.assertEqual(response.read(), self.file("hub.policy.jxt")[10:])
        conn.close()
        # A fraction below 1 is that part of the body.
        body = self.file("hub.policy.jxt")
        self.svc.set_faults([{"path": "/hub.policy.jxt", "hold": True, "stall_after": 0.5}])
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request("GET", "/hub.policy.jxt")
        response = conn.getresponse()
        self.assertEqual(response.read(len(body) // 2), body[:len(body) // 2])
        # A new list releases only a request already held: wait for the hold.
        deadline = time.time() + 60
        while self.svc.held == 0 and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.svc.held, 1)
        self.svc.set_faults([])
        self.assertEqual(response.read(), body[len(body) // 2:])
        conn.close()
        # A release before the request comes lets it pass; a new list holds again.
        self.svc.set_faults([{"path": "/hub.jxt", "hold": True, "status": 503}])
        self.fetch("POST", "/_control/release")
        self.assertEqual(self.get("/hub.jxt", timeout=60)[0], 503)
        self.svc.set_faults([{"path": "/hub.jxt", "hold": True, "status": 503}])
        with self.assertRaises(TimeoutError):
            self.get("/hub.jxt", timeout=0.3)

    def test_fault_close_reset_and_truncate(self):
        self.svc.set_faults([{"path": "/hub.jxt", "close": True},
                             {"path": "/hub.policy.jxt", "reset": True},
                             {"path": "/previews/*", "truncate": 0.5}])
        with self.assertRaises(http.client.RemoteDisconnected):
            self.get("/hub.jxt")
        with self.assertRaises((ConnectionResetError, http.client.RemoteDisconnected)):
            self.get("/hub.policy.jxt")
        with self.assertRaises(http.client.IncompleteRead):
            self.get("/previews/starter.png")
        data, closed = self.raw(b"GET /previews/arena.png HTTP/1.1\r\nHost: x\r\n\r\n")
        head, body = data.split(b"\r\n\r\n", 1)
        length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0]
                     .split(b":")[1])
        self.assertTrue(closed)
        self.assertEqual(len(body), length // 2)

    def test_fault_pad_and_endless_bodies(self):
        body = self.file("hub.policy.jxt")
        self.svc.set_faults([{"path": "/hub.policy.jxt", "pad": 1000}])
        status, got = self.get("/hub.policy.jxt")
        self.assertEqual((status, got[:len(body)], len(got)), (200, body, len(body) + 1000))
        for chunked in (False, True):
            self.svc.set_faults([{"path": "/hub.policy.jxt", "endless": True, "chunked": chunked}])
            s = socket.create_connection(("127.0.0.1", self.port), timeout=60)
            s.sendall(b"GET /hub.policy.jxt HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while len(data) < 4 * 1024 * 1024:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "the endless body ended")
                data += chunk
            s.close()
            head, rest = data.split(b"\r\n\r\n", 1)
            self.assertNotIn(b"content-length", head.lower())
            self.assertEqual(b"transfer-encoding: chunked" in head.lower(), chunked)
            if not chunked:
                self.assertEqual(rest[:len(body)], body)

    def test_fault_redirect_chains(self):
        target = self.file("releases.jxt")
        for form in ("absolute", "path", "relative", "scheme-relative"):
            self.svc.set_faults([{"path": "/releases.jxt", "redirect": 3,
                                  "redirect_code": [301, 302, 307], "redirect_form": form}])
            path, hops, codes = "/releases.jxt", 0, []
            while True:
                status, r, body = self.fetch("GET", path)
                if status not in (301, 302, 303, 307, 308):
                    break
                codes.append(status)
                loc = r.getheader("Location")
                if form == "relative":
                    self.assertNotIn("/", loc.split("?")[0])
                    path = path.rsplit("/", 1)[0] + "/" + loc
                elif form == "path":
                    self.assertTrue(loc.startswith("/"))
                    path = loc
                else:
                    self.assertTrue(loc.startswith("//" if form == "scheme-relative" else "http://"))
                    path = "/" + loc.split("/", 3)[3]
                hops += 1
            self.assertEqual((status, body, hops, codes), (200, target, 3, [301, 302, 307]), form)

    def test_fault_redirect_keeps_post_with_307_and_other_host(self):
        self.svc.set_faults([{"path": "/v1/download", "redirect": 1, "redirect_code": 307,
                              "redirect_host": "localhost"}])
        req = download_request(machine_id="0123456789abcdef", version="1.2.0", component="core",
                               platform="linux", edition="binary")
        status, r, _b = self.fetch("POST", "/v1/download", req, auth())
        self.assertEqual(status, 307)
        loc = r.getheader("Location")
        self.assertTrue(loc.startswith("http://localhost:%d/v1/_hop-" % self.port), loc)
        status, _r, body = self.fetch("POST", "/" + loc.split("/", 3)[3], req, auth())
        self.assertEqual(status, 200)
        self.assertIn("/packs/1.2.0/", body.decode())

    def test_fault_redirect_loop_beyond_client_limit(self):
        self.svc.set_faults([{"path": "/hub.jxt", "redirect": 6, "redirect_form": "path"}])
        path = "/hub.jxt"
        for _ in range(6):
            status, r, _b = self.fetch("GET", path)
            self.assertEqual(status, 302)
            path = r.getheader("Location")
        self.assertEqual(self.get(path)[0], 200)

    def test_fault_http10_answer(self):
        self.svc.set_faults([{"path": "/hub.policy.jxt", "http10": True}])
        data, closed = self.raw(b"GET /hub.policy.jxt HTTP/1.1\r\nHost: x\r\nConnection: "
                                b"keep-alive\r\n\r\n")
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.0 200 "))
        self.assertNotIn(b"content-length", head.lower())
        self.assertNotIn(b"transfer-encoding", head.lower())
        self.assertTrue(closed)
        self.assertEqual(body, self.file("hub.policy.jxt"))

    def test_fault_chunked_and_bad_chunk(self):
        self.svc.set_faults([{"path": "/releases.jxt", "chunked": 100},
                             {"path": "/hub.jxt", "chunked": True, "bad_chunk": True}])
        status, body = self.get("/releases.jxt")
        self.assertEqual((status, body), (200, self.file("releases.jxt")))
        data, _closed = self.raw(b"GET /releases.jxt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head, rest = data.split(b"\r\n\r\n", 1)
        self.assertIn(b"Transfer-Encoding: chunked", head)
        self.assertTrue(rest.startswith(b"64\r\n"))
        self.assertTrue(rest.endswith(b"0\r\n\r\n"))
        with self.assertRaises(http.client.IncompleteRead):
            self.get("/hub.jxt")

    def test_fault_interim_answers(self):
        self.svc.set_faults([{"path": "/templates.jxt", "interim": [100, 103]}])
        data, _closed = self.raw(b"GET /templates.jxt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(data.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"))
        self.assertIn(b"\r\n\r\nHTTP/1.1 200 OK\r\n", data)
        self.svc.set_faults([{"path": "/templates.jxt", "interim": True}])
        status, body = self.get("/templates.jxt")  # http.client skips the 100
        self.assertEqual((status, body), (200, self.file("templates.jxt")))

    def test_fault_corrupt_breaks_the_signature(self):
        self.svc.set_faults([{"path": "/hub.jxt", "corrupt": True}])
        status, body = self.get("/hub.jxt")
        self.assertEqual(status, 200)
        self.assertEqual(body[:-1], self.file("hub.jxt")[:-1])
        self.assertNotEqual(body, self.file("hub.jxt"))
        self.assertFalse(ed25519.signature_text_verify(PUBLIC_KEY, body,
                                                       self.file("hub.jxt.sig").decode()))

    def test_fault_connection_close_and_drop_after(self):
        self.svc.set_faults([{"path": "/hub.jxt", "connection_close": True},
                             {"path": "/hub.policy.jxt", "drop_after": True}])
        status, r, _b = self.fetch("GET", "/hub.jxt")
        self.assertEqual((status, r.getheader("Connection")), (200, "close"))
        data, closed = self.raw(b"GET /hub.policy.jxt HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(closed)
        self.assertNotIn(b"Connection: close", data)
        self.assertTrue(data.endswith(self.file("hub.policy.jxt")))

    def test_fault_rate(self):
        self.svc.set_faults([{"path": "/previews/starter.png", "rate": 2000}])
        start = time.time()
        status, body = self.get("/previews/starter.png")
        self.assertEqual((status, body), (200, self.file("previews/starter.png")))
        self.assertGreater(time.time() - start, len(body) / 2000 * 0.7)

    def test_listener_queues_a_burst_of_connects(self):
        # The hub opens several connections in its first frame; a connect that overflows the
        # kernel's accept queue waits a whole second for the SYN retry. Nothing accepts here,
        # so every connect below lands in the queue.
        listener = server._Server(("127.0.0.1", 0), self.svc, None, "http", socket.AF_INET)
        clients = []
        try:
            port = listener.server_address[1]
            for i in range(16):
                c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                clients.append(c)
                c.settimeout(0.5)
                try:
                    c.connect(("127.0.0.1", port))
                except OSError as e:
                    self.fail("connect %d of 16 did not complete at once: %r" % (i + 1, e))
        finally:
            for c in clients:
                c.close()
            listener.server_close()

    # ---- the command line ----------------------------------------------------------------

    def test_command_line_generates_and_serves(self):
        root = os.path.join(self.tmp, "cli")
        log = os.path.join(self.tmp, "cli.log")
        env = dict(os.environ, JX_ACCESS_TOKEN="c" * 64)
        proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, "server.py"), "--root", root,
                                 "--generate", "--port", "0", "--tls-port", "0",
                                 "--wrong-tls-port", "0", "--log", log],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            lines = {}
            while "root" not in lines:
                line = proc.stdout.readline()
                self.assertTrue(line, proc.stderr.read() if proc.poll() is not None else "")
                key, _, value = line.strip().partition(" ")
                lines[key] = value
            base = lines["base"]
            port = int(base.rsplit(":", 1)[1])
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            c.request("GET", "/releases.jxt")
            self.assertEqual(c.getresponse().status, 200)
            c.close()
            status, _r, _b = self.fetch("POST", "/v1/download", b"", {"Authorization": "Bearer " + "c" * 64},
                                        port=port)
            self.assertEqual(status, 400)  # token taken from JX_ACCESS_TOKEN; empty document
            self.assertTrue(os.path.exists(os.path.join(root, "_index.json")))
        finally:
            proc.terminate()
            proc.wait(timeout=60)
            proc.stdout.close()
            proc.stderr.close()
        self.assertEqual(proc.returncode, 0)
        with open(log) as f:
            self.assertEqual(len([json.loads(l) for l in f]), 2)


class JxTextTest(unittest.TestCase):
    def test_quoting_rules(self):
        self.assertEqual(jxtext.quote(""), '""')
        self.assertEqual(jxtext.quote('say "hi"'), '`say "hi"`')
        for bad in ('a"b`c', "line\nbreak"):
            with self.assertRaises(ValueError):
                jxtext.quote(bad)

    def test_writer_layout(self):
        text = jxtext.write("JxComponentReceipt", {"name": "wasm", "version": "1.2.0",
                                                    "files": ["a b", "c"], "prune_dirs": []})
        self.assertEqual(text, 'type JxComponentReceipt\nversion 1\n---\nname "wasm"\n'
                               'version "1.2.0"\ngit_sha ""\nbuilt_at ""\nfiles 2 "a b" "c"\n'
                               'prune_dirs 0\n')

    def test_reader_rejects_order_and_missing_separator(self):
        with self.assertRaises(jxtext.ParseError):
            jxtext.read("type X\nversion 1\n", "JxUpdatePolicy")
        with self.assertRaises(jxtext.ParseError):
            jxtext.read("---\nmin_version 1\nproduct hub\n", "JxUpdatePolicy")


if __name__ == "__main__":
    unittest.main()
