// State files far larger than any real one (a damaged disk, a runaway
// writer): the hub's start refuses each before reading a byte of it, says
// which file it was, and keeps what it held.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <mutex>
#include <set>

#include "hub/backend/hub_file_work.h"
#include "hub/hub_test_util.h"
#include "entrypoint/jx_engine.h"
#include "os/os_files.h"
#include "os/os_read.h"

using namespace hub_test;

namespace {

const u64 HUGE_SIZE = 200ull << 20;

// Paths whose bytes some read went on to fetch after learning their size.
struct ReadWatch {
    std::mutex lock;
    std::set<std::string> read;
    static void hook(const char *path, void *user) {
        ReadWatch *w = (ReadWatch *)user;
        std::lock_guard<std::mutex> g(w->lock);
        w->read.insert(path);
    }
    ReadWatch() { os_read_test_after_size(hook, this); }
    ~ReadWatch() { os_read_test_after_size(nullptr, nullptr); }
    bool was_read(const std::string &path) {
        std::lock_guard<std::mutex> g(lock);
        return read.count(path) != 0;
    }
};

// The file as it was written, then grown (sparse) to 200 MiB: its first
// bytes tell whether it is still the same file.
void make_huge(const std::string &path) {
    ASSERT_TRUE(fs::exists(path)) << path;
    fs::resize_file(path, HUGE_SIZE);
}

bool is_the_huge_file(const std::string &path, const std::string &head) {
    std::error_code ec;
    if (fs::file_size(path, ec) != HUGE_SIZE) return false;
    std::ifstream f(path, std::ios::binary);
    std::string start(head.size(), '\0');
    f.read(start.data(), (std::streamsize)start.size());
    return f.gcount() == (std::streamsize)head.size() && start == head;
}

} // namespace

TEST(StateFiles, EachOversizedFileIsRefusedUnreadAndTheHubStarts) {
    struct Case {
        const char *what;
        std::string (*path)(World &w, const std::string &project);
        bool kept_aside; // the hub's own files move out of the next save's way
    };
    const Case cases[] = {
        {"settings", [](World &w, const std::string &) { return w.root + "/hub.jxt"; }, true},
        {"registry", [](World &w, const std::string &) { return w.root + "/projects.jxt"; }, true},
        {"engine manifest", [](World &w, const std::string &) { return w.engines + "/1.2.0/jxsdk.jxt"; }, false},
        {"component receipt",
         [](World &w, const std::string &) { return w.engines + "/1.2.0/components/wasm.jxt"; }, false},
        {"project file", [](World &, const std::string &project) { return project + "/jxproject.jxt"; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.add_engine("1.2.0", {"core", "wasm"});
        std::string project = w.add_project_folder("Alpha", "1.2.0");
        write_text(w.root + "/hub.jxt",
                   "type JxHubConfig\nversion 1\n---\ndefault_version \"1.2.0\"\ninstall_choice \"installed\"\n");
        write_text(w.root + "/projects.jxt", "type HubRegistryBlob\nversion 1\n---\nprojects 1\n  name \"Alpha\"\n"
                                             "  path \"" + project + "\"\n");
        std::string path = c.path(w, project);
        std::string head = read_text(path);
        make_huge(path);

        ReadWatch watch;
        LogSince log;
        w.start();
        HubBackend &b = w.hub();
        EXPECT_FALSE(watch.was_read(path)) << "refused before its bytes were read";
        std::string warn = log.line_with(path + " is " + std::to_string(HUGE_SIZE) + " bytes");
        EXPECT_NE(warn.find("WARN"), std::string::npos) << log.text();

        // The hub goes on with what it could read. Without its settings it
        // no longer knows the install choice, as with any unreadable file.
        bool settings = std::string(c.what) == "settings";
        EXPECT_EQ(hub_choose_phase(&b), settings ? HUB_PHASE_FIRST_RUN : HUB_PHASE_MAIN);
        bool registry = std::string(c.what) == "registry";
        ASSERT_EQ(b.project_count, registry ? 0u : 1u);
        bool manifest = std::string(c.what) == "engine manifest";
        EXPECT_EQ(b.engines.list.count, manifest ? 0u : 1u);
        if (!registry) {
            bool unreadable = std::string(c.what) == "project file";
            EXPECT_EQ(b.projects[0].project_file_unreadable, unreadable ? 1u : 0u);
            EXPECT_EQ(b.projects[0].no_project_file, 0u);
            if (unreadable) {
                EXPECT_FALSE(hub_projects_run(&b, 0)) << "never run with a project file it cannot read";
                EXPECT_STREQ(b.run_message, "project file unreadable");
            }
        }
        InstalledComponentEntry components[4];
        b32 missing = 0;
        u32 listed = engine_store_list_components(w.engines.c_str(), "1.2.0", components, 4, &missing);
        EXPECT_EQ(listed, std::string(c.what) == "component receipt" ? 1u : 2u);

        // Saves of the hub's own files never write over what the file held.
        hub_copy(b.install_choice, "installed");
        hub_settings_save(&b);
        hub_projects_registry_save(&b);
        ASSERT_TRUE(hub_file_work_wait_all(60000)); // written by the file thread
        std::string kept = path;
        if (c.kept_aside) {
            std::string folder = fs::path(path).parent_path(), name = fs::path(path).filename();
            std::vector<std::string> aside = names_beginning(folder, name + ".unreadable-");
            ASSERT_EQ(aside.size(), 1u);
            kept = folder + "/" + aside[0];
            EXPECT_TRUE(log.has(path + " cannot be used (it is larger than 16 MiB); kept it as " + kept)) << log.text();
        }
        EXPECT_TRUE(is_the_huge_file(kept, head)) << kept;

        // The next start meets no oversized file of the hub's own.
        LogSince again;
        w.start();
        EXPECT_EQ(again.has(" bytes: too large for "), !c.kept_aside) << again.text();
        EXPECT_EQ(hub_choose_phase(&w.hub()), HUB_PHASE_MAIN);
        EXPECT_TRUE(is_the_huge_file(kept, head));
    }
}

namespace {

// Every write to a regular file past `bytes` fails (as on a full disk)
// while it lives; SIGXFSZ, which would end the process, is ignored.
struct FileSizeLimit {
    struct rlimit old_limit {};
    struct sigaction old_action {};
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &old_action);
        getrlimit(RLIMIT_FSIZE, &old_limit);
        struct rlimit limit = old_limit;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_limit);
        sigaction(SIGXFSZ, &old_action, nullptr);
    }
};

} // namespace

// The template catalog, its signature and the crash "seen" list: a write
// broken off half way (a full disk, a kill) leaves the file as it was,
// never half of the new one.
TEST(StateFiles, AWriteBrokenOffLeavesTheOldFileWhole) {
    const rlim_t limit = 512;
    struct Case {
        const char *what;
        const char *file; // in the data root
        size_t catalog_size, signature_size, seen_size;
    };
    const Case cases[] = {
        {"template catalog", "templates_catalog.jxt", 4000, 100, 0},
        {"template catalog signature", "templates_catalog.jxt.sig", 100, 2000, 0},
        {"crash seen list", "crashes/studio_seen", 0, 0, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.start();
        HubBackend &b = w.hub();
        // The start's own saves are written by the file thread: done first.
        ASSERT_TRUE(hub_file_work_wait_all(60000));
        std::string path = w.root + "/" + c.file;
        fs::create_directories(fs::path(path).parent_path());
        write_text(path, "the old bytes\n");
        {
            FileSizeLimit full(limit);
            if (c.seen_size) {
                std::string ids;
                while (ids.size() + 33 <= c.seen_size) ids += std::string(32, 'a' + (char)(ids.size() % 26)) + "\n";
                memcpy(b.crash.seen_list, ids.data(), ids.size());
                b.crash.seen_len = (u32)ids.size();
                hub_crashes_seen_save(&b, 1700000000000ull);
            } else {
                std::string catalog(c.catalog_size, 'c'), signature(c.signature_size, 's');
                hub_templates_cache_save(&b, String{catalog.data(), (u32)catalog.size()},
                                         String{signature.data(), (u32)signature.size()});
            }
            ASSERT_TRUE(hub_file_work_wait_all(60000)); // the save is the file thread's
        }
        EXPECT_EQ(read_text(path), "the old bytes\n");
        EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
}

// What another program may put at the name of a file the hub reads at
// start, in place of the file: the start never waits on it (a FIFO would
// hold it for a writer, a device for ever), a WARN names it, and the hub
// goes on as with any file it cannot read; its own settings and registry
// move such a thing out of the next save's way, the rest is left as it is.
TEST(StateFiles, WhatIsNotAFileIsUnreadableAndTheHubStarts) {
    struct Case {
        const char *what;
        std::string (*path)(World &w, const std::string &project);
        bool kept_aside;
    };
    const Case cases[] = {
        {"settings", [](World &w, const std::string &) { return w.root + "/hub.jxt"; }, true},
        {"registry", [](World &w, const std::string &) { return w.root + "/projects.jxt"; }, true},
        {"engine manifest", [](World &w, const std::string &) { return w.engines + "/1.2.0/jxsdk.jxt"; }, false},
        {"component receipt",
         [](World &w, const std::string &) { return w.engines + "/1.2.0/components/wasm.jxt"; }, false},
        {"project file", [](World &, const std::string &project) { return project + "/jxproject.jxt"; }, false},
        {"stop note",
         [](World &, const std::string &) {
             char dir[512];
             return os_app_data_dir(nullptr, dir, sizeof dir) ? std::string(dir) + "/" ENGINE_STOP_NOTE_NAME
                                                               : std::string();
         },
         false},
    };
    for (const Case &c : cases) {
        for (NotAFile kind : {NotAFile::Fifo, NotAFile::Folder, NotAFile::Device, NotAFile::DanglingLink}) {
            SCOPED_TRACE(std::string(c.what) + " is " + not_a_file_name(kind));
            World w;
            w.add_engine("1.2.0", {"core", "wasm"});
            std::string project = w.add_project_folder("Alpha", "1.2.0");
            write_text(w.root + "/hub.jxt",
                       "type JxHubConfig\nversion 1\n---\ndefault_version \"1.2.0\"\ninstall_choice \"installed\"\n");
            write_text(w.root + "/projects.jxt", "type HubRegistryBlob\nversion 1\n---\nprojects 1\n  name \"Alpha\"\n"
                                                 "  path \"" + project + "\"\n");
            std::string path = c.path(w, project);
            ASSERT_FALSE(path.empty());
            ASSERT_TRUE(make_not_a_file(path, kind));
            fs::file_type type = fs::symlink_status(path).type();

            LogSince log;
            ASSERT_TRUE(ends_without_blocking([&] { w.start(); }, path)) << "the start waited on " << path;
            HubBackend &b = w.hub();
            bool warned = false;
            std::istringstream lines(log.text());
            for (std::string line; std::getline(lines, line);)
                warned = warned || (line.find("WARN") != std::string::npos && line.find(path) != std::string::npos);
            // A folder among the receipts is no receipt: the listing passes it by.
            bool listed = !(std::string(c.what) == "component receipt" && kind == NotAFile::Folder);
            EXPECT_EQ(warned, listed) << log.text();

            bool settings = std::string(c.what) == "settings";
            EXPECT_EQ(hub_choose_phase(&b), settings ? HUB_PHASE_FIRST_RUN : HUB_PHASE_MAIN);
            bool registry = std::string(c.what) == "registry";
            ASSERT_EQ(b.project_count, registry ? 0u : 1u);
            EXPECT_EQ(b.engines.list.count, std::string(c.what) == "engine manifest" ? 0u : 1u);
            EXPECT_FALSE(b.crash.showing) << "no card from what the engine did not write";

            hub_copy(b.install_choice, "installed");
            hub_settings_save(&b);
            hub_projects_registry_save(&b);
            ASSERT_TRUE(hub_file_work_wait_all(60000)); // written by the file thread
            std::string kept = path;
            if (c.kept_aside) {
                std::string folder = fs::path(path).parent_path(), name = fs::path(path).filename();
                std::vector<std::string> aside = names_beginning(folder, name + ".unreadable-");
                ASSERT_EQ(aside.size(), 1u);
                kept = folder + "/" + aside[0];
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << "saved in its place";
            }
            EXPECT_EQ(fs::symlink_status(kept).type(), type) << kept;
        }
    }
}
