// HTTP client speed, each measured against curl on the same loopback server
// in the same run:
//   1. a download of one large body to a file, plain and over TLS;
//   2. 1,000 sequential small GETs on one keep-alive connection.
// Usage: bench_http [download size in MiB]   (default 256; 1024 for 1 GiB)
// The server is the tests' scripted server (Python); files go to /dev/shm
// when it exists so the numbers compare the clients, not the disk.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "support/test_util.h"
#include "os/os.h"
#include "os/os_http.h"


// Yields instead of sleeping, so no sleep interval is added to a short request. Returns the first
// state that is not in flight, success or not.
static i32 wait_request(HttpRequest *r) {
    i32 s;
    while ((s = os_http_poll(r)) == HTTP_STATE_IN_FLIGHT) std::this_thread::yield();
    return s;
}

// Succeeds only with status 200 and a file of exactly the expected size, so a download cut short
// fails the round rather than looking fast.
static bool our_download(const std::string &url, const std::string &path, u64 size) {
    HttpDownloadDesc d = {url.c_str(), path.c_str(), nullptr, 0, 0, 0, 0};
    HttpRequest *r = os_http_download(&d);
    bool ok = r && wait_request(r) == HTTP_STATE_DONE && os_http_status(r) == 200;
    os_http_release(r);
    struct stat st;
    return ok && stat(path.c_str(), &st) == 0 && (u64)st.st_size == size;
}

// Sends each request only after the one before has finished and stops at the first failure.
static bool our_gets(const std::string &url, int count) {
    Arena *arena = ARENA_CREATE(JX_MIB(64), JX_KIB(64));
    Allocator a = allocator_arena(arena);
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        HttpRequest *r = os_http_get(url.c_str());
        ok = r && wait_request(r) == HTTP_STATE_DONE;
        OsFileData body = {};
        // The expected 16 bytes match n=16 in the URL built by main. A request that finished goes
        // to os_http_body as its last call; only one that did not is released here.
        if (ok) ok = os_http_body(r, &body, &a) && body.size == 16;
        else os_http_release(r);
        // The body is no longer needed once its size is checked, so memory use does not grow with
        // the number of requests.
        arena_reset(arena);
    }
    arena_destroy(arena);
    return ok;
}

int main(int argc, char **argv) {
    os_init();
    u64 mib = argc > 1 ? (u64)atoll(argv[1]) : 256;
    u64 size = mib << 20;
    ScriptServer server;
    std::string tls_dir = server.dir.join("tls");
    if (!server.start(http_test_server_script(), {"--log", "/dev/null", "--tls-dir", tls_dir})) {
        fprintf(stderr, "bench_http: the test server did not start\n");
        return 1;
    }
    // A certificate is checked against the host name in the URL, so TLS uses localhost while plain
    // HTTP uses the address.
    auto url_of = [&](const std::string &path, bool tls) {
        return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") +
               std::to_string(server.port(tls ? "tls" : "plain")) + path;
    };
    std::string ca = tls_dir + "/ca.pem";
    // Has to be set before our first TLS request. Our client finds the test server's CA through
    // this variable, curl through --cacert.
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    std::string out_dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : server.dir.path;
    // The process id keeps the files of two benchmarks running at once apart.
    std::string ours = out_dir + "/jxbench-http-ours-" + std::to_string(getpid()) + ".bin";
    std::string theirs = out_dir + "/jxbench-http-curl-" + std::to_string(getpid()) + ".bin";
    if (run_program({"curl", "--version"}) != 0) {
        fprintf(stderr, "bench_http: curl is not installed, and it is the reference\n");
        return 1;
    }

    for (bool tls : {false, true}) {
        std::string url = url_of("/big?n=" + std::to_string(size), tls);
        // With -f, curl reports an HTTP error as a failed exit instead of saving the error page as
        // the download.
        PairedResult r = bench_paired(
            "bench_http", 5, [&] { return bench_timed([&] { return our_download(url, ours, size); }); },
            [&] { return bench_program({"curl", "-s", "-f", "--cacert", ca, "-o", theirs, url}); });
        std::string what = "download of " + std::to_string(mib) + " MiB over loopback, " + (tls ? "TLS" : "plain");
        bench_print(what.c_str(), "curl", r, (double)mib, "MiB");
    }
    unlink(ours.c_str());
    unlink(theirs.c_str());

    const int count = 1000;
    std::string small = url_of("/sized?n=16", false);
    // Lists the same URL 1,000 times, so one curl process makes all the requests and can reuse its
    // connection.
    std::string config = server.dir.join("curl.conf");
    {
        // The stream lives in its own block so that it is flushed and closed before curl reads the
        // file.
        std::ofstream f(config);
        for (int i = 0; i < count; i++) f << "url = \"" << small << "\"\noutput = \"/dev/null\"\n";
    }
    PairedResult r = bench_paired(
        "bench_http", 5, [&] { return bench_timed([&] { return our_gets(small, count); }); },
        [&] { return bench_program({"curl", "-s", "-f", "-K", config}); });
    bench_print_per_op("1,000 sequential GETs of 16 bytes on one keep-alive connection", "curl", r, count);
    return 0;
}
