// Screen tests of the hub with the driver (hub_driver.h): DRV_TEST runs its
// body in a process of its own (a new run of the test program filtered to
// that one test), since the engine host runs once per process, with the
// stand-in web service of the test program (started once, in the parent) as
// the hub's web service. Failures inside it, including the driver's
// (validation messages, missing elements), are printed there and fail the
// test in the parent.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "hub/backend/hub_backend.h"
#include "hub/hub_service_util.h"
#include "hub/hub_state.h"
#include "support/hub_driver.h"
#include "support/test_util.h"

namespace drv_test {

inline void report_failure(const char *message) { ADD_FAILURE() << message; }

// Replaces the stand-in service's faults from a screen test's body (the
// child has only the service's address); requests held by a "hold" fault go on.
inline bool service_faults(const std::string &json) {
    const char *base = getenv("JX_API_BASE");
    return base && web_service_control(base, "/_control/faults", json);
}
// Lets the requests held by a "hold" fault go on, and later ones pass until
// the next fault list.
inline bool service_release() {
    const char *base = getenv("JX_API_BASE");
    return base && web_service_control(base, "/_control/release", "");
}

// Set in the process that runs one screen test's body.
constexpr const char *CHILD_ENV = "JX_HUB_DRIVER_CHILD";

// The test's body runs in a new run of this test program that runs only this
// test (started fresh, never forked: a fork of a process with threads, the OS
// layer's and the service's client, could inherit their locks held). Its
// output goes where this program's does; one that outlives its budget is
// killed with its process group.
inline void run_in_child(void (*body)()) {
    if (getenv(CHILD_ENV)) {
        drv_set_failure_handler(report_failure);
        body();
        if (HubDriver *d = drv_current()) drv_stop(d);
        return;
    }
    WebService *ws = hub_test::shared_service();
    ASSERT_NE(ws, nullptr) << "the stand-in web service did not start";
    ASSERT_TRUE(ws->faults("[]"));
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    FreshChildOptions o;
    o.args = {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
    o.env = {{"JX_API_BASE", ws->base}, {CHILD_ENV, "1"}};
    o.capture = false;
    o.timeout_s = 600;
    FreshChildResult r = run_in_fresh_child(nullptr, o);
    ASSERT_FALSE(r.timed_out) << "the screen test's process ran past " << o.timeout_s << " s and was killed";
    if (r.exit_code > 128) FAIL() << "the screen test's process ended by signal " << r.exit_code - 128;
    EXPECT_EQ(r.exit_code, 0) << "the screen test failed in its own process (see its output above)";
}

} // namespace drv_test

#define DRV_TEST(suite, name)                                                      \
    static void drv_body_##suite##_##name();                                       \
    TEST(suite, name) { drv_test::run_in_child(drv_body_##suite##_##name); }       \
    static void drv_body_##suite##_##name()

// Starts the driver; the test stops when it cannot.
#define DRV_START(d, options)                                                      \
    HubDriver *d = drv_start(options);                                             \
    ASSERT_NE(d, nullptr) << "the hub driver did not start"
