/*
 * Walks the file image front to back: size, identifier, byte-order marker, twelve header words,
 * then the chain of levels. The marker picks one of two word readers, and every later word, image
 * sizes included, goes through it. The result is built in a local and copied to `out` as the last
 * step, so an early return leaves the caller's struct untouched.
 */
#include "lib/ktx.h"
#include "lib/log.h"

// With 8-byte pointers the fields take 8 + 5 * 4 = 28 bytes, and alignment pads them to 32.
static_assert(sizeof(KtxLevel) == 32, "level record layout");

static constexpr u8 KTX_IDENTIFIER[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
static constexpr u32 KTX_HEADER_SIZE = 64;
static constexpr u32 KTX_LITTLE_ENDIAN = 0x04030201;
static constexpr u32 KTX_BIG_ENDIAN = 0x01020304;

u32 ktx_read_u32_le(const u8 *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }
u32 ktx_read_u32_be(const u8 *p) { return (u32)p[3] | ((u32)p[2] << 8) | ((u32)p[1] << 16) | ((u32)p[0] << 24); }

// Stops at 1, since a mip chain runs on until its longer side is 1: 5 goes to 2, 1, 1.
static u32 ktx__half(u32 v) { return v < 2 ? 1 : v / 2; }

b32 ktx_parse(const u8 *data, u32 size, KtxTexture *out, Allocator a) {
    // Covers all header reads below: the last word starts at 16 + 44 = 60 and ends at 64.
    if (size < KTX_HEADER_SIZE) {
        LOG_ERROR("lib", "KTX buffer too small: % bytes", size);
        return 0;
    }
    for (u32 i = 0; i < 12; i++) {
        if (data[i] != KTX_IDENTIFIER[i]) {
            LOG_ERROR("lib", "Invalid KTX identifier at byte %", i);
            return 0;
        }
    }
    u32 marker = ktx_read_u32_le(data + 12);
    u32 (*read)(const u8 *) = nullptr;
    if (marker == KTX_LITTLE_ENDIAN) read = ktx_read_u32_le;
    else if (marker == KTX_BIG_ENDIAN) read = ktx_read_u32_be;
    else {
        LOG_ERROR("lib", "Invalid KTX endianness marker: %", marker);
        return 0;
    }

    KtxTexture t = {};
    const u8 *w = data + 16; // the twelve header words, in file order
    t.glType = read(w);
    t.glTypeSize = read(w + 4);
    t.glFormat = read(w + 8);
    t.glInternalFormat = read(w + 12);
    t.glBaseInternalFormat = read(w + 16);
    t.pixelWidth = read(w + 20);
    t.pixelHeight = read(w + 24);
    t.pixelDepth = read(w + 28);
    t.numberOfArrayElements = read(w + 32);
    t.numberOfFaces = read(w + 36);
    t.numberOfMipmapLevels = read(w + 40);
    t.bytesOfKeyValueData = read(w + 44);
    u32 level_count = t.numberOfMipmapLevels ? t.numberOfMipmapLevels : 1;
    u32 faces = t.numberOfFaces ? t.numberOfFaces : 1;

    // Summed in 64 bits, because a stored length near 2^32 would wrap in 32 and pass the check.
    u64 pos = (u64)KTX_HEADER_SIZE + t.bytesOfKeyValueData;
    if (pos > size) {
        LOG_ERROR("lib", "KTX key-value data extends beyond buffer");
        return 0;
    }
    // The walk runs twice: first to check every level against the file, so
    // that a hostile level count fails (with the first level that does not
    // fit) before any records are allocated for it; then to fill them.
    u64 levels_start = pos;
    for (u32 i = 0; i < level_count; i++) {
        // Each level takes at least these 4 bytes, even with no data, so the walk ends within size
        // / 4 rounds whatever the level count.
        if (pos + 4 > size) {
            LOG_ERROR("lib", "KTX mipmap % size extends beyond buffer", i);
            return 0;
        }
        // For example, 6 faces of 10 bytes take 6 * 12 = 72.
        u64 level_size = (u64)faces * align_up(read(data + pos), 4);
        pos += 4;
        if (pos + level_size > size) {
            LOG_ERROR("lib", "KTX mipmap % data extends beyond buffer", i);
            return 0;
        }
        pos += level_size;
    }

    KtxLevel *levels = alloc_array<KtxLevel>(a, level_count);
    if (!levels) return 0;
    pos = levels_start;
    u32 width = t.pixelWidth;
    u32 height = t.pixelHeight;
    for (u32 i = 0; i < level_count; i++) {
        // Read without a bounds check: this walk must advance exactly as the first one did.
        u32 image_size = read(data + pos);
        pos += 4;
        u64 level_size = (u64)faces * align_up(image_size, 4);
        // The cast loses nothing, as the first walk showed the level fits within the u32 `size`.
        levels[i] = {data + pos, (u32)level_size, width, height, faces, image_size};
        pos += level_size;
        width = ktx__half(width);
        height = ktx__half(height);
    }
    t.numberOfMipmapLevels = level_count;
    t.levels = levels;
    t.level_count = level_count;
    *out = t;
    return 1;
}
