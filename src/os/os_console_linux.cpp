#include "os/os_console.h"

#include <errno.h>
#include <unistd.h>

bool os_console_is_terminal(int fd) { return isatty(fd) == 1; }

void os_console_write(int fd, const void *bytes, u32 count) {
    const u8 *p = (const u8 *)bytes;
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        count -= (u32)n;
    }
}
