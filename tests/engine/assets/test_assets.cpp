/*
 * Exercises the asset system as a whole: path rules, loading from disk, from embedded memory and
 * over HTTP, dependencies, reference counts, failures and release at awkward moments. Most tests
 * write or register blobs, request them by path, run updates and then read the state, the data and
 * the log. Tests that call the system directly first give their thread a lane context, while the
 * others go through several lanes with barriers between creation, requests and update. A freed
 * handle reads as state 0, which is how the tests see that every reference was given back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "asset_test_util.h"
#include "lib/lanes.h"
#include "os/os_read.h"

extern char **environ;

namespace {

std::string family_name(AssetSystem *s, AssetHandle h) {
    const u8 *blob = (const u8 *)asset_data(s, h);
    if (!blob) return "<none>";
    // The string's offset counts from its own field at 56, so the text begins at 56 plus that
    // offset and has `len` bytes.
    StringBlob sb;
    memcpy(&sb, blob + 56, sizeof sb);
    return std::string((const char *)blob + 56 + sb.offset, sb.len);
}

u64 handle_at(AssetSystem *s, AssetHandle h, u32 offset) {
    const u8 *blob = (const u8 *)asset_data(s, h);
    // Stays 0 when the asset has no data, the same value as an unset handle.
    u64 v = 0;
    if (blob) memcpy(&v, blob + offset, 8);
    return v;
}

// Atomic because callbacks may run on whichever lane finishes an asset. The counter is shared by
// the tests here, so one that checks it sets it to zero first.
std::atomic<int> g_callbacks{0};
void count_callback(const AssetLoadedEvent *) { g_callbacks++; }

} // namespace

TEST(AssetPaths, NormaliseAndMap) {
    AssetTestDir dir;
    // Three situations for a bare name: a file in assets alone, a file in both folders, where
    // cooked wins, and later a name that is in neither and falls back to cooked.
    dir.write("assets/only_source.png", {1});
    dir.write("cooked/both.jxa", {1});
    dir.write("assets/both.jxa", {1});
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    struct Case {
        const char *in;
        b32 url;
        const char *out;
    } cases[] = {
        {"/cooked/x.jxa", 0, "cooked/x.jxa"},
        {"cooked/x.jxa", 0, "cooked/x.jxa"},
        {"only_source.png", 0, "assets/only_source.png"},
        {"both.jxa", 0, "cooked/both.jxa"},
        {"nowhere.jxa", 0, "cooked/nowhere.jxa"},
        {"assets/a.jxa", 1, "cooked/a.jxa"},
        {"assets/a.jxa", 0, "assets/a.jxa"},
        {"b.jxa", 1, "cooked/b.jxa"},
        {"shaders/ui.glsl", 0, "shaders/ui.glsl"},
    };
    // A path that already begins with cooked/, assets/ or shaders/ is kept, less a leading slash.
    // With the URL flag set an assets/ path moves to cooked/.
    for (const Case &c : cases) EXPECT_STREQ(asset_path_normalize(c.in, c.url, nullptr, a), c.out) << c.in;
    u32 guess = 0;
    // With somewhere to report a guess, the disk is not consulted: the result is the cooked path
    // although the file is in assets, and `guess` says that it was assumed.
    EXPECT_STREQ(asset_path_normalize("only_source.png", 0, &guess, a), "cooked/only_source.png");
    EXPECT_EQ(guess, 1u);
    EXPECT_STREQ(asset_zst_path("assets/m/x.jxa", a), "cooked/m/x.jxa.zst");

    asset_test_single_lane();
    AssetSystemDesc desc{};
    // Leaves out the asset types; the extension mappers tested below are there all the same.
    desc.no_default_types = 1;
    AssetSystem *s = asset_system_create(&desc);
    struct Map {
        const char *in;
        const char *out;
    } maps[] = {
        {"cooked/fonts/kallisto/kallisto.jxt", "cooked/fonts/kallisto/kallisto.jxa"},
        {"assets/fonts/red_hat_mono/RedHatMono-Regular.ttf", "cooked/fonts/red_hat_mono/RedHatMono-Regular.jxa"},
        {"cooked/tolvar_backdrop.png", "cooked/tolvar_backdrop.jxa"},
        {"cooked/tolvar_backdrop.PNG", "cooked/tolvar_backdrop.PNG"},
        {"assets/models/car.glb", "cooked/models/car/car.jxa"},
        {"cooked/car.glb", "cooked/car/car.jxa"},
        {"cooked/a.jxt/b.jxt", "cooked/a.jxa/b.jxa"},
        {"shaders/fx/sparks.glsl", "cooked/shaders/sparks_vulkan.jxa"},
        {"cooked/noext", "cooked/noext"},
    };
    // The match is by exact case, so ".PNG" is left alone. A ".glb" gains a folder of its own
    // name, a shader keeps just its file name, and ".jxt" is replaced wherever it occurs, even in
    // a folder name.
    for (const Map &m : maps) EXPECT_STREQ(asset_map_extension(s, m.in, a), m.out) << m.in;
    const char *order[] = {".jxt", ".glb", ".vrm", ".gltf", ".hdr", ".png",
                           ".jpg", ".wav", ".ttf", ".otf",  ".glsl"};
    // Asserted first, since the mapper count is then used to index `order`.
    ASSERT_EQ(s->mappers.count, (u32)(sizeof order / sizeof order[0]));
    for (u32 i = 0; i < s->mappers.count; i++) EXPECT_STREQ(s->mappers.data[i].extension, order[i]);
}

// Model -> material -> texture -> KTX file, on four lanes, with a font
// family beside it; everything from disk arrives in one update.
TEST(AssetSystem, DependenciesSeveralLevelsDeepOnFourLanes) {
    AssetTestDir dir;
    {
        TestBlob m("MaterialBlobAsset", 208);
        u8 *props = m.array(160, 2, 36, "MaterialPropertyBlob");
        u32 tex = 5;
        memcpy(props + 8, &tex, 4);
        m.text_at(props + 12, "textures/stone.png");
        u32 f = 0;
        memcpy(props + 36 + 8, &f, 4); // a float property: its value is no reference
        dir.write("cooked/materials/stone.jxa", m.finish());
    }
    {
        TestBlob mdl("ModelBlobAsset", 248);
        // One mesh with two submeshes that name the same material, to see whether they come to
        // share one asset.
        u8 *mesh = mdl.array(152, 1, 108, "MeshBlobAsset");
        u8 *subs = mdl.array_at(mesh + 8, 2, 120, "SubMeshBlobAsset");
        mdl.text_at(subs + 8, "materials/stone.jxa");
        mdl.text_at(subs + 120 + 8, "materials/stone.jxa");
        dir.write("cooked/models/rock/rock.jxa", mdl.finish());
    }
    dir.write("cooked/textures/stone.jxa", test_texture_blob("/textures/stone", TEX_FORMAT_BC1));
    dir.write("cooked/textures/stone_bc1.ktx", test_ktx_bc1());
    {
        // The raw image is compressed on disk: one zstd frame.
        std::vector<u8> ktx = test_ktx_bc1();
        std::vector<u8> frame = {0x28, 0xB5, 0x2F, 0xFD, 0x20, (u8)ktx.size(), 0x01, 0x00, 0x00};
        u32 n = (u32)ktx.size();
        // One raw block: last-block flag, type raw, size n.
        u32 block = 1 | (0 << 1) | (n << 3);
        // Drops the three placeholder bytes at the end so that the real block header can follow.
        // For the 76-byte image that is 1 | 76 << 3 = 609, written low byte first as 0x61 0x02
        // 0x00. The image size in the sixth byte is a single byte, so this way of building a frame
        // holds for images of up to 255 bytes.
        frame.resize(6);
        frame.push_back((u8)block);
        frame.push_back((u8)(block >> 8));
        frame.push_back((u8)(block >> 16));
        frame.insert(frame.end(), ktx.begin(), ktx.end());
        dir.write("cooked/textures/stone_bc1.ktx.zst", frame);
    }
    for (int i = 0; i < 3; i++) dir.write("cooked/fonts/f" + std::to_string(i) + ".jxa", test_font_blob());
    // The family names .ttf sources, which have to be mapped to the cooked .jxa files written just
    // above.
    dir.write("cooked/fonts/fam.jxa", test_family_blob({"fonts/f0.ttf", "fonts/f1.ttf", "fonts/f2.ttf"}));
    {
        TestBlob c("AssetCatalogBlob", 72);
        u8 *e = c.array(56, 1, 24, "AssetCatalogEntryBlob");
        c.text_at(e, "cooked/fonts/fam.jxa");
        // No test code requests this path; the system loads the catalog by itself, and its state
        // is checked after the run.
        dir.write("cooked/catalog.jxa", c.finish());
    }

    AssetTestRig rig;
    rig.lanes = 4;
    AssetHandle model = {}, family = {};
    g_callbacks = 0;
    LogSince log;
    // The source names are mapped on request: models/rock.glb is read from
    // cooked/models/rock/rock.jxa, and fonts/fam.jxt from cooked/fonts/fam.jxa. The single update
    // must then carry the model through all its levels.
    rig.run(nullptr, [&](AssetSystem *s) {
        AssetRequest r{"models/rock.glb", count_callback, nullptr, nullptr};
        model = asset_request(s, &r);
        AssetRequest f{"fonts/fam.jxt", count_callback, nullptr, nullptr};
        family = asset_request(s, &f);
    }, 1);
    AssetSystem *s = rig.system;
    ASSERT_EQ(asset_state(s, model), (u32)ASSET_STATE_READY) << log.text();
    ASSERT_EQ(asset_state(s, family), (u32)ASSET_STATE_READY) << log.text();
    // One call per request made here; the assets loaded as dependencies call nothing.
    EXPECT_EQ(g_callbacks.load(), 2);
    EXPECT_EQ(asset_state(s, s->catalog), (u32)ASSET_STATE_READY);
    // Both submeshes hold the one material asset.
    const u8 *mb = (const u8 *)asset_data(s, model);
    BlobPtr meshes;
    memcpy(&meshes, mb + 152, sizeof meshes);
    // Pointers in a blob count from their own field, so each step adds the field's position to the
    // stored offset: first to the mesh, then to its submeshes.
    const u8 *mesh = mb + 152 + meshes.offset;
    BlobPtr subs;
    memcpy(&subs, mesh + 8, sizeof subs);
    const u8 *sub = mesh + 8 + subs.offset;
    AssetHandle m0, m1;
    // The material path is at 8 in the submesh and its handle 16 bytes behind it; the second
    // submesh lies 120 bytes on.
    memcpy(&m0, sub + 8 + 16, 8);
    memcpy(&m1, sub + 120 + 8 + 16, 8);
    EXPECT_EQ(m0, m1);
    EXPECT_EQ(asset_state(s, m0), (u32)ASSET_STATE_READY);
    // One reference for each submesh and none from the test, which never requested the material
    // itself.
    EXPECT_EQ(asset_ref_count(s, m0), 2u);
    // Material -> texture -> KTX bytes.
    const u8 *material = (const u8 *)asset_data(s, m0);
    BlobPtr props;
    memcpy(&props, material + 160, sizeof props);
    AssetHandle texture;
    memcpy(&texture, material + 160 + props.offset + 28, 8);
    ASSERT_EQ(asset_state(s, texture), (u32)ASSET_STATE_READY);
    u32 size = 0;
    // The bytes come back unpacked: the same 76 that were wrapped in the frame.
    const u8 *ktx = asset_ref_bytes(s, (const BlobAssetRef *)((const u8 *)asset_data(s, texture) + 56), &size);
    std::vector<u8> want = test_ktx_bc1();
    ASSERT_EQ(size, want.size());
    EXPECT_EQ(memcmp(ktx, want.data(), size), 0);
    for (int i = 0; i < 3; i++) EXPECT_NE(handle_at(s, family, 64), 0u);

    // Releasing the model releases its material once per submesh reference.
    asset_release(s, model);
    EXPECT_EQ(asset_state(s, model), 0u);
    // The material was held by the two submeshes alone, so it goes with the model, and the texture
    // goes with the material.
    EXPECT_EQ(asset_state(s, m0), 0u);
    EXPECT_EQ(asset_state(s, texture), 0u);
}

TEST(AssetSystem, OnePathRequestedFromEveryLaneLoadsOnce) {
    AssetTestDir dir;
    dir.write("cooked/fonts/one.jxa", test_font_blob());
    AssetTestRig rig;
    rig.lanes = 4;
    std::atomic<u64> handles[4][25];
    test_run_lanes(4, [&](u32 lane) {
        // Lane 0 creates the system and the barrier that follows keeps the other lanes from
        // requesting before it exists.
        if (lane == 0) rig.system = asset_system_create(nullptr);
        lane_sync();
        for (int i = 0; i < 25; i++) {
            AssetRequest r{"fonts/one.jxa", nullptr, nullptr, nullptr};
            handles[lane][i] = asset_request(rig.system, &r).id;
        }
        // All requests are in before any lane starts the update, so the 100 of them meet an asset
        // that is not loaded yet.
        lane_sync();
        asset_system_update(rig.system);
    });
    AssetSystem *s = rig.system;
    AssetHandle h = {handles[0][0]};
    for (auto &lane : handles)
        for (auto &x : lane) EXPECT_EQ(x.load(), h.id);
    // Four lanes with 25 requests each; every request takes a reference, also when the asset
    // already exists.
    EXPECT_EQ(asset_ref_count(s, h), 100u);
    EXPECT_EQ(asset_state(s, h), (u32)ASSET_STATE_READY);
    // An asset already ready calls a new request's callback at once.
    g_callbacks = 0;
    // The lanes have ended, so the main thread takes on a lane context of its own for the direct
    // calls that follow.
    asset_test_single_lane();
    AssetRequest r{"fonts/one.jxa", count_callback, nullptr, nullptr};
    // This is reference 101, which is why the 100 releases below leave the asset ready and one
    // more frees it.
    EXPECT_EQ(asset_request(s, &r), h);
    EXPECT_EQ(g_callbacks.load(), 1);
    AssetRequest raw{"fonts/one.jxa", nullptr, nullptr, nullptr};
    EXPECT_NE(asset_request_ex(s, &raw, 1), h) << "raw and plain are two assets";
    for (int i = 0; i < 100; i++) asset_release(s, h);
    EXPECT_EQ(asset_state(s, h), (u32)ASSET_STATE_READY);
    asset_release(s, h);
    EXPECT_EQ(asset_state(s, h), 0u);
}

// Released between the loader job (which took the dependency references)
// and the dependency job: those references go back too.
TEST(AssetSystem, ReleaseWhileLoadingGivesBackDependencyReferences) {
    asset_test_single_lane();
    std::vector<u8> family = test_family_blob({"fonts/a.ttf"});
    std::vector<u8> font = test_font_blob();
    AssetSystemDesc desc{};
    AssetSystem *s = asset_system_create(&desc);
    asset_register_embedded(s, "cooked/fam.jxa", family.data(), (u32)family.size());
    asset_register_embedded(s, "cooked/fonts/a.jxa", font.data(), (u32)font.size());
    g_callbacks = 0;
    AssetRequest r{"cooked/fam.jxa", count_callback, nullptr, nullptr};
    AssetHandle fam = asset_request(s, &r);
    // The two halves of an update are run by hand, so that the release can be placed between them.
    asset_loader_job(s, 0);
    AssetRequest fr{"cooked/fonts/a.jxa", nullptr, nullptr, nullptr};
    AssetHandle f = asset_request(s, &fr);
    // One reference is the family's and one belongs to the request just made, which is there to
    // make the count visible.
    EXPECT_EQ(asset_ref_count(s, f), 2u) << "the family's result holds one reference";
    asset_release(s, fam);
    // The family was released with its dependencies still unresolved; this job has to notice that,
    // hand back the font's reference and skip the callback.
    asset_dependency_job(s, 1);
    EXPECT_EQ(asset_state(s, fam), 0u);
    EXPECT_EQ(asset_ref_count(s, f), 1u);
    EXPECT_EQ(g_callbacks.load(), 0);
    asset_release(s, f);
    EXPECT_EQ(asset_state(s, f), 0u);

    // Released while still queued: nothing loads, no callback.
    AssetHandle again = asset_request(s, &r);
    // The last reference goes before the loader job has taken the request off its queue, so both
    // jobs below must pass over it.
    asset_release(s, again);
    asset_loader_job(s, 0);
    asset_dependency_job(s, 1);
    EXPECT_EQ(asset_state(s, again), 0u);
    EXPECT_EQ(g_callbacks.load(), 0);
}

TEST(AssetSystem, FailuresEndOneAssetWithItsLine) {
    AssetTestDir dir;
    std::vector<u8> good = test_family_blob({"fonts/x.ttf"});
    // 55 bytes, one less than the header, so the length must be checked before any header field is
    // read.
    std::vector<u8> short_blob(good.begin(), good.begin() + 55);
    std::vector<u8> size_off = good;
    // The header's size field is at 8. Claiming 4 bytes more than the file holds leaves the rest
    // of the blob valid, so the size check alone can catch it.
    u64 claimed = good.size() + 4;
    memcpy(size_off.data() + 8, &claimed, 8);
    std::vector<u8> bad_offset = good;
    i32 far = 1 << 20;
    memcpy(bad_offset.data() + 64, &far, 4); // the styles array points outside
    std::vector<u8> bad_count = good;
    // Still a multiple of the 28-byte style, so what is wrong is that the array runs past the end
    // of the blob.
    u32 huge = 28 * 1000;
    memcpy(bad_count.data() + 68, &huge, 4);
    dir.write("cooked/short.jxa", short_blob);
    dir.write("cooked/size.jxa", size_off);
    dir.write("cooked/offset.jxa", bad_offset);
    dir.write("cooked/count.jxa", bad_count);
    // The first font loads and the second does not exist, which gives the "1/2 deps ready" and the
    // index dep[1] in the expected line.
    dir.write("cooked/needs_missing.jxa", test_family_blob({"fonts/ok.ttf", "fonts/missing.ttf"}));
    dir.write("cooked/fonts/ok.jxa", test_font_blob());
    std::vector<u8> bad_font = test_font_blob();
    // Glyphs are built with 52 bytes each; an array that claims 48 would be walked with the wrong
    // step.
    u32 glyph_size = 48; // the glyph array claims another element size
    memcpy(bad_font.data() + 100 + 8, &glyph_size, 4);
    dir.write("cooked/badfont.jxa", bad_font);
    std::vector<u8> bad_page = test_page_blob(4);
    u32 pixel_bytes = 1 << 20; // more pixels than the blob holds
    memcpy(bad_page.data() + 72 + 4, &pixel_bytes, 4);
    dir.write("cooked/badpage.jxa", bad_page);
    dir.write("cooked/badz.jxa", test_texture_blob("/badz", TEX_FORMAT_BC1));
    dir.write("cooked/badz_bc1.ktx", {1});
    // The first four bytes are a zstd frame's mark and the rest is no frame. The plain .ktx beside
    // it is readable, so the expected error shows that the .zst file is preferred and that its
    // failure is not covered up by falling back.
    dir.write("cooked/badz_bc1.ktx.zst", {0x28, 0xB5, 0x2F, 0xFD, 1, 2, 3});
    struct Case {
        const char *path;
        std::string line;
    } cases[] = {
        {"missing.jxa", "file read error for asset: cooked/missing.jxa"},
        {"short.jxa", "invalid asset: cooked/short.jxa. buffer len (55)< sizeof(BlobAssetHeader) (56)"},
        {"size.jxa", "invalid asset: cooked/size.jxa. size mismatch. got " + std::to_string(claimed) + " expected " +
                         std::to_string(good.size())},
        {"offset.jxa", "invalid asset: cooked/offset.jxa. damaged 'UIFontFamilyBlobAsset' blob"},
        {"count.jxa", "invalid asset: cooked/count.jxa. damaged 'UIFontFamilyBlobAsset' blob"},
        {"needs_missing.jxa", "dependency failed for asset 'cooked/needs_missing.jxa' (type='UIFontFamilyBlobAsset', "
                              "1/2 deps ready): dep[1]='cooked/fonts/missing.jxa' (type='<unknown>')"},
        {"badz.jxa", "zstd decode failed for asset: cooked/badz_bc1.ktx"},
        {"badfont.jxa", "invalid asset: cooked/badfont.jxa. damaged 'UIFontBlobAsset' blob"},
        {"badpage.jxa", "invalid asset: cooked/badpage.jxa. damaged 'UIFontPageBlobAsset' blob"},
    };
    AssetTestRig rig;
    rig.lanes = 2;
    std::vector<AssetHandle> handles;
    LogSince log;
    // All cases are requested before one update, so a broken asset must not keep the others from
    // reaching their own end. The handles keep the order of `cases`, which the loop below relies
    // on.
    rig.run(nullptr, [&](AssetSystem *s) {
        for (const Case &c : cases) {
            AssetRequest r{c.path, count_callback, nullptr, nullptr};
            handles.push_back(asset_request(s, &r));
        }
    }, 1);
    for (size_t i = 0; i < handles.size(); i++) {
        EXPECT_EQ(asset_state(rig.system, handles[i]), (u32)ASSET_STATE_FAILED) << cases[i].path;
        EXPECT_TRUE(log.has(cases[i].line)) << cases[i].line << "\n" << log.text();
    }
}

TEST(AssetSystem, DependencyCycleFailsInsteadOfWaitingForEver) {
    asset_test_single_lane();
    // Two shapes of cycle: a needs b and b needs a, while the third blob names itself.
    std::vector<u8> a = test_chunk_blob({"b.jxa"});
    std::vector<u8> b = test_chunk_blob({"a.jxa"});
    std::vector<u8> self = test_chunk_blob({"self.jxa"});
    AssetSystem *s = asset_system_create(nullptr);
    asset_register_embedded(s, "cooked/a.jxa", a.data(), (u32)a.size());
    asset_register_embedded(s, "cooked/b.jxa", b.data(), (u32)b.size());
    asset_register_embedded(s, "cooked/self.jxa", self.data(), (u32)self.size());
    LogSince log;
    AssetRequest ra{"a.jxa", nullptr, nullptr, nullptr};
    AssetRequest rs{"self.jxa", nullptr, nullptr, nullptr};
    AssetHandle ha = asset_request(s, &ra);
    AssetHandle hs = asset_request(s, &rs);
    // A fixed number of updates and not a wait until done, so that a cycle that never resolves
    // fails the test and does not hang it.
    for (int i = 0; i < 3; i++) asset_system_update(s);
    EXPECT_EQ(asset_state(s, ha), (u32)ASSET_STATE_FAILED);
    EXPECT_EQ(asset_state(s, hs), (u32)ASSET_STATE_FAILED);
    // The cycle may be noticed at a or at b; in the second case a fails because its dependency
    // did, so either line will do.
    EXPECT_TRUE(log.has("dependency cycle for asset 'cooked/a.jxa'") || log.has("dependency failed for asset 'cooked/a.jxa'"))
        << log.text();
    // The cycle gave its references back: releasing the request frees all.
    asset_release(s, ha);
    asset_release(s, hs);
    EXPECT_EQ(asset_state(s, ha), 0u);
    EXPECT_EQ(asset_state(s, hs), 0u);
    // Nobody requested b directly, so once a is released nothing may hold it any longer.
    EXPECT_EQ(asset_find_ready(s, "cooked/b.jxa").id, 0u);
    EXPECT_EQ(s->slots.count, 1u) << "only the catalog is left";
}

TEST(AssetSystem, EmbeddedBlobWinsOverTheFileOfTheSamePath) {
    AssetTestDir dir;
    TestBlob disk("UIFontFamilyBlobAsset", 80);
    disk.text(56, "disk");
    // The two blobs share one path and differ in their family name, which tells afterwards which
    // of them was loaded.
    dir.write("cooked/fam.jxa", disk.finish());
    TestBlob emb("UIFontFamilyBlobAsset", 80);
    emb.text(56, "embedded");
    std::vector<u8> bytes = emb.finish();
    AssetTestRig rig;
    rig.lanes = 2;
    // Declared outside the setup callback because the system goes on using the registered bytes
    // after that has returned.
    std::vector<u8> page = test_page_blob(4);
    AssetHandle h = {}, hp = {};
    rig.run(nullptr, [&](AssetSystem *s) {
        asset_register_embedded(s, "cooked/fam.jxa", bytes.data(), (u32)bytes.size());
        asset_register_embedded(s, "cooked/f.page000.jxa", page.data(), (u32)page.size());
        AssetRequest r{"fam.jxa", nullptr, nullptr, nullptr};
        h = asset_request(s, &r);
        // A compressed type: embedded bytes are used as they are.
        AssetRequest p{"f.page000.jxa", nullptr, "UIFontPageBlobAsset", nullptr};
        hp = asset_request(s, &p);
    }, 1);
    EXPECT_EQ(family_name(rig.system, h), "embedded");
    EXPECT_EQ(asset_state(rig.system, hp), (u32)ASSET_STATE_READY);
    // This lookup takes the short name as a request does and must arrive at the same handle.
    EXPECT_EQ(asset_find_ready_by_path(rig.system, "fam.jxa"), h);
    BlobAssetRef ref{};
    // A reference that was never bound gives no bytes, and the size pointer may be null.
    EXPECT_EQ(asset_ref_bytes(rig.system, &ref, nullptr), nullptr);
}

// Embedded blobs that nothing writes into (a glyph page, a font index) are
// handed over where they lie; a family, whose dependency handles are written
// into it, gets a copy of its own. Releasing them frees only the copy.
TEST(AssetSystem, EmbeddedBlobsThatAreOnlyReadAreUsedInPlace) {
    asset_test_single_lane();
    std::vector<u8> page = test_page_blob(64), font = test_font_blob(), family = test_family_blob({"fonts/a.ttf"});
    AssetSystemDesc desc{};
    AssetSystem *s = asset_system_create(&desc);
    asset_register_embedded(s, "cooked/f.page000.jxa", page.data(), (u32)page.size());
    asset_register_embedded(s, "cooked/fonts/a.jxa", font.data(), (u32)font.size());
    asset_register_embedded(s, "cooked/fam.jxa", family.data(), (u32)family.size());
    AssetRequest rp{"f.page000.jxa", nullptr, nullptr, nullptr}, rf{"fonts/a.jxa", nullptr, nullptr, nullptr},
        rm{"fam.jxa", nullptr, nullptr, nullptr};
    AssetHandle hp = asset_request(s, &rp), hf = asset_request(s, &rf), hm = asset_request(s, &rm);
    auto ready = [&](AssetHandle h) { return asset_state(s, h) == ASSET_STATE_READY; };
    // Runs updates until all three are ready, so the test does not depend on how many that takes.
    ASSERT_TRUE(wait_until([&] { return ready(hp) && ready(hf) && ready(hm); }, [&] { asset_system_update(s); }));
    EXPECT_EQ(asset_data(s, hp), (void *)page.data());
    EXPECT_EQ(asset_data(s, hf), (void *)font.data());
    const u8 *m = (const u8 *)asset_data(s, hm);
    // Compared with the whole range and not just the first byte, so that an address anywhere
    // inside the vector also counts as used in place.
    EXPECT_TRUE(m < family.data() || m >= family.data() + family.size()) << "the family was copied";
    // Taken before the releases, to show that freeing an asset that lies in the test's memory
    // writes nothing into it.
    std::vector<u8> before = page;
    for (AssetHandle h : {hm, hf, hp}) asset_release(s, h);
    for (AssetHandle h : {hm, hf, hp}) EXPECT_EQ(asset_state(s, h), 0u);
    EXPECT_EQ(page, before) << "the embedded bytes are untouched";
    // Loaded again after the release, still in place.
    hp = asset_request(s, &rp);
    ASSERT_TRUE(wait_until([&] { return ready(hp); }, [&] { asset_system_update(s); }));
    EXPECT_EQ(asset_data(s, hp), (void *)page.data());
}

TEST(AssetSystem, ManyAssetsGrowTheSlotsAndTheMap) {
    asset_test_single_lane();
    std::vector<u8> font = test_font_blob();
    AssetSystemDesc desc{};
    desc.reads_per_lane = 64;
    AssetSystem *s = asset_system_create(&desc);
    std::vector<std::string> paths;
    // The list is complete before any c_str() is taken from it; growing it later could move the
    // strings and leave those pointers dangling.
    for (int i = 0; i < 2100; i++) paths.push_back("cooked/f" + std::to_string(i) + ".jxa");
    // The same font bytes serve every path, which works because a font index is read in place and
    // never written.
    for (auto &p : paths) asset_register_embedded(s, p.c_str(), font.data(), (u32)font.size());
    std::vector<AssetHandle> hs;
    for (auto &p : paths) {
        AssetRequest r{p.c_str(), nullptr, nullptr, nullptr};
        hs.push_back(asset_request(s, &r));
    }
    // The 2100 assets and the catalog are more than half of 4096, and the map is expected at the
    // next power of two.
    EXPECT_EQ(s->map_mask + 1, 8192u);
    // The number of assets is far above the 64 reads set per lane, and still one update has to
    // finish them all.
    asset_system_update(s);
    for (size_t i = 0; i < hs.size(); i++) ASSERT_EQ(asset_state(s, hs[i]), (u32)ASSET_STATE_READY) << i;
    for (size_t i = 0; i < hs.size(); i += 2) asset_release(s, hs[i]);
    // Removing every second entry must not hide the ones that are left, each of which still has to
    // be found under its path with its old handle.
    for (size_t i = 1; i < hs.size(); i += 2) EXPECT_EQ(asset_find_ready(s, paths[i].c_str()), hs[i]);
}

TEST(AssetSystem, ATextureReachesTheGpuFromItsKtxFile) {
    // One device per process, made on first use.
    static bool have_device = [] {
        GpuInitDesc gd{};
        gd.upload_ring_size = JX_MIB(1);
        return gpu_device_init(&gd) != nullptr;
    }();
    // A machine without a device skips the test, since nothing after this can work without one.
    if (!have_device) GTEST_SKIP() << "no Vulkan device on this machine";
    asset_test_single_lane();
    std::vector<u8> tex = test_texture_blob("/tolvar_backdrop", TEX_FORMAT_BC1);
    std::vector<u8> ktx = test_ktx_bc1();
    AssetSystem *s = asset_system_create(nullptr);
    // The request for the .png maps to this .jxa, and the blob's "/tolvar_backdrop" with format
    // BC1 leads on to the .ktx registered next. Neither file is on disk.
    asset_register_embedded(s, "cooked/tolvar_backdrop.jxa", tex.data(), (u32)tex.size());
    asset_register_embedded(s, "cooked/tolvar_backdrop_bc1.ktx", ktx.data(), (u32)ktx.size());
    AssetRequest r{"tolvar_backdrop.png", nullptr, nullptr, nullptr};
    AssetHandle h = asset_request(s, &r);
    asset_system_update(s);
    ASSERT_EQ(asset_state(s, h), (u32)ASSET_STATE_READY);
    gpu_begin_frame();
    // Made between the beginning and the end of a frame; the upload may finish some frames later.
    GpuTexture t = texture_asset_make_gpu_texture(s, h);
    gpu_end_frame();
    ASSERT_NE(t.id, 0u);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Empty frames keep the upload moving. The limit of 60 seconds ends the wait, and the check
    // that follows then reports the failure.
    while (!gpu_texture_ready(t) && std::chrono::steady_clock::now() < deadline) {
        gpu_begin_frame();
        gpu_end_frame();
    }
    EXPECT_TRUE(gpu_texture_ready(t));
    gpu_destroy_texture(t);
}

namespace {

// Python's static file server on a free loopback port, serving `root`.
struct FileServer {
    pid_t pid = -1;
    int port = 0;
    // Starts the server on port 0, so that the system picks a free one, and learns the number from
    // the line the server prints into `log`. Returns false when python3 cannot be started or no
    // port shows up within 60 seconds.
    bool start(const std::string &root, const std::string &log) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // "-u" turns off output buffering; otherwise the line with the port could stay in the
        // server's buffer while this waits for it.
        std::vector<std::string> args = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                         "--directory", root};
        std::vector<char *> argv;
        // The pointers lead into `args`, which must stay unchanged until the spawn has returned.
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (port == 0 && std::chrono::steady_clock::now() < deadline) {
            usleep(10000);
            // Opened afresh on each round, because the file may not exist yet or may have grown
            // since the last look.
            FILE *f = fopen(log.c_str(), "r");
            char line[256];
            while (f && fgets(line, sizeof line, f)) {
                const char *at = strstr(line, " port ");
                // The number follows the six characters of " port ", and atoi stops at the first
                // character that is no digit.
                if (at) port = atoi(at + 6);
            }
            if (f) fclose(f);
        }
        return port != 0;
    }
    ~FileServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Collects the ended child, so that no zombie process is left behind.
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

TEST(AssetSystem, BaseUrlFetchesWhatIsNotOnDiskAndKeepsACopy) {
    TempDir served;
    AssetTestDir dir;
    auto put = [](const std::string &path, const std::vector<u8> &bytes) {
        std::string cmd = "mkdir -p \"$(dirname '" + path + "')\"";
        if (system(cmd.c_str()) != 0) abort();
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    };
    TestBlob remote("UIFontFamilyBlobAsset", 80);
    remote.text(56, "remote");
    std::vector<u8> remote_bytes = remote.finish();
    put(served.join("cooked/fam.jxa"), remote_bytes);
    TestBlob local("UIFontFamilyBlobAsset", 80);
    local.text(56, "local");
    // The served copy says "remote" and the one on disk "local", so the name shows where the asset
    // was read from.
    put(served.join("cooked/here.jxa"), remote_bytes);
    dir.write("cooked/here.jxa", local.finish());

    FileServer server;
    if (!server.start(served.path, served.join("server.log"))) GTEST_SKIP() << "no python3 file server";
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
    AssetSystemDesc desc{};
    desc.base_url = url.c_str();
    desc.no_default_types = 0;
    asset_test_single_lane();
    AssetSystem *s = asset_system_create(&desc);
    LogSince log;
    AssetRequest a{"fam.jxa", nullptr, nullptr, nullptr};
    // With a base URL set, an assets/ path is turned into its cooked/ path, so this finds the
    // local file at cooked/here.jxa.
    AssetRequest b{"assets/here.jxa", nullptr, nullptr, nullptr};
    AssetRequest c{"absent.jxa", nullptr, nullptr, nullptr};
    AssetHandle ha = asset_request(s, &a), hb = asset_request(s, &b), hc = asset_request(s, &c);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        asset_system_update(s);
        // Failed states compare as not below ready, so this ends on success and on failure alike.
        if (asset_state(s, ha) >= ASSET_STATE_READY && asset_state(s, hc) >= ASSET_STATE_READY) break;
        usleep(2000);
    }
    EXPECT_EQ(family_name(s, ha), "remote");
    EXPECT_EQ(family_name(s, hb), "local") << "a file present on disk is read from disk";
    EXPECT_EQ(asset_state(s, hc), (u32)ASSET_STATE_FAILED);
    EXPECT_TRUE(log.has("http load failed for asset: cooked/absent.jxa")) << log.text();
    // The relative path leads into the test's working folder, where this file did not exist before
    // the download.
    FILE *copy = fopen("cooked/fam.jxa", "rb");
    ASSERT_NE(copy, nullptr) << "the download is kept at its path";
    // One byte more than expected, so that a kept file that is too long is noticed as well as one
    // that is too short.
    std::vector<u8> kept(remote_bytes.size() + 1);
    EXPECT_EQ(fread(kept.data(), 1, kept.size(), copy), remote_bytes.size());
    fclose(copy);
}

namespace {
struct GateRelease {
    AssetSystem *system;
    AssetHandle handle;
    std::atomic<int> calls{0};
};
// The gate function is installed without a context pointer, so it reaches the test's data through
// this global.
GateRelease *g_gate;
void release_in_flight(void *) {
    // The gate may be called more than once, but the test owns a single reference: just the first
    // call releases it, the others are counted.
    if (g_gate->calls.fetch_add(1) == 0) asset_release(g_gate->system, g_gate->handle);
}
} // namespace

// Released while its file read is in flight: the read completes, its bytes go
// back to the lane's heap, and no callback runs.
TEST(AssetSystem, ReleaseWhileTheFileReadIsInFlight) {
    AssetTestDir dir;
    // The font name repeated 200 times makes the file larger than the other families here.
    dir.write("cooked/big.jxa", test_family_blob(std::vector<std::string>(200, "fonts/x.ttf")));
    asset_test_single_lane();
    AssetSystemDesc desc{};
    // Without the default types the family has no dependency step, so its font names start no
    // loads of their own.
    desc.no_default_types = 1;
    AssetSystem *s = asset_system_create(&desc);
    // Measured after the system is created and before the request, so that the comparison at the
    // end covers just what this load took from the lane's heap.
    u64 used_before = s->lanes[0].heap.allocator.used(s->lanes[0].heap.allocator.context);
    g_callbacks = 0;
    AssetRequest r{"big.jxa", count_callback, nullptr, nullptr};
    GateRelease gate{s, asset_request(s, &r)};
    g_gate = &gate;
    os_read_test_reader_gate(release_in_flight, nullptr);
    asset_system_update(s);
    // Removed before `gate` goes out of scope, and so that reads in later tests are not caught by
    // it.
    os_read_test_reader_gate(nullptr, nullptr);
    // At least one call proves that the release really happened during a read; without it the
    // checks below would show nothing.
    EXPECT_GE(gate.calls.load(), 1);
    EXPECT_EQ(asset_state(s, gate.handle), 0u);
    EXPECT_EQ(g_callbacks.load(), 0);
    // The read's buffer was taken from this heap, so equal use means it was returned even though
    // the asset had gone in the meantime.
    EXPECT_EQ(s->lanes[0].heap.allocator.used(s->lanes[0].heap.allocator.context), used_before);
}
