// What the store's tests share: the thread context and type table they
// need, small file helpers and the stand-in web service as a fixture.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/engine_store.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "support/test_util.h"

extern char **environ;

// Roomy temp arenas on the test thread and the store's types in the table.
inline void store_test_setup() {
    static ThreadContext ctx;
    static bool done = false;
    if (done) return;
    done = true;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(8), JX_MIB(1));
    tctx_set_current(&ctx);
    type_table_register(REFLECT_BUILTIN_TYPES, JX_COUNT(REFLECT_BUILTIN_TYPES));
    type_table_register(ENGINE_STORE_TYPES, ENGINE_STORE_TYPE_COUNT);
    type_table_finalize();
}

inline void write_text(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f << text;
}

inline std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string sdk_manifest(const std::string &version, const std::string &mode = "precompiled") {
    return "type JxSdkManifest\nversion 1\n---\nversion \"" + version + "\"\ngit_sha \"abc123\"\nbuilt_at \"2025\"\n"
           "platform \"linux\"\nmode \"" + mode + "\"\n";
}

inline std::string component_receipt(const std::string &name, const std::vector<std::string> &files,
                                     const std::vector<std::string> &prune = {}) {
    std::string t = "type JxComponentReceipt\nversion 1\n---\nname \"" + name +
                    "\"\nversion \"1.0\"\ngit_sha \"abc\"\nbuilt_at \"2025\"\nfiles " + std::to_string(files.size());
    for (const std::string &f : files) t += " \"" + f + "\"";
    t += "\nprune_dirs " + std::to_string(prune.size());
    for (const std::string &p : prune) t += " \"" + p + "\"";
    return t + "\n";
}

// Names of the entries of a folder, sorted.
inline std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string source_dir() {
    const char *root = getenv("JX_TEST_SOURCE_DIR");
    return root ? root : ".";
}

// A control request to the stand-in web service at `base` (path
// "/_control/..."); false unless it answered 2xx within a minute.
inline bool web_service_control(const std::string &base, const std::string &path, const std::string &body) {
    HttpRequestDesc d = {};
    d.method = HTTP_POST;
    std::string u = base + path;
    d.url = u.c_str();
    d.body = (const u8 *)body.data();
    d.body_size = (u32)body.size();
    HttpRequest *r = os_http_request(&d);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    i32 state = os_http_poll(r);
    while (state == HTTP_STATE_IN_FLIGHT && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state = os_http_poll(r);
    }
    bool ok = state == HTTP_STATE_DONE && os_http_status(r) / 100 == 2;
    os_http_release(r);
    return ok;
}

// The stand-in web service over its own generated content tree, on free
// loopback ports (plain HTTP only).
struct WebService {
    TempDir dir;
    pid_t pid = -1;
    std::string base;

    static const char *python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

    // Generates the content tree with make_content.py options before start().
    bool generate(const std::vector<std::string> &options) {
        std::vector<std::string> args = {python(), "-B", source_dir() + "/tools/webservice/make_content.py", "--root",
                                         root()};
        args.insert(args.end(), options.begin(), options.end());
        return run(args);
    }

    // Writes `text` under the tree with its ".sig" made by the development key.
    bool sign(const std::string &rel, const std::string &text) {
        write_text(dir.join("doc.txt"), text);
        std::string code = "import sys; sys.path.insert(0, sys.argv[1]); import ed25519\n"
                           "seed = ed25519.seed_from_pem(open(sys.argv[1] + '/devkey/private.pem').read())\n"
                           "data = open(sys.argv[2], 'rb').read()\n"
                           "open(sys.argv[3], 'wb').write(data)\n"
                           "open(sys.argv[3] + '.sig', 'w').write(ed25519.signature_text(seed, data))\n";
        return run({python(), "-B", "-c", code, source_dir() + "/tools/webservice", dir.join("doc.txt"),
                    root() + "/" + rel});
    }

    static bool run(std::vector<std::string> args) {
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t child;
        if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Generating the demo content (signed catalogs, zipped packs) costs
    // seconds of Python, and most test processes start a service: each tree
    // is generated once per build folder and set of options, then copied
    // (never linked: tests rewrite files of their own copy). Without a
    // build folder the service generates its own.
    bool copy_cached_content(const std::vector<std::string> &extra) {
        namespace fs = std::filesystem;
        const char *build = getenv("JX_TEST_BINARY_DIR");
        if (!build) return false;
        std::string jxbuild, key;
        for (size_t i = 0; i < extra.size(); i++) {
            if (extra[i] == "--jxbuild" && i + 1 < extra.size()) jxbuild = extra[i + 1];
            else if (extra[i] != "--jxbuild" && (i == 0 || extra[i - 1] != "--jxbuild")) return false;
        }
        std::error_code ec;
        std::vector<std::string> inputs;
        for (auto &e : fs::directory_iterator(source_dir() + "/tools/webservice", ec))
            if (e.path().extension() == ".py") inputs.push_back(e.path().string());
        if (!jxbuild.empty()) inputs.push_back(jxbuild);
        std::sort(inputs.begin(), inputs.end());
        for (const std::string &f : inputs) {
            struct stat st;
            if (stat(f.c_str(), &st) != 0) return false;
            key += f + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec) + ";";
        }
        char name[32];
        snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(key));
        std::string cache = std::string(build) + "/webservice-content/" + name;
        if (!exists(cache + "/_index.json")) {
            // Several test processes may get here at once: each writes its
            // own tree and the first rename wins.
            std::string tmp = cache + ".tmp-" + std::to_string(getpid());
            std::string code = "import sys; sys.path.insert(0, sys.argv[1]); import make_content\n"
                               "make_content.generate(sys.argv[2], jxbuild_path=sys.argv[3] or None, tls=False)\n";
            fs::create_directories(fs::path(cache).parent_path(), ec);
            if (!run({python(), "-B", "-c", code, source_dir() + "/tools/webservice", tmp, jxbuild})) {
                fs::remove_all(tmp, ec);
                return false;
            }
            if (rename(tmp.c_str(), cache.c_str()) != 0) fs::remove_all(tmp, ec);
            if (!exists(cache + "/_index.json")) return false;
        }
        fs::copy(cache, root(), fs::copy_options::recursive, ec);
        return !ec;
    }

    bool start(const std::vector<std::string> &extra = {}) {
        if (!exists(root() + "/_index.json") && !copy_cached_content(extra)) {
            std::error_code ec;
            std::filesystem::remove_all(root(), ec);
        }
        std::string ready = dir.join("ready.json");
        const char *python = WebService::python();
        std::vector<std::string> args = {python, "-B", source_dir() + "/tools/webservice/server.py", "--root",
                                         dir.join("root"), "--generate", "--no-tls", "--port", "0",
                                         "--tls-port", "0", "--wrong-tls-port", "0", "--ready-file", ready};
        for (const std::string &e : extra) args.push_back(e);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, python, nullptr, nullptr, argv.data(), environ) != 0) return false;
        // Generous: on a loaded machine Python alone may take seconds to start.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            std::string text = read_text(ready);
            size_t at = text.find("\"base\"");
            if (at != std::string::npos && text.find('}') != std::string::npos) {
                size_t q1 = text.find('"', at + 6);
                size_t q2 = text.find('"', q1 + 1);
                base = text.substr(q1 + 1, q2 - q1 - 1);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    ~WebService() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    std::string root() const { return dir.path + "/root"; }
    std::string url(const std::string &path) const { return base + "/" + path; }

    // Replaces the fault list (a JSON text); "[]" clears it. Requests held
    // by a "hold" fault go on.
    bool faults(const std::string &json) { return web_service_control(base, "/_control/faults", json); }
    // Lets the requests held by a "hold" fault go on, and later ones pass
    // until the next fault list.
    bool release() { return web_service_control(base, "/_control/release", ""); }
};
