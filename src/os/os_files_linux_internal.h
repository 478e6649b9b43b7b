// What the two halves of the Linux file layer share: reading, writing and
// replacing files (os_files_linux.cpp) and paths, folders, queries and
// listings (os_folders_linux.cpp).
#pragma once

#include "lib/memory.h"

struct stat;

// Reports one step of a change to the test trace, when one is set.
void os_files_trace(const char *step, const char *path);
// Every call that names a path passes here first: the test hooks' watch
// sees it and a slowed prefix waits (os_files_test_set_slow).
void os_files_gate(const char *path);
u32 os_files_cstr_len(const char *s);
// Copy of `len` bytes and a terminator in `a`; null when the allocator is out.
char *os_files_dup(Allocator a, const char *bytes, u32 len);
// Paths the move and free-space calls accept: under 260 UTF-16 units with
// the terminator.
bool os_files_short_path(const char *path);
// The system's text for an error number (the thread-safe form).
void os_files_error_text(int err, char *out, u32 size);
bool os_files_same_file(const struct stat &a, const struct stat &b);
// Notes a failed change's error number for os_write_fault.
void os_files_note_failure(int err);
// The injected error for a write into the file at `path`, 0 when none
// (os_files_test_fail_writes).
int os_files_injected_write_error(const char *path);
