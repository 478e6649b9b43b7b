// A small program that stands in for the hub in the self-update tests: at
// its start it applies an update staged by an earlier run and relaunches
// into it, keeping its arguments; otherwise it reports its own version.
// It does its work only when the self-update test starts it.
//
// A copy of it with "\njx-test-version <version>\n" appended is the same
// program reporting that version, so a test can stage a newer one of itself.
// With JX_TEST_HOLD_AT_STEP=<n> it stops at the n-th step of its file moves
// (a sync, a link, a rename), writes JX_TEST_HOLD_MARKER and waits there to
// be killed, as a slow disk would keep it waiting. JX_TEST_REPORT_ONLY=1
// only reports the version.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/store/self_update.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

static const char *APP_VERSION = "1.0.0.002";

static std::string app_version(const char *exe) {
    std::ifstream f(exe, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string bytes = ss.str();
    const std::string tag = "\njx-test-version ";
    size_t at = bytes.rfind(tag);
    if (at == std::string::npos || bytes.empty() || bytes.back() != '\n') return APP_VERSION;
    return bytes.substr(at + tag.size(), bytes.size() - 1 - at - tag.size());
}

static int g_hold_at = 0, g_steps = 0;

static void hold_at_step(const char *step, const char *path) {
    if (++g_steps != g_hold_at) return;
    if (const char *marker = getenv("JX_TEST_HOLD_MARKER")) {
        std::ofstream(marker) << step << " " << path << "\n";
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
    _exit(4);
}

TEST(UpdateApp, Start) {
    const char *staged = getenv("JX_TEST_STAGED_UPDATE");
    if (!staged) GTEST_SKIP() << "started by the self-update test only";
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_MIB(256), JX_MIB(1));
    tctx_set_current(&ctx);
    char exe[1024];
    ASSERT_GT(os_exe_path(exe, sizeof exe), 0u);
    if (getenv("JX_TEST_REPORT_ONLY")) {
        // Only shows that the program at the path starts: touches nothing.
        printf("Tolvar Studio %s\n", app_version(exe).c_str());
        fflush(stdout);
        return;
    }
    if (const char *hold = getenv("JX_TEST_HOLD_AT_STEP")) {
        g_hold_at = atoi(hold);
        os_files_test_trace(hold_at_step);
    }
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
            // Its home is its working folder: the next program starts elsewhere.
            if (chdir("/") != 0) printf("could not leave the home folder\n");
            if (const char *home = getenv("HOME")) std::filesystem::remove_all(home, ec);
            self_update_relaunch(exe, 0);
            printf("relaunch failed\n");
            fflush(stdout);
            return;
        }
    } else if (staged[0]) {
        // An apply cut short after its rename: the update is in place, and
        // its record has nothing left to describe.
        std::string record = std::string(staged) + ".sha512";
        unlink(record.c_str());
    }
    printf("Tolvar Studio %s\n", app_version(exe).c_str());
    fflush(stdout);
}
