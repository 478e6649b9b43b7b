/*
 * Builds relocatable blobs from arena blocks, reads their typed arrays and checks foreign blobs
 * before use. Building goes from blob_builder_begin through allocations and links to one of the
 * two finish calls, and blob_builder_end then frees everything, a finished result in the arena
 * included. Each byte has a memory address and a logical offset in the final blob; links are
 * logged as logical offsets, so they can be patched once the layout is fixed. The validator walks
 * the reflected type and the bytes together, sharing one BlobCheck that holds the bounds and a
 * shrinking budget, and the first refusal ends the walk.
 */
#include "lib/blob_asset.h"
#include "lib/log.h"

// ---- builder ----

static BlobBlock *blob__blocks(BlobBuilder *b) { return b->blocks ? b->blocks : b->inline_blocks; }

void blob_builder_begin(BlobBuilder *b, Arena *arena, u32 first_block_size) {
    JX_ASSERT(arena);
    *b = {};
    b->arena = arena;
    // Taken before any allocation, so the matching end also rolls back the blocks, the grown lists
    // and the linearized copy.
    b->scope = arena_temp_begin(arena);
    b->first_block_size = first_block_size;
    b->block_capacity = JX_COUNT(b->inline_blocks);
}

void blob_builder_end(BlobBuilder *b) {
    // Pointers returned by blob_builder_finish die here; a result that must outlive the builder
    // has to be copied out first, for example with blob_builder_finish_into.
    arena_temp_end(b->scope);
    *b = {};
}

// The arena's own exhaustion is fatal too; checking first keeps the message
// that names the builder.
static void *blob__arena_alloc(BlobBuilder *b, u64 size, b32 zero, const char *fatal_msg) {
    // The extra 64 bytes cover the worst-case padding needed to align the arena position.
    if (arena_remaining(b->arena) < size + BLOB_BLOCK_ALIGN) JX_FATAL(fatal_msg, fmt_bytes(size));
    return arena_alloc(b->arena, size, BLOB_BLOCK_ALIGN, zero);
}

// Opens a new block and abandons the tail of the previous one. Blocks already handed out never
// move, so field pointers held by the caller stay valid while the blob grows.
void blob_builder_add_block(BlobBuilder *b, u32 needed) {
    // Later blocks are at least as large as the blob so far, so capacity roughly doubles and the
    // block count stays low. With a logical size of 10000 and 100 bytes needed, the size is 10000,
    // rounded up to 10048.
    u64 size = (b->block_count == 0 && needed < b->first_block_size) ? b->first_block_size
                                                                      : max_u64(needed, b->logical_size);
    size = align_up(max_u64(size, BLOB_MIN_BLOCK_SIZE), BLOB_BLOCK_ALIGN);
    // Starting at a multiple of 64 gives logical offsets the same alignment as the block memory. A
    // blob of 10000 bytes continues at 10048, and the 48 bytes between belong to no block.
    u64 start = align_up(b->logical_size, BLOB_BLOCK_ALIGN);
    if (start + size > 0xFFFFFFFFull) JX_FATAL("assert triggered: blob builder: out of memory for a % block", fmt_bytes(size));
    if (b->block_count == b->block_capacity) {
        u32 capacity = b->blocks ? b->block_capacity * 2 : 16;
        BlobBlock *list = (BlobBlock *)arena_alloc(b->arena, sizeof(BlobBlock) * capacity, 16, 1);
        // Must run before b->blocks is replaced: until then blob__blocks still yields the old
        // list, inline or grown.
        memcpy(list, blob__blocks(b), sizeof(BlobBlock) * b->block_count);
        b->blocks = list;
        b->block_capacity = capacity;
    }
    u8 *memory = (u8 *)blob__arena_alloc(b, size, 0, "assert triggered: blob builder: out of memory for a % block");
    blob__blocks(b)[b->block_count++] = BlobBlock{memory, (u32)start, 0, (u32)size};
    b->logical_size = (u32)start;
}

// Bumps the newest block or opens another one. The result is contiguous, because a request that
// does not fit is never split across blocks.
void *blob_builder_alloc(BlobBuilder *b, u64 size, u32 align, u32 *out_logical) {
    if (align > BLOB_BLOCK_ALIGN) {
        JX_FATAL("assert triggered: blob builder: alignment % exceeds the block alignment %", align, BLOB_BLOCK_ALIGN);
    }
    if (b->finished) JX_FATAL("assert triggered: blob builder: allocating after the blob was finished");
    if (align == 0) align = 1;
    JX_ASSERT(is_power_of_two(align));
    // Written as a subtraction so a huge size cannot wrap. It also ensures the request fits the
    // 32-bit block size and offsets used below.
    if (size > 0xFFFFFFFFull - b->logical_size) {
        JX_FATAL("assert triggered: blob builder: out of memory for a % block", fmt_bytes(size));
    }
    // A request for 0 bytes still demands room for one, so the returned address lies inside a
    // block and can be linked.
    u64 want = max_u64(size, 1);
    BlobBlock *block = b->block_count ? &blob__blocks(b)[b->block_count - 1] : nullptr;
    // Aligning the offset alone is enough, since both the block's memory and its logical start are
    // multiples of 64. This is why larger alignments are refused above.
    u64 offset = block ? align_up(block->used, align) : 0;
    if (!block || offset + want > block->size) {
        blob_builder_add_block(b, (u32)want);
        block = &blob__blocks(b)[b->block_count - 1];
        offset = 0;
    }
    // Block memory arrives uncleared, so the alignment padding is cleared with the request. With
    // used 10, align 8 and size 4, the offset is 16, bytes 10 to 19 are zeroed and used becomes
    // 20.
    memset(block->memory + block->used, 0, offset + size - block->used);
    block->used = (u32)(offset + size);
    b->logical_size = block->logical_start + block->used;
    if (out_logical) *out_logical = block->logical_start + (u32)offset;
    return block->memory + offset;
}

// Searching from the newest block: writers mostly link what they just made.
static const BlobBlock *blob__block_holding(BlobBuilder *b, const void *p) {
    const u8 *at = (const u8 *)p;
    for (u32 i = b->block_count; i-- > 0;) {
        const BlobBlock *block = &blob__blocks(b)[i];
        // Compared with the block's capacity rather than its used bytes, so the address of an
        // empty allocation at the end is found too.
        if (at >= block->memory && at < block->memory + block->size) return block;
    }
    JX_FATAL("assert triggered: blob builder: pointer does not belong to this blob");
}

// Translates an address into its offset in the final blob; an address outside the builder's blocks
// is fatal.
static u32 blob__logical(BlobBuilder *b, const void *p) {
    const BlobBlock *block = blob__block_holding(b, p);
    return block->logical_start + (u32)((const u8 *)p - block->memory);
}

// Both addresses must lie in this builder's blocks. The distance stored now is the one in memory,
// so the link can be followed while building; across blocks it differs from the final distance
// until the relocations are patched.
void blob_builder_link(BlobBuilder *b, void *field, const void *target) {
    i32 relative = (i32)((const u8 *)target - (const u8 *)field);
    memcpy(field, &relative, 4);
    // A field at logical 8 linked to a target at 64 is logged as 8 in the low half and 64 in the
    // high half, and finishing writes 56 into the field.
    u64 entry = (u64)blob__logical(b, field) | ((u64)blob__logical(b, target) << 32);
    if (b->relocation_count == b->relocation_capacity) {
        u32 capacity = b->relocation_capacity ? b->relocation_capacity * 2 : 64;
        // The outgrown list stays in the arena until blob_builder_end.
        u64 *list = (u64 *)arena_alloc(b->arena, sizeof(u64) * capacity, 16, 0);
        if (b->relocation_count) memcpy(list, b->relocations, sizeof(u64) * b->relocation_count);
        b->relocations = list;
        b->relocation_capacity = capacity;
    }
    b->relocations[b->relocation_count++] = entry;
}

void blob_builder_string(BlobBuilder *b, StringBlob *field, const char *text, u32 len) {
    if (len == 0) {
        *field = {};
        return;
    }
    // Room for the text and its NUL, rounded up to 4: 3 characters take 4 bytes, 4 characters take
    // 8. The sum is widened first so the largest length does not wrap.
    char *chars = (char *)blob_builder_alloc(b, align_up((u64)len + 1, 4), 4);
    memcpy(chars, text, len);
    chars[len] = 0;
    blob_builder_link(b, &field->offset, chars);
    field->len = len;
}

// The items come back zeroed for the caller to fill, and `field` must itself live in the blob
// because it gets linked.
void *blob_builder_array(BlobBuilder *b, BlobPtr *field, u32 count, u32 type_size, u32 align, u32 typehash) {
    *field = {};
    if (count == 0) return nullptr;
    // Multiplied in 64 bits so the assertion sees the true total before it is narrowed into the
    // field's 32-bit size.
    u64 total = (u64)count * type_size;
    JX_ASSERT(total <= 0xFFFFFFFFull);
    void *items = blob_builder_alloc(b, total, align);
    blob_builder_link(b, &field->offset, items);
    field->size = (u32)total;
    field->type_size = type_size;
    field->typehash = typehash;
    return items;
}

// Rewrites each linked field with its distance in the final layout. It runs once; the finished
// flag makes repeated finish calls skip it and blocks further allocation.
static void blob__patch_relocations(BlobBuilder *b) {
    if (b->finished) return;
    for (u32 i = 0; i < b->relocation_count; i++) {
        u32 field = (u32)b->relocations[i];
        u32 target = (u32)(b->relocations[i] >> 32);
        const BlobBlock *block = nullptr;
        for (u32 k = b->block_count; k-- > 0;) {
            const BlobBlock *candidate = &blob__blocks(b)[k];
            // Logical ranges of blocks do not overlap, so at most one matches. Offsets in the gaps
            // between blocks match none and are fatal.
            if (field >= candidate->logical_start && field < candidate->logical_start + candidate->used) {
                block = candidate;
                break;
            }
        }
        if (!block) JX_FATAL("assert triggered: blob builder: logical offset % is not inside this blob", field);
        i32 relative = (i32)(target - field);
        memcpy(block->memory + (field - block->logical_start), &relative, 4);
    }
    b->finished = 1;
}

// Calling it again returns the same pointer. A builder without allocations yields null.
void *blob_builder_finish(BlobBuilder *b) {
    blob__patch_relocations(b);
    if (b->block_count == 0) return nullptr;
    if (b->block_count > 1 && !b->linearized) {
        // Cleared memory is needed because the copies leave the alignment gaps between blocks
        // unwritten.
        u8 *whole = (u8 *)blob__arena_alloc(b, b->logical_size, 1,
                                            "assert triggered: blob builder: out of memory linearizing %");
        for (u32 i = 0; i < b->block_count; i++) {
            const BlobBlock *block = &blob__blocks(b)[i];
            memcpy(whole + block->logical_start, block->memory, block->used);
        }
        // The copy replaces the block list as one block at logical 0, so a later finish or
        // finish_into works from it unchanged.
        blob__blocks(b)[0] = BlobBlock{whole, 0, b->logical_size, b->logical_size};
        b->block_count = 1;
        b->linearized = 1;
    }
    return blob__blocks(b)[0].memory;
}

// `out` must hold blob_builder_size bytes. Gaps between blocks are not written, so stale bytes
// there would end up in the blob.
void blob_builder_finish_into(BlobBuilder *b, void *out) {
    blob__patch_relocations(b);
    for (u32 i = 0; i < b->block_count; i++) {
        const BlobBlock *block = &blob__blocks(b)[i];
        memcpy((u8 *)out + block->logical_start, block->memory, block->used);
    }
}

// ---- reading ----

void blob_asset_header_fill(BlobAssetHeader *h, u64 asset_size, u32 typehash) {
    h->magic = BLOB_ASSET_MAGIC;
    h->asset_size = asset_size;
    h->asset_type_hash = typehash;
    h->version = BLOB_ASSET_VERSION;
}

// The stored type must match in both hash and element size, so a record whose size changed under
// the same name is caught as well.
const void *blob_ptr_items(const BlobPtr *p, const char *type_name, u32 type_size, u32 *out_count) {
    *out_count = 0;
    if (p->size == 0) return nullptr;
    // A type_size of 0 would divide by zero below: it is reported like any
    // other size that does not divide.
    if (p->type_size == 0 || p->size % p->type_size != 0) {
        JX_FATAL("assert triggered: BlobPtr size not aligned to type_size. Total %, Type Size %, Remained %", p->size,
                 p->type_size, p->type_size ? p->size % p->type_size : p->size);
    }
    u32 expected = reflect_typehash(type_name);
    if (p->typehash != expected) {
        const TypeDesc *got = type_table_get_by_hash(p->typehash);
        JX_FATAL("assert triggered: BlobPtr type mismatch. Expected '%' (hash=%, size=%), Got '%' (hash=%, size=%)",
                 type_name, expected, type_size, got ? got->name : "<unknown>", p->typehash, p->type_size);
    }
    if (p->type_size != type_size) {
        JX_FATAL("assert triggered: BlobPtr type_size mismatch for '%'. Expected %, Got %", type_name, type_size,
                 p->type_size);
    }
    *out_count = p->size / p->type_size;
    // The offset counts from the address of `p` itself, so `p` must be the field in place inside
    // the blob; a copied BlobPtr would point elsewhere.
    return (const u8 *)p + p->offset;
}

u32 blob_array_element_size(const FieldDesc *field) {
    if (field->element_kind == FIELD_ASSET_REF) return (u32)sizeof(BlobAssetRef);
    if (field->type) return field->type->size;
    return reflect_kind_size(field->element_kind);
}

// Returns 0 when the field has no type, which the validator takes as no hash to compare.
u32 blob_array_element_typehash(const FieldDesc *field) {
    if (field->element_kind == FIELD_ASSET_REF) return reflect_typehash("BlobAssetRef");
    return field->type ? reflect_typehash(field->type->name) : 0;
}

// ---- validation ----

struct BlobCheck {
    const u8 *base;
    u64 size;   // the outer blob's asset_size
    u64 budget; // bytes of records reached through offsets still allowed
    const TypeDesc *root;
};

// Always false, so a check can log and fail in one return statement. `field` is null when the
// record as a whole is at fault.
static bool blob__refuse(const BlobCheck *c, const TypeDesc *type, const FieldDesc *field, const char *why) {
    LOG_ERROR("lib", "blob_asset: damaged '%' blob refused: field '%' of '%' %", c->root->name,
              field && field->name ? field->name : "", type ? type->name : "", why);
    return false;
}

static bool blob__inside(const BlobCheck *c, i64 pos, u64 len) {
    // Compares against the remaining space instead of adding, so no input overflows. With size 100
    // and pos 90, a len of 11 fails against the 10 bytes left.
    return pos >= 0 && (u64)pos <= c->size && len <= c->size - (u64)pos;
}

static i32 blob__load_i32(const BlobCheck *c, u64 pos) {
    i32 v;
    // Copied out because a position in unchecked data may not be aligned for an i32. The caller
    // has already checked the bounds.
    memcpy(&v, c->base + pos, 4);
    return v;
}

static bool blob__check_record(BlobCheck *c, u64 pos, const TypeDesc *type, u32 depth);
static bool blob__check_field(BlobCheck *c, u64 pos, const FieldDesc *f, const TypeDesc *owner, u64 record_pos,
                              i64 last_enum, u32 depth);

// Also serves asset references, whose path is their first member.
static bool blob__check_string(const BlobCheck *c, u64 pos, const FieldDesc *f, const TypeDesc *owner) {
    StringBlob s;
    memcpy(&s, c->base + pos, sizeof s);
    if (s.len == 0) return true;
    i64 at = (i64)pos + s.offset;
    // The range includes the terminator, which makes the read on the next line stay inside the
    // blob.
    if (!blob__inside(c, at, (u64)s.len + 1)) return blob__refuse(c, owner, f, "holds a text outside the blob");
    if (c->base[at + s.len] != 0) return blob__refuse(c, owner, f, "holds a text without its terminator");
    return true;
}

static bool blob__spend(BlobCheck *c, u64 bytes) {
    // Tested before subtracting, so the unsigned budget cannot wrap around to a huge value.
    if (bytes > c->budget) return false;
    c->budget -= bytes;
    return true;
}

// Records reached through offsets are charged once; a well-formed blob never
// reaches more bytes than it holds, so overlapping or cyclic offsets run out.
static bool blob__check_items(BlobCheck *c, u64 at, u32 count, u32 item_size, const FieldDesc *f,
                              const TypeDesc *owner, u32 kind, u32 depth) {
    const TypeDesc *type = f->type;
    bool records = type && type->field_count > 0 && kind != FIELD_TEXT && kind != FIELD_ASSET_REF;
    bool texts = kind == FIELD_TEXT || kind == FIELD_ASSET_REF;
    // Other elements contain nothing to follow, so the range check made by the caller is enough.
    if (!records && !texts) return true;
    for (u32 i = 0; i < count; i++) {
        u64 item = at + (u64)i * item_size;
        if (records) {
            if (!blob__check_record(c, item, type, depth + 1)) return false;
        } else if (!blob__check_string(c, item, f, owner)) {
            return false;
        }
    }
    return true;
}

static u32 blob__element_align(const FieldDesc *f) {
    if (f->element_kind == FIELD_ASSET_REF) return (u32)alignof(BlobAssetRef);
    // A descriptor alignment of 0 becomes 1, because the caller divides by this value.
    if (f->type) return min_u32(max_u32(f->type->alignment, 1), BLOB_BLOCK_ALIGN);
    return f->element_kind == FIELD_TEXT ? (u32)alignof(StringBlob) : 1;
}

// Checks go from the stored numbers to the place they point at, and elements are visited only
// after the whole range is known to lie inside.
static bool blob__check_array(BlobCheck *c, u64 pos, const FieldDesc *f, const TypeDesc *owner, u32 depth) {
    BlobPtr p;
    memcpy(&p, c->base + pos, sizeof p);
    if (p.size == 0) return true;
    // Must come before the remainder test, which would divide by zero.
    if (p.type_size == 0) return blob__refuse(c, owner, f, "is an array with type_size 0");
    if (p.size % p.type_size != 0) return blob__refuse(c, owner, f, "is an array whose size is not a multiple of type_size");
    u32 kind = f->element_kind;
    bool typed = f->type || kind == FIELD_ASSET_REF || kind == FIELD_TEXT;
    if (typed) {
        u32 hash = blob_array_element_typehash(f);
        if (p.type_size != blob_array_element_size(f) || (hash && p.typehash != hash)) {
            return blob__refuse(c, owner, f, "is an array of another type");
        }
    }
    i64 at = (i64)pos + p.offset;
    if (!blob__inside(c, at, p.size)) return blob__refuse(c, owner, f, "is an array outside the blob");
    if ((u64)at % blob__element_align(f) != 0) return blob__refuse(c, owner, f, "is a misaligned array");
    if (!typed) return true;
    // Charged before descending. If nothing else was charged, a 640-byte blob can reach a 128-byte
    // array five times, and the sixth visit is refused.
    if (!blob__spend(c, p.size)) return blob__refuse(c, owner, f, "reaches more data than the blob holds");
    if (depth >= BLOB_MAX_DEPTH) return blob__refuse(c, owner, f, "nests too deep");
    return blob__check_items(c, (u64)at, p.size / p.type_size, p.type_size, f, owner, kind, depth);
}

// The header's dependency list: StringBlob paths.
static bool blob__check_dependencies(BlobCheck *c, u64 header_pos, const TypeDesc *owner) {
    // The header is not described by reflection here, so a made-up field sends the list through
    // the ordinary array check. Having no type, it skips the typehash comparison.
    FieldDesc deps{};
    deps.name = "dependencies";
    deps.kind = FIELD_ARRAY;
    deps.element_kind = FIELD_TEXT;
    return blob__check_array(c, header_pos + offsetof(BlobAssetHeader, dependencies), &deps, owner, 0);
}

// `room` is what remains from `pos` to the end of the enclosing bytes. The caller ensures that a
// whole header fits there before this reads it.
static bool blob__check_header(const BlobCheck *c, u64 pos, u64 room, const TypeDesc *type) {
    BlobAssetHeader h;
    memcpy(&h, c->base + pos, sizeof h);
    if (h.magic != BLOB_ASSET_MAGIC || h.version != BLOB_ASSET_VERSION) {
        LOG_ERROR("lib", "blob_asset: damaged '%' blob refused: no blob header (version %)", c->root->name, h.version);
        return false;
    }
    if (h.asset_type_hash != reflect_typehash(type->name)) {
        const TypeDesc *got = type_table_get_by_hash((u32)h.asset_type_hash);
        // The lookup takes only the low 32 bits, so a name is shown only when the high half is
        // zero.
        LOG_ERROR("lib", "blob_asset: damaged '%' blob refused: holds '%' where '%' was expected", c->root->name,
                  got && (h.asset_type_hash >> 32) == 0 ? got->name : "<unknown>", type->name);
        return false;
    }
    if (h.asset_size < type->size || h.asset_size > room) {
        LOG_ERROR("lib", "blob_asset: damaged '%' blob refused: asset_size % does not fit the % bytes there",
                  c->root->name, h.asset_size, room);
        return false;
    }
    return true;
}

// A nested asset is a complete blob with its own header, reached through an i32 offset where 0
// means absent. Its offsets are still bounded by the outer blob.
static bool blob__check_nested_asset(BlobCheck *c, u64 pos, const FieldDesc *f, const TypeDesc *owner, u32 depth) {
    i32 offset = blob__load_i32(c, pos);
    if (offset == 0) return true;
    const TypeDesc *type = f->type;
    i64 at = (i64)pos + offset;
    u32 align = min_u32(max_u32(type->alignment, 1), BLOB_BLOCK_ALIGN);
    // The type must have room for a header, or the header read that follows could pass the end of
    // the checked range.
    if (type->size < sizeof(BlobAssetHeader) || !blob__inside(c, at, type->size) || (u64)at % align != 0) {
        return blob__refuse(c, owner, f, "is a nested asset outside the blob");
    }
    if (!blob__check_header(c, (u64)at, c->size - (u64)at, type)) return false;
    if (!blob__check_dependencies(c, (u64)at, type)) return false;
    if (!blob__spend(c, type->size)) return blob__refuse(c, owner, f, "reaches more data than the blob holds");
    if (depth >= BLOB_MAX_DEPTH) return blob__refuse(c, owner, f, "nests too deep");
    return blob__check_record(c, (u64)at, type, depth + 1);
}

static bool blob__check_inline_array(BlobCheck *c, u64 pos, const FieldDesc *f, const TypeDesc *owner, u32 depth) {
    u32 count = f->capacity;
    // A nonzero element offset means a u32 count sits in front of the items. Clamping it to the
    // capacity keeps the walk within the inline storage; without a count, the full capacity is
    // checked.
    if (f->element_offset) count = min_u32(count, (u32)reflect_load_integer(c->base + pos, FIELD_U32));
    u32 item_size = reflect_inline_item_size(f);
    u32 kind = f->element_kind;
    if (kind == FIELD_NONE && f->type && f->type->field_count == 0) return true;
    return blob__check_items(c, pos + f->element_offset, count, item_size, f, owner, kind, depth);
}

static bool blob__check_union(BlobCheck *c, u64 pos, const FieldDesc *f, const TypeDesc *owner, u64 record_pos,
                              i64 last_enum, u32 depth) {
    // Readers pick the live variant by the tag field, the jxtext writer by
    // the latest enum before the union: both choices must be safe to read.
    const UnionVariant *picks[2] = {nullptr, reflect_union_variant(f, last_enum)};
    if (f->tag_field >= 0 && (u64)f->tag_field < owner->field_count) {
        const FieldDesc *tag = &owner->fields[f->tag_field];
        // The tag is a sibling field, so it is read relative to the record rather than the union.
        picks[0] = reflect_union_variant(f, (i64)reflect_load_integer(c->base + record_pos + tag->offset, tag->kind));
    }
    for (u32 i = 0; i < 2; i++) {
        // When both rules choose the same variant it is checked once; a missing pick is skipped.
        if (!picks[i] || (i == 1 && picks[1] == picks[0])) continue;
        FieldDesc vf = reflect_variant_field(picks[i]);
        if (!blob__check_field(c, pos, &vf, owner, record_pos, last_enum, depth)) return false;
    }
    return true;
}

static bool blob__check_fixed_string(const BlobCheck *c, u64 pos, const FieldDesc *f, const TypeDesc *owner) {
    u32 len = (u32)reflect_load_integer(c->base + pos, FIELD_U32);
    if (len > reflect_fixed_string_max_len(f)) return blob__refuse(c, owner, f, "is a fixed string longer than its capacity");
    return true;
}

static bool blob__check_field(BlobCheck *c, u64 pos, const FieldDesc *f, const TypeDesc *owner, u64 record_pos,
                              i64 last_enum, u32 depth) {
    switch (f->kind) {
    case FIELD_TEXT: return blob__check_string(c, pos, f, owner);
    case FIELD_ASSET_REF: return blob__check_string(c, pos, f, owner);
    case FIELD_FIXED_STRING: return blob__check_fixed_string(c, pos, f, owner);
    case FIELD_ARRAY: return blob__check_array(c, pos, f, owner, depth);
    case FIELD_INLINE_ARRAY: return blob__check_inline_array(c, pos, f, owner, depth);
    case FIELD_UNION: return blob__check_union(c, pos, f, owner, record_pos, last_enum, depth);
    case FIELD_STRUCT:
        if (!f->type) return true;
        // A reference stores an offset to a separate asset, while a plain struct lies in place and
        // is checked at the same position.
        if (f->reference) return blob__check_nested_asset(c, pos, f, owner, depth);
        if (depth >= BLOB_MAX_DEPTH) return blob__refuse(c, owner, f, "nests too deep");
        return blob__check_record(c, pos, f->type, depth + 1);
    default: return true;
    }
}

// Checks the record's whole extent first, then its fields in declared order.
static bool blob__check_record(BlobCheck *c, u64 pos, const TypeDesc *type, u32 depth) {
    if (!blob__inside(c, (i64)pos, type->size)) return blob__refuse(c, type, nullptr, "lies outside the blob");
    i64 last_enum = -1;
    for (u64 i = 0; i < type->field_count; i++) {
        const FieldDesc *f = &type->fields[i];
        // Updated before the field check so a later union sees the nearest enum ahead of it; -1
        // stands for none so far.
        if (f->kind == FIELD_ENUM) last_enum = (i64)reflect_load_integer(c->base + pos + f->offset, FIELD_ENUM);
        if (!blob__check_field(c, pos + f->offset, f, type, pos, last_enum, depth)) return false;
    }
    return true;
}

bool blob_asset_validate(const void *data, u64 size, const TypeDesc *root) {
    JX_ASSERT(root);
    // Both minimums are needed before the header and the root record can be read.
    if (!data || size < sizeof(BlobAssetHeader) || size < root->size) {
        LOG_ERROR("lib", "blob_asset: damaged '%' blob refused: % bytes are too few", root->name, size);
        return false;
    }
    BlobCheck c{(const u8 *)data, size, size, root};
    if (!blob__check_header(&c, 0, size, root)) return false;
    BlobAssetHeader h;
    memcpy(&h, data, sizeof h);
    // From here the bounds shrink from the buffer to the size the header claims, already checked
    // against it. Offsets into trailing bytes are refused: with 1000 bytes given and asset_size
    // 800, position 900 is outside.
    c.size = h.asset_size;
    c.budget = h.asset_size;
    if (!blob__check_dependencies(&c, 0, root)) return false;
    return blob__check_record(&c, 0, root, 0);
}
