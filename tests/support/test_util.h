// Helpers shared by the test programs.
#pragma once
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
