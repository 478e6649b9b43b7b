/*
 * Starts and watches child processes, prepares awkward files, reads back the log tail, builds PNG
 * bytes, runs lane threads and starts helper servers for tests. A fresh child is this same
 * executable spawned again: the parent puts a function's offset in the environment, and the
 * child's startup turns it back into an address and calls it. Servers are spawned and then polled
 * until they report a port or accept a connection. Waiting is mostly bounded by steady-clock
 * deadlines, and the process helpers reap what they start. Lane contexts are static and are reused
 * from one run to the next.
 */
#include "support/test_util.h"
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"

extern char **environ;

// When mkdtemp fails the path falls back to the shared /tmp itself, which the destructor must
// recognise and leave alone.
TempDir::TempDir() {
    char tmpl[] = "/tmp/jxtest-XXXXXX";
    const char *p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (path != "/tmp") std::filesystem::remove_all(path, ec);
}

// ---- a child in a fresh process image ----

// The function travels as its distance from this one: both are in the same
// executable, whose load address changes from run to run.
static const char *FRESH_CHILD_ENV = "JX_TEST_FRESH_CHILD";

// Never called: only its address matters, as the fixed point in the executable that offsets are
// measured from.
static void fresh_child_anchor() {}

// Builds the child's environment with one entry per overridden name: inherited entries that
// `o.env` or the marker variable replaces are dropped first, since a lookup would find the earlier
// of two. With a null `fn` no marker is added, so the child starts as an ordinary run of the
// program.
static std::vector<std::string> child_environment(void (*fn)(), const FreshChildOptions &o) {
    std::vector<std::string> env;
    auto overridden = [&](const char *entry) {
        std::string name(entry, strcspn(entry, "="));
        if (name == FRESH_CHILD_ENV) return true;
        for (const auto &kv : o.env)
            if (kv.first == name) return true;
        return false;
    };
    for (char **e = environ; *e; e++)
        if (!overridden(*e)) env.push_back(*e);
    for (const auto &kv : o.env) env.push_back(kv.first + "=" + kv.second);
    if (!fn) return env;
    // The offset may be negative. With the anchor at 0x5000 and `fn` at 0x5400 the variable holds
    // "1024"; a child whose anchor lies at 0x9000 then calls 0x9400.
    long long offset = (long long)((intptr_t)fn - (intptr_t)&fresh_child_anchor);
    env.push_back(std::string(FRESH_CHILD_ENV) + "=" + std::to_string(offset));
    return env;
}

// Returns -1 when the marker is absent, otherwise runs the function and returns 0, which the
// caller uses as the exit code.
int run_fresh_child_if_asked() {
    const char *v = getenv(FRESH_CHILD_ENV);
    if (!v) return -1;
    long long offset = atoll(v);
    // Cleared before the call, so that a program the function starts does not inherit the marker
    // and run the function again.
    unsetenv(FRESH_CHILD_ENV);
    void (*fn)() = (void (*)())((intptr_t)&fresh_child_anchor + (intptr_t)offset);
    fn();
    // The child ends with _exit: its session log is written out first.
    log_session_flush_at_exit();
    // _exit skips stdio's own flushing, so text still buffered here would never reach the parent's
    // pipe.
    fflush(stdout);
    fflush(stderr);
    return 0;
}

// Kills the child's whole group (anything it started goes with it) and
// reaps the child.
static int kill_group_and_reap(pid_t pid) {
    // A negative pid addresses a process group. This works because the child was spawned as the
    // leader of its own group, whose id equals its pid.
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Spawns this executable, collects its output until end of file or the time limit, then reaps it.
// One start time covers both reading and waiting for the exit, so closing its output early gains
// the child no extra time.
FreshChildResult run_in_fresh_child(void (*fn)(), const FreshChildOptions &o) {
    FreshChildResult r;
    int fds[2];
    // Both ends close on exec; only the copies made onto streams 1 and 2 survive in the child.
    // Without capture nothing is copied, so the read loop meets end of file as soon as the exec is
    // done and the wait below does the timing.
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    std::vector<std::string> env = child_environment(fn, o);
    std::vector<char *> envp;
    // These pointers lead into the strings of `env`, which must not change or go away before the
    // spawn.
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {"fresh-child"};
    args.insert(args.end(), o.args.begin(), o.args.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (o.capture && o.capture_stdout) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (o.capture) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    // Ignored signals and the signal mask both pass through an exec. Resetting them lets the child
    // react to SIGINT, SIGTERM and SIGPIPE whatever the test process has set.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Earlier output of the parent goes out first, so it stays ahead of what the child writes to a
    // stream they share.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's own write end has to go, or the read below would never see end of file.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        r.output = std::string("posix_spawn: ") + strerror(spawned);
        return r;
    }

    auto start = std::chrono::steady_clock::now();
    char buf[4096];
    for (;;) {
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (waited > o.timeout_s) {
            r.timed_out = true;
            break;
        }
        pollfd p = {fds[0], POLLIN, 0};
        // Short waits of 100 ms bring the loop back to the time check even when the child is
        // silent; an interrupted poll simply goes round again.
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.output.append(buf, (size_t)n);
        // The watcher gets all output so far, not just the newest piece, so it can look for text
        // that arrived split over two reads.
        if (o.watch) o.watch(pid, r.output);
    }
    close(fds[0]);
    int status = 0;
    if (r.timed_out) {
        status = kill_group_and_reap(pid);
    } else {
        // Output ends when the child ends, or when it closes both streams;
        // it has the rest of its budget to exit.
        for (;;) {
            pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid) break;
            if (got < 0 && errno != EINTR) break;
            double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (waited > o.timeout_s) {
                r.timed_out = true;
                status = kill_group_and_reap(pid);
                break;
            }
            usleep(10000);
        }
    }
    // Whatever the child left in its group goes too (a child that ended
    // normally has nothing left there).
    kill(-pid, SIGKILL);
    // A death by signal is reported as a shell does: SIGKILL, number 9, gives 137.
    r.exit_code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    if (r.timed_out) r.output += "\n[the child ran past its " + std::to_string((int)o.timeout_s) + " s and was killed]\n";
    return r;
}

// Forks without an exec, so `fn` sees the parent's memory and `user` directly, while its changes
// stay in the child. Only stderr is captured, and there is no time limit.
int run_in_child(void (*fn)(void *), void *user, std::string *err) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        fn(user);
        _exit(0);
    }
    // The pipe is emptied before waitpid: a child with more output than the pipe holds would
    // otherwise block on its write while the parent waits for its end.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (err) *err = out;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Checks before each step, so `step` does not run at all when the condition already holds. The
// pace is that of `step`, and a long step can overrun the deadline.
bool wait_until(const std::function<bool()> &done, const std::function<void()> &step, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        // Asked once more at the deadline, so a condition that came true in the meantime still
        // counts.
        if (std::chrono::steady_clock::now() >= end) return done();
        step();
    }
    return true;
}

// ---- files ----

std::string read_file(const std::string &path) {
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    return (bool)f;
}

// The order is shared with the `index` cases of make_unreadable and read_kept_aside, so the three
// must change together.
const UnreadableKind unreadable_kinds[3] = {
    {"a folder", "it is a folder"},
    {"a FIFO", "it is not a regular file"},
    {"no read permission", "Permission denied"},
};

// Replaces whatever is at `path` with the kind chosen by `index`. The text is stored where the
// kind allows it: inside the folder or in the file without read permission; a FIFO holds none.
bool make_unreadable(const std::string &path, u32 index, const std::string &text) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove_all(path, ec);
    switch (index) {
    case 0: return fs::create_directories(path, ec) && write_file(path + "/inside.txt", text);
    case 1: return mkfifo(path.c_str(), 0600) == 0;
    default:
        // Root can read a file whatever its mode bits say, so this kind cannot be produced for it.
        if (geteuid() == 0) return false;
        return write_file(path, text) && chmod(path.c_str(), 0200) == 0;
    }
}

// Gets back the text make_unreadable stored, wherever the thing now lies. A FIFO is only checked
// for its type, because opening it to read would wait for a writer; the last kind gets its read
// permission back first.
std::string read_kept_aside(const std::string &path, u32 index) {
    if (index == 0) return read_file(path + "/inside.txt");
    if (index == 1) return std::filesystem::is_fifo(path) ? "" : "not a FIFO";
    chmod(path.c_str(), 0600);
    return read_file(path);
}

// Directory order is unspecified, so the names are sorted to give a stable result. A folder that
// cannot be opened yields an empty list.
std::vector<std::string> names_beginning(const std::string &folder, const std::string &prefix) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = e.path().filename().string();
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The environment wins over the path compiled in; a variable set to nothing counts as unset.
std::string source_dir() {
    const char *v = getenv("JX_TEST_SOURCE_DIR");
    return v && v[0] ? v : JX_SUPPORT_SOURCE_DIR;
}

std::string binary_dir() {
    const char *v = getenv("JX_TEST_BINARY_DIR");
    return v && v[0] ? v : JX_SUPPORT_BINARY_DIR;
}

std::string fixture_path(const std::string &name) { return source_dir() + "/tests/fixtures/" + name; }

// For a child given an environment of its own: hands on these variables where they are set.
void add_test_environment(std::vector<std::string> *env) {
    for (const char *keep : {"JX_TEST_SOURCE_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        if (getenv(keep)) env->push_back(std::string(keep) + "=" + getenv(keep));
}

// ---- the log ----

int resident_pages(const void *p, u64 size) {
    // mincore fills one byte per page, so 16384 bytes need 4 entries. `p` must lie on a page
    // boundary and `size` be a whole number of 4096-byte pages.
    std::vector<unsigned char> in(size / 4096);
    if (mincore((void *)p, size, in.data()) != 0) return -1;
    int n = 0;
    // Only the lowest bit says whether the page is in memory; the others are reserved.
    for (unsigned char c : in) n += c & 1;
    return n;
}

std::string log_tail_text() {
    std::string tail(LOG_TAIL_SIZE, 0);
    tail.resize(log_tail_copy(tail.data(), LOG_TAIL_SIZE));
    return tail;
}

int count_in_log(const std::string &needle) {
    std::string tail = log_tail_text();
    int n = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (size_t at = tail.find(needle); at != std::string::npos; at = tail.find(needle, at + 1)) n++;
    return n;
}

// Writes a numbered marker to the log, so that later lines can be told from earlier ones without
// clearing it. The closing " |" keeps marker 1 from matching the start of marker 12.
LogSince::LogSince() {
    static u32 n = 0;
    marker = "log-mark-" + std::to_string(++n);
    log_fmt(LOG_INFO, "test", __FILE__, __LINE__, "% |", marker.c_str());
}

std::string LogSince::text() const {
    std::string tail = log_tail_text();
    // When newer lines have pushed the marker out of the tail, the whole tail is returned;
    // otherwise the 2 skips the " |" after the marker.
    size_t at = tail.rfind(marker + " |");
    return at == std::string::npos ? tail : tail.substr(at + marker.size() + 2);
}

// Gives the first whole line since the marker that contains `s`, without its newline, or an empty
// string. The first and last lines may lack a newline on their outer side.
std::string LogSince::line_with(const std::string &s) const {
    std::string all = text();
    size_t at = all.find(s);
    if (at == std::string::npos) return "";
    size_t begin = all.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = all.find('\n', at);
    return all.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// ---- pictures ----

namespace {

u32 png_crc(const std::string &bytes, size_t from) {
    static u32 table[256];
    // Entry 0 of a CRC table is 0 even when computed, but entry 1 is not, so it tells whether the
    // table was built.
    if (!table[1]) {
        for (u32 n = 0; n < 256; n++) {
            u32 c = n;
            for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
    }
    u32 c = 0xFFFFFFFFu;
    for (size_t i = from; i < bytes.size(); i++) c = table[(c ^ (u8)bytes[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put_be32(std::string &out, u32 v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((char)(v >> shift));
}

void png_chunk(std::string &out, const char *kind, const std::string &data) {
    put_be32(out, (u32)data.size());
    // Taken after the length is written, because a chunk's CRC covers its kind and data but not
    // its length.
    size_t from = out.size();
    out += kind;
    out += data;
    put_be32(out, png_crc(out, from));
}

// One fixed-code deflate block, written bit by bit (least significant first).
struct FixedDeflate {
    std::string out;
    // `bits` is the byte being filled and `count` how many of its bits are used, 0 to 7 between
    // calls.
    u32 bits = 0, count = 0;
    // Adler-32 of the bytes the block stands for.
    u64 a = 1, b = 0;

    void put(u32 value, u32 n) { // value's low n bits, as they are
        for (u32 i = 0; i < n; i++) {
            bits |= ((value >> i) & 1) << count;
            if (++count == 8) {
                out.push_back((char)bits);
                bits = count = 0;
            }
        }
    }
    void put_code(u32 code, u32 n) { // a Huffman code goes most significant bit first
        for (u32 i = n; i-- > 0;) put((code >> i) & 1, 1);
    }
    // The fixed code has four ranges of different lengths: 2 becomes 0x32 in 8 bits, 144 becomes
    // 0x190 in 9, 256 becomes 0 in 7, and 285 becomes 0xC5 in 8.
    void symbol(u32 s) {
        if (s < 144) put_code(0x30 + s, 8);
        else if (s < 256) put_code(0x190 + (s - 144), 9);
        else if (s < 280) put_code(s - 256, 7);
        else put_code(0xC0 + (s - 280), 8);
    }
    void literal(u8 v) {
        symbol(v);
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    // `length` (3 to 258) copies of the byte before, which is 0.
    void repeat_zero(u32 length) {
        static const u16 base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const u8 extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        // Finds the largest base not above `length`, then writes the rest as extra bits. For 20
        // that is base 19 at index 12: symbol 269 and the value 1 in 2 bits. A length under 3
        // would run off the front of the table.
        u32 i = 28;
        while (base[i] > length) i--;
        symbol(257 + i);
        put(length - base[i], extra[i]);
        put_code(0, 5); // distance 1
        // Zero bytes leave `a` as it is, and each adds `a` to `b`, so the whole run is one
        // multiplication.
        b = (b + (u64)length * a) % 65521;
    }
    void zeros(u64 n) {
        if (n == 0) return;
        // One zero is written out, to be the byte that the repeats copy.
        literal(0);
        for (u64 left = n - 1; left > 0;) {
            if (left < 3) {
                literal(0);
                left--;
                continue;
            }
            // Never leaves 1 or 2 bytes over, which no repeat can express: with 260 left it takes
            // 257 and leaves 3, where taking 258 would leave 2.
            u32 take = left > 258 ? (left - 258 < 3 ? (u32)(left - 3) : 258u) : (u32)left;
            repeat_zero(take);
            left -= take;
        }
    }
};

} // namespace

// Builds an image whose rows are nearly all zeros after filtering, so that even a large one stays
// small. Both sides must be at least 1: the zero count for the first row is unsigned and would
// wrap at width 0.
std::string solid_png(u32 width, u32 height, u8 r, u8 g, u8 b) {
    FixedDeflate d;
    d.put(1, 1); // the last block
    d.put(1, 2); // fixed codes
    // The first row says its colour once ("sub": each byte the one to its
    // left plus 0); every other row is the one above ("up").
    for (u8 v : {(u8)1, r, g, b}) d.literal(v);
    d.zeros((u64)width * 3 - 3);
    for (u32 row = 1; row < height; row++) {
        d.literal(2);
        d.zeros((u64)width * 3);
    }
    // Symbol 256 ends the block; the last byte is then padded, since the checksum after it starts
    // on a byte boundary.
    d.symbol(256);
    if (d.count) d.put(0, 8 - d.count);
    // The two-byte zlib header; the stream ends with the Adler-32 of the unpacked rows, high byte
    // first.
    std::string idat = "\x78\x01";
    idat += d.out;
    put_be32(idat, (u32)((d.b << 16) | d.a));
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB, deflate, no filter set, no interlace
    std::string png = "\x89PNG\r\n\x1a\n";
    png_chunk(png, "IHDR", ihdr);
    png_chunk(png, "IDAT", idat);
    png_chunk(png, "IEND", "");
    return png;
}

// ---- other programs ----

const char *python3() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Looks the program up in PATH and returns its pid, or -1 when it could not start. The caller has
// to reap it.
static pid_t spawn_args(const std::vector<std::string> &args, bool quiet_out, bool quiet_err) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet_out) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (quiet_err) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The program's standard output is always dropped, its stderr only when `quiet`. The result is -1
// for an empty list, a failed start or an end by signal.
int run_program(const std::vector<std::string> &args, bool quiet) {
    if (args.empty()) return -1;
    pid_t pid = spawn_args(args, true, quiet);
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Waits up to 60 seconds for the script to create the ready file, which holds pairs of a name and
// a port. The file is read once, at the first successful open, so it must be complete when it
// appears. After a timeout `pid` is kept, so stop() can still end the script.
bool ScriptServer::start(const std::string &script, const std::vector<std::string> &args) {
    std::string ready = dir.join("ready");
    std::vector<std::string> all = {python3(), script, "--ready", ready};
    all.insert(all.end(), args.begin(), args.end());
    pid = spawn_args(all, false, false);
    if (pid < 0) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f(ready);
        if (f) {
            std::string name;
            int number;
            while (f >> name >> number) ports[name] = number;
            return !ports.empty();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void ScriptServer::stop() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Lets stop() be called again without signalling a pid that is already reaped.
        pid = -1;
    }
}

int ScriptServer::port(const char *name) const {
    auto it = ports.find(name);
    return it == ports.end() ? 0 : it->second;
}

std::string http_test_server_script() { return source_dir() + "/tests/fixtures/http_test_server.py"; }

// ---- lanes ----

ThreadContext *test_lane_context(u32 slot, u32 lane_count, LaneBarrier *group, void *shared, u64 reserve,
                                 u64 commit) {
    // Each slot's context is created once and kept for the whole process, so `reserve` and
    // `commit` count only at a slot's first use. `slot` must be below JX_MAX_LANES.
    static ThreadContext contexts[JX_MAX_LANES];
    static bool made[JX_MAX_LANES];
    ThreadContext *c = &contexts[slot];
    if (!made[slot]) {
        tctx_create(c, slot, JX_MAX_LANES, nullptr, nullptr, reserve, commit);
        made[slot] = true;
    }
    // Set on every call, because a reused context still carries the lane count, group and shared
    // pointer of the run before.
    c->lane = (u8)slot;
    c->slot = (u8)slot;
    c->lane_count = (u8)lane_count;
    c->slot_end = (u8)lane_count;
    c->group = group;
    c->shared = shared;
    c->in_wide_scope = 0;
    return c;
}

void test_run_lanes(u32 lanes, const std::function<void(u32)> &body, u64 reserve, u64 commit) {
    static LaneBarrier group;
    // The barrier is static and starts afresh here, so only one such run may be active at a time.
    group = LaneBarrier{};
    std::vector<std::thread> threads;
    for (u32 i = 0; i < lanes; i++) {
        // Contexts are prepared on the calling thread, so the static tables are not touched by
        // several lanes at once.
        ThreadContext *c = test_lane_context(i, lanes, &group, nullptr, reserve, commit);
        threads.emplace_back([&, c, i] {
            tctx_set_current(c);
            body(i);
            tctx_set_current(nullptr);
        });
    }
    for (std::thread &t : threads) t.join();
}

// Xlib's two calls, declared here: its header's macros clash with ours.
extern "C" {
struct _XDisplay;
_XDisplay *XOpenDisplay(const char *name);
int XCloseDisplay(_XDisplay *display);
}

// Tries at least once, even with a time of 0, then every 50 ms. `attempts`, when given, counts the
// successful try as well.
bool x_display_wait(const std::string &name, double seconds, std::atomic<int> *attempts) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        _XDisplay *d = XOpenDisplay(name.c_str());
        if (attempts) attempts->fetch_add(1);
        if (d) {
            XCloseDisplay(d);
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Xvfb picks a free display itself (-displayfd), so test programs that start
// servers side by side never share one. Its number on the pipe has not
// always meant a server that takes connections (a program started at once
// found no X server), so the start ends only once a connection succeeds.
bool XvfbServer::start(int fixed_display) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
    int fds[2];
    if (pipe(fds) != 0) return false;
    // Spawned, not forked: the test process may have threads by now.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // The write end stays open across the exec under the same number, which is what -displayfd is
    // told.
    std::string fd = std::to_string(fds[1]);
    std::string fixed = ":" + std::to_string(fixed_display);
    std::string size = screen;
    char program[] = "Xvfb", displayfd[] = "-displayfd", screen_option[] = "-screen", zero[] = "0",
         nolisten[] = "-nolisten", tcp[] = "tcp", local[] = "local";
    // The entries point into local strings and arrays, which must stay unchanged until the spawn.
    std::vector<char *> argv = {program};
    if (fixed_display >= 0) argv.push_back(fixed.data());
    for (char *a : {displayfd, fd.data(), screen_option, zero, size.data(), nolisten, tcp}) argv.push_back(a);
    if (!abstract_socket) {
        argv.push_back(nolisten);
        argv.push_back(local);
    }
    std::string dpi_value = std::to_string(dpi);
    char dpi_option[] = "-dpi";
    if (dpi > 0) {
        argv.push_back(dpi_option);
        argv.push_back(dpi_value.data());
    }
    char black[] = "-br";
    if (black_root) argv.push_back(black);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Must follow the open above: stderr becomes a copy of the stdout that already leads to
    // /dev/null.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    int spawned = posix_spawn(&child, "/usr/bin/Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy closed, a server that dies early shows as end of file instead of
    // using up the minute.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return false;
    }
    // The display's number, within a minute however loaded the machine is.
    std::string number;
    struct pollfd p = {fds[0], POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The time left is shared by reading the number and by the connection attempts after it, and
    // is never negative, which poll would take as no limit.
    auto left_ms = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        return ms > 0 ? (int)ms : 0;
    };
    // The number may come in pieces, such as "1" and then "2\n", so only the newline shows that it
    // is complete.
    while (number.find('\n') == std::string::npos && poll(&p, 1, left_ms()) > 0) {
        char buf[16];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, (size_t)n);
    }
    close(fds[0]);
    if (number.empty() || number.find('\n') == std::string::npos) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        return false;
    }
    pid = child;
    display = atoi(number.c_str());
    if (!x_display_wait(name(), std::max(1, left_ms()) / 1000.0)) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        // The server is already reaped, so the destructor must not signal or wait for this pid.
        pid = 0;
        return false;
    }
    return true;
}

XvfbServer::~XvfbServer() {
    // The connection is closed while the server still runs, before it is told to end.
    if (resources_client) XCloseDisplay((_XDisplay *)resources_client);
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

const char *not_a_file_name(NotAFile kind) {
    switch (kind) {
    case NotAFile::Fifo: return "a FIFO";
    case NotAFile::Folder: return "a folder";
    case NotAFile::Device: return "a device";
    case NotAFile::DanglingLink: return "a link to nothing";
    }
    return "?";
}

bool make_not_a_file(const std::string &path, NotAFile kind) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Clears a file, a link or an empty folder at `path`; a folder with contents stays, and
    // creating the new entry then fails.
    std::filesystem::remove(path, ec);
    switch (kind) {
    case NotAFile::Fifo: return mkfifo(path.c_str(), 0644) == 0;
    case NotAFile::Folder: return mkdir(path.c_str(), 0755) == 0;
    case NotAFile::Device:
        // The zero device: a read of it never ends.
        return mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0 || symlink("/dev/zero", path.c_str()) == 0;
    case NotAFile::DanglingLink: return symlink((path + ".gone").c_str(), path.c_str()) == 0;
    }
    return false;
}

// Tells whether `fn` ended within wait_until's default time. If it did not, the watch thread opens
// the FIFO for writing and closes it, which releases a reader blocked on it, so the test can
// report a failure instead of hanging.
bool ends_without_blocking(const std::function<void()> &fn, const std::string &fifo) {
    // `fn` runs on the calling thread (the hub's start needs the host's);
    // the watch runs beside it.
    std::atomic<bool> done{false}, late{false};
    std::thread watch([&] {
        late = !wait_until([&] { return done.load(); },
                           [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
        while (!done) {
            // Without blocking, the open fails at once when nobody reads. It is repeated until
            // `fn` ends, since `fn` may open the FIFO again.
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    fn();
    done = true;
    // The thread uses `done` and `late` by reference, so it has to end before they go out of
    // scope.
    watch.join();
    return !late;
}

// ---- a machine that is short of processors ----

void pin_to_cpu(pid_t thread, int cpu) {
    // The set holds just this one processor; a `thread` of 0 means the calling thread.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(thread, sizeof one, &one);
}

BusyLoopsOnCore::BusyLoopsOnCore(int cpu, int count) {
    for (int i = 0; i < count; i++)
        threads.emplace_back([this, cpu] {
            pin_to_cpu(0, cpu);
            // Relaxed order is enough: the flag only ends the loop and no other data is read on
            // the strength of it.
            while (!done.load(std::memory_order_relaxed)) {
            }
        });
}

void BusyLoopsOnCore::stop() {
    done = true;
    for (std::thread &t : threads) t.join();
    // With the list empty, a second call has no thread left to join.
    threads.clear();
}
