#include "support/test_util.h"
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>

#include "lib/log.h"

TempDir::TempDir() {
    char tmpl[] = "/tmp/jxtest-XXXXXX";
    const char *p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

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

std::string log_tail_text() {
    std::string tail(LOG_TAIL_SIZE, 0);
    tail.resize(log_tail_copy(tail.data(), LOG_TAIL_SIZE));
    return tail;
}

int count_in_log(const char *needle) {
    std::string tail = log_tail_text();
    int n = 0;
    for (size_t at = tail.find(needle); at != std::string::npos; at = tail.find(needle, at + 1)) n++;
    return n;
}

LogSince::LogSince() {
    static u32 n = 0;
    marker = "log-mark-" + std::to_string(++n);
    log_fmt(LOG_INFO, "test", __FILE__, __LINE__, "% |", marker.c_str());
}

std::string LogSince::text() const {
    std::string tail = log_tail_text();
    size_t at = tail.rfind(marker + " |");
    return at == std::string::npos ? tail : tail.substr(at + marker.size() + 2);
}
