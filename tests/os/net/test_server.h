// The scripted test server (http_test_server.py) as a fixture: started on
// free loopback ports, its request log readable, stopped at the end.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"
#include "os/os_http.h"
#include "support/test_util.h"

extern char **environ;

struct TestServer : ScriptServer {
    // With tls, also makes the certificates and serves the TLS ports.
    bool start(bool tls) {
        std::vector<std::string> args = {"--log", log_path()};
        if (tls) {
            args.push_back("--tls-dir");
            args.push_back(tls_dir());
        }
        return ScriptServer::start(http_test_server_script(), args);
    }

    std::string log_path() const { return dir.path + "/requests.log"; }
    std::string tls_dir() const { return dir.path + "/tls"; }

    std::string url(const std::string &path, const char *which = "plain", const char *host = "127.0.0.1") const {
        bool tls = std::string(which) != "plain";
        return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(ports.at(which)) + path;
    }

    // The request log: one JSON line per request the server read.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::ifstream f(log_path());
        std::string line;
        while (std::getline(f, line)) lines.push_back(line);
        return lines;
    }

    // The connection number of each logged request, in order.
    std::vector<int> connection_ids() const {
        std::vector<int> ids;
        for (const std::string &l : log_lines()) ids.push_back(atoi(l.c_str() + l.find(':') + 1));
        return ids;
    }
};

// The server with its TLS ports too, one for the whole program; the
// client's trust store becomes its test CA (again on every call: other tests
// of this program point it at their own).
inline TestServer &tls_test_server() {
    static TestServer server;
    static bool started = server.start(true);
    setenv("SSL_CERT_FILE", (server.tls_dir() + "/ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", server.tls_dir().c_str(), 1);
    EXPECT_TRUE(started);
    return server;
}

// Polls until the request leaves in-flight or `seconds` pass.
inline i32 http_wait(HttpRequest *r, double seconds = 10.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    i32 state = os_http_poll(r);
    while (state == HTTP_STATE_IN_FLIGHT && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state = os_http_poll(r);
    }
    return state;
}

inline std::string expected_pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)(i & 0xFF);
    return s;
}

// Percent-encodes a URL so it can ride in another URL's query.
inline std::string url_encode(const std::string &s) {
    std::string out;
    const char *hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

inline bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A stopped download's part file is discarded by its file thread, a moment
// after the stop returned: waits for it to go, or for `seconds`.
inline bool file_gone_within(const std::string &path, double seconds = 30.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (file_exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
