/*
 * Exercises a process-wide type table and the printer that turns raw memory into text from field
 * and type descriptors. The table tests go through reset, register, finalize and lookup in that
 * order, and those that fill the table reset it first, so nothing left by an earlier test is seen.
 * Calls that must stop the program are passed as function pointers to a child run and judged by
 * exit code and error text. The printing tests hand over a value's address with its descriptor and
 * compare strings, moving from the formatter to single field kinds and then to blob records
 * reached through offsets.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "lib/reflect.h"
#include "support/test_util.h"
#include "fixtures/reflect_types.h"

// Types with generated names for the table-size and probing cases.
struct NamedTypes {
    std::vector<std::string> names;
    std::vector<TypeDesc> descs;
    std::vector<const TypeDesc *> ptrs;
    // The names are all in place before any descriptor takes a c_str() pointer, and the
    // descriptors before any address goes into ptrs. The reserve calls and this order keep those
    // pointers valid; growing either vector later could leave them dangling. A copied NamedTypes
    // would still point into the original.
    NamedTypes(u32 count, const char *prefix) {
        names.reserve(count);
        descs.reserve(count);
        for (u32 i = 0; i < count; i++) names.push_back(std::string(prefix) + std::to_string(i));
        for (u32 i = 0; i < count; i++) {
            descs.push_back(TypeDesc{names[i].c_str(), 4, 4, 0, nullptr, reflect_name_hash(names[i].c_str())});
        }
        for (auto &d : descs) ptrs.push_back(&d);
    }
};

TEST(TypeTable, HashesAreFnv1a) {
    EXPECT_EQ(reflect_typehash(""), 0x811c9dc5u);
    // A one-character input already tells FNV-1a from FNV-1, because the two differ in whether the
    // xor or the multiply comes first.
    EXPECT_EQ(reflect_typehash("a"), 0xe40c292cu);
    EXPECT_EQ(reflect_name_hash(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(reflect_name_hash("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(reflect_typehash("foobar"), 0xbf9cf968u);
    EXPECT_EQ(reflect_name_hash("foobar"), 0x85944171f73967e8ull);
}

TEST(TypeTable, FindsRegisteredTypesByNameAndHash) {
    type_table_reset();
    // Lookup by hash before finalize quietly returns null, whereas lookup by name in the same
    // state stops the program, as fatal_get_before_finalize expects.
    EXPECT_EQ(type_table_get_by_hash(reflect_typehash("TDoc")), nullptr) << "before finalization";
    type_table_register(TEST_TYPES, JX_COUNT(TEST_TYPES));
    type_table_register(REFLECT_BUILTIN_TYPES, JX_COUNT(REFLECT_BUILTIN_TYPES));
    type_table_finalize();
    type_table_finalize(); // a second call does nothing
    // Comparing addresses shows that a lookup returns the registered descriptor itself, not a
    // copy, so descriptors must outlive their use through the table.
    EXPECT_EQ(type_table_get("TDoc"), &TYPE_TDOC);
    EXPECT_EQ(type_table_get("f32"), &TYPE_DESC_F32);
    EXPECT_EQ(type_table_get("StringBlob"), &TYPE_DESC_STRING_BLOB);
    EXPECT_EQ(type_table_get("TDocs"), nullptr);
    EXPECT_EQ(type_table_get_by_hash(reflect_typehash("TNested")), &TYPE_TNESTED);
    EXPECT_EQ(type_table_get_by_hash(12345), nullptr);
    EXPECT_EQ(type_table_slot_count(), 256u);
}

TEST(TypeTable, SlotCountFollowsTypeCount) {
    struct Case { u32 types; u32 slots; };
    // The expected count is the smallest power of two that is at least twice the number of types,
    // with a floor of 256. So 128 types need 256 slots and still fit, while 129 need 258 and move
    // up to 512. 4096 is the largest count accepted.
    const Case cases[] = {{1, 256}, {128, 256}, {129, 512}, {256, 512}, {257, 1024}, {4096, 8192}};
    for (const Case &c : cases) {
        NamedTypes types(c.types, "SlotType");
        type_table_reset();
        type_table_register(types.ptrs.data(), c.types);
        type_table_finalize();
        EXPECT_EQ(type_table_slot_count(), c.slots) << c.types << " types";
        EXPECT_EQ(type_table_get(types.names.back().c_str()), &types.descs.back());
    }
    // The table still refers to descriptors owned by the last loop pass, which are already
    // destroyed, so it is emptied before another test can look anything up.
    type_table_reset();
}

TEST(TypeTable, UnknownNamesAreNullEvenThroughOccupiedSlots) {
    // 200 types in 512 slots: many probes for absent names start on an
    // occupied slot and must walk on to an empty one.
    NamedTypes types(200, "Probe");
    type_table_reset();
    type_table_register(types.ptrs.data(), 200);
    type_table_finalize();
    for (u32 i = 0; i < 200; i++) {
        EXPECT_EQ(type_table_get(types.names[i].c_str()), &types.descs[i]);
        std::string absent = "Absent" + std::to_string(i);
        EXPECT_EQ(type_table_get(absent.c_str()), nullptr) << absent;
    }
    type_table_reset();
}

struct FatalCase {
    const char *what;
    // The signature is the one run_in_child takes; its argument is passed as null and ignored by
    // these functions.
    void (*fn)(void *);
    const char *message;
};

static void fatal_get_before_finalize(void *) {
    type_table_reset();
    type_table_get("TDoc");
}
static void fatal_register_after_finalize(void *) {
    type_table_reset();
    type_table_finalize();
    type_table_register(TEST_TYPES, 1);
}
static void fatal_ninth_table(void *) {
    type_table_reset();
    // Registering the same table repeatedly is enough here, since duplicates are not reported
    // before finalize. Eight calls are accepted and the ninth stops the program.
    for (u32 i = 0; i < 9; i++) type_table_register(TEST_TYPES, 1);
}
static void fatal_same_table_twice(void *) {
    type_table_reset();
    type_table_register(TEST_TYPES, JX_COUNT(TEST_TYPES));
    type_table_register(TEST_TYPES, JX_COUNT(TEST_TYPES));
    type_table_finalize();
}
static void fatal_too_many_types(void *) {
    // One more than the 4096 types that SlotCountFollowsTypeCount finalizes successfully.
    static NamedTypes types(4097, "Many");
    type_table_reset();
    type_table_register(types.ptrs.data(), 4097);
    type_table_finalize();
}
static void fatal_typehash_collision(void *) {
    // Two names whose 32-bit FNV-1a hashes collide.
    static const TypeDesc a = {"costarring", 4, 4, 0, nullptr, reflect_name_hash("costarring")};
    static const TypeDesc b = {"liquid", 4, 4, 0, nullptr, reflect_name_hash("liquid")};
    static const TypeDesc *const table[] = {&a, &b};
    type_table_reset();
    type_table_register(table, 2);
    type_table_finalize();
}

TEST(TypeTable, MisuseStopsTheProgramWithItsMessage) {
    // Confirms the premise of the collision case: if the two names hashed differently, finalize
    // would have nothing to reject.
    ASSERT_EQ(reflect_typehash("costarring"), reflect_typehash("liquid"));
    const FatalCase cases[] = {
        {"get before finalize", fatal_get_before_finalize,
         "assert triggered: type_table_get before type_table_finalize — the composition root must register + "
         "finalize the type tables first"},
        {"register after finalize", fatal_register_after_finalize,
         "assert triggered: type_table_register after finalize — register every table before the first lookup"},
        {"ninth table", fatal_ninth_table, "assert triggered: type_table_register: too many tables (max 8)"},
        {"same table twice", fatal_same_table_twice,
         "assert triggered: type table: duplicate type name 'TInner' registered by two tables (or an FNV-64 "
         "collision with 'TInner') — type names must be globally unique"},
        {"too many types", fatal_too_many_types,
         "assert triggered: type table: too many types (max 4096) — bump TYPE_TABLE_MAX_TYPES"},
        {"typehash collision", fatal_typehash_collision,
         "assert triggered: type table: FNV-32 typehash collision between 'costarring' and 'liquid' — rename one "
         "(blob/asset_ref validation uses this hash)"},
    };
    for (const FatalCase &c : cases) {
        std::string err;
        int code = run_in_child(c.fn, nullptr, &err);
        EXPECT_NE(code, 0) << c.what;
        // The message is searched for as a substring, so other output around it is allowed. The
        // non-zero exit code alone would not show which check fired.
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << "\n" << err;
    }
}

// ---- printing ----

struct Vec2Pair {
    f32 a[2];
    u32 n;
};
static const FieldDesc VEC2PAIR_FIELDS[] = {
    {.name = "a", .kind = FIELD_VEC2, .offset = 0, .size = 8},
    {.name = "n", .kind = FIELD_U32, .offset = 8, .size = 4},
};
// Size 12 is the 8 bytes of a plus the 4 bytes of n, with no padding. The offsets and the field
// count of 2 are written by hand and must follow any change to Vec2Pair.
static const TypeDesc TYPE_VEC2PAIR = {"Vec2Pair", 12, 4, 2, VEC2PAIR_FIELDS, reflect_name_hash("Vec2Pair")};

TEST(ReflectPrint, FormatterPrintsTheTypeNameAndFields) {
    type_table_reset();
    type_table_register(TEST_TYPES, 1); // installs the formatter's value printer
    Vec2Pair v = {{1.5f, 2.0f}, 3};
    char out[128];
    // The descriptor is passed directly, so Vec2Pair prints without ever being registered.
    format_buf(out, sizeof out, "got %", fmt_value(&v, &TYPE_VEC2PAIR));
    EXPECT_STREQ(out, "got Vec2Pair { a: (1.5, 2), n: 3 }");
    // A buffer too small for the value is cut, not overrun.
    char small[12];
    format_buf(small, sizeof small, "%", fmt_value(&v, &TYPE_VEC2PAIR));
    // Twelve bytes hold 11 characters and the terminator, which is exactly the text up to the
    // space after the brace.
    EXPECT_STREQ(small, "Vec2Pair { ");
    type_table_reset();
}

// The value pointer addresses the field itself, not the struct around it, so the descriptor's
// offset plays no part. The result is built from sb.len and limited by the 256-byte buffer.
static std::string print_value(const void *value, const FieldDesc &f) {
    char buf[256];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    reflect_print_value(&sb, value, &f);
    return std::string(buf, sb.len);
}

TEST(ReflectPrint, EachKindPrintsAsDocumented) {
    // Copies the object's raw bytes, zeros included, so values of different types fit one case
    // table. For the text cases these bytes are the pointer, not the characters.
    auto bytes = [](const auto &v) { return std::string((const char *)&v, sizeof v); };
    u8 u8v = 250;
    i16 i16v = -3;
    i64 i64v = -9000000000ll;
    u64 u64v = 18000000000000000000ull;
    f32 f32v = 3.14159f;
    f64 f64v = 2.005; // just below 2.005; as f32 just above it
    u32 yes = 7, no = 0;
    f32 v3[3] = {1.25f, -0.5f, 2.0f};
    i32 enum_known = 3, enum_unknown = -9;
    u32 array_first = 48;
    const char *live = "live text";
    const char *null_text = nullptr;
    TInner inner = {5, 0.5f};
    struct Case {
        FieldDesc f;
        std::string value;
        const char *want;
    };
    // Scalars round to two decimals and vector components to one, so 1.25 gives 1.3, and trailing
    // zeros are dropped. The 2.01 fits a value narrowed to f32 before rounding. An array shows
    // only its leading u32 in brackets, a struct without a type shows {...}, an enum value without
    // a name shows its number, and kinds the printer does not handle show a question mark.
    const Case cases[] = {
        {{.name = "x", .kind = FIELD_U8}, bytes(u8v), "250"},
        {{.name = "x", .kind = FIELD_I16}, bytes(i16v), "-3"},
        {{.name = "x", .kind = FIELD_I64}, bytes(i64v), "-9000000000"},
        {{.name = "x", .kind = FIELD_U64}, bytes(u64v), "18000000000000000000"},
        {{.name = "x", .kind = FIELD_F32}, bytes(f32v), "3.14"},
        {{.name = "x", .kind = FIELD_F64}, bytes(f64v), "2.01"},
        {{.name = "x", .kind = FIELD_BOOL}, bytes(yes), "true"},
        {{.name = "x", .kind = FIELD_BOOL}, bytes(no), "false"},
        {{.name = "x", .kind = FIELD_VEC3}, bytes(v3), "(1.3, -0.5, 2)"},
        {{.name = "x", .kind = FIELD_MAT4}, std::string(64, '\0'), "[mat4]"},
        {{.name = "x", .kind = FIELD_TEXT, .reference = 1}, bytes(live), "\"live text\""},
        {{.name = "x", .kind = FIELD_TEXT, .reference = 1}, bytes(null_text), "null"},
        {{.name = "x", .kind = FIELD_ARRAY}, bytes(array_first), "[48]"},
        {{.name = "x", .kind = FIELD_STRUCT}, bytes(inner), "{...}"},
        {{.name = "x", .kind = FIELD_STRUCT, .type = &TYPE_TINNER}, bytes(inner), "{ a: 5, b: 0.5 }"},
        {{.name = "x", .kind = FIELD_ENUM, .enum_desc = &TSHAPE_KIND}, bytes(enum_known), "Shape_Label"},
        {{.name = "x", .kind = FIELD_ENUM, .enum_desc = &TSHAPE_KIND}, bytes(enum_unknown), "-9"},
        {{.name = "x", .kind = FIELD_FIXED_STRING}, bytes(inner), "?"},
        {{.name = "x", .kind = FIELD_ASSET_REF}, bytes(inner), "?"},
        {{.name = "x", .kind = 99}, bytes(inner), "?"},
    };
    for (const Case &c : cases) EXPECT_EQ(print_value(c.value.data(), c.f), c.want) << "kind " << c.f.kind;
}

TEST(ReflectPrint, BlobRecordsPrintTheirTextAndNestedAssets) {
    // A blob's text field is a relative StringBlob: printing it as a pointer
    // would read an address made of offset and length.
    test_thread_context();
    ScratchArena s;
    u32 size = 0;
    TDoc *d = make_test_doc(allocator_as_arena(&s.allocator), &size);
    // Inner quotes come out unescaped. The indexes 16 and 28 pick fields by position, so inserting
    // an earlier field in TDOC_FIELDS shifts them.
    EXPECT_EQ(print_value(&d->text, TDOC_FIELDS[16]), "\"a \"quoted\" text\"");
    u32 count = 0;
    const TItem *items = blob_array<TItem>(&d->items, "TItem", &count);
    // Stops the test here on a wrong count, so items[1] below is not read from a missing record.
    ASSERT_EQ(count, 3u);
    char buf[256];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    // Unlike the formatter, this prints no type name before the brace.
    reflect_print_struct(&sb, &items[1], &TYPE_TITEM);
    EXPECT_STREQ(buf, "{ id: 11, label: \"item 1\", cached: 99 }");
    // The nested asset is followed through its offset, not read in place.
    EXPECT_EQ(print_value(&d->nested, TDOC_FIELDS[28]), "{ header: ?, value: 77, note: \"inside\" }");
    // A zero offset stands for an absent nested asset and prints as null instead of being
    // followed.
    i32 none = 0;
    EXPECT_EQ(print_value(&none, TDOC_FIELDS[28]), "null");
}
