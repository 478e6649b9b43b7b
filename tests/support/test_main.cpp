#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/gpu/gpu.h"
#include "os/os.h"
#include "support/test_util.h"

// The software Vulkan driver keeps a few allocations past the end of the
// process (the device is never destroyed at exit), and fontconfig's first
// load of the system configuration (FcInit, under its XML parser) keeps
// blocks the leak checker cannot reach, with stacks that end inside the
// library; both are the libraries', not ours, so the leak checker leaves
// them out in every test program.
extern "C" const char *__lsan_default_suppressions();
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libvulkan_lvp.so\n"
           "leak:libfontconfig.so\n";
}

// The same driver is not built for the race checker, which therefore cannot
// see how its own worker threads order their accesses; races reported inside
// it are its own.
extern "C" const char *__tsan_default_suppressions();
extern "C" const char *__tsan_default_suppressions() { return "race:libvulkan_lvp.so\n"; }

// Every test program runs with its own empty home, so nothing a test writes
// (session logs, the data root) lands in the real user's folders; it also
// works in that home, since crash capture writes its dumps beside the
// working folder and a death test must not leave them in the source tree.
int main(int argc, char **argv) {
    setenv("JX_TEST_SOURCE_DIR", JX_TEST_SOURCE_DIR, 0);
    setenv("JX_TEST_BINARY_DIR", JX_TEST_BINARY_DIR, 0);
    // A frame of the software rasteriser may wait its turn for seconds on a
    // loaded machine; only a GPU that stays stuck should count as lost.
    setenv("JX_GPU_WAIT_DEADLINE_MS", "60000", 0);
    // Without a session bus, SDL's window creation has libdbus start one: it
    // forks the process, which by then runs the engine's lanes, and the fork
    // allocates before it execs, so under a sanitizer's allocator it can wait
    // for ever on a lock another thread held. No test needs a session bus:
    // an address that cannot be reached fails at once, with no fork.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 0);
    // A child a test started in a fresh run of this program: it shares the
    // test's home and working folder and ends without the tests' teardown,
    // as the body of a forked child would.
    if (getenv("JX_TEST_FRESH_CHILD")) {
        os_init();
        _exit(run_fresh_child_if_asked());
    }
    char tmpl[] = "/tmp/jxhome-XXXXXX";
    const char *home = mkdtemp(tmpl);
    if (home) {
        std::string h = home;
        std::filesystem::create_directories(h + "/.local/share");
        setenv("HOME", home, 1);
        setenv("LOCALAPPDATA", (h + "/appdata").c_str(), 1);
        setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
        std::filesystem::create_directories(h + "/appdata");
        std::error_code ec;
        std::filesystem::current_path(h, ec);
    }
    os_init();
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    // A test's device lives on until here; its compile threads and the
    // driver's queue must be done before static objects are destroyed.
    gpu_device_shutdown();
    if (home) {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    return rc;
}
