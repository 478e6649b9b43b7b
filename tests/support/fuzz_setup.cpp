#include "support/fuzz_setup.h"
#include "builtin_assets.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"

static std::string g_root;

const std::string &fuzz_data_root() { return g_root; }

static void fuzz_remove_root() {
    std::error_code ec;
    if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

// The folder is named to the code under test through a descriptor of this
// process held open on it, at a fixed number: its path then reads the same
// on every run, while the folder itself is a fresh one of this run. Code
// that compares text against the home folder's path (the crash report's
// redaction) would otherwise hand libFuzzer a random name to build inputs
// from, and two runs of one seed would go different ways.
constexpr int FUZZ_ROOT_FD_AT_LEAST = 200;

static void fuzz_make_data_root() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/jxfuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    g_root = tmpl;
    atexit(fuzz_remove_root);
    std::filesystem::create_directories(g_root + "/.local/share");
    std::filesystem::create_directories(g_root + "/.config");
    std::filesystem::create_directories(g_root + "/appdata");
    int opened = open(g_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = opened < 0 ? -1 : fcntl(opened, F_DUPFD_CLOEXEC, FUZZ_ROOT_FD_AT_LEAST);
    if (fd < 0) abort();
    close(opened);
    std::string root = "/proc/self/fd/" + std::to_string(fd);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/.config").c_str(), 1);
    setenv("LOCALAPPDATA", (root + "/appdata").c_str(), 1);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_make_data_root();
    log_set_streams(-1, -1);
    // The sanitizers and libFuzzer report a crash and keep its input; the
    // program's own crash capture would write a dump into the working folder
    // instead, so its handlers give way to the ones before it.
    const int fatal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
    struct sigaction before[sizeof fatal / sizeof fatal[0]];
    for (size_t i = 0; i < sizeof fatal / sizeof fatal[0]; i++) sigaction(fatal[i], nullptr, &before[i]);
    os_init();
    for (size_t i = 0; i < sizeof fatal / sizeof fatal[0]; i++) sigaction(fatal[i], &before[i], nullptr);
    log_set_session_file(-1);
    static ThreadContext ctx;
    if (!tctx_current()) {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(2), JX_KIB(256));
        tctx_set_current(&ctx);
    }
    return 0;
}

// The fuzz targets never start the hub; its built-in files' table is only
// named by code they link, so an empty one stands in for the cooked data.
extern "C" const BuiltinAssetFile jx_builtin_assets[BUILTIN_ASSET_COUNT] = {};
