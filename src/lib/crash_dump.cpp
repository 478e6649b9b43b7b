#include "lib/crash_report_internal.h"

#include "lib/string_builder.h"
#include "os/os.h"

// ---- the human-readable dump ----

static struct {
    u32 symbols_state; // 0 not tried, 1 ready, 2 failed or cut off
    bool symbols_now;  // this dump may symbolise
    void (*symbol_hook)();
    volatile u32 progress; // moves with every symbolised frame
    u32 frame_count;
    u32 trace_len;
    char exception_text[1024];
    char line[1024];
    char trace[65536];
    u64 frames[CRASH_DUMP_MAX_FRAMES];
    CrashFrameInfo info;
} g_dump;

void crash_dump_test_set_symbol_hook(void (*hook)()) { g_dump.symbol_hook = hook; }

static bool dump__symbols_ready() {
    if (g_dump.symbols_state == 0) g_dump.symbols_state = crash_os_symbols_init() ? 1 : 2;
    g_dump.progress = g_dump.progress + 1;
    return g_dump.symbols_state == 1;
}

u32 crash_stack_print(char *out, u32 capacity, const u64 *frames, u32 end, u32 start) {
    StringBuilder sb;
    sb_init(&sb, out, capacity);
    sb_append_cstr(&sb, "\n===== STACK TRACE =====\n");
    for (u32 i = start; i < end; i++) {
        sb_format(&sb, "  [%] ", i - start);
        if (g_dump.symbols_now && g_dump.symbol_hook) g_dump.symbol_hook();
        CrashFrameInfo *info = &g_dump.info;
        crash_os_frame_info(frames[i], g_dump.symbols_now, i > 0, info);
        g_dump.progress = g_dump.progress + 1;
        if (!info->in_module) {
            sb_format(&sb, "0x%", fmt_hex(frames[i]));
        } else if (info->has_symbol) {
            sb_format(&sb, "%!%+0x%", (const char *)info->module, (const char *)info->symbol,
                      fmt_hex(info->displacement));
            if (info->has_line) sb_format(&sb, " (%:%)", (const char *)info->file, info->line);
        } else {
            sb_format(&sb, "%+0x%", (const char *)info->module, fmt_hex(frames[i] - info->module_base));
        }
        sb_append_char(&sb, '\n');
    }
    sb_append_cstr(&sb, "=======================\n");
    return (u32)sb.len;
}

static void dump__write(i32 fd, const char *text, u32 len) {
    if (fd >= 0) crash_os_file_write(fd, text, len);
}

static u32 dump__exception_text(const CrashException *e) {
    StringBuilder sb;
    sb_init(&sb, g_dump.exception_text, sizeof g_dump.exception_text);
    sb_format(&sb, "\n===== FATAL EXCEPTION =====\nException: % (0x%)\nAddress: 0x%\n", crash_dump_code_name(e->code),
              fmt_hex(e->code), fmt_hex(e->address));
    if (e->code == CRASH_CODE_ACCESS_VIOLATION) {
        const char *kind = e->access == CRASH_ACCESS_READ ? "reading" : e->access == CRASH_ACCESS_WRITE ? "writing" : "executing";
        sb_format(&sb, "Access violation % address: 0x%\n", kind, fmt_hex(e->data_address));
    }
    return (u32)sb.len;
}

static void dump__write_registers(i32 fd, const CrashRegisters *r) {
    StringBuilder sb;
    sb_init(&sb, g_dump.line, sizeof g_dump.line);
    sb_append_cstr(&sb, "\nRegisters:\n");
    sb_format(&sb, "RAX=% RBX=% RCX=%\n", fmt_hex(r->rax), fmt_hex(r->rbx), fmt_hex(r->rcx));
    sb_format(&sb, "RDX=% RSI=% RDI=%\n", fmt_hex(r->rdx), fmt_hex(r->rsi), fmt_hex(r->rdi));
    sb_format(&sb, "RIP=% RSP=% RBP=%\n", fmt_hex(r->rip), fmt_hex(r->rsp), fmt_hex(r->rbp));
    sb_format(&sb, "R8 =% R9 =% R10=%\n", fmt_hex(r->r8), fmt_hex(r->r9), fmt_hex(r->r10));
    sb_format(&sb, "R11=% R12=% R13=%\n", fmt_hex(r->r11), fmt_hex(r->r12), fmt_hex(r->r13));
    sb_format(&sb, "R14=% R15=%\n", fmt_hex(r->r14), fmt_hex(r->r15));
    dump__write(fd, sb.buf, (u32)sb.len);
}

// Symbol lookup allocates, and a crash inside the heap can leave the heap's
// lock held by this very thread: the lookup then waits forever. It runs
// under a deadline that cuts it off once it stops making progress.
static void dump__symbolised_trace(void *) {
    g_dump.symbols_now = dump__symbols_ready();
    g_dump.trace_len = crash_stack_print(g_dump.trace, sizeof g_dump.trace, g_dump.frames, g_dump.frame_count, 0);
}

static u32 dump__trace(bool symbols) {
    g_dump.symbols_now = false;
    if (symbols && g_dump.symbols_state != 2) {
        g_dump.symbols_now = true;
        if (crash_os_run_with_deadline(dump__symbolised_trace, nullptr, &g_dump.progress, CRASH_SYMBOL_STALL_MS))
            return g_dump.trace_len;
        // Cut off: what the symbol tables hold may be half built.
        g_dump.symbols_state = 2;
        g_dump.symbols_now = false;
    }
    return crash_stack_print(g_dump.trace, sizeof g_dump.trace, g_dump.frames, g_dump.frame_count, 0);
}

void crash_dump_write(const CrashException *e) {
    // The first entry symbolises; an entry made because that faulted (on the
    // same thread, inside the dump) skips symbols, and a third gives up, so a
    // broken symbol table can never recurse until the stack runs out. Only
    // the thread that claimed the crash gets here, so nothing is locked, and
    // nothing here allocates: the heap may be what failed.
    u32 depth = g_crash.dump_depth.fetch_add(1) + 1;
    if (depth > 1) crash_os_deadline_cancel();
    if (depth >= 3) return;

    crash_os_folder_create("crashes");
    DateTime now = os_local_time();
    char stamp[32];
    format_datetime(now, "yyyyMMdd_HHmmss", stamp, sizeof stamp);
    char path[64];
    format_buf(path, sizeof path, "%/crash_%.txt", "crashes", (const char *)stamp);
    i32 file = crash_os_file_create(path);
    i32 err = crash_os_stderr();

    u32 text_len = dump__exception_text(e);
    dump__write(err, g_dump.exception_text, text_len);
    if (file >= 0) {
        u32 n = format_buf(g_dump.line, sizeof g_dump.line, "Crash dump generated at %\n",
                           fmt_date(now, "yyyy-MM-dd HH:mm:ss"));
        dump__write(file, g_dump.line, n);
        dump__write(file, g_dump.exception_text, text_len);
    }

    g_dump.frame_count = crash_os_unwind(&e->context, g_dump.frames, CRASH_DUMP_MAX_FRAMES);
    u32 trace_len = dump__trace(depth == 1);
    dump__write(err, g_dump.trace, trace_len);
    dump__write(file, g_dump.trace, trace_len);

    if (file >= 0) {
        CrashRegisters regs;
        crash_os_read_registers(&e->context, &regs);
        dump__write_registers(file, &regs);
        crash_os_file_close(file);
        u32 n = format_buf(g_dump.line, sizeof g_dump.line, "\nCrash dump saved to: %\n", (const char *)path);
        dump__write(err, g_dump.line, n);
    }
    static const char closing[] = "===========================\n";
    dump__write(err, closing, sizeof closing - 1);
    g_crash.dump_depth.fetch_sub(1);
}
