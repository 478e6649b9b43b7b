// Counts every heap allocation of the process, so that a frame that
// allocates shows in g_allocations. Include it in one file of a benchmark
// program only: it replaces malloc, calloc and realloc.
#pragma once
#include <stddef.h>

#include "lib/base.h"

static volatile u64 g_allocations;
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *malloc(size_t n) {
    g_allocations = g_allocations + 1;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
    g_allocations = g_allocations + 1;
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
    g_allocations = g_allocations + 1;
    return __libc_realloc(p, n);
}
