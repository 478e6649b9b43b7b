// The relaunch: this process becomes the new executable, with its arguments.
#include <fcntl.h>
#include <unistd.h>

#include "engine/store/engine_store_internal.h"
#include "engine/store/self_update.h"

enum { SELF_UPDATE_MAX_ARGS = 256, SELF_UPDATE_CMDLINE = 65536 };

bool self_update_relaunch(const char *exe_path, u32 archive) {
    (void)archive;
    static char cmdline[SELF_UPDATE_CMDLINE];
    static char *argv[SELF_UPDATE_MAX_ARGS + 1];
    u32 len = 0;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n;
        while (len < sizeof cmdline - 1 && (n = read(fd, cmdline + len, sizeof cmdline - 1 - len)) > 0) len += (u32)n;
        close(fd);
    }
    cmdline[len] = 0;
    u32 argc = 0;
    argv[argc++] = (char *)exe_path;
    // The first word is the old program name; the rest are kept as they were.
    u32 at = (u32)strlen(cmdline) + 1;
    while (at < len && argc < SELF_UPDATE_MAX_ARGS) {
        argv[argc++] = cmdline + at;
        at += (u32)strlen(cmdline + at) + 1;
    }
    argv[argc] = nullptr;
    execv(exe_path, argv);
    LOG_ERROR(STORE_MODULE, "self-update: failed to relaunch %", exe_path);
    return false;
}
