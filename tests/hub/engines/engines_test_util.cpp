// The parent starts the shared stand-in service before any test and tells
// the screen tests' own processes where its content lives.
#include "engines_test_util.h"

namespace {

struct ServiceEnvironment : ::testing::Environment {
    void SetUp() override {
        if (getenv(drv_test::CHILD_ENV)) return;
        if (WebService *ws = hub_test::shared_service()) setenv(engines_test::SERVICE_ROOT_ENV, ws->root().c_str(), 1);
    }
};

::testing::Environment *const service_environment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

} // namespace
