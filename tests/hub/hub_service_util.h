// The hub against the stand-in web service: one service for a whole test
// program (generated once, with the stand-in build tool in its SDK packs),
// its faults cleared before each test, and the hub pointed at it.
#pragma once
#include <gtest/gtest.h>

#include "engine/store/store_test_util.h"
#include "hub/hub_test_util.h"

namespace hub_test {

constexpr const char *SERVICE_TOKEN = "tolvar-studio-development-token-0123456789abcdef0123456789abcdef";

// Stopped when the test program exits.
inline WebService *shared_service() {
    static WebService ws;
    static bool started = false, tried = false;
    if (!tried) {
        tried = true;
        // Read once per process by the hub: set before any hub starts.
        setenv("JX_ACCESS_TOKEN", SERVICE_TOKEN, 1);
        started = ws.start({"--jxbuild", tool("jxbuild")});
    }
    return started ? &ws : nullptr;
}

// A world whose hub talks to the shared service.
struct ServiceTest : ::testing::Test {
    WebService *ws = nullptr;
    World w;
    std::unique_ptr<EnvGuard> api;

    void SetUp() override {
        ws = shared_service();
        ASSERT_NE(ws, nullptr) << "the stand-in web service did not start";
        ASSERT_TRUE(ws->faults("[]"));
        api = std::make_unique<EnvGuard>("JX_API_BASE", ws->base.c_str());
    }

    HubBackend &b() { return w.hub(); }

    // Distinct toasts seen while framing until `done`.
    std::vector<std::string> toasts;
    bool frames_until(const std::function<bool()> &done, int limit_ms = WAIT_MS) {
        return w.frames_until([&] {
            if (b().toast[0] && (toasts.empty() || toasts.back() != b().toast)) toasts.push_back(b().toast);
            return done();
        }, limit_ms);
    }
    bool saw_toast(const std::string &text) const {
        return std::find(toasts.begin(), toasts.end(), text) != toasts.end();
    }
};

} // namespace hub_test
