/*
 * Builds asset blobs in memory and drives the asset system from one or more test lanes. A fixture
 * allocates its root record first, hangs strings and arrays on it by byte offset, and then
 * finish() fills the header and copies the bytes out, so the result outlives the builder's arena.
 * The blob functions lower down are short runs of that sequence, and their record sizes and
 * offsets must agree with the engine's blob layouts.
 */
#include "asset_test_util.h"

#include <string.h>
#include <sys/stat.h>

#include "lib/lanes.h"
#include "lib/thread_context.h"

void asset_test_single_lane() {
    // Static, so the barrier's address stays valid after the return for as long as the thread's
    // context refers to it.
    static LaneBarrier group;
    tctx_set_current(test_lane_context(0, 1, &group));
}

void AssetTestRig::run(const AssetSystemDesc *desc, const std::function<void(AssetSystem *)> &setup, u32 updates,
                       const std::function<void(AssetSystem *, u32)> &between) {
    test_run_lanes(lanes, [&](u32 lane) {
        if (lane == 0) {
            system = asset_system_create(desc);
            if (setup) setup(system);
        }
        // No lane may read `system` before lane 0 has stored it and finished `setup`.
        lane_sync();
        for (u32 u = 0; u < updates; u++) {
            if (lane == 0 && between) between(system, u);
            lane_sync();
            asset_system_update(system);
        }
        lane_sync();
    });
}

TestBlob::TestBlob(const char *name, u32 root_size) : type_name(name) {
    arena = ARENA_CREATE(JX_MIB(64), 0);
    blob_builder_begin(&b, arena, 0);
    // The root must be the first allocation: field offsets are used as offsets from the start of
    // the finished blob.
    root = (u8 *)blob_builder_alloc(&b, root_size, 16);
}

TestBlob::~TestBlob() {
    blob_builder_end(&b);
    arena_destroy(arena);
}

void TestBlob::text_at(u8 *field, const char *t) { blob_builder_string(&b, (StringBlob *)field, t, (u32)strlen(t)); }

u8 *TestBlob::array_at(u8 *field, u32 count, u32 elem_size, const char *elem_type) {
    return (u8 *)blob_builder_array(&b, (BlobPtr *)field, count, elem_size, 8, reflect_typehash(elem_type));
}

void TestBlob::header_deps(const std::vector<std::string> &paths) {
    u8 *items = array(offsetof(BlobAssetHeader, dependencies), (u32)paths.size(), 8, "StringBlob");
    for (size_t i = 0; i < paths.size(); i++) text_at(items + i * 8, paths[i].c_str());
}

std::vector<u8> TestBlob::finish() {
    // The header records the total size, so nothing may be added to the blob after this point.
    u32 size = blob_builder_size(&b);
    blob_asset_header_fill((BlobAssetHeader *)root, size, reflect_typehash(type_name));
    std::vector<u8> out(size, 0);
    blob_builder_finish_into(&b, out.data());
    return out;
}

AssetTestDir::AssetTestDir() {
    char buf[4096];
    old = getcwd(buf, sizeof buf) ? buf : ".";
    if (chdir(dir.path.c_str()) != 0) abort();
}

AssetTestDir::~AssetTestDir() {
    // Runs before the member `dir` is destroyed, so the process has already left the temporary
    // folder.
    if (chdir(old.c_str()) != 0) abort();
}

void AssetTestDir::write(const std::string &path, const std::vector<u8> &bytes) {
    std::string full = dir.join(path.c_str());
    // Makes each parent in turn, for "cooked/fonts/a.jxa" first cooked, then cooked/fonts; a
    // folder that exists already just makes mkdir fail, which is ignored.
    for (size_t i = dir.path.size() + 1; i < full.size(); i++) {
        if (full[i] != '/') continue;
        ::mkdir(full.substr(0, i).c_str(), 0755);
    }
    FILE *f = fopen(full.c_str(), "wb");
    if (!f) abort();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::vector<u8> test_texture_blob(const char *image, u32 format) {
    TestBlob t("TextureBlobAsset", 112);
    // The reference begins at 56, right behind the header; its handle slot at 72 stays zero.
    t.text(56, image);
    memcpy(t.root + 80, &format, 4);
    return t.finish();
}

std::vector<u8> test_family_blob(const std::vector<std::string> &fonts) {
    TestBlob t("UIFontFamilyBlobAsset", 80);
    t.text(56, "family");
    u8 *styles = t.array(64, (u32)fonts.size(), 28, "FontStyleEntry");
    for (size_t i = 0; i < fonts.size(); i++) t.text_at(styles + i * 28 + 4, fonts[i].c_str());
    return t.finish();
}

std::vector<u8> test_plain_blob(const char *type_name) {
    TestBlob t(type_name, 56);
    return t.finish();
}

std::vector<u8> test_font_blob() {
    TestBlob t("UIFontBlobAsset", 192);
    u8 *glyphs = t.array(100, 2, 52, "MsdfGlyph");
    u32 codepoints[2] = {'A', 'B'};
    for (int i = 0; i < 2; i++) memcpy(glyphs + i * 52, &codepoints[i], 4);
    u8 *pages = t.array(172, 1, 8, "StringBlob");
    t.text_at(pages, "cooked/fonts/f.page000.jxa");
    return t.finish();
}

std::vector<u8> test_page_blob(u32 side) {
    TestBlob t("UIFontPageBlobAsset", 88);
    memcpy(t.root + 60, &side, 4);
    memcpy(t.root + 64, &side, 4);
    t.array(72, side * side * 4, 1, "u8");
    return t.finish();
}

std::vector<u8> test_chunk_blob(const std::vector<std::string> &deps) {
    TestBlob t("EntityChunkBlobAsset", 112);
    t.header_deps(deps);
    return t.finish();
}

std::vector<u8> test_ktx_bc1() {
    std::vector<u8> f = {0xAB, 'K', 'T', 'X', ' ', '1', '1', 0xBB, '\r', '\n', 0x1A, '\n'};
    auto u32le = [&](u32 v) {
        for (int i = 0; i < 4; i++) f.push_back((u8)(v >> (8 * i)));
    };
    const u32 fields[] = {0x04030201, 0, 1, 0, 0x83F1, 0x1908, 4, 4, 0, 0, 1, 1, 0};
    for (u32 v : fields) u32le(v);
    // The length of the image data, then that one block as bytes 0x00, 0x11 up to 0x77; the whole
    // file is 76 bytes.
    u32le(8);
    for (int i = 0; i < 8; i++) f.push_back((u8)(0x11 * i));
    return f;
}
