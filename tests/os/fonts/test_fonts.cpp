/*
 * Checks the font layer by cutting single faces out of TrueType collections, in memory and from
 * files, and by opening installed fonts by family, weight, style or character. The collections are
 * built at run time from two installed DejaVu files, and tables_of() takes apart both the sources
 * and the results, so the two can be compared table by table. Buffers and fonts come from a
 * TestArena, except where an allocator that gives null is the point of the test. Failures are
 * judged by the return value, by the out parameters and by how many log lines were added, since
 * the log keeps growing across tests. The last test runs its calls in a child process, because
 * each of them ends the process.
 */
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

#include "lib/log.h"
#include "lib/memory.h"
#include "os/os_fonts.h"
#include "os/process/process_test_util.h"
#include "support/test_util.h"

typedef std::vector<u8> Bytes;

// Fonts are larger than a test thread's fallback scratch memory.
struct TestArena {
    // The buffers and fonts a test gets through alloc() live here and are not freed one by one, so
    // the TestArena has to outlive every pointer taken from it.
    Arena *arena = ARENA_CREATE(JX_MIB(256), JX_MIB(1));
    ~TestArena() { arena_destroy(arena); }
    Allocator alloc() const { return allocator_arena(arena); }
};

static const std::string DEJAVU = "/usr/share/fonts/truetype/dejavu/";

// Callers take an empty result to mean that the font is not installed.
static Bytes read_font(const std::string &path) {
    std::string bytes = read_file(path);
    return Bytes(bytes.begin(), bytes.end());
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// can be read as soon as this returns. With no bytes to write it still creates the file, which is
// how empty.ttf comes about.
static void write_file(const std::string &path, const Bytes &b) {
    std::ofstream(path, std::ios::binary).write((const char *)b.data(), (std::streamsize)b.size());
}

// Font files store numbers with the high byte first, so the bytes 00 01 00 00 read as 0x00010000.
// Going byte by byte also means that p needs no alignment, only four readable bytes.
static u32 be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static u16 be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
// The high byte goes first, with shifts of 24, 16, 8 and 0. The counter must be signed: it ends
// the loop by reaching -8, which an unsigned one never would.
static void put32(Bytes &b, u32 v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back((u8)(v >> s));
}

// Computes the expected value of os_font_hash() on its own. The byte is mixed in before the
// multiplication, which is what makes this FNV-1a and not FNV-1, and the product wraps modulo
// 2^64.
static u64 fnv1a64(const u8 *p, size_t n) {
    u64 h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Adds up the data as big-endian 32-bit words, wrapping modulo 2^32, which is how the table
// directory defines its checksums.
static u32 checksum(const u8 *p, u32 len) {
    u32 sum = 0;
    for (u32 i = 0; i < len; i += 4) {
        u8 w[4] = {};
        // The last word may be short. With a len of 6 the second round copies 2 bytes and leaves
        // the other two zero, so nothing past p + len is read.
        memcpy(w, p + i, len - i < 4 ? len - i : 4);
        sum += be32(w);
    }
    return sum;
}

struct Table {
    u32 tag;
    Bytes data;
};

// The tables of a plain TrueType file, in directory order.
static std::vector<Table> tables_of(const Bytes &font) {
    std::vector<Table> out;
    // The table count is the 16-bit number at byte 4, and the 16-byte records start at byte 12, so
    // record 2 begins at byte 44. The offsets are used unchecked, so the input has to be a whole
    // standalone font.
    u16 n = be16(&font[4]);
    for (u16 i = 0; i < n; i++) {
        const u8 *rec = &font[12 + 16 * i];
        u32 off = be32(rec + 8), len = be32(rec + 12);
        out.push_back({be32(rec), Bytes(font.begin() + off, font.begin() + off + len)});
    }
    return out;
}

// A collection of the given fonts: header, every face's directory, then
// every table, each starting on a 4-byte boundary.
static Bytes make_collection(const std::vector<Bytes> &fonts) {
    std::vector<std::vector<Table>> faces;
    for (const Bytes &f : fonts) faces.push_back(tables_of(f));
    // The header takes 12 bytes and one 4-byte offset per face, so with two faces the first
    // directory starts at byte 20. All directory positions are worked out before writing, because
    // the header lists them ahead of the directories.
    u32 at = 12 + 4 * (u32)faces.size();
    std::vector<u32> dir_at;
    for (auto &t : faces) {
        dir_at.push_back(at);
        at += 12 + 16 * (u32)t.size();
    }
    Bytes out;
    put32(out, 0x74746366); // "ttcf"
    put32(out, 0x00010000);
    put32(out, (u32)faces.size());
    for (u32 d : dir_at) put32(out, d);
    // After the loop above, `at` is the end of the last directory and so the place of the first
    // table.
    u32 data_at = at;
    for (size_t f = 0; f < faces.size(); f++) {
        // The 12-byte font header can be copied as it is, since the new directory keeps the number
        // of tables and with it the search fields.
        out.insert(out.end(), fonts[f].begin(), fonts[f].begin() + 12);
        for (const Table &t : faces[f]) {
            put32(out, t.tag);
            put32(out, checksum(t.data.data(), (u32)t.data.size()));
            put32(out, data_at);
            put32(out, (u32)t.data.size());
            // Rounds the length up to a multiple of 4, so a table of 10 bytes moves the next one
            // by 12. This must agree with the padding written below, or the recorded offsets would
            // miss their tables.
            data_at += ((u32)t.data.size() + 3) & ~3u;
        }
    }
    // The tables must follow in the same face and table order in which the records above were
    // given their offsets.
    for (auto &face : faces) {
        for (const Table &t : face) {
            out.insert(out.end(), t.data.begin(), t.data.end());
            while (out.size() % 4) out.push_back(0);
        }
    }
    return out;
}

// The fonts the tests name come from fonts-dejavu-core.
struct DejaVu : testing::Test {
    Bytes regular = read_font(DEJAVU + "DejaVuSans.ttf");
    Bytes bold = read_font(DEJAVU + "DejaVuSans-Bold.ttf");
    void SetUp() override {
        // A skip in SetUp() keeps the test body from running, so the tests can index into both
        // fonts without checking them again.
        if (regular.empty() || bold.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    }
};

// fontconfig keeps its parsed configuration behind offset-encoded pointers
// that leak checkers cannot follow; releasing it at the end keeps the
// sanitizer run quiet.
struct FontconfigRelease : testing::Environment {
    void TearDown() override { FcFini(); }
};
// Registering from a static initializer puts the environment in place before the tests run. gtest
// owns the object and calls TearDown() after the last test.
static testing::Environment *const g_fontconfig_release = testing::AddGlobalTestEnvironment(new FontconfigRelease);

// ---- collections ----

TEST_F(DejaVu, ExtractsTheAskedFaceOfACollectionAsAStandaloneFont) {
    Bytes ttc = make_collection({regular, bold});
    const Bytes *sources[] = {&regular, &bold};
    for (u32 face = 0; face < 2; face++) {
        TestArena s;
        u8 *out = nullptr;
        u32 size = 0;
        ASSERT_TRUE(os_font_extract_face(ttc.data(), (u32)ttc.size(), face, s.alloc(), &out, &size)) << face;
        Bytes font(out, out + size);
        std::vector<Table> want = tables_of(*sources[face]);

        ASSERT_EQ(be32(&font.at(0)), 0x00010000u);
        u16 n = be16(&font[4]);
        ASSERT_EQ(n, want.size());
        // Finds the largest power of two that is not above the table count. For 19 tables the loop
        // stops at 4, which gives a searchRange of 256, an entrySelector of 4 and a rangeShift of
        // 304 - 256 = 48.
        u16 selector = 0;
        while ((2u << selector) <= n) selector++;
        EXPECT_EQ(be16(&font[6]), 16u << selector) << "searchRange";
        EXPECT_EQ(be16(&font[8]), selector) << "entrySelector";
        EXPECT_EQ(be16(&font[10]), n * 16u - (16u << selector)) << "rangeShift";

        for (u16 i = 0; i < n; i++) {
            const u8 *rec = &font[12 + 16 * i];
            u32 off = be32(rec + 8), len = be32(rec + 12);
            ASSERT_EQ(be32(rec), want[i].tag) << i;
            ASSERT_EQ(off % 4, 0u);
            ASSERT_LE((u64)off + len, font.size());
            Bytes data(font.begin() + off, font.begin() + off + len);
            if (want[i].tag == 0x68656164) { // head: compare and checksum without the adjustment
                // Bytes 8 to 11 of this table depend on the whole file, so they may differ between
                // the source and the extracted font. Both sides are copies, so clearing them
                // leaves `out` and the fixture as they were.
                memset(&data[8], 0, 4);
                memset(&want[i].data[8], 0, 4);
            }
            EXPECT_EQ(data, want[i].data) << "table " << i;
            EXPECT_EQ(be32(rec + 4), checksum(data.data(), len)) << "table " << i;
        }
        // The adjustment in the head table is chosen so that the sum over the finished file, the
        // adjustment included, comes to this constant. A wrong byte in the header, the directory
        // or the padding would show here too.
        EXPECT_EQ(checksum(font.data(), (u32)font.size()), 0xB1B0AFBAu) << "whole-file checksum";

        // A font parser reads it as the face it came from.
        stbtt_fontinfo info;
        ASSERT_TRUE(stbtt_InitFont(&info, out, 0));
        EXPECT_EQ(stbtt_GetNumberOfFonts(out), 1);
        int len = 0;
        // Name 2 is the style name. The string points into the font and has no terminator, so its
        // length comes back through `len`.
        const char *style = stbtt_GetFontNameString(&info, &len, STBTT_PLATFORM_ID_MAC, 0, 0, 2);
        ASSERT_NE(style, nullptr);
        EXPECT_EQ(std::string(style, (size_t)len), face == 0 ? "Book" : "Bold");
    }
}

TEST_F(DejaVu, RefusesWhatIsNoSoundCollection) {
    Bytes ttc = make_collection({regular, bold});
    // Gives a copy of the collection with four bytes at `at` replaced, high byte first, so each
    // case differs from the sound one in a single field.
    auto with = [&](u32 at, u32 value) {
        Bytes b = ttc;
        b[at] = (u8)(value >> 24);
        b[at + 1] = (u8)(value >> 16);
        b[at + 2] = (u8)(value >> 8);
        b[at + 3] = (u8)value;
        return b;
    };
    // Byte 16 holds the offset of the second face's directory. From there, 12 skips the font
    // header, and 8 and 12 more reach the offset and the length in the first table record.
    u32 face1 = be32(&ttc[16]);
    // Two of the values would slip through sums done in 32 bits: 0x40000000 faces times 4 bytes
    // wraps to 0, and a length of 0xFFFFFFF0 added to an offset gives the offset minus 16.
    struct Case {
        const char *what;
        Bytes bytes;
        u32 face;
    } cases[] = {
        {"a plain font", regular, 0},
        {"no such face", ttc, 2},
        {"only the header", Bytes(ttc.begin(), ttc.begin() + 12), 0},
        {"face count past the end", with(8, 0x40000000), 1},
        {"face directory past the end", with(16, (u32)ttc.size() - 4), 1},
        {"table past the end", with(face1 + 12 + 8, (u32)ttc.size() - 2), 1},
        {"table length past the end", with(face1 + 12 + 12, 0xFFFFFFF0u), 1},
        {"face that claims to be a collection", with(face1, 0x74746366), 1},
        {"face of no font kind", with(face1, 0x12345678), 1},
        {"empty", Bytes(), 0},
    };
    for (const Case &c : cases) {
        TestArena s;
        // Both start with values other than the expected ones, so the checks below prove that a
        // refusal resets them.
        u8 *out = (u8 *)1;
        u32 size = 1;
        EXPECT_FALSE(os_font_extract_face(c.bytes.data(), (u32)c.bytes.size(), c.face, s.alloc(), &out, &size))
            << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(size, 0u) << c.what;
    }
}

TEST_F(DejaVu, ReadsAFontFileWholeOrOneFaceOfACollection) {
    TempDir dir;
    write_file(dir.join("pair.ttc"), make_collection({regular, bold}));
    write_file(dir.join("notes.txt"), Bytes(64, 'x'));
    write_file(dir.join("empty.ttf"), Bytes());

    TestArena s;
    u8 *out = nullptr;
    u32 size = 0;
    ASSERT_TRUE(os_font_file_face((DEJAVU + "DejaVuSans-Bold.ttf").c_str(), 0, s.alloc(), &out, &size));
    EXPECT_EQ(Bytes(out, out + size), bold);

    ASSERT_TRUE(os_font_file_face(dir.join("pair.ttc").c_str(), 1, s.alloc(), &out, &size));
    stbtt_fontinfo info;
    ASSERT_TRUE(stbtt_InitFont(&info, out, 0));
    EXPECT_EQ(tables_of(Bytes(out, out + size)).size(), tables_of(bold).size());
    // Finding the glyph shows that the character map came through the extraction as well.
    EXPECT_EQ(stbtt_FindGlyphIndex(&info, 'A'), 36) << "DejaVu's glyph for A";

    const char *bad[] = {"notes.txt", "empty.ttf", "missing.ttf"};
    for (const char *name : bad) {
        // The count is taken anew for each name, so that exactly one line per failed file is
        // demanded.
        int logged = count_in_log("os_font: GetFontData failed (");
        EXPECT_FALSE(os_font_file_face(dir.join(name).c_str(), 0, s.alloc(), &out, &size)) << name;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(count_in_log("os_font: GetFontData failed ("), logged + 1) << name;
    }
}

// An allocator whose memory has run out: every request gives null.
static void *no_memory_alloc(void *, u64, u64, b32) { return nullptr; }
static Allocator no_memory_allocator() {
    Allocator a = {};
    a.alloc = no_memory_alloc;
    return a;
}

TEST_F(DejaVu, AnAllocatorWithoutMemoryFailsQuietly) {
    TempDir dir;
    Bytes ttc = make_collection({regular, bold});
    write_file(dir.join("pair.ttc"), ttc);
    // This counts every line of the font layer, whatever its text, so that none of the calls below
    // can log without being noticed.
    int logged = count_in_log("os_font:");
    u8 *out = (u8 *)1;
    u32 size = 1;
    EXPECT_FALSE(os_font_extract_face(ttc.data(), (u32)ttc.size(), 1, no_memory_allocator(), &out, &size));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);

    struct Case {
        std::string path;
        u32 face;
    } files[] = {{DEJAVU + "DejaVuSans.ttf", 0}, {dir.join("pair.ttc"), 1}};
    for (const Case &c : files) {
        out = (u8 *)1;
        size = 1;
        EXPECT_FALSE(os_font_file_face(c.path.c_str(), c.face, no_memory_allocator(), &out, &size)) << c.path;
        EXPECT_EQ(out, nullptr) << c.path;
        EXPECT_EQ(size, 0u) << c.path;
    }
    OsFontDesc desc = {};
    desc.family = "DejaVu Sans";
    EXPECT_EQ(os_font_open_system(&desc, no_memory_allocator()), nullptr);
    EXPECT_EQ(os_font_open_system(nullptr, no_memory_allocator()), nullptr);
    EXPECT_EQ(count_in_log("os_font:"), logged) << "a failed allocation is not logged";
}

// ---- system fonts ----

TEST_F(DejaVu, SelectsTheInstalledFaceByFamilyWeightAndStyle) {
    // A weight of 0 leaves the choice to `bold`, as the first and fourth rows show. The second row
    // checks that the case of the family name does not matter.
    struct Case {
        const char *family;
        u16 weight;
        b32 italic, bold;
        const char *file;
    } cases[] = {
        {"DejaVu Sans", 0, 0, 0, "DejaVuSans.ttf"},
        {"dejavu sans", 400, 0, 0, "DejaVuSans.ttf"},
        {"DejaVu Sans", 700, 0, 0, "DejaVuSans-Bold.ttf"},
        {"DejaVu Sans", 0, 0, 1, "DejaVuSans-Bold.ttf"},
        {"DejaVu Sans", 600, 0, 0, "DejaVuSans-Bold.ttf"},      // no " Semibold" family: nearest weight
        {"DejaVu Sans", 300, 0, 0, "DejaVuSans-ExtraLight.ttf"}, // installed as "DejaVu Sans Light"
        {"DejaVu Sans", 400, 1, 0, "DejaVuSans-Oblique.ttf"},
        {"DejaVu Sans Mono", 400, 0, 0, "DejaVuSansMono.ttf"},
    };
    for (const Case &c : cases) {
        // fonts-dejavu-core and fonts-dejavu-extra (installed by the set-up)
        // hold every face of the table.
        Bytes want = read_font(DEJAVU + c.file);
        // A missing file fails the test here, where the fixture would only skip, because the
        // fixture looks for just two of the files in the table.
        ASSERT_FALSE(want.empty()) << DEJAVU + c.file << " is missing (packages fonts-dejavu-core, fonts-dejavu-extra)";
        TestArena s;
        OsFontDesc desc = {};
        desc.family = c.family;
        desc.weight = c.weight;
        desc.italic = c.italic;
        desc.bold = c.bold;
        OsFont *font = os_font_open_system(&desc, s.alloc());
        ASSERT_NE(font, nullptr) << c.family << " " << c.weight;
        u32 size = 0;
        // Starting from -1 shows that os_font_bytes() really writes the face number.
        i32 face = -1;
        const u8 *bytes = os_font_bytes(font, &size, &face);
        EXPECT_EQ(Bytes(bytes, bytes + size), want) << c.family << " " << c.weight << " -> " << c.file;
        EXPECT_EQ(face, 0);
        EXPECT_EQ(os_font_source(font), OS_FONT_SOURCE_BYTES);
        EXPECT_EQ(os_font_hash(font), fnv1a64(bytes, size));
    }
}

TEST_F(DejaVu, OpensTheUiAndMonospaceFontsWithStableHashes) {
    OsFontDesc mono = {};
    mono.monospace = 1;
    // A null description asks for the UI font. Each font is opened twice, so that the hashes of
    // two separate loads can be compared.
    const OsFontDesc *descs[] = {nullptr, &mono};
    for (const OsFontDesc *d : descs) {
        TestArena s;
        OsFont *a = os_font_open_system(d, s.alloc());
        OsFont *b = os_font_open_system(d, s.alloc());
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        u32 size = 0;
        const u8 *bytes = os_font_bytes(a, &size, nullptr);
        // The size has to be checked before be32() reads the tag from the first four bytes.
        ASSERT_GE(size, 12u);
        u32 tag = be32(bytes);
        EXPECT_TRUE(tag == 0x00010000u || tag == 0x4F54544Fu) << std::hex << tag; // TrueType or "OTTO"
        EXPECT_TRUE(os_font_is_sfnt(bytes, size));
        EXPECT_EQ(os_font_hash(a), os_font_hash(b));
        EXPECT_NE(os_font_hash(a), 0u);
    }
}

// By character: the fonts the system sorts for the UI font, only those that
// cover the character and that this layer can read, the first after `skip`.
TEST_F(DejaVu, ByCharacterOpensTheSortedFontsThatCoverIt) {
    TestArena s;
    OsFont *ui = os_font_open_system(nullptr, s.alloc());
    ASSERT_NE(ui, nullptr);
    OsFontDesc desc = {};
    desc.codepoint = 'A';
    OsFont *first = os_font_open_system(&desc, s.alloc());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(os_font_hash(first), os_font_hash(ui)) << "the UI font itself comes first when it covers the letter";
    desc.skip = 1;
    OsFont *second = os_font_open_system(&desc, s.alloc());
    ASSERT_NE(second, nullptr);
    // The hash covers the file's bytes, so different hashes mean that skipping one font really led
    // to another file.
    EXPECT_NE(os_font_hash(second), os_font_hash(first));

    // Every answer is a font file of our own kind (fontconfig also lists
    // WOFF files), whatever the character and the place asked for.
    const u32 codepoints[] = {0x416, 0x65E5, 0x10FFFD, 0x2764};
    for (u32 cp : codepoints) {
        for (u32 skip = 0; skip < 4; skip++) {
            desc.codepoint = cp;
            desc.skip = skip;
            OsFont *f = os_font_open_system(&desc, s.alloc());
            // Running out of fonts is no failure, since it depends on what is installed. Higher
            // places in the same list would be empty too, so the next character follows.
            if (!f) break;
            u32 size = 0;
            const u8 *bytes = os_font_bytes(f, &size, nullptr);
            EXPECT_TRUE(os_font_is_sfnt(bytes, size)) << std::hex << cp << " " << skip;
        }
    }

    // No installed font has the letter (a Mro letter, checked with the
    // system's own lookup): no font, and nothing logged.
    FcCharSet *charset = FcCharSetCreate();
    FcCharSetAddChar(charset, 0x16A40);
    FcPattern *pattern = FcPatternCreate();
    FcPatternAddCharSet(pattern, FC_CHARSET, charset);
    FcObjectSet *objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet *covering = FcFontList(nullptr, pattern, objects);
    // A null answer from fontconfig tells nothing about coverage, so it leaves `none` false and
    // the check below is passed over.
    bool none = covering && covering->nfont == 0;
    if (covering) FcFontSetDestroy(covering);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    FcCharSetDestroy(charset);
    if (none) {
        int lines = count_in_log("os_font:");
        desc.codepoint = 0x16A40;
        desc.skip = 0;
        EXPECT_EQ(os_font_open_system(&desc, s.alloc()), nullptr);
        EXPECT_EQ(count_in_log("os_font:"), lines);
    }
}

TEST(SystemFonts, RefusesMissingFamiliesAndUnusableNames) {
    int family_lines = count_in_log("os_font: family name conversion failed");
    int font_lines = count_in_log("os_font:");
    TestArena s;
    OsFontDesc desc = {};
    desc.family = "Jx No Such Family 7f3a";
    EXPECT_EQ(os_font_open_system(&desc, s.alloc()), nullptr);
    EXPECT_EQ(count_in_log("os_font:"), font_lines) << "a missing family is not logged";

    // With 31 letters the name still converts, so this fails quietly like any missing family. One
    // letter more, as in too_long below, is a conversion failure and is logged.
    std::string longest(31, 'a'); // face names hold 31 UTF-16 units
    desc.family = longest.c_str();
    EXPECT_EQ(os_font_open_system(&desc, s.alloc()), nullptr);
    EXPECT_EQ(count_in_log("os_font: family name conversion failed"), family_lines);

    std::string too_long(32, 'a');
    // The byte 0xFF cannot occur in UTF-8, so the first name fails for its encoding and the second
    // for its length.
    const char *bad[] = {"Bad \xff Name", too_long.c_str()};
    for (const char *name : bad) {
        desc.family = name;
        EXPECT_EQ(os_font_open_system(&desc, s.alloc()), nullptr) << name;
    }
    EXPECT_EQ(count_in_log("os_font: family name conversion failed"), family_lines + 2);
}

TEST(SystemFonts, BytesOfAnOutlineFontAreNone) {
    OsFont font = {};
    font.source = OS_FONT_SOURCE_OUTLINES;
    // The sevens are markers: for an outline font the call gives null and leaves both out
    // parameters as they were.
    u32 size = 7;
    i32 face = 7;
    EXPECT_EQ(os_font_bytes(&font, &size, &face), nullptr);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(face, 7);
}

// Shared by the call_ functions below, which are plain functions because run_in_child() takes a
// function pointer. Only the source kind matters, as each call is expected to stop on it.
static OsFont g_outline_font = {OS_FONT_SOURCE_OUTLINES, nullptr, 0, 0, 0};
static void call_metrics(void *) {
    OsFontMetrics m;
    os_font_metrics(&g_outline_font, &m);
}
static void call_glyph_index(void *) { os_font_glyph_index(&g_outline_font, 'A'); }
static void call_glyph_advance(void *) { os_font_glyph_advance(&g_outline_font, 1); }
static void call_glyph_outline(void *) { os_font_glyph_outline(&g_outline_font, 1, nullptr); }
static void call_kern_tables(void *) {
    u32 count = 0;
    os_font_kern_tables(&g_outline_font, &count);
}

TEST(SystemFonts, OutlineCallsStopTheProgram) {
    struct Case {
        void (*fn)(void *);
        const char *name;
    } cases[] = {
        {call_metrics, "os_font_metrics"},         {call_glyph_index, "os_font_glyph_index"},
        {call_glyph_advance, "os_font_glyph_advance"}, {call_glyph_outline, "os_font_glyph_outline"},
        {call_kern_tables, "os_font_kern_tables"},
    };
    for (const Case &c : cases) {
        std::string err;
        // A death by signal is reported as 128 plus the signal number, so a trap gives 133. Run in
        // this process, the call would end the whole test program.
        EXPECT_EQ(run_in_child(c.fn, nullptr, &err), 128 + 5) << c.name; // SIGTRAP from the breakpoint
        std::string line = std::string("assert triggered: ") + c.name +
                           ": OUTLINES-only API; windows always reports OS_FONT_SOURCE_BYTES (GDI GetFontData)";
        EXPECT_NE(err.find(line), std::string::npos) << err;
    }
}
