"""Ed25519 signing and verification (RFC 8032), pure Python standard library.

Used by the stand-in web service to sign catalogs with the development key, and by
its tests as a second, independent check beside `openssl pkeyutl -verify -rawin`.
Slow (a few milliseconds per operation) and not constant-time: development use only.
"""

import base64
import hashlib

_P = 2**255 - 19
_L = 2**252 + 27742317777372353535851937790883648493
_D = -121665 * pow(121666, _P - 2, _P) % _P
_SQRT_M1 = pow(2, (_P - 1) // 4, _P)

# PKCS#8 (private) and SubjectPublicKeyInfo (public) DER prefixes of an Ed25519 key.
_PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")
_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def _sha512(data):
    return hashlib.sha512(data).digest()


def _add(p, q):
    a = (p[1] - p[0]) * (q[1] - q[0]) % _P
    b = (p[1] + p[0]) * (q[1] + q[0]) % _P
    c = 2 * p[3] * q[3] * _D % _P
    d = 2 * p[2] * q[2] % _P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % _P, g * h % _P, f * g % _P, e * h % _P)


def _mul(s, p):
    q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            q = _add(q, p)
        p = _add(p, p)
        s >>= 1
    return q


def _equal(p, q):
    return ((p[0] * q[2] - q[0] * p[2]) % _P == 0
            and (p[1] * q[2] - q[1] * p[2]) % _P == 0)


def _recover_x(y, sign):
    if y >= _P:
        return None
    x2 = (y * y - 1) * pow(_D * y * y + 1, _P - 2, _P)
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (_P + 3) // 8, _P)
    if (x * x - x2) % _P != 0:
        x = x * _SQRT_M1 % _P
    if (x * x - x2) % _P != 0:
        return None
    if (x & 1) != sign:
        x = _P - x
    return x


_GY = 4 * pow(5, _P - 2, _P) % _P
_GX = _recover_x(_GY, 0)
_G = (_GX, _GY, 1, _GX * _GY % _P)


def _compress(p):
    zinv = pow(p[2], _P - 2, _P)
    x = p[0] * zinv % _P
    y = p[1] * zinv % _P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def _decompress(data):
    if len(data) != 32:
        return None
    y = int.from_bytes(data, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    x = _recover_x(y, sign)
    if x is None:
        return None
    return (x, y, 1, x * y % _P)


def _expand(seed):
    h = _sha512(seed)
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a, h[32:]


def public_key(seed):
    """The 32-byte public key of a 32-byte private seed."""
    a, _ = _expand(seed)
    return _compress(_mul(a, _G))


def sign(seed, message):
    """The 64-byte signature of `message` (bytes) under the 32-byte private seed."""
    a, prefix = _expand(seed)
    pub = _compress(_mul(a, _G))
    r = int.from_bytes(_sha512(prefix + message), "little") % _L
    big_r = _compress(_mul(r, _G))
    h = int.from_bytes(_sha512(big_r + pub + message), "little") % _L
    s = (r + h * a) % _L
    return big_r + s.to_bytes(32, "little")


def verify(pub, message, signature):
    """True when `signature` (64 bytes) is valid for `message` under `pub` (32 bytes)."""
    if len(pub) != 32 or len(signature) != 64:
        return False
    a = _decompress(pub)
    r = _decompress(signature[:32])
    if a is None or r is None:
        return False
    s = int.from_bytes(signature[32:], "little")
    if s >= _L:
        return False
    h = int.from_bytes(_sha512(signature[:32] + pub + message), "little") % _L
    return _equal(_mul(s, _G), _add(r, _mul(h, a)))


def _pem_body(text, label):
    begin = "-----BEGIN %s-----" % label
    end = "-----END %s-----" % label
    start = text.index(begin) + len(begin)
    stop = text.index(end, start)
    return base64.b64decode("".join(text[start:stop].split()))


def seed_from_pem(text):
    """The 32-byte seed of an Ed25519 "PRIVATE KEY" PEM (PKCS#8, as openssl genpkey writes)."""
    der = _pem_body(text, "PRIVATE KEY")
    if len(der) != 48 or not der.startswith(_PKCS8_PREFIX):
        raise ValueError("not an Ed25519 PKCS#8 private key")
    return der[16:]


def seed_to_pem(seed):
    """A PKCS#8 "PRIVATE KEY" PEM text for a 32-byte seed."""
    b64 = base64.b64encode(_PKCS8_PREFIX + seed).decode("ascii")
    return "-----BEGIN PRIVATE KEY-----\n%s\n-----END PRIVATE KEY-----\n" % b64


def public_to_pem(pub):
    """A SubjectPublicKeyInfo "PUBLIC KEY" PEM text for a 32-byte public key."""
    b64 = base64.b64encode(_SPKI_PREFIX + pub).decode("ascii")
    return "-----BEGIN PUBLIC KEY-----\n%s\n-----END PUBLIC KEY-----\n" % b64


def signature_text(seed, message):
    """The detached ".sig" text of the catalogs: base64 of the 64-byte signature and a line feed."""
    return base64.b64encode(sign(seed, message)).decode("ascii") + "\n"


def signature_text_verify(pub, message, text):
    """Checks a ".sig" text the way the hub does: trailing blanks and line
    breaks trimmed, standard base64 up to the first "=", exactly 64 bytes."""
    text = text.rstrip(" \t\r\n")
    if not text:
        return False
    body = text.split("=", 1)[0]
    alphabet = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
    if any(ch not in alphabet for ch in body):
        return False
    pad = "=" * (-len(body) % 4)
    try:
        raw = base64.b64decode(body + pad, validate=True)
    except ValueError:
        return False
    return len(raw) == 64 and verify(pub, message, raw)
