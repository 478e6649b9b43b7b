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
