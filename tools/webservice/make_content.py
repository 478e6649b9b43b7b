#!/usr/bin/env python3
"""Generates the demo content tree of the stand-in web service.

    python3 tools/webservice/make_content.py --root DIR [--base URL] [--jxbuild PATH]

Layout of DIR (paths are what the hub requests under its API base):
  releases.jxt, releases_source.jxt       JxReleasesManifest, binary and source
  templates.jxt                           JxTemplateCatalog
  hub.jxt, hub.policy.jxt                 the hub's own release catalog and JxUpdatePolicy
  <each catalog>.sig                      base64 Ed25519 signature with the development key
  packs/<version>/jx-<version>-<platform>[-source]-<component>.zip   SDK and component packs
  packs/<version>/templates/<name>-r<revision>.zip                    template packs
  previews/<name>.png                     template previews (PNG)
  hub/<platform>/<version>                the hub's update file (only with --hub-exe);
                                          hub/<platform>/latest page
  changelog                               the page "/changelog#<version>" opens
  tls/                                    CA and server certificates (tlscerts.py)
  _index.json                             the service's own index: download tickets, files
The output is deterministic for the same options (fixed dates, fixed zip timestamps), so
catalog hashes only change when the content or the options change.
"""

import argparse
import hashlib
import io
import json
import os
import random
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import ed25519  # noqa: E402
import jxtext  # noqa: E402
import previews  # noqa: E402
import tlscerts  # noqa: E402

DEFAULT_KEY = os.path.join(HERE, "devkey", "private.pem")
KEY_ID = "tolvar-dev-1"
HOST_PLATFORM = "linux"
ZIP_TIME = (2025, 1, 1, 0, 0, 0)

# Engine versions published by the demo service, oldest first.
ENGINES = [
    {"version": "1.2.0", "built_at": "2025-03-14T10:00:00Z", "components": ["core", "wasm", "linux"]},
    {"version": "1.3.0", "built_at": "2025-06-02T10:00:00Z",
     "components": ["core", "wasm", "linux", "tests"]},
]
# A release for another platform, listed in releases.jxt only: the hub must not offer it.
FOREIGN_RELEASE = {"version": "1.3.0", "platform": "windows", "built_at": "2025-06-02T10:00:00Z"}

# name, title, description, revision; the last one is "coming soon". Each has a
# preview scene of its own in previews.py.
TEMPLATES = [
    ("starter", "Starter", "A camera, a light and a spinning cube", 3),
    ("platformer", "Platformer", "Side-scrolling character controller with tiles", 1),
    ("arena", "Arena", "Top-down arena shooter with waves of enemies", 2),
]
COMING_SOON = ("racer", "Racer", "Arcade racing on a looping track", 1)

COMPONENT_FILES = {
    "wasm": ({"lib/wasm/libjx.a": b"!<arch>\n", "web/jx-runtime.js": b"// jx web runtime\n"},
             ["lib/wasm", "web"]),
    "linux": ({"lib/linux/libjx_linux.a": b"!<arch>\n"}, ["lib/linux"]),
    "tests": ({"tests/libjx_tests.a": b"!<arch>\n", "tests/README.txt": b"Engine test libraries\n"},
              ["tests"]),
}

DEFAULT_HUB_VERSION = "1.0.1.000"
DEFAULT_HUB_MIN_VERSION = "1.0.0.000"


def sha512_hex(data):
    return hashlib.sha512(data).hexdigest()


def git_sha(text):
    return hashlib.sha1(text.encode("utf-8")).hexdigest()


def zip_bytes(entries, directories=()):
    """A zip of (name, bytes, executable, stored) entries, plus explicit folder entries.
    Deterministic: fixed timestamps, entries in the given order."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for name in directories:
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.external_attr = (0o40755 << 16) | 0x10
            info.create_system = 3
            zf.writestr(info, b"")
        for name, data, executable, stored in entries:
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.create_system = 3
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
    return buf.getvalue()


def placeholder_jxbuild(version):
    return ("#!/bin/sh\n"
            "# Placeholder engine build tool of the stand-in web service's demo pack.\n"
            "# Pass --jxbuild to make_content.py to ship the real stand-in instead.\n"
            "case \"$1\" in\n"
            "  --version) echo \"jxbuild %s (placeholder)\" ;;\n"
            "  *) echo \"jxbuild %s (placeholder): $*\" ;;\n"
            "esac\n"
            "exit 0\n" % (version, version)).encode("utf-8")


class Tree:
    """Writes files under the root and remembers their sizes and hashes."""

    def __init__(self, root, base):
        self.root = root
        self.base = base.rstrip("/") if base else ""
        self.files = {}

    def put(self, rel, data):
        path = os.path.join(self.root, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".tmp-gen"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        self.files[rel] = {"size": len(data), "sha512": sha512_hex(data)}
        return self.files[rel]

    def url(self, rel):
        """A catalog URL: absolute under --base when given, else relative to the API base."""
        return "%s/%s" % (self.base, rel) if self.base else rel


def project_config(name, version):
    return jxtext.write("JxProjectConfig", {
        "name": name, "template_name": name, "src_roots": ["src"], "asset_roots": ["assets"],
        "engine_version": version})


def core_pack(version, edition, built_at, jxbuild, platform, big_mib):
    sha = git_sha(version)
    exe = "jxbuild.exe" if platform == "windows" else "jxbuild"
    sdk = jxtext.write("JxSdkManifest", {
        "version": version, "git_sha": sha, "built_at": built_at, "platform": platform,
        "mode": "source" if edition == "source" else "precompiled"})
    files = [
        ("jxsdk.jxt", sdk.encode("utf-8"), False, False),
        (exe, jxbuild if jxbuild is not None else placeholder_jxbuild(version), True, False),
        ("include/jx/jx.h", ("// Jx engine %s\n#pragma once\n#define JX_VERSION \"%s\"\n"
                             % (version, version)).encode("utf-8"), False, False),
        ("lib/libjx.a", b"!<arch>\n", False, False),
        ("templates/empty/jxproject.jxt", project_config("empty", version).encode("utf-8"),
         False, False),
        ("templates/empty/preview.png", previews.scene_png("empty"), False, True),
    ]
    if edition == "source":
        files.append(("src/engine/jx.cpp", b"// Jx engine sources (demo)\nint jx_main() { return 0; }\n",
                      False, False))
    if big_mib:
        rng = random.Random("jx-big-%s-%s" % (version, edition))
        files.append(("lib/libjx_big.bin", rng.randbytes(big_mib * 1024 * 1024), False, True))
    receipt = jxtext.write("JxComponentReceipt", {
        "name": "core", "version": version, "git_sha": sha, "built_at": built_at,
        "files": [f[0] for f in files], "prune_dirs": []})
    entries = [("jx-sdk/" + n, d, x, s) for n, d, x, s in files]
    entries.append(("jx-sdk/components/core.jxt", receipt.encode("utf-8"), False, False))
    return zip_bytes(entries, directories=["jx-sdk/", "jx-sdk/include/"])


def component_pack(name, version, built_at):
    contents, prune = COMPONENT_FILES[name]
    receipt = jxtext.write("JxComponentReceipt", {
        "name": name, "version": version, "git_sha": git_sha(version), "built_at": built_at,
        "files": sorted(contents), "prune_dirs": prune})
    entries = [("jx-sdk/" + rel, data, False, False) for rel, data in sorted(contents.items())]
    entries.append(("jx-sdk/components/%s.jxt" % name, receipt.encode("utf-8"), False, False))
    return zip_bytes(entries)


def template_pack(name, title, description, order, version):
    info = jxtext.write("JxTemplateInfo", {"title": title, "description": description,
                                           "coming_soon": False, "order": order})
    entries = [
        (name + "/jxproject.jxt", project_config(name, version).encode("utf-8"), False, False),
        (name + "/template.jxt", info.encode("utf-8"), False, False),
        (name + "/src/main.cpp", ("// %s template for Jx %s\nint main() { return 0; }\n"
                                  % (title, version)).encode("utf-8"), False, False),
        (name + "/assets/README.txt", ("%s: %s\n" % (title, description)).encode("utf-8"),
         False, False),
        # A project made from the template shows it on its card.
        (name + "/preview.png", previews.scene_png(name), False, True),
        # Outside the template's folder: the store ignores it.
        ("LICENSE.txt", b"Demo content of the Tolvar Studio stand-in web service.\n", False, False),
    ]
    return zip_bytes(entries, directories=[name + "/"])


def relabel(exe, old_version, new_version):
    """The program `exe` with every text "<old_version>" (NUL-ended, as the
    compiler stores it) turned into "<new_version>": the same build, telling
    the hub it is the newer release. The texts must be as long as each other."""
    if len(old_version) != len(new_version):
        raise ValueError("cannot relabel %s as %s: the versions differ in length"
                         % (old_version, new_version))
    old, new = old_version.encode("ascii") + b"\0", new_version.encode("ascii") + b"\0"
    if exe.count(old) == 0:
        raise ValueError("the program holds no version text %s" % old_version)
    return exe.replace(old, new)


def sign_catalog(tree, seed, rel, text):
    data = text.encode("utf-8")
    tree.put(rel, data)
    tree.put(rel + ".sig", ed25519.signature_text(seed, data).encode("ascii"))


def generate(root, base="", jxbuild_path=None, hub_exe_path=None, key_path=DEFAULT_KEY,
             hub_version=DEFAULT_HUB_VERSION, hub_min_version=DEFAULT_HUB_MIN_VERSION,
             policy=True, big_mib=0, tls=True, hub_exe_version=None):
    """Writes the whole demo tree into `root` and returns its index (also in _index.json)."""
    os.makedirs(root, exist_ok=True)
    with open(key_path) as f:
        seed = ed25519.seed_from_pem(f.read())
    jxbuild = None
    if jxbuild_path:
        with open(jxbuild_path, "rb") as f:
            jxbuild = f.read()
    hub_exe = None
    if hub_exe_path:
        with open(hub_exe_path, "rb") as f:
            hub_exe = f.read()
        if hub_exe_version:
            hub_exe = relabel(hub_exe, hub_exe_version, hub_version)

    tree = Tree(root, base)
    tickets = {}     # "edition|platform|version|component" -> path
    template_tickets = {}  # "version|template|revision" -> path
    catalogs = {"binary": [], "source": []}

    for index, engine in enumerate(ENGINES):
        version, built_at = engine["version"], engine["built_at"]
        newest = index == len(ENGINES) - 1
        shared = {}
        for name in engine["components"]:
            if name != "core":
                rel = "packs/%s/jx-%s-%s-%s.zip" % (version, version, HOST_PLATFORM, name)
                shared[name] = (rel, tree.put(rel, component_pack(name, version, built_at)))
        for edition in ("binary", "source"):
            components = []
            for name in engine["components"]:
                if name == "core":
                    suffix = "-source" if edition == "source" else ""
                    rel = "packs/%s/jx-%s-%s%s-core.zip" % (version, version, HOST_PLATFORM, suffix)
                    meta = tree.put(rel, core_pack(version, edition, built_at, jxbuild,
                                                   HOST_PLATFORM, big_mib if newest else 0))
                else:
                    rel, meta = shared[name]
                tickets["%s|%s|%s|%s" % (edition, HOST_PLATFORM, version, name)] = rel
                components.append({"name": name, "url": tree.url(rel), "sha512": meta["sha512"],
                                   "size_bytes": meta["size"], "required": name == "core"})
            catalogs[edition].append({"version": version, "platform": HOST_PLATFORM,
                                      "git_sha": git_sha(version), "built_at": built_at,
                                      "components": components})

    foreign = FOREIGN_RELEASE
    rel = "packs/%s/jx-%s-%s-core.zip" % (foreign["version"], foreign["version"], foreign["platform"])
    meta = tree.put(rel, core_pack(foreign["version"], "binary", foreign["built_at"], None,
                                   foreign["platform"], 0))
    tickets["binary|%s|%s|core" % (foreign["platform"], foreign["version"])] = rel
    catalogs["binary"].append({"version": foreign["version"], "platform": foreign["platform"],
                               "git_sha": git_sha(foreign["version"]),
                               "built_at": foreign["built_at"],
                               "components": [{"name": "core", "url": tree.url(rel),
                                               "sha512": meta["sha512"], "size_bytes": meta["size"],
                                               "required": True}]})

    sign_catalog(tree, seed, "releases.jxt", jxtext.write(
        "JxReleasesManifest", {"key_id": KEY_ID, "releases": catalogs["binary"]}))
    sign_catalog(tree, seed, "releases_source.jxt", jxtext.write(
        "JxReleasesManifest", {"key_id": KEY_ID, "releases": catalogs["source"]}))

    preview_files = {}
    for name, _title, _desc, _rev in TEMPLATES + [COMING_SOON]:
        rel = "previews/%s.png" % name
        preview_files[name] = (rel, tree.put(rel, previews.scene_png(name)))
    entries = []
    for engine in ENGINES:
        version = engine["version"]
        for order, (name, title, desc, revision) in enumerate(TEMPLATES):
            rel = "packs/%s/templates/%s-r%d.zip" % (version, name, revision)
            meta = tree.put(rel, template_pack(name, title, desc, order, version))
            template_tickets["%s|%s|%d" % (version, name, revision)] = rel
            prel, pmeta = preview_files[name]
            entries.append({"name": name, "title": title, "description": desc,
                            "engine_version": version, "revision": revision,
                            "coming_soon": False, "url": tree.url(rel),
                            "sha512": meta["sha512"], "size_bytes": meta["size"],
                            "preview_url": prel, "preview_sha512": pmeta["sha512"],
                            "preview_size_bytes": pmeta["size"]})
    name, title, desc, revision = COMING_SOON
    prel, pmeta = preview_files[name]
    entries.append({"name": name, "title": title, "description": desc,
                    "engine_version": ENGINES[-1]["version"], "revision": revision,
                    "coming_soon": True, "url": "", "sha512": "", "size_bytes": 0,
                    "preview_url": prel, "preview_sha512": pmeta["sha512"],
                    "preview_size_bytes": pmeta["size"]})
    sign_catalog(tree, seed, "templates.jxt", jxtext.write(
        "JxTemplateCatalog", {"key_id": KEY_ID, "templates": entries}))

    # Only a real program is ever published as the hub's update: a hub that
    # took a stand-in script would be replaced by something that no longer
    # runs. Without --hub-exe the catalog lists no release.
    hub_releases = []
    hub_path = None
    if hub_exe is not None:
        hub_path = "hub/%s/%s" % (HOST_PLATFORM, hub_version)
        meta = tree.put(hub_path, hub_exe)
        hub_releases.append({"version": hub_version, "platform": HOST_PLATFORM,
                             "git_sha": git_sha("hub-" + hub_version),
                             "built_at": "2025-06-10T09:00:00Z",
                             "components": [{"name": "tolvar-studio", "url": tree.url(hub_path),
                                             "sha512": meta["sha512"], "size_bytes": meta["size"],
                                             "required": True}]})
    for platform in (HOST_PLATFORM, "windows"):
        tree.put("hub/%s/latest" % platform, (
            "<!doctype html><title>Tolvar Studio %s</title>"
            "<p>Tolvar Studio %s for %s: <a href=\"%s\">download</a></p>\n"
            % (hub_version, hub_version, platform, hub_version)).encode("utf-8"))
    sign_catalog(tree, seed, "hub.jxt", jxtext.write(
        "JxReleasesManifest", {"key_id": KEY_ID, "releases": hub_releases}))
    policy_paths = ["hub.policy.jxt", "hub.policy.jxt.sig"]
    if policy:
        sign_catalog(tree, seed, "hub.policy.jxt", jxtext.write(
            "JxUpdatePolicy", {"product": "hub", "min_version": hub_min_version}))
    else:
        for rel in policy_paths:
            path = os.path.join(root, rel)
            if os.path.exists(path):
                os.remove(path)

    tree.put("changelog", ("<!doctype html><title>Jx changelog</title>\n" + "".join(
        "<h2 id=\"%s\">%s</h2><p>Built %s.</p>\n" % (e["version"], e["version"], e["built_at"])
        for e in reversed(ENGINES))).encode("utf-8"))

    if tls and tlscerts.available() and not tlscerts.present(os.path.join(root, "tls")):
        tlscerts.generate(os.path.join(root, "tls"))

    index = {
        "base": tree.base,
        "key_id": KEY_ID,
        "public_key": ed25519.public_key(seed).hex(),
        "host_platform": HOST_PLATFORM,
        "engines": [e["version"] for e in ENGINES],
        "components": tickets,
        "templates": template_tickets,
        "hub": {"version": hub_version, "min_version": hub_min_version if policy else "",
                "path": hub_path},
        "files": tree.files,
    }
    with open(os.path.join(root, "_index.json"), "w") as f:
        json.dump(index, f, indent=1, sort_keys=True)
        f.write("\n")
    return index


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", required=True, help="content tree to write")
    ap.add_argument("--base", default="", help="API base URL; catalog pack URLs become "
                    "absolute under it (default: relative to the API base)")
    ap.add_argument("--jxbuild", help="build tool to ship in the SDK packs (default: a "
                    "placeholder shell script)")
    ap.add_argument("--hub-exe", help="program to publish as the hub's update "
                    "(default: the hub catalog lists no release)")
    ap.add_argument("--hub-exe-version", help="the version the --hub-exe program carries: "
                    "it is published relabelled as --hub-version (a real, working update)")
    ap.add_argument("--hub-version", default=DEFAULT_HUB_VERSION)
    ap.add_argument("--hub-min-version", default=DEFAULT_HUB_MIN_VERSION)
    ap.add_argument("--no-policy", action="store_true",
                    help="publish no hub.policy.jxt (the hub then runs without a policy)")
    ap.add_argument("--big-mib", type=int, default=0,
                    help="add an incompressible file of N MiB to the newest SDK packs")
    ap.add_argument("--key", default=DEFAULT_KEY, help="Ed25519 private key PEM")
    ap.add_argument("--no-tls", action="store_true", help="do not make TLS certificates")
    args = ap.parse_args(argv)
    index = generate(args.root, args.base, args.jxbuild, args.hub_exe, args.key,
                     args.hub_version, args.hub_min_version, not args.no_policy,
                     args.big_mib, not args.no_tls, args.hub_exe_version)
    print("content tree %s: %d files, public key %s" % (args.root, len(index["files"]),
                                                        index["public_key"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
