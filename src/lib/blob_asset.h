// Blob assets: one contiguous block that is its own in-memory form, a 56-byte
// header followed by the root record of a reflected type, every pointer a
// signed 32-bit offset from the field that holds it to its target. The
// BlobBuilder assembles a blob in arena blocks and patches the offsets when
// it is finished. Blobs from outside are checked whole by
// blob_asset_validate before anything reads them.
#pragma once
#include "lib/reflect.h"

// Relative array: `size` bytes of `size / type_size` elements of the type
// whose typehash is `typehash`. All zero when empty.
struct BlobPtr {
    i32 offset;
    u32 size;
    u32 type_size;
    u32 typehash;
};

// Relative text of `len` bytes, followed by a NUL inside the blob. Empty: {0, 0}.
struct StringBlob {
    i32 offset;
    u32 len;
};

struct BlobAssetRef {
    StringBlob path;
    u32 type_size;
    u32 typehash; // the referenced asset's root type
    u64 handle;   // zero in files; the asset system fills it at run time
};

struct BlobAssetHeader {
    u64 magic;           // BLOB_ASSET_MAGIC: the bytes "\0JASSET\0"
    u64 asset_size;      // from the first byte of the blob to its end
    u64 asset_type_hash; // typehash of the root type in the low 32 bits
    u32 version;         // BLOB_ASSET_VERSION
    u32 flags;
    u32 layout_hash;
    u32 _pad0;
    BlobPtr dependencies; // StringBlob paths of assets this one depends on
};

static_assert(sizeof(BlobPtr) == 16);
static_assert(sizeof(StringBlob) == 8);
static_assert(sizeof(BlobAssetRef) == 24);
static_assert(sizeof(BlobAssetHeader) == 56);

constexpr u64 BLOB_ASSET_MAGIC = 0x0054455353414A00ull;
constexpr u32 BLOB_ASSET_VERSION = 23;
constexpr u32 BLOB_BLOCK_ALIGN = 64;
constexpr u32 BLOB_MIN_BLOCK_SIZE = 4096;
// Nesting (records inside arrays inside records ...) a blob or a jxtext
// document may have; deeper input is refused rather than risking the stack.
constexpr u32 BLOB_MAX_DEPTH = 64;

// ---- builder ----
struct BlobBlock {
    u8 *memory;
    u32 logical_start; // a multiple of 64
    u32 used;
    u32 size;
};

struct BlobBuilder {
    Arena *arena;
    ArenaTemp scope; // arena position when the builder began
    u32 logical_size;
    u32 first_block_size; // hint; 0: none
    u64 *relocations;     // field logical offset (low 32) | target logical offset (high 32)
    u32 relocation_count;
    u32 relocation_capacity;
    b32 finished;
    b32 linearized;
    BlobBlock *blocks; // points at inline_blocks until more than 8 are needed
    u32 block_capacity;
    u32 block_count;
    BlobBlock inline_blocks[8];
};

// Starts a builder over `arena`; blob_builder_end gives all its memory back.
void blob_builder_begin(BlobBuilder *b, Arena *arena, u32 first_block_size);
void blob_builder_end(BlobBuilder *b);
void blob_builder_add_block(BlobBuilder *b, u32 needed);
// Zeroed memory in the blob; its logical offset in `out_logical` when given.
// Alignment above 64, or allocating after finishing, is fatal.
void *blob_builder_alloc(BlobBuilder *b, u64 size, u32 align, u32 *out_logical = nullptr);
// Stores target - field in the i32 at `field` and records it for finishing.
void blob_builder_link(BlobBuilder *b, void *field, const void *target);
// Copies `len` bytes and a NUL into the blob and points `field` at them.
void blob_builder_string(BlobBuilder *b, StringBlob *field, const char *text, u32 len);
// Allocates `count` elements and points `field` at them; returns the first
// (null for count 0, which leaves the field empty).
void *blob_builder_array(BlobBuilder *b, BlobPtr *field, u32 count, u32 type_size, u32 align, u32 typehash);
// Patches every relocation. With more than one block, copies the blocks into
// one allocation of the builder's arena. Returns the root record.
void *blob_builder_finish(BlobBuilder *b);
// Patches every relocation and copies the blob into `out` (logical size
// bytes, zero-filled by the caller).
void blob_builder_finish_into(BlobBuilder *b, void *out);
inline u32 blob_builder_size(const BlobBuilder *b) { return b->logical_size; }

// ---- reading ----
void blob_asset_header_fill(BlobAssetHeader *h, u64 asset_size, u32 typehash);
inline String blob_string_get(const StringBlob *s) {
    if (s->len == 0) return String{"", 0};
    return String{(const char *)s + s->offset, s->len};
}
// Typed array access: the element count and the first element, after the
// size and type checks (fatal on mismatch: a blob of the wrong layout is
// never interpreted). Null with count 0 for an empty array.
const void *blob_ptr_items(const BlobPtr *p, const char *type_name, u32 type_size, u32 *out_count);
template <typename T> inline const T *blob_array(const BlobPtr *p, const char *type_name, u32 *out_count) {
    return (const T *)blob_ptr_items(p, type_name, (u32)sizeof(T), out_count);
}
// What an array field's elements are stored as: their size and typehash.
u32 blob_array_element_size(const FieldDesc *field);
u32 blob_array_element_typehash(const FieldDesc *field);

// Checks bytes from outside (a file, an embedded asset) before use: header,
// root type, and every offset and size the type describes stay inside
// asset_size. False with an ERROR line when anything does not.
bool blob_asset_validate(const void *data, u64 size, const TypeDesc *root);
