// Raw writes to the console streams and files for the log, which must not
// allocate or log itself.
#pragma once
#include "lib/base.h"

bool os_console_is_terminal(int fd);
// Whether `fd` is a regular file, and which (the same two numbers for two
// descriptors of one file).
bool os_console_is_file(int fd, u64 *device, u64 *inode);
// Writes all bytes, retrying short writes; failures are ignored.
void os_console_write(int fd, const void *bytes, u32 count);
