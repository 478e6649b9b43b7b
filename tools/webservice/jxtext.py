"""jxtext documents for the stand-in web service.

The writer produces exactly what the engine's writer produces for the document types the
service publishes: "type NAME", "version N", "---", then every field in declared order,
nested records indented by two blanks per level, arrays of records separated by an empty
line, text arrays on the key's line, texts quoted ("..." or `...` when the text holds a
double quote, "" when empty). The reader follows the hub's reader closely enough to read those
documents back in tests, and reads the `JxDownloadRequest` bodies the hub posts.

A schema is a list of (field name, kind) in declared order. Kinds: "text", "u32", "u64",
"bool", ("records", TYPE) for an array of records, ("texts",) for an array of texts.
"""

SCHEMAS = {
    "JxReleasesManifest": [("key_id", "text"), ("releases", ("records", "JxRelease"))],
    "JxRelease": [("version", "text"), ("platform", "text"), ("git_sha", "text"),
                  ("built_at", "text"), ("components", ("records", "JxReleaseComponent"))],
    "JxReleaseComponent": [("name", "text"), ("url", "text"), ("sha512", "text"),
                           ("size_bytes", "u64"), ("required", "bool")],
    "JxUpdatePolicy": [("product", "text"), ("min_version", "text")],
    "JxTemplateCatalog": [("key_id", "text"), ("templates", ("records", "JxTemplateEntry"))],
    "JxTemplateEntry": [("name", "text"), ("title", "text"), ("description", "text"),
                        ("engine_version", "text"), ("revision", "u32"), ("coming_soon", "bool"),
                        ("url", "text"), ("sha512", "text"), ("size_bytes", "u64"),
                        ("preview_url", "text"), ("preview_sha512", "text"),
                        ("preview_size_bytes", "u64")],
    "JxTemplateInfo": [("title", "text"), ("description", "text"), ("coming_soon", "bool"),
                       ("order", "u32")],
    "JxSdkManifest": [("version", "text"), ("git_sha", "text"), ("built_at", "text"),
                      ("platform", "text"), ("mode", "text")],
    "JxComponentReceipt": [("name", "text"), ("version", "text"), ("git_sha", "text"),
                           ("built_at", "text"), ("files", ("texts",)),
                           ("prune_dirs", ("texts",))],
    "JxTemplateReceipt": [("name", "text"), ("engine_version", "text"), ("revision", "u32"),
                          ("sha512", "text")],
    # Download requests (written by the hub with unquoted values; read here)
    "JxDownloadRequest": [("machine_id", "text"), ("version", "text"), ("component", "text"),
                          ("template", "text"), ("platform", "text"), ("revision", "u32"),
                          ("edition", "text")],
}

# The project file: the document is edited line by line by the hub; a template ships a short
# one. Only the keys the demo templates carry are listed, in their declared order.
SCHEMAS["JxProjectConfig"] = [("name", "text"), ("template_name", "text"),
                              ("src_roots", ("texts",)), ("asset_roots", ("texts",)),
                              ("engine_version", "text")]


def quote(text):
    """Writer quoting: double quotes, backquotes when the text holds a double quote."""
    if "\n" in text or "\r" in text or ('"' in text and "`" in text):
        raise ValueError("jxtext cannot hold this text: %r" % text)
    if '"' in text:
        return "`" + text + "`"
    return '"' + text + '"'


def _value(kind, value):
    if kind == "text":
        return quote(value)
    if kind in ("u32", "u64"):
        limit = 2**32 if kind == "u32" else 2**64
        if not 0 <= int(value) < limit:
            raise ValueError("%s out of range: %r" % (kind, value))
        return str(int(value))
    if kind == "bool":
        return "true" if value else "false"
    raise ValueError("unknown kind %r" % (kind,))


def _write_fields(out, type_name, record, depth):
    for name, kind in SCHEMAS[type_name]:
        value = record.get(name)
        indent = "  " * depth
        if isinstance(kind, tuple) and kind[0] == "records":
            items = value or []
            if not items:
                out.append("%s%s 0\n" % (indent, name))
                continue
            out.append("%s%s %d\n" % (indent, name, len(items)))
            for i, item in enumerate(items):
                if i:
                    out.append("\n")
                _write_fields(out, kind[1], item, depth + 1)
        elif isinstance(kind, tuple) and kind[0] == "texts":
            items = value or []
            out.append("%s%s %d%s\n" % (indent, name, len(items),
                                        "".join(" " + quote(t) for t in items)))
        else:
            if value is None:
                value = "" if kind == "text" else 0
            out.append("%s%s %s\n" % (indent, name, _value(kind, value)))


def write(type_name, record, version=1):
    """The whole jxtext document of `record` (a dict) as the engine's writer emits it."""
    out = ["type %s\n" % type_name, "version %d\n" % version, "---\n"]
    _write_fields(out, type_name, record, 0)
    return "".join(out)


class ParseError(ValueError):
    pass


def _tokens(line):
    """Reader tokens: blanks and tabs separate; a token may be quoted with " or `."""
    out = []
    i, n = 0, len(line)
    while i < n:
        while i < n and line[i] in " \t":
            i += 1
        if i >= n:
            break
        if line[i] in "\"`":
            q = line[i]
            j = line.find(q, i + 1)
            if j < 0:
                out.append(line[i + 1:])
                break
            out.append(line[i + 1:j])
            i = j + 1
        else:
            j = i
            while j < n and line[j] not in " \t":
                j += 1
            out.append(line[i:j])
            i = j
    return out


def _read_scalar(kind, toks):
    if not toks:
        return "" if kind == "text" else (False if kind == "bool" else 0)
    tok = toks[0]
    if kind == "text":
        return tok
    if kind == "bool":
        return tok == "true"
    if kind == "u32":
        digits = ""
        for ch in tok.lstrip(" "):
            if not ch.isdigit():
                break
            digits += ch
        return int(digits) % 2**32 if digits else 0
    if kind == "u64":
        digits = "".join(ch for ch in tok if ch.isdigit())
        return int(digits) % 2**64 if digits else 0
    raise ParseError("unknown kind %r" % (kind,))


class _Reader:
    def __init__(self, lines):
        self.lines = lines
        self.pos = 0

    def next_key(self):
        """The next non-blank line as (key, rest tokens), without consuming it."""
        while self.pos < len(self.lines):
            line = self.lines[self.pos]
            if line.strip(" \t\n\r\v\f") == "":
                self.pos += 1
                continue
            toks = _tokens(line)
            return toks[0], toks[1:]
        return None, None

    def read_record(self, type_name, scopes, stop_after_last):
        fields = SCHEMAS[type_name]
        record = {}
        cursor = 0
        while True:
            key, rest = self.next_key()
            if key is None:
                return record
            index = next((i for i in range(cursor, len(fields)) if fields[i][0] == key), None)
            if index is None:
                if any(any(f[0] == key for f in SCHEMAS[s]) for s in scopes):
                    return record
                if any(f[0] == key for f in fields):
                    raise ParseError("jxtext: field '%s' in struct '%s' is out of declaration "
                                     "order" % (key, type_name))
                return record
            self.pos += 1
            name, kind = fields[index]
            if isinstance(kind, tuple) and kind[0] == "records":
                count = _read_scalar("u64", rest[:1]) if rest and rest[0][:1].isdigit() else 0
                items = []
                for i in range(count):
                    items.append(self.read_record(kind[1], [type_name] + scopes,
                                                  i + 1 < count))
                record[name] = items
            elif isinstance(kind, tuple) and kind[0] == "texts":
                count = int(rest[0]) if rest and rest[0].isdigit() else 0
                record[name] = rest[1:1 + count]
            else:
                record[name] = _read_scalar(kind, rest)
            cursor = index + 1
            if stop_after_last and cursor == len(fields):
                return record

    @staticmethod
    def fill_defaults(type_name, record):
        for name, kind in SCHEMAS[type_name]:
            if name not in record:
                record[name] = [] if isinstance(kind, tuple) else _read_scalar(kind, [])
            elif isinstance(kind, tuple) and kind[0] == "records":
                for item in record[name]:
                    _Reader.fill_defaults(kind[1], item)
        return record


def read(text, type_name):
    """Parses a jxtext document into a dict; returns (version, record).
    Raises ParseError when there is no "---" line or a field is out of order."""
    lines = [ln[:-1] if ln.endswith("\r") else ln for ln in text.split("\n")]
    version = 0
    for i, line in enumerate(lines):
        if line.startswith("---"):
            body = lines[i + 1:]
            break
        toks = _tokens(line)
        if len(toks) >= 2 and toks[0] == "version":
            digits = ""
            for ch in toks[1]:
                if not ch.isdigit():
                    break
                digits += ch
            version = int(digits) if digits else 0
    else:
        raise ParseError("no '---' line")
    reader = _Reader(body)
    record = reader.read_record(type_name, [], False)
    return version, _Reader.fill_defaults(type_name, record)
