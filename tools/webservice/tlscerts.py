"""Self-signed TLS material for the stand-in web service, made with the `openssl` tool.

Files written into a folder (normally <content root>/tls):
  ca.pem                 the development CA certificate (trust this one in clients:
                         SSL_CERT_FILE=<folder>/ca.pem for OpenSSL-based clients)
  ca.key                 its private key
  server.pem/server.key  "localhost" with IP 127.0.0.1 and ::1, signed by the CA
                         (server.pem holds the leaf and then the CA certificate)
  wrong.pem/wrong.key    a certificate for "wrong.example" only, signed by the same CA:
                         served on the wrong-name port, so only the host name check fails
Keys are EC P-256 (quick to make); certificates last 10 years from their creation.
"""

import os
import shutil
import subprocess
import tempfile

FILES = ("ca.pem", "ca.key", "server.pem", "server.key", "wrong.pem", "wrong.key")


def available():
    return shutil.which("openssl") is not None


def present(folder):
    return all(os.path.isfile(os.path.join(folder, name)) for name in FILES)


def _run(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _leaf(work, name, subject, san):
    _run(["ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name + ".key"], work)
    _run(["req", "-new", "-key", name + ".key", "-subj", subject, "-out", name + ".csr"], work)
    with open(os.path.join(work, name + ".ext"), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=%s\n" % san)
    _run(["x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
          "-CAcreateserial", "-days", "3650", "-sha256", "-extfile", name + ".ext",
          "-out", name + ".crt"], work)


def generate(folder):
    """Makes the CA and both server certificates in `folder` (replacing what is there)."""
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="jx-tls-") as work:
        _run(["ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ca.key"], work)
        _run(["req", "-x509", "-new", "-key", "ca.key", "-sha256", "-days", "3650",
              "-subj", "/CN=Tolvar Studio development CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign",
              "-out", "ca.pem"], work)
        _leaf(work, "server", "/CN=localhost", "DNS:localhost,IP:127.0.0.1,IP:::1")
        _leaf(work, "wrong", "/CN=wrong.example", "DNS:wrong.example")
        with open(os.path.join(work, "ca.pem"), "rb") as f:
            ca = f.read()
        for name in ("server", "wrong"):
            with open(os.path.join(work, name + ".crt"), "rb") as f:
                leaf = f.read()
            with open(os.path.join(folder, name + ".pem"), "wb") as f:
                f.write(leaf + ca)
            shutil.copyfile(os.path.join(work, name + ".key"), os.path.join(folder, name + ".key"))
        shutil.copyfile(os.path.join(work, "ca.pem"), os.path.join(folder, "ca.pem"))
        shutil.copyfile(os.path.join(work, "ca.key"), os.path.join(folder, "ca.key"))
    for name in FILES:
        if name.endswith(".key"):
            os.chmod(os.path.join(folder, name), 0o600)
