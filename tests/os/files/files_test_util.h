// Helpers of the file tests: environment overrides, whole-file helpers that
// do not go through the code under test, and a look at the log tail.
#pragma once
#include <stdlib.h>
#include <string>

#include "lib/log.h"

// Sets or clears one environment variable for the life of the guard.
struct EnvGuard {
    std::string name;
    std::string old;
    bool had;
    EnvGuard(const char *n, const char *value) : name(n) {
        const char *v = getenv(n);
        had = v != nullptr;
        if (had) old = v;
        if (value) setenv(n, value, 1);
        else unsetenv(n);
    }
    ~EnvGuard() {
        if (had) setenv(name.c_str(), old.c_str(), 1);
        else unsetenv(name.c_str());
    }
};

void write_text(const std::string &path, const std::string &text);
std::string read_text(const std::string &path);
// The newest log bytes (up to the whole 64 KiB tail).
std::string log_tail();
size_t count_of(const std::string &text, const std::string &needle);
