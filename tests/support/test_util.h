// Helpers shared by the test programs, the benchmarks and the fuzz targets
// (the jx_support library; the include root is tests/).
#pragma once
#include <stdlib.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include "lib/base.h"

struct LaneBarrier;
struct ThreadContext;

// A fresh empty folder under the system's temporary folder, removed by the
// destructor.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string join(const char *name) const { return path + "/" + name; }
    std::string join(const std::string &name) const { return path + "/" + name; }
};

// ---- a machine that is short of processors ----

// Keeps thread `thread` (0: the calling one) on core `cpu` alone.
void pin_to_cpu(pid_t thread, int cpu);

// Busy loops on core `cpu` until the record goes.
struct BusyLoopsOnCore {
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    BusyLoopsOnCore(int cpu, int count);
    ~BusyLoopsOnCore() { stop(); }
    void stop();
};

// ---- a child in a fresh process image ----
// A child that starts threads, loads SDL or talks to D-Bus runs in a new run
// of this very test program, never in a bare fork of the test process: a
// fork copies only the forking thread, so a lock another thread held at that
// moment (the sanitizer allocator's, libc's) stays held in the child for
// ever. The new run calls `fn` instead of running the tests (see test_main).

struct FreshChildOptions {
    std::vector<std::pair<std::string, std::string>> env; // added to this process's environment
    std::vector<std::string> args;                        // the program's arguments (with no `fn`)
    bool capture = true;                                  // else the child writes where this process does
    bool capture_stdout = true;                           // else only standard error is captured
    double timeout_s = 60;                                // then the child's process group is killed
    // Sees the captured output after every read (and may signal `pid`).
    std::function<void(int pid, const std::string &output)> watch;
};

struct FreshChildResult {
    int exit_code = -1;    // or 128 + the signal that ended it
    bool timed_out = false;
    std::string output;    // standard output and error as they came
};

// Runs `fn` in a fresh run of this program in a process group of its own; a
// child past its budget is killed with its group. The child is always reaped.
// With a null `fn` the new run is the test program itself with `args`.
FreshChildResult run_in_fresh_child(void (*fn)(), const FreshChildOptions &options = {});

// In test_main, before anything else: when this run was started by
// run_in_fresh_child, runs its function and returns the exit code; else -1.
int run_fresh_child_if_asked();

// Runs `fn` in a forked child and reports how it ended: the exit code, or
// 128 + the signal number when a signal ended it. The child's standard
// error is captured into `err` when given. A fork copies only the calling
// thread: where the child starts the engine, SDL or D-Bus, use
// run_in_fresh_child instead.
int run_in_child(void (*fn)(void *), void *user, std::string *err = nullptr);

// Runs `step` until `done` holds or `seconds` of wall-clock time have passed
// (never a count of steps, so a slow machine only waits longer); whether
// `done` held at the end.
bool wait_until(const std::function<bool()> &done, const std::function<void()> &step, double seconds = 60);

// What may stand at a file's name in place of a regular file.
enum class NotAFile { Fifo, Folder, Device, DanglingLink };
const char *not_a_file_name(NotAFile kind);
// Puts one at `path`, its folder made first; a device node where this test
// may make one (else a link to /dev/zero). False when it could not.
bool make_not_a_file(const std::string &path, NotAFile kind);
// Runs `fn`, watched for 60 s at most; a call still waiting then, such as
// an open of the FIFO at `fifo` blocked for a writer, is let go (a writer
// opens it). Whether `fn` ended within the 60 s.
bool ends_without_blocking(const std::function<void()> &fn, const std::string &fifo);

// Sets (or with null unsets) an environment variable for one scope.
struct EnvGuard {
    std::string name;
    bool had;
    std::string old;
    EnvGuard(const char *n, const char *value) : name(n) {
        const char *v = getenv(n);
        had = v != nullptr;
        if (v) old = v;
        if (value) setenv(n, value, 1);
        else unsetenv(n);
    }
    ~EnvGuard() {
        if (had) setenv(name.c_str(), old.c_str(), 1);
        else unsetenv(name.c_str());
    }
};

// An Xvfb server on a free display (24-bit screen, 1280 by 800 unless
// `screen` says otherwise), stopped by
// the destructor. `start` returns once a client can connect to it (false
// when it could not start, or took no connection within a minute); with
// `fixed_display` it takes that display instead of picking one.
struct XvfbServer {
    int pid = 0;
    int display = -1;
    std::string screen = "1280x800x24"; // the screen's size and depth, as Xvfb takes it
    void *resources_client = nullptr;    // holds the resource database (see x_set_resources)
    bool abstract_socket = true;         // false: the socket file alone (-nolisten local)
    int dpi = 0;                         // the screen's DPI as the server reports it (-dpi); 0: its default
    bool black_root = false;             // -br: where no window is, the screen is black
    bool start(int fixed_display = -1);
    ~XvfbServer();
    XvfbServer() = default;
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;
    std::string name() const { return ":" + std::to_string(display); }
};

// Sets the resource database of the server `x` (the RESOURCE_MANAGER
// property of its root window, as xrdb does), e.g. "Xft.dpi:\t192\n"; clients
// that connect afterwards see it. The connection that set it stays open
// while the server runs, since an X server with no client left resets and
// forgets it. False when the display cannot be reached.
bool x_set_resources(XvfbServer &x, const std::string &text);

// The windows of the process `pid` (their _NET_WM_PID) that show on the X
// display `name`: mapped, inside windows that are all mapped too (a window
// manager's frame), anywhere in the tree; -1 when the display cannot be
// reached. Their ids go to `ids` when it is given.
int x_shown_windows_of(const std::string &name, pid_t pid, std::vector<unsigned long> *ids = nullptr);

// Waits until a client can connect to the X display `name` (":N"), trying
// again every 50 ms until `seconds` of wall-clock time have passed; whether
// one did. `attempts`, when given, counts the tries as they are made.
bool x_display_wait(const std::string &name, double seconds = 60, std::atomic<int> *attempts = nullptr);

// What a program a test starts with an environment made from scratch still
// takes from the test's own: the mark of this checkout by which the test
// command finds the processes a test left running, and the session bus
// address that cannot be reached (see test_main), without which SDL has
// libdbus fork the program to start a bus, and under a sanitizer that fork
// can hang for ever on a lock another thread held. Appended to `env`.
void add_test_environment(std::vector<std::string> *env);

// ---- files ----

// The whole file's bytes; empty when it cannot be read.
std::string read_file(const std::string &path);
// Replaces the file's bytes; false when it cannot be written.
bool write_file(const std::string &path, const std::string &bytes);

// A PNG of one colour, made without a picture of that size in memory: its
// compressed data grows by a few hundred bytes a row, so a 16384 x 16384
// picture that decodes to 1 GiB is a file of about 5 MB.
std::string solid_png(u32 width, u32 height, u8 r, u8 g, u8 b);

// Ways a file can stand at its path and still not be readable: a folder in
// its place (holding `text` as "inside.txt"), a FIFO, or the file with its
// read permission taken away. `reason` is the OS layer's text for it.
struct UnreadableKind {
    const char *what;
    const char *reason;
};
extern const UnreadableKind unreadable_kinds[3];
// Replaces whatever is at `path` with unreadable kind `index` standing for a
// file that held `text`; false when the kind cannot be made here (permission
// bits do not stop root).
bool make_unreadable(const std::string &path, u32 index, const std::string &text);
// Reads back what a kept-aside copy of kind `index` holds (the text it stood
// for), giving a file its read permission back first.
std::string read_kept_aside(const std::string &path, u32 index);
// The names in `folder` that begin with `prefix`, sorted.
std::vector<std::string> names_beginning(const std::string &folder, const std::string &prefix);

// The repository's root folder and the build folder.
std::string source_dir();
std::string binary_dir();
// A file of the shared fixtures folder (tests/fixtures).
std::string fixture_path(const std::string &name);

// ---- lanes ----

// The context of lane `slot` in a group of `lane_count`: made on first use
// with temp arenas of `reserve` bytes (committing `commit` at a time) and then
// reused by every test, since the slot table keeps pointing at it.
ThreadContext *test_lane_context(u32 slot, u32 lane_count, LaneBarrier *group, void *shared = nullptr,
                                 u64 reserve = JX_MIB(256), u64 commit = JX_KIB(256));
// Runs body(lane) on `lanes` threads of one fresh group, each current on its
// lane's context (the sizes as for test_lane_context).
void test_run_lanes(u32 lanes, const std::function<void(u32)> &body, u64 reserve = JX_MIB(256),
                    u64 commit = JX_KIB(256));

// Pages of [p, p + size) in memory now (p page-aligned, size a multiple of
// the page); -1 when part of the range is not mapped.
int resident_pages(const void *p, u64 size);

// ---- the log ----

// The in-memory log tail as text.
std::string log_tail_text();

// How often `needle` occurs in the in-memory log tail.
int count_in_log(const std::string &needle);

// Everything logged after construction, read back from the log tail.
struct LogSince {
    std::string marker;
    LogSince();
    std::string text() const;
    bool has(const std::string &s) const { return text().find(s) != std::string::npos; }
    // The whole first line that holds `s` (its level among it); empty when none does.
    std::string line_with(const std::string &s) const;
};

// ---- other programs ----

// The Python interpreter: the system one, which starts faster than a
// version-manager shim, else python3 from the path.
const char *python3();

// Runs a program to its end with standard output (and with `quiet` also
// standard error) sent to /dev/null; returns its exit code, or -1 when it
// could not start or a signal ended it.
int run_program(const std::vector<std::string> &args, bool quiet = true);

// A Python test server (tests/fixtures/http_test_server.py) on
// free loopback ports: started with "--ready FILE", it writes one "name
// port" line per listening socket into FILE once it accepts. Killed by the
// destructor.
struct ScriptServer {
    TempDir dir;
    pid_t pid = -1;
    std::map<std::string, int> ports;

    // Starts `script` with `args` and waits up to 30 s for its ports.
    bool start(const std::string &script, const std::vector<std::string> &args);
    void stop();
    ~ScriptServer() { stop(); }
    int port(const char *name) const;
};

// The scripted HTTP test server's path.
std::string http_test_server_script();
