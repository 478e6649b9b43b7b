/*
 * Runs a local Python web service as a child process and gives tests the means to steer and
 * inspect it. StandIn::start launches the service and learns its address from a ready file; fault
 * scripts and the request log then go over HTTP through http_call, while received uploads are read
 * straight from the service's folder on disk. The destructor ends the process. A global test
 * environment sets up the thread context of the main thread before the tests run.
 */
#include "lib/diagnostics/diagnostics_test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_http.h"

// The clients run on the main thread of the program, which has its scratch
// arenas; so does the test's.
namespace {
struct ScratchEnvironment : testing::Environment {
    ThreadContext ctx;
    void SetUp() override {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(1), JX_KIB(64));
        tctx_set_current(&ctx);
    }
};
// Registered during static initialisation, so it is in place before the tests start; googletest
// owns the object and deletes it.
testing::Environment *const g_scratch_env = testing::AddGlobalTestEnvironment(new ScratchEnvironment);
} // namespace

const char *const kDevToken = "tolvar-studio-development-token-0123456789abcdef0123456789abcdef";

bool StandIn::start() {
    std::string ready = root.join("ready.json");
    std::string tree = root.join("tree");
    std::filesystem::create_directories(tree);
    std::string script = source_dir() + "/tools/webservice/server.py";
    pid = fork();
    if (pid == 0) {
        // The service ends with the test program, also when a test crashed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        // The -B switch keeps Python from writing bytecode files into the source tree. Port 0 lets
        // the service take a free port, which is why the parent must read the address from the
        // ready file.
        execlp(python3(), python3(), "-B", script.c_str(), "--root", tree.c_str(), "--port", "0", "--tls-port", "0",
               "--wrong-tls-port", "0", "--no-tls", "--token", kDevToken, "--ready-file", ready.c_str(),
               (char *)nullptr);
        // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the test program; the parent then finds no address and gives up.
        _exit(127);
    }
    if (pid < 0) return false;
    // 3000 waits of 10 ms give the service about 30 seconds to start.
    for (int i = 0; i < 3000; i++) {
        std::string text = read_file(ready);
        size_t at = text.find("\"base\": \"");
        if (at != std::string::npos) {
            // Skips the 9 characters of the search text, so the address starts right after its
            // opening quote.
            at += 9;
            base = text.substr(at, text.find('"', at) - at);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

StandIn::~StandIn() {
    // The pid is -1 before a start and after a failed fork, and kill with -1 would signal every
    // process it may reach.
    if (pid > 0) {
        kill(pid, SIGKILL);
        // Reaps the child, so it is gone before the root member is destroyed after this body.
        waitpid(pid, nullptr, 0);
    }
}

bool StandIn::set_faults(const std::string &json) { return http_call(HTTP_POST, base + "/_control/faults", json) == 200; }

std::vector<std::string> StandIn::received(const char *kind) const {
    return list_names(root.join(std::string("tree/received/") + kind));
}

std::string StandIn::received_bytes(const char *kind, const std::string &name) const {
    return read_file(root.join(std::string("tree/received/") + kind + "/" + name));
}

std::string StandIn::request_log() {
    std::string body;
    http_call(HTTP_GET, base + "/_control/log?since=0", "", &body);
    return body;
}

int http_call(int method, const std::string &url, const std::string &payload, std::string *body) {
    HttpRequestDesc desc = {};
    desc.method = method;
    desc.url = url.c_str();
    desc.body = (const u8 *)payload.data();
    desc.body_size = (u32)payload.size();
    HttpRequest *r = os_http_request(&desc);
    if (!r) return -1;
    while (os_http_poll(r) == HTTP_STATE_IN_FLIGHT) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Read while the request still exists, as both ways out below end its use.
    int status = os_http_status(r);
    if (body && os_http_poll(r) == HTTP_STATE_DONE) {
        Arena *arena = ARENA_CREATE(JX_MIB(64), JX_MIB(1));
        Allocator a = allocator_arena(arena);
        OsFileData data = {};
        // The bytes are copied into the string before the arena that holds them is destroyed.
        if (os_http_body(r, &data, &a)) body->assign((const char *)data.data, data.size);
        else os_http_release(r);
        arena_destroy(arena);
        return status;
    }
    os_http_release(r);
    return status;
}

bool pump_until_done(const std::function<bool()> &step, double seconds) {
    auto start = std::chrono::steady_clock::now();
    // The step runs before the clock is checked, so it is called at least once, and one that
    // finishes late still counts as done.
    while (step()) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::string> list_names(const std::string &folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception, as when
    // nothing has been uploaded yet.
    for (const auto &e : std::filesystem::directory_iterator(folder, ec))
        if (e.is_regular_file()) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare by position.
    std::sort(out.begin(), out.end());
    return out;
}
