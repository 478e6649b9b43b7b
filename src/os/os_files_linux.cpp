#include "os/os_files.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/log.h"
#include "lib/strings.h"

u32 os_env_get(const char *name, char *out, u32 size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    const char *v = name ? getenv(name) : nullptr;
    if (!v || !v[0]) return 0;
    u32 len = (u32)strlen(v);
    if (len + 1 > size) return 0;
    memcpy(out, v, len + 1);
    return len;
}

u32 os_env_path(char *out, u32 size) { return os_env_get("PATH", out, size); }

u32 os_exe_path(char *out, u32 size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    ssize_t n = readlink("/proc/self/exe", out, size);
    if (n <= 0 || (u32)n >= size) {
        out[0] = 0;
        return 0;
    }
    out[n] = 0;
    return (u32)n;
}

static u32 os__join_home(const char *rest, char *out, u32 size) {
    char home[512];
    if (!os_env_get("HOME", home, sizeof home)) return 0;
    u32 n = format_buf(out, size, "%%", (const char *)home, rest);
    return n + 1 < size ? n : 0;
}

// Local AppData: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
static u32 os__local_appdata(char *out, u32 size) {
    u32 n = os_env_get("LOCALAPPDATA", out, size);
    if (!n) n = os_env_get("XDG_DATA_HOME", out, size);
    if (!n) n = os__join_home("/.local/share", out, size);
    return n;
}

u32 os_known_dir(u32 id, char *out, u32 size) {
    u32 n = 0;
    if (out && size) {
        out[0] = 0;
        if (id == 1) {
            n = os_env_get("XDG_DESKTOP_DIR", out, size);
            if (!n) n = os__join_home("/Desktop", out, size);
        } else if (id == 2) {
            n = os__local_appdata(out, size);
        } else {
            char data[512];
            u32 d = os_env_get("XDG_DATA_HOME", data, sizeof data);
            if (!d) d = os__join_home("/.local/share", data, sizeof data);
            if (d) n = format_buf(out, size, "%/applications", (const char *)data);
            if (n + 1 >= size) n = 0;
        }
    }
    if (!n) {
        if (out && size) out[0] = 0;
        LOG_ERROR("os", "os_known_dir: folder % unavailable", id);
    }
    return n;
}

u32 os_data_root(char *out, u32 size) {
    if (!out || size == 0) return 0;
    u32 n = os__local_appdata(out, size);
    if (!n || n + 4 >= size) {
        out[0] = 0;
        return 0;
    }
    memcpy(out + n, "/jx", 4);
    return 1;
}

bool os_directory_create(const char *path) {
    if (!path || !path[0]) return false;
    if (mkdir(path, 0755) == 0 || errno == EEXIST) {
        struct stat st;
        return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

u32 os_app_data_dir(const char *sub, char *out, u32 size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    char known[512];
    u32 known_len = os_known_dir(2, known, sizeof known);
    if (!known_len) return 0;
    // Unlike the Windows known folder, ~/.local/share may not exist yet.
    for (u32 i = 1; i < known_len; i++) {
        if (known[i] != '/') continue;
        known[i] = 0;
        os_directory_create(known);
        known[i] = '/';
    }
    os_directory_create(known);
    char exe[512];
    u32 exe_len = os_exe_path(exe, sizeof exe);
    if (!exe_len) return 0;
    String base = str_file_name(String{exe, exe_len});
    const char *dot = nullptr;
    for (u32 i = 0; i < base.len; i++)
        if (base.value[i] == '.') dot = base.value + i;
    u32 base_len = dot ? (u32)(dot - base.value) : base.len;
    if (base_len == 0 || base_len >= 128) return 0;
    bool has_sub = sub && sub[0];
    u64 need = (u64)known_len + base_len + 1 + (has_sub ? strlen(sub) + 1 : 0);
    if (need + 1 > size) return 0;
    u32 n = format_buf(out, size, "%/%", (const char *)known, String{base.value, base_len});
    if (!os_directory_create(out)) return 0;
    if (has_sub) {
        n += format_buf(out + n, size - n, "/%", sub);
        if (!os_directory_create(out)) return 0;
    }
    return n < size ? n : 0;
}
