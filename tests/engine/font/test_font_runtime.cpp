/*
 * Checks the run-time font builder: the index made from a TrueType or CFF file, the glyph queue,
 * the placement of distance field cells in atlas pages, and the cache files read on the next
 * start. The usual path is create_on_lane, then request_text to queue glyphs, then run_frames to
 * generate them on several lanes and place them on lane 0. Enough idle frames after the last glyph
 * make the runtime write its cache, and a second runtime with the same bytes and folder shows what
 * was taken from it. Tests that need an installed font skip without it.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/font/font_runtime.h"
#include "engine/font/font_test_util.h"
#include "lib/lanes.h"
#include "lib/reflect.h"
#include "support/test_util.h"

#include <stb/stb_truetype.h>

static const char *DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

static std::string dejavu_bytes() { return read_file(DEJAVU); }

// A macro and not a function, because GTEST_SKIP has to return from the test body itself.
#define REQUIRE_DEJAVU(bytes)                                                      \
    do {                                                                           \
        if ((bytes).empty()) GTEST_SKIP() << "DejaVu Sans is not installed";       \
    } while (0)

// The key is a hash of the whole file and also appears in the names of the cache files, so the
// tests build the paths from it.
static u64 key_of(const std::string &bytes) { return reflect_name_hash_n(bytes.data(), bytes.size()); }

static FontRuntime *create(const std::string &bytes, const char *cache) {
    return font_runtime_create_ttf((const u8 *)bytes.data(), (u32)bytes.size(), cache, key_of(bytes));
}

// Glyphs are addressed by their position in rt->glyphs, found by subtracting pointers, so the
// index from font_runtime_get must share that array. A missing code point fails the test and
// yields glyph 0, which keeps the caller running.
static u32 glyph_of(FontRuntime *rt, u32 codepoint) {
    const MsdfGlyph *g = ui_font_find_glyph(font_runtime_get(rt), codepoint);
    EXPECT_NE(g, nullptr) << codepoint;
    return g ? (u32)(g - rt->glyphs) : 0;
}

// Takes each byte as one code point, so the text has to be ASCII.
static void request_text(FontRuntime *rt, const char *text) {
    for (const char *c = text; *c; c++) font_runtime_request_glyph(rt, glyph_of(rt, (u8)*c));
}

// The frame as the UI runs it: every lane generates, lane 0 places.
static u32 run_frames(FontRuntime *rt, u32 lanes, u32 frames) {
    // Only lane 0 writes this, so the lanes need no lock for it.
    u32 placed = 0;
    test_run_lanes(lanes, [&](u32 lane) {
        for (u32 f = 0; f < frames; f++) {
            font_runtime_generate_batch(rt);
            if (lane == 0) placed += font_runtime_upload_batch(rt);
        }
    });
    return placed;
}

// Creation and everything else that needs a thread context runs on lane 0.
static FontRuntime *create_on_lane(const std::string &bytes, const char *cache) {
    FontRuntime *rt = nullptr;
    test_run_lanes(1, [&](u32) { rt = create(bytes, cache); });
    return rt;
}

static const char *TEXT = "Hello, world! AVA";

TEST(FontRuntime, GeneratesOnFourLanesAndDrawsFromTheCacheOnTheNextStart) {
    std::string bytes = dejavu_bytes();
    REQUIRE_DEJAVU(bytes);
    TempDir dir;
    FontRuntime *rt = create_on_lane(bytes, dir.path.c_str());
    ASSERT_NE(rt, nullptr);
    ASSERT_GT(rt->glyph_count, 3000u);
    request_text(rt, TEXT);
    request_text(rt, TEXT); // a second request of a queued glyph changes nothing
    EXPECT_EQ(rt->queue_count, 12u); // H e l o , space w r d ! A V
    EXPECT_EQ(run_frames(rt, 4, 3), 11u); // all but the space, in the first frame
    EXPECT_EQ(rt->generated, 12u);

    u32 space = glyph_of(rt, ' ');
    EXPECT_EQ(rt->requested[space], FONT_GLYPH_DONE);
    EXPECT_EQ(rt->glyphs[space].resident, 0u);
    EXPECT_GT(rt->glyphs[space].advance, 0.2f);
    for (const char *c = "HelowrdAV,!"; *c; c++) {
        const MsdfGlyph &g = rt->glyphs[glyph_of(rt, (u8)*c)];
        SCOPED_TRACE(*c);
        EXPECT_EQ(g.resident, 1u);
        EXPECT_EQ(g.page, 0u);
        EXPECT_LT(g.plane_left, g.plane_right);
        EXPECT_LT(g.plane_bottom, g.plane_top);
        // Within its own 64-pixel cell.
        f32 cell_x = (f32)((u32)g.atlas_left / 64 * 64), cell_y = (f32)((u32)g.atlas_bottom / 64 * 64);
        // The quad's edges sit on texel centres, half a pixel in from the cell's corner.
        EXPECT_EQ(g.atlas_left, cell_x + 0.5f);
        EXPECT_EQ(g.atlas_bottom, cell_y + 0.5f);
        EXPECT_LE(g.atlas_right, cell_x + 64);
        EXPECT_LE(g.atlas_top, cell_y + 64);
    }
    // A capital H's quad spans the cap height and the distance range
    // (12 pixels at 32 pixels per em).
    const MsdfGlyph &h = rt->glyphs[glyph_of(rt, 'H')];
    EXPECT_NEAR(h.plane_top - h.plane_bottom, 0.729 + 12.0 / 32, 0.05);

    // Nothing is written before 60 frames without new glyphs (two have passed).
    std::string index_path = dir.join("font_" + std::to_string(key_of(bytes)) + ".jxa");
    std::string page_path = dir.join("font_" + std::to_string(key_of(bytes)) + ".p000.jxa");
    // These bring the idle count from 2 to 59; the single frame after them is the 60th and writes
    // both files.
    run_frames(rt, 4, 57);
    EXPECT_TRUE(read_file(index_path).empty());
    run_frames(rt, 4, 1);
    EXPECT_EQ(read_file(index_path).size(), (size_t)rt->index_size);
    EXPECT_EQ(read_file(page_path).size(), (size_t)FONT_PAGE_BLOB_BYTES);

    FontRuntime *again = create_on_lane(bytes, dir.path.c_str());
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->glyph_count, rt->glyph_count);
    EXPECT_EQ(memcmp(again->glyphs, rt->glyphs, sizeof(MsdfGlyph) * rt->glyph_count), 0);
    ASSERT_NE(again->page_pixels[0], nullptr);
    EXPECT_EQ(memcmp(again->page_pixels[0], rt->page_pixels[0], FONT_PAGE_BYTES), 0);
    request_text(again, TEXT);
    EXPECT_EQ(again->queue_count, 1u); // the space was not stored as generated: drawn nothing either way
    run_frames(again, 4, 2);
    EXPECT_LE(again->generated, 1u);
    // The next free cell is the same after loading, so new glyphs go behind the stored ones and
    // not over them.
    EXPECT_EQ(again->next_cell, rt->next_cell);
}

// A folder with the cache of TEXT written; the runtime that wrote it.
static FontRuntime *warm_cache(const std::string &bytes, const TempDir &dir) {
    FontRuntime *rt = create_on_lane(bytes, dir.path.c_str());
    request_text(rt, TEXT);
    // One frame places the glyphs and 60 idle ones bring on the write, so 62 leaves one to spare.
    run_frames(rt, 2, 62);
    return rt;
}

static void damage(const std::string &path, const std::function<void(std::string &)> &change) {
    std::string data = read_file(path);
    change(data);
    write_file(path, data);
}

TEST(FontRuntime, DamagedOrForeignCacheIsRebuilt) {
    std::string bytes = dejavu_bytes();
    REQUIRE_DEJAVU(bytes);
    // Each change spoils the index file in a different way. Byte 3 of the size field is its
    // highest on a little-endian machine, so 0x70 there claims at least 0x70000000 bytes, far more
    // than the file has.
    struct Case {
        const char *what;
        std::function<void(std::string &)> change;
    } cases[] = {
        {"older version", [](std::string &d) { d[offsetof(BlobAssetHeader, version)] = 22; }},
        {"cut short", [](std::string &d) { d.resize(d.size() - 100); }},
        {"not a blob", [](std::string &d) { d[0] = 'X'; }},
        {"glyph array of another type",
         [](std::string &d) { d[offsetof(UIFontBlobAsset, glyphs) + offsetof(BlobPtr, typehash)] ^= 1; }},
        {"glyph array past the end",
         [](std::string &d) { d[offsetof(UIFontBlobAsset, glyphs) + offsetof(BlobPtr, size) + 3] = 0x70; }},
        {"glyph on a page the font does not have",
         [](std::string &d) {
             // Every resident glyph moved to page 900.
             UIFontBlobAsset *f = (UIFontBlobAsset *)d.data();
             MsdfGlyph *g = (MsdfGlyph *)((u8 *)&f->glyphs + f->glyphs.offset);
             // size counts bytes, so dividing by the 52 bytes of a glyph gives the number of
             // glyphs. A page 900 would need more than 900 * 256 = 230400 of them.
             for (u32 i = 0; i < f->glyphs.size / 52; i++)
                 if (g[i].resident) g[i].page = 900;
         }},
        {"empty file", [](std::string &d) { d.clear(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        warm_cache(bytes, dir);
        std::string index_path = dir.join("font_" + std::to_string(key_of(bytes)) + ".jxa");
        damage(index_path, c.change);
        FontRuntime *rt = create_on_lane(bytes, dir.path.c_str());
        ASSERT_NE(rt, nullptr);
        // A damaged index is dropped as a whole: the first cell is free again and H has no place.
        EXPECT_EQ(rt->next_cell, 0u);
        EXPECT_EQ(rt->glyphs[glyph_of(rt, 'H')].resident, 0u);
        // Generated again, and the rewritten cache is taken by the next start.
        request_text(rt, TEXT);
        run_frames(rt, 2, 62);
        FontRuntime *next = create_on_lane(bytes, dir.path.c_str());
        EXPECT_EQ(next->glyphs[glyph_of(next, 'H')].resident, 1u);
        EXPECT_NE(next->page_pixels[0], nullptr);
    }
}

TEST(FontRuntime, PageFileOneByteShortIsSkipped) {
    std::string bytes = dejavu_bytes();
    REQUIRE_DEJAVU(bytes);
    TempDir dir;
    warm_cache(bytes, dir);
    damage(dir.join("font_" + std::to_string(key_of(bytes)) + ".p000.jxa"), [](std::string &d) { d.pop_back(); });
    FontRuntime *rt = create_on_lane(bytes, dir.path.c_str());
    EXPECT_EQ(rt->glyphs[glyph_of(rt, 'H')].resident, 1u); // the index is taken
    EXPECT_EQ(rt->page_pixels[0], nullptr);                // the page is not
    EXPECT_EQ(font_runtime_page_texture(rt, 0).id, 0u);
    request_text(rt, TEXT);
    EXPECT_EQ(rt->queue_count, 1u); // only the space: placed glyphs are not generated again
}

// A page file is used when it is a blob whose pixels read as exactly one
// page of bytes inside the file; nothing else in its header matters.
TEST(FontRuntime, PageFileIsTakenOnlyWithOnePageOfPixels) {
    std::string bytes = dejavu_bytes();
    REQUIRE_DEJAVU(bytes);
    // The cases work on raw bytes and reach the BlobPtr fields by their offset in the file. For
    // pixels past the end, flipping the lowest bit of an even offset adds 1, so a page that
    // reached the end of the file now runs one byte over.
    const u64 pixels = offsetof(UIFontPageBlobAsset, pixels);
    struct Case {
        const char *what;
        std::function<void(std::string &)> change;
        bool taken;
    } cases[] = {
        {"as written", [](std::string &) {}, true},
        {"size field of the header off", [](std::string &d) { d[offsetof(BlobAssetHeader, asset_size)] ^= 1; }, true},
        {"not a blob", [](std::string &d) { d[0] = 'X'; }, false},
        {"pixels of another type", [&](std::string &d) { d[pixels + offsetof(BlobPtr, typehash)] ^= 1; }, false},
        {"pixels one byte fewer than a page",
         [&](std::string &d) {
             // A count one too small still lies inside the file and is refused all the same: the
             // size has to match exactly.
             u32 size = FONT_PAGE_BYTES - 1;
             memcpy(&d[pixels + offsetof(BlobPtr, size)], &size, 4);
         },
         false},
        {"pixels past the end", [&](std::string &d) { d[pixels + offsetof(BlobPtr, offset)] ^= 1; }, false},
        {"cut short", [](std::string &d) { d.pop_back(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        warm_cache(bytes, dir);
        damage(dir.join("font_" + std::to_string(key_of(bytes)) + ".p000.jxa"), c.change);
        FontRuntime *rt = create_on_lane(bytes, dir.path.c_str());
        ASSERT_NE(rt, nullptr);
        EXPECT_EQ(rt->glyphs[glyph_of(rt, 'H')].resident, 1u); // the index is taken either way
        EXPECT_EQ(rt->page_pixels[0] != nullptr, c.taken);
    }
}

TEST(FontRuntime, CellsFillPagesRowByRowFromTheTop) {
    std::string bytes = dejavu_bytes();
    REQUIRE_DEJAVU(bytes);
    FontRuntime *rt = create_on_lane(bytes, nullptr);
    // 260 glyphs with outlines, in request order.
    std::vector<u32> order;
    for (u32 cp = 'A'; order.size() < 260 && cp < 0x3000; cp++) {
        const MsdfGlyph *g = ui_font_find_glyph(rt->index, cp);
        // The no-break space and the soft hyphen are left out, since the test wants glyphs with
        // outlines.
        if (!g || cp == 0xA0 || cp == 0xAD) continue;
        order.push_back((u32)(g - rt->glyphs));
        font_runtime_request_glyph(rt, order.back());
    }
    // One frame takes at most 64 glyphs, so 260 need five frames; six leaves one to spare.
    run_frames(rt, 4, 6);
    std::vector<const MsdfGlyph *> placed;
    // Walking in request order gives cell order, even though four lanes generate at the same time.
    for (u32 i : order)
        if (rt->glyphs[i].resident) placed.push_back(&rt->glyphs[i]);
    ASSERT_GE(placed.size(), 257u);
    // A page has 16 by 16 cells of 64 pixels, and y counts up from the bottom. The nth glyph takes
    // cell n - 1: for 17 that is 16, so page 16 / 256 = 0, column 16 % 16 = 0, row 1 and y = 960 -
    // 64 = 896. Cell 256 opens page 1.
    struct {
        u32 nth, page;
        f32 x, y;
    } cells[] = {{1, 0, 0, 960}, {16, 0, 960, 960}, {17, 0, 0, 896}, {256, 0, 960, 0}, {257, 1, 0, 960}};
    for (auto &c : cells) {
        SCOPED_TRACE(c.nth);
        EXPECT_EQ(placed[c.nth - 1]->page, c.page);
        EXPECT_EQ(placed[c.nth - 1]->atlas_left, c.x + 0.5f);
        EXPECT_EQ(placed[c.nth - 1]->atlas_bottom, c.y + 0.5f);
    }
}

TEST(FontRuntime, QueueHoldsEachGlyphOnceAndAtMost4096) {
    std::string bytes = dejavu_bytes();
    REQUIRE_DEJAVU(bytes);
    FontRuntime *rt = create_on_lane(bytes, nullptr);
    ASSERT_GT(rt->glyph_count, 5000u);
    for (int i = 0; i < 100; i++) font_runtime_request_glyph(rt, 7);
    EXPECT_EQ(rt->queue_count, 1u);
    // Glyph 7 is already queued, so glyphs 0 to 4095 fill the 4096 places and those from 4096 on
    // are refused.
    for (u32 g = 0; g < 5000; g++) font_runtime_request_glyph(rt, g);
    EXPECT_EQ(rt->queue_count, FONT_RUNTIME_QUEUE_MAX);
    EXPECT_EQ(rt->requested[4999], FONT_GLYPH_NOT_REQUESTED); // refused, asked again later
    font_runtime_request_glyph(rt, rt->glyph_count); // past the end: ignored
    run_frames(rt, 4, 1);
    EXPECT_EQ(rt->queue_count, FONT_RUNTIME_QUEUE_MAX - FONT_RUNTIME_BATCH_MAX);
    // The frame finished glyphs 0 to 63, which are not queued again. Glyphs 64 to 4095 still wait,
    // so the 64 free places go to 4096 to 4159. The waiting entries move to the front after a
    // batch, which puts 4096 + 63 in the last slot.
    for (u32 g = 0; g < 5000; g++) font_runtime_request_glyph(rt, g);
    EXPECT_EQ(rt->queue_count, FONT_RUNTIME_QUEUE_MAX);
    EXPECT_EQ(rt->queue[FONT_RUNTIME_QUEUE_MAX - 1], 4096u + 63u);
}

TEST(FontRuntime, RefusesBytesThatAreNoFont) {
    std::string junk(4096, 'x');
    FontRuntime *rt = create_on_lane(junk, nullptr);
    EXPECT_EQ(rt, nullptr);
}

TEST(FontRuntime, PagePathsHaveAtLeastThreeDigits) {
    // A bare runtime is enough here, because the path is built from base_path and the page number.
    FontRuntime rt = {};
    strcpy(rt.base_path, "cache/font_42");
    struct {
        u32 page;
        const char *path;
    } cases[] = {{0, "cache/font_42.p000.jxa"},
                 {7, "cache/font_42.p007.jxa"},
                 {42, "cache/font_42.p042.jxa"},
                 {123, "cache/font_42.p123.jxa"},
                 {1234, "cache/font_42.p1234.jxa"}};
    for (auto &c : cases) {
        char out[600];
        font_runtime_page_path(&rt, c.page, out, sizeof out);
        EXPECT_STREQ(out, c.path);
    }
}

TEST(FontRuntime, IndexHoldsEveryMappedCodePointOnceInOrder) {
    std::string bytes = dejavu_bytes();
    REQUIRE_DEJAVU(bytes);
    FontRuntime *rt = create_on_lane(bytes, nullptr);
    ASSERT_NE(rt, nullptr);
    // Strictly rising code points show both the order and that none appears twice.
    for (u32 i = 1; i < rt->glyph_count; i++) ASSERT_LT(rt->glyphs[i - 1].codepoint, rt->glyphs[i].codepoint) << i;
    EXPECT_NE(ui_font_find_glyph(rt->index, 0xFFFD), nullptr);
    EXPECT_EQ(ui_font_find_glyph(rt->index, 0xFFFF), nullptr); // the format 4 end marker
    // Rounded up so that every glyph could have a cell, 256 to a page: 257 glyphs need 2 pages.
    EXPECT_EQ(rt->page_count, (rt->glyph_count + 255) / 256);
    const UIFontBlobAsset *f = rt->index;
    EXPECT_EQ(f->atlas.distance_range, 12.0f);
    EXPECT_EQ(f->atlas.em_pixels, 32.0f);
    EXPECT_EQ(f->atlas.width, 1024.0f);
    EXPECT_EQ(f->metrics.em_size, 1.0f);
    EXPECT_NEAR(f->metrics.ascender, 0.928f, 0.01f);
    EXPECT_TRUE(ui_font_index_arrays_valid(f, f->header.asset_size));
    // Every array names its element type, the empty page paths included.
    struct {
        const BlobPtr *array;
        u32 type_size;
        const char *type;
    } arrays[] = {{&f->glyphs, 52, "MsdfGlyph"},
                  {&f->kern_row_offset, 4, "u32"},
                  {&f->kern_matrix, 4, "MsdfKernMatrixEntry"},
                  {&f->kern_exceptions, 8, "MsdfKernException"},
                  {&f->page_paths, 8, "StringBlob"}};
    for (auto &a : arrays) {
        EXPECT_EQ(a.array->type_size, a.type_size) << a.type;
        EXPECT_EQ(a.array->typehash, reflect_typehash(a.type)) << a.type;
    }
    EXPECT_EQ(f->page_paths.size, 0u);
    // Pair kerning as the font file gives it, read independently.
    stbtt_fontinfo info;
    // stb_truetype keeps a pointer to the bytes and makes no copy, so they have to stay alive
    // while info is used.
    ASSERT_TRUE(stbtt_InitFont(&info, (const u8 *)bytes.data(), 0));
    const char *text = "AVATAR Type, LT Yo. Wave!";
    int kerned = 0;
    for (const char *c = text; c[1]; c++) {
        const MsdfGlyph *g = ui_font_find_glyph(f, (u8)c[0]), *n = ui_font_find_glyph(f, (u8)c[1]);
        // The advance comes in font units, and DejaVu Sans has 2048 of them to the em.
        f32 expected = stbtt_GetCodepointKernAdvance(&info, c[0], c[1]) / 2048.0f;
        EXPECT_NEAR(ui_font_kerning(f, g, n), expected, 1e-6) << c[0] << c[1];
        kerned += expected != 0;
    }
    // Guards against a pass in which every pair had a kerning of 0.
    EXPECT_GT(kerned, 3);
}

TEST(FontRuntime, UnitsPerEmOfZeroCountsAsOne) {
    std::string bytes = dejavu_bytes();
    REQUIRE_DEJAVU(bytes);
    // "head" is found through the table directory.
    u32 tables = (u8)bytes[4] << 8 | (u8)bytes[5];
    for (u32 i = 0; i < tables; i++) {
        const char *rec = bytes.data() + 12 + 16 * i;
        if (memcmp(rec, "head", 4) != 0) continue;
        u32 off = (u32)(u8)rec[8] << 24 | (u32)(u8)rec[9] << 16 | (u32)(u8)rec[10] << 8 | (u8)rec[11];
        // Bytes 18 and 19 of the head table hold unitsPerEm.
        bytes[off + 18] = bytes[off + 19] = 0;
    }
    FontRuntime *rt = create_on_lane(bytes, nullptr);
    ASSERT_NE(rt, nullptr);
    // Both scales come out as 1 instead of a division by zero, while em_size stays 0.
    EXPECT_EQ(rt->factor, 1.0);
    EXPECT_EQ(rt->index->metrics.em_size, 0.0f);
    EXPECT_EQ(rt->index->kern_scale, 1.0f);
}

// The runtime keeps a copy of the file in its own arena: a file too large
// for it is refused with a log line, and one that fits is still taken.
TEST(FontRuntime, RefusesAFileTooLargeToKeep) {
    std::string bytes = dejavu_bytes();
    REQUIRE_DEJAVU(bytes);
    struct Case {
        u64 size;
        bool taken;
    };
    const Case cases[] = {{JX_MIB(64), false}, {JX_MIB(64) + 1, false}, {JX_MIB(40), true}};
    for (const Case &c : cases) {
        std::string padded = bytes;
        // Zeros after the end leave the table directory and its offsets unchanged, so the file
        // still reads as a font and its size alone decides.
        padded.resize(c.size, '\0');
        LogSince log;
        FontRuntime *rt = create_on_lane(padded, nullptr);
        EXPECT_EQ(rt != nullptr, c.taken) << c.size;
        if (!c.taken) {
            EXPECT_TRUE(log.has("font refused")) << log.text();
        }
        // Destroying the arena releases the runtime's large copy of the file before the next case.
        if (rt) arena_destroy(rt->arena);
    }
}

// A font with CFF outlines (cubic curves) builds and draws like a TrueType one.
TEST(FontRuntime, CffFontGeneratesGlyphsThatDraw) {
    std::string bytes = read_file("/usr/share/fonts/opentype/inter/InterDisplay-Medium.otf");
    if (bytes.empty()) GTEST_SKIP() << "Inter Display is not installed";
    TempDir dir;
    FontRuntime *rt = create_on_lane(bytes, dir.path.c_str());
    ASSERT_NE(rt, nullptr);
    ASSERT_GT(rt->glyph_count, 1000u);
    request_text(rt, "Hag&");
    EXPECT_EQ(run_frames(rt, 4, 2), 4u);
    for (const char *c = "Hag&"; *c; c++) {
        const MsdfGlyph &g = rt->glyphs[glyph_of(rt, (u8)*c)];
        SCOPED_TRACE(*c);
        ASSERT_EQ(g.resident, 1u);
        ASSERT_NE(rt->page_pixels[g.page], nullptr);
        // The cell holds texels inside the glyph and outside it.
        u32 x0 = (u32)g.atlas_left, y0 = (u32)g.atlas_bottom, x1 = (u32)g.atlas_right, y1 = (u32)g.atlas_top;
        u32 inside = 0, outside = 0;
        // Both bounds are inclusive: the edges lie on texel centres, so cutting off the fraction
        // names the first and last texel of the quad.
        for (u32 y = y0; y <= y1; y++)
            for (u32 x = x0; x <= x1; x++) {
                const u8 *p = rt->page_pixels[g.page] + (size_t)y * 4096 + x * 4;
                // The median of the three channels carries the distance, and values above 127
                // count as inside. For 200, 90 and 140 it is max(90, min(200, 140)) = 140, so
                // inside.
                u8 m = std::max(std::min(p[0], p[1]), std::min(std::max(p[0], p[1]), p[2]));
                (m > 127 ? inside : outside)++;
            }
        u32 area = (x1 - x0 + 1) * (y1 - y0 + 1);
        // Asking for a tenth on each side rules out a blank cell as well as a filled one.
        EXPECT_GT(inside, area / 10);
        EXPECT_GT(outside, area / 10);
    }
    const MsdfGlyph &h = rt->glyphs[glyph_of(rt, 'H')];
    EXPECT_NEAR(h.plane_top - h.plane_bottom, 0.727 + 12.0 / 32, 0.05);
}
