// The UI's font layer: the tables of loaded fonts and font families, the
// default-font list, the glyph-page budget and the retire list of page
// textures. The record lives inside the UISystem; the UI calls the set-up and
// per-frame entry points below.
#pragma once
#include "lib/handle_array.h"
#include "lib/memory.h"

struct UISystem;
struct UIInitDesc;

typedef u64 UIFontHandle;
typedef u64 UIFamilyHandle;

constexpr u32 UI_DEFAULT_FONT_LIST_MAX = 8;
constexpr u32 UI_FONT_CACHE_DIR_SIZE = 512;

// A page texture waiting until the GPU no longer reads it (20 bytes packed).
#pragma pack(push, 1)
struct UIFontPageRetire {
    u64 texture;          // GpuTexture
    u64 page;             // AssetHandle of the page
    u32 destroy_frame;    // UI frame from which it may be destroyed
};
#pragma pack(pop)

struct UIFontLayer {
    HandleArray fonts;            // font slots, fixed capacity
    Arena *fonts_arena;           // "ui: fonts"
    Allocator fonts_allocator;
    HandleArray families;         // family slots, fixed capacity
    Arena *families_arena;        // "ui: font families"
    Allocator families_allocator;

    // The last pushed pair is the default font.
    UIFamilyHandle default_families[UI_DEFAULT_FONT_LIST_MAX];
    u32 default_family_count;
    u32 default_styles[UI_DEFAULT_FONT_LIST_MAX];
    u32 default_style_count;

    UIFamilyHandle os_system_family; // "os-system", made on first need
    b32 os_system_family_made;
    UIFontHandle default_font;

    char cache_dir[UI_FONT_CACHE_DIR_SIZE]; // empty: no cache

    u32 page_budget;              // bytes; 0 means 24 MiB
    u32 page_bytes;               // resident page bytes

    UIFontPageRetire *retire;     // "ui: font page retire"
    u32 retire_count;
    u32 retire_capacity;
    Arena *retire_arena;
    Allocator retire_allocator;
};

// Set-up, called by ui_create (capacity 0 means 32).
void ui_fonts_init(UISystem *ui, u32 capacity);
void ui_families_init(UISystem *ui, u32 capacity);
// Once a frame on lane 0 inside ui_begin_frame, after the frame number moved.
void ui_font_pages_update(UISystem *ui);

// Default font loading used by ui_create.
UIFontHandle ui_load_font(UISystem *ui, const char *path);
