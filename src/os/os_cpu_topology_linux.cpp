/*
 * Describes the machine from text files under /proc, /sys and /etc. os_topology_init fills g_topo
 * through the _at readers, called with an empty root. Each processor that is online and allowed
 * becomes a CpuSetEntry with a core key, a cache key and a class; cpu_topology_build sorts these
 * and numbers cores and caches wherever a key changes. os_thread_set_affinity later turns indexes
 * into that sorted array back into kernel CPU numbers, so it needs g_topo filled first. Unreadable
 * files mostly leave a field empty or 0, or lead to a simpler source.
 */
#include "os/os_cpu_topology.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/log.h"
#include "os/os.h"
#include "os/os_sync.h"

// CPU numbers beyond this are ignored: the kernel's own limit (NR_CPUS) is
// 8192 on every distribution kernel.
enum { TOPO_MAX_CPUS = 8192, TOPO_PATH_SIZE = 512, TOPO_MAX_CACHE_INDEX = 16 };

// CPU c is bit c % 64 of word c / 64. On 64-bit Linux this matches the words of cpu_set_t, so the
// bits can be passed to the affinity calls by a cast; at 1 KiB it holds more CPUs than the 1024 of
// a plain cpu_set_t.
struct CpuMask {
    u64 bits[TOPO_MAX_CPUS / 64];
};

static struct {
    CpuTopology cpu;
    OsSystemInfo info;
} g_topo;

// ---- small file and text helpers ----

static bool topo__join(char *out, const char *root, const char *path) {
    u64 a = strlen(root), b = strlen(path);
    // The 1 is for the terminator, which the second memcpy brings along as byte b + 1 of path.
    if (a + b + 1 > TOPO_PATH_SIZE) return false;
    memcpy(out, root, a);
    memcpy(out + a, path, b + 1);
    return true;
}

// Reads at most cap - 1 bytes of root + path and terminates them; the
// length, or -1 when the file cannot be opened.
static i32 topo__read(const char *root, const char *path, char *buf, u32 cap) {
    char full[TOPO_PATH_SIZE];
    // Set before anything can fail, so a caller that ignores the result still finds an empty text.
    // cap must be at least 1.
    buf[0] = 0;
    if (!topo__join(full, root, path)) return -1;
    int fd = open(full, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    u32 n = 0;
    // Reads until the end or a full buffer, since one read may return less than is there. A longer
    // file is cut without notice.
    while (n + 1 < cap) {
        ssize_t r = read(fd, buf + n, cap - 1 - n);
        if (r < 0 && errno == EINTR) continue;
        // An error in the middle counts as the end, and the bytes read so far are kept.
        if (r <= 0) break;
        n += (u32)r;
    }
    close(fd);
    buf[n] = 0;
    return (i32)n;
}

static const char *topo__skip_blanks(const char *s) {
    while (*s == ' ' || *s == '\t') s++;
    return s;
}

// Leading decimal digits (after blanks), saturating; false without a digit.
static bool topo__parse_u64(const char *s, u64 *out, const char **end = nullptr) {
    s = topo__skip_blanks(s);
    if (*s < '0' || *s > '9') return false;
    u64 v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        u64 d = (u64)(*s - '0');
        // The test asks whether v * 10 + d would pass the 64-bit maximum. From v =
        // 1844674407370955161 the digit 5 still fits exactly, while 6 saturates. Once saturated, v
        // stays there whatever digits follow.
        v = v > (~0ull - d) / 10 ? ~0ull : v * 10 + d;
    }
    *out = v;
    if (end) *end = s;
    return true;
}

// On failure *out is untouched, so a caller's initial value serves as the default.
static bool topo__read_u64(const char *root, const char *path, u64 *out) {
    char buf[64];
    return topo__read(root, path, buf, sizeof buf) > 0 && topo__parse_u64(buf, out);
}

static void mask_set(CpuMask *m, u64 cpu) {
    if (cpu < TOPO_MAX_CPUS) m->bits[cpu / 64] |= 1ull << (cpu % 64);
}

static bool mask_has(const CpuMask *m, u32 cpu) {
    return cpu < TOPO_MAX_CPUS && (m->bits[cpu / 64] >> (cpu % 64)) & 1;
}

// Lowest CPU in the mask; TOPO_MAX_CPUS when it is empty.
static u32 mask_first(const CpuMask *m) {
    // __builtin_ctzll is undefined for 0, so empty words are skipped first. If CPU 70 is the
    // lowest, word 1 has bit 6 lowest and the result is 64 + 6.
    for (u32 w = 0; w < JX_COUNT(m->bits); w++)
        if (m->bits[w]) return w * 64 + (u32)__builtin_ctzll(m->bits[w]);
    return TOPO_MAX_CPUS;
}

// The kernel's list form: "0-3,8,10-11". False when nothing could be read.
static bool topo__parse_cpu_list(const char *s, CpuMask *out) {
    *out = {};
    bool any = false;
    for (;;) {
        u64 first, last;
        if (!topo__parse_u64(s, &first, &s)) break;
        last = first;
        // A "-" without a number after it ends the parse and drops that range; earlier ones stay.
        if (*s == '-' && !topo__parse_u64(s + 1, &last, &s)) break;
        // The second condition bounds the loop when last is huge or saturated, where c <= last
        // alone could run forever.
        for (u64 c = first; c <= last && c < TOPO_MAX_CPUS; c++) mask_set(out, c);
        any = true;
        if (*s != ',') break;
        s++;
    }
    return any;
}

static bool topo__read_cpu_list(const char *root, const char *path, CpuMask *out) {
    char buf[4096];
    return topo__read(root, path, buf, sizeof buf) > 0 && topo__parse_cpu_list(buf, out);
}

// The value of the first line "key: value" whose key matches, up to the line
// end; empty when absent.
static String topo__field(const char *text, const char *key, char separator) {
    u64 key_len = strlen(key);
    for (const char *line = text; *line;) {
        const char *eol = strchr(line, '\n');
        if (!eol) eol = line + strlen(line);
        // A prefix match is not enough: "model" also starts the line "model name", but there the
        // next character after blanks is no separator, so the search goes on.
        if (strncmp(line, key, key_len) == 0) {
            const char *p = topo__skip_blanks(line + key_len);
            if (*p == separator) {
                p = topo__skip_blanks(p + 1);
                // Points into text and is valid only as long as that buffer. Skipping blanks stops
                // at a newline, so p cannot pass eol and the length cannot be negative.
                return String{p, (u32)(eol - p)};
            }
        }
        // A last line without a newline moves to the terminator, which ends the loop.
        line = *eol ? eol + 1 : eol;
    }
    return String{text, 0};
}

void os_copy_trimmed(char *out, u32 capacity, const char *text, u32 len) {
    if (!out || capacity == 0) return;
    while (len > 0) {
        char c = text[len - 1];
        if (c != 0 && c != '\t' && c != '\n' && c != '\r' && c != ' ') break;
        len--;
    }
    // Bounded by the already shortened len, so a text of blanks alone ends as an empty copy.
    u32 start = 0;
    while (start < len && (text[start] == ' ' || text[start] == '\t')) start++;
    cstr_copy_n(out, capacity, text + start, len - start);
}

// ---- building the topology ----

static u32 topo__rank_of(const u32 *classes, u32 class_total, u32 efficiency_class) {
    // The rank is the position in the descending class list. Classes from the eighth on share rank
    // 7, the last slot of cores_per_class.
    u32 rank = 0;
    while (rank < class_total && classes[rank] != efficiency_class) rank++;
    return min_u32(rank, CPU_MAX_CLASSES - 1);
}

// Rank comes first, then cache, then core, so that processors of one core end up side by side; the
// numbering in cpu_topology_build compares neighbours only. The CPU number settles what is left.
static bool topo__before(const CpuSetEntry &a, u32 rank_a, const CpuSetEntry &b, u32 rank_b) {
    if (rank_a != rank_b) return rank_a < rank_b;
    if (a.cache_key != b.cache_key) return a.cache_key < b.cache_key;
    if (a.core_key != b.core_key) return a.core_key < b.core_key;
    return a.processor < b.processor;
}

void cpu_topology_build(CpuTopology *t, CpuSetEntry *entries, u32 count, Allocator a) {
    // Cleared before the early return, so a count of 0 leaves a valid empty topology.
    t->logical = nullptr;
    t->logical_count = t->core_count = t->cache_domain_count = t->class_count = 0;
    memset(t->cores_per_class, 0, sizeof t->cores_per_class);
    if (count == 0) return;

    // Only logical is kept in the result; classes and ranks are working arrays from the same
    // allocator.
    CpuLogical *logical = alloc_array<CpuLogical>(a, count);
    u32 *classes = alloc_array<u32>(a, count);
    u32 *ranks = alloc_array<u32>(a, count);

    // Distinct classes, most capable (highest value) first.
    u32 class_total = 0;
    for (u32 i = 0; i < count; i++) {
        u32 c = entries[i].efficiency_class, j = 0;
        while (j < class_total && classes[j] != c) j++;
        if (j < class_total) continue;
        j = class_total++;
        // Shifts smaller classes up to keep the list descending: with 1024 and 512 present, 768
        // starts at index 2, moves 512 there and lands at index 1.
        while (j > 0 && classes[j - 1] < c) {
            classes[j] = classes[j - 1];
            j--;
        }
        classes[j] = c;
    }
    t->class_count = min_u32(class_total, CPU_MAX_CLASSES);
    for (u32 i = 0; i < count; i++) ranks[i] = topo__rank_of(classes, class_total, entries[i].efficiency_class);

    // Stable insertion sort, carrying each entry's rank along.
    for (u32 i = 1; i < count; i++) {
        CpuSetEntry e = entries[i];
        // The rank must move with its entry: the two arrays are parallel, and the numbering below
        // reads both at the same index.
        u32 r = ranks[i], j = i;
        while (j > 0 && topo__before(e, r, entries[j - 1], ranks[j - 1])) {
            entries[j] = entries[j - 1];
            ranks[j] = ranks[j - 1];
            j--;
        }
        entries[j] = e;
        ranks[j] = r;
    }

    u32 core = 0, cache = 0, index_in_core = 0;
    for (u32 i = 0; i < count; i++) {
        const CpuSetEntry &e = entries[i];
        bool starts_core = true;
        if (i > 0) {
            const CpuSetEntry &prev = entries[i - 1];
            // A new rank opens a new cache domain even when the cache key is the same. Two
            // siblings of a rank 0 core and two rank 1 cores on one shared cache give domains 0,
            // 0, 1, 1 and cores 0, 0, 1, 2, with index_in_core 0, 1, 0, 0.
            if (ranks[i] != ranks[i - 1] || e.cache_key != prev.cache_key) {
                cache++;
                core++;
                index_in_core = 0;
            } else if (e.core_key != prev.core_key) {
                core++;
                index_in_core = 0;
            } else {
                index_in_core++;
                starts_core = false;
            }
        }
        // Counted at the first processor of a core only, so siblings do not count twice.
        if (starts_core) t->cores_per_class[ranks[i]]++;
        logical[i] = {core, e.processor, e.cpu_set_id, (u16)cache, (u8)ranks[i], (u8)min_u32(index_in_core, 255)};
    }
    t->logical = logical;
    t->logical_count = count;
    // core and cache hold the last index used, so the counts are one more.
    t->core_count = core + 1;
    t->cache_domain_count = cache + 1;
}

void cpu_topology_log(const CpuTopology *t) {
    char line[256];
    StringBuilder sb;
    sb_init(&sb, line, sizeof line);
    sb_format(&sb, "cpu: %, ", t->name[0] ? t->name : "unknown");
    if (t->classes_known) {
        for (u32 i = 0; i < t->class_count; i++) {
            u32 n = t->cores_per_class[i];
            // "%%" is two placeholders in a row, the separator and the count, giving "8 class-0
            // cores + 4 class-1 cores".
            sb_format(&sb, "%% class-% core%", i ? " + " : "", n, i, n == 1 ? "" : "s");
        }
    } else {
        sb_format(&sb, "% cores (classes unknown)", t->core_count);
    }
    sb_format(&sb, ", % logical, % cache domain%", t->logical_count, t->cache_domain_count,
              t->cache_domain_count == 1 ? "" : "s");
    if (t->quota) sb_format(&sb, ", cgroup quota % cpus", t->quota);
    LOG_INFO("os", "%", (const char *)line);
}

// ---- reading sysfs ----

// SMT siblings share a key: the first CPU of the core's sibling list.
static u64 topo__core_key(const char *root, u32 cpu) {
    char path[128];
    CpuMask siblings;
    format_buf(path, sizeof path, "/sys/devices/system/cpu/cpu%/topology/core_cpus_list", cpu);
    bool listed = topo__read_cpu_list(root, path, &siblings);
    if (!listed) {
        // The older name of the same list, for kernels without the first file.
        format_buf(path, sizeof path, "/sys/devices/system/cpu/cpu%/topology/thread_siblings_list", cpu);
        listed = topo__read_cpu_list(root, path, &siblings);
    }
    // Siblings 2 and 10 both read "2,10", so both get key 2.
    if (listed) return mask_first(&siblings);
    u64 package = 0, core_id = 0;
    format_buf(path, sizeof path, "/sys/devices/system/cpu/cpu%/topology/core_id", cpu);
    if (topo__read_u64(root, path, &core_id)) {
        format_buf(path, sizeof path, "/sys/devices/system/cpu/cpu%/topology/physical_package_id", cpu);
        topo__read_u64(root, path, &package);
        // Core ids may repeat in another package, so the package goes into the upper half: package
        // 1, core 3 becomes bit 63 plus 1 << 32 plus 3. Bit 63 keeps these keys apart from the
        // plain CPU numbers returned above.
        return (1ull << 63) | (package << 32) | (core_id & 0xFFFFFFFFu);
    }
    // With nothing to go by, the processor counts as a core of its own; bit 62 separates its key
    // from the other two forms.
    return (1ull << 62) | cpu;
}

// The highest-level data or unified cache: its id, else the first CPU that
// shares it; 0 when the kernel describes no caches.
static u64 topo__cache_key(const char *root, u32 cpu) {
    char path[128], text[64];
    u64 best_level = 0, key = 0;
    for (u32 i = 0; i < TOPO_MAX_CACHE_INDEX; i++) {
        u64 level;
        format_buf(path, sizeof path, "/sys/devices/system/cpu/cpu%/cache/index%/level", cpu, i);
        // A missing index is passed over and does not end the search, so gaps in the numbering do
        // no harm.
        if (!topo__read_u64(root, path, &level)) continue;
        format_buf(path, sizeof path, "/sys/devices/system/cpu/cpu%/cache/index%/type", cpu, i);
        // An unreadable type file does not exclude the cache; only a type that reads as
        // instruction does.
        if (topo__read(root, path, text, sizeof text) > 0 && strncmp(text, "Instruction", 11) == 0) continue;
        if (level <= best_level) continue;
        u64 id;
        CpuMask shared;
        format_buf(path, sizeof path, "/sys/devices/system/cpu/cpu%/cache/index%/id", cpu, i);
        if (topo__read_u64(root, path, &id)) {
            key = id;
        } else {
            format_buf(path, sizeof path, "/sys/devices/system/cpu/cpu%/cache/index%/shared_cpu_list", cpu, i);
            // best_level is not raised here, so a lower cache that could be identified keeps its
            // key.
            if (!topo__read_cpu_list(root, path, &shared)) continue;
            // Bit 32 separates this form from small cache ids: a cache first shared by CPU 8 gets
            // 2^32 + 8, not the key of a cache with id 8.
            key = (1ull << 32) | mask_first(&shared);
        }
        best_level = level;
    }
    return key;
}

// Efficiency classes, where the kernel tells them apart: cpu_capacity
// (higher is faster), else the hybrid PMUs (performance cores class 1,
// efficient cores class 0); otherwise every processor is class 0.
static void topo__assign_classes(const char *root, CpuSetEntry *entries, u32 count) {
    char path[128];
    bool any_capacity = false;
    for (u32 i = 0; i < count; i++) {
        u64 capacity = 0;
        format_buf(path, sizeof path, "/sys/devices/system/cpu/cpu%/cpu_capacity", entries[i].processor);
        // One readable capacity is enough to use capacities for all; a processor without the file
        // then keeps 0, the least capable class.
        if (topo__read_u64(root, path, &capacity)) any_capacity = true;
        entries[i].efficiency_class = (u32)min_u64(capacity, 0xFFFFFFFFu);
    }
    if (any_capacity) return;
    CpuMask performance;
    bool hybrid = topo__read_cpu_list(root, "/sys/devices/cpu_core/cpus", &performance);
    // hybrid is tested first because the mask is not filled when the file cannot be read. The bool
    // turns into class 1 or 0.
    for (u32 i = 0; i < count; i++) entries[i].efficiency_class = hybrid && mask_has(&performance, entries[i].processor);
}

static void topo__fallback(CpuTopology *out, Allocator a) {
    u32 n = max_u32(os_processor_count(), 1);
    CpuSetEntry *entries = alloc_array<CpuSetEntry>(a, n);
    // Assumes CPUs 0 to n - 1, each a core of its own, all in one cache domain and one class.
    for (u32 i = 0; i < n; i++) entries[i] = {i, 0, 0, i, 0};
    cpu_topology_build(out, entries, n, a);
    out->classes_known = false;
}

static void topo__read_name(const char *root, CpuTopology *out) {
    // The first processor's block is enough; the file can be very large.
    char text[16384];
    if (topo__read(root, "/proc/cpuinfo", text, sizeof text) <= 0) return;
    String v = topo__field(text, "model name", ':');
    os_copy_trimmed(out->name, sizeof out->name, v.value, min_u32(v.len, 127));
}

u32 os_cgroup_cpu_quota_at(const char *root) {
    char text[4096];
    if (topo__read(root, "/proc/self/cgroup", text, sizeof text) <= 0) return 0;
    // cgroup v2 has the single hierarchy line "0::<path>".
    const char *line = text;
    while (line && strncmp(line, "0::", 3) != 0) {
        line = strchr(line, '\n');
        if (line) line++;
    }
    // A system with only cgroup v1 hierarchies has no such line and reports no limit.
    if (!line) return 0;
    const char *path = line + 3;
    u32 len = 0;
    while (path[len] && path[len] != '\n') len++;
    char dir[TOPO_PATH_SIZE];
    // The 32 spare bytes cover the 14 of "/sys/fs/cgroup", the 8 of "/cpu.max" and the terminator,
    // so neither path below is cut.
    if (len + 32 > sizeof dir) return 0;
    format_buf(dir, sizeof dir, "/sys/fs/cgroup%", String{path, len});
    u32 base_len = (u32)strlen("/sys/fs/cgroup");
    u32 quota = 0;
    // A limit anywhere up the tree applies; the tightest one wins.
    for (;;) {
        char file[TOPO_PATH_SIZE], value[128];
        // Trailing slashes go first: the root cgroup "/" gives "/sys/fs/cgroup/", which must
        // shrink to the base length for the loop to end there.
        u32 dir_len = (u32)strlen(dir);
        while (dir_len > base_len && dir[dir_len - 1] == '/') dir[--dir_len] = 0;
        format_buf(file, sizeof file, "%/cpu.max", (const char *)dir);
        u64 max, period;
        const char *rest;
        // An unlimited level reads "max 100000"; it has no leading digit, so it fails to parse and
        // adds no limit.
        if (topo__read(root, file, value, sizeof value) > 0 && topo__parse_u64(value, &max, &rest) &&
            topo__parse_u64(rest, &period) && period > 0) {
            // Rounds up: "150000 100000" gives 249999 / 100000 = 2 and "50000 100000" gives 1. The
            // lower bound of 1 keeps a tiny limit from becoming 0, which means none.
            u64 whole = max_u64((max + period - 1) / period, 1);
            u32 cpus = (u32)min_u64(whole, 0xFFFFFFFFu);
            // 0 means no limit found yet and must not enter the minimum.
            quota = quota ? min_u32(quota, cpus) : cpus;
        }
        // Tested after the read, so the base directory is examined too: for "/a/b" the levels are
        // /a/b, /a and the base.
        if (dir_len <= base_len) break;
        char *slash = strrchr(dir, '/');
        if (!slash || (u32)(slash - dir) < base_len) break;
        *slash = 0;
    }
    return quota;
}

void os_query_cpu_at(CpuTopology *out, const char *root, const u32 *allowed, u32 allowed_count, Allocator a) {
    *out = {};
    // Name and quota are read before the processors, so they survive when the fallback is taken.
    topo__read_name(root, out);
    out->quota = os_cgroup_cpu_quota_at(root);

    CpuMask *online = alloc_struct<CpuMask>(a);
    if (!topo__read_cpu_list(root, "/sys/devices/system/cpu/online", online)) {
        topo__fallback(out, a);
        return;
    }
    CpuMask *permitted = nullptr;
    // A null list permits every online CPU, while a list with no usable CPU leads to the fallback
    // through a count of 0.
    if (allowed) {
        permitted = alloc_struct<CpuMask>(a);
        for (u32 i = 0; i < allowed_count; i++) mask_set(permitted, allowed[i]);
    }
    u32 count = 0;
    for (u32 c = 0; c < TOPO_MAX_CPUS; c++) count += mask_has(online, c) && (!permitted || mask_has(permitted, c));
    if (count == 0) {
        topo__fallback(out, a);
        return;
    }
    CpuSetEntry *entries = alloc_array<CpuSetEntry>(a, count);
    u32 n = 0;
    for (u32 c = 0; c < TOPO_MAX_CPUS && n < count; c++) {
        if (!mask_has(online, c) || (permitted && !mask_has(permitted, c))) continue;
        entries[n++] = {topo__core_key(root, c), topo__cache_key(root, c), 0, c, 0};
    }
    // The class was set to 0 above and must be filled in before the build, which sorts by it
    // first.
    topo__assign_classes(root, entries, n);
    cpu_topology_build(out, entries, n, a);
    out->classes_known = true;
}

void os_query_cpu() {
    // The arena is kept for good, since g_topo.cpu.logical points into it. If it cannot be
    // created, the record stays zeroed with no logical processors.
    Arena *arena = ARENA_CREATE(JX_MIB(4), JX_KIB(64));
    if (!arena) return;
    Allocator a = allocator_arena(arena);
    CpuMask *affinity = alloc_struct<CpuMask>(a);
    u32 *allowed = nullptr, allowed_count = 0;
    // Asks for the calling thread's own set, so a call made after that thread was pinned would
    // describe only the pinned processors. On failure allowed stays null and every online CPU
    // counts.
    if (sched_getaffinity(0, sizeof affinity->bits, (cpu_set_t *)affinity->bits) == 0) {
        allowed = alloc_array<u32>(a, TOPO_MAX_CPUS);
        for (u32 c = 0; c < TOPO_MAX_CPUS; c++)
            if (mask_has(affinity, c)) allowed[allowed_count++] = c;
    }
    os_query_cpu_at(&g_topo.cpu, "", allowed, allowed_count, a);
}

const CpuTopology *os_cpu_topology_get() { return &g_topo.cpu; }

// ---- system information ----

static u32 topo__os_release_version(const char *root, char *out, u32 size) {
    char text[4096];
    out[0] = 0;
    // The second path is tried only when the first cannot be opened; an empty first file is
    // accepted as it is.
    if (topo__read(root, "/etc/os-release", text, sizeof text) < 0 &&
        topo__read(root, "/usr/lib/os-release", text, sizeof text) < 0)
        return 0;
    String v = topo__field(text, "VERSION_ID", '=');
    // Strips one matching pair of quotes, single or double. The length test keeps a lone quote
    // character from counting as both ends.
    if (v.len >= 2 && (v.value[0] == '"' || v.value[0] == '\'') && v.value[v.len - 1] == v.value[0]) {
        v.value++;
        v.len -= 2;
    }
    return cstr_copy_n(out, size, v.value, v.len);
}

static u32 topo__kernel_release(const char *root, char *out, u32 size) {
    char text[128];
    if (topo__read(root, "/proc/sys/kernel/osrelease", text, sizeof text) > 0) {
        os_copy_trimmed(out, size, text, (u32)strlen(text));
        return (u32)strlen(out);
    }
    // Reached when the file is missing or empty; uname ignores root and reports the running
    // kernel.
    struct utsname u;
    if (uname(&u) != 0) {
        out[0] = 0;
        return 0;
    }
    return cstr_copy(out, u.release, size);
}

void os_system_info_read_at(OsSystemInfo *out, const char *root) {
    *out = {};
    cstr_copy(out->os_name, "Linux", sizeof out->os_name);
    char version_id[64], release[128], text[128];
    topo__os_release_version(root, version_id, sizeof version_id);
    // Without a kernel release os_version stays empty, even if VERSION_ID was found.
    if (topo__kernel_release(root, release, sizeof release)) {
        u32 n = version_id[0] ? format_buf(text, sizeof text, "% (%)", (const char *)version_id, (const char *)release)
                              : cstr_copy(text, release, sizeof text);
        os_copy_trimmed(out->os_version, sizeof out->os_version, text, n);
    }
    char meminfo[1024];
    if (topo__read(root, "/proc/meminfo", meminfo, sizeof meminfo) > 0) {
        String v = topo__field(meminfo, "MemTotal", ':');
        u64 kib;
        // The file counts in KiB: 16384 becomes 16777216 bytes. Values whose shift would lose high
        // bits saturate instead.
        if (v.len && topo__parse_u64(v.value, &kib)) out->total_physical_memory = kib > (~0ull >> 10) ? ~0ull : kib << 10;
    }
}

void os_system_info_init() { os_system_info_read_at(&g_topo.info, ""); }
const OsSystemInfo *os_system_info() { return &g_topo.info; }

void os_topology_init() {
    os_query_cpu();
    os_system_info_init();
}

u32 os_machine_guid_at(const char *root, char *out, u32 size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    char text[256];
    const char *files[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    for (const char *file : files) {
        i32 n = topo__read(root, file, text, sizeof text);
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
        // A missing file gives -1 and one with nothing but line ends gives 0; both move on to the
        // next path.
        if (n <= 0) continue;
        // An identifier that does not fit is refused whole, since a shortened one would no longer
        // identify the machine.
        if ((u32)n + 1 > size) return 0;
        cstr_copy_n(out, size, text, (u32)n);
        return (u32)n;
    }
    return 0;
}

u32 os_machine_guid(char *out, u32 size) { return os_machine_guid_at("", out, size); }

// ---- placement ----

// Linux has no ideal processor, only a hard set: the ideal index joins the
// set only when the list names no processor, so a thread told only where it
// prefers to run still ends up there. Power throttling has no counterpart.
bool os_thread_set_affinity(const u32 *logical, u32 count, u32 ideal) {
    const CpuTopology *t = &g_topo.cpu;
    CpuMask mask = {};
    u32 chosen = 0;
    for (u32 i = 0; i < count; i++) {
        // The index is checked before it is used to read the array; unknown ones are skipped and
        // the rest still apply.
        if (logical[i] >= t->logical_count || t->logical[logical[i]].processor >= TOPO_MAX_CPUS) continue;
        mask_set(&mask, t->logical[logical[i]].processor);
        chosen++;
    }
    if (chosen == 0 && ideal < t->logical_count && t->logical[ideal].processor < TOPO_MAX_CPUS) {
        mask_set(&mask, t->logical[ideal].processor);
        chosen++;
    }
    // With nothing to apply the thread keeps its current set and this counts as success; the
    // kernel would refuse an empty mask.
    if (chosen == 0) return true;
    return pthread_setaffinity_np(pthread_self(), sizeof mask.bits, (const cpu_set_t *)mask.bits) == 0;
}
