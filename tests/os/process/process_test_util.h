// Helpers shared by the process and progress tests.
#pragma once
#include "support/test_util.h"
