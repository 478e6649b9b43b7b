// Fuzzes asset loading and validation with damaged blobs of the types the
// hub loads (textures, fonts, glyph pages, font families, the catalog): a
// blob that passes must survive its type's dependency and create callbacks.
// The first byte picks the type and whether the header is made sound.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "engine/assets/asset_loaders.h"
#include "engine/assets/assets_internal.h"
#include "os/os.h"

static const char *const FUZZ_TYPES[] = {"TextureBlobAsset", "UIFontBlobAsset", "UIFontPageBlobAsset",
                                         "UIFontFamilyBlobAsset", "AssetCatalogBlob"};

static AssetSystem *fuzz_system() {
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(2), JX_KIB(256));
    tctx_set_current(&ctx);
    AssetSystemDesc desc{};
    desc.reads_per_lane = 4;
    return asset_system_create(&desc);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = (os_init(), true);
    (void)started;
    static AssetSystem *s = fuzz_system();
    static Arena *arena = ARENA_CREATE(JX_GIB(1), 0);
    if (size == 0 || size > 1u << 20) return 0;
    arena_reset(arena);
    Allocator a = allocator_arena(arena);

    u8 pick = data[0];
    size--;
    const char *type = FUZZ_TYPES[(pick >> 1) % (sizeof FUZZ_TYPES / sizeof FUZZ_TYPES[0])];
    u8 *bytes = (u8 *)arena_alloc(arena, size + 1, 64, 1);
    memcpy(bytes, data + 1, size);
    if (!(pick & 1) && size >= sizeof(BlobAssetHeader)) {
        BlobAssetHeader h;
        memcpy(&h, bytes, sizeof h);
        blob_asset_header_fill(&h, size, reflect_typehash(type));
        memcpy(bytes, &h, sizeof h);
    }
    // Loading from an embedded blob names files without probing the disk.
    AssetLoadResult r{};
    asset_validate_header(s, {}, "cooked/fuzz.jxa", 0, 0, 1, bytes, (u32)size, 1, 0, 1, a, &r);
    if (!r.ok || !r.has_deps) return 0;
    const AssetLoaderEntry *e = asset_find_loader(s, r.type_hash);
    if (!e || !e->create) return 0;
    AssetHandle *deps = (AssetHandle *)arena_alloc(arena, sizeof(AssetHandle) * r.dep_count, 8, 1);
    for (u32 i = 0; i < r.dep_count; i++) deps[i] = {((u64)(i + 1) << 32) | i};
    AssetCreateContext ctx{bytes, (u32)size, bytes, "cooked/fuzz.jxa", 0, r.type_hash, deps, r.dep_count, s, a};
    e->create(&ctx);
    return 0;
}
