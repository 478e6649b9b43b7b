// CFF outlines: installed OpenType faces read as stb_truetype reads them,
// every charstring operator placed where stb_truetype places it, and damaged
// tables or charstrings refused, or read as glyphs without outline.
#include <math.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include <stb/stb_truetype.h>

#include "engine/font/font_test_util.h"
#include "engine/font/font_truetype.h"
#include "os/os_fonts.h"
#include "support/test_util.h"

namespace {

// ---- a small CFF font writer ----

enum : u32 {
    // Values from 0x100 up stand for two-byte operators: 0x122 is written as the escape byte 12
    // followed by 0x22.
    HSTEM = 1, VSTEM = 3, VMOVETO = 4, RLINETO = 5, HLINETO = 6, VLINETO = 7, RRCURVETO = 8, CALLSUBR = 10,
    RETURN = 11, ENDCHAR = 14, HSTEMHM = 18, HINTMASK = 19, RMOVETO = 21, HMOVETO = 22, RCURVELINE = 24,
    RLINECURVE = 25, VVCURVETO = 26, HHCURVETO = 27, CALLGSUBR = 29, VHCURVETO = 30, HVCURVETO = 31,
    HFLEX = 0x122, FLEX = 0x123, HFLEX1 = 0x124, FLEX1 = 0x125,
};

// A charstring: numbers and operators in order.
struct Cs {
    Bytes b;
    // Writes each number in the shortest charstring form: one byte from -107 to 107, two bytes out
    // to 1131 on either side, otherwise the byte 28 and a 16-bit value. For 500, taking off 108
    // leaves 392, written as 248, 136; 2000 becomes 28, 7, 208. Values must fit in 16 signed bits,
    // as higher bits are dropped.
    Cs &n(std::initializer_list<i32> values) {
        for (i32 v : values) {
            if (v >= -107 && v <= 107) {
                b.push_back((u8)(v + 139));
            } else if (v >= 108 && v <= 1131) {
                b.push_back((u8)(((v - 108) >> 8) + 247)), b.push_back((u8)(v - 108));
            } else if (v <= -108 && v >= -1131) {
                b.push_back((u8)(((-v - 108) >> 8) + 251)), b.push_back((u8)(-v - 108));
            } else {
                b.push_back(28), b.push_back((u8)(v >> 8)), b.push_back((u8)v);
            }
        }
        return *this;
    }
    Cs &op(u32 o) {
        if (o >= 0x100) b.push_back(12);
        b.push_back((u8)o);
        return *this;
    }
    // For bytes that are neither number nor operator, such as a hint mask, and for sequences that
    // are broken on purpose.
    Cs &raw(std::initializer_list<u8> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
};

// Writes a CFF INDEX: the count, the size of an offset, one offset more than there are objects,
// then the data. Offsets start at 1, so objects of 3 and 5 bytes give 1, 4, 9. An INDEX without
// objects is its two-byte count alone.
Bytes cff_index(const std::vector<Bytes> &objects) {
    BeWriter w;
    w.u16((u32)objects.size());
    if (objects.empty()) return w.b;
    u32 total = 1;
    for (const Bytes &o : objects) total += (u32)o.size();
    // The total starts at 1 like the offsets and so equals the last and largest of them; a size
    // that holds it holds them all.
    u32 size = total < 0x100 ? 1 : total < 0x10000 ? 2 : 4;
    w.u8_(size);
    auto offset = [&](u32 v) {
        for (u32 i = size; i-- > 0;) w.u8_(v >> (8 * i));
    };
    u32 at = 1;
    offset(at);
    for (const Bytes &o : objects) offset(at += (u32)o.size());
    for (const Bytes &o : objects) w.bytes(o);
    return w.b;
}

// Uses the five-byte form for every value, even small ones, so the length of a dictionary does not
// depend on the numbers in it. build_cff needs this to place tables before it knows their offsets.
void dict_int(Bytes &b, i32 v) {
    b.push_back(29);
    for (int i = 3; i >= 0; i--) b.push_back((u8)(v >> (8 * i)));
}

void dict_op(Bytes &b, u32 op) {
    if (op >= 0x100) b.push_back(12);
    b.push_back((u8)op);
}

struct CffSpec {
    std::vector<Bytes> glyphs;              // charstrings; glyph 0 first
    // Keep at least one set, even an empty one, because build_cff reads the position of the first
    // Private DICT in every case. Without cid only the first set can be reached, as the top
    // dictionary names no other.
    std::vector<std::vector<Bytes>> locals = {{}}; // one set per Private DICT
    std::vector<Bytes> globals;
    bool cid = false; // one font dictionary per local set, chosen by FDSelect
    // Used only with cid, and not checked against the glyph count, which lets tests pass in
    // whatever ranges they need.
    Bytes fd_select;  // written as given
};

// Where the writer put things, as positions in the table.
struct CffLayout {
    u32 charstrings, fd_select, globals;
};

// Lays the table out as header, names, top dictionary, strings, global subroutines, charstrings,
// Private DICTs with their subroutines, then FDArray and FDSelect for a CID-keyed font. Sizes are
// added up first to learn the positions, then the parts are written in that same order; a part
// moved in one place must move in the other.
Bytes build_cff(const CffSpec &s, CffLayout *layout = nullptr) {
    Bytes names = cff_index({{'T'}}), strings = cff_index({}), globals = cff_index(s.globals);
    Bytes charstrings = cff_index(s.glyphs);
    std::vector<Bytes> privates;
    for (const std::vector<Bytes> &set : s.locals) {
        Bytes p;
        if (!set.empty()) {
            // A five-byte number and the one-byte operator 19 make the six bytes. The offset
            // counts from the start of this Private DICT, not from the table.
            dict_int(p, 6); // the Subrs INDEX follows the six-byte dictionary
            dict_op(p, 19);
            Bytes subrs = cff_index(set);
            p.insert(p.end(), subrs.begin(), subrs.end());
        }
        privates.push_back(p);
    }
    // The size stored in a dictionary covers the Private DICT alone, without the subroutines after
    // it, and is 0 for a set that has none.
    auto private_size = [&](size_t i) { return s.locals[i].empty() ? 0 : 6; };
    auto top_dict = [&](u32 cs, u32 priv, u32 fdarray, u32 fdselect) {
        Bytes t;
        if (s.cid) {
            // The registry, ordering and supplement entry marks the font as CID-keyed and has to
            // be the first operator of its top dictionary.
            dict_int(t, 391), dict_int(t, 392), dict_int(t, 0), dict_op(t, 0x11E);
            dict_int(t, (i32)fdarray), dict_op(t, 0x124);
            dict_int(t, (i32)fdselect), dict_op(t, 0x125);
        } else {
            dict_int(t, private_size(0)), dict_int(t, (i32)priv), dict_op(t, 18);
        }
        dict_int(t, (i32)cs), dict_op(t, 17);
        return t;
    };
    // The top dictionary is built here with zero offsets only to measure it. Since its numbers
    // have a fixed length, the real one written below takes the same space and every position
    // derived from this sum stays right.
    u32 at = 4 + (u32)names.size() + (u32)cff_index({top_dict(0, 0, 0, 0)}).size() + (u32)strings.size();
    u32 globals_at = at;
    at += (u32)globals.size();
    u32 cs_at = at;
    at += (u32)charstrings.size();
    std::vector<u32> private_at;
    std::vector<Bytes> font_dicts;
    for (size_t i = 0; i < privates.size(); i++) {
        // Font dictionaries give the Private DICT's position from the start of the table, so it is
        // noted before the running position moves past it.
        private_at.push_back(at);
        Bytes fd;
        dict_int(fd, private_size(i)), dict_int(fd, (i32)at), dict_op(fd, 18);
        font_dicts.push_back(fd);
        at += (u32)privates[i].size();
    }
    Bytes fdarray = s.cid ? cff_index(font_dicts) : Bytes();
    u32 fdarray_at = at, fdselect_at = at + (u32)fdarray.size();
    // Version 1.0, a header of four bytes, and an offset size of four.
    Bytes out = {1, 0, 4, 4};
    for (const Bytes *b : {&names}) out.insert(out.end(), b->begin(), b->end());
    Bytes tops = cff_index({top_dict(cs_at, private_at[0], fdarray_at, fdselect_at)});
    for (const Bytes *b : {&tops, &strings, &globals, &charstrings}) out.insert(out.end(), b->begin(), b->end());
    for (const Bytes &p : privates) out.insert(out.end(), p.begin(), p.end());
    out.insert(out.end(), fdarray.begin(), fdarray.end());
    // FDSelect comes last, so a test can cut it short without losing any other part.
    if (s.cid) out.insert(out.end(), s.fd_select.begin(), s.fd_select.end());
    if (layout) *layout = {cs_at, fdselect_at, globals_at};
    return out;
}

// An OpenType font around a CFF table: glyph g maps from 'A' + g - 1.
Bytes otf_of(const Bytes &cff, u32 glyphs, const char *tag = "CFF ") {
    BeWriter head;
    // The final 1000 is the units per em, which is why a scale of 1.0 / 1000 appears in the tests;
    // the rest of the 54-byte table is zero.
    head.u32_(0x00010000), head.u32_(0), head.u32_(0), head.u32_(0x5F0F3CF5), head.u16(0), head.u16(1000);
    while (head.size() < 54) head.u8_(0);
    Bytes hhea = table_hhea(800, -200, 0);
    // The number of horizontal metrics is set to the glyph count, so each glyph has its own entry
    // in hmtx.
    hhea[34] = (u8)(glyphs >> 8), hhea[35] = (u8)glyphs;
    BeWriter hmtx;
    for (u32 i = 0; i < glyphs; i++) hmtx.u16(600), hmtx.s16(0);
    Bytes font = build_font({{tag, cff}, {"cmap", table_cmap_letters(glyphs)}, {"head", head.b}, {"hhea", hhea}, {"hmtx", hmtx.b},
                             {"maxp", table_maxp(glyphs)}});
    // Fonts with CFF outlines carry this tag in their first four bytes where TrueType outlines
    // have a version number.
    memcpy(font.data(), "OTTO", 4);
    return font;
}

// A move to (100, 100), then lines right, up and left to (600, 100), (600, 600) and (100, 600).
// The closing edge is not drawn, so a reader returns four records.
Bytes square() { return Cs().n({100, 100}).op(RMOVETO).n({500, 500, -500}).op(HLINETO).op(ENDCHAR).b; }

struct Box {
    // Starts inside out, so the first point added sets all four sides. An empty box stays that
    // way, so callers check that there are records first.
    f64 l = 1e300, b = 1e300, r = -1e300, t = -1e300;
    void add(f64 x, f64 y) { l = std::min(l, x), b = std::min(b, y), r = std::max(r, x), t = std::max(t, y); }
};

Box box_of(const FontOutlineVertex *v, u32 n) {
    Box box;
    for (u32 i = 0; i < n; i++) {
        box.add(v[i].x, v[i].y);
        // Control points count too, so the box can be larger than the curve. stb_truetype bounds
        // CFF glyphs the same way, which makes the two boxes comparable.
        if (v[i].kind == FONT_OUTLINE_CUBIC) box.add(v[i].c1x, v[i].c1y), box.add(v[i].c2x, v[i].c2y);
    }
    return box;
}

// stb_truetype's outline without the lines it adds to close each contour.
std::vector<stbtt_vertex> stb_outline(const stbtt_fontinfo *info, int glyph) {
    stbtt_vertex *v = nullptr;
    int n = stbtt_GetGlyphShape(info, glyph, &v);
    std::vector<stbtt_vertex> out;
    int start = 0;
    for (int i = 0; i < n; i++) {
        if (v[i].type == STBTT_vmove) start = i;
        // A closing line is the last record of its contour, meaning the next one is a move or
        // there is none, and it ends exactly on the contour's starting move. A line that touches
        // the start earlier in the contour is kept.
        bool closes = v[i].type == STBTT_vline && (i + 1 == n || v[i + 1].type == STBTT_vmove) &&
                      v[i].x == v[start].x && v[i].y == v[start].y;
        if (!closes) out.push_back(v[i]);
    }
    stbtt_FreeShape(info, v);
    return out;
}

} // namespace

// Every operator, subroutine calls through both biases' lookup, hints with
// an implicit vertical stem list before the mask and a width on the first
// stack-clearing operator: the same points as stb_truetype's reader.
TEST(Cff, OperatorsPlacePointsAsStbTruetypeDoes) {
    Cs g;
    // The stem operator takes pairs, so the odd fifth number in front, 500, is the width. The four
    // numbers before the mask are two vertical stems without an operator of their own. Two
    // horizontal and two vertical stems make four hints, which fit in one mask byte; a reader that
    // took another length would start the path at the wrong byte.
    g.n({500, 0, 20, 100, 20}).op(HSTEMHM).n({10, 20, 200, 20}).op(HINTMASK).raw({0xF0});
    g.n({100, 100}).op(RMOVETO).n({100, 0, 0, 50}).op(RLINETO).n({30, 40, -20}).op(HLINETO).n({10, -5}).op(VLINETO);
    // Twelve numbers make two curves in one operator.
    g.n({10, 20, 30, 40, 50, 60, 20, 0, 10, -10, 0, -30}).op(RRCURVETO);
    // With five numbers the first is the sideways start: 5 moves the first control point of the
    // horizontal curve in y, 7 that of the vertical curve in x.
    g.n({5, 20, 10, 10, 20}).op(HHCURVETO).n({7, -20, 10, -10, -20}).op(VVCURVETO);
    // Here a fifth number comes last and shifts the end point, while eight numbers make two curves
    // that swap their starting direction.
    g.n({20, 10, 10, 20, 5}).op(HVCURVETO).n({-20, -10, -10, -20, -20, -10, 10, 20}).op(VHCURVETO);
    g.n({10, 10, 10, 10, 10, 10, 5, 5}).op(RCURVELINE).n({5, 5, -5, 5, 10, 10, 10, 10, 10, 10}).op(RLINECURVE);
    // Subroutine numbers are stored less a bias, which is 107 for an INDEX with fewer than 1240
    // entries, so -107 calls number 0. The local one draws an HFLEX, the global one a FLEX.
    g.n({-107}).op(CALLSUBR).n({-107}).op(CALLGSUBR);
    // The last number of FLEX1 goes to the axis with the larger movement. The first five steps sum
    // to 40 in x and 35 in y, so 20 is added to x, and y returns to where the flex began.
    g.n({10, 5, 10, 5, 10, 10, 5, 10, 10}).op(HFLEX1).n({10, 5, 10, 5, 10, 5, 5, 10, 5, 10, 20}).op(FLEX1);
    // With -300, 300 and 2000 the glyph also uses both two-byte number forms and the three-byte
    // one.
    g.n({-300, 50}).op(RMOVETO).n({-30}).op(VMOVETO).n({40}).op(HMOVETO).n({300, 10, 2000}).op(VLINETO);
    g.n({-106}).op(CALLSUBR); // ends the glyph inside the subroutine
    CffSpec spec;
    spec.glyphs = {Cs().op(ENDCHAR).b, g.b};
    spec.locals = {{Cs().n({10, 10, 10, 10, 10, 10, 10}).op(HFLEX).op(RETURN).b, Cs().op(ENDCHAR).b}};
    spec.globals = {Cs().n({10, 5, 10, 5, 10, 5, 10, -5, 10, -5, 10, -5, 50}).op(FLEX).op(RETURN).b};
    Bytes font = otf_of(build_cff(spec), 2);

    stbtt_fontinfo info;
    ASSERT_TRUE(stbtt_InitFont(&info, font.data(), 0));
    std::vector<stbtt_vertex> want = stb_outline(&info, 1);
    TestArena arena;
    FontTtf *f = font_ttf_open(font.data(), (u32)font.size(), arena.alloc());
    ASSERT_NE(f, nullptr);
    FontOutlineVertex *v;
    u32 n = font_ttf_outline_records(f, 1, &v, arena.alloc());
    ASSERT_EQ(n, want.size());
    // Indexed by stb_truetype's vertex types, which begin at 1 for a move; entry 0 is never a
    // valid match.
    const i32 kinds[] = {-1, FONT_OUTLINE_MOVE, FONT_OUTLINE_LINE, FONT_OUTLINE_QUADRATIC, FONT_OUTLINE_CUBIC};
    for (u32 i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v[i].kind, kinds[want[i].type]);
        // Exact equality is possible because every number in the charstring is whole, so nothing
        // is lost in stb_truetype's integer vertices.
        EXPECT_EQ(v[i].x, want[i].x);
        EXPECT_EQ(v[i].y, want[i].y);
        if (v[i].kind == FONT_OUTLINE_CUBIC) {
            EXPECT_EQ(v[i].c1x, want[i].cx);
            EXPECT_EQ(v[i].c1y, want[i].cy);
            EXPECT_EQ(v[i].c2x, want[i].cx1);
            EXPECT_EQ(v[i].c2y, want[i].cy1);
        }
    }
    FontSourceOps source = font_ttf_source_ops(f);
    EXPECT_EQ(source.glyph_index(source.user, 'A'), 1u);
    // The charstring gives a width of 500 and hmtx 600: the advance has to come from hmtx.
    EXPECT_EQ(source.advance(source.user, 1), 600);
    EXPECT_EQ(font_ttf_outline_records(f, 0, &v, arena.alloc()), 0u); // endchar alone: no outline
}

// A CID-keyed font picks each glyph's local subroutines through FDSelect.
TEST(Cff, CidKeyedFontsTakeSubroutinesOfTheGlyphsOwnDictionary) {
    auto draw = [](i32 size) { return Cs().n({0, 0}).op(RMOVETO).n({size, size, -size}).op(HLINETO).op(RETURN).b; };
    // All three glyphs have the same bytes and call local subroutine 0, so any difference between
    // them comes from the dictionary FDSelect chose.
    Bytes glyph = Cs().n({-107}).op(CALLSUBR).op(ENDCHAR).b;
    for (u32 format : {0u, 3u}) {
        CffSpec spec;
        spec.cid = true;
        spec.glyphs = {Cs().op(ENDCHAR).b, glyph, glyph, glyph};
        spec.locals = {{draw(100)}, {draw(300)}};
        // Glyphs 0 and 1 in dictionary 0, 2 and 3 in dictionary 1.
        spec.fd_select = format == 0 ? Bytes{0, 0, 0, 1, 1} : Bytes{3, 0, 2, 0, 0, 0, 0, 2, 1, 0, 4};
        Bytes font = otf_of(build_cff(spec), 4);
        TestArena arena;
        FontTtf *f = font_ttf_open(font.data(), (u32)font.size(), arena.alloc());
        ASSERT_NE(f, nullptr) << format;
        for (u32 g = 1; g < 4; g++) {
            FontOutlineVertex *v;
            u32 n = font_ttf_outline_records(f, g, &v, arena.alloc());
            ASSERT_GT(n, 0u) << format << " glyph " << g;
            // The right edge tells which subroutine ran: 100 from the first dictionary, 300 from
            // the second.
            EXPECT_EQ(box_of(v, n).r, g == 1 ? 100 : 300) << format << " glyph " << g;
        }
    }
}

TEST(Cff, DamagedTablesAreRefused) {
    // Each case overwrites or cuts bytes at places given by the layout. In the CharStrings INDEX
    // the count is at 0, the offset size at 2 and, with three glyphs and one-byte offsets, the
    // last offset at 3 + 3. In FDSelect the format is at 0, the first range's glyph at 3 and its
    // dictionary at 5, the second range's glyph at 6, and the end marker at 9.
    struct Case {
        const char *name;
        void (*damage)(Bytes &cff, const CffLayout &at);
        const char *reason;
        bool cid;
    } cases[] = {
        {"header version 2", [](Bytes &b, const CffLayout &) { b[0] = 2; }, "CFF header unknown", false},
        {"offset size 0", [](Bytes &b, const CffLayout &at) { b[at.charstrings + 2] = 0; },
         "CFF INDEX offset size out of range", false},
        {"offset size 5", [](Bytes &b, const CffLayout &at) { b[at.charstrings + 2] = 5; },
         "CFF INDEX offset size out of range", false},
        {"offsets past the table", [](Bytes &b, const CffLayout &at) { b[at.charstrings] = 0x7F; },
         "CFF INDEX outside the table", false},
        {"last offset past the table",
         [](Bytes &b, const CffLayout &at) { b[at.charstrings + 3 + 3] = 0xFF; }, "CFF INDEX outside the table",
         false},
        {"global subroutines past the table", [](Bytes &b, const CffLayout &at) { b[at.globals] = 0x40; },
         "CFF INDEX outside the table", false},
        {"CharStrings cut off", [](Bytes &b, const CffLayout &at) { b.resize(at.charstrings + 4); },
         "CFF INDEX outside the table", false},
        {"FDSelect format 2", [](Bytes &b, const CffLayout &at) { b[at.fd_select] = 2; },
         "CFF FDSelect format unknown", true},
        {"FDSelect names dictionary 7", [](Bytes &b, const CffLayout &at) { b[at.fd_select + 5] = 7; },
         "CFF FDSelect names a missing dictionary", true},
        {"FDSelect starts past glyph 0", [](Bytes &b, const CffLayout &at) { b[at.fd_select + 4] = 1; },
         "CFF FDSelect ranges out of order", true},
        {"FDSelect ranges descend", [](Bytes &b, const CffLayout &at) { b[at.fd_select + 10] = 1; },
         "CFF FDSelect ranges out of order", true},
        {"FDSelect cut off", [](Bytes &b, const CffLayout &at) { b.resize(at.fd_select + 6); },
         "CFF FDSelect outside the table", true},
    };
    for (const Case &c : cases) {
        CffSpec spec;
        spec.glyphs = {Cs().op(ENDCHAR).b, square(), square()};
        spec.globals = {square()};
        if (c.cid) {
            spec.cid = true;
            // Two empty sets still give two font dictionaries, so 0 and 1 are valid and 7 is not.
            spec.locals = {{}, {}};
            spec.fd_select = {3, 0, 2, 0, 0, 0, 0, 2, 1, 0, 3};
        }
        CffLayout at;
        Bytes cff = build_cff(spec, &at);
        // Damage is done to the CFF table before the font is built around it, so the font's table
        // directory matches the shortened length in the cases that cut.
        c.damage(cff, at);
        Bytes font = otf_of(cff, 3);
        TestArena arena;
        LogSince log;
        EXPECT_EQ(font_ttf_open(font.data(), (u32)font.size(), arena.alloc()), nullptr) << c.name;
        // The logged reason is checked as well, since a null result alone would also pass if the
        // font were refused for something else.
        EXPECT_TRUE(log.has(std::string("font_ttf_open: font refused (") + c.reason + ")")) << c.name << "\n"
                                                                                           << log.text();
    }
    // Variable (CFF2) outlines are not read, and say so.
    CffSpec variable;
    // The table holds ordinary CFF data under the CFF2 tag, so it is the tag that leads to the
    // refusal.
    variable.glyphs = {square()};
    Bytes font = otf_of(build_cff(variable), 1, "CFF2");
    TestArena arena;
    LogSince log;
    EXPECT_EQ(font_ttf_open(font.data(), (u32)font.size(), arena.alloc()), nullptr);
    EXPECT_TRUE(log.has("font_ttf_open: font refused (CFF2 outlines are not read)")) << log.text();
}

// A damaged charstring costs its own glyph only: no outline, bounded work,
// and the glyphs beside it still read.
TEST(Cff, DamagedCharstringsGiveGlyphsWithoutOutline) {
    Bytes calls_itself = Cs().n({-107}).op(CALLSUBR).op(RETURN).b;
    // One operand more than the 48 that a Type 2 charstring may have on its stack.
    std::vector<i32> many(49, 10);
    Cs overflow = Cs().n({0, 0}).op(RMOVETO);
    for (i32 x : many) overflow.n({x});
    overflow.op(RLINETO).op(ENDCHAR);
    // Ten subroutines, each calling the next twenty times: far more work
    // than a glyph may take, though no call nests deeper than allowed.
    std::vector<Bytes> fan;
    // Subroutine k pushes the biased number of k + 1, so 0 pushes -106. Nine levels of twenty
    // calls would reach the last subroutine 20^9 times, about 512 billion, so a limit on depth
    // alone would not end this in useful time.
    for (i32 k = 0; k < 9; k++) {
        Cs s;
        for (int i = 0; i < 20; i++) s.n({k + 1 - 107}).op(CALLSUBR);
        fan.push_back(s.op(RETURN).b);
    }
    fan.push_back(Cs().n({1, 1}).op(RLINETO).op(RETURN).b);
    // A chain of calls twelve deep.
    std::vector<Bytes> chain;
    // Type 2 charstrings may nest ten calls, so this chain has to be stopped before it reaches the
    // line at its end.
    for (i32 k = 0; k < 12; k++) chain.push_back(Cs().n({k + 1 - 107}).op(CALLSUBR).op(RETURN).b);
    chain.push_back(Cs().n({1, 1}).op(RLINETO).op(RETURN).b);

    Bytes start = Cs().n({0, 0}).op(RMOVETO).b;
    // Puts a move in front of the damage, so a contour has already begun when the error comes and
    // a reader has to drop what it has gathered.
    auto after_start = [&](const Bytes &rest) {
        Bytes b = start;
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    // The numbers are chosen to break one rule each. With a single local subroutine, -100 asks for
    // number 7; RRCURVETO gets three of the six numbers it needs; the byte 28 is followed by one
    // byte instead of two; and four numbers before ENDCHAR ask for a glyph composed of a base and
    // an accent.
    struct Case {
        const char *name;
        Bytes glyph;
        std::vector<Bytes> locals, globals;
    } cases[] = {
        {"subroutine calls itself", after_start(Cs().n({-107}).op(CALLSUBR).op(ENDCHAR).b), {calls_itself}, {}},
        {"local and global call each other", after_start(Cs().n({-107}).op(CALLSUBR).op(ENDCHAR).b),
         {Cs().n({-107}).op(CALLGSUBR).op(RETURN).b}, {Cs().n({-107}).op(CALLSUBR).op(RETURN).b}},
        {"calls fan out past the step budget", after_start(Cs().n({-107}).op(CALLSUBR).op(ENDCHAR).b), fan, {}},
        {"calls nest twelve deep", after_start(Cs().n({-107}).op(CALLSUBR).op(ENDCHAR).b), chain, {}},
        {"never ends", Cs().n({100, 100}).op(RMOVETO).n({10, 10}).op(RLINETO).b, {}, {}},
        {"subroutine runs off its end", after_start(Cs().n({-107}).op(CALLSUBR).op(ENDCHAR).b),
         {Cs().n({10, 10}).op(RLINETO).b}, {}},
        {"more arguments than the stack holds", overflow.b, {}, {}},
        {"subroutine number past the INDEX", after_start(Cs().n({-100}).op(CALLSUBR).op(ENDCHAR).b),
         {calls_itself}, {}},
        {"call without a number", after_start(Cs().op(CALLGSUBR).op(ENDCHAR).b), {}, {calls_itself}},
        {"return outside a subroutine", after_start(Cs().op(RETURN).b), {}, {}},
        {"hint mask past the end", Cs().n({1, 2, 3, 4}).op(HSTEM).op(HINTMASK).b, {}, {}},
        {"operand cut off", after_start(Cs().raw({28, 1}).b), {}, {}},
        {"too few arguments", after_start(Cs().n({1, 2, 3}).op(RRCURVETO).op(ENDCHAR).b), {}, {}},
        {"arithmetic operator", after_start(Cs().n({1, 2}).op(0x10A).op(ENDCHAR).b), {}, {}},
        {"accented composite", after_start(Cs().n({0, 0, 65, 194}).op(ENDCHAR).b), {}, {}},
        {"reserved operator", after_start(Cs().raw({2}).op(ENDCHAR).b), {}, {}},
    };
    for (const Case &c : cases) {
        CffSpec spec;
        // The damaged glyph sits between an empty one and a good one, and 'A' maps to it.
        spec.glyphs = {Cs().op(ENDCHAR).b, c.glyph, square()};
        spec.locals = {c.locals};
        spec.globals = c.globals;
        Bytes font = otf_of(build_cff(spec), 3);
        TestArena arena;
        FontTtf *f = font_ttf_open(font.data(), (u32)font.size(), arena.alloc());
        // The font itself still opens: these charstrings are judged when a glyph is read, not when
        // the font is opened.
        ASSERT_NE(f, nullptr) << c.name;
        FontOutlineVertex *v;
        EXPECT_EQ(font_ttf_outline_records(f, 1, &v, arena.alloc()), 0u) << c.name;
        // Read after the damaged glyph from the same font, so a failure must leave nothing behind
        // that spoils the next outline. The four records are the square's move and three lines.
        EXPECT_EQ(font_ttf_outline_records(f, 2, &v, arena.alloc()), 4u) << c.name;
        FontSourceOps source = font_ttf_source_ops(f);
        MsdfGlyphGeometry g = {};
        u8 *px;
        // The generator reports success for such a glyph but leaves it marked as not loaded, the
        // state checked next.
        EXPECT_EQ(msdf_generate_glyph(&source, 'A', 1.0 / 1000, &g, &px, arena.alloc()), 1) << c.name;
        EXPECT_EQ(g.loaded, 0) << c.name;
    }
    // A chain of ten nested calls is still read.
    CffSpec spec;
    std::vector<Bytes> ten(chain.end() - 10, chain.end());
    // The ten entries taken from the end of the chain still carry the numbers of their old
    // positions. The first nine are rewritten so that entry k calls k + 1 again; the tenth draws
    // the line and calls nothing.
    for (i32 k = 0; k < 9; k++) ten[k] = Cs().n({k + 1 - 107}).op(CALLSUBR).op(RETURN).b;
    spec.glyphs = {Cs().op(ENDCHAR).b, after_start(Cs().n({-107}).op(CALLSUBR).op(ENDCHAR).b)};
    spec.locals = {ten};
    Bytes font = otf_of(build_cff(spec), 2);
    TestArena arena;
    FontTtf *f = font_ttf_open(font.data(), (u32)font.size(), arena.alloc());
    ASSERT_NE(f, nullptr);
    FontOutlineVertex *v;
    // The move from the glyph itself and the one line from the innermost subroutine.
    EXPECT_EQ(font_ttf_outline_records(f, 1, &v, arena.alloc()), 2u);
}

// Installed CFF faces open, map code points and give every sampled glyph the
// box stb_truetype's own reader gives it.
static void expect_faces_match_stb_truetype(const std::vector<const char *> &paths) {
    for (const char *path : paths) {
        std::string bytes = read_file(path);
        SCOPED_TRACE(path);
        ASSERT_FALSE(bytes.empty()) << "the file is missing";
        const u8 *data = (const u8 *)bytes.data();
        stbtt_fontinfo info;
        // The offset lookup lets the same code read a plain font and a collection, where it picks
        // the first face. font_ttf_open gets the whole file and must settle on that face too.
        ASSERT_TRUE(stbtt_InitFont(&info, data, stbtt_GetFontOffsetForIndex(data, 0)));
        TestArena arena;
        FontTtf *f = font_ttf_open(data, (u32)bytes.size(), arena.alloc());
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(font_ttf_glyph_count(f), (u32)info.numGlyphs);
        FontSourceOps source = font_ttf_source_ops(f);
        // A face may lack some of these characters; then both readers have to give glyph 0.
        for (u32 cp : {0x41u, 0x67u, 0xE9u, 0x4E2Du, 0x263Au})
            EXPECT_EQ(source.glyph_index(source.user, cp), (u32)stbtt_FindGlyphIndex(&info, (int)cp)) << cp;
        std::vector<u32> cps(200000);
        EXPECT_GT(font_ttf_codepoints(f, cps.data(), (u32)cps.size()), 90u);
        // Keeps the sample to at most 3000 glyphs, spread over the whole font. With 65535 glyphs
        // the step is 21 + 1 = 22, which visits 2979; below 3000 every glyph is read.
        u32 glyphs = font_ttf_glyph_count(f), step = glyphs / 3000 + 1, drawn = 0;
        TestArena outlines;
        for (u32 g = 0; g < glyphs; g += step) {
            // Frees the previous glyph's records, so memory does not grow with the sample; v is
            // valid only until the next pass.
            arena_reset(outlines.arena);
            FontOutlineVertex *v;
            u32 n = font_ttf_outline_records(f, g, &v, outlines.alloc());
            int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            stbtt_GetGlyphBox(&info, (int)g, &x0, &y0, &x1, &y1);
            stbtt_vertex *sv;
            int stb_vertices = stbtt_GetGlyphShape(&info, (int)g, &sv);
            stbtt_FreeShape(&info, sv);
            // Both readers must agree on which glyphs are empty before any boxes are compared,
            // because an empty box has no usable sides.
            ASSERT_EQ(n > 0, stb_vertices > 0) << "glyph " << g;
            if (n == 0) continue;
            drawn++;
            Box box = box_of(v, n);
            // stb_truetype gives whole units while these coordinates can have fractions, hence the
            // tolerance of one unit.
            EXPECT_NEAR(box.l, x0, 1.0) << "glyph " << g;
            EXPECT_NEAR(box.b, y0, 1.0) << "glyph " << g;
            EXPECT_NEAR(box.r, x1, 1.0) << "glyph " << g;
            EXPECT_NEAR(box.t, y1, 1.0) << "glyph " << g;
        }
        // Guards against passing with hardly any comparison made: more than half the sampled
        // glyphs, or more than 100 in a larger sample, must have had an outline.
        EXPECT_GT(drawn, std::min(glyphs / step / 2, 100u));
    }
}

// The faces of the packages the set-up installs (fonts-inter, fonts-cantarell,
// fonts-urw-base35).
TEST(Cff, InstalledFacesMatchStbTruetype) {
    expect_faces_match_stb_truetype({
        "/usr/share/fonts/opentype/inter/InterDisplay-Medium.otf",
        "/usr/share/fonts/opentype/inter/Inter-Italic.otf",
        "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf",
        "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf",
        "/usr/share/fonts/opentype/urw-base35/C059-Italic.otf",
        "/usr/share/fonts/opentype/urw-base35/StandardSymbolsPS.otf",
    });
}

// The large CJK collections of fonts-noto-cjk, which the set-up leaves out
// (a download of hundreds of megabytes); read where a desktop has them.
TEST(Cff, InstalledCjkCollectionsMatchStbTruetype) {
    const char *paths[] = {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                           "/usr/share/fonts/opentype/noto/NotoSerifCJK-Bold.ttc"};
    // Skips unless both files can be read, so the helper's check for a missing file does not fail
    // on a machine without the package.
    for (const char *path : paths)
        if (access(path, R_OK) != 0) GTEST_SKIP() << path << " is missing (package fonts-noto-cjk)";
    expect_faces_match_stb_truetype({paths[0], paths[1]});
}

// The system font of a Chinese desktop is a face inside a CFF collection;
// cut out as the OS layer hands it over, it opens and draws its ideographs.
TEST(Cff, FaceOfAnInstalledCollectionOpensAsTheOsLayerHandsItOver) {
    const char *path = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
    if (read_file(path).empty()) GTEST_SKIP() << "Noto Sans CJK is not installed";
    TestArena arena;
    // Two different faces of the collection, so that a lookup which returned the first one for
    // every index would have to face a second request.
    for (u32 face : {0u, 2u}) {
        u8 *bytes;
        u32 size;
        // The face's bytes come from the arena and are opened in place, so the arena has to
        // outlive the font made from them.
        ASSERT_TRUE(os_font_file_face(path, face, arena.alloc(), &bytes, &size)) << face;
        FontTtf *f = font_ttf_open(bytes, size, arena.alloc());
        ASSERT_NE(f, nullptr) << face;
        FontSourceOps source = font_ttf_source_ops(f);
        u32 glyph = source.glyph_index(source.user, 0x4E2D);
        ASSERT_NE(glyph, 0u) << face;
        MsdfGlyphGeometry g = {};
        u8 *px = nullptr;
        // One over the units per em scales the glyph to an em of 1, whatever unit size the
        // installed face uses.
        EXPECT_EQ(msdf_generate_glyph(&source, 0x4E2D, 1.0 / font_ttf_units_per_em(f), &g, &px, arena.alloc()), 1);
        EXPECT_EQ(g.loaded, 1) << face;
        // A loaded glyph must also come with pixels, which shows that the ideograph's outline was
        // read and drawn, not just found in the character map.
        EXPECT_NE(px, nullptr) << face;
    }
}
