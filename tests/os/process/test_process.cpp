/*
 * Exercises process starting, polling, stopping, PATH lookup and terminal or editor launching by
 * running real children. Most children are this same test program: a constructor sees "--jx-child"
 * before main, plays the role named after it and exits, so the test framework never starts in
 * them. The parent side builds such a command line, starts it, drains the output pipe while
 * polling for the end, and compares the reported text or exit code. Terminal and editor tests use
 * a shell script instead, which leaves its findings in files and creates a ".done" file last.
 * Environment variables carry settings to both kinds of child, so they have to be set before the
 * start.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os_files.h"
#include "os/os_process.h"
#include "os/process/process_test_util.h"
#include "support/test_util.h"

// ---- the child roles: this test program re-executed with "--jx-child" ----

static void child_write(int fd, const std::string &s) {
    // A pipe may take fewer bytes than offered, so the loop resumes at the first unwritten byte
    // until the whole string is out. A failed write ends the child with code 90, which none of the
    // expected exit codes uses, so the parent can tell it from a role's own result.
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n <= 0) _exit(90);
        done += (size_t)n;
    }
}

// For a pipe the link text is a name such as "pipe:[123]", and both ends of one pipe share it; the
// parent relies on that to match descriptors. readlink adds no terminator, so the string is built
// from the returned length, and "?" stands for a descriptor that could not be read.
static std::string child_fd_target(int fd) {
    char link[64], target[512];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, (size_t)n) : std::string("?");
}

// Lines "key value" describing this process; names in argv are looked up in
// the environment (every entry of that name, in order).
static void child_describe(int argc, char **argv, char **envp) {
    // The whole report is gathered in memory and written at the end, so the file or stream that
    // receives it cannot alter what is being described.
    std::string out;
    out += "pid " + std::to_string(getpid()) + "\n";
    out += "pgid " + std::to_string(getpgid(0)) + "\n";
    out += "sid " + std::to_string(getsid(0)) + "\n";
    char cwd[4096];
    out += std::string("cwd ") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    // Matching needs the full name followed by "=", so asking for JX_TEST_VAR does not pick up
    // JX_TEST_VARIANT. Walking envp instead of calling getenv is what makes a duplicate entry
    // visible, since getenv returns a single match.
    for (int i = 0; i < argc; i++) {
        size_t len = strlen(argv[i]);
        for (char **e = envp; *e; e++)
            if (strncmp(*e, argv[i], len) == 0 && (*e)[len] == '=') out += std::string("env ") + *e + "\n";
    }
    // Passing a null new action makes sigaction a pure query; the inherited SIGPIPE setting is
    // read without being changed.
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    out += std::string("sigpipe ") + (sa.sa_handler == SIG_IGN ? "ignored" : "default") + "\n";
    // Listing the folder itself opens a descriptor, which then appears in its own listing. It is
    // left out by number so that the report holds just what the child had before it began to look.
    DIR *d = opendir("/proc/self/fd");
    int listing = dirfd(d);
    std::vector<int> fds;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.' && atoi(e->d_name) != listing) fds.push_back(atoi(e->d_name));
    }
    for (int fd : fds) out += "fd " + std::to_string(fd) + " " + child_fd_target(fd) + "\n";
    closedir(d);
    // A child without a captured output has nowhere to print, so JX_TEST_OUT can name a file for
    // the report. It is opened after the descriptor list was taken and therefore does not show up
    // in that list.
    const char *file = getenv("JX_TEST_OUT");
    int fd = file ? open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600) : 1;
    child_write(fd, out);
}

// Long enough for any test, short enough that a failed test leaves nothing
// running for long.
static void child_sleep_forever() {
    // Sleeping in 120 steps of a second bounds the life of a forgotten child to about two minutes,
    // and a signal that merely interrupts one sleep costs at most that step.
    for (int i = 0; i < 120; i++) sleep(1);
    _exit(0);
}

// A grandchild that stays in the group and one that leaves it with setsid,
// which starts a great-grandchild of its own; each reports its pid.
static void child_tree() {
    // Each process in the tree prints one line of a letter and its pid, such as "A 4711", on the
    // output pipe they all inherited. The parent can then find processes that are not its direct
    // children.
    if (fork() == 0) {
        child_write(1, "A " + std::to_string(getpid()) + "\n");
        child_sleep_forever();
    }
    if (fork() == 0) {
        // setsid comes before the inner fork, so C is born in the session that B leads. It
        // succeeds because a freshly forked child is not a group leader. Both are then out of
        // reach of a signal sent to the original process group.
        setsid();
        if (fork() == 0) {
            child_write(1, "C " + std::to_string(getpid()) + "\n");
            child_sleep_forever();
        }
        child_write(1, "B " + std::to_string(getpid()) + "\n");
        child_sleep_forever();
    }
    child_sleep_forever();
}

// Leaves a grandchild running in its group and ends with code 4. The
// grandchild answers each line on its standard input with "alive".
static void child_leave() {
    // The grandchild inherits both pipes and blocks in read between lines. It leaves by itself
    // once the last write end of its input is closed, because read then returns 0.
    if (fork() == 0) {
        child_write(1, "A " + std::to_string(getpid()) + "\n");
        char buf[64];
        while (read(0, buf, sizeof buf) > 0) child_write(1, "alive\n");
        _exit(0);
    }
    // The parent role does not wait for the grandchild, so the test sees exit code 4 while the
    // grandchild still runs.
    _exit(4);
}

// Byte number k has the value k % 251, so the reader can check each position without a stored
// copy. The period does not divide the 65536-byte chunk: the second chunk starts with 65536 % 251
// = 25 and not 0, so a lost or repeated chunk breaks the pattern.
static void child_spew(long bytes) {
    std::string chunk(65536, 0);
    long done = 0;
    while (done < bytes) {
        // The last chunk is cut to what is left, so sizes that are no multiple of 65536 also come
        // out exact.
        long n = std::min<long>((long)chunk.size(), bytes - done);
        for (long i = 0; i < n; i++) chunk[(size_t)i] = (char)((done + i) % 251);
        child_write(1, chunk.substr(0, (size_t)n));
        done += n;
    }
    // Written to standard error after all of standard output. It shows up at the very end of the
    // captured bytes when both streams share one pipe.
    child_write(2, "END");
}

// As a constructor this runs before main, and the C library on Linux passes it the same argc, argv
// and envp. A normal test run returns at the first check. In a child, each path ends in _exit,
// which skips exit handlers and static destructors of the test program.
__attribute__((constructor)) static void child_dispatch(int argc, char **argv, char **envp) {
    if (argc < 3 || strcmp(argv[1], "--jx-child") != 0) return;
    std::string role = argv[2];
    // The roles describe, argv and spew return here and fall through to the final _exit(0), so a
    // clean run of them ends with code 0. The other roles end the process themselves.
    if (role == "describe") child_describe(argc - 3, argv + 3, envp);
    if (role == "argv")
        for (int i = 3; i < argc; i++) child_write(1, std::string(argv[i]) + "\n");
    if (role == "exit") _exit(atoi(argv[3]));
    if (role == "signal") {
        // The default action is restored first, since an ignored signal is inherited through exec
        // and kill would then have no effect. For SIGKILL this call fails without harm, because
        // that signal cannot be changed. The sleep covers the moment until the signal is
        // delivered.
        signal(atoi(argv[3]), SIG_DFL);
        kill(getpid(), atoi(argv[3]));
        child_sleep_forever();
    }
    if (role == "spew") child_spew(atol(argv[3]));
    if (role == "tree") child_tree();
    if (role == "leave") child_leave();
    if (role == "sleep") child_sleep_forever();
    _exit(0);
}

// ---- helpers of the parent side ----

static std::string self_exe() {
    char buf[4096];
    u32 n = os_exe_path(buf, sizeof buf);
    return std::string(buf, n);
}

// The program path is put in quotes so that a build folder with blanks in its name stays one
// argument. The args text is appended as it is, so a caller has to quote its own arguments.
static std::string child_command(const std::string &args) { return "\"" + self_exe() + "\" --jx-child " + args; }

// The descriptor borrows the text of line and folder through plain pointers. Both outlive the
// start call, even when the caller passes a temporary string.
static OsProcess start_captured(const std::string &line, const char *folder = nullptr) {
    OsProcessDesc d = {};
    d.command_line = line.c_str();
    d.working_folder = folder;
    d.capture = 1;
    return os_process_start_ex(&d);
}

// The start value -5 is no code that these tests expect, so a poll that reports the end without
// storing a code would be noticed. There is no time limit here; it suits children that end by
// themselves and write too little to block on a full pipe.
static i32 wait_exit(OsProcess *p) {
    i32 code = -5;
    while (os_process_poll(p, &code)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return code;
}

// Reads the child's output until it ended and the pipe is drained.
static std::string read_until_exit(OsProcess *p, i32 *exit_code) {
    std::string out;
    char buf[65536];
    // The deadline keeps a hanging child from blocking the test run. When it passes, the bytes
    // read so far are returned and exit_code may still hold the caller's start value, which then
    // fails the caller's comparison.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        u32 n = os_pipe_read(p->output_read, buf, sizeof buf);
        if (n) {
            out.append(buf, n);
            continue;
        }
        // The end is acted on one round late on purpose. The child may write its last bytes
        // between an empty read and the poll that finds it ended, so after ended turns true the
        // pipe is read again until it gives nothing.
        if (ended) break;
        ended = os_process_poll(p, exit_code) == 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
}

static std::map<std::string, std::vector<std::string>> parse_describe(const std::string &text) {
    std::map<std::string, std::vector<std::string>> m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first blank separates key and value: "fd 3 /dev/null" is stored under "fd" as
        // "3 /dev/null". Repeated keys keep their order of appearance, and asking the map for a
        // key that never came yields an empty list, which fails a comparison instead of crashing.
        size_t gap = line.find(' ');
        if (gap != std::string::npos) m[line.substr(0, gap)].push_back(line.substr(gap + 1));
    }
    return m;
}

// Waits up to 3000 times 10 ms, about 30 seconds. Existence says nothing about content, so the
// file waited for has to be one that is created after the others are complete.
static bool wait_for_file(const std::string &path) {
    for (int i = 0; i < 3000; i++) {
        if (access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A process is gone once it no longer exists or is only a zombie.
static bool process_gone(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return true;
    // The program name stands in parentheses and may itself hold blanks or a ")", so the search
    // runs from the end of the line. In "42 (prog) Z 1" the last ")" is at index 8 and the state
    // letter at index 10.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

// A killed process does not vanish at once, so its end is polled for about 30 seconds before the
// test gives up.
static bool wait_gone(int pid) {
    for (int i = 0; i < 3000; i++) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// ---- command line ----

TEST(Process, CommandLineSplitsByWindowsRules) {
    struct Case {
        const char *line;
        std::vector<std::string> argv;
    };
    // The strings are C++ literals, so the line itself has half the backslashes shown. The entry
    // with 2n backslashes reads a\\"b c" on the command line: two backslashes before a quote
    // become one, the quote opens a group, and the argument is a\b c.
    const Case cases[] = {
        {"", {}},
        {"prog", {"prog"}},
        {"prog a  b\tc", {"prog", "a", "b", "c"}},
        {"\"/opt/my tools/prog\" a/b", {"/opt/my tools/prog", "a/b"}},
        {"/usr/bin/x\\y \"a b\"", {"/usr/bin/x\\y", "a b"}},
        {"\"/p\\\"q", {"/p\\", "q"}},              // no escapes in the program part
        {"p \"\" x \"\"", {"p", "", "x", ""}},    // empty arguments
        {"p a\"b c\"d", {"p", "ab cd"}},           // quotes group inside a word
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},       // 2n backslashes + quote: n, quote groups
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},        // 2n+1: n and a literal quote
        {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},       // backslashes without a quote are literal
        {"p \\\"", {"p", "\""}},
        {"p \"unterminated arg", {"p", "unterminated arg"}},
        {"p   ", {"p"}},
    };
    for (const Case &c : cases) {
        // The argument array is allocated from this arena, so the strings are copied into got
        // while it is still in scope.
        ScratchArena s;
        // Starting from 99 shows that the count is stored even for the empty line, where the
        // expected result is 0.
        u32 count = 99;
        char **argv = os_command_line_split(c.line, s.alloc(), &count);
        std::vector<std::string> got;
        for (u32 i = 0; i < count; i++) got.push_back(argv[i]);
        EXPECT_EQ(got, c.argv) << c.line;
        // An argument array for exec has to end in a null pointer, including the one with no
        // arguments.
        EXPECT_EQ(argv[count], nullptr) << c.line;
    }
}

TEST(Process, ArgumentsReachAProgramWhosePathHasBlanks) {
    TempDir dir;
    std::string folder = dir.join("my tools");
    mkdir(folder.c_str(), 0700);
    std::string link = folder + "/child prog";
    // A link gives the test program a path with blanks in both the folder and the file name
    // without copying the binary.
    ASSERT_EQ(symlink(self_exe().c_str(), link.c_str()), 0);
    OsProcess p = start_captured("\"" + link + "\" --jx-child argv \"a b\" c\\\"d \"\" a/b");
    ASSERT_GT(p.pid, 0);
    i32 code = -5;
    // The child prints one argument per line, so the empty line in the middle is the "" argument.
    // The escaped quote arrives as a plain one in c"d.
    EXPECT_EQ(read_until_exit(&p, &code), "a b\nc\"d\n\na/b\n");
    EXPECT_EQ(code, 0);
    os_process_close(&p);
}

// ---- environment, folder, groups, descriptors ----

TEST(Process, ExtraEnvironmentReplacesInheritedVariables) {
    // Both stale values are set in the parent before the start. The child prints each entry of a
    // name, so a new value that was added beside the old one would give two lines and fail.
    EnvGuard stale_progress("JX_PROGRESS", "999");
    EnvGuard stale("JX_TEST_VAR", "old");
    EnvGuard kept("JX_TEST_KEPT", "kept");
    const OsEnvPair pairs[] = {{"JX_TEST_VAR", "new"}, {"JX_TEST_ADDED", "a=b"}};
    // The names are listed in the order in which the expected lines appear below; the order of the
    // child's environment itself does not matter.
    std::string line = child_command("describe JX_PROGRESS JX_TEST_VAR JX_TEST_KEPT JX_TEST_ADDED");
    OsProcessDesc d = {};
    d.command_line = line.c_str();
    d.env = pairs;
    d.env_count = 2;
    d.progress_var = "JX_PROGRESS";
    d.capture = 1;
    OsProcess p = os_process_start_ex(&d);
    ASSERT_GT(p.pid, 0);
    ASSERT_GT(p.progress_read, 2);
    i32 code = -5;
    auto m = parse_describe(read_until_exit(&p, &code));
    EXPECT_EQ(code, 0);
    std::string progress_fd;
    for (const std::string &e : m["env"])
        if (e.rfind("JX_PROGRESS=", 0) == 0) progress_fd = e.substr(12);
    EXPECT_EQ(m["env"], (std::vector<std::string>{"JX_PROGRESS=" + progress_fd, "JX_TEST_VAR=new",
                                                   "JX_TEST_KEPT=kept", "JX_TEST_ADDED=a=b"}));
    // The named descriptor is the child's end of a pipe, the same pipe the
    // hub reads; the hub's read end did not travel along.
    std::string child_target;
    int pipe_ends = 0;
    std::string our_target = "/proc/self/fd/" + std::to_string(p.progress_read);
    char buf[256];
    // The name of the pipe is looked up while the parent's read end is still open; after
    // os_process_close there would be nothing to compare with.
    ssize_t n = readlink(our_target.c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string pipe_name(buf, (size_t)n);
    for (const std::string &f : m["fd"]) {
        size_t gap = f.find(' ');
        if (f.substr(0, gap) == progress_fd) child_target = f.substr(gap + 1);
        if (f.substr(gap + 1) == pipe_name) pipe_ends++;
    }
    EXPECT_EQ(child_target, pipe_name);
    // Read and write end carry the same pipe name, so a count of 2 would mean that the read end
    // leaked into the child.
    EXPECT_EQ(pipe_ends, 1);
    os_process_close(&p);
}

TEST(Process, ChildRunsInItsFolderGroupAndWithDefaultSignals) {
    TempDir dir;
    OsProcess p = start_captured(child_command("describe"), dir.path.c_str());
    ASSERT_GT(p.pid, 0);
    i32 code = -5;
    auto m = parse_describe(read_until_exit(&p, &code));
    // getcwd gives the folder with links resolved, so this compares equal as long as the temporary
    // folder's path contains none.
    EXPECT_EQ(m["cwd"], std::vector<std::string>{dir.path});
    // A group id equal to the child's own pid means that it leads a new group, which is what lets
    // a whole group be stopped together. The session stays that of the test program.
    EXPECT_EQ(m["pgid"], std::vector<std::string>{std::to_string(p.pid)});
    EXPECT_EQ(m["sid"], std::vector<std::string>{std::to_string(getsid(0))});
    // The hub ignores SIGPIPE; a child must not inherit that.
    EXPECT_EQ(m["sigpipe"], std::vector<std::string>{"default"});
    os_process_close(&p);
}

// A relative program path names a program from the hub's folder, as it
// would have before the child's own working folder was entered.
TEST(Process, RelativeProgramPathIsTheHubsNotTheChildsFolder) {
    TempDir here, elsewhere;
    mkdir(here.join("sub").c_str(), 0700);
    ASSERT_EQ(symlink(self_exe().c_str(), here.join("sub/prog").c_str()), 0);
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(chdir(here.path.c_str()), 0);
    OsProcess p = start_captured("sub/prog --jx-child describe", elsewhere.path.c_str());
    // The old folder is restored before the start is checked, since a failed ASSERT returns at
    // once and would leave later tests running in a temporary folder.
    EXPECT_EQ(chdir(old), 0);
    ASSERT_GT(p.pid, 0);
    i32 code = -5;
    auto m = parse_describe(read_until_exit(&p, &code));
    EXPECT_EQ(m["cwd"], std::vector<std::string>{elsewhere.path});
    os_process_close(&p);
}

TEST(Process, DetachedChildHasItsOwnSessionAndNoConsole) {
    TempDir dir;
    std::string out = dir.join("describe.txt");
    // A detached child has no pipe back to the test, so the report goes through a file.
    EnvGuard target("JX_TEST_OUT", out.c_str());
    std::string line = child_command("describe");
    OsProcessDesc d = {};
    d.command_line = line.c_str();
    d.detached = 1;
    OsProcess p = os_process_start_ex(&d);
    ASSERT_GT(p.pid, 0);
    // The child has to be finished before the file is read, otherwise a partly written report
    // could be parsed.
    EXPECT_EQ(wait_exit(&p), 0);
    auto m = parse_describe(read_file(out));
    EXPECT_EQ(m["sid"], std::vector<std::string>{std::to_string(p.pid)});
    for (const std::string &f : m["fd"]) {
        // The second test picks single-digit numbers: "1 /dev/null" passes it and "10 ..." does
        // not. The target then starts at index 2.
        if (f[0] >= '0' && f[0] <= '2' && f[1] == ' ') {
            EXPECT_EQ(f.substr(2), "/dev/null") << f;
        }
    }
    os_process_close(&p);
}

// ---- output ----

TEST(Process, CapturedOutputCarriesMegabytesAndStandardError) {
    // 8 MiB is far more than a pipe can hold, so the child has to block on writing until the
    // parent reads.
    const long size = 8L << 20;
    OsProcess p = start_captured(child_command("spew " + std::to_string(size)));
    ASSERT_GT(p.pid, 0);
    ASSERT_GT(p.output_read, 2);
    ASSERT_GT(p.input_write, 2);
    // Unread, the pipe fills and the child waits: it cannot have ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    i32 code = -5;
    EXPECT_EQ(os_process_poll(&p, &code), 1);
    EXPECT_EQ(code, -5) << "a running child's exit code is left untouched";
    std::string out = read_until_exit(&p, &code);
    EXPECT_EQ(code, 0);
    // The three extra bytes are the "END" from standard error: 8388608 + 3 = 8388611.
    ASSERT_EQ(out.size(), (size_t)size + 3);
    bool pattern_ok = true;
    // The cast matters because pattern values go up to 250, and a signed char would turn those
    // above 127 negative.
    for (long i = 0; i < size && pattern_ok; i++) pattern_ok = (unsigned char)out[(size_t)i] == i % 251;
    EXPECT_TRUE(pattern_ok);
    EXPECT_EQ(out.substr((size_t)size), "END");
    // At end of data a read yields nothing and does not block.
    char buf[16];
    EXPECT_EQ(os_pipe_read(p.output_read, buf, sizeof buf), 0u);
    os_process_close(&p);
}

TEST(Process, PipeReadRefusesNoHandleAndZeroSize) {
    i32 r = 0, w = 0;
    ASSERT_TRUE(os_pipe_create(&r, &w));
    EXPECT_GT(r, 2);
    EXPECT_TRUE(fcntl(r, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(w, F_GETFD) & FD_CLOEXEC);
    // The capacity is pinned to 64 KiB, so a writer can count on that much room before it blocks.
    EXPECT_EQ(fcntl(w, F_GETPIPE_SZ), 65536);
    char buf[8];
    EXPECT_EQ(os_pipe_read(r, buf, sizeof buf), 0u); // empty: no waiting
    ASSERT_EQ(write(w, "abcdef", 6), 6);
    // A zero size must not consume anything, and 0 as a handle means no pipe. The two reads that
    // follow prove it: 4 bytes and then the remaining 2 account for all 6 written.
    EXPECT_EQ(os_pipe_read(r, buf, 0), 0u);
    EXPECT_EQ(os_pipe_read(0, buf, sizeof buf), 0u);
    EXPECT_EQ(os_pipe_read(r, buf, 4), 4u);
    EXPECT_EQ(os_pipe_read(r, buf, sizeof buf), 2u);
    os_pipe_close(&r);
    os_pipe_close(&w);
    // Closing also clears the caller's variable, so the number cannot be used later for a
    // descriptor that has since been given to something else.
    EXPECT_EQ(r, 0);
}

// ---- exit codes ----

TEST(Process, ExitCodesIncludingSignals) {
    // A signal is reported in the way of a shell, as 128 plus its number: SIGKILL gives 137,
    // SIGTERM 143 and SIGABRT 134. An ordinary exit keeps its code up to 255.
    struct Case {
        const char *args;
        i32 code;
    };
    const Case cases[] = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255},
        {"signal 9", 128 + 9}, {"signal 15", 128 + 15}, {"signal 6", 128 + 6},
    };
    for (const Case &c : cases) {
        std::string line = child_command(c.args);
        OsProcess p = os_process_start(line.c_str(), nullptr);
        ASSERT_GT(p.pid, 0) << c.args;
        EXPECT_EQ(wait_exit(&p), c.code) << c.args;
        // Polling again reports the same end: the child stays unreaped.
        i32 code = -5;
        EXPECT_EQ(os_process_poll(&p, &code), 0);
        EXPECT_EQ(code, c.code) << c.args;
        // The pid is saved because closing sets the record's own pid to 0.
        int pid = p.pid;
        os_process_close(&p);
        EXPECT_EQ(p.pid, 0);
        EXPECT_EQ(os_process_poll(&p, &code), 0);
        // An empty record polls as ended with code -1, so a caller's wait loop stops instead of
        // running on.
        EXPECT_EQ(code, -1);
        EXPECT_TRUE(wait_gone(pid)) << "reaped at close";
    }
}

TEST(Process, StartFailureGivesEmptyRecordAndLogs) {
    // The log keeps the lines of earlier tests, so the count is taken before the start and
    // compared with one more afterwards.
    int before = count_in_log("os_process_start_ex: CreateProcessA failed for '/nonexistent/jx-prog a'");
    OsProcessDesc d = {};
    d.command_line = "/nonexistent/jx-prog a";
    d.capture = 1;
    // Capture and progress are both requested so that pipes would be involved; after the failure
    // each handle in the record has to read as 0.
    d.progress_var = "JX_PROGRESS";
    OsProcess p = os_process_start_ex(&d);
    EXPECT_EQ(p.pid, 0);
    EXPECT_EQ(p.progress_read, 0);
    EXPECT_EQ(p.output_read, 0);
    EXPECT_EQ(p.input_write, 0);
    EXPECT_EQ(count_in_log("os_process_start_ex: CreateProcessA failed for '/nonexistent/jx-prog a'"), before + 1);
    // Started at 7 so that the -1 below can only come from the poll.
    i32 code = 7;
    EXPECT_EQ(os_process_poll(&p, &code), 0);
    EXPECT_EQ(code, -1);
    os_process_close(&p); // nothing to close
}

// ---- stopping ----

static std::map<char, int> read_tree_pids(OsProcess *p) {
    // All text so far is parsed again after each read. This is harmless because the map overwrites
    // a letter's entry with the newer value. The loop ends when three letters are known, or after
    // roughly 30 seconds of empty reads.
    std::map<char, int> pids;
    std::string text;
    char buf[256];
    for (int i = 0; i < 6000 && pids.size() < 3; i++) {
        u32 n = os_pipe_read(p->output_read, buf, sizeof buf);
        if (!n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        text.append(buf, n);
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            if (line.size() > 2) pids[line[0]] = atoi(line.c_str() + 2);
    }
    return pids;
}

TEST(Process, KillTreeStopsGroupAndDescendantsThatLeftIt) {
    OsProcess p = start_captured(child_command("tree"));
    ASSERT_GT(p.pid, 0);
    int child = p.pid;
    auto pids = read_tree_pids(&p);
    ASSERT_EQ(pids.size(), 3u);
    // These checks make sure the tree has the intended shape before it is killed. A is still in
    // the child's group, while B and C live in B's session, so a signal to the group alone could
    // not account for their end.
    EXPECT_EQ(getpgid(pids['A']), child);
    EXPECT_EQ(getsid(pids['B']), pids['B']);
    EXPECT_EQ(getsid(pids['C']), pids['B']);
    os_process_kill_tree(&p);
    EXPECT_EQ(p.pid, 0);
    EXPECT_EQ(p.output_read, 0);
    EXPECT_TRUE(wait_gone(child));
    // The loop covers A, B and C by the pids they printed, as the record only knew the direct
    // child.
    for (auto &kv : pids) EXPECT_TRUE(wait_gone(kv.second)) << kv.first;
}

TEST(Process, KillTreeOfAnEndedChildAndKillOfARunningOne) {
    // The command string is a temporary that lives until the end of this statement, which is long
    // enough for the start call.
    OsProcess ended = os_process_start(child_command("exit 4").c_str(), nullptr);
    ASSERT_GT(ended.pid, 0);
    EXPECT_EQ(wait_exit(&ended), 4);
    os_process_kill_tree(&ended);
    EXPECT_EQ(ended.pid, 0);

    OsProcess running = os_process_start(child_command("sleep").c_str(), nullptr);
    ASSERT_GT(running.pid, 0);
    int pid = running.pid;
    i32 code = -5;
    EXPECT_EQ(os_process_poll(&running, &code), 1);
    EXPECT_EQ(code, -5);
    os_process_kill(&running);
    EXPECT_EQ(running.pid, 0);
    EXPECT_TRUE(wait_gone(pid));
}

// Killing an ended child's tree stops nothing: the id no longer names a
// running process, so what it left running stays.
TEST(Process, KillTreeOfAnEndedChildLeavesWhatItLeftRunning) {
    OsProcess p = start_captured(child_command("leave"));
    ASSERT_GT(p.pid, 0);
    int child = p.pid;
    EXPECT_EQ(wait_exit(&p), 4);
    int grandchild = 0;
    std::string text;
    char buf[64];
    // The grandchild may report after its parent has ended, so the pipe is read until a full line
    // is there. Parsing before the newline could cut the pid short.
    for (int i = 0; i < 6000 && text.find('\n') == std::string::npos; i++) {
        u32 n = os_pipe_read(p.output_read, buf, sizeof buf);
        if (n) text.append(buf, n);
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(text.rfind("A ", 0), 0u) << text;
    grandchild = atoi(text.c_str() + 2);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(getpgid(grandchild), child);
    // Our own copies of the pipes, so the grandchild can be asked after the close.
    int to_it = fcntl(p.input_write, F_DUPFD_CLOEXEC, 3), from_it = fcntl(p.output_read, F_DUPFD_CLOEXEC, 3);
    ASSERT_GT(to_it, 2);
    ASSERT_GT(from_it, 2);
    os_process_kill_tree(&p);
    EXPECT_EQ(p.pid, 0);
    EXPECT_EQ(p.output_read, 0);
    ASSERT_EQ(write(to_it, "ping\n", 5), 5);
    // A killed or stopped grandchild never answers: end of data, or nothing.
    std::string answer;
    for (int i = 0; i < 6000 && answer.find('\n') == std::string::npos; i++) {
        struct pollfd pfd = {from_it, POLLIN, 0};
        // The descriptor is polled for 10 ms at a time so that a silent grandchild cannot block
        // the test; 6000 rounds allow about a minute.
        if (poll(&pfd, 1, 10) <= 0) continue;
        ssize_t n = read(from_it, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, (size_t)n);
    }
    EXPECT_EQ(answer, "alive\n");
    close(to_it);
    close(from_it);
    // The grandchild is not a child of this test, so it is killed by pid here instead of being
    // left in its read loop.
    kill(grandchild, SIGKILL);
    EXPECT_TRUE(wait_gone(grandchild));
}

TEST(Process, ClosingARunningChildLeavesItRunningAndReapsItLater) {
    OsProcess p = os_process_start(child_command("sleep").c_str(), nullptr);
    ASSERT_GT(p.pid, 0);
    int pid = p.pid;
    os_process_close(&p);
    EXPECT_FALSE(process_gone(pid));
    kill(pid, SIGKILL);
    // Any later process call reaps it.
    for (int i = 0; i < 3000; i++) {
        OsProcess none = {};
        os_process_close(&none);
        // kill with signal 0 still succeeds for a zombie, so its failure shows that the child was
        // really reaped. process_gone would not do here, because it also accepts a zombie.
        if (kill(pid, 0) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(kill(pid, 0), 0);
}

// ---- PATH search ----

TEST(Process, FindOnPathTriesEntriesInOrder) {
    TempDir dir;
    std::string first = dir.join("first dir"), second = dir.join("second");
    mkdir(first.c_str(), 0700);
    mkdir(second.c_str(), 0700);
    auto touch = [](const std::string &path) { std::ofstream(path) << "x"; };
    touch(first + "/both");
    touch(second + "/both");
    touch(second + "/only2");
    mkdir((second + "/folder").c_str(), 0700);
    // The value covers the odd forms of a PATH entry: blanks around it, quotes for a folder with a
    // blank in its name, and an empty entry between two colons.
    EnvGuard path("PATH", (" \"" + first + "\" ::" + second).c_str());
    struct Case {
        const char *name;
        bool found;
        std::string where;
    };
    // "both" exists in the two folders and must come from the first. A plain folder counts as
    // found too, and the files have no execute permission, so the search goes by existence.
    const Case cases[] = {
        {"both", true, first + "/both"},
        {"only2", true, second + "/only2"},
        {"folder", true, second + "/folder"},
        {"missing", false, ""},
        {"", false, ""},
    };
    for (const Case &c : cases) {
        // The buffer starts with junk so that a failed search is seen to leave an empty string
        // behind.
        char out[1024] = "junk";
        EXPECT_EQ(os_find_on_path(c.name, out, sizeof out), c.found) << c.name;
        EXPECT_EQ(std::string(out), c.where) << c.name;
    }
    // Even the relative part "first dir/both" is longer than 8 bytes, so the result cannot fit and
    // has to be reported as not found.
    char tiny[8];
    EXPECT_FALSE(os_find_on_path("both", tiny, sizeof tiny));
    char out[1024];
    EXPECT_TRUE(os_find_in_folder(second.c_str(), "only2", out, sizeof out));
    EXPECT_EQ(std::string(out), second + "/only2");
    EXPECT_FALSE(os_find_in_folder(first.c_str(), "only2", out, sizeof out));
}

// ---- editors and terminals ----

// A stand-in terminal: records its folder and argv, then runs the command
// after its run option (-e, -x or --) with SHELL=true, so that the shell
// the real terminal would leave open ends at once.
static const char FAKE_TERMINAL[] =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"
    "out=\"$JX_TEST_TERM_OUT\"\n"
    "pwd > \"$out.cwd\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.argv\"\n"
    "while [ $# -gt 0 ]; do case \"$1\" in -e|-x|--) shift; break;; esac; shift; done\n"
    "if [ $# -gt 0 ]; then SHELL=/bin/true \"$@\" > \"$out.run\"; fi\n"
    "touch \"$out.done\"\n";

// The stream is a temporary and closes at the end of its statement. That has to happen before the
// script is started, since Linux refuses to execute a file that is still open for writing. The
// path is returned so that a call can stand directly in an EnvGuard.
static std::string write_script(const std::string &path, const char *text) {
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
    return path;
}

// A newline at the end does not produce an extra empty entry, and an empty text gives an empty
// list.
static std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

TEST(Process, TerminalRunsTheCommandAsArgvNeverThroughAShellString) {
    TempDir dir;
    std::string folder = dir.join("it's a \"project\"");
    mkdir(folder.c_str(), 0700);
    std::string out = dir.join("term");
    EnvGuard term("TERMINAL", write_script(dir.join("myterm"), FAKE_TERMINAL).c_str());
    EnvGuard target("JX_TEST_TERM_OUT", out.c_str());
    // The text mixes quotes, command substitutions and a variable. If a shell ever parsed it, a
    // pwned file would appear or the printed text would differ.
    const std::string prompt = "fix it'; touch pwned; echo \"$(touch pwned2)\" `touch pwned3` && $HOME";
    const char *argv[] = {"printf", "%s", prompt.c_str()};
    ASSERT_TRUE(os_open_terminal(folder.c_str(), argv, 3));
    ASSERT_TRUE(wait_for_file(out + ".done"));
    EXPECT_EQ(read_file(out + ".run"), prompt);
    EXPECT_EQ(read_file(out + ".cwd"), folder + "\n");
    // The shell gets a fixed script, and the command follows as its positional parameters:
    // "printf" becomes $0, and "%s" and the prompt become $@. Quoted expansion passes them on
    // without parsing them again.
    std::vector<std::string> expected = {"-e", "sh", "-c", "\"$0\" \"$@\"; exec \"${SHELL:-sh}\"", "printf", "%s"};
    std::vector<std::string> got = lines_of(read_file(out + ".argv"));
    ASSERT_GE(got.size(), expected.size());
    // The first six arguments are compared here; the prompt after them is checked through the
    // ".run" output.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6), expected);
    for (const char *f : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_NE(access((folder + "/" + f).c_str(), F_OK), 0) << f;
        EXPECT_NE(access(dir.join(f).c_str(), F_OK), 0) << f;
    }
}

TEST(Process, TerminalFallsBackToTheFirstKnownTerminalOnPath) {
    struct Case {
        const char *name;
        std::vector<std::string> options; // before the command, with %D for the folder
    };
    const Case cases[] = {
        {"x-terminal-emulator", {"-e"}},
        {"gnome-terminal", {"--working-directory=%D", "--"}},
        {"konsole", {"--workdir", "%D", "-e"}},
        {"xfce4-terminal", {"--working-directory=%D", "-x"}},
        {"xterm", {"-e"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::string bin = dir.join("bin");
        mkdir(bin.c_str(), 0700);
        write_script(bin + "/" + c.name, FAKE_TERMINAL);
        std::string out = dir.join("term");
        EnvGuard term("TERMINAL", nullptr);
        // PATH names a single folder with one script in it, so the terminal can only be found
        // under the name being tested.
        EnvGuard path("PATH", bin.c_str());
        EnvGuard target("JX_TEST_TERM_OUT", out.c_str());
        const char *argv[] = {"/bin/echo", "hi"};
        ASSERT_TRUE(os_open_terminal(dir.path.c_str(), argv, 2)) << c.name;
        ASSERT_TRUE(wait_for_file(out + ".done")) << c.name;
        std::vector<std::string> expected;
        // Each option is taken as a copy because %D is replaced in place. With the folder /tmp/t,
        // "--working-directory=%D" becomes "--working-directory=/tmp/t".
        for (std::string o : c.options) {
            size_t at = o.find("%D");
            if (at != std::string::npos) o.replace(at, 2, dir.path);
            expected.push_back(o);
        }
        for (const char *rest : {"sh", "-c", "\"$0\" \"$@\"; exec \"${SHELL:-sh}\"", "/bin/echo", "hi"})
            expected.push_back(rest);
        EXPECT_EQ(lines_of(read_file(out + ".argv")), expected) << c.name;
        EXPECT_EQ(read_file(out + ".run"), "hi\n") << c.name;
        // The terminals without a folder option are held to this too, so the folder has to be set
        // on the started process itself.
        EXPECT_EQ(read_file(out + ".cwd"), dir.path + "\n") << c.name;
    }
}

TEST(Process, TerminalWithoutCommandAndWithoutAnyTerminal) {
    TempDir dir;
    std::string out = dir.join("term");
    EnvGuard target("JX_TEST_TERM_OUT", out.c_str());
    {
        // The inner scope ends this setting before the second half, which needs a system without a
        // usable terminal.
        EnvGuard term("TERMINAL", write_script(dir.join("myterm"), FAKE_TERMINAL).c_str());
        ASSERT_TRUE(os_open_terminal(dir.path.c_str(), nullptr, 0));
        ASSERT_TRUE(wait_for_file(out + ".done"));
        EXPECT_EQ(read_file(out + ".argv"), "");
        EXPECT_EQ(read_file(out + ".cwd"), dir.path + "\n");
    }
    EnvGuard term("TERMINAL", nullptr);
    // The named folder is never created, so each lookup through PATH fails.
    EnvGuard path("PATH", dir.join("empty").c_str());
    int before = count_in_log("os_open_terminal: failed to open a terminal in");
    const char *argv[] = {"x"};
    EXPECT_FALSE(os_open_terminal(dir.path.c_str(), argv, 1));
    EXPECT_EQ(count_in_log("os_open_terminal: failed to open a terminal in"), before + 1);
}

TEST(Process, EditorGetsTheFolderAsItsOneArgument) {
    TempDir dir;
    // The name is full of characters that a shell would act on. Arriving unchanged as one line, it
    // shows that no shell split or expanded it.
    std::string folder = dir.join("a $(b) 'c' \"d\" ;e");
    mkdir(folder.c_str(), 0700);
    std::string out = dir.join("editor");
    EnvGuard target("JX_TEST_TERM_OUT", out.c_str());
    std::string editor = write_script(dir.join("my editor"), FAKE_TERMINAL);
    ASSERT_TRUE(os_open_editor(editor.c_str(), folder.c_str()));
    ASSERT_TRUE(wait_for_file(out + ".done"));
    EXPECT_EQ(read_file(out + ".argv"), folder + "\n");
    EXPECT_EQ(read_file(out + ".cwd"), folder + "\n");

    int before = count_in_log("os_open_editor: failed to launch '/nonexistent/editor'");
    EXPECT_FALSE(os_open_editor("/nonexistent/editor", folder.c_str()));
    EXPECT_EQ(count_in_log("os_open_editor: failed to launch '/nonexistent/editor'"), before + 1);
}
