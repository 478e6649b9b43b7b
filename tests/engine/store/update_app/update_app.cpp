// A small program that stands in for the hub in the self-update tests: at
// its start it applies an update staged by an earlier run and relaunches
// into it, keeping its arguments; otherwise it reports its own version.
// It does its work only when the self-update test starts it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "engine/store/self_update.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

static const char *APP_VERSION = "1.0.0.002";

TEST(UpdateApp, Start) {
    const char *staged = getenv("JX_TEST_STAGED_UPDATE");
    if (!staged) GTEST_SKIP() << "started by the self-update test only";
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_MIB(256), JX_MIB(1));
    tctx_set_current(&ctx);
    char exe[1024];
    ASSERT_GT(os_exe_path(exe, sizeof exe), 0u);
    self_update_delete_old(exe);
    if (staged[0] && os_file_exists(staged)) {
        SelfUpdateApply *apply = self_update_apply(staged, 0, exe);
        i32 result = self_update_apply_state(apply);
        self_update_apply_free(apply);
        printf("apply result %d\n", result);
        fflush(stdout);
        if (result == SELF_UPDATE_APPLIED) {
            // The relaunch replaces this process: leave nothing of it behind.
            std::error_code ec;
            if (const char *home = getenv("HOME")) std::filesystem::remove_all(home, ec);
            self_update_relaunch(exe, 0);
            printf("relaunch failed\n");
            fflush(stdout);
            return;
        }
    }
    printf("Tolvar Studio %s\n", APP_VERSION);
    fflush(stdout);
}
