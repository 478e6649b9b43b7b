// Helpers shared by the test programs.
#pragma once
#include <stdlib.h>

#include <string>
#include "lib/base.h"

// A fresh empty folder under the system's temporary folder, removed by the
// destructor.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string join(const char *name) const { return path + "/" + name; }
};

// Runs `fn` in a forked child and reports how it ended: the exit code, or
// 128 + the signal number when a signal ended it. The child's standard
// error is captured into `err` when given.
int run_in_child(void (*fn)(void *), void *user, std::string *err = nullptr);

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

// The in-memory log tail as text.
std::string log_tail_text();

// How often `needle` occurs in the in-memory log tail.
int count_in_log(const char *needle);

// Everything logged after construction, read back from the log tail.
struct LogSince {
    std::string marker;
    LogSince();
    std::string text() const;
    bool has(const std::string &s) const { return text().find(s) != std::string::npos; }
};
