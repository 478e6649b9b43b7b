/*
 * Moves a child's pipe output into the hub's log, one line at a time. The relay reads chunks,
 * which are split at newlines into the HubChildLog buffer; ending a line logs the buffer and
 * empties it. An unfinished line waits there between calls, so one child's calls must share the
 * same log.
 */
#include "hub/backend/hub_child_log.h"

#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os_process.h"

enum : u32 {
    HUB_CHILD_CHUNK = 16384,
    HUB_CHILD_ROUNDS_FRAME = 4,  // bounded per frame; the rest waits in the pipe
    HUB_CHILD_ROUNDS_END = 256,  // a grandchild holding the pipe cannot keep the end going
};

static void hub__child_line_end(HubChildLog *log, const char *tool) {
    // A line "ok \r" is logged as "ok"; one of only spaces and carriage returns logs nothing.
    u32 n = log->length;
    while (n && (log->line[n - 1] == '\r' || log->line[n - 1] == ' ')) n--;
    String line = {log->line, n};
    u32 named = (u32)strlen(tool);
    // The tool's own error lines already name it.
    bool named_already = n > named + 1 && memcmp(log->line, tool, named) == 0 && log->line[named] == ':';
    if (named_already) LOG_INFO("backend", "%", line);
    else if (n) LOG_INFO("backend", "%: %", tool, line);
    log->length = 0;
}

static void hub__child_take(HubChildLog *log, const char *bytes, u32 count, const char *tool) {
    for (u32 i = 0; i < count; i++) {
        char c = bytes[i];
        if (c == '\n') {
            hub__child_line_end(log, tool);
            continue;
        }
        // Flushing before the write keeps the index at 511 or below.
        if (log->length == HUB_CHILD_LINE_SIZE) hub__child_line_end(log, tool);
        log->line[log->length++] = c;
    }
}

void hub_child_log_relay(HubChildLog *log, i32 output_read, const char *tool, b32 ended) {
    if (!log) return;
    if (output_read) {
        ScratchArena scratch;
        char *buffer = (char *)alloc_bytes(scratch.alloc(), HUB_CHILD_CHUNK, 16, 0);
        // At most 4 * 16384 = 65536 bytes a frame.
        for (u32 round = 0; round < (ended ? HUB_CHILD_ROUNDS_END : HUB_CHILD_ROUNDS_FRAME); round++) {
            u32 n = os_pipe_read(output_read, buffer, HUB_CHILD_CHUNK);
            if (n == 0) break;
            hub__child_take(log, buffer, n, tool);
        }
    }
    if (ended) hub__child_line_end(log, tool);
}
