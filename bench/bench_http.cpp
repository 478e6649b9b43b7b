// HTTP client speed, each measured against curl on the same loopback server
// in the same run:
//   1. a download of one large body to a file, plain and over TLS;
//   2. 1,000 sequential small GETs on one keep-alive connection.
// Usage: bench_http [download size in MiB]   (default 256; 1024 for 1 GiB)
// The server is the tests' scripted server (Python); files go to /dev/shm
// when it exists so the numbers compare the clients, not the disk.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "os/os.h"
#include "os/os_http.h"

extern char **environ;

static bool run_program(std::vector<std::string> args) {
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
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Server {
    pid_t pid = -1;
    std::map<std::string, int> ports;
    std::string dir;

    bool start() {
        char tmpl[] = "/tmp/jxbench-http-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        std::string here = __FILE__;
        std::string script = here.substr(0, here.find_last_of('/')) + "/../tests/os/net/http_test_server.py";
        std::string ready = dir + "/ready", log = "/dev/null", tls = dir + "/tls";
        const char *python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        std::vector<std::string> args = {python, script, "--ready", ready, "--log", log, "--tls-dir", tls};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, python, nullptr, nullptr, argv.data(), environ) != 0) return false;
        for (int i = 0; i < 3000; i++) {
            std::ifstream f(ready);
            if (f) {
                std::string name;
                int port;
                while (f >> name >> port) ports[name] = port;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) run_program({"rm", "-rf", dir});
    }
    std::string url(const std::string &path, bool tls) const {
        return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") +
               std::to_string(ports.at(tls ? "tls" : "plain")) + path;
    }
};

static i32 wait_request(HttpRequest *r) {
    i32 s;
    while ((s = os_http_poll(r)) == HTTP_STATE_IN_FLIGHT) std::this_thread::yield();
    return s;
}

static bool our_download(const std::string &url, const std::string &path, u64 size) {
    HttpDownloadDesc d = {url.c_str(), path.c_str(), nullptr, 0, 0, 0};
    HttpRequest *r = os_http_download(&d);
    bool ok = r && wait_request(r) == HTTP_STATE_DONE && os_http_status(r) == 200;
    os_http_release(r);
    struct stat st;
    return ok && stat(path.c_str(), &st) == 0 && (u64)st.st_size == size;
}

static bool our_gets(const std::string &url, int count) {
    Arena *arena = ARENA_CREATE(JX_MIB(64), JX_KIB(64));
    Allocator a = allocator_arena(arena);
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        HttpRequest *r = os_http_get(url.c_str());
        ok = r && wait_request(r) == HTTP_STATE_DONE;
        OsFileData body = {};
        if (ok) ok = os_http_body(r, &body, &a) && body.size == 16;
        else os_http_release(r);
        arena_reset(arena);
    }
    arena_destroy(arena);
    return ok;
}

int main(int argc, char **argv) {
    os_init();
    u64 mib = argc > 1 ? (u64)atoll(argv[1]) : 256;
    u64 size = mib << 20;
    Server server;
    if (!server.start()) {
        fprintf(stderr, "bench_http: the test server did not start\n");
        return 1;
    }
    std::string ca = server.dir + "/tls/ca.pem";
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    std::string out_dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : server.dir;
    std::string ours = out_dir + "/jxbench-http-ours.bin", theirs = out_dir + "/jxbench-http-curl.bin";
    bool have_curl = run_program({"curl", "--version", "-s", "-o", "/dev/null"});
    if (!have_curl) printf("curl is not installed: only our own numbers are printed\n");

    printf("download of %llu MiB over loopback (best of 3)\n", (unsigned long long)mib);
    for (bool tls : {false, true}) {
        std::string url = server.url("/big?n=" + std::to_string(size), tls);
        double t_ours = best_of("bench_http", 3, [&] { return our_download(url, ours, size); });
        double mbps = (double)mib / (t_ours / 1000.0);
        printf("  %-5s ours %8.1f ms  %8.1f MiB/s", tls ? "tls" : "plain", t_ours, mbps);
        if (have_curl) {
            double t_curl = best_of("bench_http", 3, [&] {
                return run_program({"curl", "-s", "-f", "--cacert", ca, "-o", theirs, url});
            });
            printf("  curl %8.1f ms  %8.1f MiB/s  throughput ratio ours/curl %.2f", t_curl,
                   (double)mib / (t_curl / 1000.0), t_curl / t_ours);
        }
        printf("\n");
    }
    unlink(ours.c_str());
    unlink(theirs.c_str());

    const int count = 1000;
    std::string small = server.url("/sized?n=16", false);
    printf("%d sequential GETs of 16 bytes on one keep-alive connection (best of 3)\n", count);
    double t_ours = best_of("bench_http", 3, [&] { return our_gets(small, count); });
    printf("  ours %8.1f ms  %6.1f us per request", t_ours, t_ours * 1000.0 / count);
    if (have_curl) {
        std::string config = server.dir + "/curl.conf";
        {
            std::ofstream f(config);
            for (int i = 0; i < count; i++) f << "url = \"" << small << "\"\noutput = \"/dev/null\"\n";
        }
        double t_curl = best_of("bench_http", 3, [&] { return run_program({"curl", "-s", "-f", "-K", config}); });
        printf("  curl %8.1f ms  %6.1f us per request  speed ratio ours/curl %.2f", t_curl,
               t_curl * 1000.0 / count, t_curl / t_ours);
    }
    printf("\n");
    return 0;
}
