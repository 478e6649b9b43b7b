// Helpers shared by the process and progress tests.
#pragma once
#include <stdlib.h>

#include <string>

#include "lib/log.h"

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

// How often `needle` occurs in the in-memory log tail.
inline int count_in_log(const char *needle) {
    std::string tail(LOG_TAIL_SIZE, 0);
    tail.resize(log_tail_copy(tail.data(), LOG_TAIL_SIZE));
    int n = 0;
    for (size_t at = tail.find(needle); at != std::string::npos; at = tail.find(needle, at + 1)) n++;
    return n;
}
