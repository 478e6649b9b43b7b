// State files far larger than any real one (a damaged disk, a runaway
// writer): the hub's start refuses each before reading a byte of it, says
// which file it was, and keeps what it held.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "hub/hub_test_util.h"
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
