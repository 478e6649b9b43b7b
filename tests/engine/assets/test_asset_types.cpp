/*
 * Checks, type by type, which dependencies an asset blob names and where the create step writes
 * their handles. Each test builds a blob by byte offset, runs the deps callback to get the paths
 * in order, then runs the create callback with numbered handles and reads them back from the blob.
 * The two callbacks share nothing but that order, so a reference skipped by one and not the other
 * would shift every later handle. The last test compares the whole loader registry with a
 * written-out table.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "asset_test_util.h"

namespace {

std::vector<std::string> dep_paths(AssetDepsFn fn, std::vector<u8> &blob, u32 no_probe = 1,
                                   std::vector<AssetDependency> *full = nullptr) {
    // Paths are copied into strings before this arena ends. Entries handed out through `full`
    // should be read for their plain fields only, since a path may lie in the arena.
    ScratchArena scratch;
    AssetDependencyList list{};
    fn(&list, blob.data(), (u32)blob.size(), no_probe, scratch.alloc());
    std::vector<std::string> out;
    for (u32 i = 0; i < list.count; i++) {
        out.push_back(list.items[i].path);
        if (full) full->push_back(list.items[i]);
    }
    return out;
}

// Runs a create callback with handles 101, 102, ... and returns them as
// they landed at the given offsets.
std::vector<u64> bind_handles(AssetCreateFn fn, std::vector<u8> &blob, u32 dep_count, const std::vector<u32> &offsets) {
    std::vector<AssetHandle> deps;
    for (u32 i = 0; i < dep_count; i++) deps.push_back({101 + i});
    // The blob is given both as the source and as the memory to create in, so the callback writes
    // its handles straight into the test's vector.
    AssetCreateContext ctx{blob.data(), (u32)blob.size(), blob.data(), "x", 0, 0, deps.data(), dep_count, nullptr,
                           Allocator{}};
    // Binding happens in place, so the callback must return the same address; the offsets below
    // are read from that buffer.
    EXPECT_EQ(fn(&ctx), blob.data());
    std::vector<u64> out;
    for (u32 off : offsets) {
        u64 v;
        // Copied rather than cast, because a handle inside a 28-byte or 36-byte record need not
        // lie on an 8-byte boundary.
        memcpy(&v, blob.data() + off, 8);
        out.push_back(v);
    }
    return out;
}

// Offset of the element array a BlobPtr field at `field` points at.
u32 items_at(const std::vector<u8> &blob, u32 field) {
    // The stored offset counts from the field itself, not from the start of the blob: a field at
    // 64 that holds 16 points at 80.
    i32 off;
    memcpy(&off, blob.data() + field, 4);
    return (u32)((i32)field + off);
}

using V = std::vector<std::string>;

} // namespace

TEST(AssetTypes, TextureNamesItsImageByFormat) {
    struct Case {
        u32 format;
        const char *want;
    } cases[] = {
        {TEX_FORMAT_BC1, "/img_bc1.ktx"},  {TEX_FORMAT_BC3, "/img_bc3.ktx"},   {TEX_FORMAT_BC5, "/img_bc5.ktx"},
        {TEX_FORMAT_BC7, "/img_bc7.ktx"},  {TEX_FORMAT_RAW, "/img_bc1.ktx"},   {TEX_FORMAT_ETC2, "/img_bc1.ktx"},
        {TEX_FORMAT_ASTC, "/img_bc1.ktx"}, {TEX_FORMAT_RGBA8, "/img_rgba8.ktx"}, {TEX_FORMAT_RAW_R16, "/img.r16"},
    };
    // With probing off the name follows from the format alone. BC3, BC5, BC7 and RGBA8 have
    // suffixes of their own, RAW, ETC2 and ASTC share the BC1 name, and RAW_R16 changes the
    // extension instead.
    for (const Case &c : cases) {
        std::vector<u8> blob = test_texture_blob("/img", c.format);
        std::vector<AssetDependency> full;
        EXPECT_EQ(dep_paths(texture_asset_deps, blob, 1, &full), V{c.want}) << c.format;
        EXPECT_EQ(full[0].raw, 1u);
        EXPECT_EQ(full[0].compressed, 1u);
    }
    // Probing: only the ".raw" height map present; nothing for an image.
    AssetTestDir dir;
    // The blob's format would give "/hm.r16" unprobed; with only the .raw file on disk the probe
    // has to settle on that one.
    dir.write("cooked/hm.raw", {1});
    std::vector<u8> r16 = test_texture_blob("/hm", TEX_FORMAT_RAW_R16);
    EXPECT_EQ(dep_paths(texture_asset_deps, r16, 0), V{"/hm.raw"});
    // This file lies under assets, not cooked, so the probe has to look in both folders and accept
    // a source image when the BC7 file is absent.
    dir.write("assets/pic.png", {1});
    std::vector<u8> png = test_texture_blob("/pic", TEX_FORMAT_BC7);
    EXPECT_EQ(dep_paths(texture_asset_deps, png, 0), V{"/pic.png"});
    LogSince log;
    std::vector<u8> none = test_texture_blob("/absent", TEX_FORMAT_BC1);
    EXPECT_EQ(dep_paths(texture_asset_deps, none, 0), V{});
    EXPECT_TRUE(log.has("texture dep: no image found for /absent"));
    u64 planted = 0x0000000500000007ull; // a handle field the file should have left zero
    memcpy(none.data() + 72, &planted, 8);
    // With no dependencies the slot must be cleared, or the planted number would pass for a live
    // handle.
    EXPECT_EQ(bind_handles(asset_bind_first_ref, none, 0, {72}), std::vector<u64>{0});
    EXPECT_EQ(bind_handles(asset_bind_first_ref, png, 1, {72}), std::vector<u64>{101});
}

TEST(AssetTypes, FamilyScenesChunksAndSingleFileTypes) {
    std::vector<u8> fam = test_family_blob({"fonts/a.ttf", "fonts/b.ttf"});
    EXPECT_EQ(dep_paths(font_family_asset_deps, fam), (V{"fonts/a.ttf", "fonts/b.ttf"}));
    // A style is 28 bytes with its path at 4 and its handle 16 bytes further on, at 20; the second
    // style's handle is therefore at 28 + 20 = 48. The same distance of 16 from string to handle
    // holds for the other references bound in these tests.
    u32 styles = items_at(fam, 64);
    EXPECT_EQ(bind_handles(font_family_asset_create, fam, 2, {styles + 20, styles + 28 + 20}), (std::vector<u64>{101, 102}));
    // A family without fonts has a styles array of length zero, which must give an empty list.
    std::vector<u8> empty = test_family_blob({});
    EXPECT_EQ(dep_paths(font_family_asset_deps, empty), V{});

    TestBlob sc("SceneBlobAsset", 80);
    u8 *chunks = sc.array(64, 2, 48, "SceneChunkRef");
    sc.text_at(chunks, "scenes/c0.jxa");
    sc.text_at(chunks + 48, "scenes/c1.jxa");
    std::vector<u8> scene = sc.finish();
    std::vector<AssetDependency> full;
    EXPECT_EQ(dep_paths(scene_asset_deps, scene, 1, &full), (V{"scenes/c0.jxa", "scenes/c1.jxa"}));
    // The scene states the type of its chunks together with the path, so the type hash is known
    // before the chunk file is read.
    EXPECT_EQ(full[0].type_hash, (u64)reflect_typehash("EntityChunkBlobAsset"));
    u32 c0 = items_at(scene, 64);
    EXPECT_EQ(bind_handles(scene_asset_create, scene, 2, {c0 + 16, c0 + 48 + 16}), (std::vector<u64>{101, 102}));

    std::vector<u8> chunk = test_chunk_blob({"x.jxa", "y.jxa"});
    EXPECT_EQ(dep_paths(asset_header_deps, chunk), (V{"x.jxa", "y.jxa"}));

    // These types share one shape, a source path at 56 and a format number at 80, and differ in
    // record size. Types without a format are given 0.
    auto one_ref = [](const char *type, u32 size, const char *path, u32 format) {
        TestBlob t(type, size);
        t.text(56, path);
        memcpy(t.root + 80, &format, 4);
        return t.finish();
    };
    struct Case {
        AssetDepsFn fn;
        std::vector<u8> blob;
        V want;
        u32 compressed;
    } cases[] = {
        {audio_clip_asset_deps, one_ref("AudioClipBlobAsset", 96, "/sfx/hit", 0), {"/sfx/hit.wav"}, 1},
        {audio_clip_asset_deps, one_ref("AudioClipBlobAsset", 96, "/sfx/hit", 1), {"/sfx/hit.wav"}, 1},
        {audio_clip_asset_deps, one_ref("AudioClipBlobAsset", 96, "/sfx/hit", 2), {"/sfx/hit.qoa"}, 0},
        {hdr_environment_asset_deps, one_ref("HdrEnvironmentBlobAsset", 96, "/sky", 0), {"/sky.ktx"}, 0},
        {hdr_environment_asset_deps, one_ref("HdrEnvironmentBlobAsset", 96, "", 0), {}, 0},
        {splat_scene_asset_deps, one_ref("SplatSceneBlobAsset", 168, "", 0), {".splatbin"}, 0},
    };
    // Audio formats 0 and 1 both name a .wav marked compressed, while 2 names a .qoa that is not.
    // An empty source gives no dependency for an environment, but a splat scene still appends its
    // extension and yields ".splatbin".
    for (Case &c : cases) {
        std::vector<AssetDependency> deps;
        EXPECT_EQ(dep_paths(c.fn, c.blob, 1, &deps), c.want);
        // The environment with an empty path has no entry to look at.
        if (!deps.empty()) {
            EXPECT_EQ(deps[0].compressed, c.compressed);
        }
    }
    LogSince log;
    AssetTestDir dir;
    // With probing on and no file in the folder, the clip names nothing and leaves a log line
    // instead of a path that would fail later.
    std::vector<u8> clip = one_ref("AudioClipBlobAsset", 96, "/sfx/none", 0);
    EXPECT_EQ(dep_paths(audio_clip_asset_deps, clip, 0), V{});
    EXPECT_TRUE(log.has("audio clip dep: no audio file found for /sfx/none"));
}

TEST(AssetTypes, EffectsAndModelsKeepHandlesAlignedWithTheirReferences) {
    TestBlob v("VfxBlobAsset", 80);
    // Elements are 392 bytes apart, so 784 is the third one. Each has a texture path at 4 and a
    // material path at 368; within an element the texture is listed before the material, whatever
    // order the strings were added in.
    u8 *el = v.array(64, 3, 392, "VfxElemBlob");
    v.text_at(el + 368, "fx/m0.jxa");            // material only
    v.text_at(el + 392 + 4, "fx/t1.png");        // texture only
    v.text_at(el + 784 + 4, "fx/t2.png");
    v.text_at(el + 784 + 368, "fx/m2.jxa");
    std::vector<u8> vfx = v.finish();
    EXPECT_EQ(dep_paths(vfx_asset_deps, vfx), (V{"fx/m0.jxa", "fx/t1.png", "fx/t2.png", "fx/m2.jxa"}));
    u32 e = items_at(vfx, 64);
    // Element 0 has no texture, so the first handle, 101, goes to its material at 384 and its
    // texture slot at 20 stays 0. A create step that counted the empty reference would move every
    // later handle by one.
    EXPECT_EQ(bind_handles(vfx_asset_create, vfx, 4, {e + 384, e + 392 + 20, e + 784 + 20, e + 784 + 384, e + 20}),
              (std::vector<u64>{101, 102, 103, 104, 0}));

    TestBlob m("ModelBlobAsset", 248);
    // Two levels of arrays: meshes are 108 bytes with their submesh array at 8, and submeshes are
    // 120 bytes with the material path at 8 and its handle at 24.
    u8 *meshes = m.array(152, 2, 108, "MeshBlobAsset");
    u8 *s0 = m.array_at(meshes + 8, 2, 120, "SubMeshBlobAsset");
    m.text_at(s0 + 8, "mat/a.jxa");
    u8 *s1 = m.array_at(meshes + 108 + 8, 1, 120, "SubMeshBlobAsset");
    m.text_at(s1 + 8, "mat/a.jxa");
    std::vector<u8> model = m.finish();
    // The same material is listed once per submesh and not merged, because the handles are matched
    // to references by position.
    EXPECT_EQ(dep_paths(model_asset_deps, model), (V{"mat/a.jxa", "mat/a.jxa"}));
    u32 mesh0 = items_at(model, 152);
    u32 sub0 = items_at(model, mesh0 + 8), sub1 = items_at(model, mesh0 + 108 + 8);
    // The second submesh of the first mesh has no material and keeps 0, so the only submesh of the
    // second mesh takes 102.
    EXPECT_EQ(bind_handles(model_asset_create, model, 2, {sub0 + 24, sub0 + 120 + 24, sub1 + 24}),
              (std::vector<u64>{101, 0, 102}));
    // The mesh array was never allocated here, so its pointer field is all zero; that must read as
    // no meshes.
    std::vector<u8> bare = TestBlob("ModelBlobAsset", 248).finish();
    EXPECT_EQ(dep_paths(model_asset_deps, bare), V{});
}

TEST(AssetTypes, MaterialsAndParticleMaterials) {
    auto props_with = [](TestBlob &t, u32 field, const std::vector<std::string> &textures) {
        // A property is 36 bytes: its type at 8, its texture path at 12 and its handle at 28. An
        // empty name leaves a property of the texture type without a reference.
        u8 *p = t.array(field, (u32)textures.size(), 36, "MaterialPropertyBlob");
        for (size_t i = 0; i < textures.size(); i++) {
            u32 type = 5;
            memcpy(p + i * 36 + 8, &type, 4);
            if (!textures[i].empty()) t.text_at(p + i * 36 + 12, textures[i].c_str());
        }
    };
    TestBlob pm("ParticleMaterialBlobAsset", 176);
    pm.text(56, "shaders/fx/sparks.glsl");
    props_with(pm, 156, {"fx/a.png", "", "fx/b.png"});
    std::vector<u8> particle = pm.finish();
    // One shader source turns into four dependencies, and the generated names keep just the file
    // name: "shaders/fx/sparks.glsl" becomes "sparks", without its folder.
    EXPECT_EQ(dep_paths(particle_material_asset_deps, particle),
              (V{"/shaders/sparks_material.jxt", "cooked/shaders/sparks_cs_vulkan.jxa",
                 "cooked/shaders/sparks_vulkan.jxa", "shaders/fx/sparks.glsl", "fx/a.png", "fx/b.png"}));
    u32 p0 = items_at(particle, 156);
    // The shader's first three dependencies have slots at 80, 88 and 96. The fourth is the source
    // file, which takes a place in the list, so the textures get 105 and 106 and not 104 and 105.
    EXPECT_EQ(bind_handles(particle_material_asset_create, particle, 6, {80, 88, 96, p0 + 28, p0 + 36 + 28, p0 + 72 + 28}),
              (std::vector<u64>{101, 102, 103, 105, 0, 106}));
    // Without a source there are no shader dependencies and the textures begin at the first
    // handle. The three shader slots must then stay 0 instead of taking 101 and 102.
    TestBlob nosrc("ParticleMaterialBlobAsset", 176);
    props_with(nosrc, 156, {"a.png", "b.png"});
    std::vector<u8> textures_only = nosrc.finish();
    EXPECT_EQ(dep_paths(particle_material_asset_deps, textures_only), (V{"a.png", "b.png"}));
    EXPECT_EQ(bind_handles(particle_material_asset_create, textures_only, 2, {80, 88, 96}), (std::vector<u64>{0, 0, 0}));

    // Base pass plus one shadow pass; without a renderer every variant is plain.
    TestBlob mt("MaterialBlobAsset", 208);
    mt.text(56, "shaders/standard.glsl");
    u8 *passes = mt.array(192, 2, 100, "MaterialPassBlob");
    mt.text_at(passes, "shaders/shadow.glsl");
    props_with(mt, 160, {"", "rock.png"});
    std::vector<u8> material = mt.finish();
    // Three dependencies per shader, first for the base, then for each pass, and the property
    // textures last.
    EXPECT_EQ(dep_paths(material_asset_deps, material),
              (V{"/shaders/standard_material.jxt", "cooked/shaders/standard_vulkan.jxa", "shaders/standard.glsl",
                 "/shaders/shadow_material.jxt", "cooked/shaders/shadow_vulkan.jxa", "shaders/shadow.glsl",
                 "rock.png"}));
    u32 pass0 = items_at(material, 192), prop0 = items_at(material, 160);
    // The third entry of each shader group is its source file and is not bound to a slot checked
    // here, so 103 and 106 are passed over: the pass gets 104 and 105, the texture 107.
    EXPECT_EQ(bind_handles(material_asset_create, material, 7, {80, 88, pass0 + 68, pass0 + 76, prop0 + 36 + 28, prop0 + 28}),
              (std::vector<u64>{101, 102, 104, 105, 107, 0}));

    // A renderer that reports features: the base pass gets them, the shadow pass does not.
    static std::vector<u32> seen;
    // The vector is static because the callbacks below are plain function pointers and cannot
    // capture; it is cleared because it keeps its contents when the test is run again.
    seen.clear();
    AssetShaderOps ops{};
    ops.features = [](b32 *g, b32 *t, b32 *v, u32 *a) -> b32 {
        *g = *t = *v = 1;
        *a = 2;
        return 1;
    };
    // A hash of 0 means the plain variant, whose file name has no hash part; 0xab appears in the
    // name as "_ab".
    ops.variant_hash = [](const BlobPtr *, b32 g, b32, b32, u32) -> u64 {
        seen.push_back(g);
        return g ? 0xab : 0;
    };
    asset_set_shader_ops(&ops);
    std::vector<std::string> with_ops = dep_paths(material_asset_deps, material);
    // Taken off again before `ops` goes out of scope, and so that later tests run without a
    // renderer.
    asset_set_shader_ops(nullptr);
    EXPECT_EQ(with_ops[1], "cooked/shaders/standard_ab_vulkan.jxa");
    EXPECT_EQ(with_ops[4], "cooked/shaders/shadow_vulkan.jxa");
    // One call per shader, the base pass first with the features on and then the shadow pass with
    // them off.
    EXPECT_EQ(seen, (std::vector<u32>{1, 0}));
}

// Without a renderer the features are off, but a pass's keywords still pick
// their variant: the defines "NAME" or "NAME_VALUE", sorted, hashed with
// FNV-1a 64 and '|' between them.
TEST(AssetTypes, KeywordsNameTheirVariantWithoutARenderer) {
    auto fnv64 = [](const std::string &text) {
        u64 h = 0xcbf29ce484222325ull;
        for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
        return h;
    };
    auto hex = [](u64 v) {
        char buf[32];
        snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
        return std::string(buf);
    };
    TestBlob mt("MaterialBlobAsset", 208);
    mt.text(56, "shaders/standard.glsl");
    // A keyword is 16 bytes, the name at 0 and the value at 8. "FOG" has no value and so becomes
    // the bare define.
    u8 *kw = mt.array(176, 2, 16, "MaterialKeywordBlob");
    mt.text_at(kw, "QUALITY");
    mt.text_at(kw + 8, "HIGH");
    mt.text_at(kw + 16, "FOG");
    u8 *passes = mt.array(192, 1, 100, "MaterialPassBlob");
    mt.text_at(passes, "shaders/shadow.glsl");
    // A pass keeps its own keyword array at 84, apart from the material's at 176.
    u8 *pass_kw = mt.array_at(passes + 84, 1, 16, "MaterialKeywordBlob");
    mt.text_at(pass_kw, "CASCADES");
    mt.text_at(pass_kw + 8, "4");
    std::vector<u8> material = mt.finish();
    std::vector<std::string> deps = dep_paths(material_asset_deps, material);
    // Two shaders with three dependencies each; asserted, since the lines below index into the
    // list.
    ASSERT_EQ(deps.size(), 6u);
    // FOG is stored after QUALITY but comes first in the hashed text, which shows the sorting. The
    // pass's CASCADES_4 must not get into this name, nor the material's keywords into the pass's.
    EXPECT_EQ(deps[1], "cooked/shaders/standard_" + hex(fnv64("FOG|QUALITY_HIGH")) + "_vulkan.jxa");
    EXPECT_EQ(deps[4], "cooked/shaders/shadow_" + hex(fnv64("CASCADES_4")) + "_vulkan.jxa");
}

TEST(AssetTypes, TerrainListsAndBindsInOneOrder) {
    TestBlob t("TerrainBlobAsset", 160);
    t.text(56, "hm.png");
    u8 *layers = t.array(116, 2, 76, "TerrainLayerBlob");
    // A layer is 76 bytes with three references at 0, 24 and 48. The empty second name of layer 0
    // is the gap that binding has to step over.
    const char *names[2][3] = {{"a1", "", "m1"}, {"a2", "n2", "m2"}};
    for (int l = 0; l < 2; l++)
        for (int f = 0; f < 3; f++)
            if (names[l][f][0]) t.text_at(layers + l * 76 + f * 24, names[l][f]);
    u8 *grass = t.array(144, 1, 116, "TerrainGrassTypeBlob");
    t.text_at(grass, "ga");
    t.text_at(grass + 24, "gd");
    u8 *lods = t.array_at(grass + 100, 3, 72, "TerrainGrassLodBlob");
    t.text_at(lods, "l0");
    t.text_at(lods + 72, "l1");
    t.text_at(lods + 144, "l2");
    u32 billboard = 1;
    // The third level of detail is marked as a billboard, so its "l2" must be neither listed nor
    // bound.
    memcpy(lods + 144 + 24, &billboard, 4);
    std::vector<u8> terrain = t.finish();
    // Layers are walked one reference kind at a time: the first name of both layers, then the
    // second, then the third. The grass type follows with its own two names and then its levels.
    EXPECT_EQ(dep_paths(terrain_asset_deps, terrain), (V{"hm.png", "a1", "a2", "n2", "m1", "m2", "ga", "gd", "l0", "l1"}));
    u32 l = items_at(terrain, 116), g = items_at(terrain, 144);
    u32 lo = items_at(terrain, g + 100);
    // Counting along that list, a1 is 102, a2 103, n2 104, m1 105 and l1 110. The missing second
    // name of layer 0 and the billboard's slot both stay 0.
    EXPECT_EQ(bind_handles(terrain_asset_create, terrain, 10,
                   {72, l + 16, l + 76 + 16, l + 76 + 24 + 16, l + 48 + 16, l + 24 + 16, lo + 144 + 16, lo + 72 + 16}),
              (std::vector<u64>{101, 102, 103, 104, 105, 0, 0, 110}));
    std::vector<u8> empty = TestBlob("TerrainBlobAsset", 160).finish();
    EXPECT_EQ(dep_paths(terrain_asset_deps, empty), V{});
}

TEST(AssetTypes, TheRegistryHoldsTwentyFourTypesAndTheirFlags) {
    // The calls below are made directly from this thread, which needs a lane context first.
    asset_test_single_lane();
    AssetSystem *s = asset_system_create(nullptr);
    EXPECT_EQ(s->loaders.count, 24u);
    struct Case {
        const char *type;
        u32 compressed;
    } cases[] = {{"AnimationBlobAsset", 1}, {"UIFontPageBlobAsset", 1}, {"EntityChunkBlobAsset", 1},
                 {"PrefabBlobAsset", 1},    {"TextureBlobAsset", 0},    {"VfxBlobAsset", 0}};
    for (const Case &c : cases) {
        const AssetLoaderEntry *e = asset_find_loader(s, reflect_typehash(c.type));
        ASSERT_NE(e, nullptr) << c.type;
        EXPECT_EQ(e->compressed, c.compressed) << c.type;
    }
    // The whole registry in its order: 32-bit FNV-1a of each name, whether
    // it names dependencies, its compressed flag; every type has a create step.
    struct Row {
        const char *type;
        bool deps;
        u32 compressed;
    } rows[] = {
        {"ModelBlobAsset", true, 0},          {"MaterialBlobAsset", true, 0},
        {"TextureBlobAsset", true, 0},        {"AnimationBlobAsset", false, 1},
        {"AssetCatalogBlob", false, 0},       {"ClothAuthoringBlobAsset", false, 0},
        {"ExpressionSetBlobAsset", false, 0}, {"IkRigBlobAsset", false, 0},
        {"LipSyncProfileBlobAsset", false, 0}, {"UIFontBlobAsset", false, 0},
        {"UIFontPageBlobAsset", false, 1},    {"UIFontFamilyBlobAsset", true, 0},
        {"AudioClipBlobAsset", true, 0},      {"SplatSceneBlobAsset", true, 0},
        {"SceneBlobAsset", true, 0},          {"EntityChunkBlobAsset", true, 1},
        {"PrefabBlobAsset", true, 1},         {"MaterialShaderBlobAsset", false, 0},
        {"NnGraphBlobAsset", false, 0},       {"ParticleMaterialShaderBlobAsset", false, 0},
        {"ParticleMaterialBlobAsset", true, 0}, {"TerrainBlobAsset", true, 0},
        {"HdrEnvironmentBlobAsset", true, 0}, {"VfxBlobAsset", true, 0},
    };
    // Worked out here without the engine's own hash function, so a change to that function, which
    // would no longer match blobs already cooked, shows up.
    auto fnv1a32 = [](const char *text) {
        u32 h = 0x811c9dc5u;
        for (const char *p = text; *p; p++) h = (h ^ (u8)*p) * 16777619u;
        return h;
    };
    // Asserted before the loop, because the loop uses the loader count to index `rows`.
    ASSERT_EQ(s->loaders.count, (u32)(sizeof rows / sizeof rows[0]));
    for (u32 i = 0; i < s->loaders.count; i++) {
        const AssetLoaderEntry &e = s->loaders.data[i];
        EXPECT_EQ(e.type_hash, (u64)fnv1a32(rows[i].type)) << rows[i].type;
        EXPECT_EQ(e.deps != nullptr, rows[i].deps) << rows[i].type;
        EXPECT_NE(e.create, nullptr) << rows[i].type;
        EXPECT_EQ(e.compressed, rows[i].compressed) << rows[i].type;
    }
    // A blob of a type nobody registered loads as its bytes.
    std::vector<u8> odd = test_plain_blob("SomethingElseBlob");
    // The vector must live until the last use of the asset, since embedded bytes may be used where
    // they lie.
    asset_register_embedded(s, "cooked/odd.jxa", odd.data(), (u32)odd.size());
    AssetRequest r{"odd.jxa", nullptr, nullptr, nullptr};
    AssetHandle h = asset_request(s, &r);
    asset_system_update(s);
    EXPECT_EQ(asset_state(s, h), (u32)ASSET_STATE_READY);
    EXPECT_EQ(memcmp(asset_data(s, h), odd.data(), odd.size()), 0);
}
