/*
 * Checks how the processor topology is built, read from the system, logged and used to pin
 * threads, along with the cgroup quota, system version and machine id. Most tests write a small
 * imitation of /sys, /proc or /etc under a temporary folder and pass that folder as the root to a
 * reader whose name ends in _at, so results don't depend on the machine. Others hand entries
 * straight to cpu_topology_build, which sorts and renumbers them. A few query the real machine and
 * can therefore check only relations between values, not fixed numbers.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_cpu_topology.h"
#include "os/os_sync.h"
#include "support/test_util.h"

namespace {

// The paths passed as rel start with a slash, so they are appended as text; joining them with the
// path operator / would discard the root and write to the real system folders.
void put(const TempDir &root, const std::string &rel, const std::string &text) {
    std::filesystem::path p = root.path + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

struct Cpu {
    u32 n, core_a, core_b; // the core's sibling list "a,b" (b = a for one thread)
    // Written as the id of cache index 3 only; the lower levels get 100 + n instead.
    u32 l3;
};

// Intel-like sysfs: per CPU the sibling list and four cache levels, of which
// the instruction cache must be ignored.
void put_cpu(const TempDir &root, const Cpu &c) {
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(c.n);
    // Processor 0 with cores 0 and 2 gets "0,2"; processor 4 with 4 and 4 gets plain "4".
    std::string siblings = c.core_a == c.core_b ? std::to_string(c.core_a)
                                                : std::to_string(c.core_a) + "," + std::to_string(c.core_b);
    put(root, base + "/topology/core_cpus_list", siblings + "\n");
    const char *types[] = {"Data", "Instruction", "Unified", "Unified"};
    const char *levels[] = {"1", "1", "2", "3"};
    for (int i = 0; i < 4; i++) {
        std::string idx = base + "/cache/index" + std::to_string(i);
        put(root, idx + "/type", std::string(types[i]) + "\n");
        put(root, idx + "/level", std::string(levels[i]) + "\n");
        // L1 ids deliberately differ per CPU: only the last level may count.
        put(root, idx + "/id", std::to_string(i == 3 ? c.l3 : 100 + c.n) + "\n");
    }
}

// Two performance cores with two threads each (siblings n and n + 2, as
// Intel numbers them) and two efficient cores, under a cgroup limit of 1.5
// processors two levels up.
void put_hybrid_machine(const TempDir &root) {
    put(root, "/sys/devices/system/cpu/online", "0-5\n");
    // All six share last-level cache 0, yet the tests expect two cache domains, because processors
    // of different classes are never put in one domain.
    Cpu cpus[] = {{0, 0, 2, 0}, {1, 1, 3, 0}, {2, 0, 2, 0}, {3, 1, 3, 0}, {4, 4, 4, 0}, {5, 5, 5, 0}};
    for (const Cpu &c : cpus) put_cpu(root, c);
    put(root, "/sys/devices/cpu_core/cpus", "0-3\n");
    put(root, "/sys/devices/cpu_atom/cpus", "4-5\n");
    // The first model name is the one expected, with the blanks and tab around it removed; the
    // second processor's differs to show that it isn't used.
    put(root, "/proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   12th Gen Intel(R) Core(TM) i5 \t\n"
        "flags\t\t: fpu vme\n\nprocessor\t: 1\nmodel name\t: other\n");
    put(root, "/proc/self/cgroup", "0::/a/b\n");
    // 150000 / 100000 is 1.5 processors, reported as 2. The inner group's "max" sets no limit, so
    // the reader has to look at the parent as well.
    put(root, "/sys/fs/cgroup/a/cpu.max", "150000 100000\n");
    put(root, "/sys/fs/cgroup/a/b/cpu.max", "max 100000\n");
}

struct Expect {
    u32 processor, core, cache_domain, class_rank, index_in_core;
};

// The size check comes first because the loop indexes t.logical by the expected entries. A failed
// ASSERT returns from this helper only, so the calling test carries on.
void expect_logical(const CpuTopology &t, const std::vector<Expect> &want) {
    ASSERT_EQ(t.logical_count, want.size());
    for (size_t i = 0; i < want.size(); i++) {
        const CpuLogical &l = t.logical[i];
        EXPECT_EQ(l.processor, want[i].processor) << "entry " << i;
        EXPECT_EQ(l.core, want[i].core) << "entry " << i;
        EXPECT_EQ(l.cache_domain, want[i].cache_domain) << "entry " << i;
        EXPECT_EQ(l.class_rank, want[i].class_rank) << "entry " << i;
        EXPECT_EQ(l.index_in_core, want[i].index_in_core) << "entry " << i;
        EXPECT_EQ(l.cpu_set_id, 0u);
    }
}

} // namespace

TEST(CpuTopology, BuildOrdersByClassCacheCoreAndCountsCores) {
    ScratchArena s;
    // Listed out of order: efficient class 0 first, SMT siblings apart.
    CpuSetEntry entries[] = {
        {10, 0, 0, 4, 0}, {11, 0, 0, 5, 0}, {0, 0, 1, 0, 0}, {1, 0, 1, 1, 0}, {0, 0, 1, 2, 0}, {1, 0, 1, 3, 0},
    };
    CpuTopology t = {};
    cpu_topology_build(&t, entries, JX_COUNT(entries), s.alloc());
    // Rows are processor, core, cache domain, class rank and index in core. The higher input class
    // becomes rank 0, so processors 0 to 3 come first, with siblings 0 and 2 side by side. Cores
    // are renumbered in this order: input cores 10 and 11 become 2 and 3.
    expect_logical(t, {{0, 0, 0, 0, 0}, {2, 0, 0, 0, 1}, {1, 1, 0, 0, 0}, {3, 1, 0, 0, 1},
                       {4, 2, 1, 1, 0}, {5, 3, 1, 1, 0}});
    EXPECT_EQ(t.core_count, 4u);
    EXPECT_EQ(t.cache_domain_count, 2u);
    EXPECT_EQ(t.class_count, 2u);
    EXPECT_EQ(t.cores_per_class[0], 2u);
    EXPECT_EQ(t.cores_per_class[1], 2u);
}

TEST(CpuTopology, BuildCapsClassRanksAndHandlesNoEntries) {
    ScratchArena s;
    CpuSetEntry entries[10];
    for (u32 i = 0; i < 10; i++) entries[i] = {i, 0, i, i, 0}; // ten classes, 9 most capable
    CpuTopology t = {};
    cpu_topology_build(&t, entries, 10, s.alloc());
    EXPECT_EQ(t.class_count, 8u);
    EXPECT_EQ(t.logical[0].processor, 9u);
    EXPECT_EQ(t.logical[0].class_rank, 0u);
    EXPECT_EQ(t.logical[9].class_rank, 7u); // ranks beyond 7 share the last one
    // Classes 9 down to 2 take ranks 0 to 7; classes 1 and 0 would be 8 and 9 and are held at 7,
    // so that rank counts three cores.
    EXPECT_EQ(t.cores_per_class[7], 3u);

    CpuTopology empty = {};
    cpu_topology_build(&empty, entries, 0, s.alloc());
    EXPECT_EQ(empty.logical, nullptr);
    EXPECT_EQ(empty.logical_count, 0u);
}

TEST(CpuTopology, LogLineNamesClassesOrSaysUnknown) {
    ScratchArena s;
    CpuSetEntry smt4[8];
    // Cores repeat every four entries: processors 0 and 4 share core 0, which gives 4 cores for 8
    // logical processors.
    for (u32 i = 0; i < 8; i++) smt4[i] = {i % 4, 0, 0, i, 0};
    CpuTopology t = {};
    cpu_topology_build(&t, smt4, 8, s.alloc());
    cstr_copy(t.name, "Example CPU", sizeof t.name);
    t.classes_known = true;
    {
        LogSince log;
        cpu_topology_log(&t);
        // The newline right after the cache domain count shows that a quota of 0 adds no text.
        EXPECT_NE(log.text().find("cpu: Example CPU, 4 class-0 cores, 8 logical, 1 cache domain\n"), std::string::npos)
            << log.text();
    }
    t.classes_known = false;
    t.name[0] = 0;
    t.quota = 2;
    {
        LogSince log;
        cpu_topology_log(&t);
        EXPECT_NE(log.text().find("cpu: unknown, 4 cores (classes unknown), 8 logical, 1 cache domain, cgroup quota 2 cpus"),
                  std::string::npos)
            << log.text();
    }
}

TEST(CpuTopology, CopyTrimmed) {
    struct Case {
        const char *text;
        // The length is passed separately because one text holds zero bytes that count as part of
        // it. The capacity includes the terminator, so a capacity of 4 keeps "abc" of "abcdef".
        u32 len, capacity;
        const char *want;
    };
    const Case cases[] = {
        {"\t  Intel(R) Core  \t\r\n", 21, 64, "Intel(R) Core"},
        {"name\0\0\0", 7, 64, "name"},
        {"abc\x01 ", 5, 64, "abc\x01"}, // another control character stops the trimming
        {" \n", 2, 64, ""},
        {"abcdef", 6, 4, "abc"},
        {"\nkept", 5, 64, "\nkept"}, // only blanks and tabs go from the front
    };
    for (const Case &c : cases) {
        char out[64];
        // Filled with a nonzero byte so that a missing terminator shows up in the comparison.
        memset(out, 'x', sizeof out);
        os_copy_trimmed(out, c.capacity, c.text, c.len);
        EXPECT_STREQ(out, c.want) << c.text;
    }
}

TEST(CpuTopology, ReadsHybridMachineFromSysfs) {
    TempDir root;
    put_hybrid_machine(root);
    ScratchArena s;
    CpuTopology t;
    // A null list with count 0 means no restriction: every online processor is kept.
    os_query_cpu_at(&t, root.path.c_str(), nullptr, 0, s.alloc());
    EXPECT_STREQ(t.name, "12th Gen Intel(R) Core(TM) i5");
    EXPECT_TRUE(t.classes_known);
    EXPECT_EQ(t.quota, 2u);
    expect_logical(t, {{0, 0, 0, 0, 0}, {2, 0, 0, 0, 1}, {1, 1, 0, 0, 0}, {3, 1, 0, 0, 1},
                       {4, 2, 1, 1, 0}, {5, 3, 1, 1, 0}});
    EXPECT_EQ(t.cores_per_class[0], 2u);
    EXPECT_EQ(t.cores_per_class[1], 2u);

    LogSince log;
    cpu_topology_log(&t);
    EXPECT_NE(log.text().find("cpu: 12th Gen Intel(R) Core(TM) i5, 2 class-0 cores + 2 class-1 cores, 6 logical, "
                              "2 cache domains, cgroup quota 2 cpus"),
              std::string::npos)
        << log.text();
}

TEST(CpuTopology, KeepsOnlyProcessorsTheProcessMayUse) {
    TempDir root;
    put_hybrid_machine(root);
    ScratchArena s;
    CpuTopology t;
    // The order of the list doesn't matter, and 99 is ignored because it isn't online. Processors
    // 0 and 2 stay siblings on core 0; with cores 1 and 4 gone, processor 5 moves up to core 1 but
    // keeps class rank 1.
    const u32 allowed[] = {5, 2, 0, 99};
    os_query_cpu_at(&t, root.path.c_str(), allowed, JX_COUNT(allowed), s.alloc());
    expect_logical(t, {{0, 0, 0, 0, 0}, {2, 0, 0, 0, 1}, {5, 1, 1, 1, 0}});
}

TEST(CpuTopology, ReadsCapacityClassesAndSharedCacheLists) {
    // An Arm-like machine: capacities instead of hybrid PMUs, caches known
    // only by who shares them, cores only by core_id.
    TempDir root;
    put(root, "/sys/devices/system/cpu/online", "0-3\n");
    for (u32 n = 0; n < 4; n++) {
        std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(n);
        // The larger capacity is the more capable class, so processors 2 and 3 get rank 0 and are
        // listed first.
        put(root, base + "/cpu_capacity", n < 2 ? "446\n" : "1024\n");
        put(root, base + "/topology/core_id", std::to_string(n) + "\n");
        put(root, base + "/topology/physical_package_id", "0\n");
        put(root, base + "/cache/index0/level", "2\n");
        put(root, base + "/cache/index0/type", "Unified\n");
        put(root, base + "/cache/index0/shared_cpu_list", n < 2 ? "0-1\n" : "2-3\n");
    }
    ScratchArena s;
    CpuTopology t;
    os_query_cpu_at(&t, root.path.c_str(), nullptr, 0, s.alloc());
    EXPECT_STREQ(t.name, "");
    EXPECT_EQ(t.quota, 0u);
    // Domains are numbered in sorted order, not by processor number: the cache shared by 2-3
    // becomes domain 0 and the one shared by 0-1 becomes domain 1.
    expect_logical(t, {{2, 0, 0, 0, 0}, {3, 1, 0, 0, 0}, {0, 2, 1, 1, 0}, {1, 3, 1, 1, 0}});
}

TEST(CpuTopology, FallsBackToOneCorePerProcessor) {
    TempDir root; // no sysfs at all
    ScratchArena s;
    CpuTopology t;
    os_query_cpu_at(&t, root.path.c_str(), nullptr, 0, s.alloc());
    // With nothing to read, the processor count comes from the running system, so the expected
    // numbers vary by machine.
    u32 n = os_processor_count();
    EXPECT_FALSE(t.classes_known);
    EXPECT_EQ(t.logical_count, n);
    EXPECT_EQ(t.core_count, n);
    EXPECT_EQ(t.cache_domain_count, 1u);
    EXPECT_EQ(t.class_count, 1u);
}

TEST(CpuTopology, CgroupQuotaTakesTheTightestLevelRoundedUp) {
    struct Case {
        const char *cgroup;
        const char *outer, *inner; // cpu.max of /sys/fs/cgroup/a and /sys/fs/cgroup/a/b; null = absent
        u32 want;
    };
    // A quota is the first number divided by the second, rounded up: 250000 / 100000 is 2.5 and
    // gives 3. Where both levels set a limit the smaller wins, as 1 does over 4 in the second
    // case. A result of 0 means no limit was found.
    const Case cases[] = {
        {"0::/a/b\n", "max 100000\n", "250000 100000\n", 3},
        {"0::/a/b\n", "100000 100000\n", "400000 100000\n", 1},
        {"0::/a/b\n", nullptr, "max 100000\n", 0},
        {"0::/a/b\n", "1000 100000\n", nullptr, 1}, // a hundredth of a processor still runs one
        {"12:cpu:/a/b\n", "100000 100000\n", nullptr, 0}, // cgroup v1 only: no quota read
        {"1:name=systemd:/x\n0::/a/b\n", "200000 100000\n", nullptr, 2},
    };
    for (const Case &c : cases) {
        TempDir root;
        put(root, "/proc/self/cgroup", c.cgroup);
        if (c.outer) put(root, "/sys/fs/cgroup/a/cpu.max", c.outer);
        if (c.inner) put(root, "/sys/fs/cgroup/a/b/cpu.max", c.inner);
        EXPECT_EQ(os_cgroup_cpu_quota_at(root.path.c_str()), c.want) << c.cgroup << (c.outer ? c.outer : "-");
    }
    TempDir container; // a cgroup namespace: the path is "/", the limit sits at the top
    put(container, "/proc/self/cgroup", "0::/\n");
    put(container, "/sys/fs/cgroup/cpu.max", "200000 100000\n");
    EXPECT_EQ(os_cgroup_cpu_quota_at(container.path.c_str()), 2u);
}

TEST(SystemInfo, VersionFromOsReleaseAndKernelAndMemory) {
    struct Case {
        const char *file, *os_release, *want;
    };
    // The version is VERSION_ID, quoted or not, followed by the kernel release in brackets;
    // without a VERSION_ID the kernel release stands alone. The second case has only the file
    // under /usr/lib, which is read when the one in /etc is absent.
    const Case cases[] = {
        {"/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian\"\nVERSION_ID=\"12\"\n",
         "12 (6.1.0-18-amd64)"},
        {"/usr/lib/os-release", "VERSION_ID=24.04\n", "24.04 (6.1.0-18-amd64)"},
        {"/etc/os-release", "NAME=\"Debian\"\n", "6.1.0-18-amd64"}, // testing has no VERSION_ID
    };
    for (const Case &c : cases) {
        TempDir root;
        put(root, c.file, c.os_release);
        put(root, "/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
        put(root, "/proc/meminfo", "MemTotal:       16318412 kB\nMemFree:         1000 kB\n");
        OsSystemInfo info;
        os_system_info_read_at(&info, root.path.c_str());
        EXPECT_STREQ(info.os_name, "Linux");
        EXPECT_STREQ(info.os_version, c.want) << c.os_release;
        // MemTotal is given in kB and reported in bytes, hence the factor 1024.
        EXPECT_EQ(info.total_physical_memory, 16318412ull * 1024);
    }
    const OsSystemInfo *real = os_system_info();
    EXPECT_STREQ(real->os_name, "Linux");
    EXPECT_GT(real->total_physical_memory, 0u);
    EXPECT_GT(strlen(real->os_version), 0u);
}

TEST(SystemInfo, MachineGuidFitsOrIsEmpty) {
    const char *id = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char *file;
        // The return value is the id's length without its terminator: 32 characters need a buffer
        // of 33, and anything that doesn't fit gives 0 rather than a shortened id.
        u32 size, want;
    };
    const Case cases[] = {
        {"/etc/machine-id", 33, 32},
        {"/etc/machine-id", 32, 0}, // no room for the terminator
        {"/etc/machine-id", 0, 0},
        {"/var/lib/dbus/machine-id", 64, 32},
        {nullptr, 64, 0},
    };
    for (const Case &c : cases) {
        TempDir root;
        if (c.file) put(root, c.file, std::string(id) + "\n");
        char out[64];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(os_machine_guid_at(root.path.c_str(), out, c.size), c.want) << (c.file ? c.file : "none");
        // With size 0 not even a terminator may be written, so out still holds only the fill bytes
        // and can't be compared as a string.
        if (c.size) {
            EXPECT_STREQ(out, c.want ? id : "") << (c.file ? c.file : "none");
        }
    }
}

TEST(CpuTopology, ProcessTopologyIsConsistent) {
    const CpuTopology *t = os_cpu_topology_get();
    ASSERT_GE(t->logical_count, 1u);
    u32 cores = 0;
    for (u32 i = 0; i < t->class_count; i++) cores += t->cores_per_class[i];
    if (t->classes_known) {
        EXPECT_EQ(cores, t->core_count);
    }
    for (u32 i = 1; i < t->logical_count; i++) {
        const CpuLogical &a = t->logical[i - 1], &b = t->logical[i];
        EXPECT_LE(a.class_rank, b.class_rank);
        // The index restarts at 0 on a new core and otherwise rises by one, which holds only if
        // the siblings of a core stand next to each other.
        EXPECT_EQ(b.index_in_core, b.core == a.core ? a.index_in_core + 1 : 0) << "entry " << i;
    }
}

namespace {
// Sets the affinity on a short-lived thread, so the test's own thread keeps its mask, and returns
// the processors the kernel then reports for it. The join comes before the return, so the captured
// references stay valid and ok is already set.
std::vector<int> affinity_after(std::vector<u32> list, u32 ideal, bool *ok) {
    std::vector<int> cpus;
    std::thread([&] {
        *ok = os_thread_set_affinity(list.data(), (u32)list.size(), ideal);
        cpu_set_t set;
        CPU_ZERO(&set);
        pthread_getaffinity_np(pthread_self(), sizeof set, &set);
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }).join();
    return cpus;
}
} // namespace

TEST(CpuTopology, ThreadAffinityUsesListElseIdealProcessor) {
    const CpuTopology *t = os_cpu_topology_get();
    ASSERT_GE(t->logical_count, 1u);
    int first = (int)t->logical[0].processor;
    int last = (int)t->logical[t->logical_count - 1].processor;
    bool ok = false;

    // Both the list and the ideal processor are indices into t->logical, not processor numbers. A
    // usable list wins: entry 0 is chosen although the ideal names the last entry.
    EXPECT_EQ(affinity_after({0}, t->logical_count - 1, &ok), std::vector<int>{first});
    EXPECT_TRUE(ok);
    EXPECT_EQ(affinity_after({}, t->logical_count - 1, &ok), std::vector<int>{last});
    EXPECT_TRUE(ok);

    // Indices past the topology are skipped, never read.
    EXPECT_EQ(affinity_after({0xFFFF}, t->logical_count - 1, &ok), std::vector<int>{last});
    EXPECT_TRUE(ok);
    cpu_set_t mine;
    pthread_getaffinity_np(pthread_self(), sizeof mine, &mine);
    for (std::vector<u32> nothing : {std::vector<u32>{}, std::vector<u32>{0xFFFF}}) {
        // With neither a usable list nor a valid ideal index the call succeeds and leaves the mask
        // alone. A new thread inherits its creator's mask, so the count must equal that of the
        // test's own thread.
        EXPECT_EQ(affinity_after(nothing, 0xFFFFFFFFu, &ok).size(), (size_t)CPU_COUNT(&mine));
        EXPECT_TRUE(ok);
    }
}
