// Reflected test types covering every field kind, a blob maker for them, and
// the small helpers the reflect, blob and jxtext tests share.
#pragma once
#include <stddef.h>
#include <string>
#include "lib/jxtext.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// jxtext and the blob builder work in the thread's scratch arena: the test
// thread gets a context with roomy temp arenas.
inline void test_thread_context() {
    // Static because the thread keeps pointing at this context after the function returns. The
    // check below makes repeated calls harmless: once a context is current, nothing is created
    // again.
    static ThreadContext ctx;
    if (!tctx_current()) {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(2), JX_KIB(256));
        tctx_set_current(&ctx);
    }
}

// How often `needle` occurs in the in-memory log tail.
inline int log_count(const std::string &needle) {
    std::string tail(LOG_TAIL_SIZE, '\0');
    // Shrinks the string to the bytes really copied, so the zero filling behind a short log is
    // never searched.
    tail.resize(log_tail_copy(tail.data(), (u32)tail.size()));
    int n = 0;
    // Each search resumes one character after the last hit, so overlapping hits count: "aa" occurs
    // twice in "aaa".
    for (size_t at = tail.find(needle); at != std::string::npos; at = tail.find(needle, at + 1)) n++;
    return n;
}

// Offset and size of a member as designated initializers. They must stand in the order FieldDesc
// declares them, so the macro goes after .kind and before .type or .capacity. The null pointer is
// never read, since sizeof does not evaluate its operand.
#define F_(Type, member) .offset = (u32)offsetof(Type, member), .size = (u64)sizeof(((Type *)nullptr)->member)

// ---- small records ----
struct TInner {
    u32 a;
    f32 b;
};
inline const FieldDesc TINNER_FIELDS[] = {
    {.name = "a", .kind = FIELD_U32, .offset = 0, .size = 4},
    {.name = "b", .kind = FIELD_F32, .offset = 4, .size = 4},
};
inline const TypeDesc TYPE_TINNER = {"TInner", sizeof(TInner), alignof(TInner), 2, TINNER_FIELDS,
                                     reflect_name_hash("TInner")};

// An array element whose last field the writer never writes.
struct TItem {
    u32 id;
    StringBlob label;
    f32 cached;
};
inline const FieldDesc TITEM_FIELDS[] = {
    {.name = "id", .kind = FIELD_U32, .offset = offsetof(TItem, id), .size = 4},
    {.name = "label", .kind = FIELD_TEXT, .offset = offsetof(TItem, label), .size = 8, .blob_string = 1},
    {.name = "cached", .kind = FIELD_F32, .offset = offsetof(TItem, cached), .size = 4, .derived = 1},
};
inline const TypeDesc TYPE_TITEM = {"TItem", sizeof(TItem), alignof(TItem), 3, TITEM_FIELDS, reflect_name_hash("TItem")};

// An array element whose last field the writer leaves out when it is empty.
struct TRefItem {
    // make_test_doc gives only the middle of its three elements an icon, so an element with the
    // field sits between two without it.
    StringBlob name;
    BlobAssetRef icon;
};
inline const FieldDesc TREFITEM_FIELDS[] = {
    {.name = "name", .kind = FIELD_TEXT, .offset = offsetof(TRefItem, name), .size = 8, .blob_string = 1},
    {.name = "icon", .kind = FIELD_ASSET_REF, .offset = offsetof(TRefItem, icon), .size = 24, .type = &TYPE_TINNER},
};
inline const TypeDesc TYPE_TREFITEM = {"TRefItem", sizeof(TRefItem), alignof(TRefItem), 2, TREFITEM_FIELDS,
                                       reflect_name_hash("TRefItem")};

// ---- a tagged union ----
struct TSphere {
    f32 radius;
};
struct TBox {
    f32 x, y, z;
};
inline const FieldDesc TSPHERE_FIELDS[] = {{.name = "radius", .kind = FIELD_F32, .offset = 0, .size = 4}};
inline const TypeDesc TYPE_TSPHERE = {"TSphere", 4, 4, 1, TSPHERE_FIELDS, reflect_name_hash("TSphere")};
inline const FieldDesc TBOX_FIELDS[] = {
    {.name = "x", .kind = FIELD_F32, .offset = 0, .size = 4},
    {.name = "y", .kind = FIELD_F32, .offset = 4, .size = 4},
    {.name = "z", .kind = FIELD_F32, .offset = 8, .size = 4},
};
inline const TypeDesc TYPE_TBOX = {"TBox", 12, 4, 3, TBOX_FIELDS, reflect_name_hash("TBox")};
// The members share storage, so only the one that the separate tag names may be read.
// make_test_doc sets tag and member together: shape_kind 1 and box.
union TShape {
    TSphere sphere;
    TBox box;
    u32 code;
    StringBlob label;
};
// The last column is the tag value, and it must agree with TSHAPE_KIND_ENTRIES: a tag of 1 means
// Shape_Box there and the 12 byte box here. "nothing" has a tag but no type and no bytes, so a
// union without a payload is covered too.
inline const UnionVariant TSHAPE_VARIANTS[] = {
    {"sphere", FIELD_STRUCT, 4, &TYPE_TSPHERE, 0},
    {"box", FIELD_STRUCT, 12, &TYPE_TBOX, 1},
    {"code", FIELD_U32, 4, nullptr, 2},
    {"label", FIELD_TEXT, 8, nullptr, 3},
    {"nothing", FIELD_NONE, 0, nullptr, 4},
};
// The count is written by hand and has to follow the rows above, as does the one in TSHAPE_KIND.
inline const UnionVariants TSHAPE_TABLE = {5, TSHAPE_VARIANTS};
inline const EnumEntry TSHAPE_KIND_ENTRIES[] = {
    {"Shape_Sphere", 0}, {"Shape_Box", 1}, {"Shape_Code", 2}, {"Shape_Label", 3}, {"Shape_Nothing", 4},
};
inline const EnumDesc TSHAPE_KIND = {"ShapeKind", 5, TSHAPE_KIND_ENTRIES};

// ---- a nested asset ----
struct TNested {
    // The header comes first, at offset 0, which lets the record stand as an asset of its own even
    // when it is embedded in another blob.
    BlobAssetHeader header;
    u32 value;
    StringBlob note;
};
inline const FieldDesc TNESTED_FIELDS[] = {
    {.name = "header", .kind = FIELD_ASSET_HEADER, .offset = 0, .size = 56},
    {.name = "value", .kind = FIELD_U32, .offset = offsetof(TNested, value), .size = 4},
    {.name = "note", .kind = FIELD_TEXT, .offset = offsetof(TNested, note), .size = 8, .blob_string = 1},
};
inline const TypeDesc TYPE_TNESTED = {"TNested", sizeof(TNested), alignof(TNested), 3, TNESTED_FIELDS,
                                      reflect_name_hash("TNested")};

// The characters start 4 bytes in, behind the length; the "fixed" row of TDOC_FIELDS repeats that
// as .element_offset = 4 with .capacity = 16.
struct TFixed16 {
    u32 len;
    char chars[16];
};
// A count followed by room for four values, of which only the first `count` are in use. Its row in
// TDOC_FIELDS spells out .size = 16, the values alone, where F_ would give 20 with the count
// included.
struct TInlineU32 {
    u32 count;
    u32 values[4];
};

// ---- the document: every field kind ----
struct TDoc {
    BlobAssetHeader header;
    u8 u8v;
    u16 u16v;
    u32 u32v;
    u64 u64v;
    i8 i8v;
    i16 i16v;
    i32 i32v;
    i64 i64v;
    f32 f32v;
    f64 f64v;
    b32 flag;
    f32 v2[2];
    f32 v3[3];
    f32 v4[4];
    f32 m4[16];
    StringBlob text;
    TFixed16 fixed;
    BlobPtr items;
    BlobPtr ref_items;
    TInlineU32 inl;
    TInner inner;
    // The tag for `shape` below. The union's row finds it by position through .tag_field, not by
    // name.
    i32 shape_kind;
    TShape shape;
    BlobAssetRef texture;
    u64 entity;
    u64 handle;
    f32 derived_sum;
    // Not the record itself but a 4 byte link to it, set by blob_builder_link. Its row therefore
    // has kind FIELD_STRUCT together with .reference = 1, and the size is that of the link.
    i32 nested;
    BlobPtr refs;
    BlobPtr names;
    BlobPtr floats;
    // An inline array without a stored count: its row has a capacity of 2 and no element offset,
    // and make_test_doc fills both elements.
    TInner pair[2];
    BlobPtr inners;
};

// The order of the rows matters, because .tag_field = 22 is an index into this table: counting
// from "header" as 0, row 22 is "shape_kind". A row added or removed before it shifts that index,
// and the union would then take its tag from another field. The union's own name is empty.
inline const FieldDesc TDOC_FIELDS[] = {
    {.name = "header", .kind = FIELD_ASSET_HEADER, F_(TDoc, header)},
    {.name = "u8v", .kind = FIELD_U8, F_(TDoc, u8v)},
    {.name = "u16v", .kind = FIELD_U16, F_(TDoc, u16v)},
    {.name = "u32v", .kind = FIELD_U32, F_(TDoc, u32v)},
    {.name = "u64v", .kind = FIELD_U64, F_(TDoc, u64v)},
    {.name = "i8v", .kind = FIELD_I8, F_(TDoc, i8v)},
    {.name = "i16v", .kind = FIELD_I16, F_(TDoc, i16v)},
    {.name = "i32v", .kind = FIELD_I32, F_(TDoc, i32v)},
    {.name = "i64v", .kind = FIELD_I64, F_(TDoc, i64v)},
    {.name = "f32v", .kind = FIELD_F32, F_(TDoc, f32v)},
    {.name = "f64v", .kind = FIELD_F64, F_(TDoc, f64v)},
    {.name = "flag", .kind = FIELD_BOOL, F_(TDoc, flag)},
    {.name = "v2", .kind = FIELD_VEC2, F_(TDoc, v2)},
    {.name = "v3", .kind = FIELD_VEC3, F_(TDoc, v3)},
    {.name = "v4", .kind = FIELD_VEC4, F_(TDoc, v4)},
    {.name = "m4", .kind = FIELD_MAT4, F_(TDoc, m4)},
    {.name = "text", .kind = FIELD_TEXT, F_(TDoc, text), .blob_string = 1},
    {.name = "fixed", .kind = FIELD_FIXED_STRING, F_(TDoc, fixed), .capacity = 16, .element_offset = 4},
    {.name = "items", .kind = FIELD_ARRAY, F_(TDoc, items), .type = &TYPE_TITEM, .blob_array = 1},
    {.name = "ref_items", .kind = FIELD_ARRAY, F_(TDoc, ref_items), .type = &TYPE_TREFITEM, .blob_array = 1},
    {.name = "inl", .kind = FIELD_INLINE_ARRAY, .offset = offsetof(TDoc, inl), .size = 16, .type = &TYPE_DESC_U32,
     .capacity = 4, .element_offset = 4},
    {.name = "inner", .kind = FIELD_STRUCT, F_(TDoc, inner), .type = &TYPE_TINNER},
    {.name = "shape_kind", .kind = FIELD_ENUM, F_(TDoc, shape_kind), .enum_desc = &TSHAPE_KIND},
    {.name = "", .kind = FIELD_UNION, F_(TDoc, shape), .variants = &TSHAPE_TABLE, .tag_field = 22},
    {.name = "texture", .kind = FIELD_ASSET_REF, F_(TDoc, texture), .type = &TYPE_TNESTED},
    {.name = "entity", .kind = FIELD_ENTITY_REF, F_(TDoc, entity)},
    {.name = "handle", .kind = FIELD_HANDLE, F_(TDoc, handle)},
    {.name = "derived_sum", .kind = FIELD_F32, F_(TDoc, derived_sum), .derived = 1},
    {.name = "nested", .kind = FIELD_STRUCT, F_(TDoc, nested), .type = &TYPE_TNESTED, .reference = 1},
    {.name = "refs", .kind = FIELD_ARRAY, F_(TDoc, refs), .type = &TYPE_TNESTED, .element_kind = FIELD_ASSET_REF,
     .blob_array = 1},
    {.name = "names", .kind = FIELD_ARRAY, F_(TDoc, names), .type = &TYPE_DESC_STRING_BLOB,
     .element_kind = FIELD_TEXT, .blob_array = 1},
    {.name = "floats", .kind = FIELD_ARRAY, F_(TDoc, floats), .type = &TYPE_DESC_F32, .blob_array = 1},
    {.name = "pair", .kind = FIELD_INLINE_ARRAY, F_(TDoc, pair), .type = &TYPE_TINNER, .capacity = 2},
    {.name = "inners", .kind = FIELD_ARRAY, F_(TDoc, inners), .type = &TYPE_TINNER, .blob_array = 1},
};
// JX_COUNT keeps the field count in step with the table; the smaller types above state theirs by
// hand.
inline const TypeDesc TYPE_TDOC = {"TDoc", sizeof(TDoc), alignof(TDoc), JX_COUNT(TDOC_FIELDS), TDOC_FIELDS,
                                   reflect_name_hash("TDoc")};

// A self-referencing type: nesting depth, cycles and chains are up to the input.
struct TNode {
    u32 value;
    BlobPtr kids;
};
// The field table needs the address of the type and the type needs the table. Declaring the type
// first breaks the circle, as an address can be taken before the definition is seen.
extern const TypeDesc TYPE_TNODE;
inline const FieldDesc TNODE_FIELDS[] = {
    {.name = "value", .kind = FIELD_U32, .offset = 0, .size = 4},
    {.name = "kids", .kind = FIELD_ARRAY, .offset = 4, .size = 16, .type = &TYPE_TNODE, .blob_array = 1},
};
inline const TypeDesc TYPE_TNODE = {"TNode", sizeof(TNode), alignof(TNode), 2, TNODE_FIELDS, reflect_name_hash("TNode")};
struct TTree {
    BlobAssetHeader header;
    TNode root;
};
inline const FieldDesc TTREE_FIELDS[] = {
    {.name = "header", .kind = FIELD_ASSET_HEADER, .offset = 0, .size = 56},
    {.name = "root", .kind = FIELD_STRUCT, .offset = 56, .size = sizeof(TNode), .type = &TYPE_TNODE},
};
inline const TypeDesc TYPE_TTREE = {"TTree", sizeof(TTree), alignof(TTree), 2, TTREE_FIELDS, reflect_name_hash("TTree")};

// The self-referencing TNode and TTree are not in this list, so a test that walks it does not meet
// them.
inline const TypeDesc *const TEST_TYPES[] = {&TYPE_TINNER, &TYPE_TITEM,  &TYPE_TREFITEM, &TYPE_TSPHERE,
                                             &TYPE_TBOX,   &TYPE_TNESTED, &TYPE_TDOC};

inline void set_text(BlobBuilder *b, StringBlob *field, const char *text) {
    // The length comes from strlen, so the terminator is not counted and the text ends at its
    // first zero byte.
    blob_builder_string(b, field, text, (u32)strlen(text));
}

// A fully populated TDoc blob in `arena` (the builder's memory stays there).
// Its size in `out_size`.
inline TDoc *make_test_doc(Arena *arena, u32 *out_size) {
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    // Allocated first so that the document's root opens the blob. `d` and the element pointers
    // below stay in use while more is allocated, so this code depends on the builder not moving
    // what it has handed out.
    TDoc *d = (TDoc *)blob_builder_alloc(&b, sizeof(TDoc), alignof(TDoc));
    // The unsigned values are too large for the signed type of the same width (200 is over 127,
    // 60000 over 32767), so a reader or writer that mixes up signedness changes them. The signed
    // ones lie near their lower limits.
    d->u8v = 200;
    d->u16v = 60000;
    d->u32v = 4000000000u;
    d->u64v = 18000000000000000000ull;
    d->i8v = -100;
    d->i16v = -30000;
    d->i32v = -2000000000;
    d->i64v = -9000000000000000000ll;
    d->f32v = 1e-10f;
    d->f64v = 0.1;
    d->flag = 1;
    d->v2[0] = 1.5f;
    d->v2[1] = -2.25f;
    d->v3[0] = 0.1f;
    d->v3[1] = 3.4e38f;
    // Negative zero equals 0 in a comparison; only its sign bit or its text shows whether it
    // survived.
    d->v3[2] = -0.0f;
    d->v4[0] = 1.0f / 3.0f;
    // Rounds to the smallest float above zero, a subnormal, which is lost wherever subnormals are
    // flushed to zero.
    d->v4[1] = 1e-45f;
    // Not exact as a float: the nearest one is 123456.7890625, so a text form needs enough digits
    // to lead back to that same value.
    d->v4[2] = 123456.789f;
    d->v4[3] = 7;
    set_text(&b, &d->text, "a \"quoted\" text");
    d->fixed.len = 5;
    // Six bytes bring the terminator along, while `len` stays at the five visible characters.
    memcpy(d->fixed.chars, "fixed", 6);

    TItem *items = (TItem *)blob_builder_array(&b, &d->items, 3, sizeof(TItem), 4, reflect_typehash("TItem"));
    for (u32 i = 0; i < 3; i++) {
        items[i].id = 10 + i;
        items[i].cached = 99; // derived: never written, reads back 0
        char label[16];
        // Gives "item 0" to "item 2". The returned length is passed on, so no strlen is needed.
        u32 n = format_buf(label, sizeof label, "item %", i);
        blob_builder_string(&b, &items[i].label, label, n);
    }
    TRefItem *refitems =
        (TRefItem *)blob_builder_array(&b, &d->ref_items, 3, sizeof(TRefItem), 8, reflect_typehash("TRefItem"));
    set_text(&b, &refitems[0].name, "first");
    set_text(&b, &refitems[1].name, "second");
    set_text(&b, &refitems[1].icon.path, "icons/second.jxa");
    // Size and hash describe TInner, the type that the icon's row in TREFITEM_FIELDS names; the
    // two have to agree.
    refitems[1].icon.type_size = sizeof(TInner);
    refitems[1].icon.typehash = reflect_typehash("TInner");
    set_text(&b, &refitems[2].name, "third");

    // Three of four slots are used, so the count and the capacity differ and cannot be mistaken
    // for each other.
    d->inl.count = 3;
    d->inl.values[0] = 7;
    d->inl.values[1] = 8;
    d->inl.values[2] = 9;
    d->inner = {42, 0.5f};
    d->shape_kind = 1;
    d->shape.box = {1, 2, 3};
    set_text(&b, &d->texture.path, "textures/wood.jxa");
    d->texture.type_size = sizeof(TNested);
    d->texture.typehash = reflect_typehash("TNested");
    d->entity = 123456789012345ull;
    d->derived_sum = 5;

    // Receives where the nested record starts within the blob, needed below to work out its size.
    u32 nested_logical = 0;
    TNested *nested = (TNested *)blob_builder_alloc(&b, sizeof(TNested), alignof(TNested), &nested_logical);
    blob_builder_link(&b, &d->nested, nested);
    nested->value = 77;
    set_text(&b, &nested->note, "inside");
    // Filled only once the note is in and before anything else is added, so that the difference
    // covers the nested record and its text and no more. If the record starts at 1000 and the blob
    // has grown to 1080, the header gets 80.
    blob_asset_header_fill(&nested->header, blob_builder_size(&b) - nested_logical, reflect_typehash("TNested"));

    BlobAssetRef *refs =
        (BlobAssetRef *)blob_builder_array(&b, &d->refs, 2, sizeof(BlobAssetRef), 8, reflect_typehash("BlobAssetRef"));
    set_text(&b, &refs[0].path, "a.jxa");
    refs[0].type_size = sizeof(TNested);
    refs[0].typehash = reflect_typehash("TNested");
    set_text(&b, &refs[1].path, "b c.jxa");
    refs[1].type_size = sizeof(TNested);
    refs[1].typehash = reflect_typehash("TNested");

    StringBlob *names = (StringBlob *)blob_builder_array(&b, &d->names, 3, 8, 4, reflect_typehash("StringBlob"));
    // Element 1 gets no text, which puts an unset string between two set ones.
    set_text(&b, &names[0], "one");
    set_text(&b, &names[2], "with `tick`");

    f32 *floats = (f32 *)blob_builder_array(&b, &d->floats, 4, 4, 4, reflect_typehash("f32"));
    floats[0] = 0.25f;
    floats[1] = -1e-10f;
    // 2 to the power of 24, from where a float can no longer hold every whole number.
    floats[2] = 16777216.0f;
    floats[3] = 2.5e-7f;

    d->pair[0] = {1, 1.25f};
    d->pair[1] = {2, 2.5f};
    TInner *inners = (TInner *)blob_builder_array(&b, &d->inners, 2, sizeof(TInner), 4, reflect_typehash("TInner"));
    inners[0] = {5, 0.75f};
    inners[1] = {6, 1e-3f};

    // Has to follow the last allocation, because the document's header records the size of the
    // whole blob.
    blob_asset_header_fill(&d->header, blob_builder_size(&b), reflect_typehash("TDoc"));
    *out_size = blob_builder_size(&b);
    return (TDoc *)blob_builder_finish(&b);
}

// Writes a record as a jxtext document; empty when the writer refuses.
inline std::string write_doc(const TypeDesc *type, const void *record, u32 version = 1) {
    Arena *arena = ARENA_CREATE(JX_MIB(64), 0);
    Allocator a = allocator_arena(arena);
    StringBuilder sb;
    sb_create(&sb, 256, &a);
    std::string out;
    // Copies the text out before the arena that holds the builder's buffer is destroyed.
    if (jxtext_write(&sb, type, record, version)) out.assign(sb.buf, sb.len);
    arena_destroy(arena);
    return out;
}
