// Engine install speed: a generated SDK pack (mixed compressible and random
// entries, 1 GiB by default) installed from the stand-in web service over
// loopback with frames polled as fast as they come, against
// `curl -o` + `openssl dgst -sha512` + `unzip -q` of the same pack in
// sequence, in the same run. Prints the wall-time ratio, the longest single
// poll (a frame is 16 ms) and the peak resident memory of the install.
// Usage: bench_store_install [pack size in MiB]   (default 1024, the zip's own size)
// Files go to /dev/shm when it exists so the numbers compare the tools, not
// the disk; JX_BENCH_DIR names another folder (a disk) instead.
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
path, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = [b"engine", b"render", b"vertex", b"shader", b"texture", b"buffer", b"frame", b"lane"]
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, allowZip64=False) as z:
    z.writestr("jx-sdk/jxsdk.jxt", 'type JxSdkManifest\nversion 1\n---\nversion "9.0.0"\nmode "precompiled"\n')
    i, target = 0, mib << 20
    while z.fp.tell() < target:
        size = rng.choice([64 << 10, 256 << 10, 1 << 20, 2 << 20])
        if i % 2:
            data = rng.randbytes(size)
        else:
            line = b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
            data = (line * (size // len(line) + 1))[:size]
        z.writestr("jx-sdk/lib/part%04d.bin" % i, data)
        i += 1
import hashlib
h = hashlib.sha512()
with open(path, "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        h.update(block)
open(path + ".sha512", "w").write(h.hexdigest())
)";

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
    std::string tmp_base = bench_dir ? bench_dir : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = tmp_base + "/jxbench-store-" + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/root/packs/bench");
    std::string pack = dir + "/root/packs/bench/sdk.zip";
    std::string here = __FILE__;
    std::string source = here.substr(0, here.find_last_of('/')) + "/..";
    const char *python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    printf("generating a %u MiB pack...\n", mib);
    fflush(stdout);
    if (!run_program({python, "-c", PACK_SCRIPT, pack, std::to_string(mib)})) {
        fprintf(stderr, "bench_store_install: pack generation failed\n");
        return 1;
    }
    // The hash comes from the generator, so this process never holds the pack.
    std::string hex = read_all(pack + ".sha512");
    std::filesystem::remove(pack + ".sha512");
    u64 pack_size = std::filesystem::file_size(pack);

    std::string ready = dir + "/ready.json";
    pid_t server = -1;
    if (!run_program({python, "-B", source + "/tools/webservice/server.py", "--root", dir + "/root", "--generate",
                      "--no-tls", "--port", "0", "--tls-port", "0", "--wrong-tls-port", "0", "--ready-file", ready},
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
    std::string url = base + "/packs/bench/sdk.zip";

    // The install, frame by frame with no wait between frames.
    Arena *arena = ARENA_CREATE(JX_MIB(16), JX_MIB(1));
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    JxRelease *rel = (JxRelease *)blob_builder_alloc(&b, sizeof(JxRelease), 8);
    JxReleaseComponent *c = (JxReleaseComponent *)blob_builder_array(&b, &rel->components, 1, sizeof(JxReleaseComponent),
                                                                     8, reflect_typehash("JxReleaseComponent"));
    engine_store_blob_string(&b, &c->name, "core");
    engine_store_blob_string(&b, &c->url, "packs/bench/sdk.zip");
    engine_store_blob_string(&b, &c->sha512, hex.c_str());
    c->size_bytes = pack_size;
    c->required = 1;
    rel = (JxRelease *)blob_builder_finish(&b);
    u32 n = 0;
    const JxReleaseComponent *comps = blob_array<JxReleaseComponent>(&rel->components, "JxReleaseComponent", &n);
    std::string engines = dir + "/engines";

    double t0 = now_ms();
    StoreInstallJob *job = engine_store_sdk_install(engines.c_str(), base.c_str(), comps, 1, "9.0.0");
    double longest = 0, step_longest[8] = {};
    u32 step_polls[8] = {};
    const char *longest_step = "";
    static const char *names[] = {"check", "download", "read", "sha512", "extract", "finish", "done", "failed"};
    i32 result = 0;
    while (result == 0) {
        u32 step = engine_store_install_step(job);
        double p0 = now_ms();
        result = engine_store_install_poll(job);
        double took = now_ms() - p0;
        step_longest[step] = took > step_longest[step] ? took : step_longest[step];
        step_polls[step]++;
        if (took > longest) {
            longest = took;
            longest_step = names[step];
        }
    }
    double install_ms = now_ms() - t0;
    engine_store_install_free(job);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    if (result != STORE_JOB_DONE) {
        fprintf(stderr, "bench_store_install: the install failed\n");
        kill(server, SIGKILL);
        return 1;
    }

    // The three tools in sequence on the same pack.
    std::string out = dir + "/tools.zip", unpacked = dir + "/unzipped";
    double t1 = now_ms();
    bool ok = run_program({"curl", "-s", "-o", out, url}) && run_program({"openssl", "dgst", "-sha512", out}) &&
              run_program({"unzip", "-q", "-o", out, "-d", unpacked});
    double tools_ms = now_ms() - t1;
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    std::filesystem::remove_all(dir);
    if (!ok) {
        fprintf(stderr, "bench_store_install: a tool failed (curl, openssl and unzip are needed)\n");
        return 1;
    }
    printf("pack %.1f MiB\n", pack_size / 1048576.0);
    printf("install:              %8.1f ms   peak resident %.0f MiB\n", install_ms, ru.ru_maxrss / 1024.0);
    printf("curl+openssl+unzip:   %8.1f ms\n", tools_ms);
    printf("ratio install/tools:  %8.2f  (target below 1)\n", install_ms / tools_ms);
    printf("longest poll:         %8.2f ms in step %s  (a frame is 16 ms)\n", longest, longest_step);
    for (u32 i = 0; i < 6; i++) printf("  %-8s %6u polls, longest %6.2f ms\n", names[i], step_polls[i], step_longest[i]);
    return 0;
}
