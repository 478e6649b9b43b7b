#include "os/os_http.h"

#include "lib/strings.h"
#include "lib/string_builder.h"

// URLs as the client takes them: parsed into scheme, host, port and path,
// and a redirect's location joined onto the address it came from. Pure
// text work, apart from the connections.

static bool url__is_plain_byte(char c) { return (u8)c > 0x20 && (u8)c != 0x7F; }

static bool url__has_only_plain_bytes(const char *s, u32 len) {
    for (u32 i = 0; i < len; i++)
        if (!url__is_plain_byte(s[i])) return false;
    return true;
}

static u32 url__span_until(const char *s, const char *stops) {
    u32 i = 0;
    while (s[i] && !strchr(stops, s[i])) i++;
    return i;
}

b32 url_parse(const char *url, b32 *tls, char *host, u32 host_size, u16 *port, char *path, u32 path_size) {
    if (!url || !host_size || !path_size) return 0;
    // Blanks and control bytes would end up inside the request line.
    if (!url__has_only_plain_bytes(url, (u32)strlen(url))) return 0;
    struct Scheme { const char *prefix; b32 tls; u16 port; };
    static const Scheme schemes[] = {
        {"https://", 1, 443}, {"http://", 0, 80}, {"wss://", 1, 443}, {"ws://", 0, 80}};
    const Scheme *scheme = nullptr;
    for (const Scheme &s : schemes)
        if (strncmp(url, s.prefix, strlen(s.prefix)) == 0) scheme = &s;
    if (!scheme) return 0;
    const char *p = url + strlen(scheme->prefix);
    u32 authority = url__span_until(p, "/?#");
    if (memchr(p, '@', authority)) return 0; // "user:pw@" is never taken for the host
    u32 host_len = url__span_until(p, ":/?#");
    cstr_copy_n(host, host_size, p, host_len);
    *tls = scheme->tls;
    *port = scheme->port;
    if (host_len < authority) {
        u32 value = 0;
        for (u32 i = host_len + 1; i < authority; i++) {
            if (p[i] < '0' || p[i] > '9') return 0;
            value = value * 10 + (u32)(p[i] - '0');
            if (value > 65535) return 0;
        }
        *port = (u16)value;
    }
    const char *rest = p + authority;
    u32 rest_len = url__span_until(rest, "#"); // a fragment never goes on the wire
    if (rest_len == 0) {
        cstr_copy(path, "/", path_size);
    } else if (rest[0] == '?') {
        path[0] = '/';
        cstr_copy_n(path + 1, path_size - 1, rest, rest_len);
    } else {
        cstr_copy_n(path, path_size, rest, rest_len);
    }
    return host[0] != 0;
}

b32 http_resolve_location(const char *location, b32 tls, const char *host, u16 port, const char *path,
                          b32 *out_tls, char *out_host, u32 host_size, u16 *out_port, char *out_path,
                          u32 path_size) {
    u32 len = url__span_until(location, "#");
    if (len == 0 || len >= HTTP_PARSE_PATH_SIZE || !url__has_only_plain_bytes(location, len)) return 0;
    char loc[HTTP_PARSE_PATH_SIZE];
    cstr_copy_n(loc, sizeof loc, location, len);
    if (strncmp(loc, "http://", 7) == 0 || strncmp(loc, "https://", 8) == 0)
        return url_parse(loc, out_tls, out_host, host_size, out_port, out_path, path_size);
    u32 slash = url__span_until(loc, "/");
    if (memchr(loc, ':', slash)) return 0; // another scheme
    if (loc[0] == '/' && loc[1] == '/') {
        char url[HTTP_PARSE_PATH_SIZE + 8];
        format_buf(url, sizeof url, "%://%", tls ? "https" : "http", (const char *)(loc + 2));
        return url_parse(url, out_tls, out_host, host_size, out_port, out_path, path_size);
    }
    *out_tls = tls;
    *out_port = port;
    cstr_copy(out_host, host, host_size);
    if (loc[0] == '/') {
        cstr_copy(out_path, loc, path_size);
        return 1;
    }
    // Relative: joined to the current path up to its last '/', the query left out.
    u32 dir = 0, query = url__span_until(path, "?");
    for (u32 i = 0; i < query; i++)
        if (path[i] == '/') dir = i + 1;
    char joined[HTTP_PARSE_PATH_SIZE * 2];
    format_buf(joined, sizeof joined, "%%", fmt_sized(path, dir), (const char *)loc);
    cstr_copy(out_path, joined, path_size);
    return 1;
}
