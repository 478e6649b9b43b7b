// Table lookup, line metrics and pair kerning from synthetic and real fonts.
#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include <stb/stb_truetype.h>

#include "engine/font/font_opentype.h"
#include "engine/font/font_test_util.h"
#include "support/test_util.h"
#include "lib/thread_context.h"

// What the font index gives for two list entries: exceptions first, then
// the class matrix.
static i32 kern_lookup(const OtfKerning &k, u32 e1, u32 e2, bool matrix_only = false) {
    u32 key = e1 << 16 | e2;
    const MsdfKernException *begin = k.exceptions, *end = k.exceptions + k.exception_count;
    const MsdfKernException *x =
        std::lower_bound(begin, end, key, [](const MsdfKernException &a, u32 v) { return a.pair < v; });
    if (!matrix_only && x != end && x->pair == key) return x->value;
    u32 c1 = k.class1[e1];
    if (c1 == 0 || c1 >= k.class1_count) return 0;
    for (u32 m = k.row_offsets[c1]; m < k.row_offsets[c1 + 1]; m++)
        if (k.matrix[m].class2 == k.class2[e2]) return k.matrix[m].value;
    return 0;
}

static void expect_sorted_unique(const OtfKerning &k, const char *name) {
    for (u32 i = 1; i < k.exception_count; i++) EXPECT_LT(k.exceptions[i - 1].pair, k.exceptions[i].pair) << name;
}

TEST(Opentype, FindsTablesWithinTheData) {
    Bytes font = build_font({{"hhea", table_hhea(800, -200, 90)}, {"maxp", table_maxp(5)}});
    OtfTable t;
    otf_find_table(&t, font.data(), (u32)font.size(), 0, otf_tag("maxp"));
    ASSERT_NE(t.data, nullptr);
    EXPECT_EQ(t.length, 6u);
    EXPECT_EQ(t.data[5], 5);
    EXPECT_NE(otf_table_offset(font.data(), (u32)font.size(), 0, otf_tag("hhea")), 0u);
    otf_find_table(&t, font.data(), (u32)font.size(), 0, otf_tag("GPOS"));
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(t.length, 0u);
    // A table that runs past the end is absent for the checked lookup.
    Bytes cut(font.begin(), font.end() - 3); // maxp is last, padded by 2
    otf_find_table(&t, cut.data(), (u32)cut.size(), 0, otf_tag("maxp"));
    EXPECT_EQ(t.data, nullptr);
    EXPECT_NE(otf_table_offset(cut.data(), (u32)cut.size(), 0, otf_tag("maxp")), 0u);
    // A font offset beyond the data gives no tables.
    otf_find_table(&t, font.data(), (u32)font.size(), (u32)font.size(), otf_tag("maxp"));
    EXPECT_EQ(t.data, nullptr);
}

TEST(Opentype, MetricsFromOs2OrHhea) {
    struct Case {
        const char *name;
        Bytes os2;
        OtfMetrics want;
    } cases[] = {
        {"typographic", table_os2(96, 0x80, 750, -250, 100, 900, 300), {750, -250, 100}},
        {"typographic, negative gap", table_os2(96, 0x80, 750, -250, -5, 900, 300), {750, -250, 0}},
        {"typographic bit without order: win", table_os2(96, 0x80, 100, 100, 0, 900, 300), {900, -300, 0}},
        {"win with hhea's extra gap", table_os2(78, 0, 750, -250, 100, 700, 200), {700, -200, 190}},
        {"win both zero: hhea", table_os2(78, 0x80, 100, 100, 0, 0, 0), {800, -200, 90}},
        {"77 bytes: ignored", table_os2(77, 0x80, 750, -250, 100, 900, 300), {800, -200, 90}},
        {"no OS/2", {}, {800, -200, 90}},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<std::string, Bytes>> tables = {{"hhea", table_hhea(800, -200, 90)}};
        if (!c.os2.empty()) tables.push_back({"OS/2", c.os2});
        Bytes font = build_font(tables);
        OtfMetrics m;
        otf_read_metrics(&m, font.data(), (u32)font.size(), 0);
        EXPECT_EQ(m.ascender, c.want.ascender) << c.name;
        EXPECT_EQ(m.descender, c.want.descender) << c.name;
        EXPECT_EQ(m.line_gap, c.want.line_gap) << c.name;
    }
    OtfMetrics m;
    otf_read_metrics(&m, nullptr, 0, 0);
    EXPECT_EQ(m.ascender, 0);
    EXPECT_EQ(m.line_gap, 0);
}

// Glyphs 1..6; classes: first 1,2 -> 1; 3,4 -> 2 (5, 6 class 0); second
// 3,4 -> 1; 5 -> 2; everything else 0.
static Bytes class_subtable(std::vector<i32> values) {
    return pair_pos_format2({1, 2, 3, 4, 5, 6}, {{1, 2, 1}, {3, 4, 2}}, {{3, 4, 1}, {5, 5, 2}}, 3, 3, values);
}
static const std::vector<i32> CLASS_VALUES = {0, 0, 0, /*c1 1*/ 0, -40, -20, /*c1 2*/ 10, 0, 30};

static i32 class_value(u32 g1, u32 g2) {
    u32 c1 = g1 == 1 || g1 == 2 ? 1 : g1 == 3 || g1 == 4 ? 2 : 0;
    u32 c2 = g2 == 3 || g2 == 4 ? 1 : g2 == 5 ? 2 : 0;
    return CLASS_VALUES[c1 * 3 + c2];
}

TEST(Opentype, KerningFromGposAndKernTables) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, Bytes>> tables;
        std::map<std::pair<u32, u32>, i32> overrides; // else the class values (or 0 without)
        bool classes;
        bool exceptions;
    } cases[] = {
        {"class subtable only",
         {{"GPOS", table_gpos({{"kern", {0}}}, {lookup_pair_pos({class_subtable(CLASS_VALUES)})})}},
         {},
         true,
         false},
        {"pairs before classes in one lookup: the pair wins",
         {{"GPOS", table_gpos({{"kern", {0}}}, {lookup_pair_pos({pair_pos_format1({{1, 3, -70}, {2, 6, 15}}),
                                                                  class_subtable(CLASS_VALUES)})})}},
         {{{1, 3}, -70}, {{2, 6}, 15}},
         true,
         true},
        {"two lookups add up; a zero sum overrides the matrix",
         {{"GPOS", table_gpos({{"kern", {0, 1}}}, {lookup_pair_pos({class_subtable(CLASS_VALUES)}),
                                                    lookup_pair_pos({pair_pos_format1({{1, 3, 40}, {3, 5, -30}, {6, 6, 5}})})})}},
         {{{1, 3}, 0}, {{3, 5}, 0}, {{6, 6}, 5}},
         true,
         true},
        {"lookups outside the kern feature are ignored",
         {{"GPOS", table_gpos({{"liga", {1}}, {"kern", {0}}}, {lookup_pair_pos({class_subtable(CLASS_VALUES)}),
                                                                lookup_pair_pos({pair_pos_format1({{1, 3, 99}})})})}},
         {},
         true,
         false},
        {"saturated sums",
         {{"GPOS", table_gpos({{"kern", {0, 1}}}, {lookup_pair_pos({pair_pos_format1({{1, 2, 20000}, {2, 1, -20000}})}),
                                                    lookup_pair_pos({pair_pos_format1({{1, 2, 20000}, {2, 1, -20000}})})})}},
         {{{1, 2}, 32767}, {{2, 1}, -32768}},
         false,
         true},
        {"no kern feature: the kern table",
         {{"GPOS", table_gpos({{"liga", {0}}}, {lookup_pair_pos({pair_pos_format1({{1, 2, -80}})})})},
          {"kern", table_kern({{1, 4, -25}, {4, 1, 12}, {2, 9, -5}})}},
         {{{1, 4}, -25}, {{4, 1}, 12}},
         false,
         true},
        {"GPOS kerning hides the kern table",
         {{"GPOS", table_gpos({{"kern", {0}}}, {lookup_pair_pos({pair_pos_format1({{1, 2, -80}})})})},
          {"kern", table_kern({{1, 4, -25}})}},
         {{{1, 2}, -80}},
         false,
         true},
        {"a pair the kern table lists twice keeps its first value",
         {{"kern", table_kern({{1, 4, -25}, {1, 4, -60}})}},
         {{{1, 4}, -25}},
         false,
         true},
    };
    // Glyph 1 appears twice; glyph 9 is not in the font (maxp says 7).
    const std::vector<u32> glyphs = {0, 1, 2, 3, 4, 5, 6, 1, 9};
    for (Case &c : cases) {
        TestArena t;
        c.tables.push_back({"maxp", table_maxp(7)});
        Bytes font = build_font(c.tables);
        OtfKerning k;
        otf_read_kerning(&k, font.data(), (u32)font.size(), glyphs.data(), (u32)glyphs.size(), t.alloc());
        EXPECT_EQ(k.class1_count != 0, c.classes) << c.name;
        if (c.classes) {
            EXPECT_EQ(k.class1_count, 4) << c.name;
            EXPECT_EQ(k.class2_count, 4) << c.name;
            EXPECT_EQ(k.row_offsets[0], 0u);
            EXPECT_EQ(k.row_offsets[1], 0u); // row 0 is always empty
        }
        expect_sorted_unique(k, c.name);
        // Exceptions are exactly the entry pairs the matrix alone gets wrong.
        i32 matrix_wrong = 0;
        for (u32 e1 = 0; e1 < glyphs.size(); e1++)
            for (u32 e2 = 0; e2 < glyphs.size(); e2++) {
                u32 g1 = glyphs[e1], g2 = glyphs[e2];
                auto it = c.overrides.find({g1, g2});
                i32 want = it != c.overrides.end() ? it->second : c.classes && g1 < 7 && g2 < 7 ? class_value(g1, g2) : 0;
                EXPECT_EQ(kern_lookup(k, e1, e2), want) << c.name << ": " << g1 << "," << g2;
                matrix_wrong += kern_lookup(k, e1, e2, true) != want;
            }
        EXPECT_EQ((i32)k.exception_count, matrix_wrong) << c.name;
        EXPECT_EQ(k.exception_count != 0, c.exceptions) << c.name;
    }
}

// Every cut and many damaged copies of a font read without touching bytes
// outside the data (the sanitizers watch), whatever they yield.
TEST(Opentype, DamagedFontsReadWithinTheData) {
    Bytes font = build_font({{"hhea", table_hhea(800, -200, 90)},
                             {"OS/2", table_os2(96, 0x80, 750, -250, 100, 900, 300)},
                             {"maxp", table_maxp(7)},
                             {"GPOS", table_gpos({{"kern", {0, 1}}}, {lookup_pair_pos({pair_pos_format1({{1, 3, -70}}),
                                                                                        class_subtable(CLASS_VALUES)}),
                                                                       lookup_pair_pos({pair_pos_format1({{1, 3, 40}})})})},
                             {"kern", table_kern({{1, 4, -25}})}});
    const std::vector<u32> glyphs = {0, 1, 2, 3, 4, 5, 6, 1};
    TestArena t;
    auto read = [&](const Bytes &b) {
        ArenaTemp tmp = arena_temp_begin(t.arena);
        // A copy of exactly the right size so that a read past it is caught.
        std::vector<u8> exact(b);
        OtfMetrics m;
        otf_read_metrics(&m, exact.data(), (u32)exact.size(), 0);
        OtfKerning k;
        otf_read_kerning(&k, exact.data(), (u32)exact.size(), glyphs.data(), (u32)glyphs.size(), t.alloc());
        for (u32 i = 0; i < k.matrix_count; i++) EXPECT_GT(k.matrix[i].class2, 0);
        expect_sorted_unique(k, "damaged");
        arena_temp_end(tmp);
    };
    for (size_t n = 0; n <= font.size(); n++) read(Bytes(font.begin(), font.begin() + n));
    u32 seed = 7;
    for (int i = 0; i < 3000; i++) {
        Bytes b = font;
        for (int j = 0; j < 4; j++) {
            seed = seed * 1664525u + 1013904223u;
            b[(seed >> 8) % b.size()] = (u8)(seed >> 3);
        }
        read(b);
    }
}

// The real font against the rasteriser library's own pair adjustment reader,
// over the printable ASCII letters.
TEST(Opentype, RealFontKerningAgreesWithReference) {
    std::ifstream f("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    Bytes font((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(font.empty());
    stbtt_fontinfo info;
    ASSERT_TRUE(stbtt_InitFont(&info, font.data(), 0));
    std::vector<u32> glyphs;
    for (u32 cp = 0x20; cp < 0x7F; cp++) glyphs.push_back((u32)stbtt_FindGlyphIndex(&info, (int)cp));
    TestArena t;
    OtfKerning k;
    otf_read_kerning(&k, font.data(), (u32)font.size(), glyphs.data(), (u32)glyphs.size(), t.alloc());
    int kerned = 0;
    for (u32 a = 0; a < glyphs.size(); a++)
        for (u32 b = 0; b < glyphs.size(); b++) {
            i32 want = stbtt_GetGlyphKernAdvance(&info, (int)glyphs[a], (int)glyphs[b]);
            EXPECT_EQ(kern_lookup(k, a, b), want) << (char)(0x20 + a) << (char)(0x20 + b);
            kerned += want != 0;
        }
    EXPECT_GT(kerned, 100);
    OtfMetrics m;
    otf_read_metrics(&m, font.data(), (u32)font.size(), 0);
    int asc, desc, gap;
    stbtt_GetFontVMetrics(&info, &asc, &desc, &gap);
    EXPECT_EQ(m.ascender - m.descender + m.line_gap, asc - desc + gap);
}

// A kerning table that names class-pair subtables from hundreds of lookups
// over a large glyph list is read within a budget: the reading stops with a
// warning instead of running for seconds.
TEST(Opentype, CostlyKerningTablesStopAtTheirBudget) {
    std::vector<Bytes> lookups;
    GposFeature kern = {"kern", {}};
    for (u32 i = 0; i < 800; i++) {
        lookups.push_back(lookup_pair_pos({class_subtable(CLASS_VALUES)}));
        kern.lookups.push_back(i);
    }
    Bytes font = build_font({{"maxp", table_maxp(65000)}, {"GPOS", table_gpos({kern}, lookups)}});
    std::vector<u32> glyphs(60000);
    for (u32 i = 0; i < glyphs.size(); i++) glyphs[i] = i % 7;
    TestArena t;
    LogSince log;
    OtfKerning k;
    otf_read_kerning(&k, font.data(), (u32)font.size(), glyphs.data(), (u32)glyphs.size(), t.alloc());
    EXPECT_TRUE(log.has("kerning table too costly to read")) << log.text();
}

// A pair lookup naming one subtable `times` times.
static Bytes lookup_repeating(const Bytes &subtable, u32 times) {
    BeWriter w;
    w.u16(2);
    w.u16(0);
    w.u16(times);
    for (u32 i = 0; i < times; i++) w.u16(6 + 2 * times);
    w.bytes(subtable);
    return w.b;
}

// A coverage of `ranges` ranges, each from `start` to `end`, counted on.
static Bytes coverage_ranges(u32 ranges, u32 start, u32 end) {
    BeWriter w;
    w.u16(2);
    w.u16(ranges);
    for (u32 i = 0; i < ranges; i++) {
        w.u16(start);
        w.u16(end);
        w.u16(i);
    }
    return w.b;
}

// A kern feature over `lookups` lookups that all are one single-adjustment
// lookup naming 65535 subtables (their offsets lie beyond the data).
static Bytes gpos_many_other_subtables(u32 lookups) {
    BeWriter w;
    w.u32_(0x00010000);
    w.u16(10);
    w.u16(12);
    w.u16(24 + 2 * lookups);
    w.u16(0); // script list: empty
    w.u16(1); // feature list
    w.tag("kern");
    w.u16(8);
    w.u16(0);
    w.u16(lookups);
    for (u32 i = 0; i < lookups; i++) w.u16(i);
    w.u16(lookups); // lookup list
    for (u32 i = 0; i < lookups; i++) w.u16(2 + 2 * lookups);
    w.u16(1);
    w.u16(0);
    w.u16(0xFFFF);
    return w.b;
}

// Small tables that ask for billions of steps when walked naively (tens of
// thousands of pair sets over a coverage of thousands of ranges; ranges
// spanning every glyph id; lookups naming tens of thousands of subtables of
// another type) are read within the budget: the reading stops with a
// warning instead of running for minutes.
TEST(Opentype, HostileKerningTablesStopAtTheirBudget) {
    BeWriter many_sets; // format 1, 65535 sets (no values) over 2000 ranges
    many_sets.u16(1);
    many_sets.u16(10);
    many_sets.u16(0);
    many_sets.u16(0);
    many_sets.u16(0xFFFF);
    many_sets.bytes(coverage_ranges(2000, 0, 31));
    BeWriter wide_ranges; // format 2, one class, every range over every glyph
    wide_ranges.u16(2);
    wide_ranges.u16(18);
    wide_ranges.u16(4);
    wide_ranges.u16(0);
    wide_ranges.u16(0);
    wide_ranges.u16(0);
    wide_ranges.u16(1);
    wide_ranges.u16(1);
    wide_ranges.s16(0);
    wide_ranges.bytes(coverage_ranges(2000, 0, 64999));
    struct Case {
        const char *name;
        Bytes gpos;
    } cases[] = {
        {"pair sets", table_gpos({{"kern", {0}}}, {lookup_repeating(many_sets.b, 1000)})},
        {"wide coverage ranges", table_gpos({{"kern", {0}}}, {lookup_repeating(wide_ranges.b, 1000)})},
        {"subtables of another type", gpos_many_other_subtables(600)},
    };
    std::vector<u32> glyphs = {0, 1, 2, 3, 4, 5, 6};
    for (const Case &c : cases) {
        Bytes font = build_font({{"maxp", table_maxp(65000)}, {"GPOS", c.gpos}});
        TestArena t;
        LogSince log;
        OtfKerning k;
        otf_read_kerning(&k, font.data(), (u32)font.size(), glyphs.data(), (u32)glyphs.size(), t.alloc());
        EXPECT_TRUE(log.has("kerning table too costly to read")) << c.name << log.text();
    }
}
