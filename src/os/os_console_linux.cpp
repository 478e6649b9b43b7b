/*
 * Wraps isatty, fstat and write for a given descriptor and keeps no state.
 */
#include "os/os_console.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

bool os_console_is_terminal(int fd) { return isatty(fd) == 1; }

bool os_console_is_file(int fd, u64 *device, u64 *inode) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *device = (u64)st.st_dev;
    *inode = (u64)st.st_ino;
    return true;
}

void os_console_write(int fd, const void *bytes, u32 count) {
    const u8 *p = (const u8 *)bytes;
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        // A signal can interrupt write before anything is written, so that call is repeated; other
        // errors end the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        count -= (u32)n;
    }
}
