// Raw writes to the console streams and files for the log, which must not
// allocate or log itself.
#pragma once
#include "lib/base.h"

bool os_console_is_terminal(int fd);
// Writes all bytes, retrying short writes; failures are ignored.
void os_console_write(int fd, const void *bytes, u32 count);
