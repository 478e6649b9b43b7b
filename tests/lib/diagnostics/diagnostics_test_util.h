// The stand-in web service for the diagnostics uploads, and small helpers to
// pump a client until it is done.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_util.h"

// The development token the stand-in expects (64 characters).
extern const char *const kDevToken;

// tools/webservice/server.py on free loopback ports over an empty tree.
struct StandIn {
    TempDir root;
    pid_t pid = -1;
    std::string base; // "http://127.0.0.1:<port>"

    bool start();
    ~StandIn();
    // Replaces the scripted faults (a JSON list of fault objects).
    bool set_faults(const std::string &json);
    // File names stored under received/<kind> ("crashes", "reports", "events").
    std::vector<std::string> received(const char *kind) const;
    std::string received_bytes(const char *kind, const std::string &name) const;
    // The request log as JSON text.
    std::string request_log();
};

// One blocking request through the engine's own HTTP client: the status, or
// -1 when it failed; the body goes to `body` when given.
int http_call(int method, const std::string &url, const std::string &payload, std::string *body = nullptr);

// Calls `step` until it returns false or `seconds` pass; false on time-out.
bool pump_until_done(const std::function<bool()> &step, double seconds = 20);

// Files of a folder (names only), sorted.
std::vector<std::string> list_names(const std::string &folder);

// A test suite with one stand-in service for all its tests, its scripted
// faults cleared before each test.
class StandInSuite : public ::testing::Test {
protected:
    static inline StandIn *service = nullptr;
    static void SetUpTestSuite() {
        service = new StandIn;
        ASSERT_TRUE(service->start());
    }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(service->set_faults("[]")); }
    // Scripts one fault, `spec` (the fields after "path"), on `path`.
    static void fault_on(const char *path, const std::string &spec) {
        ASSERT_TRUE(service->set_faults(std::string(R"([{"path": ")") + path + R"(", )" + spec + "}]"));
    }
};
