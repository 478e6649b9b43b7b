// The hub's built-in files, cooked at build time by jxcook and linked into
// the program as data (library jx_builtin_assets), in the order the hub
// registers them with the asset system.
#pragma once
#include "lib/base.h"

struct BuiltinAssetFile {
    const char *path; // "cooked/..."
    const u8 *bytes;  // 64-byte aligned
    u64 size;
};

constexpr u32 BUILTIN_ASSET_COUNT = 50;
extern "C" const BuiltinAssetFile jx_builtin_assets[BUILTIN_ASSET_COUNT];
