// The machine, described once at start-up: the processor's name and its
// logical processors grouped by efficiency class, last-level cache and core
// (in the order the lane plan places lanes), the cgroup processor quota, the
// operating system's name and version, physical memory and the machine's
// identifier. Both records are filled by os_init before any other thread
// exists and are read without locks afterwards.
#pragma once
#include "lib/memory.h"

enum { CPU_MAX_CLASSES = 8 };

struct CpuLogical {
    u32 core;          // 0-based core index in topology order
    u32 processor;     // the kernel's CPU number
    u32 cpu_set_id;    // always 0: Linux has no CPU set ids
    u16 cache_domain;  // last-level cache index in topology order
    u8 class_rank;     // 0 = the most capable class, at most 7
    u8 index_in_core;  // 0 for the first logical processor of its core
};

struct CpuTopology {
    char name[64];                 // trimmed, empty when unknown
    CpuLogical *logical;           // topology order
    u32 logical_count;
    u32 core_count;
    u32 cache_domain_count;
    u32 class_count;               // distinct efficiency classes, at most 8
    u32 cores_per_class[CPU_MAX_CLASSES];
    u32 quota;                     // cgroup cpu.max in whole processors, 0 = none
    b32 classes_known;             // false in the one-core-per-processor fallback
};

// Working record while building; keys compare only for equality and order.
struct CpuSetEntry {
    u64 core_key;
    u64 cache_key;
    u32 efficiency_class;          // higher = more capable
    u32 processor;
    u32 cpu_set_id;
};

struct OsSystemInfo {
    char os_name[16];              // "Linux"
    char os_version[64];           // "<VERSION_ID> (<kernel release>)"
    u64 total_physical_memory;     // bytes, 0 when unknown
};

// ---- the process records ----
// Fills both records; os_init runs it once.
void os_topology_init();
void os_query_cpu();
void os_system_info_init();
const CpuTopology *os_cpu_topology_get();
const OsSystemInfo *os_system_info();

// Sorts `entries` in place and fills the logical array (from `a`) and the
// counts of `t`; the name, quota and classes-known flag are left as they are.
void cpu_topology_build(CpuTopology *t, CpuSetEntry *entries, u32 count, Allocator a);
// The one INFO line describing the topology.
void cpu_topology_log(const CpuTopology *t);

// Length of the machine identifier copied into `out`; 0 and an empty text
// when it cannot be read or does not fit (and 0 for size 0).
u32 os_machine_guid(char *out, u32 size);
// Copies `text` without trailing blanks/control characters and leading
// blanks and tabs, cut to capacity - 1 bytes, terminated.
void os_copy_trimmed(char *out, u32 capacity, const char *text, u32 len);

// ---- the same readers over another file-system root ----
// `root` is prepended to every absolute path read ("" for the real system).
// `allowed` lists the processors the process may run on (null: all online).
void os_query_cpu_at(CpuTopology *out, const char *root, const u32 *allowed, u32 allowed_count, Allocator a);
void os_system_info_read_at(OsSystemInfo *out, const char *root);
u32 os_machine_guid_at(const char *root, char *out, u32 size);
// Whole processors allowed by cgroup v2 cpu.max along the process's cgroup
// path (the tightest level, rounded up); 0 when nothing limits it.
u32 os_cgroup_cpu_quota_at(const char *root);
