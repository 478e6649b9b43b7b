// CPU topology and system information.
#pragma once
#include "lib/base.h"

// Builds the process's topology and system facts; os_init runs it once.
void os_topology_init();
