// A returning user's engine and projects, written where the hub keeps them,
// for the benchmarks that start the hub as such a user.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/road_util.h"
#include "support/test_util.h"

// The source and build trees for the helpers that read them from the
// environment, so a benchmark runs from any folder (a value already set
// wins).
static inline void bench_set_trees() {
#ifdef JX_BENCH_SOURCE_DIR
    setenv("JX_TEST_SOURCE_DIR", JX_BENCH_SOURCE_DIR, 0);
    setenv("JX_TEST_BINARY_DIR", JX_BENCH_BINARY_DIR, 0);
#endif
}

// The CPU a process has used so far (user and system), from /proc; -1 when
// it cannot be read.
static inline double process_cpu_seconds(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// A returning user's engine and `count` projects, written where the hub
// keeps them under `home`, so its main page is the project grid.
static inline bool seed_projects(const std::string &home, int count) {
    namespace fs = std::filesystem;
    std::string root = home + "/.local/share/jx", engine = root + "/engines/1.3.0";
    std::error_code ec;
    fs::create_directories(engine + "/components", ec);
    fs::copy_file(binary_dir() + "/tools/jxbuild", engine + "/jxbuild", fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    write_file(engine + "/jxsdk.jxt", "type JxSdkManifest\nversion 1\n---\nversion \"1.3.0\"\ngit_sha \"abc\"\n"
                                      "built_at \"2025\"\nplatform \"linux\"\nmode \"precompiled\"\n");
    write_file(engine + "/components/core.jxt",
               "type JxComponentReceipt\nversion 1\n---\nname \"core\"\nversion \"1.0\"\n");
    static const char *const NAMES[] = {"Harbor Lights", "Tin Orchard", "Glass Comet", "Night Ferry", "Paper Moons",
                                        "Ember Trail"};
    std::string registry = "type HubRegistryBlob\nversion 1\n---\nprojects " + std::to_string(count) + "\n";
    for (int i = 0; i < count; i++) {
        std::string name = std::string(NAMES[i % 6]) + " " + std::to_string(i + 1);
        std::string folder = home + "/projects/" + name;
        fs::create_directories(folder, ec);
        write_file(folder + "/jxproject.jxt",
                   "type JxProjectConfig\nversion 1\n---\nname \"" + name + "\"\nengine_version 1.3.0\n");
        fs::create_directory_symlink(engine, folder + "/jx", ec);
        registry += (i ? "\n" : "") + std::string("  name \"") + name + "\"\n  path \"" + folder + "\"\n";
    }
    write_file(root + "/projects.jxt", registry);
    return true;
}

// A new user's first session in `first`'s home: it skips the install and so
// stores the choice, and later starts there go straight to the main page.
// False, with the session's log, when it did not reach the main page.
static inline bool first_session(Road &first, const std::string &api_base) {
    RoadBox shell;
    if (!first.start(api_base) || !first.click("InstallSkip", 30000) || !first.find(road_idi("Nav", 0), &shell, 20000)) {
        fprintf(stderr, "the first session did not reach the main page\n%s", first.log().c_str());
        return false;
    }
    first.close_window();
    first.wait_exit(20000);
    return true;
}
