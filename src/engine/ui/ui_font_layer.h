// The UI's font layer: the tables of loaded fonts and font families, the
// default-font list, the glyph-page budget and the retire list of page
// textures. The record lives inside the UISystem; the UI calls the set-up and
// per-frame entry points below.
#pragma once
#include "engine/assets/assets.h"
#include "engine/font/font_index.h"
#include "engine/gpu/gpu.h"
#include "lib/handle_array.h"
#include "lib/memory.h"

struct UISystem;
struct UIInitDesc;
struct FontRuntime;
struct OsFont;
struct AssetLoadedEvent;
struct UIFontFinder;

// Handles of the font and family tables: slot index in the low 32 bits,
// generation in the high 32 bits; {} (id 0) is none. Records of their own,
// so that a font cannot pass as a family.
struct UIFontHandle {
    u64 id;
    friend bool operator==(UIFontHandle, UIFontHandle) = default;
};
struct UIFamilyHandle {
    u64 id;
    friend bool operator==(UIFamilyHandle, UIFamilyHandle) = default;
};

// A text element's 16-bit font reference: bit 15 set: a family (slot in
// bits 9-14, 63 = the default family), weight / 100 in bits 0-3, italic bit
// 4, width class bits 5-8; clear: a font slot, 0 = the default font.
typedef u16 UIFontId;

constexpr u32 UI_DEFAULT_FONT_LIST_MAX = 8;
constexpr u32 UI_FONT_CACHE_DIR_SIZE = 512;
constexpr u32 UI_FAMILY_STYLES_MAX = 16;
constexpr u32 UI_FONT_FALLBACKS_MAX = 8;
constexpr u32 UI_FAMILY_NAME_SIZE = 64;
// Characters no installed font covers, remembered so they are not looked for
// again; they draw as the replacement character.
constexpr u32 UI_FONT_UNCOVERED_MAX = 256;
// Style value: weight in bits 0-15 (0 = 400), italic bits 16-23, width
// class bits 24-31 (0 = 5, normal).
constexpr u32 UI_STYLE_DEFAULT = 0x05000190;

inline u32 ui_style_value(u32 weight, u32 italic, u32 width) { return weight | italic << 16 | width << 24; }

// One loaded font; never removed, so its position is its slot index.
struct UIFontSlot {
    const char *path;       // cooked index path as given to ui_load_font, else null
    UIFontBlobAsset *index; // null until delivered
    UIFontPageState *pages; // cooked fonts
    u32 page_count;
    b32 pages_created;
    FontRuntime *runtime; // fonts built at run time
    u64 tag;              // the font file's hash for OS fonts
};

struct UIFontFallback {
    UIFontHandle font;
    u8 candidate;
};

struct UIFontStyleEntry {
    u16 weight; // 0 = 400
    u8 italic;
    u8 width;        // 0 = 5
    AssetHandle font_asset; // of the cooked index; {} for OS families
    UIFontHandle font; // filled on first use
    u32 fallback_count;
    UIFontFallback fallbacks[UI_FONT_FALLBACKS_MAX];
    u8 next_candidate;
};

struct UIFamilySlot {
    char name[UI_FAMILY_NAME_SIZE];
    u32 style_count;
    UIFontStyleEntry styles[UI_FAMILY_STYLES_MAX];
    AssetHandle asset; // of the cooked family
    b32 os_backed;
    const char *os_family;    // null: the system UI font
    const char *cache_folder; // null: the UI system's folder
};

// What a font reference comes to.
struct UIResolvedFont {
    UIFontSlot *font;
    u32 font_slot;
    UIFamilySlot *family; // null for the font form
    UIFamilyHandle family_handle;
    UIFontStyleEntry *style;
};

// A page texture waiting until the GPU no longer reads it (20 bytes packed).
#pragma pack(push, 1)
struct UIFontPageRetire {
    GpuTexture texture;
    AssetHandle page;
    u32 destroy_frame;    // UI frame from which it may be destroyed
};
#pragma pack(pop)

struct UIFontLayer {
    HandleArray fonts;            // font slots, fixed capacity
    Arena *fonts_arena;           // "ui: fonts"
    Allocator fonts_allocator;
    // The runtimes lane 0 listed at the start of the tick, as many as the
    // font table holds: every lane generates glyphs for exactly these.
    FontRuntime **tick_runtimes;
    u32 tick_runtime_count;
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
    b32 layout_only;              // no glyph page is loaded; a font is ready with its index
    u32 page_bytes;               // resident page bytes

    UIFontPageRetire *retire;     // "ui: font page retire"
    u32 retire_count;
    u32 retire_capacity;
    Arena *retire_arena;
    Allocator retire_allocator;

    UIFontFinder *finder; // opens fonts for missing characters off the frame; made on first need
    b32 os_system_unavailable; // the system UI font could not be opened off the frame
    u32 uncovered[UI_FONT_UNCOVERED_MAX];
    u32 uncovered_count;
};

// Set-up, called by ui_create (capacity 0 means 32).
void ui_fonts_init(UISystem *ui, u32 capacity);
void ui_families_init(UISystem *ui, u32 capacity);
// Once a frame on lane 0 inside ui_begin_frame, after the frame number moved.
void ui_font_pages_update(UISystem *ui);

// ---- loading (lane 0) ----
// The default font ui_create loads: the cooked font at `path` when given,
// else the system UI font built at run time, else (when that cannot be
// opened and there is an asset system) the cooked Inter Regular.
UIFontHandle ui_fonts_load_default(UISystem *ui, const char *path);
UIFontHandle ui_load_font(UISystem *ui, const char *path);
UIFamilyHandle ui_load_family(UISystem *ui, const char *path);
UIFontHandle ui_load_font_runtime(UISystem *ui, const u8 *bytes, u32 size, const char *cache_folder, u64 cache_key);
UIFontHandle ui_load_font_runtime_os(UISystem *ui, const OsFont *font, const char *cache_folder, u64 cache_key);
// A runtime font over an installed font, keyed and tagged by its file's hash.
UIFontHandle ui_load_font_os_object(UISystem *ui, const OsFont *font, const char *cache_folder);
// A family of installed fonts; a null name is the system UI font ("os-system").
UIFamilyHandle ui_family_create_os(UISystem *ui, const char *os_family, const char *cache_folder);
void ui_push_fallback_font(UISystem *ui, UIFamilyHandle family, u32 style);
// The system UI font's family ("os-system"), made on first need.
UIFamilyHandle ui_os_system_family(UISystem *ui);

// ---- queries ----
UIFontStyleEntry *ui_family_pick_style(UISystem *ui, UIFamilySlot *family, u32 style);
const UIFontStyleEntry *ui_family_best_style(const UIFamilySlot *family, u32 style);
UIFontHandle ui_family_font(UISystem *ui, UIFamilyHandle family, u32 style);
// A handle below 2^32 means the default font.
UIFontSlot *ui_font_get(UISystem *ui, UIFontHandle font);
UIResolvedFont ui_font_resolve(UISystem *ui, UIFontId id);
// 1 once the font can lay text out (its index is in); its glyph pages load
// when text first draws from them.
b32 ui_font_is_ready(UISystem *ui, UIFontHandle font);
b32 ui_family_is_ready(UISystem *ui, UIFamilyHandle family, u32 style);
// A glyph for a code point the resolved style's font lacks, from its
// fallback fonts; the font's slot in *font_slot. When they are exhausted,
// the installed fonts that cover the character are looked for off the frame
// (null until one arrives, a frame or two later); a character no installed
// font covers gets the replacement character's glyph. Null while looking,
// and when not even a replacement glyph exists.
const MsdfGlyph *ui_font_fallback_open(UISystem *ui, const UIResolvedFont *font, u32 codepoint, u32 *font_slot);
// Opens candidate `candidate` of the run's family fallback order for the
// run's style: UI_FALLBACK_OPENED with the font in `out`, UI_FALLBACK_SKIP,
// or UI_FALLBACK_WAIT while the candidate family is still loading (the
// system UI font in a style not opened yet is opened off the frame).
enum : u32 { UI_FALLBACK_OPENED = 0, UI_FALLBACK_SKIP = 1, UI_FALLBACK_WAIT = 2 };
u32 ui_font_fallback_candidate(UISystem *ui, const UIResolvedFont *font, u32 candidate, UIFontHandle *out);
// 1 when the style's font or one of its fallback fonts is `font`, or carries
// `identity` (a font file's hash; 0 matches no identity).
b32 ui_font_known(UISystem *ui, const UIFontStyleEntry *style, UIFontHandle font, u64 identity);

// ---- per frame ----
// Every application lane, every frame, before lane 0 builds the UI; the
// lanes meet at its start and at its end.
void ui_fonts_tick(UISystem *ui);
// Lane 0, outside the layout: takes a font the finder opened for a missing
// character into the style that asked for it, and has the layout measure
// text again (ui_font_pages_update calls it every frame).
void ui_font_fallback_collect(UISystem *ui);
// 1 when no glyph waits to be made or placed, no glyph page is wanted or
// loading, no page texture waits
// to be retired, no font for a missing character is being opened and every
// font's cache file is written: ticks would change nothing.
b32 ui_fonts_idle(UISystem *ui);
void ui_font_request_page(UISystem *ui, UIFontSlot *font, u32 page);
void ui_font_pages_trim(UISystem *ui);

// ---- cooked indexes and pages ----
void ui_font_init_pages(UISystem *ui, UIFontSlot *font);
GpuTexture ui_font_page_texture_create(const UIFontPageBlobAsset *page);
void ui_on_font_loaded(const AssetLoadedEvent *event);
void ui_on_font_page_loaded(const AssetLoadedEvent *event);
void ui_on_family_loaded(const AssetLoadedEvent *event);
