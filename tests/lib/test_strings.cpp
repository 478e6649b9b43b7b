/*
 * Checks the C-string, slice, split, token and hex helpers of lib/strings.h. Most tests walk a
 * table of inputs and expected results, with a label on the assertions so that a failure names its
 * row. Helpers that return new text take an Allocator, which here comes from a LocalArena living
 * for the length of the test. Two kinds of empty result are kept apart: a null value with length 0
 * for "nothing there", and a non-null, terminated copy of length 0.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "lib/strings.h"

namespace {

// Owns a 64 MiB arena and destroys it at the end of the test, so strings allocated through alloc()
// are valid only while this object lives. Do not copy it: both copies would destroy the same
// arena.
struct LocalArena {
    Arena *arena = ARENA_CREATE(JX_MIB(64), JX_KIB(64));
    ~LocalArena() { arena_destroy(arena); }
    Allocator alloc() const { return allocator_arena(arena); }
};

// Builds the string from the length, so slices without a terminator compare correctly. A null
// value is read as "", which is right only together with length 0, and it makes the null result
// and the empty copy look the same here.
std::string s(String v) { return std::string(v.value ? v.value : "", v.len); }

// Tells the null result from an empty copy, which s() cannot do.
bool is_empty_result(String v) { return v.value == nullptr && v.len == 0; }

// A copy must be terminated right after its last byte.
bool is_terminated_copy(String v) { return v.value != nullptr && v.value[v.len] == 0; }

} // namespace

TEST(Strings, CstrSearchRules) {
    struct Case { const char *text, *needle; i32 contains, contains_nocase, index; };
    // The columns after the needle are contains, contains without case, and index. An empty needle
    // is found at 0 in "abc", but in an empty text only the caseless search reports it. A null on
    // either side counts as not found.
    const Case cases[] = {
        {"", "", 0, 1, -1},
        {"abc", "", 1, 1, 0},
        {"Hello World", "World", 1, 1, 6},
        {"Hello World", "wORLD", 0, 1, -1},
        {"aab", "ab", 1, 1, 1},
        {"abc", "abcd", 0, 0, -1},
        {"", "a", 0, 0, -1},
        {nullptr, "a", 0, 0, -1},
        {"a", nullptr, 0, 0, -1},
    };
    for (const Case &c : cases) {
        std::string label = std::string(c.text ? c.text : "(null)") + " / " + (c.needle ? c.needle : "(null)");
        EXPECT_EQ(cstr_contains(c.text, c.needle), c.contains) << label;
        EXPECT_EQ(cstr_contains_nocase(c.text, c.needle), c.contains_nocase) << label;
        EXPECT_EQ(cstr_index_of(c.text, c.needle), c.index) << label;
        // The pointer search must agree with the index search: index 6 for "World" means text + 6,
        // and -1 means a null pointer.
        EXPECT_EQ(cstr_find(c.text, c.needle), c.index < 0 ? nullptr : c.text + c.index) << label;
    }
}

TEST(Strings, CstrCompareEqualAndEnds) {
    // As signed chars 0xff would be -1 and sort below 0x01; the result must be positive because
    // the bytes count as 255 and 1.
    EXPECT_GT(cstr_compare("a\xff", "a\x01"), 0) << "bytes compare unsigned";
    EXPECT_LT(cstr_compare("ab", "abc"), 0);
    EXPECT_EQ(cstr_compare("same", "same"), 0);
    EXPECT_EQ(cstr_equal("x", "x"), 1);
    EXPECT_EQ(cstr_equal("x", "y"), 0);
    // Only the given lengths are compared, so "abc" and "abd" are equal over 2 bytes, while
    // lengths 2 and 3 differ whatever the bytes are.
    EXPECT_EQ(cstr_equal_n("abc", 2, "abd", 2), 1);
    EXPECT_EQ(cstr_equal_n("ab", 2, "ab", 3), 0);

    struct Case { const char *text, *suffix; i32 expected; };
    // An empty suffix ends every text in the table it is tried on, the empty one included; a null
    // text or suffix gives 0 instead of a crash.
    const Case cases[] = {
        {"file.txt", ".txt", 1}, {"file.txt", ".TXT", 0}, {"x", "", 1}, {"", "", 1},
        {"a", "ab", 0},          {nullptr, "a", 0},       {"a", nullptr, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cstr_ends_with(c.text, c.suffix), c.expected)
            << (c.text ? c.text : "(null)") << " / " << (c.suffix ? c.suffix : "(null)");
    }

    const char *path = "a/b/c";
    EXPECT_EQ(cstr_find_last_char(path, '/'), path + 3);
    EXPECT_EQ(cstr_find_last_char(path, 'z'), nullptr);
    EXPECT_EQ(cstr_find_last_char("", '/'), nullptr);
    EXPECT_EQ(cstr_find_last_char(nullptr, '/'), nullptr);
}

TEST(Strings, CopiesIntoFixedBuffersTruncateAndTerminate) {
    char buf[8];
    // The filler makes a stray write visible, which the size 0 case below depends on.
    memset(buf, '#', sizeof buf);
    // The size counts the terminator, so 4 leaves room for 3 characters. The return value is the
    // number copied, not the length of the source.
    EXPECT_EQ(cstr_copy(buf, "abcdef", 4), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(cstr_copy(buf, "hi", 8), 2u);
    EXPECT_STREQ(buf, "hi");
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(cstr_copy(buf, "abc", 0), 0u);
    EXPECT_EQ(buf[0], '#') << "size 0 writes nothing";

    // Here the buffer size comes before the source and its length, and the smaller limit wins:
    // size 4 cuts 6 bytes to 3, while length 2 stops the copy well inside size 8.
    EXPECT_EQ(cstr_copy_n(buf, 4, "abcdef", 6), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(cstr_copy_n(buf, 8, "abcdef", 2), 2u);
    EXPECT_STREQ(buf, "ab");

    std::string hundred(100, 'q');
    String64Bytes fixed;
    string64_from_cstr(&fixed, hundred.c_str());
    // Of 100 characters 63 are kept, leaving the last of 64 bytes for the terminator. The next
    // check reads up to that zero, so it would also fail if the terminator were missing or
    // misplaced.
    EXPECT_EQ(fixed.len, 63u);
    EXPECT_EQ(std::string(fixed.value), std::string(63, 'q'));
    string64_from_cstr(&fixed, "short");
    EXPECT_EQ(fixed.len, 5u);
    EXPECT_STREQ(fixed.value, "short");
}

TEST(Strings, SliceSearchRules) {
    struct Case { const char *text, *needle; i32 starts, ends, find; };
    // The numbers are starts, ends and find. An empty needle matches at 0 even in an empty text,
    // unlike cstr_find above, and "abab" shows that the first of two matches is reported.
    const Case cases[] = {
        {"hello", "", 1, 1, 0},     {"hello", "he", 1, 0, 0},   {"hello", "lo", 0, 1, 3},
        {"hello", "hello!", 0, 0, -1}, {"hello", "x", 0, 0, -1}, {"", "", 1, 1, 0},
        {"abab", "ab", 1, 1, 0},
    };
    for (const Case &c : cases) {
        String text = str(c.text), needle = str(c.needle);
        EXPECT_EQ(str_starts_with(text, needle), c.starts) << c.text << " / " << c.needle;
        EXPECT_EQ(str_ends_with(text, needle), c.ends) << c.text << " / " << c.needle;
        EXPECT_EQ(str_find(text, needle), c.find) << c.text << " / " << c.needle;
    }
    // The slice ends before the match: bytes past len never count.
    EXPECT_EQ(str_find(str_bytes("abcdef", 3), str("de")), -1);

    struct AnyCase { const char *text, *set; i32 expected; };
    // The set is a list of single characters and the earliest position in the text wins, not the
    // order of the set: in "a=b;c" the '=' at 1 comes before the ';' at 3. An empty or null set
    // matches nothing.
    const AnyCase any[] = {
        {"a=b;c", ";=", 1}, {"abc", "xyz", -1}, {"", "a", -1}, {"abc", "", -1}, {"abc", nullptr, -1},
    };
    for (const AnyCase &c : any) {
        EXPECT_EQ(str_find_any(str(c.text), c.set), c.expected) << c.text << " / " << (c.set ? c.set : "(null)");
    }
    EXPECT_EQ(str_equal(str("ab"), str_bytes("abc", 2)), 1);
    EXPECT_EQ(str_equal(str("ab"), str("abc")), 0);
    // Equality ignores the difference between a null slice and an empty one, so code that must
    // tell them apart has to look at the value pointer.
    EXPECT_EQ(str_equal(String{}, str("")), 1);
}

TEST(Strings, CopiesAreTerminatedInTheCallersAllocator) {
    LocalArena arena;
    Allocator a = arena.alloc();

    // The source goes on with "def", so the zero after "abc" can only come from the copy writing
    // its own terminator.
    String dup = str_dup_bytes("abcdef", 3, a);
    EXPECT_EQ(s(dup), "abc");
    EXPECT_TRUE(is_terminated_copy(dup));
    EXPECT_EQ((uintptr_t)dup.value % 16, 0u);

    EXPECT_EQ(s(str_dup_cstr("xyz", a)), "xyz");
    EXPECT_TRUE(is_empty_result(str_dup_cstr(nullptr, a)));

    EXPECT_STREQ(str_to_cstr(str_bytes("hello", 4), a), "hell");
    // Unlike str_dup_cstr(nullptr), a null slice gives a real "" here, so the result can be passed
    // on as a C string.
    EXPECT_STREQ(str_to_cstr(String{}, a), "");

    char *c = cstr_dup(a, "abc", 2);
    EXPECT_STREQ(c, "ab");

    struct Case { const char *text; const char *trimmed; };
    // Blanks are trimmed at both ends only, so the space in "a b" stays. Text with nothing left
    // after trimming gives the null result, not an empty copy.
    const Case trims[] = {
        {"  a b \t\n", "a b"}, {"\r\v\fx\x0b", "x"}, {"x", "x"},
        {" \t \t", nullptr},   {"", nullptr},       {nullptr, nullptr},
    };
    for (const Case &t : trims) {
        String out = str_trim_dup(str(t.text), a);
        if (!t.trimmed) {
            EXPECT_TRUE(is_empty_result(out)) << (t.text ? t.text : "(null)");
        } else {
            EXPECT_EQ(s(out), t.trimmed);
            EXPECT_TRUE(is_terminated_copy(out));
        }
    }
}

TEST(Strings, ReplaceAllIsLeftToRightWithoutOverlap) {
    LocalArena arena;
    struct Case { const char *text, *needle, *replacement, *expected; };
    // After a match the search goes on behind it, in the source and not in the output: "aaa" with
    // "aa" matches at 0, resumes at 2 and leaves one 'a', giving "xa". An empty needle leaves the
    // text as it is. The result has a non-null value even when it is empty, as for "xx" with its
    // needle removed.
    const Case cases[] = {
        {"a.b.c", ".", "::", "a::b::c"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "x", "xa"},
        {"abc", "", "x", "abc"},
        {"abc", "zz", "x", "abc"},
        {"xx", "x", "", ""},
        {"ab", "ab", "longer", "longer"},
        {"%APPDATA%/jx", "%APPDATA%", "/home/u", "/home/u/jx"},
        {"", "a", "b", ""},
    };
    for (const Case &c : cases) {
        String out = str_replace_all(str(c.text), str(c.needle), str(c.replacement), arena.alloc());
        EXPECT_EQ(s(out), c.expected) << c.text << " / " << c.needle;
        EXPECT_TRUE(is_terminated_copy(out)) << c.text << " / " << c.needle;
    }
}

TEST(Strings, PathPieces) {
    LocalArena arena;
    Allocator a = arena.alloc();
    // nullptr stands for the empty result (no text); "" for an empty copy.
    struct Case { const char *path, *file_name, *parent, *extension, *stem; };
    // Both '/' and '\\' separate, and the last of either kind splits the path. The extension
    // starts at the last dot of the file name, so the dot in "a.b/c" does not count, while
    // ".hidden" is all extension with an empty stem. A path without a separator has no parent.
    const Case cases[] = {
        {"a.b/c", "c", "a.b", nullptr, "c"},
        {"archive.tar.gz", "archive.tar.gz", nullptr, ".gz", "archive.tar"},
        {"dir\\name.txt", "name.txt", "dir", ".txt", "name"},
        {"file", "file", nullptr, nullptr, "file"},
        {"/file", "file", "", nullptr, "file"},
        {"a/b/c", "c", "a/b", nullptr, "c"},
        {"x/.hidden", ".hidden", "x", ".hidden", ""},
        {"mixed/dir\\f.e", "f.e", "mixed/dir", ".e", "f"},
        {"dir/", "", "dir", nullptr, ""},
        {"", "", nullptr, nullptr, ""},
    };
    // A null want demands the null result. For "" only the text is compared, and s() also turns a
    // null value into "", so the parent of "/file" gets a separate check after the loop.
    auto check = [](String got, const char *want, const char *what, const char *path) {
        if (!want) {
            EXPECT_TRUE(is_empty_result(got)) << what << " of " << path << " gave '" << s(got) << "'";
        } else {
            EXPECT_EQ(s(got), want) << what << " of " << path;
        }
    };
    for (const Case &c : cases) {
        String path = str(c.path);
        check(str_file_name(path), c.file_name, "file name", c.path);
        check(str_parent_dir(path, a), c.parent, "parent", c.path);
        check(str_extension(path), c.extension, "extension", c.path);
        check(str_stem(path, a), c.stem, "stem", c.path);
    }
    String root_parent = str_parent_dir(str("/file"), a);
    EXPECT_TRUE(is_terminated_copy(root_parent)) << "a path at the root has an empty copy as parent";
}

TEST(Strings, SplitYieldsEmptyPieces) {
    struct Case { const char *text, *sep; std::vector<std::string> pieces; };
    // A text with n separators gives n + 1 pieces: "a,b," has two commas and so three pieces, the
    // last one empty. An empty text is still one piece.
    const Case cases[] = {
        {"a,b,", ",", {"a", "b", ""}},
        {"", ",", {""}},
        {",,", ",", {"", "", ""}},
        {"a::b", "::", {"a", "b"}},
        {"a:b", "::", {"a:b"}},
        {"abc", "", {"abc"}}, // an empty separator must not stall the loop
    };
    for (const Case &c : cases) {
        StrSplitIter it;
        str_split_init(&it, str(c.text), str(c.sep));
        // The loop below stops collecting at 16 pieces, so an iterator that does not end shows up
        // as a failed comparison instead of a hang.
        std::vector<std::string> got;
        String piece;
        while (str_split_next(&it, &piece) && got.size() < 16) got.push_back(s(piece));
        EXPECT_EQ(got, c.pieces) << c.text << " on " << c.sep;
        EXPECT_EQ(str_split_next(&it, &piece), 0) << "stays ended: " << c.text;
    }
}

TEST(Strings, TokenizerSkipsSeparatorRuns) {
    struct Case { const char *text, *seps; std::vector<std::string> tokens; };
    // The separators are a set of single characters, not one string as in the split above, and a
    // run of them counts as one gap: "a,b;;c" gives three tokens, none empty. Text made only of
    // separators gives no tokens.
    const Case cases[] = {
        {"  x  y ", " ", {"x", "y"}},
        {"a,b;;c", ",;", {"a", "b", "c"}},
        {"", " ", {}},
        {"   ", " ", {}},
        {"abc", "", {"abc"}},
    };
    for (const Case &c : cases) {
        StrTokenizer t;
        str_tokenizer_init(&t, str(c.text), c.seps);
        std::vector<std::string> got;
        String token;
        while (str_tokenizer_next(&t, &token) && got.size() < 16) got.push_back(s(token));
        EXPECT_EQ(got, c.tokens) << "'" << c.text << "' on '" << c.seps << "'";
        EXPECT_EQ(str_tokenizer_next(&t, &token), 0);
    }
}

TEST(Hex, BytesBecomeTwoLowerCaseDigitsEachFirstByteFirst) {
    const u8 bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    // Five bytes need ten digits and the terminator. The 'x' filler makes a missing terminator
    // fail the comparison.
    char out[11];
    memset(out, 'x', sizeof out);
    hex_encode_lower(bytes, 5, out);
    EXPECT_STREQ(out, "000fa0ff5c");
    // With no bytes the terminator is still written, at out[0], over the digits of the call
    // before.
    hex_encode_lower(bytes, 0, out);
    EXPECT_STREQ(out, "");
}
