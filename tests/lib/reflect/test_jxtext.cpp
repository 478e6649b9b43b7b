/*
 * Tests the text form of blob assets in both directions: documents are parsed into blobs, and
 * blobs are written back as text. Hand-written field tables describe the test structs, and reader,
 * writer and validator all work from these tables, so they have to match the structs exactly. The
 * fixture gives each test its own arena, in which loaded results live until the test ends.
 * Failures are recognised by a null result together with a counted log line. The later tests cover
 * the number formats, full round trips and the choice of a union's variant.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <random>
#include <string>
#include <thread>
#include "lib/jxtext.h"
#include "fixtures/reflect_types.h"
#include "support/test_util.h"

// ---- a registry-shaped document for the reader cases ----
struct RProject {
    StringBlob name;
    StringBlob path;
};
// The offsets are written by hand: a StringBlob takes 8 bytes, so path starts at 8 and the record
// is 16 bytes long.
static const FieldDesc RPROJECT_FIELDS[] = {
    {.name = "name", .kind = FIELD_TEXT, .offset = 0, .size = 8, .blob_string = 1},
    {.name = "path", .kind = FIELD_TEXT, .offset = 8, .size = 8, .blob_string = 1},
};
static const TypeDesc TYPE_RPROJECT = {"RProject", 16, 4, 2, RPROJECT_FIELDS, reflect_name_hash("RProject")};

struct RDoc {
    BlobAssetHeader header;
    StringBlob title;
    u32 count;
    BlobPtr projects;
    f64 ratio;
    u64 big;
    u32 small;
    i32 neg;
    b32 flag;
    TFixed16 fixed;
    TInlineU32 inl;
    BlobAssetRef typed_ref;
    BlobAssetRef raw_ref;
    // This is the tag of the union below. RDOC_FIELDS refers to it by index, not by name.
    i32 kind;
    TShape shape;
    // A relative offset to a nested asset, counted from this field itself. 0 means that there is
    // none.
    i32 nested;
};
// The order here is the order in which a document must list its fields. The union's tag_field is
// an index into this table: counting from header at 0, kind is 13, so an entry inserted before it
// means changing that number. The union has no name of its own because its variants' names serve
// as the keys.
static const FieldDesc RDOC_FIELDS[] = {
    {.name = "header", .kind = FIELD_ASSET_HEADER, F_(RDoc, header)},
    {.name = "title", .kind = FIELD_TEXT, F_(RDoc, title), .blob_string = 1},
    {.name = "count", .kind = FIELD_U32, F_(RDoc, count)},
    {.name = "projects", .kind = FIELD_ARRAY, F_(RDoc, projects), .type = &TYPE_RPROJECT, .blob_array = 1},
    {.name = "ratio", .kind = FIELD_F64, F_(RDoc, ratio)},
    {.name = "big", .kind = FIELD_U64, F_(RDoc, big)},
    {.name = "small", .kind = FIELD_U32, F_(RDoc, small)},
    {.name = "neg", .kind = FIELD_I32, F_(RDoc, neg)},
    {.name = "flag", .kind = FIELD_BOOL, F_(RDoc, flag)},
    {.name = "fixed", .kind = FIELD_FIXED_STRING, .offset = offsetof(RDoc, fixed), .size = 20, .capacity = 16,
     .element_offset = 4},
    {.name = "inl", .kind = FIELD_INLINE_ARRAY, .offset = offsetof(RDoc, inl), .size = 16, .type = &TYPE_DESC_U32,
     .capacity = 4, .element_offset = 4},
    {.name = "typed_ref", .kind = FIELD_ASSET_REF, F_(RDoc, typed_ref), .type = &TYPE_TNESTED},
    {.name = "raw_ref", .kind = FIELD_ASSET_REF, F_(RDoc, raw_ref)},
    {.name = "kind", .kind = FIELD_ENUM, F_(RDoc, kind), .enum_desc = &TSHAPE_KIND},
    {.name = "", .kind = FIELD_UNION, F_(RDoc, shape), .variants = &TSHAPE_TABLE, .tag_field = 13},
    {.name = "nested", .kind = FIELD_STRUCT, F_(RDoc, nested), .type = &TYPE_TNESTED, .reference = 1},
};
static const TypeDesc TYPE_RDOC = {"RDoc", sizeof(RDoc), alignof(RDoc), JX_COUNT(RDOC_FIELDS), RDOC_FIELDS,
                                   reflect_name_hash("RDoc")};

// The common tail of the order error. Each case puts the part naming the field and struct in
// front, so the whole message is compared.
static const char OUT_OF_ORDER[] = "is out of declaration order — .jxt field order must match the struct definition "
                                   "(fields may be omitted, but present fields must stay in declared order).";

class JxText : public ::testing::Test {
  protected:
    Arena *arena = nullptr;
    Allocator a{};
    void SetUp() override {
        // The context comes first because loading builds in the thread's scratch memory, while the
        // result goes to the arena created below.
        test_thread_context();
        arena = ARENA_CREATE(JX_GIB(1), 0);
        a = allocator_arena(arena);
    }
    void TearDown() override { arena_destroy(arena); }
    template <typename T> T *load(const std::string &text, const TypeDesc *type, u32 *size = nullptr) {
        // The size goes to a local first, so callers that do not need it can leave the argument
        // out.
        u32 n = 0;
        T *out = (T *)jxtext_load(String{text.data(), (u32)text.size()}, type, &n, a);
        if (size) *size = n;
        return out;
    }
    RDoc *load_r(const std::string &body) { return load<RDoc>("type RDoc\nversion 1\n---\n" + body, &TYPE_RDOC); }
};

static std::string text_of(const StringBlob &s) {
    String t = blob_string_get(&s);
    // Copies by length and not up to a terminator, so a wrong length shows up in the comparison.
    return std::string(t.value, t.len);
}

TEST_F(JxText, ReadsFieldsInOrderWithOmissionsZero) {
    u32 size = 0;
    // One document collects the liberties the reader allows: carriage returns, an unknown header
    // line, text after the dashes, indentation and blank lines. The value -12x is read up to the
    // first character that is no digit.
    RDoc *d = load<RDoc>("type RDoc\r\nversion 7\r\nanything else\n---  trailing\n\n  title \"hub\"\n\t\nbig 5\nneg -12x\n",
                         &TYPE_RDOC, &size);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text_of(d->title), "hub");
    EXPECT_EQ(d->count, 0u);
    EXPECT_EQ(d->big, 5u);
    EXPECT_EQ(d->neg, -12);
    EXPECT_EQ(d->header.magic, BLOB_ASSET_MAGIC);
    // This is the version of the blob format. The 7 in the text is the document's own version and
    // does not end up here.
    EXPECT_EQ(d->header.version, 23u);
    EXPECT_EQ(d->header.asset_type_hash, reflect_typehash("RDoc"));
    EXPECT_EQ(d->header.asset_size, size);
    EXPECT_TRUE(blob_asset_validate(d, size, &TYPE_RDOC));
}

TEST_F(JxText, HeaderHandsOverTheVersion) {
    const char doc[] = "type Whatever\nversion 42\n---\ncount 3\n";
    ScratchArena s;
    BlobBuilder b;
    blob_builder_begin(&b, allocator_as_arena(&s.allocator), 0);
    JxTextReader r{};
    r.text = doc;
    // The array includes the string's terminator, which is not part of the document.
    r.len = sizeof doc - 1;
    // When the header parser is called directly, the caller allocates the root and the parser
    // fills it in. The type line says Whatever, which shows that its name is not compared with the
    // description.
    RDoc *d = (RDoc *)blob_builder_alloc(&b, sizeof(RDoc), 8);
    u32 version = 0;
    EXPECT_TRUE(jxtext_parse_header(&r, &TYPE_RDOC, d, &version, &b));
    EXPECT_EQ(version, 42u);
    EXPECT_EQ(d->count, 3u);
    // Ending the builder gives back the memory behind d, so the fields have to be checked before
    // this.
    blob_builder_end(&b);
}

TEST_F(JxText, OrderErrorsAndUnknownKeys) {
    struct Case {
        const char *body;
        bool loads;
        const char *log; // the field named by the ERROR line
    };
    // The reader accepts fields only in ascending table order. In the third case the first record
    // has no path, so the second name counts as a step back within RProject. The last case loads,
    // but its unknown key ends the body, so the count after it is not read.
    const Case cases[] = {
        {"count 2\ntitle \"x\"\n", false, "jxtext: field 'title' in struct 'RDoc' "},
        {"header 1\n", false, "jxtext: field 'header' in struct 'RDoc' "},
        {"projects 2\n  name \"a\"\n\n  name \"b\"\n  path \"c\"\n", false, "jxtext: field 'name' in struct 'RProject' "},
        {"title \"a\"\nremark about this\ncount 5\n", true, nullptr},
    };
    for (const Case &c : cases) {
        // The case that loads has no log text, and building a std::string from a null pointer is
        // not allowed, hence the test before it.
        int before = c.log ? count_in_log(std::string(c.log) + OUT_OF_ORDER) : 0;
        RDoc *d = load_r(c.body);
        EXPECT_EQ(d != nullptr, c.loads) << c.body;
        if (c.log) {
            EXPECT_EQ(count_in_log(std::string(c.log) + OUT_OF_ORDER), before + 1) << c.body;
        }
        if (d) {
            EXPECT_EQ(d->count, 0u) << "a key that names no field ends the body";
        }
    }
}

TEST_F(JxText, NoSeparatorLineFailsSilently) {
    int before = count_in_log("jxtext");
    // load_r adds the separator itself. The two documents below lack it and must fail without
    // writing to the log.
    EXPECT_NE(load_r(""), nullptr) << "an empty body is fine";
    EXPECT_EQ(load<RDoc>("type RDoc\nversion 1\ntitle \"x\"\n", &TYPE_RDOC), nullptr);
    EXPECT_EQ(load<RDoc>("", &TYPE_RDOC), nullptr);
    EXPECT_EQ(count_in_log("jxtext"), before);
}

TEST_F(JxText, ArraysOfRecords) {
    RDoc *d = load_r("title \"reg\"\nprojects 2\n  name \"a\"\n  path \"/p/a\"\n\n  name \"b\"\n  path \"/p/b\"\nratio 2.5\n");
    ASSERT_NE(d, nullptr);
    u32 count = 0;
    const RProject *p = blob_array<RProject>(&d->projects, "RProject", &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(text_of(p[0].name), "a");
    EXPECT_EQ(text_of(p[0].path), "/p/a");
    EXPECT_EQ(text_of(p[1].path), "/p/b");
    // The ratio follows the last record, so reading it shows that the reader went back from the
    // array to the outer struct.
    EXPECT_EQ(d->ratio, 2.5);
    EXPECT_TRUE(blob_asset_validate(d, (u32)d->header.asset_size, &TYPE_RDOC));
}

TEST_F(JxText, TextTokens) {
    struct Case {
        const char *line;
        const char *want;
    };
    // Backquotes allow double quotes inside a text. Without quotes the value ends at the first
    // blank, so only the first word is kept.
    const Case cases[] = {
        {"title \"a b\"", "a b"},
        {"title `say \"hi\"`", "say \"hi\""},
        {"title plain words", "plain"},
        {"title \"\"", ""},
        {"title\t\t`tab`", "tab"},
    };
    for (const Case &c : cases) {
        RDoc *d = load_r(std::string(c.line) + "\n");
        ASSERT_NE(d, nullptr) << c.line;
        EXPECT_EQ(text_of(d->title), c.want) << c.line;
    }
}

// The writer closes every quote on its line: a quote left open means the
// text was cut short, and the part before the cut must never be taken for
// the value (a half path saved back would lose the project for good).
TEST_F(JxText, AQuotedValueCutShortRefusesTheWholeDocument) {
    struct Case {
        const char *body;
        u32 line; // of the document, header included (3 lines)
    };
    const Case cases[] = {
        {"title \"unclosed to the end ", 4},
        {"title `say \"hi\"", 4},
        {"title \"reg\"\nprojects 2\n  name \"a\"\n  path \"/p/a\"\n\n  name \"b\"\n  path \"/home/u/pro", 10},
        {"title \"a\nb\"\nratio 2.5\n", 4},
        {"title \"fine\"\nfixed \"cut\r\nratio 2.5\n", 5},
        {"title \"fine\"\nstray key \"after the end\n", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        std::string line = "jxtext: a RDoc document cannot be read (line " + std::to_string(c.line) +
                           ": a quoted value has no closing quote)";
        int before = count_in_log(line);
        EXPECT_EQ(load_r(c.body), nullptr);
        EXPECT_EQ(count_in_log(line), before + 1);

        std::string doc = std::string("type RDoc\nversion 1\n---\n") + c.body;
        JxTextFailure why;
        // The same document goes through the variant that reports its failure to the caller. Both
        // this and the standalone check below must name the same line as the log.
        EXPECT_EQ(jxtext_load_described(String{doc.data(), (u32)doc.size()}, &TYPE_RDOC, nullptr, a, &why), nullptr);
        EXPECT_EQ(why.line, c.line);
        EXPECT_EQ(jxtext_unclosed_quote_line(String{doc.data(), (u32)doc.size()}), c.line);
    }
    // Free text in the header is no value; every quote of the body closes.
    std::string fine = "type RDoc\nnote \"the header is free text\n---\ntitle `a \"b\"`\nprojects 1\n  name \"x\"\n";
    // Zero means that no quote is left open, which is unambiguous because lines are counted from
    // 1.
    EXPECT_EQ(jxtext_unclosed_quote_line(String{fine.data(), (u32)fine.size()}), 0u);
    EXPECT_NE(load<RDoc>(fine, &TYPE_RDOC), nullptr);
    // Without a "---" line every line counts.
    EXPECT_EQ(jxtext_unclosed_quote_line(str("name x\nengine \"/opt/jx\n")), 2u);

    // The tokenizer says so itself: -1, and the token is what followed the quote.
    StrTokenizer t;
    str_tokenizer_init(&t, str("\"whole\" `half"), " \t");
    String token;
    EXPECT_EQ(str_tokenizer_next_quoted(&t, &token), 1);
    EXPECT_EQ(std::string(token.value, token.len), "whole");
    EXPECT_EQ(str_tokenizer_next_quoted(&t, &token), -1);
    EXPECT_EQ(std::string(token.value, token.len), "half");
    // After the unclosed token the input is used up, and 0 reports the end. A loop over the tokens
    // has to tell 0 from -1.
    EXPECT_EQ(str_tokenizer_next_quoted(&t, &token), 0);
}

TEST_F(JxText, ValuesOfEachKind) {
    RDoc *d = load_r("big 1,000\nsmall 1,000\nflag 1\n");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->big, 1000u);
    // Only the 64-bit field accepts commas between digits. The 32-bit field stops at the comma and
    // keeps the 1.
    EXPECT_EQ(d->small, 1u);
    EXPECT_EQ(d->flag, 0u) << "only \"true\" is true";
    d = load_r("small -5\nflag true\n");
    // An unsigned field does not wrap a negative number around; it reads as 0.
    EXPECT_EQ(d->small, 0u);
    EXPECT_EQ(d->flag, 1u);

    struct FloatCase {
        const char *text;
        f64 want;
    };
    // Text without any digits before the exponent is not a number and gives 0, while a missing
    // integer part, as in .5, is allowed.
    const FloatCase floats[] = {
        {"1e3", 1000}, {".5", 0.5}, {"+2.5", 2.5}, {"1.5e-3", 1.5e-3}, {"abc", 0}, {"-", 0}, {"e5", 0}, {"12E+2", 1200},
    };
    for (const FloatCase &c : floats) {
        d = load_r(std::string("ratio ") + c.text + "\n");
        EXPECT_EQ(d->ratio, c.want) << c.text;
    }
    d = load_r("ratio -0\n");
    EXPECT_EQ(d->ratio, 0.0);
    // The comparison above cannot tell -0.0 from 0.0, since the two are equal, so the sign bit is
    // checked separately.
    EXPECT_TRUE(signbit(d->ratio)) << "-0 keeps its sign";

    // Capacity 16 keeps 15 characters and the terminator.
    d = load_r("fixed 0123456789abcdefXYZ\n");
    EXPECT_EQ(d->fixed.len, 15u);
    EXPECT_STREQ(d->fixed.chars, "0123456789abcde");
    d = load_r("fixed `q\"uote`\n");
    EXPECT_EQ(std::string(d->fixed.chars, d->fixed.len), "q\"uote");

    // The first number is the count and the values follow. 9 is cut to the capacity of 4, so 1 to
    // 4 are stored and the 5 is ignored.
    d = load_r("inl 9 1 2 3 4 5\n");
    EXPECT_EQ(d->inl.count, 4u) << "limited to the capacity";
    EXPECT_EQ(d->inl.values[3], 4u);
    d = load_r("inl 2 7\n");
    EXPECT_EQ(d->inl.count, 2u);
    EXPECT_EQ(d->inl.values[0], 7u);
    EXPECT_EQ(d->inl.values[1], 0u) << "a missing token leaves zero";

    // For a typed reference, size and hash come from the field's description, and the word after
    // the path has no effect. An untyped reference takes them from the text, as two numbers or as
    // the name u8.
    d = load_r("typed_ref \"t.jxa\" Anything\nraw_ref \"r.jxa\" 12 345\n");
    EXPECT_EQ(text_of(d->typed_ref.path), "t.jxa");
    EXPECT_EQ(d->typed_ref.type_size, sizeof(TNested));
    EXPECT_EQ(d->typed_ref.typehash, reflect_typehash("TNested"));
    EXPECT_EQ(d->raw_ref.type_size, 12u);
    EXPECT_EQ(d->raw_ref.typehash, 345u);
    d = load_r("raw_ref \"bytes.bin\" u8\n");
    EXPECT_EQ(d->raw_ref.type_size, 1u);
    EXPECT_EQ(d->raw_ref.typehash, reflect_typehash("u8"));
    d = load_r("raw_ref \"x\" f32\n");
    EXPECT_EQ(d->raw_ref.type_size, 0u) << "an untyped reference accepts only u8";

    // A name is looked up in the enum's table and a signed number is taken as it stands. An
    // unknown name gives 0 and does not fail the load.
    const std::pair<const char *, i32> enums[] = {{"Shape_Code", 2}, {"-3", -3}, {"+4", 4}, {"Shape_Unknown", 0}};
    for (auto &e : enums) {
        d = load_r(std::string("kind ") + e.first + "\n");
        EXPECT_EQ(d->kind, e.second) << e.first;
    }
}

TEST_F(JxText, UnionsAndNestedAssets) {
    // The key box selects the variant, and its fields may be omitted like those of a struct: y is
    // left out and stays 0.
    RDoc *d = load_r("kind Shape_Box\nbox\n  x 1\n  z 3\nnested\n  value 9\n  note \"n\"\n");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, 1);
    EXPECT_EQ(d->shape.box.x, 1.0f);
    EXPECT_EQ(d->shape.box.y, 0.0f);
    EXPECT_EQ(d->shape.box.z, 3.0f);
    ASSERT_NE(d->nested, 0);
    const TNested *n = (const TNested *)((const u8 *)&d->nested + d->nested);
    EXPECT_EQ(n->value, 9u);
    EXPECT_EQ(text_of(n->note), "n");
    EXPECT_EQ(n->header.magic, BLOB_ASSET_MAGIC);
    EXPECT_EQ(n->header.asset_type_hash, reflect_typehash("TNested"));
    // A nested asset has a header and size of its own. Here it is the last thing in the blob, so
    // its end and the outer end must be the same address.
    EXPECT_EQ((u8 *)n + n->header.asset_size, (u8 *)d + d->header.asset_size) << "the nested asset ends the blob";
    EXPECT_TRUE(blob_asset_validate(d, (u32)d->header.asset_size, &TYPE_RDOC));

    // No kind line is given here. The variant's key alone decides how the value is read.
    d = load_r("code 77\n");
    EXPECT_EQ(d->shape.code, 77u);
}

// A huge element type: a modest count of them asks for gigabytes.
struct RHuge {
    u32 v;
    // With the 4 bytes of v, the element is exactly 1 MiB. The padding is no described field, so a
    // document cannot set it.
    u8 pad[(1 << 20) - 4];
};
static const FieldDesc RHUGE_FIELDS[] = {{.name = "v", .kind = FIELD_U32, .offset = 0, .size = 4}};
static const TypeDesc TYPE_RHUGE = {"RHuge", sizeof(RHuge), 4, 1, RHUGE_FIELDS, reflect_name_hash("RHuge")};
struct RHugeDoc {
    BlobAssetHeader header;
    BlobPtr huge;
};
// The header takes 56 bytes, so the 16-byte array reference starts right after it.
static const FieldDesc RHUGEDOC_FIELDS[] = {
    {.name = "header", .kind = FIELD_ASSET_HEADER, .offset = 0, .size = 56},
    {.name = "huge", .kind = FIELD_ARRAY, .offset = 56, .size = 16, .type = &TYPE_RHUGE, .blob_array = 1},
};
static const TypeDesc TYPE_RHUGEDOC = {"RHugeDoc", sizeof(RHugeDoc), 8, 2, RHUGEDOC_FIELDS, reflect_name_hash("RHugeDoc")};

TEST_F(JxText, DamagedDocumentsFailToLoad) {
    // 100 nested arrays go past the limit of 64 levels. The shallow document has 30 and must load,
    // which shows that the limit does not hit ordinary nesting.
    std::string deep = "type TTree\nversion 1\n---\nroot\n";
    for (int i = 0; i < 100; i++) deep += "kids 1\n";
    std::string shallow = "type TTree\nversion 1\n---\nroot\n";
    for (int i = 0; i < 30; i++) shallow += "kids 1\nvalue " + std::to_string(i) + "\n";
    // The 3000 line breaks make the document long enough for the claimed count to be plausible.
    // The refusal then has to come from the memory needed: 3000 elements of 1 MiB each.
    std::string huge = "type RHugeDoc\nversion 1\n---\nhuge 3000\n" + std::string(3000, '\n');
    struct Case {
        const char *what;
        std::string doc;
        const TypeDesc *type;
        const char *log;
    };
    // These documents show that the header lines may be missing as long as the separator is there.
    // The overlong count is reported as 9999999999, while 4000000000 still fits 32 bits and is
    // refused because the document is too short for it.
    const Case cases[] = {
        {"count beyond 32 bits", "---\nprojects 99999999999999999999999\n", &TYPE_RDOC, "claims 9999999999 items"},
        {"count beyond the document", "---\nprojects 4000000000\n  name \"a\"\n", &TYPE_RDOC,
         "array 'projects' in struct 'RDoc' claims 4000000000 items, more than the document holds"},
        {"count of empty lines", "---\nprojects 50\n\n\n", &TYPE_RDOC, "claims 50 items"},
        {"nesting", deep, &TYPE_TTREE, "nest deeper than 64 levels"},
        {"memory", huge, &TYPE_RHUGEDOC, "jxtext: field 'huge' needs"},
    };
    for (const Case &c : cases) {
        int before = count_in_log(c.log);
        ScratchArena s;
        u64 scratch_before = arena_position(allocator_as_arena(&s.allocator));
        // The value is preset to 7 so that the 0 expected below shows that a failed load writes
        // the size.
        u32 size = 7;
        EXPECT_EQ(jxtext_load(String{c.doc.data(), (u32)c.doc.size()}, c.type, &size, a), nullptr) << c.what;
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(count_in_log(c.log), before + 1) << c.what << ": " << c.log;
        // A refusal in the middle of building must not leave memory behind in the scratch arena,
        // or repeated bad documents would fill it up.
        EXPECT_EQ(arena_position(allocator_as_arena(&s.allocator)), scratch_before) << "builder memory given back";
    }
    TTree *t = load<TTree>(shallow, &TYPE_TTREE);
    ASSERT_NE(t, nullptr) << "30 levels are fine";
    EXPECT_TRUE(blob_asset_validate(t, (u32)t->header.asset_size, &TYPE_TTREE));
}

// A thread without a context builds in the small fallback scratch arena: a
// document that fits there loads, one that does not is refused, not fatal.
TEST_F(JxText, ThreadWithoutAContextLoadsWhatFitsItsScratch) {
    struct Case {
        const char *what;
        std::string body;
        bool loads;
        std::string title, first_path;
        u32 nested_value;
    };
    // In the last case the text alone is as long as the whole fallback arena, so it cannot fit
    // together with the rest of the blob.
    const Case cases[] = {
        {"text", "title \"hub\"\n", true, "hub", "", 0},
        {"array of records", "projects 2\n  name \"a\"\n  path \"/p/a\"\n\n  name \"b\"\n  path \"/p/b\"\n", true,
         "", "/p/a", 0},
        {"nested asset", "nested\n  value 9\n  note \"n\"\n", true, "", "", 9},
        {"text beyond the fallback arena", "title \"" + std::string(TCTX_FALLBACK_SIZE, 'x') + "\"\n", false, "", "", 0},
    };
    for (const Case &c : cases) {
        std::string doc = "type RDoc\nversion 1\n---\n" + c.body;
        std::string title, first_path;
        u32 nested_value = 0;
        bool loaded = false;
        int refusals = count_in_log("more than the document may take");
        // A new thread starts without the context that SetUp gave the test's own thread. It only
        // fills local variables, and the join right after it makes them safe to read and keeps the
        // shared arena from being used by two threads at once.
        std::thread([&] {
            RDoc *d = (RDoc *)jxtext_load(String{doc.data(), (u32)doc.size()}, &TYPE_RDOC, nullptr, a);
            // Leaves loaded false and the texts empty, which is just what the refused case
            // expects.
            if (!d) return;
            loaded = blob_asset_validate(d, (u32)d->header.asset_size, &TYPE_RDOC);
            title = text_of(d->title);
            u32 count = 0;
            const RProject *p = blob_array<RProject>(&d->projects, "RProject", &count);
            if (count) first_path = text_of(p[0].path);
            if (d->nested) nested_value = ((const TNested *)((const u8 *)&d->nested + d->nested))->value;
        }).join();
        EXPECT_EQ(loaded, c.loads) << c.what;
        // A document that loads must not log a refusal, and one that does not fit must log exactly
        // one.
        EXPECT_EQ(count_in_log("more than the document may take"), refusals + (c.loads ? 0 : 1)) << c.what;
        EXPECT_EQ(title, c.title) << c.what;
        EXPECT_EQ(first_path, c.first_path) << c.what;
        EXPECT_EQ(nested_value, c.nested_value) << c.what;
    }
}

TEST_F(JxText, ResultSurvivesInTheCallersScratch) {
    // A caller commonly loads into its own scratch scope: the builder must
    // then work in the other temp arena and give that back.
    ThreadContext *ctx = tctx_current();
    u64 other_before = arena_position(ctx->temp[1]);
    ScratchArena s;
    // The test only means something if the caller's scope holds the first temp arena, so it stops
    // here otherwise.
    ASSERT_EQ(allocator_as_arena(&s.allocator), ctx->temp[0]);
    std::string doc = "---\ntitle \"kept\"\nprojects 1\n  name \"p\"\n";
    u32 size = 0;
    RDoc *d = (RDoc *)jxtext_load(String{doc.data(), (u32)doc.size()}, &TYPE_RDOC, &size, s.alloc());
    ASSERT_NE(d, nullptr);
    // The builder's memory in the second arena is already given back, although the result lives on
    // in the first.
    EXPECT_EQ(arena_position(ctx->temp[1]), other_before);
    // Scribble over whatever the builder used; the result must not change.
    void *junk = arena_alloc(ctx->temp[1], 1 << 16, 16, 0);
    memset(junk, 0xCD, 1 << 16);
    EXPECT_EQ(text_of(d->title), "kept");
    // Puts the second arena back to the position saved at the start, which releases the junk for
    // later tests.
    arena_temp_end(ArenaTemp{ctx->temp[1], other_before, 0});
}

// ---- writer ----

struct ExampleDoc {
    BlobAssetHeader header;
    u32 count;
    BlobPtr items;
    b32 enabled;
};
static const FieldDesc EXAMPLE_FIELDS[] = {
    {.name = "header", .kind = FIELD_ASSET_HEADER, F_(ExampleDoc, header)},
    {.name = "count", .kind = FIELD_U32, F_(ExampleDoc, count)},
    {.name = "items", .kind = FIELD_ARRAY, F_(ExampleDoc, items), .type = &TYPE_TINNER, .blob_array = 1},
    {.name = "enabled", .kind = FIELD_BOOL, F_(ExampleDoc, enabled)},
};
static const TypeDesc TYPE_EXAMPLE = {"ExampleDoc", sizeof(ExampleDoc), 8, 4, EXAMPLE_FIELDS, reflect_name_hash("ExampleDoc")};

TEST_F(JxText, WritesTheExampleDocument) {
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    ExampleDoc *d = (ExampleDoc *)blob_builder_alloc(&b, sizeof(ExampleDoc), 8);
    d->count = 3;
    // Two elements of 8 bytes, aligned to 4. The call also fills in the array reference in the
    // document.
    TInner *items = (TInner *)blob_builder_array(&b, &d->items, 2, 8, 4, reflect_typehash("TInner"));
    items[0] = {1, 2.5f};
    items[1] = {2, 0.25f};
    d->enabled = 1;
    // The finished blob may lie at a new address, so d has to be replaced before it is used again.
    d = (ExampleDoc *)blob_builder_finish(&b);
    // Fixes the exact output: records are indented and separated by a blank line, floats have six
    // decimals, and the header field gets no line of its own.
    const char *want = "type ExampleDoc\nversion 1\n---\ncount 3\nitems 2\n  a 1\n  b 2.500000\n\n  a 2\n  b 0.250000\nenabled true\n";
    std::string text = write_doc(&TYPE_EXAMPLE, d);
    EXPECT_EQ(text, want);
    ExampleDoc *back = load<ExampleDoc>(text, &TYPE_EXAMPLE);
    ASSERT_NE(back, nullptr);
    // Writing the loaded document again must give the same text, so saving an unchanged document
    // does not alter it.
    EXPECT_EQ(write_doc(&TYPE_EXAMPLE, back), want);
}

TEST_F(JxText, WriterQuotingAndRefusals) {
    struct Case {
        const char *text;
        const char *line; // empty: refused
    };
    // The writer prefers double quotes and switches to backquotes when the text contains a double
    // quote. With both kinds, or with a line break, no quoting could be read back, so it refuses.
    // A lone carriage return is allowed.
    const Case cases[] = {
        {"plain", "title \"plain\"\n"},
        {"say \"hi\"", "title `say \"hi\"`\n"},
        {"tick ` only", "title \"tick ` only\"\n"},
        {"", "title \"\"\n"},
        {"both \" and `", ""},
        {"line\nbreak", ""},
        {"carriage\rreturn", "title \"carriage\rreturn\"\n"},
    };
    for (const Case &c : cases) {
        BlobBuilder b;
        blob_builder_begin(&b, arena, 0);
        RDoc *d = (RDoc *)blob_builder_alloc(&b, sizeof(RDoc), 8);
        set_text(&b, &d->title, c.text);
        d = (RDoc *)blob_builder_finish(&b);
        StringBuilder sb;
        sb_create(&sb, 16, &a);
        // Text already in the builder must survive both outcomes. A refusal has to cut the output
        // back to these five characters.
        sb_append_cstr(&sb, "kept:");
        int before = count_in_log("jxtext: field 'title' holds a text with both quote kinds or a line break");
        bool ok = jxtext_write(&sb, &TYPE_RDOC, d, 1);
        std::string out(sb.buf, sb.len);
        if (*c.line) {
            EXPECT_TRUE(ok) << c.text;
            EXPECT_NE(out.find(std::string("\n---\n") + c.line), std::string::npos) << out;
            // Skips the five characters of the prefix, which are not part of the document.
            RDoc *back = load<RDoc>(out.substr(5), &TYPE_RDOC);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(text_of(back->title), c.text);
        } else {
            EXPECT_FALSE(ok) << c.text;
            EXPECT_EQ(out, "kept:") << "the builder is back at its old length";
            EXPECT_EQ(count_in_log("jxtext: field 'title' holds a text with both quote kinds or a line break"), before + 1);
        }
        // The separate check must agree with what the writer did, so callers can test a text
        // before trying to save it.
        EXPECT_EQ(jxtext_text_writable(c.text, (u32)strlen(c.text)), *c.line != 0) << c.text;
    }
}

TEST_F(JxText, WriterSkipsAndPicksVariants) {
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    RDoc *d = (RDoc *)blob_builder_alloc(&b, sizeof(RDoc), 8);
    d->kind = 2;
    d->shape.code = 7;
    d->small = 0;
    d = (RDoc *)blob_builder_finish(&b);
    std::string text = write_doc(&TYPE_RDOC, d);
    // An empty array still writes its line with a count of 0, unlike the empty reference and the
    // missing nested asset below.
    EXPECT_NE(text.find("\nprojects 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("typed_ref"), std::string::npos) << "an empty asset reference writes no line";
    EXPECT_EQ(text.find("nested"), std::string::npos) << "a nested asset at offset 0 writes no line";
    EXPECT_EQ(text.find("header"), std::string::npos);
    // The enum is written by name, and the tag 2 selects the variant code.
    EXPECT_NE(text.find("\nkind Shape_Code\ncode 7\n"), std::string::npos) << text;
    RDoc *back = load<RDoc>(text, &TYPE_RDOC);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->projects.size, 0u);
    EXPECT_EQ(back->shape.code, 7u);

    // A tag outside the table: the first variant of the union's size.
    d->kind = 9;
    text = write_doc(&TYPE_RDOC, d);
    // The bits of code 7 are now read as a float, so the search stops at x and leaves its value
    // out.
    EXPECT_NE(text.find("\nkind 9\nbox\n  x "), std::string::npos) << text;
    back = load<RDoc>(text, &TYPE_RDOC);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->kind, 9) << "an enum value without an entry reads back";
}

TEST_F(JxText, FixedDecimalText) {
    struct Case {
        f64 x;
        u32 n;
        const char *want;
    };
    // Rounding goes to the nearest last digit, so 123.456 becomes 123.46. A negative value that
    // rounds to zero keeps its sign, and with no decimals the point still stays, as in 1. for 0.5.
    const Case cases[] = {
        {1.5, 6, "1.500000"}, {0.1, 6, "0.100000"},   {-0.004, 2, "-0.00"},   {123.456, 2, "123.46"},
        {0.5, 0, "1."},       {-0.0, 3, "-0.000"},     {1e-10, 19, "0.0000000001000000000"},
        {42, 1, "42.0"},
    };
    for (const Case &c : cases) {
        char out[64];
        u32 n = jxtext_format_fixed(c.x, c.n, out);
        EXPECT_EQ(std::string(out, n), c.want) << c.x;
    }
    char out[64];
    EXPECT_EQ(jxtext_format_fixed(1e300, 6, out), 0u) << "no fixed text for magnitudes past 2^64";
}

static std::string f32_text(f32 v) {
    char buf[128];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    // A value without a text that reads back, such as NaN, gives a marker that the tests can
    // compare like any other result.
    if (!sb_append_f32_roundtrip(&sb, v)) return "(refused)";
    return std::string(buf, sb.len);
}
static std::string f64_text(f64 v) {
    char buf[128];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    if (!sb_append_f64_roundtrip(&sb, v)) return "(refused)";
    return std::string(buf, sb.len);
}

TEST_F(JxText, FloatTextsReadBackBitExact) {
    EXPECT_EQ(f32_text(1.5f), "1.500000");
    EXPECT_EQ(f32_text(0.1f), "0.100000");
    EXPECT_EQ(f64_text(0.1), "0.100000");
    EXPECT_EQ(f32_text(-2.0f), "-2.000000");
    EXPECT_EQ(f32_text(NAN), "(refused)");
    EXPECT_EQ(f64_text(NAN), "(refused)");

    // Reads a written text the way the reader does.
    auto read = [&](const std::string &t) {
        // Goes through a whole document and not just the number parser, so splitting the line into
        // tokens is tested as well.
        RDoc *d = load_r("ratio " + t + "\n");
        return d->ratio;
    };
    // These are the edges of the f32 range: the largest value, the smallest normal and denormal
    // ones, both infinities and negative zero. 16777217 has no exact f32 and is stored as
    // 16777216.
    const f32 f32s[] = {1e-10f, -1e-10f, 3.4028235e38f, 1e-45f, 1.17549435e-38f, -0.0f, 1.0f / 3.0f, 16777217.0f,
                        0.001234567f, 123456.789f, 1e13f, 2e13f, INFINITY, -INFINITY, 7e-8f};
    for (f32 v : f32s) {
        std::string t = f32_text(v);
        // The reader works in f64 and the result is narrowed here. That rounding absorbs small
        // errors of the reader, which is why f32 values can be required to match bit for bit.
        f32 back = (f32)read(t);
        // Bytes are compared because == would accept 0.0 for -0.0.
        EXPECT_EQ(memcmp(&back, &v, 4), 0) << v << " written " << t;
        EXPECT_LE(t.size(), 63u);
    }
    const f64 exact[] = {0.1, 2e13, 1e-7, -0.0, 9007199254740992.0, 1234.5678, 1e-5, 65536.25, -7.0};
    for (f64 v : exact) {
        std::string t = f64_text(v);
        f64 back = read(t);
        EXPECT_EQ(memcmp(&back, &v, 8), 0) << v << " written " << t;
    }
    // The reader's stepwise scaling cannot promise the last bit of every
    // double; the written text still comes as close as it can.
    const f64 near[] = {1.0 / 3.0, 1e300, -1e-300, 5e-324, 123456789.123456789, 2.2250738585072014e-308};
    for (f64 v : near) {
        std::string t = f64_text(v);
        f64 back = read(t);
        EXPECT_LE(t.size(), 63u) << v;
        // The fixed part of the tolerance is for the tiniest values: for 5e-324 the relative part
        // becomes zero.
        EXPECT_NEAR(back, v, fabs(v) * 1e-14 + 1e-320) << v << " written " << t;
    }

    std::mt19937 rng(1234);
    int failures = 0;
    for (int i = 0; i < 20000; i++) {
        // Random bit patterns, not random numbers, spread the values over the whole range of
        // exponents. The fixed seed makes a failure repeatable.
        u32 bits = rng();
        f32 v;
        memcpy(&v, &bits, 4);
        if (isnan(v)) continue;
        std::string t = f32_text(v);
        f32 back = (f32)parse_f64(t.data(), (u32)t.size());
        // The counter goes up for each mismatch because it stands behind the comparison, but only
        // the first five are printed.
        if (memcmp(&back, &v, 4) != 0 && failures++ < 5) ADD_FAILURE() << v << " written " << t;
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(JxText, FloatsNoTextReadsBackKeepTheFixedForm) {
    // parse_f64 scales in steps, so some doubles come back one bit off from
    // every text; such a value keeps the fixed text with the most usual
    // decimals (at most 17) unless a longer text reads back strictly closer.
    struct Case {
        f64 v;
        const char *want;
    };
    // The number of decimals follows from the size of the value: the second text has 5 digits
    // before the point and 14 after it, the third 13 and 6, which makes 19 in both.
    const Case cases[] = {
        {-1.8788093719159167, "-1.87880937191591680"},
        {61569.579839773956, "61569.57983977395200"},
        {-4275615779745.1436, "-4275615779745.143808"},
        {-0.0038952864008226563, "-0.0038952864008226560"}, // 17 decimals would lose two digits
    };
    for (const Case &c : cases) {
        std::string t = f64_text(c.v);
        EXPECT_EQ(t, c.want) << c.v;
        f64 back = parse_f64(t.data(), (u32)t.size());
        // The text may miss the last bit but no more than a few units of it, so a tighter relative
        // bound applies here than for the extreme values above.
        EXPECT_NEAR(back, c.v, fabs(c.v) * 1e-15) << c.v;
    }
}

// A fixed string whose field has no room past its length word.
struct RTiny {
    // The field is described as a fixed string but has only the 4 bytes of its length, with marker
    // directly behind it.
    u32 tiny;
    u32 marker;
};
// marker is listed first although it comes second in memory. It is therefore already read when
// tiny is handled, and a character written past tiny would destroy it visibly.
static const FieldDesc RTINY_FIELDS[] = {
    {.name = "marker", .kind = FIELD_U32, .offset = 4, .size = 4},
    {.name = "tiny", .kind = FIELD_FIXED_STRING, .offset = 0, .size = 4},
};
static const TypeDesc TYPE_RTINY = {"RTiny", 8, 4, 2, RTINY_FIELDS, reflect_name_hash("RTiny")};
struct RTinyDoc {
    BlobAssetHeader header;
    RTiny t;
};
static const FieldDesc RTINYDOC_FIELDS[] = {
    {.name = "header", .kind = FIELD_ASSET_HEADER, .offset = 0, .size = 56},
    {.name = "t", .kind = FIELD_STRUCT, .offset = 56, .size = 8, .type = &TYPE_RTINY},
};
static const TypeDesc TYPE_RTINYDOC = {"RTinyDoc", sizeof(RTinyDoc), 8, 2, RTINYDOC_FIELDS,
                                       reflect_name_hash("RTinyDoc")};

TEST_F(JxText, FixedStringWithoutRoomTouchesNoOtherField) {
    // The empty text matters as well: it has no characters to store, but even a terminator alone
    // would land in marker.
    const char *bodies[] = {"t\n  marker 7\n  tiny abc\n", "t\n  marker 7\n  tiny \"\"\n"};
    for (const char *body : bodies) {
        RTinyDoc *d = load<RTinyDoc>(std::string("---\n") + body, &TYPE_RTINYDOC);
        ASSERT_NE(d, nullptr) << body;
        EXPECT_EQ(d->t.tiny, 0u) << body;
        EXPECT_EQ(d->t.marker, 7u) << body;
    }
}

TEST_F(JxText, WriterReportsACutFixedBuffer) {
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    RDoc *d = (RDoc *)blob_builder_alloc(&b, sizeof(RDoc), 8);
    set_text(&b, &d->title, "a name that will not fit");
    d = (RDoc *)blob_builder_finish(&b);
    char buf[48];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    EXPECT_FALSE(jxtext_write(&sb, &TYPE_RDOC, d, 1));
    // A cut document must not look like a finished one, so the builder goes back to length 0.
    EXPECT_EQ(sb.len, 0u);
}

TEST_F(JxText, EveryKindRoundTrips) {
    u32 size = 0;
    TDoc *d = make_test_doc(arena, &size);
    ASSERT_TRUE(blob_asset_validate(d, size, &TYPE_TDOC));
    std::string text = write_doc(&TYPE_TDOC, d);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("derived_sum"), std::string::npos) << "derived fields never appear";
    EXPECT_EQ(text.find("handle"), std::string::npos);
    EXPECT_EQ(text.find("cached"), std::string::npos);

    u32 back_size = 0;
    TDoc *back = load<TDoc>(text, &TYPE_TDOC, &back_size);
    ASSERT_NE(back, nullptr) << text;
    EXPECT_TRUE(blob_asset_validate(back, back_size, &TYPE_TDOC));
    // The two blobs may differ where fields are not written, but the texts must be equal, which
    // covers all fields that are.
    EXPECT_EQ(write_doc(&TYPE_TDOC, back), text);

    // Plain values, bit for bit.
    EXPECT_EQ(memcmp(&back->u8v, &d->u8v, offsetof(TDoc, m4) - offsetof(TDoc, u8v)), 0);
    // Six decimals would turn this value into zero, so it only survives if the writer picks a
    // longer form.
    EXPECT_EQ(back->f32v, 1e-10f);
    EXPECT_EQ(text_of(back->text), "a \"quoted\" text");
    EXPECT_STREQ(back->fixed.chars, "fixed");
    EXPECT_EQ(back->inl.count, 3u);
    EXPECT_EQ(back->inl.values[2], 9u);
    EXPECT_EQ(back->inner.a, 42u);
    EXPECT_EQ(back->shape_kind, 1);
    EXPECT_EQ(memcmp(&back->shape.box, &d->shape.box, sizeof(TBox)), 0);
    EXPECT_EQ(text_of(back->texture.path), "textures/wood.jxa");
    EXPECT_EQ(back->texture.typehash, reflect_typehash("TNested"));
    EXPECT_EQ(back->entity, d->entity);
    // The writer leaves this field out, so it comes back as zero, whatever the first document
    // held. The same goes for derived_sum and for cached in the items.
    EXPECT_EQ(back->handle, 0u);
    EXPECT_EQ(back->derived_sum, 0.0f);
    EXPECT_EQ(memcmp(back->pair, d->pair, sizeof d->pair), 0);

    // Arrays of records whose last field the writer skipped.
    u32 n = 0;
    const TItem *items = blob_array<TItem>(&back->items, "TItem", &n);
    // The skipped last field must not confuse the reader about where one record ends and the next
    // begins, so all three have to come back with their own values.
    ASSERT_EQ(n, 3u);
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(items[i].id, 10 + i);
        EXPECT_EQ(text_of(items[i].label), "item " + std::to_string(i));
        EXPECT_EQ(items[i].cached, 0.0f);
    }
    const TRefItem *refitems = blob_array<TRefItem>(&back->ref_items, "TRefItem", &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(text_of(refitems[0].name), "first");
    // The first record has no icon line at all, and the icon of the second must not slip into it.
    EXPECT_EQ(refitems[0].icon.path.len, 0u);
    EXPECT_EQ(text_of(refitems[1].icon.path), "icons/second.jxa");
    EXPECT_EQ(text_of(refitems[2].name), "third");

    const TNested *nested = (const TNested *)((const u8 *)&back->nested + back->nested);
    EXPECT_EQ(nested->value, 77u);
    EXPECT_EQ(text_of(nested->note), "inside");
    const BlobAssetRef *refs = blob_array<BlobAssetRef>(&back->refs, "BlobAssetRef", &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(text_of(refs[1].path), "b c.jxa");
    const StringBlob *names = blob_array<StringBlob>(&back->names, "StringBlob", &n);
    ASSERT_EQ(n, 3u);
    // An empty text in the middle of an array still needs a line of its own, or the texts after it
    // would move up.
    EXPECT_EQ(text_of(names[1]), "");
    EXPECT_EQ(text_of(names[2]), "with `tick`");
    const f32 *floats = blob_array<f32>(&back->floats, "f32", &n);
    ASSERT_EQ(n, 4u);
    // The count was checked before this line, which writes n again from the original. The 16 bytes
    // are four floats.
    EXPECT_EQ(memcmp(floats, blob_array<f32>(&d->floats, "f32", &n), 16), 0);
    const TInner *inners = blob_array<TInner>(&back->inners, "TInner", &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(inners[1].b, 1e-3f);
}

// Variants whose tag values are not their indices: the tag picks by value.
union TValueUnion {
    u32 small;
    TBox box;
};
// The last number of each entry is the tag value. 10 and 20 lie far from the indices 0 and 1, so a
// mix-up of the two cannot go unnoticed.
static const UnionVariant VALUE_VARIANTS[] = {
    {"small", FIELD_U32, 4, nullptr, 10},
    {"boxed", FIELD_STRUCT, 12, &TYPE_TBOX, 20},
};
static const UnionVariants VALUE_TABLE = {2, VALUE_VARIANTS};
struct TValueDoc {
    BlobAssetHeader header;
    i32 tag;
    TValueUnion u;
};
// The tag has no enum table, so it is written as a plain number. tag_field is 1 because tag is the
// second entry here.
static const FieldDesc VALUE_DOC_FIELDS[] = {
    {.name = "header", .kind = FIELD_ASSET_HEADER, F_(TValueDoc, header)},
    {.name = "tag", .kind = FIELD_ENUM, F_(TValueDoc, tag)},
    {.name = "", .kind = FIELD_UNION, F_(TValueDoc, u), .variants = &VALUE_TABLE, .tag_field = 1},
};
static const TypeDesc TYPE_VALUE_DOC = {"TValueDoc", sizeof(TValueDoc), 8, 3, VALUE_DOC_FIELDS,
                                        reflect_name_hash("TValueDoc")};

TEST_F(JxText, UnionTagsSelectByTagValue) {
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    TValueDoc *d = (TValueDoc *)blob_builder_alloc(&b, sizeof(TValueDoc), 8);
    d->tag = 20;
    d->u.box = {4, 5, 6};
    d = (TValueDoc *)blob_builder_finish(&b);
    std::string text = write_doc(&TYPE_VALUE_DOC, d);
    EXPECT_NE(text.find("tag 20\nboxed\n  x 4.000000\n"), std::string::npos) << text;
    TValueDoc *back = load<TValueDoc>(text, &TYPE_VALUE_DOC);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->u.box.z, 6.0f);
    // By index or size alone, tag 10 would write the box's bytes as "boxed".
    d->tag = 10;
    // Clears the box's floats first, so that only the 7 is left in the union.
    d->u = {};
    d->u.small = 7;
    text = write_doc(&TYPE_VALUE_DOC, d);
    EXPECT_NE(text.find("tag 10\nsmall 7\n"), std::string::npos) << text;
    d->tag = 1; // no variant has tag value 1: index 1, as the table order says
    // The value is looked up among the tag values first and only then taken as an index, which
    // leads to the second entry, boxed.
    EXPECT_NE(write_doc(&TYPE_VALUE_DOC, d).find("tag 1\nboxed\n"), std::string::npos);
}
