#include "os/files/files_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/thread_context.h"

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// The file operations take their working memory from the thread's scratch
// arena, as they do on every lane of the program.
namespace {
struct ScratchEnvironment : testing::Environment {
    ThreadContext ctx;
    void SetUp() override {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(8), JX_KIB(64));
        tctx_set_current(&ctx);
    }
};
testing::Environment *const g_scratch_env = testing::AddGlobalTestEnvironment(new ScratchEnvironment);
} // namespace
