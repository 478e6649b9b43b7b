// Start-up shared by the fuzz targets that need no OS layer: the calling
// thread gets a context with roomy scratch arenas and logging is switched
// off, so a rejected input prints nothing and no session log is written
// anywhere (the OS layer, which would open one, is never started).
#pragma once
#include "lib/log.h"
#include "lib/thread_context.h"

inline void fuzz_start_quiet() {
    static ThreadContext context;
    if (tctx_current()) return;
    log_set_streams(-1, -1);
    log_set_session_file(-1);
    tctx_create(&context, 0, 1, nullptr, nullptr, JX_GIB(1), JX_MIB(1));
    tctx_set_current(&context);
}
