#include <gtest/gtest.h>
#include <string>
#include "lib/json_parser.h"
#include "lib/thread_context.h"

namespace {

struct Reader {
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    JsonReader r;
    explicit Reader(const char *text) { json_reader_init(&r, text, &a); }
};

} // namespace

TEST(Json, StringEscapesAndFailures) {
    struct Case { const char *text; const char *result; u32 end_position; };
    const Case cases[] = {
        {R"("plain")", "plain", 7},
        {R"(  "x")", "x", 5},
        {R"("")", "", 2},
        {R"("a\"b\/c\\d")", "a\"b/c\\d", 12},
        {R"("l\nr\rt\t")", "l\nr\rt\t", 11},
        {R"("\u00e9")", "u00e9", 8},            // no Unicode escape decoding
        {R"("\b\f\q")", "bfq", 8},              // any other escaped byte stands for itself
        {"\"caf\xc3\xa9\"", "caf\xc3\xa9", 7},  // UTF-8 passes through
        {R"("a" "b")", "a", 3},
        {"", nullptr, 0},
        {"   ", nullptr, 3},
        {"x\"a\"", nullptr, 0},                 // no quote at the position
        {" 12", nullptr, 1},
        {R"("open)", nullptr, 5},               // no closing quote: at the end
        {R"("ends in \)", nullptr, 10},         // a backslash as the last byte
        {R"("\")", nullptr, 3},               // the escaped quote does not close it
    };
    for (const Case &c : cases) {
        Reader t(c.text);
        char *s = json_read_string(&t.r);
        if (c.result) {
            ASSERT_NE(s, nullptr) << c.text;
            EXPECT_STREQ(s, c.result) << c.text;
        } else {
            EXPECT_EQ(s, nullptr) << c.text;
        }
        EXPECT_EQ(t.r.position, c.end_position) << c.text;
    }
}

TEST(Json, ExpectSkipsWhitespaceAndStopsOnAMismatch) {
    Reader t(" \n :  ,\t\r\x0b\x0c} x");
    EXPECT_TRUE(json_expect_colon(&t.r));
    EXPECT_EQ(t.r.position, 4u);
    EXPECT_FALSE(json_expect_open(&t.r)); // a comma is next
    EXPECT_EQ(t.r.position, 6u);          // left after the whitespace
    EXPECT_TRUE(json_expect_comma(&t.r));
    EXPECT_TRUE(json_expect_close(&t.r));
    EXPECT_FALSE(json_expect(&t.r, 'y'));
    EXPECT_EQ(json_next(&t.r), 'x');
    EXPECT_FALSE(json_expect_close(&t.r)); // at the end
    EXPECT_EQ(json_next(&t.r), 0);
    EXPECT_EQ(json_next(&t.r), 0);
    EXPECT_EQ(json_peek(&t.r), 0);
    EXPECT_EQ(t.r.position, t.r.size);
}

TEST(Json, KeysMustMatchByteForByte) {
    Reader t(R"({"macos_identities": ["Dev ID", "Other"], "ios_teams": [], "Key": 1})");
    EXPECT_TRUE(json_expect_open(&t.r));
    EXPECT_STREQ(json_expect_key(&t.r, "macos_identities"), "macos_identities");
    EXPECT_TRUE(json_expect_colon(&t.r));
    EXPECT_TRUE(json_expect(&t.r, '['));
    EXPECT_STREQ(json_read_string(&t.r), "Dev ID");
    EXPECT_TRUE(json_expect_comma(&t.r));
    EXPECT_STREQ(json_read_string(&t.r), "Other");
    EXPECT_TRUE(json_expect(&t.r, ']'));
    EXPECT_TRUE(json_expect_comma(&t.r));
    EXPECT_EQ(json_expect_key(&t.r, "ios_team"), nullptr); // a prefix is not the key
    EXPECT_TRUE(json_expect_colon(&t.r));
    EXPECT_TRUE(json_expect(&t.r, '['));
    EXPECT_TRUE(json_expect(&t.r, ']'));
    EXPECT_TRUE(json_expect_comma(&t.r));
    EXPECT_EQ(json_expect_key(&t.r, "key"), nullptr); // case counts
    EXPECT_TRUE(json_expect_colon(&t.r));
    json_skip_whitespace(&t.r);
    EXPECT_EQ(json_next(&t.r), '1');
    EXPECT_EQ(json_expect_key(&t.r, "anything"), nullptr); // no string left
}
