#include <gtest/gtest.h>

#include "lib/thread_context.h"

namespace {

// Roomy temp arenas on the test thread, as a lane of the host has.
struct KitEnvironment : testing::Environment {
    ThreadContext ctx = {};
    void SetUp() override {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(1), JX_MIB(1));
        tctx_set_current(&ctx);
    }
};

testing::Environment *const kit_environment = testing::AddGlobalTestEnvironment(new KitEnvironment);

} // namespace
