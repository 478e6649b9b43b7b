/*
 * Checks glyph lookup, pair kerning and line metrics on small font indexes made in memory, so no
 * font file is needed. A test fills an IndexSpec, build_index lays it out as a UIFontBlobAsset
 * through the test's arena, and the ui_font functions read that blob. The TestArena has to outlive
 * the pointers taken from the blob.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/font/font_index.h"
#include "engine/font/font_test_util.h"

// An index built in memory: glyphs, classes, one matrix and exceptions.
struct IndexSpec {
    std::vector<u32> codepoints;
    std::vector<std::pair<u16, u16>> classes; // per glyph: class1, class2
    u16 class1_count = 0, class2_count = 0;
    // One entry more than class1_count: the matrix entries of first class c run from rows[c] up to
    // but not including rows[c + 1].
    std::vector<u32> rows;
    std::vector<MsdfKernMatrixEntry> matrix;
    std::vector<MsdfKernException> exceptions;
    UIFontMetrics metrics = {1, 1.2f, 0.9f, -0.3f, {0, 0}};
};

static UIFontBlobAsset *build_index(const IndexSpec &s, TestArena &mem) {
    BlobBuilder b;
    blob_builder_begin(&b, mem.arena, 0);
    UIFontBlobAsset *root = (UIFontBlobAsset *)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8);
    root->metrics = s.metrics;
    root->kern_scale = 0.5f;
    root->kern_class1_count = s.class1_count;
    root->kern_class2_count = s.class2_count;
    MsdfGlyph *g = (MsdfGlyph *)blob_builder_array(&b, &root->glyphs, (u32)s.codepoints.size(), 52, 4,
                                                   reflect_typehash("MsdfGlyph"));
    // Code points are stored in the order given, without sorting, so a spec lists them ascending
    // as the runtime's own index does. Glyphs beyond the end of classes get none assigned.
    for (size_t i = 0; i < s.codepoints.size(); i++) {
        g[i].codepoint = s.codepoints[i];
        if (i < s.classes.size()) {
            g[i].kern_class1 = s.classes[i].first;
            g[i].kern_class2 = s.classes[i].second;
        }
    }
    u32 *rows = (u32 *)blob_builder_array(&b, &root->kern_row_offset, (u32)s.rows.size(), 4, 4, reflect_typehash("u32"));
    for (size_t i = 0; i < s.rows.size(); i++) rows[i] = s.rows[i];
    auto *m = (MsdfKernMatrixEntry *)blob_builder_array(&b, &root->kern_matrix, (u32)s.matrix.size(), 4, 4,
                                                        reflect_typehash("MsdfKernMatrixEntry"));
    for (size_t i = 0; i < s.matrix.size(); i++) m[i] = s.matrix[i];
    auto *e = (MsdfKernException *)blob_builder_array(&b, &root->kern_exceptions, (u32)s.exceptions.size(), 8, 4,
                                                      reflect_typehash("MsdfKernException"));
    for (size_t i = 0; i < s.exceptions.size(); i++) e[i] = s.exceptions[i];
    // The header takes the final size, so it is filled after the last array has been added.
    blob_asset_header_fill(&root->header, blob_builder_size(&b), reflect_typehash("UIFontBlobAsset"));
    return (UIFontBlobAsset *)blob_builder_finish(&b);
}

TEST(FontIndex, FindsGlyphsByUnsignedCodePoint) {
    TestArena mem;
    IndexSpec s;
    s.codepoints = {0x20, 'A', 'V', 0xFFFD, 0x1F600, 0x10FFFF};
    UIFontBlobAsset *f = build_index(s, mem);
    for (u32 cp : s.codepoints) {
        const MsdfGlyph *g = ui_font_find_glyph(f, cp);
        ASSERT_NE(g, nullptr) << cp;
        EXPECT_EQ(g->codepoint, cp);
    }
    // 0x110000 is one past the largest Unicode code point, which is in the index; the last two
    // values would be negative as signed numbers.
    for (u32 cp : {0u, 0x21u, 0xFFFFu, 0x110000u, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_EQ(ui_font_find_glyph(f, cp), nullptr) << cp;

    IndexSpec none;
    UIFontBlobAsset *empty = build_index(none, mem);
    EXPECT_EQ(ui_font_find_glyph(empty, 'A'), nullptr);
    EXPECT_EQ(ui_font_glyph_count(empty), 0u);
    EXPECT_TRUE(ui_font_index_arrays_valid(empty, empty->header.asset_size));
}

TEST(FontIndex, KerningTakesExceptionsBeforeTheClassMatrix) {
    TestArena mem;
    IndexSpec s;
    // Glyphs 0..4; classes 1..2 as first glyph, 1..2 as second.
    s.codepoints = {'A', 'T', 'V', 'o', 'x'};
    s.classes = {{1, 2}, {2, 1}, {1, 2}, {0, 1}, {5, 1}};
    s.class1_count = 3;
    s.class2_count = 3;
    s.rows = {0, 0, 2, 3};
    s.matrix = {{1, 40}, {2, -80}, {1, -100}}; // row 1: (1, 40) (2, -80); row 2: (1, -100)
    // The key holds the first glyph's index in the upper 16 bits and the second's in the lower 16.
    s.exceptions = {{0u << 16 | 2u, 0, 0}, {2u << 16 | 3u, -20, 0}};
    UIFontBlobAsset *f = build_index(s, mem);
    // A BlobPtr offset counts from the field itself, not from the start of the blob.
    const MsdfGlyph *g = (const MsdfGlyph *)((const u8 *)&f->glyphs + f->glyphs.offset);
    // Expected values are the stored ones times the kern_scale of 0.5. A before T is class 1 with
    // class 1, so 40 gives 20. V before o has the same classes, but its exception of -20 wins and
    // gives -10.
    struct {
        u32 first, second;
        f32 em;
        const char *why;
    } cases[] = {
        {0, 1, 20.0f, "class 1 x class 1"},
        {0, 0, -40.0f, "class 1 x class 2"},
        {1, 3, -50.0f, "class 2 x class 1"},
        {1, 0, 0.0f, "no entry in row 2 for class 2"},
        {0, 2, 0.0f, "an exception of 0 beats the matrix's -80"},
        {2, 3, -10.0f, "exception"},
        {3, 1, 0.0f, "first glyph without class"},
        {4, 1, 0.0f, "first class not below the class count"},
    };
    for (auto &c : cases) EXPECT_EQ(ui_font_kerning(f, &g[c.first], &g[c.second]), c.em) << c.why;

    IndexSpec plain;
    plain.codepoints = {'A', 'B'};
    UIFontBlobAsset *none = build_index(plain, mem);
    const MsdfGlyph *a = ui_font_find_glyph(none, 'A'), *bb = ui_font_find_glyph(none, 'B');
    EXPECT_EQ(ui_font_kerning(none, a, bb), 0.0f);
}

TEST(FontIndex, LineMetricsRoundEachPart) {
    TestArena mem;
    // In the first case ascent 9 and descent 3 leave 1 pixel of the 13-pixel line, and half goes
    // to each side, giving 9.5 and 3.5. In the third the rounded 10 and 3 add up to 13, more than
    // 1.2 * 10 = 12, and the line is 13.
    struct {
        f32 line_height, ascender, descender, size;
        f32 line, baseline, descent;
    } cases[] = {
        {1.3f, 0.9f, -0.3f, 10, 13, 9.5f, 3.5f},
        {1.2f, 0.9f, -0.3f, 10, 12, 9, 3},
        {1.2f, 0.95f, -0.25f, 10, 13, 10, 3}, // 9.5 and 2.5 round away from zero
        {1.0f, 0.8f, -0.2f, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        IndexSpec s;
        s.metrics = {1, c.line_height, c.ascender, c.descender, {0, 0}};
        UIFontBlobAsset *f = build_index(s, mem);
        // Starting at -1 exposes an output that was never written, even where 0 is expected.
        f32 baseline = -1, descent = -1;
        EXPECT_EQ(ui_font_line_metrics(f, c.size, &baseline, &descent), c.line) << c.line_height << " " << c.ascender;
        EXPECT_EQ(baseline, c.baseline);
        EXPECT_EQ(descent, c.descent);
    }
}
