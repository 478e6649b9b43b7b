/*
 * Builds zip archives byte by byte in memory and checks how zip_open and zip_extract_entry read
 * them. A list of fixture entries goes through make_zip into one string; a test opens that string
 * with an arena's allocator and compares names, modes, sizes and contents, or first overwrites a
 * few header bytes and expects a given log line. Extraction is handed no bytes of its own, so the
 * string and the arena stay alive as long as the opened archive is in use. The last test reads an
 * archive from Python's zipfile, so the reader is not checked against this writer alone.
 */
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <stdio.h>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>
#include "lib/allocator_tlsf.h"
#include "lib/log.h"
#include "lib/zip.h"
#include "support/test_util.h"

namespace {


bool logged(const std::string &text) { return log_tail_text().find(text) != std::string::npos; }

// Owns the memory that zip_open allocates through alloc(). Tests declare it before the ZipArchive
// and keep it to the end of the scope, since the entries and their names are read long after the
// open.
struct LocalArena {
    Arena *arena = ARENA_CREATE(JX_MIB(256), 0);
    ~LocalArena() { arena_destroy(arena); }
    Allocator alloc() const { return allocator_arena(arena); }
};

// ---- a small zip writer for fixtures ----

struct FixtureEntry {
    std::string name;
    std::string data;
    u16 method = ZIP_METHOD_DEFLATE;
    // Octal type and permission bits in one number: 0100644 is a regular file, 040755 a folder,
    // 0120777 a link.
    u32 mode = 0100644;
    u16 local_extra = 0;   // padding in the local header only
    u16 flags = 0;
    // Zero counts as set, which is why the unset value is -1 and the type is signed and wider than
    // the 32-bit field.
    i64 declared_size = -1; // overrides the uncompressed size when set
};

// Zip numbers are stored low byte first: 0x1234 becomes 34 12. Bits above the sixteenth are
// dropped, so 65536 would be written as 0.
void put16(std::string &out, u32 v) { out.push_back((char)(v & 0xFF)); out.push_back((char)(v >> 8 & 0xFF)); }
void put32(std::string &out, u32 v) { put16(out, v & 0xFFFF); put16(out, v >> 16); }

// Gives a raw deflate stream, without a zlib or gzip wrapper, as zip entries hold it. The buffer
// starts at the compressor's upper bound and is then cut to the length really used. Empty input
// still gives a few bytes, because a deflate stream needs a final block.
std::string deflate(const std::string &data) {
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
    size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    out.resize(n);
    return out;
}

// Writes two things in step: the local header and data of an entry go to out, and its directory
// record is collected in central. The directory can only follow once the entries are written,
// because its records name their offsets. The end record comes last and points back at the
// directory.
std::string make_zip(const std::vector<FixtureEntry> &entries, const std::string &comment = "") {
    std::string out, central;
    for (const FixtureEntry &e : entries) {
        std::string body = e.method == ZIP_METHOD_DEFLATE ? deflate(e.data) : e.data;
        // The checksum and the plain size describe the data before compression; the other size
        // field takes the body as stored.
        u32 crc = libdeflate_crc32(0, e.data.data(), e.data.size());
        u32 size = e.declared_size >= 0 ? (u32)e.declared_size : (u32)e.data.size();
        u32 offset = (u32)out.size();
        // The fixed part of a local header is 30 bytes, with the name length at 26 and the extra
        // length at 28. The damage cases count on this: the data of a ten-letter name with no
        // extra field starts at 30 + 10.
        put32(out, 0x04034b50);
        put16(out, 20); put16(out, e.flags); put16(out, e.method); put32(out, 0);
        put32(out, crc); put32(out, (u32)body.size()); put32(out, size);
        put16(out, (u32)e.name.size()); put16(out, e.local_extra);
        out += e.name;
        out += std::string(e.local_extra, '\x7f');
        out += body;
        put32(central, 0x02014b50);
        // The high byte 3 marks the entry as made on Unix, which is what gives the upper half of
        // the external attributes its meaning as a file mode.
        put16(central, 3 << 8 | 20); put16(central, 20); put16(central, e.flags); put16(central, e.method);
        put32(central, 0); put32(central, crc); put32(central, (u32)body.size()); put32(central, size);
        // The extra length is written as 0 here even when the local header has padding, so the two
        // headers disagree on purpose and a reader has to take the local one to find the data.
        put16(central, (u32)e.name.size()); put16(central, 0); put16(central, 0);
        // The mode sits in the upper 16 bits: 0100644 is 0x81A4, stored as 0x81A40000. The entry's
        // offset follows at byte 42 of the record.
        put16(central, 0); put16(central, 0); put32(central, e.mode << 16); put32(central, offset);
        central += e.name;
    }
    // Has to be taken before the directory is appended, while the size of out is still the place
    // where it will start.
    u32 dir_offset = (u32)out.size();
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0); put16(out, 0);
    put16(out, (u32)entries.size()); put16(out, (u32)entries.size());
    put32(out, (u32)central.size()); put32(out, dir_offset);
    put16(out, (u32)comment.size());
    out += comment;
    return out;
}

// Offsets into a one-entry fixture made by make_zip.
size_t end_record(const std::string &z) { return z.rfind(std::string("PK\x05\x06", 4)); }
// Takes the first match, so it finds the header only while the entry's name and data do not
// contain the same four bytes.
size_t central_header(const std::string &z) { return z.find(std::string("PK\x01\x02", 4)); }
// Overwrites two bytes in place and leaves the length alone; both at and at + 1 have to lie inside
// the string.
void poke16(std::string &z, size_t at, u32 v) { z[at] = (char)(v & 0xFF); z[at + 1] = (char)(v >> 8 & 0xFF); }
void poke32(std::string &z, size_t at, u32 v) { poke16(z, at, v & 0xFFFF); poke16(z, at + 2, v >> 16); }

const u8 *bytes(const std::string &s) { return (const u8 *)s.data(); }

// The buffer is sized from the entry's own claim, so call it only where that size is believable.
// The string comes back on failure too; ok tells whether its contents count.
std::string extract(const ZipArchive &zip, const ZipEntry &e, bool *ok) {
    std::string out(e.uncompressed_size, '\0');
    *ok = zip_extract_entry(&zip, &e, (u8 *)out.data());
    return out;
}

std::string noise(size_t n, u32 seed) {
    std::string s(n, '\0');
    // Compressible but not trivial: letters from a small alphabet.
    u32 x = seed | 1;
    // A xorshift generator: a state of zero would stay zero and give nothing but "a", which the
    // set low bit of the seed prevents. The same seed gives the same text on each run.
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = "abcdefgh \n"[x % 10];
    }
    return s;
}

} // namespace

TEST(Zip, ListsAndExtractsStoredDeflateAndFolderEntries) {
    std::string big = noise(5 * 1024 * 1024 + 123, 1); // one entry over 4 MiB
    std::vector<FixtureEntry> entries = {
        {"jx-sdk/", "", ZIP_METHOD_STORED, 040755},
        {"jx-sdk\\bin\\jxbuild", "#!/bin/sh\necho hi\n", ZIP_METHOD_STORED, 0100755},
        {"jx-sdk/readme.txt", "hello hello hello hello", ZIP_METHOD_DEFLATE},
        {"jx-sdk/big.bin", big, ZIP_METHOD_DEFLATE},
        {"jx-sdk/empty.txt", "", ZIP_METHOD_DEFLATE},
        {"jx-sdk/empty-stored", "", ZIP_METHOD_STORED},
        // A link entry is data: its bytes are the link text, nothing more.
        {"jx-sdk/link", "../../etc/passwd", ZIP_METHOD_STORED, 0120777},
    };
    std::string z = make_zip(entries);
    LocalArena arena;
    ZipArchive zip;
    ASSERT_TRUE(zip_open(bytes(z), (u32)z.size(), &zip, arena.alloc()));
    ASSERT_EQ(zip.entry_count, entries.size());
    const char *names[] = {"jx-sdk/", "jx-sdk/bin/jxbuild", "jx-sdk/readme.txt", "jx-sdk/big.bin",
                           "jx-sdk/empty.txt", "jx-sdk/empty-stored", "jx-sdk/link"};
    // Entries come back in the order they were written, so one index serves both lists. The names
    // differ from the fixtures in one way: "\" is read back as "/".
    for (u32 i = 0; i < zip.entry_count; i++) {
        const ZipEntry &e = zip.entries[i];
        EXPECT_STREQ(e.name, names[i]);
        EXPECT_EQ(e.is_directory, i == 0) << e.name;
        EXPECT_EQ(e.unix_mode, entries[i].mode) << e.name;
        EXPECT_EQ(e.method, entries[i].method) << e.name;
        EXPECT_EQ(e.uncompressed_size, entries[i].data.size()) << e.name;
        bool ok = false;
        std::string data = extract(zip, e, &ok);
        EXPECT_TRUE(ok) << e.name;
        EXPECT_TRUE(data == entries[i].data) << e.name;
    }
}

TEST(Zip, OpensWithACommentAndFindsNoRecordBeyondTheLongestComment) {
    std::vector<FixtureEntry> one = {{"a.txt", "abc", ZIP_METHOD_STORED}};
    LocalArena arena;
    ZipArchive zip;
    std::string with_comment = make_zip(one, std::string(100, 'c'));
    EXPECT_TRUE(zip_open(bytes(with_comment), (u32)with_comment.size(), &zip, arena.alloc()));
    EXPECT_EQ(zip.entry_count, 1u);
    // The comment length is a 16-bit field, so 65,535 is the most it can say. The 22-byte end
    // record then starts 65,557 bytes before the end, the farthest place it has to be found.
    std::string longest = make_zip(one, std::string(65535, 'c'));
    EXPECT_TRUE(zip_open(bytes(longest), (u32)longest.size(), &zip, arena.alloc()));
    // An end record 65,558 bytes before the end is out of reach.
    std::string too_far = longest + "x";
    EXPECT_FALSE(zip_open(bytes(too_far), (u32)too_far.size(), &zip, arena.alloc()));
    // The archive still held the entries of the open before; a failed open has to clear them.
    EXPECT_EQ(zip.entries, nullptr);
    EXPECT_TRUE(logged("zip: end of central directory not found"));

    // With no entries the archive is just the 22-byte end record, and that is a valid archive.
    std::string empty = make_zip({});
    ASSERT_TRUE(zip_open(bytes(empty), (u32)empty.size(), &zip, arena.alloc()));
    EXPECT_EQ(zip.entry_count, 0u);
}

TEST(Zip, ReadsDataAfterTheLocalHeadersOwnExtraField) {
    std::vector<FixtureEntry> entries = {{"x.txt", "payload bytes", ZIP_METHOD_STORED, 0100644, 40},
                                         {"y.txt", "more payload more payload", ZIP_METHOD_DEFLATE, 0100644, 7}};
    std::string z = make_zip(entries);
    LocalArena arena;
    ZipArchive zip;
    // The data of x.txt starts at 30 + 5 + 40 = 75. Trusting the directory's extra length of 0
    // would start it at 35, inside the padding.
    ASSERT_TRUE(zip_open(bytes(z), (u32)z.size(), &zip, arena.alloc()));
    for (u32 i = 0; i < 2; i++) {
        bool ok = false;
        EXPECT_EQ(extract(zip, zip.entries[i], &ok), entries[i].data);
        EXPECT_TRUE(ok);
    }
}

// Each case damages a one-entry archive; opening or extracting fails with
// the line given, and never reads outside the buffer.
TEST(Zip, DamagedArchivesFailWithTheirMessage) {
    struct Case {
        const char *what;
        FixtureEntry entry;
        std::function<void(std::string &)> damage;
        const char *message;
        bool fails_at_open;
    };
    // Stored as 29 bytes after a 39-byte header and name; the size cases below work against these
    // numbers.
    FixtureEntry plain = {"plain.txt", "some text that is long enough", ZIP_METHOD_STORED};
    FixtureEntry packed = {"packed.txt", std::string(200, 'q'), ZIP_METHOD_DEFLATE};
    // Both look up their record at the moment of the damage, so a case that moves or breaks a
    // signature has to ask for its offset first.
    auto e = [](const std::string &z) { return end_record(z); };
    auto c = [](const std::string &z) { return central_header(z); };
    // The large values are chosen to wrap in 32 bits. For the directory, 0xFFFFFF00 + 0x108
    // becomes 8; for the data, a start of 39 plus 0xFFFFFFF0 becomes 23. Both results look valid,
    // so the reader has to add in a wider type.
    const Case cases[] = {
        {"disk number", plain, [&](std::string &z) { poke16(z, e(z) + 4, 1); },
         "zip: multi-disk archives are not supported", true},
        {"directory disk", plain, [&](std::string &z) { poke16(z, e(z) + 6, 1); },
         "zip: multi-disk archives are not supported", true},
        {"zip64 count", plain, [&](std::string &z) { poke16(z, e(z) + 10, 0xFFFF); },
         "zip: zip64 archives are not supported", true},
        {"zip64 offset", plain, [&](std::string &z) { poke32(z, e(z) + 16, 0xFFFFFFFF); },
         "zip: zip64 archives are not supported", true},
        {"directory past the end", plain, [&](std::string &z) { poke32(z, e(z) + 12, (u32)z.size()); },
         "zip: central directory out of bounds", true},
        // 32-bit arithmetic would wrap this sum back inside the archive.
        {"directory offset wraps", plain,
         [&](std::string &z) { poke32(z, e(z) + 16, 0xFFFFFF00); poke32(z, e(z) + 12, 0x100 + 8); },
         "zip: central directory out of bounds", true},
        {"entry count too high", plain, [&](std::string &z) { poke16(z, e(z) + 10, 2); },
         "zip: corrupt central directory entry 1", true},
        {"bad entry signature", plain, [&](std::string &z) { z[c(z)] = 'X'; },
         "zip: corrupt central directory entry 0", true},
        {"name past the directory", plain, [&](std::string &z) { poke16(z, c(z) + 28, 500); },
         "zip: entry name out of bounds", true},
        {"encrypted", plain, [&](std::string &z) { poke16(z, c(z) + 8, 1); },
         "zip: encrypted archives are not supported", true},
        {"zip64 entry size", plain, [&](std::string &z) { poke32(z, c(z) + 24, 0xFFFFFFFF); },
         "zip: zip64 entry sizes are not supported", true},
        {"method", plain, [&](std::string &z) { poke16(z, c(z) + 10, 12); },
         "zip: unsupported compression method 12", true},
        {"local header signature", plain, [&](std::string &z) { z[0] = 'X'; },
         "zip: corrupt local header for plain.txt", false},
        {"local header offset wraps", plain, [&](std::string &z) { poke32(z, c(z) + 42, 0xFFFFFFF0); },
         "zip: corrupt local header for plain.txt", false},
        {"data past the end", plain, [&](std::string &z) { poke16(z, 28, 0xFFFF); },
         "zip: entry data out of bounds for plain.txt", false},
        {"data size wraps", plain,
         [&](std::string &z) { poke32(z, c(z) + 20, 0xFFFFFFF0); poke32(z, c(z) + 24, 0xFFFFFFF0); },
         "zip: entry data out of bounds for plain.txt", false},
        {"stored size mismatch", plain, [&](std::string &z) { poke32(z, c(z) + 24, 5); },
         "zip: stored entry size mismatch for plain.txt", false},
        {"deflate decodes short", packed, [&](std::string &z) { poke32(z, c(z) + 24, 300); },
         "zip: deflate failed for packed.txt (decoded 200, expected 300)", false},
        {"deflate decodes long", packed, [&](std::string &z) { poke32(z, c(z) + 24, 150); },
         "zip: deflate failed for packed.txt (decoded -1, expected 150)", false},
        {"deflate garbage", packed,
         [&](std::string &z) { z[30 + 10] = (char)0xFF; }, // a final block of the reserved type
         "zip: deflate failed for packed.txt (decoded -1, expected 200)", false},
    };
    for (const Case &k : cases) {
        std::string z = make_zip({k.entry});
        k.damage(z);
        LocalArena arena;
        ZipArchive zip;
        b32 opened = zip_open(bytes(z), (u32)z.size(), &zip, arena.alloc());
        if (k.fails_at_open) {
            EXPECT_FALSE(opened) << k.what;
            EXPECT_EQ(zip.entry_count, 0u) << k.what;
        } else {
            ASSERT_TRUE(opened) << k.what;
            bool ok = true;
            // Sized from the entry, as callers do; the damaged size may be huge.
            std::vector<u8> out(std::min<u64>(zip.entries[0].uncompressed_size, 1 << 20));
            // Sizes up to 1 MiB get a buffer of exactly that length. The one case above it claims
            // 0xFFFFFFF0 bytes and passes null instead, so extraction has to refuse before its
            // first write.
            if (zip.entries[0].uncompressed_size <= out.size()) {
                ok = zip_extract_entry(&zip, &zip.entries[0], out.data());
            } else {
                ok = zip_extract_entry(&zip, &zip.entries[0], nullptr);
            }
            EXPECT_FALSE(ok) << k.what;
        }
        EXPECT_TRUE(logged(k.message)) << k.what << ": " << k.message;
    }
}

TEST(Zip, TooSmallOrNullFailsSilently) {
    LocalArena arena;
    ZipArchive zip;
    std::string before = log_tail_text();
    std::string z = make_zip({});
    EXPECT_FALSE(zip_open(nullptr, 100, &zip, arena.alloc()));
    // One byte less than the smallest possible archive, the 22-byte end record.
    EXPECT_FALSE(zip_open(bytes(z), 21, &zip, arena.alloc()));
    EXPECT_EQ(log_tail_text(), before);
}

TEST(Zip, EntryNamesThatLeaveTheFolderAreUnsafe) {
    struct Case { const char *name; bool safe; };
    const Case cases[] = {
        {"../evil", false}, {"a/../../b", false}, {"/abs", false},   {"d:/x", false},    {"..", false},
        {"a/..", false},    {"a/../b", false},    {"c:", false},     {"a/b:c", false},
        {"a..b/c", true},   {"...x", true},       {".hidden", true}, {"a/..b", true},    {"b../c", true},
        {"bin/", true},     {"./x", true},        {"jxproject.jxt", true},
    };
    // A part that is exactly ".." is refused wherever it stands, while dots inside a longer part
    // are fine. A leading "/" and a ":" in any position are refused as well.
    for (const Case &c : cases) EXPECT_EQ(zip_entry_name_is_safe(c.name), c.safe) << c.name;

    // A name stored with "\" is checked in its "/" form.
    std::string z = make_zip({{"jx-sdk\\..\\evil", "x", ZIP_METHOD_STORED}});
    LocalArena arena;
    ZipArchive zip;
    ASSERT_TRUE(zip_open(bytes(z), (u32)z.size(), &zip, arena.alloc()));
    EXPECT_STREQ(zip.entries[0].name, "jx-sdk/../evil");
    // Opening accepts such a name, so the check is a separate step for the caller. Without its
    // first folder the name reads "../evil".
    EXPECT_FALSE(zip_entry_name_is_safe(zip.entries[0].name + strlen("jx-sdk/")));
}

// An archive written by another implementation (Python's zipfile).
TEST(Zip, ReadsAnArchiveMadeByPythonZipfile) {
    TempDir dir;
    std::string path = dir.join("py.zip");
    std::string script = "import zipfile,sys\n"
                         "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                         "z.writestr('d/',b'')\n"
                         "z.writestr('d/a.txt',b'alpha'*1000,compress_type=zipfile.ZIP_DEFLATED)\n"
                         "z.writestr('d/b.bin',bytes(range(256))*10,compress_type=zipfile.ZIP_STORED)\n"
                         "z.comment=b'made by python'\n"
                         "z.close()\n";
    std::string script_path = dir.join("make.py");
    ASSERT_TRUE(write_file(script_path, script));
    ASSERT_EQ(run_program({python3(), script_path, path}, false), 0);
    std::string z = read_file(path);
    ASSERT_FALSE(z.empty());

    LocalArena arena;
    ZipArchive zip;
    ASSERT_TRUE(zip_open(bytes(z), (u32)z.size(), &zip, arena.alloc()));
    ASSERT_EQ(zip.entry_count, 3u);
    EXPECT_TRUE(zip.entries[0].is_directory);
    std::string b;
    // The 2,560 bytes the script stored as b.bin: all byte values from 0 to 255, ten times over,
    // so zero bytes have to survive as well.
    for (int i = 0; i < 10; i++)
        for (int k = 0; k < 256; k++) b.push_back((char)k);
    std::string a;
    for (int i = 0; i < 1000; i++) a += "alpha";
    bool ok = false;
    EXPECT_EQ(extract(zip, zip.entries[1], &ok), a);
    EXPECT_TRUE(ok);
    EXPECT_EQ(zip.entries[1].method, ZIP_METHOD_DEFLATE);
    EXPECT_EQ(extract(zip, zip.entries[2], &ok), b);
    EXPECT_TRUE(ok);
}
