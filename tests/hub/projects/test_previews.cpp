// A project's preview picture: read and decoded off the frame, and refused by
// its header when it is larger than a preview needs; a refused preview (of a
// project or a template) is not decoded again while its file stays the same.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cstring>

#include "hub/backend/hub_pictures.h"
#include "lib/image_decode.h"
#include "hub/hub_test_util.h"
#include "support/picture_files.h"

using namespace hub_test;

namespace {

struct ProjectPreviews : ::testing::Test {
    World w;
    HubBackend &b() { return w.hub(); }
    void SetUp() override {
        w.start();
        w.enter_main();
    }
    void TearDown() override {
        hub_pictures_test_hold(0);
        hub_pictures_test_hold_set_aside(0);
        hub_pictures_test_quick_limit(0);
    }

    // A registered project whose "preview.png" holds `png`; its index.
    u32 add(const std::string &name, const std::string &png) {
        std::string folder = w.add_project_folder(name);
        write_text(folder + "/preview.png", png);
        EXPECT_EQ(hub_projects_register(&b(), folder.c_str(), nullptr), HUB_REGISTER_ADDED);
        return b().project_count - 1;
    }
    // The pictures asked for in this order, each for a 64 x 64 box; fewer
    // when one could not be.
    std::vector<HubPicture *> load_all(const std::vector<std::string> &paths) {
        std::vector<HubPicture *> loads;
        for (const std::string &path : paths) {
            HubPictureDesc desc = {};
            desc.path = path.c_str();
            desc.what = "test picture";
            desc.box = {64, 64};
            if (HubPicture *p = hub_picture_load(&desc)) loads.push_back(p);
        }
        return loads;
    }
    // The pictures asked for with both picture threads held and the first
    // thread's limit set, then the first thread let go: the second stays
    // held until the test lets it go.
    std::vector<HubPicture *> load_held(const std::vector<std::string> &paths, u64 limit_ns) {
        hub_pictures_test_quick_limit(limit_ns);
        hub_pictures_test_hold_set_aside(1);
        hub_pictures_test_hold(1);
        std::vector<HubPicture *> loads = load_all(paths);
        hub_pictures_test_hold(0);
        return loads;
    }
    bool settled(u32 i) {
        return w.frames_until([&] { return b().projects[i].preview_load == nullptr; });
    }
};

} // namespace

// A picture wider or taller than 4096 pixels is refused by its header: the
// WARN names the file and its size, and the card has no preview. A 16384 x
// 16384 one, a file of a few MB that would decode to 1 GiB, is never decoded.
TEST_F(ProjectPreviews, APictureAboveTheLimitIsRefusedByItsHeader) {
    struct Case {
        u32 width, height;
        bool refused;
    };
    const Case cases[] = {
        {16384, 16384, true}, {4097, 16, true}, {16, 4097, true}, {4096, 4096, false}, {4096, 16, false},
    };
    for (const Case &c : cases) {
        std::string name = "p" + std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(name);
        LogSince log;
        u32 i = add(name, solid_png(c.width, c.height, 40, 200, 90));
        ASSERT_TRUE(settled(i));
        EXPECT_EQ(b().projects[i].preview.id, 0u);
        std::string file = std::string(b().projects[i].config_folder) + "/preview.png";
        std::string line = log.line_with("project preview not shown: " + file);
        EXPECT_EQ(!line.empty(), c.refused) << log.text();
        if (!c.refused) continue;
        EXPECT_NE(line.find("WARN"), std::string::npos) << line;
        EXPECT_NE(line.find(std::to_string(c.width) + " x " + std::to_string(c.height) + " pixels"), std::string::npos)
            << line;
    }
}

// An arithmetic-coded JPEG, whose decoder cannot wait for the file's next
// piece, is shown like any other, its file larger than a piece.
TEST_F(ProjectPreviews, AnArithmeticCodedPreviewIsShown) {
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        PictureJpeg j;
        j.width = 1200, j.height = 800, j.pixel = picture_noise, j.arithmetic = true, j.progressive = progressive;
        std::string jpeg = picture_jpeg(j);
        ASSERT_GT(jpeg.size(), 32u << 10);
        TempDir dir;
        std::string path = dir.join("arithmetic.jpg");
        write_text(path, jpeg);
        LogSince log;
        std::vector<HubPicture *> loads = load_all({path});
        ASSERT_EQ(loads.size(), 1u);
        b32 decoded = 0;
        ASSERT_TRUE(wait_until([&] { return hub_pictures_test_done_order(loads[0], &decoded) != 0; }, [] {}));
        EXPECT_TRUE(decoded) << log.text();
        EXPECT_EQ(log.line_with("not shown"), "") << log.text();
        hub_picture_free(loads[0]);
    }
}

// The frame never waits for a picture: while the picture thread is busy the
// frames go on and the card simply has no preview yet.
TEST_F(ProjectPreviews, FramesGoOnWhileAPictureLoads) {
    hub_pictures_test_hold(1);
    u32 i = add("slow", solid_png(2048, 2048, 40, 200, 90));
    for (int f = 0; f < 5; f++) w.frame();
    EXPECT_NE(b().projects[i].preview_load, nullptr) << "the picture is still waiting";
    // A refresh meanwhile lets go of the waiting load and asks again.
    hub_projects_refresh(&b());
    EXPECT_NE(b().projects[i].preview_load, nullptr);
    // Removing the project lets go of its load too.
    u32 gone = add("gone", solid_png(64, 64, 1, 2, 3));
    hub_projects_remove(&b(), gone);
    hub_pictures_test_hold(0);
    EXPECT_TRUE(settled(i));
}

// Pictures are decoded in the order they are asked for (the order of their
// cards), and one that takes long does not hold back those behind it,
// whether its rows are slow (a large JPEG of noise), its header is (a
// small JPEG behind millions of empty markers) or its header names more
// pixels than the first thread decodes in its time: it is set aside, the
// small pictures after it end first and in their order, the first thread
// having spent at most about twice its limit on it, and it is still decoded
// to its end by the second thread, which goes on from where the first
// stopped. The limit is cut for the test so that the slow picture need not
// take long (and put out of reach for the large one, which goes by its
// header); the second thread is held until the small ones are done, so the
// order does not depend on the machine's speed.
TEST_F(ProjectPreviews, ASlowPictureDoesNotHoldBackThoseBehindIt) {
    TempDir dir;
    // Rows of noise at the best quality: megabytes of data to decode, read
    // and asked about a piece at a time. (Not progressive: a progressive
    // picture's first scan clears its whole coefficient store in one call
    // of the decoder, which the sanitizers make cost more than the limit.)
    PictureJpeg slow_rows;
    slow_rows.width = slow_rows.height = 1536;
    slow_rows.pixel = picture_noise;
    slow_rows.quality = 100;
    PictureJpeg small_jpeg;
    small_jpeg.width = 64, small_jpeg.height = 40;
    static constexpr u64 LIMIT_NS = 25ull * 1000 * 1000;
    // However fast the machine, a slow picture must outlast the first
    // thread's limit: it is at most a quarter of what the picture costs this
    // thread decoded at the cards' size, the least of three tries.
    auto limit_for = [](const std::string &bytes) {
        u64 least = ~0ull;
        for (int i = 0; i < 3; i++) {
            ImageDecodeOptions options = {0, HUB_PICTURE_SIDE_MAX, 64 * HUB_PICTURE_DETAIL, 64 * HUB_PICTURE_DETAIL,
                                          nullptr, nullptr};
            u32 width = 0, height = 0;
            timespec before, after;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
            u8 *pixels = image_decode_picture(bytes.data(), (u32)bytes.size(), &options, &width, &height, nullptr);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
            image_free(pixels);
            u64 spent = (u64)(after.tv_sec - before.tv_sec) * 1000000000ull + (u64)after.tv_nsec - (u64)before.tv_nsec;
            least = std::min(least, spent);
        }
        return std::min<u64>(LIMIT_NS, least / 4);
    };
    std::string rows = picture_jpeg(slow_rows);
    std::string header = picture_jpeg_padded(picture_jpeg(small_jpeg), PICTURE_JPEG_BEFORE_FRAME, 0xE1, 8u << 20);
    struct Case {
        const char *what;
        std::string bytes;
        const char *name;
        u64 limit_ns;
    };
    const Case cases[] = {
        {"slow rows", rows, "rows.jpg", limit_for(rows)},
        {"a slow header", header, "header.jpg", limit_for(header)},
        {"large by its header", solid_png(2100, 2100, 40, 200, 90), "large.png", 600ull * 1000 * 1000 * 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> paths = {dir.join(c.name)};
        write_text(paths[0], c.bytes);
        for (u32 i = 0; i < 3; i++) {
            paths.push_back(dir.join(std::string(c.name) + ".small" + std::to_string(i) + ".png"));
            write_text(paths.back(), solid_png(16, 16, (u8)(40 * i), 200, 90));
        }
        std::vector<HubPicture *> loads = load_held(paths, c.limit_ns);
        ASSERT_EQ(loads.size(), paths.size());
        auto done = [&](u32 i, b32 *decoded = nullptr) { return hub_pictures_test_done_order(loads[i], decoded); };
        ASSERT_TRUE(wait_until([&] { return done(1) && done(2) && done(3); }, [] {}));
        EXPECT_EQ(done(0), 0u) << "the slow picture was set aside, not decoded first";
        EXPECT_LT(done(1), done(2));
        EXPECT_LT(done(2), done(3));
        u64 spent = hub_pictures_test_first_thread_ns(loads[0]);
        EXPECT_GT(spent, 0u);
        EXPECT_LE(spent, 2 * std::min(c.limit_ns, LIMIT_NS)) << "the first thread's time on the slow picture";
        hub_pictures_test_hold_set_aside(0);
        ASSERT_TRUE(wait_until([&] { return done(0) != 0; }, [] {}));
        b32 decoded = 0;
        EXPECT_GT(done(0, &decoded), done(3));
        EXPECT_TRUE(decoded) << "set aside, then decoded to its end";
        for (u32 i = 1; i < 4; i++) {
            EXPECT_TRUE(done(i, &decoded) && decoded) << paths[i];
        }
        for (HubPicture *p : loads) hub_picture_free(p);
    }
}

// Arithmetic-coded JPEGs, whose files must be read whole before their first
// row, are set aside as soon as their headers say so, before their reads:
// however many come first, the small previews behind them are decoded
// first, in their order, and the large ones after, each to its end. The
// first thread's limit is put out of reach, so only their headers can set
// them aside.
TEST_F(ProjectPreviews, PicturesReadWholeFirstDoNotHoldBackThoseBehindThem) {
    TempDir dir;
    PictureJpeg arithmetic;
    arithmetic.width = 1200, arithmetic.height = 800, arithmetic.pixel = picture_noise, arithmetic.arithmetic = true;
    std::string large = picture_jpeg(arithmetic);
    ASSERT_GT(large.size(), 32u << 10) << "more than the first read";
    std::vector<std::string> paths;
    constexpr u32 LARGE = 4, SMALL = 3;
    for (u32 i = 0; i < LARGE; i++) {
        paths.push_back(dir.join("large" + std::to_string(i) + ".jpg"));
        write_text(paths.back(), large);
    }
    for (u32 i = 0; i < SMALL; i++) {
        paths.push_back(dir.join("small" + std::to_string(i) + ".png"));
        write_text(paths.back(), solid_png(16, 16, (u8)(40 * i), 200, 90));
    }
    std::vector<HubPicture *> loads = load_held(paths, 600ull * 1000 * 1000 * 1000);
    ASSERT_EQ(loads.size(), paths.size());
    auto done = [&](u32 i, b32 *decoded = nullptr) { return hub_pictures_test_done_order(loads[i], decoded); };
    ASSERT_TRUE(wait_until(
        [&] {
            for (u32 i = LARGE; i < LARGE + SMALL; i++)
                if (!done(i)) return false;
            return true;
        },
        [] {}));
    for (u32 i = 0; i < LARGE; i++) EXPECT_EQ(done(i), 0u) << "large picture " << i << " was set aside";
    for (u32 i = LARGE + 1; i < LARGE + SMALL; i++) EXPECT_LT(done(i - 1), done(i));
    hub_pictures_test_hold_set_aside(0);
    for (u32 i = 0; i < LARGE; i++) {
        b32 decoded = 0;
        ASSERT_TRUE(wait_until([&] { return done(i) != 0; }, [] {}));
        EXPECT_GT(done(i, &decoded), done(LARGE + SMALL - 1));
        EXPECT_TRUE(decoded) << paths[i];
    }
    for (HubPicture *p : loads) hub_picture_free(p);
}

namespace {

// Slow pictures of each kind the first thread sets aside, two of each: more
// than may wait for the second thread with their files and decodes. The
// small previews are asked for between them.
struct SlowGallery {
    TempDir dir;
    std::vector<std::string> paths, bytes;
    std::vector<bool> slow;
    explicit SlowGallery(u32 small_count) {
        // Progressive: every scan's coefficients are kept to the last, the
        // decode these pictures hold while they wait.
        PictureJpeg rows;
        rows.width = rows.height = 2048;
        rows.pixel = picture_noise;
        rows.quality = 100;
        rows.progressive = true;
        PictureJpeg small_jpeg;
        small_jpeg.width = 64, small_jpeg.height = 40;
        small_jpeg.pixel = picture_noise;
        const std::string kinds[] = {
            picture_jpeg(rows),
            picture_jpeg_padded(picture_jpeg(small_jpeg), PICTURE_JPEG_BEFORE_FRAME, 0xE1, 4u << 20),
            solid_png(2100, 2100, 40, 200, 90),
        };
        for (u32 i = 0; i < 6; i++) {
            add("slow" + std::to_string(i) + (i % 3 == 2 ? ".png" : ".jpg"), kinds[i % 3], true);
            if (i < small_count) add("small" + std::to_string(i) + ".png", solid_png(16, 16, (u8)(40 * i), 90, 9), false);
        }
    }
    void add(const std::string &name, const std::string &picture, bool is_slow) {
        paths.push_back(dir.join(name));
        bytes.push_back(picture);
        slow.push_back(is_slow);
        write_text(paths.back(), picture);
    }
    u32 slow_count() const { return (u32)std::count(slow.begin(), slow.end(), true); }
};

HubPicturesHeld held_now() {
    HubPicturesHeld held = {};
    hub_pictures_test_held(&held);
    return held;
}

} // namespace

// Pictures set aside while the second thread is busy wait without holding
// more than a few open files and decodes: those beyond are set aside lean
// and read again from their start when the second thread reaches them. All
// of them still decode to the same pixels as a plain decode of their bytes,
// and the small previews between them are not held back.
TEST_F(ProjectPreviews, SetAsidePicturesHoldAFewFilesAndDecodesAtMost) {
    SlowGallery g(6);
    hub_pictures_test_quick_limit(25ull * 1000 * 1000);
    hub_pictures_test_hold_set_aside(1);
    hub_pictures_test_hold(1);
    std::vector<HubPicture *> loads = load_all(g.paths);
    ASSERT_EQ(loads.size(), g.paths.size());
    auto done = [&](u32 i, b32 *decoded = nullptr) { return hub_pictures_test_done_order(loads[i], decoded); };
    hub_pictures_test_hold(0);
    ASSERT_TRUE(wait_until(
        [&] {
            for (u32 i = 0; i < loads.size(); i++)
                if (!g.slow[i] && !done(i)) return false;
            return held_now().set_aside_waiting == g.slow_count();
        },
        [] {}));
    HubPicturesHeld held = held_now();
    EXPECT_GT(g.slow_count(), held.kept_max);
    EXPECT_EQ(held.files, held.kept_max) << "open files while " << g.slow_count() << " wait";
    EXPECT_EQ(held.decodes, held.kept_max) << "decodes kept while " << g.slow_count() << " wait";
    for (u32 i = 0; i < loads.size(); i++) {
        if (g.slow[i]) {
            EXPECT_EQ(done(i), 0u) << g.paths[i] << " was set aside";
        }
    }
    hub_pictures_test_hold_set_aside(0);
    ASSERT_TRUE(wait_until(
        [&] {
            for (u32 i = 0; i < loads.size(); i++)
                if (!done(i)) return false;
            return true;
        },
        [] {}));
    for (u32 i = 0; i < loads.size(); i++) {
        SCOPED_TRACE(g.paths[i]);
        b32 decoded = 0;
        done(i, &decoded);
        EXPECT_TRUE(decoded);
        ImageDecodeOptions options = {0, HUB_PICTURE_SIDE_MAX, 64 * HUB_PICTURE_DETAIL, 64 * HUB_PICTURE_DETAIL,
                                      nullptr, nullptr};
        u32 pw = 0, ph = 0, width = 0, height = 0;
        u8 *plain = image_decode_picture(g.bytes[i].data(), (u32)g.bytes[i].size(), &options, &pw, &ph, nullptr);
        ASSERT_NE(plain, nullptr);
        const u8 *pixels = hub_pictures_test_pixels(loads[i], &width, &height);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(width, pw);
        EXPECT_EQ(height, ph);
        if (width == pw && height == ph) {
            EXPECT_EQ(memcmp(pixels, plain, (size_t)width * height * 4), 0) << "pixels as a plain decode";
        }
        image_free(plain);
    }
    for (HubPicture *p : loads) hub_picture_free(p);
    EXPECT_TRUE(wait_until([] { return held_now().files == 0 && held_now().decodes == 0; }, [] {}));
}

// A set-aside picture its owner lets go of while it waits for the second
// thread lets go of its file and decode at once, kept or lean, and is not
// decoded.
TEST_F(ProjectPreviews, ASetAsidePictureLetGoOfWhileWaitingFreesItsFileAndDecode) {
    SlowGallery g(0);
    hub_pictures_test_quick_limit(25ull * 1000 * 1000);
    hub_pictures_test_hold_set_aside(1);
    std::vector<HubPicture *> loads = load_all(g.paths);
    ASSERT_EQ(loads.size(), g.paths.size());
    ASSERT_TRUE(wait_until([&] { return held_now().set_aside_waiting == loads.size(); }, [] {}));
    HubPicturesHeld held = held_now();
    EXPECT_EQ(held.files, held.kept_max);
    EXPECT_EQ(held.decodes, held.kept_max);
    // The lean ones first: the kept ones were set aside first.
    u32 waiting = (u32)loads.size();
    for (auto p = loads.rbegin(); p != loads.rend(); ++p) {
        hub_picture_free(*p);
        held = held_now();
        EXPECT_EQ(held.set_aside_waiting, --waiting);
        EXPECT_EQ(held.files, std::min(waiting, held.kept_max));
        EXPECT_EQ(held.decodes, std::min(waiting, held.kept_max));
    }
    std::vector<HubPicture *> probe = load_all({g.paths[2]});
    ASSERT_EQ(probe.size(), 1u);
    hub_pictures_test_hold_set_aside(0);
    ASSERT_TRUE(wait_until([&] { return hub_pictures_test_done_order(probe[0], nullptr) != 0; }, [] {}));
    EXPECT_EQ(held_now().set_aside_waiting, 0u);
    hub_picture_free(probe[0]);
    EXPECT_TRUE(wait_until([] { return held_now().files == 0 && held_now().decodes == 0; }, [] {}));
}

namespace {

// How a refused preview's file is changed between builds of the cards.
enum class Change { None, Size, Time };

struct RefusalCase {
    const char *what;
    bool template_card; // a template's preview in the engine folder, else a project's
    const char *picture; // "unreadable", "too large" or "good"
    Change change;
};

// The picture of a kind; `longer` adds bytes after it, which change the
// file's size but not why it is refused.
std::string picture_of(const std::string &kind, bool longer) {
    std::string good = solid_png(64, 64, 40, 200, 90);
    std::string picture = kind == "good"        ? good
                          : kind == "too large" ? solid_png(5000, 16, 40, 200, 90)
                                                : good.substr(0, good.size() / 2); // cut short
    return longer ? picture + std::string(16, '\0') : picture;
}

size_t lines_with(const std::string &text, const std::string &s) {
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) n++;
    return n;
}

} // namespace

// A preview the picture threads refused is not read or decoded again when
// its card is built again (the Projects page's list refreshed, the New
// Project gallery's 30 s rescan) while its file has the same size and
// modification time: the card keeps its placeholder and the refusal, and the
// WARN stays single. A file changed in size or time alone is decoded again.
// A good picture is never taken for a refused one: without a GPU device here
// it has no texture to keep, so each build asks for it again as before.
// Decodes are counted by the picture threads' own order of finished
// pictures: a probe asked for after the others (one thread, first come
// first done) ends after all of them.
TEST_F(ProjectPreviews, ARefusedPreviewIsDecodedAgainOnlyWhenItsFileChanges) {
    const RefusalCase cases[] = {
        {"project, unreadable, unchanged", false, "unreadable", Change::None},
        {"project, unreadable, new size", false, "unreadable", Change::Size},
        {"project, too large, new time", false, "too large", Change::Time},
        {"project, good", false, "good", Change::None},
        {"template, unreadable, unchanged", true, "unreadable", Change::None},
        {"template, too large, new size", true, "too large", Change::Size},
        {"template, unreadable, new time", true, "unreadable", Change::Time},
        {"template, good", true, "good", Change::None},
    };
    std::string engine = w.add_engine("1.3.0");
    hub_engines_list_refresh(&b());
    hub_copy(b().form.engine, "1.3.0");
    // No picture is set aside: the first thread finishes each in turn.
    hub_pictures_test_quick_limit(~0ull);
    TempDir probes;
    u32 probe_count = 0;
    auto probe = [&] {
        std::string path = probes.join("probe" + std::to_string(probe_count++) + ".png");
        write_text(path, solid_png(4, 4, 1, 2, 3));
        HubPictureDesc desc = {};
        desc.path = path.c_str();
        desc.what = "probe";
        HubPicture *p = hub_picture_load(&desc);
        EXPECT_NE(p, nullptr);
        if (!p) return 0u;
        u32 order = 0;
        EXPECT_TRUE(wait_until([&] { return (order = hub_pictures_test_done_order(p, nullptr)) != 0; },
                               [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }));
        hub_picture_free(p);
        return order;
    };
    int row = 0;
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "refusal" + std::to_string(row++);
        bool refused = std::string(c.picture) != "good";
        u32 state = std::string(c.picture) == "too large" ? (u32)HUB_PICTURE_TOO_LARGE : (u32)HUB_PICTURE_NONE;
        std::string file;
        u32 project = 0;
        if (c.template_card) {
            write_text(engine + "/templates/" + name + "/jxproject.jxt", project_file(name));
            file = engine + "/templates/" + name + "/preview.png";
        } else {
            std::string folder = w.add_project_folder(name);
            file = folder + "/preview.png";
        }
        write_text(file, picture_of(c.picture, false));
        auto card = [&]() -> HubTemplateCard * {
            for (u32 i = 0; i < b().templates.card_count; i++)
                if (name == b().templates.cards[i].name) return &b().templates.cards[i];
            return nullptr;
        };
        // The cards built (again), and their previews to their end.
        bool first = true;
        auto build = [&] {
            if (c.template_card) {
                b().templates.scanned_at = 0; // as 30 s after the last build
                hub_templates_refresh(&b());
                ASSERT_TRUE(hub_file_work_wait_all(60000)); // the look is the file thread's
                hub_templates_refresh(&b());
                ASSERT_NE(card(), nullptr);
                EXPECT_TRUE(w.frames_until([&] {
                    hub_templates_previews_poll(&b().templates);
                    return card()->texture_load == nullptr;
                }));
            } else {
                if (first) {
                    ASSERT_EQ(hub_projects_register(&b(), fs::path(file).parent_path().c_str(), nullptr),
                              HUB_REGISTER_ADDED);
                    project = b().project_count - 1;
                } else {
                    hub_projects_refresh(&b());
                }
                EXPECT_TRUE(settled(project));
            }
            first = false;
        };
        auto refusal = [&] { return c.template_card ? card()->preview_refused : b().projects[project].preview_refused; };
        LogSince log;
        u32 before = probe();
        for (int i = 0; i < 3; i++) build();
        ASSERT_FALSE(HasFatalFailure());
        u32 after = probe();
        EXPECT_EQ(after - before - 1, refused ? 1u : 3u) << "decodes in three builds";
        EXPECT_EQ(refusal(), refused ? state : 0u);
        auto when = fs::last_write_time(file);
        if (c.change == Change::Size) {
            auto size = fs::file_size(file);
            write_text(file, picture_of(c.picture, true));
            fs::last_write_time(file, when);
            ASSERT_NE(fs::file_size(file), size);
        } else if (c.change == Change::Time) {
            fs::last_write_time(file, when + std::chrono::milliseconds(1));
        }
        for (int i = 0; i < 2; i++) build();
        ASSERT_FALSE(HasFatalFailure());
        u32 last = probe();
        u32 again = refused ? (c.change == Change::None ? 0u : 1u) : 2u;
        EXPECT_EQ(last - after - 1, again) << "decodes in two builds after the change";
        EXPECT_EQ(refusal(), refused ? state : 0u);
        if (c.template_card) EXPECT_EQ(card()->texture.id, 0u);
        else EXPECT_EQ(b().projects[project].preview.id, 0u);
        std::string what = c.template_card ? "template" : "project";
        EXPECT_EQ(lines_with(log.text(), what + " preview not shown: " + file), refused ? 1u : 0u) << log.text();
        // Gone before the next row, so its cards build without this one.
        if (c.template_card) fs::remove_all(engine + "/templates/" + name);
        else hub_projects_remove(&b(), project);
    }
}
