// The checked TrueType glyph source: damaged files are refused before the
// rasteriser library reads them, and damaged glyphs have no outline.
#include <fstream>

#include <gtest/gtest.h>

#include <stb/stb_truetype.h>

#include "engine/font/font_test_util.h"
#include "engine/font/font_truetype.h"
#include "lib/thread_context.h"
#include "support/test_util.h"

static Bytes dejavu() {
    std::ifstream f("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

static u32 rd32(const Bytes &b, size_t at) {
    return (u32)b[at] << 24 | (u32)b[at + 1] << 16 | (u32)b[at + 2] << 8 | b[at + 3];
}
static u32 rd16(const Bytes &b, size_t at) { return (u32)b[at] << 8 | b[at + 1]; }
static void wr16(Bytes &b, size_t at, u32 v) {
    b[at] = (u8)(v >> 8);
    b[at + 1] = (u8)v;
}

// Offset of a table, found by walking the directory.
static size_t table(const Bytes &b, const char *tag) {
    for (u32 i = 0; i < rd16(b, 4); i++)
        if (memcmp(&b[12 + 16 * i], tag, 4) == 0) return rd32(b, 12 + 16 * i + 8);
    return 0;
}

TEST(TrueType, DamagedFilesAreRefused) {
    Bytes font = dejavu();
    ASSERT_FALSE(font.empty());
    struct Case {
        const char *name;
        void (*damage)(Bytes &);
        const char *reason;
    } cases[] = {
        {"cut short", [](Bytes &b) { b.resize(b.size() / 2); }, "table directory outside the file"},
        {"not a font", [](Bytes &b) { memset(b.data(), 0x5A, 64); }, "not a font file"},
        {"unknown location format", [](Bytes &b) { wr16(b, table(b, "head") + 50, 7); }, "unknown glyph location format"},
        {"location beyond glyf",
         [](Bytes &b) {
             size_t loca = table(b, "loca");
             bool wide = rd16(b, table(b, "head") + 50) == 1;
             u32 glyphs = rd16(b, table(b, "maxp") + 4);
             if (wide) wr16(b, loca + 4 * glyphs, 0x7FFF);
             else wr16(b, loca + 2 * glyphs, 0xFFFF);
         },
         "glyph location outside glyf"},
        {"hmtx too short for its metrics", [](Bytes &b) { wr16(b, table(b, "hhea") + 34, 0xFFFF); },
         "hmtx shorter than its metrics"},
        {"character map beyond its table", [](Bytes &b) {
             // Whichever subtable is picked: format 4 searches steered off
             // their segments, format 12 groups beyond the table.
             size_t cmap = table(b, "cmap");
             for (u32 i = 0; i < rd16(b, cmap + 2); i++) {
                 size_t sub = cmap + rd32(b, cmap + 4 + 8 * i + 4);
                 if (rd16(b, sub) == 4) wr16(b, sub + 12, 0xFFFE);
                 if (rd16(b, sub) == 12) wr16(b, sub + 12, 0x00FF);
             }
         }, "no usable character map"},
    };
    for (const Case &c : cases) {
        Bytes b = font;
        c.damage(b);
        ScratchArena s;
        LogSince log;
        EXPECT_EQ(font_ttf_open(b.data(), (u32)b.size(), s.alloc()), nullptr) << c.name;
        EXPECT_TRUE(log.has(std::string("font_ttf_open: font refused (") + c.reason + ")")) << c.name << "\n" << log.text();
    }
}

// A compound glyph that names itself would send the decoder round for
// ever: it is read as having no outline, and the glyph as advance only.
TEST(TrueType, SelfReferencingCompoundHasNoOutline) {
    Bytes font = dejavu();
    stbtt_fontinfo info;
    ASSERT_TRUE(stbtt_InitFont(&info, font.data(), 0));
    int glyph = stbtt_FindGlyphIndex(&info, 0xE9);
    size_t head = table(font, "head"), loca = table(font, "loca"), glyf = table(font, "glyf");
    bool wide = rd16(font, head + 50) == 1;
    size_t at = glyf + (wide ? rd32(font, loca + 4 * glyph) : 2 * rd16(font, loca + 2 * glyph));
    ASSERT_EQ((i16)rd16(font, at), -1) << "U+E9 is a compound glyph";
    wr16(font, at + 12, (u32)glyph);

    Arena *arena = ARENA_CREATE(JX_MIB(64), JX_KIB(64));
    Allocator a = allocator_arena(arena);
    FontTtf *ttf = font_ttf_open(font.data(), (u32)font.size(), a);
    ASSERT_NE(ttf, nullptr);
    FontOutlineVertex *v;
    EXPECT_EQ(font_ttf_outline_records(ttf, (u32)glyph, &v, a), 0u);
    FontSourceOps ops = font_ttf_source_ops(ttf);
    MsdfGlyphGeometry g = {};
    u8 *px;
    EXPECT_EQ(msdf_generate_glyph(&ops, 0xE9, 1.0 / 2048, &g, &px, a), 1);
    EXPECT_EQ(g.loaded, 0);
    EXPECT_GT(g.advance, 0);
    // Its neighbours still read.
    EXPECT_GT(font_ttf_outline_records(ttf, (u32)stbtt_FindGlyphIndex(&info, 'e'), &v, a), 0u);
    // A component placed by matching points is not decoded either.
    int acute = stbtt_FindGlyphIndex(&info, 0xE1);
    size_t at2 = glyf + (wide ? rd32(font, loca + 4 * acute) : 2 * rd16(font, loca + 2 * acute));
    ASSERT_EQ((i16)rd16(font, at2), -1) << "U+E1 is a compound glyph";
    wr16(font, at2 + 10, rd16(font, at2 + 10) & ~2u);
    EXPECT_EQ(font_ttf_outline_records(ttf, (u32)acute, &v, a), 0u);
    EXPECT_EQ(ops.glyph_index(ops.user, 0x10FFFF), 0u);
    arena_destroy(arena);
}

// ---- compound glyphs ----

namespace {

struct Component {
    u32 flags; // beyond words and x/y values
    u32 glyph;
    i32 dx, dy;
    std::vector<f64> matrix; // 0, 1, 2 or 4 F2Dot14 values, as the flags say
};

Bytes square_glyph(i32 size) {
    BeWriter w;
    w.s16(1);
    w.s16(0), w.s16(0), w.s16(size), w.s16(size);
    w.u16(3);            // the last point of the one contour
    w.u16(0);            // no instructions
    for (int i = 0; i < 4; i++) w.u8_(1); // on curve, word coordinates
    const i32 xs[] = {0, 0, size, 0}, ys[] = {0, size, 0, -size}; // deltas
    for (i32 x : xs) w.s16(x);
    for (i32 y : ys) w.s16(y);
    return w.b;
}

Bytes compound_glyph(const std::vector<Component> &parts) {
    BeWriter w;
    w.s16(-1);
    w.s16(0), w.s16(0), w.s16(1000), w.s16(1000);
    for (size_t i = 0; i < parts.size(); i++) {
        const Component &c = parts[i];
        w.u16(c.flags | 0x1 | 0x2 | (i + 1 < parts.size() ? 0x20 : 0));
        w.u16(c.glyph);
        w.s16(c.dx);
        w.s16(c.dy);
        for (f64 m : c.matrix) w.s16((i32)(m * 16384.0));
    }
    return w.b;
}

// Glyph g maps from code point 'A' + g - 1; metrics are plain.
Bytes font_of(const std::vector<Bytes> &glyphs) {
    u32 n = (u32)glyphs.size();
    BeWriter glyf, loca;
    for (const Bytes &g : glyphs) {
        loca.u32_((u32)glyf.size());
        glyf.bytes(g);
        while (glyf.size() % 4) glyf.u8_(0);
    }
    loca.u32_((u32)glyf.size());
    BeWriter head;
    head.u32_(0x00010000), head.u32_(0), head.u32_(0), head.u32_(0x5F0F3CF5), head.u16(0), head.u16(1000);
    while (head.size() < 50) head.u8_(0);
    head.u16(1); // long glyph locations
    head.u16(0);
    Bytes hhea = table_hhea(800, -200, 0);
    hhea[34] = (u8)(n >> 8), hhea[35] = (u8)n;
    BeWriter hmtx;
    for (u32 i = 0; i < n; i++) hmtx.u16(600), hmtx.s16(0);
    return build_font({{"cmap", table_cmap_letters(n)}, {"glyf", glyf.b}, {"head", head.b}, {"hhea", hhea}, {"hmtx", hmtx.b},
                       {"loca", loca.b}, {"maxp", table_maxp(n)}});
}

} // namespace

// A component's 2x2 part maps its points once and its offset is added as
// written, unless the component asks for a scaled offset.
TEST(TrueType, CompoundComponentsArePlacedByTheirTransform) {
    struct Case {
        const char *what;
        Component part;
        f64 box[4]; // left, bottom, right, top
    };
    const Case cases[] = {
        {"one scale", {0x8, 1, 200, 300, {0.5}}, {200, 300, 250, 350}},
        {"x and y scales", {0x40, 1, 10, 20, {1.5, 0.5}}, {10, 20, 160, 70}},
        {"a quarter turn", {0x80, 1, 500, 0, {0, 1, -1, 0}}, {400, 0, 500, 100}},
        {"a scaled offset", {0x8 | 0x800, 1, 200, 300, {0.5}}, {100, 150, 150, 200}},
        {"no transform", {0, 1, -30, 40, {}}, {-30, 40, 70, 140}},
        {"nested in a scaled compound", {0x8, 2, 0, 0, {0.5}}, {100, 150, 125, 175}},
    };
    for (const Case &c : cases) {
        Component inner = {0x8, 1, 200, 300, {0.5}};
        Bytes font = font_of({{}, square_glyph(100), compound_glyph({inner}), compound_glyph({c.part})});
        TestArena arena;
        FontTtf *ttf = font_ttf_open(font.data(), (u32)font.size(), arena.alloc());
        ASSERT_NE(ttf, nullptr) << c.what;
        FontOutlineVertex *v;
        u32 n = font_ttf_outline_records(ttf, 3, &v, arena.alloc());
        ASSERT_GT(n, 0u) << c.what;
        f64 box[4] = {1e9, 1e9, -1e9, -1e9};
        for (u32 i = 0; i < n; i++) {
            box[0] = std::min(box[0], v[i].x), box[1] = std::min(box[1], v[i].y);
            box[2] = std::max(box[2], v[i].x), box[3] = std::max(box[3], v[i].y);
        }
        for (int k = 0; k < 4; k++) EXPECT_NEAR(box[k], c.box[k], 1e-6) << c.what << " side " << k;
    }
}
