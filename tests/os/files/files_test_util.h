// Helpers of the file tests: environment overrides, whole-file helpers that
// do not go through the code under test, and a look at the log tail.
#pragma once
#include "support/test_util.h"
#include <stdlib.h>
#include <string>

#include "lib/log.h"


void write_text(const std::string &path, const std::string &text);
std::string read_text(const std::string &path);
// The newest log bytes (up to the whole 64 KiB tail).
std::string log_tail();
size_t count_of(const std::string &text, const std::string &needle);
