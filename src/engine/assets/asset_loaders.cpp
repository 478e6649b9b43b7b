/*
 * Describes the engine's blob types to the asset system and maps source paths to cooked ones. A
 * dependency callback reads a blob and lists the files it refers to; once those have handles, the
 * matching create callback walks the same references and writes the handles into the blob. The two
 * walks must agree in order and in what they skip, since a handle is matched to its reference by
 * position alone. The layouts at the top give the offsets that the callbacks repeat as plain
 * numbers, so both change together. Material variants also depend on the shader hooks, which are
 * shared by the whole process.
 */
#include "engine/assets/asset_loaders.h"
#include "engine/assets/assets_internal.h"

#include <string.h>

#include "engine/rendering/renderer.h"
#include "engine/engine_host.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/string_builder.h"
#include "lib/strings.h"
#include "os/os_files.h"

// ---- layouts ----
// Only what the asset system reads is described beyond its bounds: texts and
// references it follows, arrays it walks. Arrays it never reads are checked
// for their bounds alone (no element type).

#define ASSET_TYPE(var, type_name, type_size, align, ...)                                                    \
    static const FieldDesc var##_FIELDS[] = {__VA_ARGS__};                                                   \
    static const TypeDesc var = {type_name, type_size, align, JX_COUNT(var##_FIELDS), var##_FIELDS,          \
                                 reflect_name_hash(type_name)}

static constexpr FieldDesc asset__header_field() {
    return FieldDesc{.name = "header", .kind = FIELD_ASSET_HEADER, .offset = 0, .size = sizeof(BlobAssetHeader)};
}
// A reference takes 24 bytes: its path text comes first and its handle sits 16 bytes in. The
// create callbacks below rely on that distance, for example 12 + 16 = 28 for a texture property.
static constexpr FieldDesc asset__ref_field(const char *name, u32 offset) {
    return FieldDesc{.name = name, .kind = FIELD_ASSET_REF, .offset = offset};
}
static constexpr FieldDesc asset__text_field(const char *name, u32 offset) {
    return FieldDesc{.name = name, .kind = FIELD_TEXT, .offset = offset, .blob_string = 1};
}
// Serves arrays of records and, with a null element, arrays checked for bounds only. An array of
// texts fits neither case, which is why the font's page paths spell out their field by hand.
static constexpr FieldDesc asset__array_field(const char *name, u32 offset, const TypeDesc *element) {
    return FieldDesc{.name = name, .kind = FIELD_ARRAY, .offset = offset, .type = element,
                     .element_kind = element ? (u32)FIELD_STRUCT : (u32)FIELD_U8, .blob_array = 1};
}

// Header-only types: blobs the asset system hands over without reading.
#define ASSET_PLAIN_TYPE(var, type_name) ASSET_TYPE(var, type_name, sizeof(BlobAssetHeader), 8, asset__header_field())

// The declared size is the header alone, so whatever follows it in such a blob is not described
// here.
ASSET_PLAIN_TYPE(T_ANIMATION, "AnimationBlobAsset");
ASSET_PLAIN_TYPE(T_CLOTH, "ClothAuthoringBlobAsset");
ASSET_PLAIN_TYPE(T_EXPRESSION_SET, "ExpressionSetBlobAsset");
ASSET_PLAIN_TYPE(T_IK_RIG, "IkRigBlobAsset");
ASSET_PLAIN_TYPE(T_LIP_SYNC, "LipSyncProfileBlobAsset");

// Font indexes and glyph pages: their arrays are checked for type, size and
// bounds here; what their values mean (sorted glyphs, kerning rows, page
// numbers) is checked by the font layer that reads them.
#define ASSET_OPAQUE_TYPE(var, type_name, type_size, align) \
    static const TypeDesc var = {type_name, type_size, align, 0, nullptr, reflect_name_hash(type_name)}
ASSET_OPAQUE_TYPE(T_MSDF_GLYPH, "MsdfGlyph", 52, 4);
ASSET_OPAQUE_TYPE(T_MSDF_KERN_ENTRY, "MsdfKernMatrixEntry", 4, 4);
ASSET_OPAQUE_TYPE(T_MSDF_KERN_EXCEPTION, "MsdfKernException", 8, 4);
ASSET_TYPE(T_UI_FONT, "UIFontBlobAsset", 192, 8, asset__header_field(), asset__array_field("glyphs", 100, &T_MSDF_GLYPH),
           asset__array_field("kern_row_offset", 124, &TYPE_DESC_U32),
           asset__array_field("kern_matrix", 140, &T_MSDF_KERN_ENTRY),
           asset__array_field("kern_exceptions", 156, &T_MSDF_KERN_EXCEPTION),
           FieldDesc{.name = "page_paths", .kind = FIELD_ARRAY, .offset = 172, .element_kind = FIELD_TEXT,
                     .blob_array = 1});
ASSET_TYPE(T_UI_FONT_PAGE, "UIFontPageBlobAsset", 88, 8, asset__header_field(),
           asset__array_field("pixels", 72, &TYPE_DESC_U8));
ASSET_PLAIN_TYPE(T_NN_GRAPH, "NnGraphBlobAsset");

ASSET_TYPE(T_CATALOG_ENTRY, "AssetCatalogEntryBlob", 24, 8, asset__text_field("path", 0),
           asset__text_field("source_path", 16));
ASSET_TYPE(T_CATALOG, "AssetCatalogBlob", 72, 8, asset__header_field(), asset__array_field("entries", 56, &T_CATALOG_ENTRY));

// The image reference must stay at byte 56, because asset_bind_first_ref writes its handle there.
// The same holds for the audio clip, HDR environment and splat scene layouts.
ASSET_TYPE(T_TEXTURE, "TextureBlobAsset", 112, 8, asset__header_field(), asset__ref_field("image", 56));

// The reference starts at byte 4 of a 28-byte style, so its handle lies at 20. The font family
// callbacks repeat both the stride and the offsets.
ASSET_TYPE(T_FONT_STYLE, "FontStyleEntry", 28, 4, asset__ref_field("font", 4));
ASSET_TYPE(T_FONT_FAMILY, "UIFontFamilyBlobAsset", 80, 8, asset__header_field(), asset__text_field("family_name", 56),
           asset__array_field("styles", 64, &T_FONT_STYLE));

// A property's 24-byte value is a texture reference only for type 5.
static const UnionVariant MATERIAL_VALUE_VARIANTS[] = {
    {"float", FIELD_NONE, 24, nullptr, 0},         {"vec2", FIELD_NONE, 24, nullptr, 1},
    {"vec3", FIELD_NONE, 24, nullptr, 2},          {"vec4", FIELD_NONE, 24, nullptr, 3},
    {"mat4", FIELD_NONE, 24, nullptr, 4},          {"texture", FIELD_ASSET_REF, 24, nullptr, 5},
    {"color3", FIELD_NONE, 24, nullptr, 6},        {"color4", FIELD_NONE, 24, nullptr, 7},
    {"render_target", FIELD_NONE, 24, nullptr, 8}, {"uint", FIELD_NONE, 24, nullptr, 9},
};
static const UnionVariants MATERIAL_VALUE = {JX_COUNT(MATERIAL_VALUE_VARIANTS), MATERIAL_VALUE_VARIANTS};
// The union's tag_field of 1 is the index of "type" in this field list, so a field inserted before
// "type" would make the union read the wrong tag. The 24-byte value at 12 ends the 36-byte record.
ASSET_TYPE(T_MATERIAL_PROPERTY, "MaterialPropertyBlob", 36, 4, asset__text_field("name", 0),
           FieldDesc{.name = "type", .kind = FIELD_ENUM, .offset = 8},
           FieldDesc{.name = "", .kind = FIELD_UNION, .offset = 12, .size = 24, .variants = &MATERIAL_VALUE,
                     .tag_field = 1});
ASSET_TYPE(T_MATERIAL_KEYWORD, "MaterialKeywordBlob", 16, 4, asset__text_field("name", 0), asset__text_field("value", 8));
// The layout leaves out three things that asset__material_pass_views uses in a pass: the feature
// flag at 8, the shader handle at 68 and the variant handle at 76.
ASSET_TYPE(T_MATERIAL_PASS, "MaterialPassBlob", 100, 4, asset__text_field("source", 0),
           asset__array_field("keywords", 84, &T_MATERIAL_KEYWORD));
// A material has a shader source of its own at 56, with handles at 80 and 88 and keywords at 176,
// besides the sources of the passes listed at 192.
ASSET_TYPE(T_MATERIAL, "MaterialBlobAsset", 208, 8, asset__header_field(), asset__ref_field("shader_source", 56),
           asset__array_field("properties", 160, &T_MATERIAL_PROPERTY),
           asset__array_field("keywords", 176, &T_MATERIAL_KEYWORD), asset__array_field("passes", 192, &T_MATERIAL_PASS));
ASSET_TYPE(T_MATERIAL_SHADER, "MaterialShaderBlobAsset", 80, 8, asset__header_field(),
           asset__array_field("properties", 60, nullptr));

ASSET_TYPE(T_SCENE_CHUNK_REF, "SceneChunkRef", 48, 8, asset__ref_field("chunk", 0));
ASSET_TYPE(T_SCENE, "SceneBlobAsset", 80, 8, asset__header_field(), asset__text_field("scene_dir", 56),
           asset__array_field("chunks", 64, &T_SCENE_CHUNK_REF));
ASSET_TYPE(T_ENTITY_CHUNK, "EntityChunkBlobAsset", 112, 8, asset__header_field(), asset__array_field("blocks", 60, nullptr),
           asset__array_field("external_stable_ids", 76, nullptr), asset__array_field("instances", 92, nullptr));
ASSET_TYPE(T_PREFAB, "PrefabBlobAsset", 120, 8, asset__header_field(), asset__array_field("blocks", 60, nullptr),
           asset__array_field("external_stable_ids", 76, nullptr), asset__array_field("instances", 92, nullptr));

ASSET_TYPE(T_AUDIO_CLIP, "AudioClipBlobAsset", 96, 8, asset__header_field(), asset__ref_field("audio", 56));
ASSET_TYPE(T_HDR_ENVIRONMENT, "HdrEnvironmentBlobAsset", 96, 8, asset__header_field(), asset__ref_field("cubemap", 56));
ASSET_TYPE(T_SPLAT_SCENE, "SplatSceneBlobAsset", 168, 8, asset__header_field(), asset__ref_field("payload", 56),
           asset__text_field("source", 80));
// The offsets 4 and 368 and the size 392 are repeated as the VFX_ constants further down, and the
// two places must agree.
ASSET_TYPE(T_VFX_ELEMENT, "VfxElemBlob", 392, 4, asset__ref_field("texture", 4), asset__ref_field("material", 368));
ASSET_TYPE(T_VFX, "VfxBlobAsset", 80, 8, asset__header_field(), asset__text_field("name", 56),
           asset__array_field("elements", 64, &T_VFX_ELEMENT));

// The stride of 120 and the material at byte 8 are repeated in asset__model_each_material, as is
// the 108-byte stride of the mesh that holds these records.
ASSET_TYPE(T_SUBMESH, "SubMeshBlobAsset", 120, 4, asset__text_field("name", 0), asset__ref_field("material", 8),
           asset__array_field("compressed_indices", 84, nullptr), asset__array_field("compressed_vertices", 104, nullptr));
ASSET_TYPE(T_MESH, "MeshBlobAsset", 108, 4, asset__text_field("name", 0), asset__array_field("submeshes", 8, &T_SUBMESH),
           asset__array_field("blendshape_targets", 24, nullptr));
ASSET_TYPE(T_MODEL, "ModelBlobAsset", 248, 8, asset__header_field(), asset__array_field("meshes", 152, &T_MESH),
           asset__array_field("joints", 168, nullptr), asset__array_field("joint_names", 184, nullptr),
           asset__array_field("joint_order", 200, nullptr), asset__array_field("skin_binds", 216, nullptr),
           asset__array_field("nodes", 232, nullptr));

ASSET_TYPE(T_PARTICLE_MATERIAL_SHADER, "ParticleMaterialShaderBlobAsset", 96, 8, asset__header_field(),
           asset__array_field("properties", 60, nullptr), asset__array_field("textures", 76, nullptr));
ASSET_TYPE(T_PARTICLE_MATERIAL, "ParticleMaterialBlobAsset", 176, 8, asset__header_field(), asset__ref_field("source", 56),
           asset__array_field("properties", 156, &T_MATERIAL_PROPERTY));

ASSET_TYPE(T_TERRAIN_SPLATMAP, "TerrainSplatmapBlob", 24, 8, asset__ref_field("texture", 0));
ASSET_TYPE(T_TERRAIN_LAYER, "TerrainLayerBlob", 76, 4, asset__ref_field("albedo", 0), asset__ref_field("normal", 24),
           asset__ref_field("mask", 48));
ASSET_TYPE(T_TERRAIN_GRASS_LOD, "TerrainGrassLodBlob", 72, 8, asset__ref_field("model", 0));
ASSET_TYPE(T_TERRAIN_GRASS_TYPE, "TerrainGrassTypeBlob", 116, 4, asset__ref_field("albedo", 0),
           asset__ref_field("density_map", 24), asset__array_field("lods", 100, &T_TERRAIN_GRASS_LOD));
ASSET_TYPE(T_TERRAIN, "TerrainBlobAsset", 160, 8, asset__header_field(), asset__ref_field("heightmap", 56),
           asset__array_field("splatmaps", 100, &T_TERRAIN_SPLATMAP), asset__array_field("layers", 116, &T_TERRAIN_LAYER),
           asset__array_field("grass_types", 144, &T_TERRAIN_GRASS_TYPE));

// Holds nested records as well as whole assets, so a lookup by name finds both. Only the types in
// ASSET_TYPE_ROWS get a loader.
const TypeDesc *const ASSET_BLOB_TYPES[] = {
    &T_MODEL,         &T_MESH,           &T_SUBMESH,           &T_MATERIAL,          &T_MATERIAL_PROPERTY,
    &T_MATERIAL_KEYWORD, &T_MATERIAL_PASS, &T_TEXTURE,         &T_ANIMATION,         &T_CATALOG,
    &T_CATALOG_ENTRY, &T_CLOTH,          &T_EXPRESSION_SET,    &T_IK_RIG,            &T_LIP_SYNC,
    &T_UI_FONT,       &T_UI_FONT_PAGE,   &T_FONT_FAMILY,       &T_FONT_STYLE,        &T_AUDIO_CLIP,
    &T_SPLAT_SCENE,   &T_SCENE,          &T_SCENE_CHUNK_REF,   &T_ENTITY_CHUNK,      &T_PREFAB,
    &T_MATERIAL_SHADER, &T_NN_GRAPH,     &T_PARTICLE_MATERIAL_SHADER, &T_PARTICLE_MATERIAL, &T_TERRAIN,
    &T_TERRAIN_SPLATMAP, &T_TERRAIN_LAYER, &T_TERRAIN_GRASS_TYPE, &T_TERRAIN_GRASS_LOD, &T_HDR_ENVIRONMENT,
    &T_VFX,           &T_VFX_ELEMENT,    &T_MSDF_GLYPH,        &T_MSDF_KERN_ENTRY,   &T_MSDF_KERN_EXCEPTION,
};
const u32 ASSET_BLOB_TYPE_COUNT = JX_COUNT(ASSET_BLOB_TYPES);

// Compares names one by one and returns null for a name that is not in the list.
const TypeDesc *asset_blob_type(const char *name) {
    for (u32 i = 0; i < ASSET_BLOB_TYPE_COUNT; i++)
        if (strcmp(ASSET_BLOB_TYPES[i]->name, name) == 0) return ASSET_BLOB_TYPES[i];
    return nullptr;
}

// ---- reading blob fields (records are 4-byte packed, so by copy) ----

static u32 asset__read_u32(const u8 *at) {
    u32 v;
    memcpy(&v, at, 4);
    return v;
}

// Writes into the blob itself, so the bytes passed to a create callback must be writable.
static void asset__blob_put_handle(u8 *at, AssetHandle h) { memcpy(at, &h, sizeof h); }

// The text of a StringBlob (or of a reference's path) at `at`: checked by
// the layout to lie inside the blob and end in a NUL.
static const char *asset__blob_text(const u8 *at) {
    // The offset counts from the text's own place in the blob, so it is added to `at` and not to
    // this local copy. An empty text becomes "", which spares callers a null check.
    StringBlob s;
    memcpy(&s, at, sizeof s);
    return s.len ? (const char *)at + s.offset : "";
}
// The length is the second word of a StringBlob. A reference begins with its path text, so the
// same test tells whether a reference is set.
static b32 asset__blob_text_present(const u8 *at) { return asset__read_u32(at + 4) != 0; }

// Finds an array's items from a field that may not be aligned. The offset is resolved against the
// local copy, so the distance from the copy is then applied to the real field: items found 40
// bytes past the copy are returned as field + 40. The address computed from the copy must not be
// read directly.
static const u8 *asset__blob_items_or_null(const u8 *field, const TypeDesc *type, u32 *count) {
    BlobPtr p;
    memcpy(&p, field, sizeof p);
    const void *first = blob_ptr_items(&p, type->name, type->size, count);
    return first ? field + ((const u8 *)first - (const u8 *)&p) : nullptr;
}

// Dependency lists are built in two passes: count, then fill.
struct AssetDepBuilder {
    AssetDependencyList *out;
    // The number found by the counting pass, which is also the length of the allocated list.
    u32 capacity;
};

// With a count of 0 nothing is allocated: the list has null items and a count of 0, which is how
// callbacks report that there is nothing to load.
static void asset__deps_begin(AssetDepBuilder *b, AssetDependencyList *out, u32 count, Allocator a) {
    *out = AssetDependencyList{};
    b->out = out;
    b->capacity = count;
    if (count) out->items = alloc_array<AssetDependency>(a, count);
}

// Stores the path pointer without copying the text. The callers pass either text inside the blob
// or text made with the list's allocator, so both must live as long as the list.
static void asset__deps_add(AssetDepBuilder *b, const char *path, u32 raw, u64 type_hash, u32 compressed) {
    // Trips when the filling pass finds more references than the counting pass did, before
    // anything is written past the end of the list.
    JX_ASSERT(b->out->count < b->capacity);
    b->out->items[b->out->count++] = AssetDependency{path, raw, type_hash, compressed};
}

// ---- shared create callbacks ----

static void *asset__return_blob(const AssetCreateContext *ctx) { return ctx->bytes; }

// Without a dependency the handle is cleared too: a file's bytes there would
// otherwise reach asset_ref_bytes as a handle.
void *asset_bind_first_ref(const AssetCreateContext *ctx) {
    // Byte 56 is where each type registered with this callback keeps its reference. No dependency
    // is a normal case: the texture callback gives an empty list when it finds no image.
    asset__blob_put_handle(ctx->bytes + 56 + offsetof(BlobAssetRef, handle), ctx->dep_count > 0 ? ctx->deps[0] : AssetHandle{});
    return ctx->bytes;
}

// ---- textures ----

const char *gpu_compression_name(u32 compression) {
    // These names become part of file names, as in "wall_bc7.ktx", so changing one changes which
    // cooked files are looked for.
    switch (compression) {
    case GPU_TEXTURE_COMPRESSION_BC1: return "bc1";
    case GPU_TEXTURE_COMPRESSION_BC2: return "bc2";
    case GPU_TEXTURE_COMPRESSION_BC3: return "bc3";
    case GPU_TEXTURE_COMPRESSION_BC5: return "bc5";
    case GPU_TEXTURE_COMPRESSION_BC7: return "bc7";
    case GPU_TEXTURE_COMPRESSION_ETC2: return "etc2";
    case GPU_TEXTURE_COMPRESSION_ASTC: return "astc";
    default: return "unknown";
    }
}

// "cooked<name>" or else "assets<name>" exists on disk.
static b32 asset__exists_cooked_or_source(const char *name) {
    // The root is joined to the name without a separator, so the name has to begin with a slash:
    // "/tex/wall.png" is tried as "cooked/tex/wall.png" and then as "assets/tex/wall.png".
    ScratchArena scratch;
    return os_file_exists(format_string(scratch.alloc(), "cooked%", name).value) ||
           os_file_exists(format_string(scratch.alloc(), "assets%", name).value);
}

static const char *asset__format(Allocator a, const char *pattern, const char *x, const char *y = "") {
    return format_string(a, pattern, x, y).value;
}

// Turns the image path and the format at byte 80 into one file name. For "/tex/wall" in BC7 it
// tries "/tex/wall_bc7.ktx", then "/tex/wall.png", then "/tex/wall.jpg", and takes the first that
// exists. With no_probe the disk is left alone and the first name is used as it is; RGBA8 takes
// that route too and gives "/tex/wall_rgba8.ktx".
AssetDependencyList *texture_asset_deps(AssetDependencyList *out, const u8 *blob, u32, u32 no_probe, Allocator a) {
    const char *image = asset__blob_text(blob + 56);
    u32 format = asset__read_u32(blob + 80);
    const char *kind = gpu_compression_name(gpu_compression_for_texture_format(format));
    const char *name = nullptr;
    if (no_probe || format == TEX_FORMAT_RGBA8) {
        if (format == TEX_FORMAT_RAW_R16) name = asset__format(a, "%.r16", image);
        else name = asset__format(a, "%_%.ktx", image, format == TEX_FORMAT_RGBA8 ? "rgba8" : kind);
    } else if (format == TEX_FORMAT_RAW_R16) {
        const char *candidates[] = {asset__format(a, "%.r16", image), asset__format(a, "%.raw", image)};
        for (const char *c : candidates)
            if (!name && asset__exists_cooked_or_source(c)) name = c;
    } else {
        // The order is the preference: the block-compressed file wins over the plain images. Once
        // a name is set, the loop below makes no further disk checks.
        const char *candidates[] = {asset__format(a, "%_%.ktx", image, kind), asset__format(a, "%.png", image),
                                    asset__format(a, "%.jpg", image)};
        for (const char *c : candidates)
            if (!name && asset__exists_cooked_or_source(c)) name = c;
    }
    AssetDepBuilder b;
    if (!name) {
        // A missing image is a warning and an empty list, not a failure. The create callback then
        // clears the handle, and making the GPU texture reports that there are no bytes.
        LOG_WARN("assets", "texture dep: no image found for %", image);
        asset__deps_begin(&b, out, 0, a);
        return out;
    }
    asset__deps_begin(&b, out, 1, a);
    // The entry is marked raw and has no type hash, since it names an image file and not one of
    // the blob types registered here.
    asset__deps_add(&b, name, 1, 0, 1);
    return out;
}

// Needs a texture asset that is already loaded. The image bytes are reached through the handle
// that asset_bind_first_ref stored in the blob, and both failures are logged and give an empty
// GpuTexture.
GpuTexture texture_asset_make_gpu_texture(AssetSystem *s, AssetHandle texture) {
    const u8 *blob = (const u8 *)asset_data(s, texture);
    if (!blob) {
        LOG_ERROR("assets", "texture_asset_make_gpu_texture: the texture is not ready");
        return {};
    }
    u32 size = 0;
    const u8 *bytes = asset_ref_bytes(s, (const BlobAssetRef *)(blob + 56), &size);
    if (!bytes || size == 0) {
        LOG_ERROR("assets", "texture_asset_make_gpu_texture: no image bytes for %", asset__blob_text(blob + 56));
        return {};
    }
    GpuTextureDesc desc{};
    desc.data = bytes;
    desc.size = size;
    // The data is the image file as it was loaded, container included, so it is passed on as
    // encoded and the size is that of the file.
    desc.kind = GPU_TEXTURE_KIND_ENCODED;
    desc.srgb = asset__read_u32(blob + 92) ? 1 : 0;
    return gpu_make_texture(&desc);
}

// ---- font families ----

AssetDependencyList *font_family_asset_deps(AssetDependencyList *out, const u8 *blob, u32, u32, Allocator a) {
    u32 count = 0;
    const u8 *styles = asset__blob_items_or_null(blob + 64, &T_FONT_STYLE, &count);
    AssetDepBuilder b;
    asset__deps_begin(&b, out, count, a);
    // Each style adds an entry, even one whose path is empty, so style i always matches dependency
    // i and the create callback can index directly. The index is widened to 64 bits before the
    // multiplication so the byte offset cannot wrap.
    for (u32 i = 0; i < count; i++) asset__deps_add(&b, asset__blob_text(styles + (u64)i * 28 + 4), 0, 0, 0);
    return out;
}

void *font_family_asset_create(const AssetCreateContext *ctx) {
    u32 count = 0;
    u8 *styles = (u8 *)asset__blob_items_or_null(ctx->bytes + 64, &T_FONT_STYLE, &count);
    // The handle is at 4 + 16 = 20 in the style. The second bound leaves the remaining styles
    // untouched when fewer handles arrive than there are styles.
    for (u32 i = 0; i < count && i < ctx->dep_count; i++) asset__blob_put_handle(styles + (u64)i * 28 + 20, ctx->deps[i]);
    return ctx->bytes;
}

// ---- materials ----

static AssetShaderOps g_shader_ops;

// Copies the table, so the caller's need not outlive the call; null goes back to the built-in
// behaviour. Dependency callbacks read it on several lanes without a lock, so set it while none of
// them is running.
void asset_set_shader_ops(const AssetShaderOps *ops) { g_shader_ops = ops ? *ops : AssetShaderOps{}; }

const char *asset_shader_variant_path(const char *name, u64 variant_hash, Allocator a) {
    if (g_shader_ops.asset_path) return g_shader_ops.asset_path(name, variant_hash, a);
    return shader_asset_path(name, variant_hash, a);
}

// The renderer state in the engine's service table; null without the engine
// or the service. The slot it was found at is tried first next time (the
// dependency callbacks run on several lanes, hence the atomic).
static const RendererState *asset__renderer_state() {
    static const u32 key = reflect_typehash("RendererState");
    static u32 last_index = 0;
    EngineContext *ctx = engine_get();
    if (!ctx) return nullptr;
    // The remembered slot is only a hint. It is checked against the current service count and the
    // type before use, so an outdated value just leads to the scan below, and relaxed ordering is
    // enough.
    u32 hint = __atomic_load_n(&last_index, __ATOMIC_RELAXED);
    if (hint < ctx->service_count && ctx->services[hint].typehash == key)
        return (const RendererState *)ctx->services[hint].service;
    for (u32 i = 0; i < ctx->service_count; i++) {
        if (ctx->services[i].typehash != key) continue;
        __atomic_store_n(&last_index, i, __ATOMIC_RELAXED);
        return (const RendererState *)ctx->services[i].service;
    }
    return nullptr;
}

// False when there is no renderer: every feature is then off.
static b32 asset__renderer_features(b32 *gbuffer, b32 *taau, b32 *view_modes, u32 *alpha_coverage_mode) {
    // A features hook replaces the renderer entirely, including its answer on whether there are
    // any features. On failure the built-in path leaves the outputs unwritten, so the caller has
    // to set them.
    if (g_shader_ops.features) return g_shader_ops.features(gbuffer, taau, view_modes, alpha_coverage_mode);
    const RendererState *r = asset__renderer_state();
    if (!r) return 0;
    *gbuffer = renderer_gbuffer_enabled(r) ? 1 : 0;
    *taau = renderer_taau_enabled(r) ? 1 : 0;
    *view_modes = renderer_view_modes_enabled(r) ? 1 : 0;
    *alpha_coverage_mode = renderer_alpha_coverage_mode(r);
    return 1;
}

// One shape for both places a shader source can stand, the material itself and each of its passes,
// so later code need not tell them apart. The pointers lead into the blob and are valid only as
// long as it is.
struct AssetPassView {
    const u8 *source;   // StringBlob
    const u8 *keywords; // BlobPtr of MaterialKeywordBlob
    u32 features;       // 0: no feature defines (shadow passes)
    u8 *shader_handle;
    u8 *variant_handle;
};

// Lists the material's own source first and then its passes in stored order, leaving out those
// without a source. The dependency and create callbacks both call it with room for 8, so view v
// belongs to dependencies 3v to 3v + 2 in both, and views past the limit are dropped alike.
static u32 asset__material_pass_views(u8 *blob, AssetPassView *views, u32 max) {
    u32 n = 0;
    if (asset__blob_text_present(blob + 56) && n < max) views[n++] = {blob + 56, blob + 176, 1, blob + 80, blob + 88};
    u32 count = 0;
    u8 *passes = (u8 *)asset__blob_items_or_null(blob + 192, &T_MATERIAL_PASS, &count);
    for (u32 i = 0; i < count && n < max; i++) {
        u8 *p = passes + (u64)i * 100;
        if (!asset__blob_text_present(p)) continue;
        views[n++] = {p, p + 84, asset__read_u32(p + 8), p + 68, p + 76};
    }
    return n;
}

static u32 asset__material_texture_count(const u8 *props, u32 count) {
    u32 n = 0;
    for (u32 i = 0; i < count; i++) {
        const u8 *p = props + (u64)i * 36;
        // The tag is tested first because the value holds a path only for a texture. The loops
        // that list texture dependencies and store their handles repeat this exact condition;
        // changing one alone would shift the handles that follow.
        if (asset__read_u32(p + 8) == MAT_PROP_TEXTURE && asset__blob_text_present(p + 12)) n++;
    }
    return n;
}

static const char *asset__source_stem(const char *source, Allocator a) {
    return str_to_cstr(str_stem(str_file_name(str(source)), a), a);
}

// Writes three entries from deps[first] on and returns 3; the caller must have made room. For
// "/shaders/lit.glsl" they are "/shaders/lit_material.jxt", the compiled variant for the hash, and
// the source itself. The create callback depends on this order.
u32 material_pass_deps(AssetDependency *deps, u32 first, const char *source, const BlobPtr *keywords, b32 gbuffer,
                       b32 taau, b32 view_modes, u32 alpha_coverage_mode, Allocator a) {
    const char *name = asset__source_stem(source, a);
    u64 hash = 0;
    if (g_shader_ops.variant_hash) {
        hash = g_shader_ops.variant_hash(keywords, gbuffer, taau, view_modes, alpha_coverage_mode);
    } else {
        u32 count = 0;
        const u8 *items = asset__blob_items_or_null((const u8 *)keywords, &T_MATERIAL_KEYWORD, &count);
        // The 8 extra slots are for the defines that the feature and alpha coverage calls append
        // after the keywords.
        const char **defines = alloc_array<const char *>(a, count + 8);
        u32 n = shader_defines_from_keywords((const MaterialKeywordBlob *)items, count, defines, a);
        n = shader_defines_add_features(defines, n, gbuffer, taau, view_modes, a);
        n = shader_defines_add_alpha_coverage(defines, n, gbuffer, alpha_coverage_mode, a);
        // The hash selects the variant's path, so a change to the defines gathered above makes the
        // material ask for a different compiled shader.
        hash = shader_defines_hash(defines, n);
    }
    deps[first] = AssetDependency{asset__format(a, "/shaders/%_material.jxt", name), 0, 0, 0};
    deps[first + 1] = AssetDependency{asset_shader_variant_path(name, hash, a), 0, 0, 0};
    deps[first + 2] = AssetDependency{source, 0, 0, 0};
    return 3;
}

// One pass's three dependencies; the keyword list is read in place (its
// offset is relative to the field inside the blob).
static void asset__pass_deps(AssetDepBuilder *b, const AssetPassView *v, b32 gbuffer, b32 taau, b32 view_modes,
                            u32 alpha_mode, Allocator a) {
    // The three entries are written straight into the list without asset__deps_add, so the room
    // for them is checked here.
    JX_ASSERT(b->out->count + 3 <= b->capacity);
    b->out->count += material_pass_deps(b->out->items, b->out->count, asset__blob_text(v->source),
                                        (const BlobPtr *)v->keywords, gbuffer, taau, view_modes, alpha_mode, a);
}

// Lists three entries for each shader view and then one for each texture property that has a path.
// Two views and three textures give 2 * 3 + 3 = 9 entries, with the textures starting at index 6.
AssetDependencyList *material_asset_deps(AssetDependencyList *out, const u8 *blob, u32, u32, Allocator a) {
    // The const is cast away only because the view helper also serves the create callback, which
    // writes through its pointers. Nothing is written to the blob here.
    u8 *m = (u8 *)blob;
    u32 prop_count = 0;
    const u8 *props = asset__blob_items_or_null(m + 160, &T_MATERIAL_PROPERTY, &prop_count);
    AssetPassView views[8];
    u32 view_count = asset__material_pass_views(m, views, 8);
    u32 textures = asset__material_texture_count(props, prop_count);
    AssetDepBuilder b;
    asset__deps_begin(&b, out, view_count * 3 + textures, a);
    if (out->items == nullptr) return out;
    b32 gbuffer = 0, taau = 0, view_modes = 0;
    u32 alpha_mode = 0;
    if (asset__renderer_features(&gbuffer, &taau, &view_modes, &alpha_mode)) {
        // The renderer's alpha coverage mode is kept only when the material's words at 116 and 120
        // are both nonzero; otherwise the variant is chosen with mode 0.
        if (!(asset__read_u32(m + 120) && asset__read_u32(m + 116))) alpha_mode = 0;
    } else {
        // Clears the values again because a features hook may have written some of them before it
        // returned false.
        gbuffer = taau = view_modes = 0;
        alpha_mode = 0;
    }
    for (u32 i = 0; i < view_count; i++) {
        // A pass whose feature word is 0 is hashed from its keywords alone, so its variant stays
        // the same whatever the renderer has switched on.
        if (views[i].features) asset__pass_deps(&b, &views[i], gbuffer, taau, view_modes, alpha_mode, a);
        else asset__pass_deps(&b, &views[i], 0, 0, 0, 0, a);
    }
    for (u32 i = 0; i < prop_count; i++) {
        const u8 *p = props + (u64)i * 36;
        if (asset__read_u32(p + 8) == MAT_PROP_TEXTURE && asset__blob_text_present(p + 12)) asset__deps_add(&b, asset__blob_text(p + 12), 0, 0, 0);
    }
    return out;
}

// Repeats the walk of material_asset_deps and stores the handles by position.
void *material_asset_create(const AssetCreateContext *ctx) {
    u8 *m = ctx->bytes;
    u32 prop_count = 0;
    u8 *props = (u8 *)asset__blob_items_or_null(m + 160, &T_MATERIAL_PROPERTY, &prop_count);
    AssetPassView views[8];
    u32 view_count = asset__material_pass_views(m, views, 8);
    u32 i = 0;
    // Steps over whole triples and stops if one is incomplete. Only the shader and variant handles
    // are stored; the third entry, the source, has no place in the blob but still has to be
    // counted.
    for (u32 v = 0; v < view_count && i + 3 <= ctx->dep_count; v++, i += 3) {
        asset__blob_put_handle(views[v].shader_handle, ctx->deps[i]);
        asset__blob_put_handle(views[v].variant_handle, ctx->deps[i + 1]);
    }
    // The index carries on from the triples, so with two views the first texture takes deps[6].
    // Properties that fail the texture test use up no handle.
    for (u32 p = 0; p < prop_count && i < ctx->dep_count; p++) {
        u8 *prop = props + (u64)p * 36;
        if (asset__read_u32(prop + 8) == MAT_PROP_TEXTURE && asset__blob_text_present(prop + 12)) asset__blob_put_handle(prop + 28, ctx->deps[i++]);
    }
    return m;
}

// ---- scenes, chunks, prefabs ----

AssetDependencyList *scene_asset_deps(AssetDependencyList *out, const u8 *blob, u32, u32, Allocator a) {
    u32 count = 0;
    const u8 *chunks = asset__blob_items_or_null(blob + 64, &T_SCENE_CHUNK_REF, &count);
    AssetDepBuilder b;
    asset__deps_begin(&b, out, count, a);
    // Each chunk adds an entry that also carries the type hash of an entity chunk, where the other
    // blob dependencies in these callbacks pass 0.
    for (u32 i = 0; i < count; i++)
        asset__deps_add(&b, asset__blob_text(chunks + (u64)i * 48), 0, reflect_typehash("EntityChunkBlobAsset"), 0);
    return out;
}

void *scene_asset_create(const AssetCreateContext *ctx) {
    u32 count = 0;
    u8 *chunks = (u8 *)asset__blob_items_or_null(ctx->bytes + 64, &T_SCENE_CHUNK_REF, &count);
    // Chunk i takes handle i. The reference opens the 48-byte record, so its handle is at byte 16.
    for (u32 i = 0; i < count && i < ctx->dep_count; i++) asset__blob_put_handle(chunks + (u64)i * 48 + 16, ctx->deps[i]);
    return ctx->bytes;
}

// Takes the paths from the list in the blob's header and not from typed fields. The types that use
// it are registered with asset__return_blob, so these files get loaded but no handles are written
// back.
AssetDependencyList *asset_header_deps(AssetDependencyList *out, const u8 *blob, u32, u32, Allocator a) {
    u32 count = 0;
    const u8 *texts = asset__blob_items_or_null(blob + offsetof(BlobAssetHeader, dependencies), &TYPE_DESC_STRING_BLOB, &count);
    AssetDepBuilder b;
    asset__deps_begin(&b, out, count, a);
    for (u32 i = 0; i < count; i++) asset__deps_add(&b, asset__blob_text(texts + (u64)i * 8), 0, 0, 0);
    return out;
}

// ---- audio, HDR environments, splat scenes, effects ----

AssetDependencyList *audio_clip_asset_deps(AssetDependencyList *out, const u8 *blob, u32, u32 no_probe, Allocator a) {
    const char *audio = asset__blob_text(blob + 56);
    u32 format = asset__read_u32(blob + 80);
    // Only QOA picks the ".qoa" file; any other format value falls back to ".wav".
    b32 qoa = format == AUDIO_FORMAT_QOA;
    const char *name = asset__format(a, "%%", audio, qoa ? ".qoa" : ".wav");
    AssetDepBuilder b;
    if (!no_probe && !asset__exists_cooked_or_source(name)) {
        LOG_WARN("assets", "audio clip dep: no audio file found for %", audio);
        asset__deps_begin(&b, out, 0, a);
        return out;
    }
    asset__deps_begin(&b, out, 1, a);
    // The last argument, the compressed flag, is set for a WAV file and left clear for QOA, whose
    // audio is already compressed.
    asset__deps_add(&b, name, 1, 0, qoa ? 0 : 1);
    return out;
}

AssetDependencyList *hdr_environment_asset_deps(AssetDependencyList *out, const u8 *blob, u32, u32, Allocator a) {
    AssetDepBuilder b;
    // An environment without a cubemap path is valid: it gives an empty list with no warning, and
    // the handle is cleared on creation.
    if (!asset__blob_text_present(blob + 56)) {
        asset__deps_begin(&b, out, 0, a);
        return out;
    }
    asset__deps_begin(&b, out, 1, a);
    asset__deps_add(&b, asset__format(a, "%.ktx", asset__blob_text(blob + 56)), 1, 0, 0);
    return out;
}

AssetDependencyList *splat_scene_asset_deps(AssetDependencyList *out, const u8 *blob, u32, u32, Allocator a) {
    AssetDepBuilder b;
    asset__deps_begin(&b, out, 1, a);
    asset__deps_add(&b, asset__format(a, "%.splatbin", asset__blob_text(blob + 56)), 1, 0, 0);
    return out;
}

static constexpr u32 VFX_TEXTURE = 4, VFX_MATERIAL = 368, VFX_ELEMENT_SIZE = 392;

AssetDependencyList *vfx_asset_deps(AssetDependencyList *out, const u8 *blob, u32, u32, Allocator a) {
    u32 count = 0;
    const u8 *elems = asset__blob_items_or_null(blob + 64, &T_VFX_ELEMENT, &count);
    u32 n = 0;
    for (u32 i = 0; i < count; i++) {
        const u8 *e = elems + (u64)i * VFX_ELEMENT_SIZE;
        // The presence test gives 0 or 1, so an element adds as many entries as it has references
        // set, from none to two.
        n += asset__blob_text_present(e + VFX_TEXTURE) + asset__blob_text_present(e + VFX_MATERIAL);
    }
    AssetDepBuilder b;
    asset__deps_begin(&b, out, n, a);
    for (u32 i = 0; i < count && n; i++) {
        const u8 *e = elems + (u64)i * VFX_ELEMENT_SIZE;
        // Within an element the texture comes before the material. vfx_asset_create goes through
        // the two fields in the same order.
        for (u32 field : {VFX_TEXTURE, VFX_MATERIAL})
            if (asset__blob_text_present(e + field)) asset__deps_add(&b, asset__blob_text(e + field), 0, 0, 0);
    }
    return out;
}

void *vfx_asset_create(const AssetCreateContext *ctx) {
    u32 count = 0;
    u8 *elems = (u8 *)asset__blob_items_or_null(ctx->bytes + 64, &T_VFX_ELEMENT, &count);
    // Runs on across elements and advances only for references that are set. If the first element
    // has only a material and the second has both, the handles go to material 0, texture 1 and
    // material 1.
    u32 d = 0;
    for (u32 i = 0; i < count; i++) {
        u8 *e = elems + (u64)i * VFX_ELEMENT_SIZE;
        for (u32 field : {VFX_TEXTURE, VFX_MATERIAL})
            if (asset__blob_text_present(e + field) && d < ctx->dep_count) asset__blob_put_handle(e + field + 16, ctx->deps[d++]);
    }
    return ctx->bytes;
}

// ---- models ----

// Calls fn(material reference) for every submesh with a material, in
// material order.
template <typename F> static void asset__model_each_material(u8 *blob, F fn) {
    // Serves the counting, filling and handle-storing passes of models alike, so the three cannot
    // differ in order or in which submeshes they skip. An absent array leaves its count at 0 and
    // the loop does not run.
    u32 mesh_count = 0;
    u8 *meshes = (u8 *)asset__blob_items_or_null(blob + 152, &T_MESH, &mesh_count);
    for (u32 m = 0; m < mesh_count; m++) {
        u32 sub_count = 0;
        u8 *subs = (u8 *)asset__blob_items_or_null(meshes + (u64)m * 108 + 8, &T_SUBMESH, &sub_count);
        for (u32 s = 0; s < sub_count; s++) {
            u8 *ref = subs + (u64)s * 120 + 8;
            if (asset__blob_text_present(ref)) fn(ref);
        }
    }
}

AssetDependencyList *model_asset_deps(AssetDependencyList *out, const u8 *blob, u32, u32, Allocator a) {
    u32 n = 0;
    // The first walk only counts, so the list can be allocated at its exact length before the
    // second walk fills it.
    asset__model_each_material((u8 *)blob, [&](u8 *) { n++; });
    AssetDepBuilder b;
    asset__deps_begin(&b, out, n, a);
    asset__model_each_material((u8 *)blob, [&](u8 *ref) { asset__deps_add(&b, asset__blob_text(ref), 0, 0, 0); });
    return out;
}

void *model_asset_create(const AssetCreateContext *ctx) {
    u32 i = 0;
    // The index lives outside the callback and moves on with each submesh that has a material,
    // across mesh borders; submeshes without one take no handle.
    asset__model_each_material(ctx->bytes, [&](u8 *ref) {
        if (i < ctx->dep_count) asset__blob_put_handle(ref + 16, ctx->deps[i++]);
    });
    return ctx->bytes;
}

// ---- particle materials ----

AssetDependencyList *particle_material_asset_deps(AssetDependencyList *out, const u8 *blob, u32, u32, Allocator a) {
    // A source adds four entries: the shader description, the variant whose name ends in "_cs",
    // the plain variant and the source itself. Texture properties follow, so they start at index 4
    // with a source and at 0 without.
    u32 prop_count = 0;
    const u8 *props = asset__blob_items_or_null(blob + 156, &T_MATERIAL_PROPERTY, &prop_count);
    u32 textures = asset__material_texture_count(props, prop_count);
    b32 has_source = asset__blob_text_present(blob + 56);
    AssetDepBuilder b;
    asset__deps_begin(&b, out, (has_source ? 4 : 0) + textures, a);
    if (has_source) {
        const char *source = asset__blob_text(blob + 56);
        const char *stem = asset__source_stem(source, a);
        asset__deps_add(&b, asset__format(a, "/shaders/%_material.jxt", stem), 0, 0, 0);
        // Particle shaders are looked up with variant hash 0 and take no keywords or renderer
        // features into account. The suffix alone tells the two variants apart.
        asset__deps_add(&b, asset_shader_variant_path(asset__format(a, "%_cs", stem), 0, a), 0, 0, 0);
        asset__deps_add(&b, asset_shader_variant_path(stem, 0, a), 0, 0, 0);
        asset__deps_add(&b, source, 0, 0, 0);
    }
    for (u32 i = 0; i < prop_count; i++) {
        const u8 *p = props + (u64)i * 36;
        if (asset__read_u32(p + 8) == MAT_PROP_TEXTURE && asset__blob_text_present(p + 12)) asset__deps_add(&b, asset__blob_text(p + 12), 0, 0, 0);
    }
    return out;
}

void *particle_material_asset_create(const AssetCreateContext *ctx) {
    u8 *m = ctx->bytes;
    u32 i = 0;
    // The handles are stored only when the full group of four has arrived.
    if (asset__blob_text_present(m + 56) && ctx->dep_count > 3) {
        asset__blob_put_handle(m + 80, ctx->deps[0]);
        asset__blob_put_handle(m + 88, ctx->deps[1]);
        asset__blob_put_handle(m + 96, ctx->deps[2]);
        // The source at deps[3] has no handle field in the blob, so the index skips it to reach
        // the first texture.
        i = 4;
    }
    u32 prop_count = 0;
    u8 *props = (u8 *)asset__blob_items_or_null(m + 156, &T_MATERIAL_PROPERTY, &prop_count);
    for (u32 p = 0; p < prop_count && i < ctx->dep_count; p++) {
        u8 *prop = props + (u64)p * 36;
        if (asset__read_u32(prop + 8) == MAT_PROP_TEXTURE && asset__blob_text_present(prop + 12)) asset__blob_put_handle(prop + 28, ctx->deps[i++]);
    }
    return m;
}

// ---- terrains ----

// Calls fn(reference) for every present reference in dependency order.
template <typename F> static void asset__terrain_each_ref(u8 *t, F fn) {
    // Filters out references without a path in one place, so counting, filling and storing skip
    // the same ones.
    auto visit = [&](u8 *ref) {
        if (asset__blob_text_present(ref)) fn(ref);
    };
    visit(t + 56);
    u32 n = 0;
    u8 *splats = (u8 *)asset__blob_items_or_null(t + 100, &T_TERRAIN_SPLATMAP, &n);
    for (u32 i = 0; i < n; i++) visit(splats + (u64)i * 24);
    u8 *layers = (u8 *)asset__blob_items_or_null(t + 116, &T_TERRAIN_LAYER, &n);
    // The field is the outer loop, so the order is not layer by layer: two layers give albedo 0,
    // albedo 1, normal 0, normal 1, mask 0, mask 1. Swapping the loops changes the dependency
    // order.
    for (u32 field : {0u, 24u, 48u})
        for (u32 i = 0; i < n; i++) visit(layers + (u64)i * 76 + field);
    u8 *grass = (u8 *)asset__blob_items_or_null(t + 144, &T_TERRAIN_GRASS_TYPE, &n);
    for (u32 i = 0; i < n; i++) {
        u8 *g = grass + (u64)i * 116;
        visit(g);
        visit(g + 24);
        u32 lod_count = 0;
        u8 *lods = (u8 *)asset__blob_items_or_null(g + 100, &T_TERRAIN_GRASS_LOD, &lod_count);
        // Only LODs whose word at byte 24 is 0 have their model visited; the others add no
        // dependency and receive no handle.
        for (u32 l = 0; l < lod_count; l++)
            if (asset__read_u32(lods + (u64)l * 72 + 24) == 0) visit(lods + (u64)l * 72);
    }
}

AssetDependencyList *terrain_asset_deps(AssetDependencyList *out, const u8 *blob, u32, u32, Allocator a) {
    u32 n = 0;
    asset__terrain_each_ref((u8 *)blob, [&](u8 *) { n++; });
    AssetDepBuilder b;
    asset__deps_begin(&b, out, n, a);
    asset__terrain_each_ref((u8 *)blob, [&](u8 *ref) { asset__deps_add(&b, asset__blob_text(ref), 0, 0, 0); });
    return out;
}

void *terrain_asset_create(const AssetCreateContext *ctx) {
    u32 i = 0;
    // The same walk as in terrain_asset_deps, so the running index meets the references in the
    // order in which they were listed.
    asset__terrain_each_ref(ctx->bytes, [&](u8 *ref) {
        if (i < ctx->dep_count) asset__blob_put_handle(ref + 16, ctx->deps[i++]);
    });
    return ctx->bytes;
}

// ---- registration ----

struct AssetTypeRow {
    const TypeDesc *layout;
    // Null for a type that refers to no other files.
    AssetDepsFn deps;
    AssetCreateFn create;
    // Becomes the loader's compressed flag in a second pass of asset_register_types.
    u32 compressed;
};

static const AssetTypeRow ASSET_TYPE_ROWS[] = {
    {&T_MODEL, model_asset_deps, model_asset_create, 0},
    {&T_MATERIAL, material_asset_deps, material_asset_create, 0},
    {&T_TEXTURE, texture_asset_deps, asset_bind_first_ref, 0},
    {&T_ANIMATION, nullptr, asset__return_blob, 1},
    {&T_CATALOG, nullptr, asset__return_blob, 0},
    {&T_CLOTH, nullptr, asset__return_blob, 0},
    {&T_EXPRESSION_SET, nullptr, asset__return_blob, 0},
    {&T_IK_RIG, nullptr, asset__return_blob, 0},
    {&T_LIP_SYNC, nullptr, asset__return_blob, 0},
    {&T_UI_FONT, nullptr, asset__return_blob, 0},
    {&T_UI_FONT_PAGE, nullptr, asset__return_blob, 1},
    {&T_FONT_FAMILY, font_family_asset_deps, font_family_asset_create, 0},
    {&T_AUDIO_CLIP, audio_clip_asset_deps, asset_bind_first_ref, 0},
    {&T_SPLAT_SCENE, splat_scene_asset_deps, asset_bind_first_ref, 0},
    {&T_SCENE, scene_asset_deps, scene_asset_create, 0},
    {&T_ENTITY_CHUNK, asset_header_deps, asset__return_blob, 1},
    {&T_PREFAB, asset_header_deps, asset__return_blob, 1},
    {&T_MATERIAL_SHADER, nullptr, asset__return_blob, 0},
    {&T_NN_GRAPH, nullptr, asset__return_blob, 0},
    {&T_PARTICLE_MATERIAL_SHADER, nullptr, asset__return_blob, 0},
    {&T_PARTICLE_MATERIAL, particle_material_asset_deps, particle_material_asset_create, 0},
    {&T_TERRAIN, terrain_asset_deps, terrain_asset_create, 0},
    {&T_HDR_ENVIRONMENT, hdr_environment_asset_deps, asset_bind_first_ref, 0},
    {&T_VFX, vfx_asset_deps, vfx_asset_create, 0},
};
// Adding or removing a row stops the build until this number is changed as well.
static_assert(JX_COUNT(ASSET_TYPE_ROWS) == 24, "the engine has 24 blob types");

void asset_register_types(AssetSystem *s) {
    // Remembers where this call's entries begin, so the flag pass below leaves loaders registered
    // earlier alone, even those with the same type hash.
    u32 first = s->loaders.count;
    for (const AssetTypeRow &row : ASSET_TYPE_ROWS) {
        // Holds only when a type has no dependencies and its bytes are handed back unchanged. A
        // create callback that stores handles fails the second test.
        u32 in_place = row.deps == nullptr && row.create == asset__return_blob;
        AssetLoaderEntry e{reflect_typehash(row.layout->name), row.create, row.deps, 0, row.layout, in_place};
        asset_register_loader(s, &e);
    }
    // The flag goes to the first entry of each compressed type's hash.
    for (const AssetTypeRow &row : ASSET_TYPE_ROWS) {
        if (!row.compressed) continue;
        u64 hash = reflect_typehash(row.layout->name);
        for (u32 i = first; i < s->loaders.count; i++) {
            if (s->loaders.data[i].type_hash != hash) continue;
            s->loaders.data[i].compressed = 1;
            break;
        }
    }
}

// ---- extension mappers ----

static const char *const ASSET_SOURCE_ROOTS[] = {"assets"};
static const AssetCookLayout ASSET_COOK_LAYOUT = {ASSET_SOURCE_ROOTS, 1, "cooked"};

const AssetCookLayout *asset_cook_layout() { return &ASSET_COOK_LAYOUT; }

// Strips the root only as a whole folder name with something after it: "assets/tex/a.png" gives
// "tex/a.png", while "assets/" and "assets2/a.png" come back unchanged. The flag tells the caller
// which of the two happened.
static const char *asset__strip_one(const char *root, const char *path, b32 *stripped) {
    u32 n = (u32)strlen(root);
    if (strlen(path) > n + 1 && strncmp(path, root, n) == 0 && path[n] == '/') {
        *stripped = 1;
        return path + n + 1;
    }
    return path;
}

// Removes at most one root, trying the source roots before the cooked one. A path under none of
// them is returned as it came, and the result points into the caller's string.
const char *asset_strip_root(const AssetCookLayout *layout, const char *path) {
    b32 stripped = 0;
    for (u32 i = 0; i < layout->source_root_count; i++) {
        const char *rest = asset__strip_one(layout->source_roots[i], path, &stripped);
        if (stripped) return rest;
    }
    return asset__strip_one(layout->cooked_root, path, &stripped);
}

// The folder of a stripped path (before its last separator), or null.
static const char *asset__folder_of(const char *stripped, Allocator a) {
    const char *slash = strrchr(stripped, '/');
    const char *back = strrchr(stripped, '\\');
    // Takes whichever separator comes later, so paths with forward slashes, backslashes or both
    // are cut at the last folder.
    if (back > slash) slash = back;
    return slash ? cstr_dup(a, stripped, (u32)(slash - stripped)) : nullptr;
}

// Moves a text asset to the cooked tree and changes its extension: "assets/ui/menu.jxt" becomes
// "cooked/ui/menu.jxa".
const char *asset_map_jxtext(const char *path, Allocator a) {
    const char *rest = path;
    for (const char *prefix : {"assets/", "cooked/"}) {
        u32 n = (u32)strlen(prefix);
        // Comparing rest with path lets only one prefix go, so "assets/cooked/a.jxt" keeps its
        // inner "cooked/" folder.
        if (rest == path && strlen(path) > n && strncmp(path, prefix, n) == 0) rest = path + n;
    }
    String replaced = str_replace_all(str(rest), str(".jxt"), str(".jxa"), a);
    return format_string(a, "%/%", ASSET_COOK_LAYOUT.cooked_root, replaced).value;
}

// Gives each model a folder named after it: "assets/models/fox.glb" becomes
// "cooked/models/fox/fox.jxa", and a bare "fox.glb" becomes "cooked/fox/fox.jxa".
const char *asset_map_model_file(const char *path, Allocator a) {
    const char *stem = asset__source_stem(path, a);
    const char *folder = asset__folder_of(asset_strip_root(&ASSET_COOK_LAYOUT, path), a);
    if (folder) return format_string(a, "%/%/%/%.jxa", ASSET_COOK_LAYOUT.cooked_root, folder, stem, stem).value;
    return format_string(a, "%/%/%.jxa", ASSET_COOK_LAYOUT.cooked_root, stem, stem).value;
}

// Keeps the folder and replaces the extension: "assets/tex/wall.png" becomes
// "cooked/tex/wall.jxa". The old extension is lost, so "wall.png" and "wall.jpg" in one folder map
// to the same cooked file.
const char *asset_map_source_file(const char *path, Allocator a) {
    const char *stem = asset__source_stem(path, a);
    const char *folder = asset__folder_of(asset_strip_root(&ASSET_COOK_LAYOUT, path), a);
    if (folder) return format_string(a, "%/%/%.jxa", ASSET_COOK_LAYOUT.cooked_root, folder, stem).value;
    return format_string(a, "%/%.jxa", ASSET_COOK_LAYOUT.cooked_root, stem).value;
}

// Uses only the file's stem, not its folder, and asks for the variant with hash 0. A path hook set
// through asset_set_shader_ops applies here too.
const char *asset_map_shader_source(const char *path, Allocator a) {
    return asset_shader_variant_path(asset__source_stem(path, a), 0, a);
}

void asset_register_default_mappers(AssetSystem *s) {
    asset_register_extension_mapper(s, ".jxt", asset_map_jxtext);
    for (const char *ext : {".glb", ".vrm", ".gltf"}) asset_register_extension_mapper(s, ext, asset_map_model_file);
    for (const char *ext : {".hdr", ".png", ".jpg", ".wav", ".ttf", ".otf"})
        asset_register_extension_mapper(s, ext, asset_map_source_file);
    asset_register_extension_mapper(s, ".glsl", shader_asset_path_callback);
}
