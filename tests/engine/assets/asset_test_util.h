// Helpers for the asset system's tests: lanes with contexts, blob fixtures
// built with the project's BlobBuilder, and a working folder of files.
#pragma once
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/assets/asset_loaders.h"
#include "engine/assets/assets_internal.h"
#include "support/test_util.h"

// Every lane: `updates` updates, with `between` on lane 0 before each
// (between all lanes' barriers). Lane 0 makes the system first.
struct AssetTestRig {
    AssetSystem *system = nullptr;
    u32 lanes = 1;
    void run(const AssetSystemDesc *desc, const std::function<void(AssetSystem *)> &setup, u32 updates,
             const std::function<void(AssetSystem *, u32)> &between = nullptr);
};

// The calling thread as lane 0 of a one-lane group (for direct calls).
void asset_test_single_lane();

// A blob under construction: the root record, then whatever it points at.
struct TestBlob {
    Arena *arena;
    BlobBuilder b;
    u8 *root;
    TestBlob(const char *type_name, u32 root_size);
    ~TestBlob();
    void text(u32 field_offset, const char *text) { text_at(root + field_offset, text); }
    void text_at(u8 *field, const char *text);
    u8 *array(u32 field_offset, u32 count, u32 elem_size, const char *elem_type) {
        return array_at(root + field_offset, count, elem_size, elem_type);
    }
    u8 *array_at(u8 *field, u32 count, u32 elem_size, const char *elem_type);
    void header_deps(const std::vector<std::string> &paths);
    std::vector<u8> finish();
    const char *type_name;
};

// Working folder: a fresh temporary folder the process changes into.
struct AssetTestDir {
    TempDir dir;
    std::string old;
    AssetTestDir();
    ~AssetTestDir();
    void write(const std::string &path, const std::vector<u8> &bytes);
};

std::vector<u8> test_texture_blob(const char *image, u32 format);
std::vector<u8> test_family_blob(const std::vector<std::string> &fonts);
std::vector<u8> test_plain_blob(const char *type_name);
// A font index with two glyphs and one page path.
std::vector<u8> test_font_blob();
// A glyph page of `side` x `side` RGBA8 pixels.
std::vector<u8> test_page_blob(u32 side);
std::vector<u8> test_chunk_blob(const std::vector<std::string> &deps);
// A KTX 1 file of one 4x4 BC1 block.
std::vector<u8> test_ktx_bc1();
