#include "os/os_cpu_topology.h"

#include <pthread.h>
#include <sched.h>

#include "os/os_sync.h"

void os_topology_init() {}

bool os_thread_set_affinity(const u32 *logical, u32 count, u32 ideal) {
    (void)ideal;
    if (count == 0) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (u32 i = 0; i < count; i++) CPU_SET(logical[i], &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}
