// Validates a KTX 1 texture held in memory and describes it: the header
// words and, per mip level, where its data lies in the file's bytes. Pixel
// data is neither copied nor converted; key-value metadata is skipped.
// Failures are returned and logged at ERROR in module "lib".
#pragma once
#include "lib/memory.h"

struct KtxLevel {
    const u8 *data; // into the caller's bytes, just after the imageSize word
    u32 size;       // all faces, each face's imageSize rounded up to 4
    u32 width;
    u32 height;
    u32 faces;      // numberOfFaces, or 1 when it is 0
    u32 image_size; // as stored
};

struct KtxTexture {
    u32 glType;
    u32 glTypeSize;
    u32 glFormat;
    u32 glInternalFormat;
    u32 glBaseInternalFormat;
    u32 pixelWidth;
    u32 pixelHeight;
    u32 pixelDepth;
    u32 numberOfArrayElements;
    u32 numberOfFaces;        // as stored, 0 possible
    u32 numberOfMipmapLevels; // level records made: as stored, or 1 when 0
    u32 bytesOfKeyValueData;
    KtxLevel *levels;         // in the Allocator given to ktx_parse
    u32 level_count;
};

// Level records come from `a` (zeroed); the level data points into `data`,
// which must outlive the description. On failure `out` is not filled.
b32 ktx_parse(const u8 *data, u32 size, KtxTexture *out, Allocator a);
u32 ktx_read_u32_le(const u8 *p);
u32 ktx_read_u32_be(const u8 *p);
