// Engine install speed and smoothness: a generated SDK pack (mixed
// compressible and random entries, 1 GiB by default) installed from the
// stand-in web service over loopback, polled once a millisecond like a fast
// frame loop, against `curl -o` + `openssl dgst -sha512` + `unzip -q` of the
// same pack in sequence, in the same run. Three installs: fresh, a reinstall
// over the first (its finish deletes the old tree), and a pack holding one
// 200 MiB entry; each on tmpfs (/dev/shm) and on a disk folder (JX_BENCH_DIR,
// else the build folder's parent /tmp). Prints for each the wall-time ratio,
// the longest single poll and the poll-time histogram (goal: every poll
// under 4 ms; the longest poll's processor time tells work from a thread
// that waited or was preempted), and the peak anonymous memory (RssAnon; goal: at most 64 MiB
// plus the largest entry). The first engine is then uninstalled, its
// deletion polled the same way.
// Usage: bench_store_install [pack size in MiB]   (default 1024, the zip's own size)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "engine/store/engine_store.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_http.h"

extern char **environ;

static bool run_program(std::vector<std::string> args, pid_t *background = nullptr) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    if (background) {
        *background = pid;
        return true;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

static const char *PACK_SCRIPT = R"(
import os, random, sys, zipfile
path, mib, one = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "one"
rng = random.Random(7)
words = [b"engine", b"render", b"vertex", b"shader", b"texture", b"buffer", b"frame", b"lane"]
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, allowZip64=False) as z:
    z.writestr("jx-sdk/jxsdk.jxt", 'type JxSdkManifest\nversion 1\n---\nversion "9.0.0"\nmode "precompiled"\n')
    i, target = 0, mib << 20
    while z.fp.tell() < target:
        size = mib << 20 if one else rng.choice([64 << 10, 256 << 10, 1 << 20, 2 << 20])
        if i % 2 and not one:
            data = rng.randbytes(size)
        else:
            line = b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
            data = (line * (size // len(line) + 1))[:size]
        z.writestr("jx-sdk/lib/part%04d.bin" % i, data)
        i += 1
        if one:
            break
import hashlib
h = hashlib.sha512()
with open(path, "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        h.update(block)
open(path + ".sha512", "w").write(h.hexdigest())
)";

// Anonymous resident memory of this process now, in bytes.
static u64 rss_anon() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
    return 0;
}

struct InstallRun {
    bool ok = false;
    double ms = 0, longest = 0;
    double longest_cpu = 0; // the longest poll's own processor time: the rest was waiting or preempted
    const char *longest_step = "";
    u64 peak_anon = 0;
    u32 histogram[6] = {}; // polls under 0.1, 0.5, 1, 4, 16 ms and above
    double step_ms[8] = {}; // wall time spent in each step
    double create_ms = 0, free_ms = 0;

    void poll_took(double took, double cpu, const char *step) {
        const double edges[] = {0.1, 0.5, 1, 4, 16};
        u32 bucket = 0;
        while (bucket < 5 && took >= edges[bucket]) bucket++;
        histogram[bucket]++;
        if (took > longest) {
            longest = took;
            longest_cpu = cpu;
            longest_step = step;
        }
    }
};

static const char *STEP_NAMES[] = {"check", "download", "read", "sha512", "extract", "finish", "done", "failed"};

// Written data still on its way to the disk would slow whatever runs next:
// every timed run starts with none.
static void settle_disk() { sync(); }

static InstallRun run_install(const std::string &engines, const std::string &base, const JxReleaseComponent *comps) {
    settle_disk();
    InstallRun r;
    u64 anon_before = rss_anon();
    double t0 = now_ms();
    StoreInstallJob *job = engine_store_sdk_install(engines.c_str(), base.c_str(), comps, 1, "9.0.0");
    r.create_ms = now_ms() - t0;
    i32 result = 0;
    while (result == 0) {
        u32 step = engine_store_install_step(job);
        double p0 = now_ms(), c0 = thread_cpu_ms();
        result = engine_store_install_poll(job);
        double took = now_ms() - p0;
        r.poll_took(took, thread_cpu_ms() - c0, STEP_NAMES[step]);
        u64 anon = rss_anon();
        if (anon > anon_before && anon - anon_before > r.peak_anon) r.peak_anon = anon - anon_before;
        if (result == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        r.step_ms[step] += now_ms() - p0;
    }
    r.ms = now_ms() - t0;
    r.ok = result == STORE_JOB_DONE;
    double f0 = now_ms();
    engine_store_install_free(job);
    r.free_ms = now_ms() - f0;
    return r;
}

// The uninstall of the installed version: the call and the polls of its
// deletion, timed like an install's polls.
static InstallRun run_remove(const std::string &engines) {
    settle_disk();
    InstallRun r;
    double t0 = now_ms();
    StoreRemoval *job = nullptr;
    i32 result = engine_store_version_remove_start(engines.c_str(), "9.0.0", "", &job);
    r.create_ms = now_ms() - t0;
    while (job && (result = engine_store_removal_poll(job)) == STORE_REMOVAL_RUNNING) {
        double p0 = now_ms(), c0 = thread_cpu_ms();
        result = engine_store_removal_poll(job);
        r.poll_took(now_ms() - p0, thread_cpu_ms() - c0, "remove");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    engine_store_removal_free(job);
    r.ms = now_ms() - t0;
    r.ok = result == 0;
    return r;
}

static double run_tools(const std::string &dir, const std::string &url) {
    std::string out = dir + "/tools.zip", unpacked = dir + "/unzipped";
    settle_disk();
    double t1 = now_ms();
    bool ok = run_program({"curl", "-s", "-o", out, url}) && run_program({"openssl", "dgst", "-sha512", out}) &&
              run_program({"unzip", "-q", "-o", out, "-d", unpacked});
    double ms = now_ms() - t1;
    std::filesystem::remove_all(unpacked);
    std::filesystem::remove(out);
    return ok ? ms : -1;
}

static void print_run(const char *what, const InstallRun &r, double tools_ms, u64 largest_entry) {
    printf("%-22s %8.1f ms  ratio %.2f  longest poll %6.2f ms (%s, %.2f ms on the processor)  peak RssAnon %.0f MiB "
           "(goal %.0f)\n",
           what, r.ms, tools_ms > 0 ? r.ms / tools_ms : 0, r.longest, r.longest_step, r.longest_cpu,
           r.peak_anon / 1048576.0, 64 + largest_entry / 1048576.0);
    printf("    polls <0.1ms %u  <0.5ms %u  <1ms %u  <4ms %u  <16ms %u  >=16ms %u\n", r.histogram[0], r.histogram[1],
           r.histogram[2], r.histogram[3], r.histogram[4], r.histogram[5]);
    printf("    create %.2f ms  free %.2f ms  steps:", r.create_ms, r.free_ms);
    for (u32 i = 0; i < 6; i++) printf(" %s %.0f", STEP_NAMES[i], r.step_ms[i]);
    printf(" ms\n");
}

static void print_remove(const InstallRun &r) {
    printf("  %-20s %8.1f ms  call %.2f ms  longest poll %6.2f ms\n", "uninstall", r.ms, r.create_ms, r.longest);
    printf("    polls <0.1ms %u  <0.5ms %u  <1ms %u  <4ms %u  <16ms %u  >=16ms %u\n", r.histogram[0], r.histogram[1],
           r.histogram[2], r.histogram[3], r.histogram[4], r.histogram[5]);
}

int main(int argc, char **argv) {
    u32 mib = argc > 1 ? (u32)atoi(argv[1]) : 1024;
    os_init();
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(8), JX_MIB(1));
    tctx_set_current(&ctx);
    type_table_register(REFLECT_BUILTIN_TYPES, JX_COUNT(REFLECT_BUILTIN_TYPES));
    type_table_register(ENGINE_STORE_TYPES, ENGINE_STORE_TYPE_COUNT);
    type_table_finalize();

    const char *bench_dir = getenv("JX_BENCH_DIR");
    std::string here = __FILE__;
    std::string source = here.substr(0, here.find_last_of('/')) + "/..";
    std::vector<std::pair<std::string, std::string>> places;
    if (access("/dev/shm", W_OK) == 0) places.push_back({"tmpfs", "/dev/shm"});
    places.push_back({"disk", bench_dir ? bench_dir : "/var/tmp"});
    const char *python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    bool all_ok = true;
    for (auto &[place, base_dir] : places) {
        std::string dir = base_dir + "/jxbench-store-" + std::to_string(getpid());
        std::filesystem::create_directories(dir + "/root/packs/bench");
        struct Pack {
            const char *name, *mode;
            u32 mib;
        };
        const Pack packs[] = {{"sdk.zip", "mixed", mib}, {"one.zip", "one", 200}};
        std::string hexes[2];
        u64 sizes[2] = {};
        for (u32 i = 0; i < 2; i++) {
            std::string pack = dir + "/root/packs/bench/" + packs[i].name;
            printf("%s: generating %s (%u MiB)...\n", place.c_str(), packs[i].name, packs[i].mib);
            fflush(stdout);
            if (!run_program({python, "-c", PACK_SCRIPT, pack, std::to_string(packs[i].mib), packs[i].mode})) {
                fprintf(stderr, "bench_store_install: pack generation failed\n");
                return 1;
            }
            // The hash comes from the generator, so this process never holds the pack.
            hexes[i] = read_all(pack + ".sha512");
            std::filesystem::remove(pack + ".sha512");
            sizes[i] = std::filesystem::file_size(pack);
        }

        std::string ready = dir + "/ready.json";
        pid_t server = -1;
        if (!run_program({python, "-B", source + "/tools/webservice/server.py", "--root", dir + "/root", "--generate",
                          "--no-tls", "--port", "0", "--tls-port", "0", "--wrong-tls-port", "0", "--ready-file",
                          ready},
                         &server)) {
            return 1;
        }
        std::string base;
        for (int i = 0; i < 3000 && base.empty(); i++) {
            std::string text = read_all(ready);
            size_t at = text.find("\"base\"");
            if (at != std::string::npos && text.find('}') != std::string::npos) {
                size_t q1 = text.find('"', at + 6), q2 = text.find('"', q1 + 1);
                base = text.substr(q1 + 1, q2 - q1 - 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (base.empty()) return 1;
        // The hub has fetched its catalogs before any install: the network
        // client's one-time start is not the install's to pay.
        if (HttpRequest *warm = os_http_get((base + "/").c_str())) {
            while (os_http_poll(warm) == HTTP_STATE_IN_FLIGHT) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            os_http_release(warm);
        }

        for (u32 i = 0; i < 2; i++) {
            Arena *arena = ARENA_CREATE(JX_MIB(16), JX_MIB(1));
            BlobBuilder b;
            blob_builder_begin(&b, arena, 0);
            JxRelease *rel = (JxRelease *)blob_builder_alloc(&b, sizeof(JxRelease), 8);
            JxReleaseComponent *c = (JxReleaseComponent *)blob_builder_array(
                &b, &rel->components, 1, sizeof(JxReleaseComponent), 8, reflect_typehash("JxReleaseComponent"));
            std::string rel_url = std::string("packs/bench/") + packs[i].name;
            engine_store_blob_string(&b, &c->name, "core");
            engine_store_blob_string(&b, &c->url, rel_url.c_str());
            engine_store_blob_string(&b, &c->sha512, hexes[i].c_str());
            c->size_bytes = sizes[i];
            c->required = 1;
            rel = (JxRelease *)blob_builder_finish(&b);
            u32 n = 0;
            const JxReleaseComponent *comps = blob_array<JxReleaseComponent>(&rel->components, "JxReleaseComponent", &n);
            std::string engines = dir + "/engines-" + std::to_string(i);
            double tools_ms = run_tools(dir, base + "/" + rel_url);
            u64 largest = i == 0 ? (2u << 20) : (u64)packs[i].mib << 20;
            InstallRun fresh = run_install(engines, base, comps);
            printf("%s, %s (%.1f MiB), curl+openssl+unzip %.1f ms\n", place.c_str(), packs[i].name,
                   sizes[i] / 1048576.0, tools_ms);
            print_run("  fresh install", fresh, tools_ms, largest);
            all_ok = all_ok && fresh.ok && tools_ms > 0;
            if (i == 0) {
                InstallRun again = run_install(engines, base, comps);
                print_run("  reinstall", again, tools_ms, largest);
                all_ok = all_ok && again.ok;
                InstallRun removal = run_remove(engines);
                print_remove(removal);
                all_ok = all_ok && removal.ok;
            }
            arena_destroy(arena);
        }
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        std::filesystem::remove_all(dir);
    }
    if (!all_ok) {
        fprintf(stderr, "bench_store_install: an install or a tool failed (curl, openssl and unzip are needed)\n");
        return 1;
    }
    return 0;
}
