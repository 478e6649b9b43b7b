// Reflected types: constant descriptions of every record that is stored in a
// file or printed, and the process-wide type table that finds a type by its
// name (64-bit FNV-1a) or by its typehash (32-bit FNV-1a of the name).
// Tables are registered and finalized once at start-up, then only read.
#pragma once
#include "lib/string_builder.h"

// The numbers are part of the data model: blobs and tools agree on them.
enum FieldKind : u32 {
    FIELD_U8 = 0,
    FIELD_U16 = 1,
    FIELD_U32 = 2,
    FIELD_U64 = 3,
    FIELD_I8 = 4,
    FIELD_I16 = 5,
    FIELD_I32 = 6,
    FIELD_I64 = 7,
    FIELD_F32 = 8,
    FIELD_F64 = 9,
    FIELD_BOOL = 10,         // 4 bytes, non-zero is true
    FIELD_VEC2 = 11,
    FIELD_VEC3 = 12,
    FIELD_VEC4 = 13,
    FIELD_MAT4 = 14,
    FIELD_TEXT = 15,         // StringBlob in blobs (blob_string), a text pointer in live records
    FIELD_FIXED_STRING = 16, // u32 length, then the characters, NUL-terminated within the capacity
    FIELD_ARRAY = 17,        // BlobPtr
    FIELD_INLINE_ARRAY = 18, // capacity items in place, optionally after a u32 count word
    FIELD_STRUCT = 19,       // in place; with `reference` a relative offset to a nested asset
    FIELD_ENUM = 20,         // i32
    FIELD_ASSET_REF = 21,    // BlobAssetRef
    FIELD_ENTITY_REF = 22,   // u64
    FIELD_ASSET_HEADER = 23, // BlobAssetHeader, first field of every blob asset type
    FIELD_HANDLE = 24,       // run-time only
    FIELD_UNION = 25,        // one variant in place, chosen by the tag
    FIELD_NONE = 26,         // not stored; also the element kind of non-array fields
};

struct TypeDesc;
struct EnumDesc;
struct UnionVariants;

// Authored with designated initializers; every member has its default, so a
// description names only what it needs.
struct FieldDesc {
    const char *name = "";                   // empty for a tagged union: the variants carry the names
    u32 kind = FIELD_NONE;                   // FieldKind
    u32 offset = 0;                          // in the enclosing record
    u64 size = 0;                            // inline array / fixed string: the items without the count word
    const TypeDesc *type = nullptr;          // nested struct, array element, fixed-string type
    const EnumDesc *enum_desc = nullptr;     // enum fields
    u32 capacity = 0;                        // items of an inline array, characters of a fixed string
    const UnionVariants *variants = nullptr; // tagged unions
    u32 element_kind = FIELD_NONE;           // arrays: kind of the items
    u32 element_offset = 0;                  // items after a u32 count word: 4 (or 8); 0 without one
    u32 reference = 0;                       // field holds a pointer / self-relative offset to the value
    i32 tag_field = -1;                      // tagged union: index of the field holding the tag
    u32 blob_array = 0;                      // set on every BlobPtr array field
    u32 blob_string = 0;                     // set on text fields stored as StringBlob
    u32 derived = 0;                         // computed from other fields; never written
};

struct TypeDesc {
    const char *name;
    u32 size;
    u32 alignment;
    u64 field_count;
    const FieldDesc *fields;
    u64 name_hash; // reflect_name_hash(name), computed where the type is authored
};

struct EnumEntry {
    const char *name;
    i64 value;
};

struct EnumDesc {
    const char *name;
    u32 count;
    const EnumEntry *entries;
};

struct UnionVariant {
    const char *name;
    u32 kind;             // FieldKind of the variant's value
    u32 size;
    const TypeDesc *type; // struct variants
    i64 tag_value;
};

struct UnionVariants {
    u32 count;
    const UnionVariant *variants;
};

enum {
    TYPE_TABLE_MAX_TABLES = 8,
    TYPE_TABLE_MAX_TYPES = 4096,
    TYPE_TABLE_MAX_SLOTS = 131072,
};

// ---- hashes (FNV-1a; the empty name hashes to the offset basis) ----
constexpr u32 reflect_typehash_n(const char *name, u64 len) {
    u32 h = 0x811c9dc5u;
    for (u64 i = 0; i < len; i++) h = (h ^ (u8)name[i]) * 16777619u;
    return h;
}
constexpr u64 REFLECT_NAME_HASH_BASIS = 0xcbf29ce484222325ull;
// The 64-bit hash carried on from `h` over more bytes: hashing a text in
// pieces gives the hash of the whole.
constexpr u64 reflect_name_hash_more(u64 h, const void *bytes, u64 len) {
    const u8 *p = (const u8 *)bytes;
    for (u64 i = 0; i < len; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}
constexpr u64 reflect_name_hash_n(const char *name, u64 len) {
    u64 h = REFLECT_NAME_HASH_BASIS;
    for (u64 i = 0; i < len; i++) h = (h ^ (u8)name[i]) * 0x100000001b3ull;
    return h;
}
constexpr u64 reflect__cstr_len(const char *s) {
    u64 n = 0;
    while (s && s[n]) n++;
    return n;
}
// The typehash blobs and asset references store: 32-bit FNV-1a of the name.
constexpr u32 reflect_typehash(const char *name) { return reflect_typehash_n(name, reflect__cstr_len(name)); }
// The key of the type table: 64-bit FNV-1a of the name.
constexpr u64 reflect_name_hash(const char *name) { return reflect_name_hash_n(name, reflect__cstr_len(name)); }

// ---- built-in types ----
// The primitive types (`u8` ... `b32`) and `StringBlob`, which array fields
// name as their element type. The composition root registers them with the
// rest of the engine's types (REFLECT_BUILTIN_TYPES).
extern const TypeDesc TYPE_DESC_U8, TYPE_DESC_U16, TYPE_DESC_U32, TYPE_DESC_U64;
extern const TypeDesc TYPE_DESC_I8, TYPE_DESC_I16, TYPE_DESC_I32, TYPE_DESC_I64;
extern const TypeDesc TYPE_DESC_F32, TYPE_DESC_F64, TYPE_DESC_B32, TYPE_DESC_STRING_BLOB;
extern const TypeDesc *const REFLECT_BUILTIN_TYPES[12];

// ---- the type table ----
// Remembers a table of `count` type pointers. Before finalization only, at most 8 tables.
void type_table_register(const TypeDesc *const *types, u32 count);
// Builds the table from every registered table; a second call does nothing.
// Duplicate names or typehashes and overflowing limits are fatal.
void type_table_finalize();
// Null when no type has that name. Fatal before finalization.
const TypeDesc *type_table_get(const char *name);
// Null when no type hashes to it (also before finalization).
const TypeDesc *type_table_get_by_hash(u32 typehash);
// Test hooks: slots of the finalized table, and a return to the empty start state.
u32 type_table_slot_count();
void type_table_reset();

// ---- printing (also the formatter's reflected-value kind) ----
// "{ name: value, ... }" over the fields in declared order.
void reflect_print_struct(StringBuilder *sb, const void *record, const TypeDesc *type);
// One value of the field at `value`.
void reflect_print_value(StringBuilder *sb, const void *value, const FieldDesc *field);
// An enum value: the name of its entry, else the signed number.
void reflect_print_enum(StringBuilder *sb, const void *value, const FieldDesc *field);
// The formatter's printer: the type's name, a blank and the record; returns
// the bytes written into `out` (at most size - 1, terminated).
u32 reflect_format_value(char *out, u32 size, const void *value, const TypeDesc *type);

// ---- helpers shared by the blob and jxtext modules ----
// Bytes a value of a kind occupies in a record; 0 for kinds sized by their type.
u32 reflect_kind_size(u32 kind);
// Integer kinds 0 to 7, 20 and 22 widened to 64 bits (signed kinds sign-extended).
u64 reflect_load_integer(const void *value, u32 kind);
// True when the field's name, or for a tagged union one of its variants' names, is `key`.
bool reflect_field_has_name(const FieldDesc *field, String key);
// The variant a tagged union holds for `tag`: the one whose tag value is
// `tag`, else the one at index `tag`, else the first of the union's size
// whose kind is not FIELD_NONE, else the first. Null without variants.
const UnionVariant *reflect_union_variant(const FieldDesc *field, i64 tag);
// A field description for a union variant's value, at offset 0.
FieldDesc reflect_variant_field(const UnionVariant *variant);
// Fixed strings: where the characters start, and how many the capacity holds
// (the last byte is kept for the terminator).
u32 reflect_fixed_string_chars_offset(const FieldDesc *field);
u32 reflect_fixed_string_max_len(const FieldDesc *field);
// Items of an inline array: size of one item and where they start.
u32 reflect_inline_item_size(const FieldDesc *field);
