/*
 * Keeps the process-wide table of reflected types and uses their descriptions to load, name and
 * print field values. Tables are first registered, then type_table_finalize flattens them into one
 * array, proves the hashes unique and builds the slot index that type_table_get probes. Printing
 * recurses: reflect_print_struct walks the fields, reflect_print_value picks the form by kind, and
 * a struct field leads back to reflect_print_struct. The small helpers in between answer layout
 * questions about unions, fixed strings and inline arrays.
 */
#include "lib/reflect.h"
#include "lib/blob_asset.h"
#include "lib/log.h"

struct TypeTableEntry {
    const TypeDesc *type;
    u32 typehash;
};

// Process-wide: filled on the main thread before other threads run, then read-only.
static struct {
    // Only the pointers are kept, so registered arrays must live until finalization and their type
    // descriptions for as long as the table is used.
    const TypeDesc *const *tables[TYPE_TABLE_MAX_TABLES];
    u32 table_counts[TYPE_TABLE_MAX_TABLES];
    u32 table_count;
    b32 finalized;
    TypeTableEntry types[TYPE_TABLE_MAX_TYPES];
    u32 type_count;
    // With at most 4096 types, index + 1 fits in 16 bits.
    u16 slots[TYPE_TABLE_MAX_SLOTS]; // index + 1 into types; 0 is empty
    u32 slot_count;
} g_types;

// ---- built-in types ----

#define REFLECT_PRIMITIVE(var, name, bytes) const TypeDesc var = {name, bytes, bytes, 0, nullptr, reflect_name_hash(name)}
// The byte count serves as both size and alignment, and there are no fields: "f64" becomes size 8,
// alignment 8, field count 0.
REFLECT_PRIMITIVE(TYPE_DESC_U8, "u8", 1);
REFLECT_PRIMITIVE(TYPE_DESC_U16, "u16", 2);
REFLECT_PRIMITIVE(TYPE_DESC_U32, "u32", 4);
REFLECT_PRIMITIVE(TYPE_DESC_U64, "u64", 8);
REFLECT_PRIMITIVE(TYPE_DESC_I8, "i8", 1);
REFLECT_PRIMITIVE(TYPE_DESC_I16, "i16", 2);
REFLECT_PRIMITIVE(TYPE_DESC_I32, "i32", 4);
REFLECT_PRIMITIVE(TYPE_DESC_I64, "i64", 8);
REFLECT_PRIMITIVE(TYPE_DESC_F32, "f32", 4);
REFLECT_PRIMITIVE(TYPE_DESC_F64, "f64", 8);
REFLECT_PRIMITIVE(TYPE_DESC_B32, "b32", 4);
#undef REFLECT_PRIMITIVE
// Written out because its alignment (4) differs from its size (8), which the macro cannot express.
const TypeDesc TYPE_DESC_STRING_BLOB = {"StringBlob", 8, 4, 0, nullptr, reflect_name_hash("StringBlob")};

const TypeDesc *const REFLECT_BUILTIN_TYPES[12] = {
    &TYPE_DESC_U8,  &TYPE_DESC_U16, &TYPE_DESC_U32, &TYPE_DESC_U64, &TYPE_DESC_I8,  &TYPE_DESC_I16,
    &TYPE_DESC_I32, &TYPE_DESC_I64, &TYPE_DESC_F32, &TYPE_DESC_F64, &TYPE_DESC_B32, &TYPE_DESC_STRING_BLOB,
};

// ---- the type table ----

void type_table_register(const TypeDesc *const *types, u32 count) {
    if (g_types.finalized) {
        JX_FATAL("assert triggered: type_table_register after finalize — register every table before the first lookup");
    }
    if (g_types.table_count >= TYPE_TABLE_MAX_TABLES) {
        JX_FATAL("assert triggered: type_table_register: too many tables (max %)", (u32)TYPE_TABLE_MAX_TABLES);
    }
    JX_ASSERT(types || count == 0);
    g_types.tables[g_types.table_count] = types;
    g_types.table_counts[g_types.table_count] = count;
    g_types.table_count++;
    // Installed here and again in type_table_finalize, so a start-up that registers no table still
    // gets the printer.
    format_set_value_printer(reflect_format_value);
}

static void type_table__collect() {
    g_types.type_count = 0;
    for (u32 t = 0; t < g_types.table_count; t++) {
        for (u32 i = 0; i < g_types.table_counts[t]; i++) {
            const TypeDesc *type = g_types.tables[t][i];
            JX_ASSERT(type && type->name);
            // Lookup and the uniqueness check use the stored hash, not the name. A description
            // with a wrong hash would be filed where type_table_get never finds it.
            JX_ASSERT(type->name_hash == reflect_name_hash(type->name));
            if (g_types.type_count >= TYPE_TABLE_MAX_TYPES) {
                JX_FATAL("assert triggered: type table: too many types (max %) — bump TYPE_TABLE_MAX_TYPES",
                         (u32)TYPE_TABLE_MAX_TYPES);
            }
            g_types.types[g_types.type_count++] = {type, reflect_typehash(type->name)};
        }
    }
}

// Compares each pair once, so the cost grows with the square of the type count: 300 types take
// 44850 comparisons. It runs before the slots are built because type_table_get relies on its
// result.
static void type_table__check_unique() {
    for (u32 i = 0; i < g_types.type_count; i++) {
        for (u32 j = i + 1; j < g_types.type_count; j++) {
            const TypeTableEntry &a = g_types.types[i];
            const TypeTableEntry &b = g_types.types[j];
            // Registering the same type twice also ends here, since both entries carry the same
            // name hash.
            if (a.type->name_hash == b.type->name_hash) {
                JX_FATAL("assert triggered: type table: duplicate type name '%' registered by two tables (or an "
                         "FNV-64 collision with '%') — type names must be globally unique",
                         a.type->name, b.type->name);
            }
            // Different names can still share the shorter hash, and type_table_get_by_hash would
            // then return whichever was collected first.
            if (a.typehash == b.typehash) {
                JX_FATAL("assert triggered: type table: FNV-32 typehash collision between '%' and '%' — rename one "
                         "(blob/asset_ref validation uses this hash)",
                         a.type->name, b.type->name);
            }
        }
    }
}

// Picks a power of two with at least two slots per type, so that a mask can replace the modulo and
// probing always meets an empty slot. 128 types want 256 and get 256 slots; 129 want 258 and get
// 512.
static u32 type_table__slots_for(u32 type_count) {
    u64 wanted = 2ull * type_count;
    if (wanted < 258) return 256;
    u64 slots = 512;
    while (slots < wanted) slots <<= 1;
    if (slots > TYPE_TABLE_MAX_SLOTS) {
        JX_FATAL("assert triggered: type table: % types need a table size > % slots — bump TYPE_TABLE_MAX_SLOTS",
                 type_count, (u32)TYPE_TABLE_MAX_SLOTS);
    }
    return (u32)slots;
}

void type_table_finalize() {
    if (g_types.finalized) return;
    type_table__collect();
    type_table__check_unique();
    g_types.slot_count = type_table__slots_for(g_types.type_count);
    u32 mask = g_types.slot_count - 1;
    // type_table_reset leaves old slot values behind, so they are cleared before refilling.
    memset(g_types.slots, 0, g_types.slot_count * sizeof g_types.slots[0]);
    for (u32 i = 0; i < g_types.type_count; i++) {
        // Linear probing: with 256 slots, a hash ending in 0xFF starts at slot 255 and, if that is
        // taken, wraps to slot 0. type_table_get must step in the same way to find what was placed
        // here.
        u32 slot = (u32)(g_types.types[i].type->name_hash & mask);
        while (g_types.slots[slot]) slot = (slot + 1) & mask;
        g_types.slots[slot] = (u16)(i + 1);
    }
    g_types.finalized = 1;
    format_set_value_printer(reflect_format_value);
}

const TypeDesc *type_table_get(const char *name) {
    if (!g_types.finalized) {
        JX_FATAL("assert triggered: type_table_get before type_table_finalize — the composition root must register "
                 "+ finalize the type tables first");
    }
    // A null name hashes like an empty one.
    u64 hash = reflect_name_hash(name);
    u32 mask = g_types.slot_count - 1;
    // Uniqueness of name hashes was proven at finalization, so equal hashes mean equal names.
    for (u32 slot = (u32)(hash & mask); g_types.slots[slot]; slot = (slot + 1) & mask) {
        const TypeDesc *type = g_types.types[g_types.slots[slot] - 1].type;
        if (type->name_hash == hash) return type;
    }
    return nullptr;
}

// A linear scan, as the slots are keyed by the 64-bit name hash only. Before finalization the type
// count is 0, so nothing is found.
const TypeDesc *type_table_get_by_hash(u32 typehash) {
    for (u32 i = 0; i < g_types.type_count; i++) {
        if (g_types.types[i].typehash == typehash) return g_types.types[i].type;
    }
    return nullptr;
}

u32 type_table_slot_count() { return g_types.finalized ? g_types.slot_count : 0; }

// Clearing the counts is enough, because every loop over the arrays is bounded by them and the
// slots are zeroed at the next finalization.
void type_table_reset() {
    g_types.table_count = 0;
    g_types.type_count = 0;
    g_types.slot_count = 0;
    g_types.finalized = 0;
}

// ---- shared helpers ----

u32 reflect_kind_size(u32 kind) {
    switch (kind) {
    case FIELD_U8:
    case FIELD_I8: return 1;
    case FIELD_U16:
    case FIELD_I16: return 2;
    case FIELD_U32:
    case FIELD_I32:
    case FIELD_F32:
    case FIELD_BOOL:
    case FIELD_ENUM: return 4;
    case FIELD_U64:
    case FIELD_I64:
    case FIELD_F64:
    case FIELD_ENTITY_REF:
    // Eight bytes cover both forms of a text field: the StringBlob and a 64-bit pointer.
    case FIELD_TEXT: return 8;
    case FIELD_VEC2: return 8;
    case FIELD_VEC3: return 12;
    case FIELD_VEC4: return 16;
    case FIELD_MAT4: return 64;
    case FIELD_ARRAY: return (u32)sizeof(BlobPtr);
    case FIELD_ASSET_REF: return (u32)sizeof(BlobAssetRef);
    case FIELD_ASSET_HEADER: return (u32)sizeof(BlobAssetHeader);
    default: return 0;
    }
}

// Values are copied out with memcpy, so `value` needs no alignment. Signed kinds go through i64
// first: an i8 of -1 becomes 0xFFFFFFFFFFFFFFFF, and casting the result back to i64 gives -1
// again.
u64 reflect_load_integer(const void *value, u32 kind) {
    const u8 *p = (const u8 *)value;
    switch (kind) {
    case FIELD_U8: return p[0];
    case FIELD_U16: { u16 v; memcpy(&v, p, 2); return v; }
    case FIELD_U32: { u32 v; memcpy(&v, p, 4); return v; }
    case FIELD_U64:
    case FIELD_I64:
    case FIELD_ENTITY_REF: { u64 v; memcpy(&v, p, 8); return v; }
    case FIELD_I8: return (u64)(i64)(i8)p[0];
    case FIELD_I16: { i16 v; memcpy(&v, p, 2); return (u64)(i64)v; }
    case FIELD_I32:
    case FIELD_ENUM: { i32 v; memcpy(&v, p, 4); return (u64)(i64)v; }
    // Kinds without an integer form load as 0, FIELD_BOOL among them; callers load a bool as
    // FIELD_U32.
    default: return 0;
    }
}

static bool reflect__name_is(const char *name, String key) {
    // The length is compared first, so a key that is only a prefix of the name does not match and
    // `key` needs no terminator.
    return name && strlen(name) == key.len && memcmp(name, key.value, key.len) == 0;
}

bool reflect_field_has_name(const FieldDesc *field, String key) {
    // Unnamed fields hold an empty name, which an empty key would otherwise match.
    if (key.len == 0) return false;
    if (field->kind == FIELD_UNION) {
        if (!field->variants) return false;
        for (u32 i = 0; i < field->variants->count; i++) {
            if (reflect__name_is(field->variants->variants[i].name, key)) return true;
        }
        return false;
    }
    return reflect__name_is(field->name, key);
}

const UnionVariant *reflect_union_variant(const FieldDesc *field, i64 tag) {
    const UnionVariants *vs = field->variants;
    if (!vs || vs->count == 0) return nullptr;
    for (u32 i = 0; i < vs->count; i++) {
        if (vs->variants[i].tag_value == tag) return &vs->variants[i];
    }
    // The exact tag search must come first, because a tag can also be a valid index. With tag
    // values 10 and 20, tag 20 is matched by value, while tag 1 matches none and selects the
    // second variant by position.
    if (tag >= 0 && tag < (i64)vs->count) return &vs->variants[tag];
    for (u32 i = 0; i < vs->count; i++) {
        if (vs->variants[i].size == field->size && vs->variants[i].kind != FIELD_NONE) return &vs->variants[i];
    }
    return &vs->variants[0];
}

// The offset stays 0, so callers pass the address of the union's value itself. A text variant is
// marked as a StringBlob, which sends reflect__print_text down its blob path instead of reading a
// pointer.
FieldDesc reflect_variant_field(const UnionVariant *variant) {
    FieldDesc f{};
    f.name = variant->name;
    f.kind = variant->kind;
    f.size = variant->size;
    f.type = variant->type;
    f.blob_string = variant->kind == FIELD_TEXT;
    return f;
}

u32 reflect_fixed_string_chars_offset(const FieldDesc *field) {
    // Without an explicit offset the characters follow the u32 length word.
    return field->element_offset ? field->element_offset : 4;
}

u32 reflect_fixed_string_max_len(const FieldDesc *field) {
    if (field->capacity) return field->capacity - 1;
    u32 start = reflect_fixed_string_chars_offset(field);
    // The comparison keeps the unsigned subtraction from wrapping: with characters at offset 4, a
    // size of 5 or less gives 0.
    return field->size > start + 1 ? (u32)(field->size - start - 1) : 0;
}

// The element type decides first, then the element kind. Only when neither has a size is it
// derived from the whole: 48 bytes for 4 items give 12. A capacity of 0 yields 0 instead of a
// division by zero.
u32 reflect_inline_item_size(const FieldDesc *field) {
    if (field->type) return field->type->size;
    u32 kind_size = reflect_kind_size(field->element_kind);
    if (kind_size) return kind_size;
    return field->capacity ? (u32)(field->size / field->capacity) : 0;
}

// ---- printing ----

static void reflect__print_floats(StringBuilder *sb, const void *value, u32 count) {
    sb_append_char(sb, '(');
    for (u32 i = 0; i < count; i++) {
        f32 v;
        memcpy(&v, (const u8 *)value + 4 * i, 4);
        if (i) sb_append_cstr(sb, ", ");
        sb_append_float(sb, v, 1);
    }
    sb_append_char(sb, ')');
}

static void reflect__print_text(StringBuilder *sb, const void *value, const FieldDesc *field) {
    const char *text = nullptr;
    u32 len = 0;
    // Only a live record holds a pointer (reference flag); a blob record's
    // text is a StringBlob whose offset would be nonsense as an address.
    if (field->reference && !field->blob_string) {
        memcpy(&text, value, sizeof text);
        len = text ? (u32)strlen(text) : 0;
    } else {
        String s = blob_string_get((const StringBlob *)value);
        text = s.value;
        len = s.len;
    }
    // A missing text prints as a bare null, which keeps it apart from an empty one, printed as two
    // quotes.
    if (!text) {
        sb_append_cstr(sb, "null");
        return;
    }
    sb_append_char(sb, '"');
    sb_append_bytes(sb, text, len);
    sb_append_char(sb, '"');
}

void reflect_print_enum(StringBuilder *sb, const void *value, const FieldDesc *field) {
    i64 v = (i64)reflect_load_integer(value, FIELD_ENUM);
    const EnumDesc *e = field->enum_desc;
    // A field without an enum description skips the search and prints its number. If several
    // entries share a value, the first one names it.
    for (u32 i = 0; e && i < e->count; i++) {
        if (e->entries[i].value == v) {
            sb_append_cstr(sb, e->entries[i].name);
            return;
        }
    }
    sb_format(sb, "%", (long long)v);
}

// In a blob, a referenced struct is a nested asset behind a self-relative
// offset; reading the field's bytes as the record would run past the field.
static void reflect__print_struct_field(StringBuilder *sb, const void *value, const FieldDesc *field) {
    if (!field->type) {
        sb_append_cstr(sb, "{...}");
        return;
    }
    if (!field->reference) {
        reflect_print_struct(sb, value, field->type);
        return;
    }
    i32 offset;
    memcpy(&offset, value, 4);
    // Offset 0 would point at the field itself, so it serves as null.
    if (offset == 0) {
        sb_append_cstr(sb, "null");
        return;
    }
    // The offset counts from the field's own address, not from the start of the record: a field at
    // byte 32 holding 64 refers to a struct at byte 96. It is signed, so the target may also lie
    // before the field.
    reflect_print_struct(sb, (const u8 *)value + offset, field->type);
}

void reflect_print_value(StringBuilder *sb, const void *value, const FieldDesc *field) {
    switch (field->kind) {
    case FIELD_U8:
    case FIELD_U16:
    case FIELD_U32:
    case FIELD_U64: sb_append_u64(sb, reflect_load_integer(value, field->kind)); break;
    case FIELD_I8:
    case FIELD_I16:
    case FIELD_I32:
    case FIELD_I64: sb_format(sb, "%", (long long)reflect_load_integer(value, field->kind)); break;
    case FIELD_F32: {
        f32 v;
        memcpy(&v, value, 4);
        sb_append_float(sb, v, 2);
        break;
    }
    case FIELD_F64: {
        f64 v;
        memcpy(&v, value, 8);
        // The value is narrowed to f32 before printing, so 16777217 reaches the builder as
        // 16777216.
        sb_append_float(sb, (f32)v, 2);
        break;
    }
    // Loaded as FIELD_U32 because reflect_load_integer returns 0 for FIELD_BOOL, which would print
    // every bool as false.
    case FIELD_BOOL: sb_append_cstr(sb, reflect_load_integer(value, FIELD_U32) ? "true" : "false"); break;
    case FIELD_VEC2: reflect__print_floats(sb, value, 2); break;
    case FIELD_VEC3: reflect__print_floats(sb, value, 3); break;
    case FIELD_VEC4: reflect__print_floats(sb, value, 4); break;
    case FIELD_MAT4: sb_append_cstr(sb, "[mat4]"); break;
    case FIELD_TEXT: reflect__print_text(sb, value, field); break;
    case FIELD_ARRAY:
        sb_append_char(sb, '[');
        // Only the first four bytes of the BlobPtr are shown, in brackets; the items are not
        // visited.
        sb_append_u64(sb, reflect_load_integer(value, FIELD_U32));
        sb_append_char(sb, ']');
        break;
    case FIELD_STRUCT: reflect__print_struct_field(sb, value, field); break;
    case FIELD_ENUM: reflect_print_enum(sb, value, field); break;
    // Fixed strings, inline arrays, unions, handles, and entity and asset references end here, so
    // a struct that contains them still prints its other fields.
    default: sb_append_char(sb, '?'); break;
    }
}

// Field offsets are relative to `record`, so nested structs print correctly from their own start.
// Two fields give "{ x: 1, y: 2 }". A tagged union has an empty name, so nothing stands before its
// colon.
void reflect_print_struct(StringBuilder *sb, const void *record, const TypeDesc *type) {
    sb_append_cstr(sb, "{ ");
    for (u64 i = 0; i < type->field_count; i++) {
        const FieldDesc *f = &type->fields[i];
        if (i) sb_append_cstr(sb, ", ");
        sb_append_cstr(sb, f->name ? f->name : "");
        sb_append_cstr(sb, ": ");
        reflect_print_value(sb, (const u8 *)record + f->offset, f);
    }
    sb_append_cstr(sb, " }");
}

u32 reflect_format_value(char *out, u32 size, const void *value, const TypeDesc *type) {
    // Without room for even a terminator, `out` is left untouched.
    if (!out || size == 0) return 0;
    StringBuilder sb;
    sb_init(&sb, out, size);
    if (!value || !type) {
        sb_append_cstr(&sb, "(null)");
        return (u32)sb.len;
    }
    sb_append_cstr(&sb, type->name);
    sb_append_char(&sb, ' ');
    reflect_print_struct(&sb, value, type);
    return (u32)sb.len;
}
