// Real crashes in forked children: the child arms crash capture under its own
// data root and working folder, then faults; the parent reads what it left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/crash_report_internal.h"
#include "lib/diagnostics_identity.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_sync.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
#define CRASH_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRASH_TEST_ASAN 1
#endif
#endif
#ifndef CRASH_TEST_ASAN
#define CRASH_TEST_ASAN 0
#endif

// The sanitizer keeps its own handlers for these signals; ours run first and
// chain to them, and the sanitizer then ends the process with exit code 1.
static bool sanitizer_handles(int sig) {
    return CRASH_TEST_ASAN && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE);
}

static int fault_exit(int sig) { return sanitizer_handles(sig) ? 1 : 128 + sig; }

static std::vector<std::string> files_in(const std::string &folder, const std::string &suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(folder, ec)) {
        std::string p = e.path().string();
        if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// '9' stands for a decimal digit, '#' for a lowercase hex digit.
static bool fits_shape(const std::string &text, const std::string &shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        bool digit = c >= '0' && c <= '9';
        if (shape[i] == '9' ? !digit : shape[i] == '#' ? !(digit || (c >= 'a' && c <= 'f')) : c != shape[i])
            return false;
    }
    return true;
}

static size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

static std::string self_exe() {
    char exe[1024] = {};
    EXPECT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    return exe;
}

static DiagnosticsBuildInfo test_build() { return {DIAG_BUILD_PUBLISH, 0, 0, 0, machine_id_hash()}; }

static DiagnosticsAppInfo test_app() {
    DiagnosticsAppInfo a = {};
    a.app_kind = DIAG_APP_STUDIO;
    a.app_version = "1.0.0.002";
    a.engine_version = build_origin();
    a.bundle_id = build_edition();
    return a;
}

// ---- what a child does ----

enum class Context { Studio, None, Oversized };

struct ChildPlan {
    std::string appdata;  // empty: no data root can be found
    std::string workdir;
    void (*crash)();
    Context context = Context::Studio;
    u32 log_bytes = 0;    // logged before the crash
    bool lane_context = true;
    const char *runtime = nullptr; // XDG_RUNTIME_DIR (null: unset)
    bool hold_store = false;       // the data folder never takes the record
};

static ChildPlan *g_plan;

static void child_main(void *) {
    ChildPlan *plan = g_plan;
    if (plan->appdata.empty()) {
        unsetenv("LOCALAPPDATA");
        unsetenv("XDG_DATA_HOME");
        unsetenv("HOME");
    } else {
        setenv("LOCALAPPDATA", plan->appdata.c_str(), 1);
    }
    if (chdir(plan->workdir.c_str()) != 0) _exit(2);
    if (plan->runtime) setenv("XDG_RUNTIME_DIR", plan->runtime, 1);
    else unsetenv("XDG_RUNTIME_DIR");
    if (plan->hold_store) setenv("JX_TEST_HOLD_RECORD", "1", 1);
    log_set_streams(-1, 2);

    static ThreadContext main_context;
    if (plan->lane_context) {
        tctx_create(&main_context, 0, 1, nullptr, nullptr, JX_MIB(1), JX_KIB(64));
        tctx_set_current(&main_context);
    }
    int armed = crash_handler_install();
    if (armed != (plan->appdata.empty() ? 0 : 1)) _exit(3);
    if (armed) {
        DiagnosticsBuildInfo b = test_build();
        DiagnosticsAppInfo a = test_app();
        crash_context_update(&b, &a);
        if (plan->context == Context::None) crash_context_set(nullptr, 10);
        if (plan->context == Context::Oversized) {
            static char big[5000];
            memset(big, 'a', sizeof big);
            crash_context_set(big, sizeof big);
        }
    }
    int log_fd = open((plan->workdir + "/child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    log_set_session_file(log_fd);
    for (u32 logged = 0, i = 0; logged < plan->log_bytes; i++) {
        char line[128];
        u32 n = (u32)snprintf(line, sizeof line, "filler line %06u ----------------------------------------------", i);
        LOG_INFO("test", "%", (const char *)line);
        logged += n + 30;
    }
    plan->crash();
    _exit(4); // the crash never returns
}

// ---- what the parent sees ----

struct RecordLineView {
    std::string key, value;
};

// The record's lines with the context block and the tail bytes left in place;
// the tail comes back separately.
static std::vector<RecordLineView> record_lines(const std::string &text, std::string *tail) {
    std::vector<RecordLineView> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        size_t blank = line.find(' ');
        RecordLineView v = {line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1)};
        lines.push_back(v);
        pos = nl + 1;
        if (v.key == "log_tail") {
            size_t n = std::stoul(v.value);
            if (tail) *tail = text.substr(pos, n);
            pos += n + 1;
        }
    }
    return lines;
}

struct CrashRun;
static void expect_record_shape(const CrashRun &r, bool registers);

struct CrashRun {
    TempDir dir;
    ChildPlan plan;
    int rc = -1;
    std::string err;
    std::string record_path;
    std::string record;
    CrashRecordSummary summary = {};
    Arena *arena = ARENA_CREATE(JX_MIB(64), JX_KIB(64));
    u64 started_ms = 0, ended_ms = 0;

    explicit CrashRun(void (*crash)(), bool armed = true) {
        plan.appdata = armed ? dir.join("appdata") : "";
        plan.workdir = dir.join("work");
        plan.crash = crash;
        fs::create_directories(plan.workdir);
        if (armed) fs::create_directories(plan.appdata);
    }
    ~CrashRun() { arena_destroy(arena); }

    std::string pending() const { return dir.join("appdata/jx/crashes/pending"); }
    std::string dump_folder() const { return plan.workdir + "/crashes"; }

    void run() {
        g_plan = &plan;
        started_ms = os_unix_time_ms();
        rc = run_in_child(child_main, nullptr, &err);
        ended_ms = os_unix_time_ms();
    }

    // Exactly one finished record, parsed.
    void load_record() {
        std::vector<std::string> records = files_in(pending(), ".jxcrash");
        ASSERT_EQ(records.size(), 1u) << err;
        EXPECT_TRUE(files_in(pending(), ".tmp").empty());
        record_path = records[0];
        record = read_file(record_path);
        ASSERT_TRUE(crash_record_parse_head(String{record.data(), (u32)record.size()}, allocator_arena(arena), &summary));
        ASSERT_TRUE(summary.complete) << record;
    }

    // Runs the child, checks how it ended, then reads and checks its record.
    void crash_and_read(int expected_exit, bool registers = true) {
        run();
        EXPECT_EQ(rc, expected_exit) << err;
        ASSERT_NO_FATAL_FAILURE(load_record());
        expect_record_shape(*this, registers);
    }

    std::string value(const char *key) const {
        for (const RecordLineView &l : record_lines(record, nullptr))
            if (l.key == key) return l.value;
        return "<missing>";
    }
};

static std::string hex(u64 v) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
}

static u64 reg(const CrashRun &r, const char *name) {
    for (const RecordLineView &l : record_lines(r.record, nullptr)) {
        if (l.key == "reg" && l.value.rfind(std::string(name) + " ", 0) == 0)
            return std::stoull(l.value.substr(l.value.find(' ') + 1), nullptr, 16);
    }
    ADD_FAILURE() << "no register " << name;
    return 0;
}

// Every line in the order a record must have them, registers included.
static void expect_record_shape(const CrashRun &r, bool registers) {
    std::string tail;
    std::vector<RecordLineView> lines = record_lines(r.record, &tail);
    std::vector<std::string> keys;
    for (const RecordLineView &l : lines)
        if (keys.empty() || keys.back() != l.key || (l.key != "frame" && l.key != "module" && l.key != "reg"))
            keys.push_back(l.key);
    std::vector<std::string> head = {"jxcrash", "id", "time_ms", "uptime_ms", "platform", "arch", "pid", "exe",
                                     "log_file"};
    ASSERT_GE(keys.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + (long)head.size()), head);
    auto thread = std::find(keys.begin(), keys.end(), "thread");
    ASSERT_NE(thread, keys.end());
    std::vector<std::string> rest(thread, keys.end());
    std::vector<std::string> want = {"thread", "lane", "signal", "signal_name", "code", "fault_addr"};
    if (registers) want.push_back("reg");
    if (r.summary.frame_count) want.push_back("frame");
    want.insert(want.end(), {"module", "log_tail", "end"});
    EXPECT_EQ(rest, want) << r.record.substr(0, 4000);

    EXPECT_EQ(r.value("jxcrash"), "1");
    EXPECT_TRUE(fits_shape(r.value("id"), std::string(32, '#')));
    EXPECT_EQ(fs::path(r.record_path).filename().string(), r.value("id") + ".jxcrash");
    EXPECT_EQ(r.value("platform"), "linux");
    EXPECT_EQ(r.value("arch"), "x86_64");
    EXPECT_EQ(r.value("exe"), self_exe());
    EXPECT_EQ(r.value("code"), "0");
    EXPECT_GE(r.summary.time_ms, r.started_ms);
    EXPECT_LE(r.summary.time_ms, r.ended_ms);
    EXPECT_GT(r.summary.uptime_ms, 0u);
    EXPECT_LE(r.summary.uptime_ms, (u64)os_ns_to_ms(os_now_ns() - os_process_start_ns()) + 1);

    if (registers) {
        std::vector<std::string> names;
        for (const RecordLineView &l : lines)
            if (l.key == "reg") names.push_back(l.value.substr(0, l.value.find(' ')));
        std::vector<std::string> want_regs = {"rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp", "r8",
                                              "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip", "rflags"};
        EXPECT_EQ(names, want_regs);
        EXPECT_LE(reg(r, "rflags"), 0xFFFFFFFFull);
    }

    // The program itself comes first, with its build id; the C library follows.
    ASSERT_GE(r.summary.module_count, 2u);
    const CrashModuleEntry &main = r.summary.modules[0];
    EXPECT_EQ(std::string(main.path.value, main.path.len), self_exe());
    EXPECT_TRUE(fits_shape(std::string(main.pdb.value, main.pdb.len), std::string(40, '#')));
    u64 code_address = (u64)(uintptr_t)&expect_record_shape;
    EXPECT_GE(code_address, main.base);
    EXPECT_LT(code_address, main.base + main.size);
    bool libc = false;
    for (u32 i = 0; i < r.summary.module_count; i++) {
        std::string path(r.summary.modules[i].path.value, r.summary.modules[i].path.len);
        if (path.find("libc.so") != std::string::npos) libc = r.summary.modules[i].pdb.len == 40;
    }
    EXPECT_TRUE(libc) << "no libc module with a build id";
    // The kernel's vDSO is named as /proc/self/maps names it.
    bool vdso = false;
    for (u32 i = 0; i < r.summary.module_count; i++) {
        std::string path(r.summary.modules[i].path.value, r.summary.modules[i].path.len);
        EXPECT_EQ(path.find("linux-vdso"), std::string::npos) << path;
        if (path == "[vdso]") vdso = true;
    }
    EXPECT_EQ(vdso, getauxval(AT_SYSINFO_EHDR) != 0);

    // "last.jxcrash" is the record itself, and the record is private.
    struct stat rec, last;
    ASSERT_EQ(stat(r.record_path.c_str(), &rec), 0);
    ASSERT_EQ(stat(r.dir.join("appdata/jx/crashes/last.jxcrash").c_str(), &last), 0);
    EXPECT_EQ(rec.st_ino, last.st_ino);
    EXPECT_EQ(rec.st_dev, last.st_dev);
    EXPECT_EQ(rec.st_mode & 0777, 0600u);
}

template <typename Fn> static bool frame_inside(u64 frame, Fn *fn, u64 span) {
    u64 start = (u64)(uintptr_t)fn;
    return frame >= start && frame < start + span;
}

// ---- the scenarios ----

static int *volatile g_bad_pointer = (int *)(uintptr_t)0x10;
static void __attribute__((noinline)) write_null() { *g_bad_pointer = 1; }

TEST(CrashCapture, NullWriteLeavesRecordAndDump) {
    CrashRun r(write_null);
    r.plan.log_bytes = 70000;
    ASSERT_NO_FATAL_FAILURE(r.crash_and_read(fault_exit(SIGSEGV)));

    EXPECT_EQ(r.value("signal"), "3221225477");
    EXPECT_EQ(r.value("signal_name"), "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_EQ(r.value("fault_addr"), "0x10");
    EXPECT_EQ(r.value("lane"), "0");
    EXPECT_EQ(r.value("pid"), std::to_string(std::stoull(r.value("thread"), nullptr, 16)));
    EXPECT_NE(r.value("log_file").find("/logs/session_"), std::string::npos);

    DiagnosticsBuildInfo b = test_build();
    DiagnosticsAppInfo a = test_app();
    ScratchArena s;
    String context = crash_context_write(&b, &a, s.alloc());
    EXPECT_NE(r.record.find("\nlog_file " + r.value("log_file") + "\n" + std::string(context.value, context.len) +
                            "thread 0x"),
              std::string::npos);

    ASSERT_GE(r.summary.frame_count, 3u);
    EXPECT_EQ(r.summary.frames[0], reg(r, "rip"));
    // Sanitizer builds put checks before the store, so allow a larger span.
    EXPECT_TRUE(frame_inside(r.summary.frames[0], write_null, 256));

    // The tail is the newest 64 KiB of the log, exactly as the log wrote it.
    std::string log = read_file(r.plan.workdir + "/child.log");
    ASSERT_GE(log.size(), 70000u);
    ASSERT_EQ(r.summary.log_tail.len, 65536u);
    EXPECT_TRUE(std::string(r.summary.log_tail.value, r.summary.log_tail.len) == log.substr(log.size() - 65536));

    std::string rip = hex(reg(r, "rip"));
    std::string exception = "\n===== FATAL EXCEPTION =====\nException: ACCESS_VIOLATION (0xc0000005)\nAddress: " +
                            rip + "\nAccess violation writing address: 0x10\n";
    EXPECT_NE(r.err.find(exception), std::string::npos) << r.err;
    std::string exe_name = fs::path(self_exe()).filename().string();
    std::string first = "===== STACK TRACE =====\n  [0] " + exe_name + "!write_null()+0x";
    size_t at = r.err.find(first);
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string rest = r.err.substr(at + first.size(), r.err.find('\n', at + first.size()) - at - first.size());
    size_t place = rest.find(" (test_crash_capture.cpp:");
    ASSERT_NE(place, std::string::npos) << rest;
    EXPECT_TRUE(fits_shape(rest.substr(0, place), std::string(place, '#'))) << rest;
    EXPECT_EQ(rest.back(), ')') << rest;
    EXPECT_NE(r.err.find("!child_main(void*)+0x"), std::string::npos) << r.err;
    size_t saved = r.err.find("\nCrash dump saved to: crashes/crash_");
    ASSERT_NE(saved, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("===========================\n", saved), std::string::npos);

    std::vector<std::string> dumps = files_in(r.dump_folder(), ".txt");
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(fits_shape(fs::path(dumps[0]).filename().string(), "crash_99999999_999999.txt")) << dumps[0];
    std::string dump = read_file(dumps[0]);
    EXPECT_EQ(dump.rfind("Crash dump generated at ", 0), 0u) << dump;
    EXPECT_TRUE(fits_shape(dump.substr(24, 20), "9999-99-99 99:99:99\n")) << dump;
    EXPECT_NE(dump.find(exception), std::string::npos);
    EXPECT_NE(dump.find("===== STACK TRACE =====\n  [0] "), std::string::npos);
    // The registers of the faulting instruction, not of a walked frame.
    EXPECT_NE(dump.find("\nRegisters:\nRAX="), std::string::npos);
    EXPECT_NE(dump.find("\nRIP=" + rip.substr(2) + " RSP=" + hex(reg(r, "rsp")).substr(2) + " "), std::string::npos)
        << dump;
}

static void __attribute__((noinline)) call_abort() { abort(); }

TEST(CrashCapture, AbortRecordsSigabrtWithoutDump) {
    CrashRun r(call_abort);
    ASSERT_NO_FATAL_FAILURE(r.crash_and_read(128 + SIGABRT));
    EXPECT_EQ(r.value("signal"), "1073741845");
    EXPECT_EQ(r.value("signal_name"), "SIGABRT");
    EXPECT_EQ(r.value("fault_addr"), "0x0");
    EXPECT_GE(r.summary.frame_count, 3u);
    EXPECT_FALSE(fs::exists(r.dump_folder()));
    EXPECT_EQ(r.err.find("FATAL EXCEPTION"), std::string::npos) << r.err;
}

static void __attribute__((noinline)) raise_abort() { raise(SIGABRT); }

// A SIGABRT that does not come from abort() (raise, kill) still ends the
// process once it is recorded, instead of letting it run on.
TEST(CrashCapture, RaisedSigabrtEndsTheProcess) {
    CrashRun r(raise_abort);
    ASSERT_NO_FATAL_FAILURE(r.crash_and_read(128 + SIGABRT));
    EXPECT_EQ(r.value("signal"), "1073741845");
    EXPECT_EQ(r.value("signal_name"), "SIGABRT");
    EXPECT_FALSE(fs::exists(r.dump_folder()));
}

static volatile int g_zero = 0;
static void __attribute__((noinline)) fail_assertion() { JX_ASSERT(g_zero == 1); }

TEST(CrashCapture, FailedAssertionRecordsBreakpoint) {
    CrashRun r(fail_assertion);
    ASSERT_NO_FATAL_FAILURE(r.crash_and_read(128 + SIGTRAP));
    EXPECT_EQ(r.value("signal"), "2147483651");
    EXPECT_EQ(r.value("signal_name"), "EXCEPTION_BREAKPOINT");
    // The breakpoint instruction itself, one byte before where the kernel
    // left the instruction pointer.
    EXPECT_EQ(r.summary.fault_addr, reg(r, "rip") - 1);
    std::string tail(r.summary.log_tail.value, r.summary.log_tail.len);
    EXPECT_NE(tail.find("assert triggered g_zero == 1\n"), std::string::npos) << tail;
    EXPECT_NE(r.err.find("Exception: BREAKPOINT (0x80000003)\nAddress: " + hex(r.summary.fault_addr) + "\n"),
              std::string::npos)
        << r.err;
}

static std::atomic<u32> g_go;
static std::atomic<u32> g_ready;

static void crash_when_told(void *) {
    g_ready.fetch_add(1);
    while (!g_go.load()) {
    }
    write_null();
}

static void two_threads_crash() {
    os_thread_start(crash_when_told, nullptr);
    os_thread_start(crash_when_told, nullptr);
    while (g_ready.load() < 2) {
    }
    g_go.store(1);
    for (;;) pause();
}

TEST(CrashCapture, TwoThreadsCrashingMakeOneRecord) {
    CrashRun r(two_threads_crash);
    ASSERT_NO_FATAL_FAILURE(r.crash_and_read(fault_exit(SIGSEGV)));
    EXPECT_EQ(r.value("signal_name"), "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_NE(r.value("thread"), hex(std::stoull(r.value("pid"))));
    EXPECT_EQ(count_of(r.err, "===== FATAL EXCEPTION ====="), 1u) << r.err;
}

// In assembly, so the undefined-behaviour sanitizer cannot stop it first.
static void __attribute__((noinline)) divide_by_zero(void *) {
    int value = 7, divisor = 0;
    asm volatile("cltd\n\tidivl %1" : "+a"(value) : "r"(divisor) : "edx");
}

static void crash_on_os_thread() {
    os_thread_start(divide_by_zero, nullptr);
    for (;;) pause();
}

TEST(CrashCapture, ThreadWithoutContextDividesByZero) {
    CrashRun r(crash_on_os_thread);
    ASSERT_NO_FATAL_FAILURE(r.crash_and_read(fault_exit(SIGFPE)));
    EXPECT_EQ(r.value("signal"), "3221225620");
    EXPECT_EQ(r.value("signal_name"), "EXCEPTION_INT_DIVIDE_BY_ZERO");
    EXPECT_EQ(r.value("lane"), "-1");
    EXPECT_EQ(r.summary.fault_addr, reg(r, "rip"));
    EXPECT_TRUE(frame_inside(r.summary.frames[0], divide_by_zero, 128));
    EXPECT_NE(r.err.find("Exception: INT_DIVIDE_BY_ZERO (0xc0000094)\nAddress: " + hex(reg(r, "rip")) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Access violation"), std::string::npos);
}

static volatile int g_keep_going = 1;
static int __attribute__((noinline)) recurse_forever(int depth) {
    volatile char pad[200];
    pad[0] = (char)depth;
    if (!g_keep_going) return 0;
    return recurse_forever(depth + 1) + pad[0];
}

static void overflow(void *) { recurse_forever(0); }

static void overflow_on_os_thread() {
    os_thread_start(overflow, nullptr);
    for (;;) pause();
}

TEST(CrashCapture, StackOverflowOnAnOsThread) {
    CrashRun r(overflow_on_os_thread);
    ASSERT_NO_FATAL_FAILURE(r.crash_and_read(fault_exit(SIGSEGV)));
    EXPECT_EQ(r.value("signal"), "3221225725");
    EXPECT_EQ(r.value("signal_name"), "EXCEPTION_STACK_OVERFLOW");
    EXPECT_EQ(r.summary.fault_addr, reg(r, "rip"));
    EXPECT_EQ(r.summary.frame_count, 256u); // the walk stops at its limit
    for (u32 i = 0; i < 256; i++) EXPECT_TRUE(frame_inside(r.summary.frames[i], recurse_forever, 4096)) << i;

    EXPECT_NE(r.err.find("Exception: STACK_OVERFLOW (0xc00000fd)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  [49] "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\n  [50] "), std::string::npos) << r.err;
}

static void fault_in_symbols() { write_null(); }

static void null_write_with_faulting_symbols() {
    crash_dump_test_set_symbol_hook(fault_in_symbols);
    write_null();
}

// Symbolising can fault again (a damaged symbol table, a corrupt heap). The
// second entry must write the dump without symbols rather than fault again
// and again until the signal stack is gone.
TEST(CrashCapture, FaultWhileSymbolisingDumpsWithoutSymbols) {
    if (CRASH_TEST_ASAN) {
        // The second entry starts again at the top of the signal stack, over
        // the first entry's frames; the sanitizer's no-return hook checks that
        // stale shadow and reports a stack-buffer-overflow of its own before
        // the handler runs.
        GTEST_SKIP() << "the address sanitizer misreads a re-entered signal stack";
    }
    CrashRun r(null_write_with_faulting_symbols);
    r.run();
    EXPECT_EQ(r.rc, fault_exit(SIGSEGV)) << r.err;
    ASSERT_NO_FATAL_FAILURE(r.load_record());
    EXPECT_EQ(r.value("signal_name"), "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_EQ(count_of(r.err, "===== FATAL EXCEPTION ====="), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, "===========================\n"), 1u) << r.err;
    size_t second = r.err.rfind("===== STACK TRACE =====");
    ASSERT_NE(second, std::string::npos) << r.err;
    std::string trace = r.err.substr(second, r.err.find("=======================\n", second) - second);
    EXPECT_NE(trace.find("  [0] "), std::string::npos) << trace;
    EXPECT_EQ(trace.find('!'), std::string::npos) << trace;
    EXPECT_EQ(files_in(r.dump_folder(), ".txt").size(), 1u);
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CRASH_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CRASH_TEST_TSAN 1
#endif
#ifndef CRASH_TEST_TSAN
#define CRASH_TEST_TSAN 0
#endif

// Ends the child should the crash path hang, so a regression fails the
// test instead of stalling it.
static void end_after_twenty_seconds(void *) {
    sleep(20);
    _exit(99);
}

// Damages the C library's list of freed small blocks so that the next
// allocation of that size follows a link into unmapped memory while it
// holds the heap's lock. With a second thread running the heap really
// locks; symbol lookup in the dump then needs that same lock. The link
// leads into a page reserved without access: a fixed low address may be
// mapped, as the lowest page a process may map can be.
static void *(*volatile g_malloc)(size_t) = malloc; // called through a pointer the
static void (*volatile g_free)(void *) = free;        // compiler cannot see through

static void __attribute__((noinline)) damage_heap_and_allocate(void *) {
    enum { CACHED = 7, SIZE = 64 };
    // Set, not assumed: with some heaps the forked process inherits, the
    // damaged block did not go to the locked list, and no link was followed.
    if (mallopt(M_MXFAST, 128) != 1) _exit(6);
    void *blocks[CACHED + 1];
    for (void *&b : blocks) b = g_malloc(SIZE);
    for (u32 i = 0; i < CACHED; i++) g_free(blocks[i]); // fills the per-thread cache
    g_free(blocks[CACHED]);                              // goes to the locked list
    void *no_access = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (no_access == MAP_FAILED) _exit(5);
    uintptr_t *link = (uintptr_t *)blocks[CACHED];
    *link = ((uintptr_t)link >> 12) ^ (uintptr_t)no_access; // the list's own link encoding
    for (u32 i = 0; i < CACHED; i++) blocks[i] = g_malloc(SIZE); // empties the cache
    g_malloc(SIZE);
    _exit(4); // the fault never came
}

// On a thread of its own: a new thread's first allocation makes a heap of
// its own, empty, where the forked main thread's heap holds whatever blocks
// the parent left in it, and those decide where a freed block goes.
static void fault_inside_malloc() {
    os_thread_start(end_after_twenty_seconds, nullptr);
    os_thread_start(damage_heap_and_allocate, nullptr);
    for (;;) pause();
}

// A symbol lookup that stops making progress (a heap lock the crashed
// thread held) is cut off by the deadline's jump, leaving its frames behind
// with a variable whose scope ended; the trace written after the jump, over
// the same part of the dump's stack, is a plain one, and the address
// sanitizer (which must know which stack the dump runs on to clear those
// frames) reports nothing.
static void stall_in_symbols() {
    {
        volatile char scoped[16384];
        for (u32 i = 0; i < sizeof scoped; i += 64) scoped[i] = (char)i;
    }
    for (;;) pause();
}

static void null_write_with_stalling_symbols() {
    crash_dump_test_set_symbol_hook(stall_in_symbols);
    write_null();
}

TEST(CrashCapture, StalledSymbolLookupIsCutOffAndThePlainTraceWritten) {
    CrashRun r(null_write_with_stalling_symbols);
    r.run();
    // A sanitizer that lost track of the stack reports those frames' memory
    // (as out of scope or overflowed) before the fault reaches its handler.
    EXPECT_EQ(r.err.find("ERROR: AddressSanitizer: stack-"), std::string::npos) << r.err;
    EXPECT_EQ(r.rc, fault_exit(SIGSEGV)) << r.err;
    ASSERT_NO_FATAL_FAILURE(r.load_record());
    EXPECT_EQ(count_of(r.err, "===== FATAL EXCEPTION ====="), 1u) << r.err;
    size_t trace_at = r.err.find("===== STACK TRACE =====");
    ASSERT_NE(trace_at, std::string::npos) << r.err;
    std::string trace = r.err.substr(trace_at, r.err.find("=======================\n", trace_at) - trace_at);
    EXPECT_NE(trace.find("  [0] "), std::string::npos) << trace;
    EXPECT_EQ(trace.find('!'), std::string::npos) << trace;
    EXPECT_EQ(files_in(r.dump_folder(), ".txt").size(), 1u);
}

TEST(CrashCapture, FaultInsideMallocStillEndsWithRecordAndDump) {
    if (CRASH_TEST_ASAN || CRASH_TEST_TSAN) GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
    CrashRun r(fault_inside_malloc);
    r.run();
    EXPECT_EQ(r.rc, 128 + SIGSEGV) << r.err;
    EXPECT_LT(r.ended_ms - r.started_ms, 15000u);
    ASSERT_NO_FATAL_FAILURE(r.load_record());
    EXPECT_EQ(r.value("signal_name"), "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_NE(r.err.find("Exception: ACCESS_VIOLATION (0xc0000005)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("===== STACK TRACE =====\n  [0] "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nCrash dump saved to: crashes/crash_"), std::string::npos) << r.err;
    std::vector<std::string> dumps = files_in(r.dump_folder(), ".txt");
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_NE(read_file(dumps[0]).find("\nRegisters:\nRAX="), std::string::npos);
}

// A thread without a context has only the small fallback scratch arena.
// Once it runs out, the stop it causes must not need scratch memory again.
static void exhaust_fallback_scratch(void *) {
    ScratchArena s;
    alloc_bytes(s.alloc(), TCTX_FALLBACK_SIZE - 8, 1);
    alloc_bytes(s.alloc(), 64);
}

static void exhaust_scratch_on_os_thread() {
    os_thread_start(exhaust_fallback_scratch, nullptr);
    for (;;) pause();
}

TEST(CrashCapture, ExhaustedFallbackScratchStopsWithOneLineAndADump) {
    CrashRun r(exhaust_scratch_on_os_thread);
    ASSERT_NO_FATAL_FAILURE(r.crash_and_read(128 + SIGTRAP));
    EXPECT_EQ(r.value("signal_name"), "EXCEPTION_BREAKPOINT");
    EXPECT_EQ(count_of(r.err, "out of memory"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "===== FATAL EXCEPTION ====="), 1u) << r.err;
    EXPECT_NE(r.err.find("Exception: BREAKPOINT (0x80000003)"), std::string::npos) << r.err;
    EXPECT_EQ(files_in(r.dump_folder(), ".txt").size(), 1u);
}

TEST(CrashCapture, UnarmedCrashWritesOnlyTheDump) {
    CrashRun r(write_null, false);
    r.run();
    EXPECT_EQ(r.rc, fault_exit(SIGSEGV)) << r.err;
    EXPECT_FALSE(fs::exists(r.dir.join("appdata")));
    EXPECT_NE(r.err.find("Exception: ACCESS_VIOLATION (0xc0000005)"), std::string::npos) << r.err;
    EXPECT_EQ(files_in(r.dump_folder(), ".txt").size(), 1u);
}

TEST(CrashCapture, UnwritableDumpFolderLeavesTheConsoleReport) {
    CrashRun r(write_null);
    std::ofstream(r.plan.workdir + "/crashes") << "a file where the folder should be";
    r.run();
    EXPECT_EQ(r.rc, fault_exit(SIGSEGV)) << r.err;
    ASSERT_NO_FATAL_FAILURE(r.load_record());
    EXPECT_NE(r.err.find("Exception: ACCESS_VIOLATION (0xc0000005)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("===== STACK TRACE =====\n  [0] "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("=======================\n===========================\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Crash dump saved to"), std::string::npos) << r.err;
}

TEST(CrashCapture, PublishedContextIsCopiedAsIs) {
    {
        CrashRun r(write_null);
        r.plan.context = Context::Oversized;
        r.run();
        ASSERT_NO_FATAL_FAILURE(r.load_record());
        EXPECT_NE(r.record.find("\n" + std::string(4096, 'a') + "\nthread 0x"), std::string::npos);
        EXPECT_EQ(r.record.find(std::string(4097, 'a')), std::string::npos);
    }
    {
        CrashRun r(write_null);
        r.plan.context = Context::None;
        r.run();
        ASSERT_NO_FATAL_FAILURE(r.load_record());
        EXPECT_NE(r.record.find("\nlog_file " + r.value("log_file") + "\nthread 0x"), std::string::npos);
        EXPECT_EQ(r.summary.app_kind.len, 0u);
    }
}

// Arming twice keeps the first id; a record written without a register
// context has no register or frame lines, and its texts stay on one line.
static void write_record_directly() {
    std::string id = g_crash.id;
    if (!crash_paths_prepare("/nonexistent/elsewhere") || id != g_crash.id) _exit(5);
    if (crash_handler_install() != 1 || id != g_crash.id) _exit(6);
    u32 frames = 99;
    crash_record_write(0xC0000005, "odd\tname\n", 0x10, nullptr, &frames);
    _exit(frames == 0 ? 0 : 7);
}

TEST(CrashCapture, RecordWithoutRegisterContext) {
    CrashRun r(write_record_directly);
    ASSERT_NO_FATAL_FAILURE(r.crash_and_read(0, false));
    EXPECT_EQ(r.value("signal_name"), "odd name ");
    EXPECT_EQ(r.summary.frame_count, 0u);
    EXPECT_EQ(r.value("lane"), "0");
}

// ---- a data folder that does not take the record ----

// The record's write into the data folder never returns (a folder on a disk
// or a network that does not answer): the process still ends, within the
// data folder's time and a little, with its record kept in the user's
// runtime folder, named for that data folder, or on standard error where
// there is no runtime folder to trust. The next start takes a kept record
// into the pending folder.
TEST(CrashCapture, ARecordTheDataFolderDoesNotTakeIsKeptElsewhere) {
    struct Case {
        const char *name;
        void (*crash)();
        const char *runtime_mode; // null: no runtime folder
        bool kept_in_file;
    };
    const Case cases[] = {
        {"an abort, a private runtime folder", call_abort, "0700", true},
        {"a fault, a private runtime folder", write_null, "0700", true},
        {"an abort, no runtime folder", call_abort, nullptr, false},
        {"an abort, a runtime folder open to others", call_abort, "0755", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CrashRun r(c.crash);
        std::string runtime = r.dir.join("run");
        if (c.runtime_mode) {
            fs::create_directories(runtime);
            chmod(runtime.c_str(), (mode_t)std::stoul(c.runtime_mode, nullptr, 8));
        }
        r.plan.runtime = c.runtime_mode ? runtime.c_str() : nullptr;
        r.plan.hold_store = true;
        r.run();
        EXPECT_EQ(r.rc, 128 + SIGABRT) << r.err;
        EXPECT_TRUE(files_in(r.pending(), ".jxcrash").empty());
        std::vector<std::string> kept;
        std::error_code ec;
        for (const auto &e : fs::recursive_directory_iterator(runtime, ec))
            if (e.is_regular_file()) kept.push_back(e.path().string());
        if (!c.kept_in_file) {
            EXPECT_TRUE(kept.empty());
            size_t at = r.err.find("crash: the crash record could not be written to a file; it follows\njxcrash 1\n");
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_NE(r.err.find("\nend\n", at), std::string::npos) << r.err;
            continue;
        }
        ASSERT_EQ(kept.size(), 1u) << r.err;
        struct stat pending = {};
        ASSERT_EQ(stat(r.pending().c_str(), &pending), 0);
        char folder[64];
        snprintf(folder, sizeof folder, "/jx-crashes/%016llx-%016llx/", (unsigned long long)pending.st_dev,
                 (unsigned long long)pending.st_ino);
        EXPECT_EQ(kept[0].find(runtime + folder), 0u) << kept[0];
        EXPECT_NE(r.err.find("crash: the data folder did not take the crash record; it is kept in " + kept[0] + "\n"),
                  std::string::npos)
            << r.err;
        std::string record = read_file(kept[0]);
        CrashRecordSummary summary = {};
        ASSERT_TRUE(crash_record_parse_head(String{record.data(), (u32)record.size()}, allocator_arena(r.arena),
                                            &summary));
        EXPECT_TRUE(summary.complete) << record;

        // The next start, with the data folder answering again.
        const char *was = getenv("XDG_RUNTIME_DIR");
        std::string before = was ? was : "";
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        bool took = crash_records_take_kept(r.pending().c_str());
        if (was) setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
        EXPECT_TRUE(took);
        std::string name = fs::path(kept[0]).filename().string();
        EXPECT_EQ(files_in(r.pending(), ".jxcrash"), std::vector<std::string>{r.pending() + "/" + name});
        EXPECT_EQ(read_file(r.pending() + "/" + name), record);
        EXPECT_FALSE(fs::exists(kept[0]));
    }
}

// The watchdog sets the end before its last line, which goes to a session
// log that may sit on the same disk: when that line never returns, no
// crash is reached, and the end still comes with a record of its own.
static void end_set_then_stuck() {
    crash_end_within(300);
    for (;;) pause();
}

TEST(CrashCapture, AnEndSetWhileTheLineBeforeTheCrashIsStuckStillEndsWithARecord) {
    CrashRun r(end_set_then_stuck);
    std::string runtime = r.dir.join("run");
    fs::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    r.plan.runtime = runtime.c_str();
    r.run();
    EXPECT_EQ(r.rc, 128 + SIGABRT) << r.err;
    std::vector<std::string> kept;
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(runtime, ec))
        if (e.is_regular_file()) kept.push_back(e.path().string());
    ASSERT_EQ(kept.size(), 1u) << r.err;
    std::string record = read_file(kept[0]);
    CrashRecordSummary summary = {};
    ASSERT_TRUE(crash_record_parse_head(String{record.data(), (u32)record.size()}, allocator_arena(r.arena), &summary));
    EXPECT_TRUE(summary.complete) << record;
    EXPECT_EQ(std::string(summary.signal_name.value, summary.signal_name.len), "SIGABRT");
}

// ---- symbols stay on this machine ----

static const char *volatile g_null_text = nullptr;
static void __attribute__((noinline)) strlen_of_null() {
    volatile size_t n = strlen(g_null_text);
    (void)n;
}

// On a thread the C++ library started: its frames are in a library whose
// debug information is not installed.
static void strlen_of_null_on_a_thread() {
    std::thread t(strlen_of_null);
    t.join();
}

// A fresh run (the debug-information client reads its settings when the
// library loads).
static void crash_in_libc_fresh() {
    static ChildPlan plan;
    plan.appdata = getenv("JX_TEST_CRASH_APPDATA");
    plan.workdir = getenv("JX_TEST_CRASH_WORKDIR");
    plan.crash = strlen_of_null_on_a_thread;
    g_plan = &plan;
    child_main(nullptr);
}

// The dump names what it can from this machine's files; it never asks a
// debuginfod server (a network client started inside a crashing process,
// which may be half torn down).
TEST(CrashCapture, SymbolLookupNeverAsksADebugInformationServer) {
    if (sanitizer_handles(SIGSEGV)) GTEST_SKIP() << "the sanitizer reports this fault itself";
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(server, (sockaddr *)&at, sizeof at), 0);
    ASSERT_EQ(listen(server, 8), 0);
    ASSERT_EQ(getsockname(server, (sockaddr *)&at, &len), 0);
    TempDir dir;
    fs::create_directories(dir.join("appdata"));
    fs::create_directories(dir.join("work"));
    FreshChildOptions o;
    o.env = {{"DEBUGINFOD_URLS", "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port))},
             {"DEBUGINFOD_CACHE_PATH", dir.join("debuginfod")},
             {"JX_TEST_CRASH_APPDATA", dir.join("appdata")},
             {"JX_TEST_CRASH_WORKDIR", dir.join("work")}};
    FreshChildResult r = run_in_fresh_child(crash_in_libc_fresh, o);
    EXPECT_EQ(r.exit_code, 128 + SIGSEGV) << r.output;
    EXPECT_NE(r.output.find("Crash dump saved to: crashes/crash_"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("strlen_of_null"), std::string::npos) << r.output;
    pollfd p = {server, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the dump connected to the debuginfod server";
    close(server);
}
