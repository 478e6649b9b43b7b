// Fuzzes URL parsing and the resolution of redirect locations. The input is
// a URL, a newline and a Location value; what comes out must be terminated
// within its buffer and free of blanks and control bytes, since it goes
// into a request line.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include "os/os_http.h"

static void check_clean(const char *text, size_t capacity) {
    size_t len = strnlen(text, capacity);
    if (len == capacity) __builtin_trap();
    for (size_t i = 0; i < len; i++)
        if ((unsigned char)text[i] <= 0x20 || (unsigned char)text[i] == 0x7F) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384) return 0;
    std::string input((const char *)data, size);
    size_t cut = input.find('\n');
    std::string url = input.substr(0, cut);
    std::string location = cut == std::string::npos ? "" : input.substr(cut + 1);
    url = url.substr(0, strnlen(url.c_str(), url.size())); // the calls take C strings
    location = location.substr(0, strnlen(location.c_str(), location.size()));

    b32 tls = 0;
    u16 port = 0;
    char host[256], path[4096];
    if (!url_parse(url.c_str(), &tls, host, sizeof host, &port, path, sizeof path)) {
        tls = 0;
        port = 80;
        strcpy(host, "example.com");
        strcpy(path, "/a/b?q=1");
    } else {
        check_clean(host, sizeof host);
        check_clean(path, sizeof path);
        if (path[0] != '/') __builtin_trap();
    }
    b32 out_tls = 0;
    u16 out_port = 0;
    char out_host[256], out_path[2048];
    if (http_resolve_location(location.c_str(), tls, host, port, path, &out_tls, out_host, sizeof out_host,
                              &out_port, out_path, sizeof out_path)) {
        check_clean(out_host, sizeof out_host);
        check_clean(out_path, sizeof out_path);
        if (!out_host[0]) __builtin_trap();
    }
    return 0;
}
