// Helpers of the file tests (the shared ones come from support/test_util.h).
#pragma once
#include "support/test_util.h"
#include <stdlib.h>
#include <string>

#include "lib/log.h"


size_t count_of(const std::string &text, const std::string &needle);
