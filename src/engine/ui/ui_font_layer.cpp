/*
 * Keeps a UI's fonts and font families in two handle tables and turns a font id or a family and
 * style into a slot whose index can be searched for glyphs. Slots come from cooked assets, filled
 * in later by load callbacks, or from font runtimes built from bytes or a system font. A character
 * the run's font lacks goes through the style's opened fallbacks, then the system family, then a
 * search off the frame whose result a later frame collects. Once a frame, ui_fonts_tick generates
 * runtime glyphs on the lanes, while ui_font_pages_update collects, uploads, requests and evicts
 * pages. Table entries and style entries are handed out by address to loads and searches, so they
 * must stay where they are.
 */
#include "engine/ui/ui_font_layer.h"

#include <string.h>

#include "engine/assets/assets.h"
#include "engine/font/font_runtime.h"
#include "engine/font/ui_font_finder.h"
#include "engine/ui/layout/flow.h"
#include "engine/ui/ui_system.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_fonts.h"

// Table size used for fonts and for families when the caller passes 0.
static const u32 UI_FONT_TABLE_DEFAULT = 32;
// 24 MiB of glyph page textures, used when page_budget is 0; pinned pages are not counted in it.
static const u32 UI_FONT_BUDGET_DEFAULT = 24u << 20;
// Frames between evicting a page and destroying its texture: evicted in frame 14, it goes at the
// first sweep in frame 17 or later.
static const u32 UI_FONT_RETIRE_DELAY = 3;
// A page last used in frame 10 can be evicted from frame 14 on, since 10 + 3 must be below the
// current frame.
static const u32 UI_FONT_TRIM_GRACE = 3;

// ---- set-up ----

static u32 ui__font_capacity(u32 capacity) { return capacity ? capacity : UI_FONT_TABLE_DEFAULT; }

// Must run before a font is loaded. One arena holds both the slot table and the list of runtimes
// for the tick, with room for one pointer per slot, so listing every slot of a full table still
// fits.
void ui_fonts_init(UISystem *ui, u32 capacity) {
    UIFontLayer *l = &ui->fonts;
    u32 cap = ui__font_capacity(capacity);
    u64 tick_list_bytes = (u64)cap * sizeof(FontRuntime *);
    l->fonts_arena =
        ARENA_CREATE(handle_array_bytes(cap, sizeof(UIFontSlot)) + tick_list_bytes + JX_KIB(64), JX_KIB(64));
    arena_set_name(l->fonts_arena, "ui: fonts");
    l->fonts_allocator = allocator_arena(l->fonts_arena);
    handle_array_init(&l->fonts, sizeof(UIFontSlot), cap, cap, &l->fonts_allocator);
    l->tick_runtimes = alloc_array<FontRuntime *>(l->fonts_allocator, cap);
    l->tick_runtime_count = 0;
    // The retire list has its own arena because it grows by allocating a new array and leaving the
    // old one behind.
    l->retire_arena = ARENA_CREATE(JX_KIB(16), JX_KIB(16));
    arena_set_name(l->retire_arena, "ui: font page retire");
    l->retire_allocator = allocator_arena(l->retire_arena);
    l->retire_capacity = 16;
    l->retire = alloc_array<UIFontPageRetire>(l->retire_allocator, l->retire_capacity);
}

// The same shape as ui_fonts_init for families, which have an arena of their own. A family slot
// holds its style entries inline, and with them their fallback lists, so this table's memory
// covers those too.
void ui_families_init(UISystem *ui, u32 capacity) {
    UIFontLayer *l = &ui->fonts;
    u32 cap = ui__font_capacity(capacity);
    l->families_arena = ARENA_CREATE(handle_array_bytes(cap, sizeof(UIFamilySlot)) + JX_KIB(64), JX_KIB(64));
    arena_set_name(l->families_arena, "ui: font families");
    l->families_allocator = allocator_arena(l->families_arena);
    handle_array_init(&l->families, sizeof(UIFamilySlot), cap, cap, &l->families_allocator);
}

// Null asks for the UI's own cache folder, while a given empty string asks for none: it yields
// null without looking at cache_dir. The two must be kept apart by callers that pass a folder on.
static const char *ui__font_cache_for(UISystem *ui, const char *given) {
    if (given) return given[0] ? given : nullptr;
    return ui->fonts.cache_dir[0] ? ui->fonts.cache_dir : nullptr;
}

// ---- slots ----

static UIFontSlot *ui__font_slot_at(UISystem *ui, u32 i) {
    // The index is a position below fonts.count. ui_font_resolve uses the slot number carried in a
    // font id as this same position.
    return (UIFontSlot *)handle_array_at(&ui->fonts.fonts, i);
}

static UIFontHandle ui__font_add(UISystem *ui, const UIFontSlot *record) {
    return {handle_array_insert(&ui->fonts.fonts, record)};
}

static UIFamilySlot *ui__family_get(UISystem *ui, UIFamilyHandle family) {
    // An id with nothing in its upper 32 bits, such as a zeroed handle, counts as no handle
    // throughout this code, so it is turned away before the table is asked.
    if (family.id < (1ull << 32)) return nullptr;
    return (UIFamilySlot *)handle_array_get(&ui->fonts.families, family.id);
}

static UIFamilyHandle ui__family_add(UISystem *ui, const UIFamilySlot *record) {
    return {handle_array_insert(&ui->fonts.families, record)};
}

// ---- loading ----

UIFontHandle ui_load_font(UISystem *ui, const char *path) {
    // Without an asset system there is nothing that could deliver the index, so this stops the
    // program instead of returning an empty handle.
    if (!ui->assets) JX_FATAL("ui_load_font: pass an AssetSystem to ui_create to load cooked fonts");
    HandleArray *fonts = &ui->fonts.fonts;
    for (u32 i = 0; i < fonts->count; i++) {
        UIFontSlot *slot = ui__font_slot_at(ui, i);
        // Slots made from a runtime or from a family's asset have no path and are passed over.
        // Comparing the pointers first saves the string compare when the same literal is passed
        // again.
        if (slot->path && (slot->path == path || strcmp(slot->path, path) == 0))
            return {handle_array_handle_at(fonts, i)};
    }
    UIFontSlot record = {};
    // The pointer is kept, not the text: the caller's string must outlive the slot, because later
    // calls compare against it.
    record.path = path;
    // The slot is inserted before the request because the callback writes into it, and may do so
    // before asset_request returns. Until then index is null and the font is not ready.
    UIFontHandle handle = ui__font_add(ui, &record);
    // The slot's address travels with the request, so the table must not move its slots while a
    // load is under way.
    AssetRequest request = {path, ui_on_font_loaded, nullptr, handle_array_get(fonts, handle.id)};
    asset_request(ui->assets, &request);
    return handle;
}

// A system font for the UI, its file read into `scratch`: the runtime copies
// a font given as a whole file's bytes, and the UI's arena would otherwise
// keep a second copy of each for the life of the UI. A font the runtime keeps
// as it is (the OS-backed kind, a face of a collection) is opened again in
// the UI's arena.
static OsFont *ui__open_system_font(UISystem *ui, const OsFontDesc *desc, Allocator scratch) {
    OsFont *font = os_font_open_system(desc, scratch);
    i32 face = 0;
    // No bytes, or a face other than 0, means the runtime will hold on to the OsFont itself, so it
    // needs the longer-lived arena. Otherwise the returned font lives in `scratch` and must be
    // used before that is released.
    if (font && (!os_font_bytes(font, nullptr, &face) || face != 0))
        font = os_font_open_system(desc, allocator_arena(ui->arena));
    return font;
}

// Tries in order: the cooked font at `path`, the system UI font, then the packaged Inter if there
// is an asset system. With none of these the handle is empty. A given path is final: its failure
// does not lead on to the system font.
UIFontHandle ui_fonts_load_default(UISystem *ui, const char *path) {
    if (path) return ui_load_font(ui, path);
    OsFontDesc desc = {};
    // The scratch arena has to stay open until the runtime is built, since the font may point into
    // it.
    ScratchArena scratch;
    OsFont *font = ui__open_system_font(ui, &desc, scratch.alloc());
    UIFontHandle handle = font ? ui_load_font_os_object(ui, font, ui__font_cache_for(ui, nullptr)) : UIFontHandle{};
    if (!handle.id && ui->assets) handle = ui_load_font(ui, "engine/fonts/inter/Inter-Regular.jxa");
    return handle;
}

// Returns at once with a family that has no styles; ui_on_family_loaded fills them in. Paths are
// not compared here, so loading the same path twice makes two families.
UIFamilyHandle ui_load_family(UISystem *ui, const char *path) {
    if (!ui->assets) JX_FATAL("ui_load_family: pass an AssetSystem to ui_create to load families");
    UIFamilySlot record = {};
    UIFamilyHandle handle = ui__family_add(ui, &record);
    UIFamilySlot *slot = (UIFamilySlot *)handle_array_get(&ui->fonts.families, handle.id);
    JX_ASSERT(slot);
    AssetRequest request = {path, ui_on_family_loaded, nullptr, slot};
    // The asset handle later tells a family still waiting for its styles from one that has none
    // coming (see ui_font_fallback_candidate). The callback leaves this field alone, so storing it
    // after the request is fine even if the callback has already run.
    slot->asset = asset_request(ui->assets, &request);
    return handle;
}

// The index is taken from the runtime right away, so such a font needs no load callback before it
// can lay out text. With a runtime set, the slot is kept out of the cooked page requests and
// trimming.
static UIFontHandle ui__font_add_runtime(UISystem *ui, FontRuntime *rt) {
    UIFontSlot record = {};
    record.runtime = rt;
    record.index = font_runtime_get(rt);
    return ui__font_add(ui, &record);
}

// `cache_key` identifies the font's glyphs in the cache folder. It is not stored as the slot's tag
// here: ui_load_font_os_object does that, so a font loaded directly through this function is not
// found by ui__font_with_tag.
UIFontHandle ui_load_font_runtime(UISystem *ui, const u8 *bytes, u32 size, const char *cache_folder, u64 cache_key) {
    FontRuntime *rt = font_runtime_create_ttf(bytes, size, cache_folder, cache_key);
    if (!rt) {
        LOG_ERROR("ui", "ui_load_font_runtime: failed to parse font");
        return {};
    }
    return ui__font_add_runtime(ui, rt);
}

// Used where the file's bytes alone do not name the font. The runtime works from the OsFont, so
// `font` must live as long as the runtime does.
UIFontHandle ui_load_font_runtime_os(UISystem *ui, const OsFont *font, const char *cache_folder, u64 cache_key) {
    FontRuntime *rt = font_runtime_create_os(font, cache_folder, cache_key);
    if (!rt) {
        LOG_ERROR("ui", "ui_load_font_runtime_os: failed to create OS font runtime");
        return {};
    }
    return ui__font_add_runtime(ui, rt);
}

// The font's hash serves twice: as the cache key and, once a slot exists, as the tag by which a
// second opening of the same file is recognised.
UIFontHandle ui_load_font_os_object(UISystem *ui, const OsFont *font, const char *cache_folder) {
    u32 size = 0;
    i32 face = 0;
    const u8 *bytes = os_font_bytes(font, &size, &face);
    u64 hash = os_font_hash(font);
    UIFontHandle handle = {};
    // A face of a collection keeps its own index; a whole file needs none.
    if (bytes && face == 0) handle = ui_load_font_runtime(ui, bytes, size, cache_folder, hash);
    else handle = ui_load_font_runtime_os(ui, font, cache_folder, hash);
    if (handle.id) ui_font_get(ui, handle)->tag = hash;
    return handle;
}

// Opens no font: the first request for a style does. A null `os_family` stays null in the record,
// standing for the system UI font, and only the displayed name becomes "os-system". Both strings
// are kept by pointer and must outlive the family.
UIFamilyHandle ui_family_create_os(UISystem *ui, const char *os_family, const char *cache_folder) {
    UIFamilySlot record = {};
    const char *name = os_family ? os_family : "os-system";
    u32 n = (u32)strlen(name);
    // The name is cut to leave one byte, and the zeroed record supplies the terminator.
    if (n > UI_FAMILY_NAME_SIZE - 1) n = UI_FAMILY_NAME_SIZE - 1;
    memcpy(record.name, name, n);
    record.os_backed = 1;
    record.os_family = os_family;
    record.cache_folder = cache_folder;
    return ui__family_add(ui, &record);
}

// The newest entry is the one in force, as readers take the last of each list. Both lists share
// one limit and grow together; once they are full, a push changes nothing and the last accepted
// pair stays in force.
void ui_push_fallback_font(UISystem *ui, UIFamilyHandle family, u32 style) {
    UIFontLayer *l = &ui->fonts;
    if (l->default_family_count < UI_DEFAULT_FONT_LIST_MAX) l->default_families[l->default_family_count++] = family;
    if (l->default_style_count < UI_DEFAULT_FONT_LIST_MAX) l->default_styles[l->default_style_count++] = style;
}

// ---- styles ----

static u32 ui__abs_diff(u32 a, u32 b) { return a > b ? a - b : b - a; }

// Width decides first, then italic, then weight. A request for italic at width 3 gets an upright
// face of width 3 before an italic one of width 5. Returns null when the family has no styles.
const UIFontStyleEntry *ui_family_best_style(const UIFamilySlot *family, u32 style) {
    // A style packs weight in bits 0-15, italic in 16-23 and width in 24-31. A zero weight reads
    // as 400 and a zero width as 5, and entries are read the same way below.
    u32 want_width = style >> 24 ? style >> 24 : 5, want_weight = style & 0xFFFF ? style & 0xFFFF : 400;
    u32 want_italic = (style >> 16) & 0xFF;
    u32 best_d = 0xFFFFFFFF;
    for (u32 i = 0; i < family->style_count; i++) {
        u32 w = family->styles[i].width ? family->styles[i].width : 5;
        if (ui__abs_diff(w, want_width) < best_d) best_d = ui__abs_diff(w, want_width);
    }
    // The best entry with the wanted italic and the best without it are tracked apart, so the
    // second serves when the first stays empty.
    const UIFontStyleEntry *match = nullptr, *other = nullptr;
    for (u32 i = 0; i < family->style_count; i++) {
        const UIFontStyleEntry *e = &family->styles[i];
        u32 w = e->width ? e->width : 5;
        if (ui__abs_diff(w, want_width) != best_d) continue;
        const UIFontStyleEntry **slot = e->italic == want_italic ? &match : &other;
        if (!*slot) {
            *slot = e;
            continue;
        }
        u32 ew = e->weight ? e->weight : 400, cw = (*slot)->weight ? (*slot)->weight : 400;
        u32 ed = ui__abs_diff(ew, want_weight), cd = ui__abs_diff(cw, want_weight);
        // Between equally distant weights the lighter wins: wanting 500 with 400 and 600 at hand
        // gives 400, in whichever order they are listed.
        if (ed < cd || (ed == cd && ew < cw)) *slot = e;
    }
    return match ? match : other;
}

// Styles whose asset resolves to the same index share one slot, and with it one set of pages.
// Runtime slots are left out of the comparison, as their index belongs to the runtime.
static UIFontHandle ui_font_from_asset(UISystem *ui, AssetHandle asset) {
    UIFontBlobAsset *index = ui->assets ? (UIFontBlobAsset *)asset_data(ui->assets, asset) : nullptr;
    HandleArray *fonts = &ui->fonts.fonts;
    if (index) {
        for (u32 i = 0; i < fonts->count; i++) {
            UIFontSlot *slot = ui__font_slot_at(ui, i);
            if (!slot->runtime && slot->index == index) return {handle_array_handle_at(fonts, i)};
        }
    }
    UIFontSlot record = {};
    record.index = index;
    return ui__font_add(ui, &record);
}

// A font slot that already holds the file with this identity, so a font the
// finder opened again for another style shares the first one's slot.
static UIFontHandle ui__font_with_tag(UISystem *ui, u64 tag) {
    HandleArray *fonts = &ui->fonts.fonts;
    for (u32 i = 0; i < fonts->count; i++) {
        UIFontSlot *slot = ui__font_slot_at(ui, i);
        // The tag is set on runtime slots, so a cooked slot's zero tag must not pass for an
        // identity.
        if (slot->runtime && slot->tag == tag) return {handle_array_handle_at(fonts, i)};
    }
    return {};
}

// An OS-backed family's styles are kept by weight in hundreds (100-900),
// italic and width class (1-9).
struct UIOsStyle {
    u32 weight;
    u8 italic;
    u32 width;
};

// Brings a packed style to the form used as a key. Weight 449 becomes 400 and 450 becomes 500; 30
// rounds to 0 and is raised to 100; 980 rounds to 1000 and is cut to 900. Width 0 becomes 5 and 12
// becomes 9. Without this, near-equal requests would each take one of the family's few entries.
static UIOsStyle ui__os_style(u32 style) {
    UIOsStyle o;
    o.weight = style & 0xFFFF ? style & 0xFFFF : 400;
    o.weight = (o.weight + 50) / 100 * 100;
    if (o.weight < 100) o.weight = 100;
    if (o.weight > 900) o.weight = 900;
    o.italic = ((style >> 16) & 0xFF) ? 1 : 0;
    o.width = style >> 24 ? style >> 24 : 5;
    if (o.width > 9) o.width = 9;
    return o;
}

// Plain equality is enough because entries are stored from a UIOsStyle as well; a raw style must
// go through ui__os_style first.
static UIFontStyleEntry *ui__os_style_find(UIFamilySlot *family, UIOsStyle o) {
    for (u32 i = 0; i < family->style_count; i++) {
        UIFontStyleEntry *e = &family->styles[i];
        if (e->weight == o.weight && e->italic == o.italic && e->width == o.width) return e;
    }
    return nullptr;
}

// The new entry starts zeroed, so its fallback list is empty and its candidate walk begins at 0.
// Returns null when the family is full, in which case the font itself stays loaded.
static UIFontStyleEntry *ui__os_style_add(UIFamilySlot *family, UIOsStyle o, UIFontHandle font) {
    if (family->style_count >= UI_FAMILY_STYLES_MAX) {
        LOG_ERROR("ui", "ui_family_resolve: os-backed family style cache full");
        return nullptr;
    }
    UIFontStyleEntry *e = &family->styles[family->style_count++];
    *e = UIFontStyleEntry{};
    e->weight = (u16)o.weight;
    e->italic = o.italic;
    e->width = (u8)o.width;
    e->font = font;
    return e;
}

// A known style costs a short scan; a new one opens and builds the font on the calling thread.
// Failures leave no entry behind, so the same style is tried again at the next request.
static UIFontStyleEntry *ui_family_resolve(UISystem *ui, UIFamilySlot *family, u32 style) {
    UIOsStyle o = ui__os_style(style);
    UIFontStyleEntry *known = ui__os_style_find(family, o);
    if (known) return known;
    // Checked before the font is opened, so a full family does not pay for opening one it could
    // not record.
    if (family->style_count >= UI_FAMILY_STYLES_MAX) {
        LOG_ERROR("ui", "ui_family_resolve: os-backed family style cache full");
        return nullptr;
    }
    OsFontDesc desc = {};
    desc.family = family->os_family;
    desc.weight = (u16)o.weight;
    desc.italic = o.italic;
    desc.width_class = (u8)o.width;
    // Taken from the rounded weight: a request for 560 becomes 600 and counts as bold, while 540
    // becomes 500 and does not.
    desc.bold = o.weight >= 600;
    ScratchArena scratch;
    OsFont *font = ui__open_system_font(ui, &desc, scratch.alloc());
    if (!font) {
        LOG_ERROR("ui", "ui_family_resolve: os_font_open_system failed for family %",
                  family->os_family ? family->os_family : "<system>");
        return nullptr;
    }
    // The same file loaded already (the default font is the UI font at its
    // own weight) is not built a second time.
    UIFontHandle handle = ui__font_with_tag(ui, os_font_hash(font));
    if (!handle.id) handle = ui_load_font_os_object(ui, font, ui__font_cache_for(ui, family->cache_folder));
    if (handle.id < (1ull << 32)) return nullptr; // tried again on the next request
    return ui__os_style_add(family, o, handle);
}

// The single way from a family and style to an entry. It may open a system font or add a font
// slot, so it is more than a lookup. The result is null for a cooked family whose styles have not
// arrived.
UIFontStyleEntry *ui_family_pick_style(UISystem *ui, UIFamilySlot *family, u32 style) {
    if (family->os_backed) return ui_family_resolve(ui, family, style);
    if (family->style_count == 0) return nullptr;
    UIFontStyleEntry *e = (UIFontStyleEntry *)ui_family_best_style(family, style);
    // A cooked style gets its font slot the first time it is picked and keeps the handle in its
    // entry, so later picks go straight to it.
    if (e && handle_generation(e->font.id) == 0) e->font = ui_font_from_asset(ui, e->font_asset);
    return e;
}

// Empty handle when the family handle is empty or no style could be had; it is not replaced by the
// default font here.
UIFontHandle ui_family_font(UISystem *ui, UIFamilyHandle family, u32 style) {
    UIFamilySlot *slot = ui__family_get(ui, family);
    UIFontStyleEntry *e = slot ? ui_family_pick_style(ui, slot, style) : nullptr;
    return e ? e->font : UIFontHandle{};
}

// Made at first need and kept. The made flag, not the handle, decides, so the family is created at
// most once.
UIFamilyHandle ui_os_system_family(UISystem *ui) {
    UIFontLayer *l = &ui->fonts;
    if (!l->os_system_family_made) {
        l->os_system_family = ui_family_create_os(ui, nullptr, nullptr);
        l->os_system_family_made = 1;
    }
    return l->os_system_family;
}

static u32 ui__default_style(const UIFontLayer *l) {
    return l->default_style_count ? l->default_styles[l->default_style_count - 1] : UI_STYLE_DEFAULT;
}

// The last pushed family's font serves once it has an index. Until then the first font in the
// table stands in, so text can appear while the family loads. Null means that no font has been
// added at all.
static UIFontSlot *ui__font_default(UISystem *ui, u32 *slot_index) {
    UIFontLayer *l = &ui->fonts;
    *slot_index = 0;
    if (l->default_family_count) {
        UIFontHandle h = ui_family_font(ui, l->default_families[l->default_family_count - 1], ui__default_style(l));
        UIFontSlot *slot = h.id >= (1ull << 32) ? (UIFontSlot *)handle_array_get(&l->fonts, h.id) : nullptr;
        if (slot && slot->index) {
            *slot_index = handle_slot(h.id);
            return slot;
        }
    }
    return l->fonts.count ? ui__font_slot_at(ui, 0) : nullptr;
}

// An empty handle means the default font, and finding that may open one. Callers that must tell
// "no font" from "the default" have to test the id beforehand.
UIFontSlot *ui_font_get(UISystem *ui, UIFontHandle font) {
    u32 slot_index = 0;
    if (font.id < (1ull << 32)) return ui__font_default(ui, &slot_index);
    return (UIFontSlot *)handle_array_get(&ui->fonts.fonts, font.id);
}

// With bit 15 clear, the low 15 bits are a font slot. With it set, bits 9-14 are the family slot,
// 5-8 the width, 4 italic and 0-3 the weight in hundreds. 0x84B7 is family 2, width 5, italic,
// weight 700. The result's font may be null when a style cannot be opened yet.
UIResolvedFont ui_font_resolve(UISystem *ui, UIFontId id) {
    UIResolvedFont r = {};
    UIFontLayer *l = &ui->fonts;
    if (!(id & 0x8000)) {
        u32 index = id & 0x7FFF;
        // Slot 0 cannot be named by an id, because 0 means the default font; a slot past the
        // table's end is treated likewise.
        if (index == 0 || index >= l->fonts.count) {
            r.font = ui__font_default(ui, &r.font_slot);
            if (l->default_family_count) {
                r.family_handle = l->default_families[l->default_family_count - 1];
                r.family = ui__family_get(ui, r.family_handle);
                // Family and style are filled in beside the font because fallback works from the
                // style.
                if (r.family) r.style = ui_family_pick_style(ui, r.family, ui__default_style(l));
            }
            return r;
        }
        // A font named by slot gets no style, so ui_font_fallback_open finds nothing for the
        // characters it lacks.
        r.font_slot = index;
        r.font = ui__font_slot_at(ui, index);
        return r;
    }
    u32 family_slot = (id >> 9) & 0x3F;
    // 63 stands for the default family. With none pushed, or with a slot past the table's end, the
    // system family is used.
    if (family_slot == 63 && l->default_family_count) r.family_handle = l->default_families[l->default_family_count - 1];
    else if (family_slot != 63 && family_slot < l->families.count)
        r.family_handle = {handle_array_handle_at(&l->families, family_slot)};
    else r.family_handle = ui_os_system_family(ui);
    r.family = ui__family_get(ui, r.family_handle);
    u32 weight_code = id & 0xF;
    // Weight code 0 takes the default style's weight, or 400 without one. Italic and width still
    // come from the id, not from the default style.
    u32 weight = weight_code ? weight_code * 100 : (l->default_style_count ? ui__default_style(l) & 0xFFFF : 400);
    u32 style = ui_style_value(weight, (id >> 4) & 1, (id >> 5) & 0xF);
    r.style = r.family ? ui_family_pick_style(ui, r.family, style) : nullptr;
    if (r.style && r.style->font.id >= (1ull << 32)) {
        r.font = (UIFontSlot *)handle_array_get(&l->fonts, r.style->font.id);
        r.font_slot = handle_slot(r.style->font.id);
    }
    return r;
}

// ---- readiness ----

b32 ui_font_is_ready(UISystem *ui, UIFontHandle font) {
    // Asks the table directly instead of ui_font_get, so an empty handle is not ready rather than
    // as ready as the default font.
    UIFontSlot *slot = font.id >= (1ull << 32) ? (UIFontSlot *)handle_array_get(&ui->fonts.fonts, font.id) : nullptr;
    if (!slot || !slot->index) return 0;
    // Glyph pages load as text first needs them: a font with its index can
    // lay text out, and its glyphs show once their page has arrived.
    return 1;
}

// An OS-backed family counts as ready without a font being opened, since its styles are opened on
// request. For a cooked one this may add the style's font slot.
b32 ui_family_is_ready(UISystem *ui, UIFamilyHandle family, u32 style) {
    UIFamilySlot *slot = ui__family_get(ui, family);
    if (!slot) return 0;
    if (slot->os_backed) return 1;
    if (slot->style_count == 0) return 0;
    UIFontStyleEntry *e = ui_family_pick_style(ui, slot, style);
    return e && e->font.id >= (1ull << 32) ? ui_font_is_ready(ui, e->font) : 0;
}

// ---- fallback ----

static const MsdfGlyph *ui__font_slot_glyph(UIFontSlot *slot, u32 codepoint) {
    return slot && slot->index ? ui_font_find_glyph(slot->index, codepoint) : nullptr;
}

// True if `font` is the style's own font or one of its fallbacks, by handle or by file identity.
// An identity of 0 means unknown and matches nothing, leaving the handles to decide.
b32 ui_font_known(UISystem *ui, const UIFontStyleEntry *style, UIFontHandle font, u64 identity) {
    auto same = [&](UIFontHandle h) {
        if (h.id >= (1ull << 32) && h == font) return true;
        // Looked up without ui_font_get, which would turn an empty handle into the default font
        // and could report that one as known.
        UIFontSlot *slot = (UIFontSlot *)handle_array_get(&ui->fonts.fonts, h.id);
        return identity && slot && slot->tag == identity;
    };
    if (same(style->font)) return 1;
    for (u32 i = 0; i < style->fallback_count; i++)
        if (same(style->fallbacks[i].font)) return 1;
    return 0;
}

// A family's fixed fallback order: the "os-system" family (families keep
// no further system font names or fallback families here). The system UI
// font's further names come after it, by the missing character: the
// installed fonts the system sorts for it that cover the character.
static u32 ui__fallback_candidate_count() { return 1; }

static UIFontFinder *ui__finder(UISystem *ui, const char *cache_folder) {
    UIFontLayer *l = &ui->fonts;
    // One finder serves the whole UI, and the folder of the call that creates it holds from then
    // on; later arguments are not used.
    if (!l->finder) l->finder = ui_font_finder_create(ui__font_cache_for(ui, cache_folder));
    return l->finder;
}

// The system UI font in a style it has not been opened in yet: opened off the
// frame, the candidate waits until it is there.
static u32 ui__os_system_style_request(UISystem *ui, UIFamilySlot *family, u32 style) {
    UIFontLayer *l = &ui->fonts;
    // Set when an earlier opening failed, so that misses do not ask for the same font over and
    // over.
    if (l->os_system_unavailable) return UI_FALLBACK_SKIP;
    UIFontFinder *finder = ui__finder(ui, family->cache_folder);
    if (!finder) return UI_FALLBACK_SKIP;
    UIOsStyle o = ui__os_style(style);
    UIFontFind request = {};
    request.weight = (u16)o.weight;
    request.italic = o.italic;
    request.width = (u8)o.width;
    // The target is the family and the codepoint stays 0; ui_font_fallback_collect tells a style
    // request from a character search by that zero. The family's address must hold until then.
    request.target = family;
    HandleArray *fonts = &ui->fonts.fonts;
    for (u32 i = 0; i < fonts->count && request.known_count < UI_FONT_FIND_KNOWN_MAX; i++) {
        UIFontSlot *slot = ui__font_slot_at(ui, i);
        // The tags of the runtime fonts held now go along, so a result can report the file as
        // already loaded without bringing a runtime.
        if (slot->runtime && slot->tag) request.known[request.known_count++] = slot->tag;
    }
    ui_font_finder_start(finder, &request);
    // Waiting leaves the caller's next_candidate where it is, so the candidate comes up again at
    // the next miss and succeeds once the style has been collected.
    return UI_FALLBACK_WAIT;
}

// Answers OPENED with a handle, SKIP when the candidate is of no use, or WAIT when it should be
// asked again. `font->style` must be set; ui_font_fallback_open has checked it.
u32 ui_font_fallback_candidate(UISystem *ui, const UIResolvedFont *font, u32 candidate, UIFontHandle *out) {
    *out = {};
    if (candidate != 0) return UI_FALLBACK_SKIP;
    UIFamilyHandle os_family = ui_os_system_family(ui);
    // A run already in the system family would get its own font back.
    if (os_family == font->family_handle) return UI_FALLBACK_SKIP;
    UIFamilySlot *family = ui__family_get(ui, os_family);
    if (!family) return UI_FALLBACK_SKIP;
    const UIFontStyleEntry *e = font->style;
    // Built from the entry that was picked, not from the request, so the fallback matches the face
    // in use.
    u32 style = ui_style_value(e->weight, e->italic, e->width);
    // Going through ui_family_font with a style not yet held would open the font within the frame,
    // so that case is passed to the finder first.
    if (family->os_backed && !ui__os_style_find(family, ui__os_style(style)))
        return ui__os_system_style_request(ui, family, style);
    *out = ui_family_font(ui, os_family, style);
    if (out->id >= (1ull << 32)) return UI_FALLBACK_OPENED;
    // A cooked family whose asset has not arrived yet is asked again later.
    return !family->os_backed && family->style_count == 0 && family->asset.id ? UI_FALLBACK_WAIT : UI_FALLBACK_SKIP;
}

static const u32 UI_REPLACEMENT_CODEPOINT = 0xFFFD;

static bool ui__uncovered(const UIFontLayer *l, u32 codepoint) {
    for (u32 i = 0; i < l->uncovered_count; i++)
        if (l->uncovered[i] == codepoint) return true;
    return false;
}

static void ui__remember_uncovered(UIFontLayer *l, u32 codepoint) {
    // A character already listed keeps its place, so asking for it again does not save it from
    // being the next one dropped.
    if (ui__uncovered(l, codepoint)) return;
    // A full list forgets its oldest entry: that character is looked for
    // again when it shows up once more, which costs time but never a glyph.
    if (l->uncovered_count == UI_FONT_UNCOVERED_MAX) {
        memmove(l->uncovered, l->uncovered + 1, sizeof(u32) * (UI_FONT_UNCOVERED_MAX - 1));
        l->uncovered_count--;
    }
    l->uncovered[l->uncovered_count++] = codepoint;
}

// The style's fallback font that has the glyph, or null.
static const MsdfGlyph *ui__fallback_glyph(UISystem *ui, const UIFontStyleEntry *e, u32 codepoint, u32 *font_slot) {
    // Fallbacks are tried in the order they were opened, and the first with the glyph wins.
    // `font_slot` is written on a hit and left alone otherwise.
    for (u32 i = 0; i < e->fallback_count; i++) {
        const MsdfGlyph *g = ui__font_slot_glyph(ui_font_get(ui, e->fallbacks[i].font), codepoint);
        if (g) {
            *font_slot = handle_slot(e->fallbacks[i].font.id);
            return g;
        }
    }
    return nullptr;
}

// A fallback font another style (of any family) already opened that has the
// glyph. Looking again per style would leave the character blank in this
// style for as long as the search and the opening take, while it shows in
// another style. With `keep` the font joins the style's own list, so the
// next miss finds it there; without, the style's own candidate, still
// opening, comes first once it is open.
static const MsdfGlyph *ui__shared_fallback_glyph(UISystem *ui, UIFontStyleEntry *e, u32 codepoint, bool keep,
                                                  u32 *font_slot) {
    HandleArray *families = &ui->fonts.families;
    for (u32 i = 0; i < families->count; i++) {
        const UIFamilySlot *f = (const UIFamilySlot *)handle_array_at(families, i);
        for (u32 s = 0; s < f->style_count; s++) {
            const UIFontStyleEntry *other = &f->styles[s];
            // The caller has just searched this entry's own list.
            if (other == e) continue;
            for (u32 k = 0; k < other->fallback_count; k++) {
                UIFontFallback shared = other->fallbacks[k];
                UIFontSlot *slot = ui_font_get(ui, shared.font);
                const MsdfGlyph *g = ui__font_slot_glyph(slot, codepoint);
                if (!g) continue;
                // Joining the list is optional: with a full list, or a font already in it, the
                // glyph is still returned.
                if (keep && e->fallback_count < UI_FONT_FALLBACKS_MAX &&
                    !ui_font_known(ui, e, shared.font, slot ? slot->tag : 0))
                    e->fallbacks[e->fallback_count++] = shared;
                *font_slot = handle_slot(shared.font.id);
                return g;
            }
        }
    }
    return nullptr;
}

// The system UI font opened in a style: the "os-system" family's entry for it.
static void ui__os_system_style_collect(UISystem *ui, const UIFontFound *found) {
    // The family slot passed as target when the request was made.
    UIFamilySlot *family = (UIFamilySlot *)found->request.target;
    if (!found->runtime && !found->loaded) {
        LOG_ERROR("ui", "ui_family_resolve: os_font_open_system failed for family %",
                  family->os_family ? family->os_family : "<system>");
        ui->fonts.os_system_unavailable = 1;
        return;
    }
    UIFontHandle h = ui__font_with_tag(ui, found->tag);
    // Another load may have brought in the same file while the finder worked. Then the existing
    // slot is used and the new runtime is destroyed with its arena; otherwise the runtime goes
    // into a slot of its own.
    if (h.id && found->runtime) arena_destroy(found->runtime->arena);
    else if (!h.id && found->runtime) h = ui__font_add_runtime(ui, found->runtime);
    if (!h.id) return;
    ui_font_get(ui, h)->tag = found->tag;
    // The request was filled from a rounded style, so its fields serve as the key unchanged.
    UIOsStyle o = {found->request.weight, found->request.italic, found->request.width};
    // ui_family_resolve may have added this style in the meantime, and a second entry would waste
    // one of the family's places.
    if (!ui__os_style_find(family, o)) ui__os_style_add(family, o, h);
}

// Takes in at most one finished result per call. It runs early in ui_font_pages_update, and adding
// to the font table here is why the lanes' tick works from its own list.
void ui_font_fallback_collect(UISystem *ui) {
    UIFontLayer *l = &ui->fonts;
    UIFontFound found;
    if (!l->finder || !ui_font_finder_collect(l->finder, &found)) return;
    // What was measured without the character is measured again.
    flow_reset_measure_cache();
    // 0 marks a request for the system font in a style, not for a character.
    u32 cp = found.request.codepoint;
    if (cp == 0) {
        ui__os_system_style_collect(ui, &found);
        return;
    }
    if (!found.runtime) {
        LOG_INFO("ui", "ui font fallback: no installed font covers U+%; it shows as U+FFFD", fmt_hex(cp));
        // Remembering the character ends its search: later misses go straight to the replacement
        // glyph instead of starting the finder again.
        ui__remember_uncovered(l, cp);
        return;
    }
    UIFontHandle h = ui__font_with_tag(ui, found.tag);
    // The duplicate runtime is released through the arena it lives in, so nothing of
    // `found.runtime` may be used after this.
    if (h.id) arena_destroy(found.runtime->arena);
    else h = ui__font_add_runtime(ui, found.runtime);
    if (!h.id) return;
    UIFontSlot *slot = ui_font_get(ui, h);
    slot->tag = found.tag;
    // The address of the style entry that started the search, still valid because families hold
    // their styles inline.
    UIFontStyleEntry *e = (UIFontStyleEntry *)found.request.target;
    const UIFamilySlot *family = nullptr;
    for (u32 i = 0; i < l->families.count && !family; i++) {
        const UIFamilySlot *f = (const UIFamilySlot *)handle_array_at(&l->families, i);
        // Finds the owning family by checking which style array the entry's address falls in. The
        // answer is used for the log line alone.
        if (e >= f->styles && e < f->styles + UI_FAMILY_STYLES_MAX) family = f;
    }
    // The list may have filled up, or gained this font from another style, while the search ran.
    if (e->fallback_count >= UI_FONT_FALLBACKS_MAX || ui_font_known(ui, e, h, found.tag)) return;
    // Numbers continue after the fixed candidates: rank 4 becomes 5. They stop at 0xFE, short of
    // the 0xFF that next_candidate uses to mark a finished walk, so rank 300 is stored as 0xFE.
    u8 candidate = (u8)min_u32(ui__fallback_candidate_count() + found.rank, 0xFE);
    e->fallbacks[e->fallback_count++] = {h, candidate};
    LOG_INFO("ui", "ui font fallback: % opened fallback % (candidate %) for U+% in % ms", family ? family->name : "",
             e->fallback_count, (u32)candidate, fmt_hex(cp), found.ms);
}

// The glyph of the replacement character: the run's font's, a fallback
// font's, else one found like any missing character.
static const MsdfGlyph *ui__replacement_glyph(UISystem *ui, const UIResolvedFont *font, u32 *font_slot) {
    // The run's own font comes first, so the mark matches the surrounding text where it can.
    const MsdfGlyph *g = ui__font_slot_glyph(font->font, UI_REPLACEMENT_CODEPOINT);
    if (g) {
        *font_slot = font->font_slot;
        return g;
    }
    // This leads back into the function that may have called here. It ends because, for the
    // replacement character itself, the callers return null instead of asking for a replacement.
    return ui_font_fallback_open(ui, font, UI_REPLACEMENT_CODEPOINT, font_slot);
}

// Past the fixed candidates: the installed fonts the system sorts for its UI
// font that cover the character, opened in the run's style off the frame.
static const MsdfGlyph *ui__fallback_by_character(UISystem *ui, const UIResolvedFont *font, u32 codepoint,
                                                 u32 *font_slot) {
    // Tries the cheap answers first: a character known to be uncovered, a full list, then a font
    // another style has opened. A search starts after those fail, and until its result is
    // collected the character has no glyph.
    UIFontLayer *l = &ui->fonts;
    UIFontStyleEntry *e = font->style;
    if (ui__uncovered(l, codepoint)) {
        return codepoint == UI_REPLACEMENT_CODEPOINT ? nullptr : ui__replacement_glyph(ui, font, font_slot);
    }
    if (e->fallback_count >= UI_FONT_FALLBACKS_MAX) {
        // 0xFF doubles as the note that the warning was given, so it is logged once per style.
        if (e->next_candidate != 0xFF) {
            LOG_WARN("ui", "ui font fallback: % keeps % fallback fonts at most; the rest of its order is not opened",
                     font->family ? font->family->name : "", UI_FONT_FALLBACKS_MAX);
            e->next_candidate = 0xFF;
        }
        return codepoint == UI_REPLACEMENT_CODEPOINT ? nullptr : ui__replacement_glyph(ui, font, font_slot);
    }
    if (const MsdfGlyph *shared = ui__shared_fallback_glyph(ui, e, codepoint, true, font_slot)) return shared;
    UIFontFinder *finder = ui__finder(ui, font->family ? font->family->cache_folder : nullptr);
    // One search runs at a time. A miss during it returns null without being queued, and the
    // character is asked for again when text next needs it.
    if (!finder || ui_font_finder_busy(finder)) return nullptr;
    UIFontFind request = {};
    request.codepoint = codepoint;
    request.weight = e->weight ? e->weight : 400;
    request.italic = e->italic;
    request.width = e->width ? e->width : 5;
    // The result is added to this entry, so it must stay at its address while the search runs.
    request.target = e;
    UIFontSlot *own = ui_font_get(ui, e->font);
    // The id is tested because ui_font_get answers an empty handle with the default font, whose
    // tag would wrongly be listed as this style's own.
    if (own && own->tag && e->font.id >= (1ull << 32)) request.known[request.known_count++] = own->tag;
    for (u32 i = 0; i < e->fallback_count && request.known_count < UI_FONT_FIND_KNOWN_MAX; i++) {
        UIFontSlot *slot = ui_font_get(ui, e->fallbacks[i].font);
        if (slot && slot->tag) request.known[request.known_count++] = slot->tag;
    }
    ui_font_finder_start(finder, &request);
    return nullptr;
}

// Walks from cheap to costly: fonts the style has already opened, the fixed candidates, then a
// search by character. Null means no glyph for now, and a later call can succeed. `font_slot` is
// set when a glyph is returned.
const MsdfGlyph *ui_font_fallback_open(UISystem *ui, const UIResolvedFont *font, u32 codepoint, u32 *font_slot) {
    UIFontStyleEntry *e = font->style;
    if (!e) return nullptr;
    const MsdfGlyph *found = ui__fallback_glyph(ui, e, codepoint, font_slot);
    if (found) return found;
    const char *name = font->family ? font->family->name : "";
    u32 count = ui__fallback_candidate_count();
    // next_candidate belongs to the style, not to the character: a candidate answered for one
    // missing character is not opened again for another.
    while (e->next_candidate < count) {
        if (e->fallback_count >= UI_FONT_FALLBACKS_MAX) {
            LOG_WARN("ui", "ui font fallback: % keeps % fallback fonts at most; the rest of its order is not opened", name,
                     UI_FONT_FALLBACKS_MAX);
            e->next_candidate = 0xFF;
            break;
        }
        u8 candidate = e->next_candidate;
        u64 start = os_now_ns();
        UIFontHandle h;
        u32 answer = ui_font_fallback_candidate(ui, font, candidate, &h);
        // The position is not advanced, so the candidate stays first in line. Meanwhile a font
        // from another style may lend its glyph without joining the list.
        if (answer == UI_FALLBACK_WAIT) return ui__shared_fallback_glyph(ui, e, codepoint, false, font_slot);
        // Advanced before the candidate is judged, so one that is skipped or already known is not
        // tried again.
        e->next_candidate++;
        UIFontSlot *slot = answer == UI_FALLBACK_OPENED ? ui_font_get(ui, h) : nullptr;
        // The system font may be the very file the style already uses, which would add nothing.
        if (!slot || !slot->index || ui_font_known(ui, e, h, slot->tag)) continue;
        e->fallbacks[e->fallback_count++] = {h, candidate};
        LOG_INFO("ui", "ui font fallback: % opened fallback % (candidate %) for U+% in % ms", name, e->fallback_count,
                 (u32)candidate, fmt_hex(codepoint), (f64)(os_now_ns() - start) / 1e6);
        // The font stays in the list even without this glyph, as it may have the next missing one;
        // the walk goes on.
        const MsdfGlyph *g = ui__font_slot_glyph(slot, codepoint);
        if (g) {
            *font_slot = handle_slot(h.id);
            return g;
        }
    }
    // The style takes no more fonts, so the replacement is shown without a search.
    if (e->next_candidate == 0xFF) {
        return codepoint == UI_REPLACEMENT_CODEPOINT ? nullptr : ui__replacement_glyph(ui, font, font_slot);
    }
    return ui__fallback_by_character(ui, font, codepoint, font_slot);
}

// ---- per frame ----

static void ui__list_tick_runtimes(UISystem *ui) {
    UIFontLayer *l = &ui->fonts;
    u32 n = 0;
    for (u32 i = 0; i < l->fonts.count; i++) {
        UIFontSlot *slot = ui__font_slot_at(ui, i);
        // Packs the runtimes to the front. The list has an entry for each slot of the table, so it
        // cannot run over.
        if (slot->runtime) l->tick_runtimes[n++] = slot->runtime;
    }
    l->tick_runtime_count = n;
}

// Every runtime's batch meets the lanes at its barriers, so all lanes must
// walk the same runtimes. Lane 0 goes on to the frame's layout after the
// tick and may open a font there (a fallback for a missing character); a
// lane still reading the live table would then see one runtime more,
// arrive at one barrier more, and stay a barrier ahead of lane 0 from then
// on. So lane 0 lists the runtimes before the lanes meet, and leaves only
// once every lane is done with the list and the runtimes.
void ui_fonts_tick(UISystem *ui) {
    if (!ui) return;
    ThreadContext *ctx = tctx_current();
    // Without a thread context, or with a lane count of 0, the caller counts as a single lane and
    // meets no barrier.
    u32 lane = ctx ? ctx->lane : 0, lanes = ctx && ctx->lane_count ? ctx->lane_count : 1;
    UIFontLayer *l = &ui->fonts;
    JX_ASSERT(l->tick_runtimes || l->fonts.count == 0);
    if (lane == 0) ui__list_tick_runtimes(ui);
    if (lanes > 1) lane_sync();
    // Read after the first barrier, when lane 0 has finished writing the list, so the lanes agree
    // on the count.
    u32 count = l->tick_runtime_count;
    for (u32 i = 0; i < count; i++) font_runtime_generate_batch(l->tick_runtimes[i]);
    if (lanes > 1) lane_sync();
}

// Tells whether font work is still pending: textures to retire, a search, glyphs to generate or
// upload, cache data to write, or pages to arrive. A null UI is idle.
b32 ui_fonts_idle(UISystem *ui) {
    if (!ui) return 1;
    if (ui->fonts.retire_count) return 0;
    if (ui->fonts.finder && ui_font_finder_busy(ui->fonts.finder)) return 0;
    HandleArray *fonts = &ui->fonts.fonts;
    for (u32 i = 0; i < fonts->count; i++) {
        const UIFontSlot *slot = ui__font_slot_at(ui, i);
        if (const FontRuntime *rt = slot->runtime) {
            if (rt->queue_count || rt->batch_count || rt->batch_generated) return 0;
            if (rt->cache_enabled && rt->cache_unwritten) return 0;
            // Runtime fonts have no asset pages to wait for.
            continue;
        }
        for (u32 p = 0; p < slot->page_count; p++) {
            u32 state = slot->pages[p].state;
            if (state == UI_FONT_PAGE_WANTED || state == UI_FONT_PAGE_REQUESTED) return 0;
        }
    }
    return 1;
}

// What a page callback needs to find its page again. One is allocated per request from the UI's
// arena, so it is still there when the load completes.
struct UIFontPageRequest {
    UISystem *ui;
    UIFontSlot *font;
    u32 page;
};

void ui_font_request_page(UISystem *ui, UIFontSlot *font, u32 page) {
    u32 count = 0;
    const StringBlob *paths = blob_array<StringBlob>(&font->index->page_paths, "StringBlob", &count);
    if (page >= count) return; // stays wanted
    UIFontPageRequest *record = alloc_struct<UIFontPageRequest>(allocator_arena(ui->arena));
    *record = {ui, font, page};
    // Set before the request because the callback may run inside it and move the page on to
    // resident; setting it afterwards would undo that.
    font->pages[page].state = UI_FONT_PAGE_REQUESTED;
    AssetRequest request = {blob_string_get(&paths[page]).value, ui_on_font_page_loaded, nullptr, record};
    AssetHandle asset = asset_request(ui->assets, &request);
    // A page already loaded was taken in (and let go) within the request.
    if (font->pages[page].state == UI_FONT_PAGE_REQUESTED) font->pages[page].asset = asset;
}

// Four bytes a texel at the atlas size, so a 1024 by 1024 page counts 4 MiB. Adding and evicting
// both use this figure, which keeps page_bytes in balance.
static u32 ui__font_page_bytes(const UIFontSlot *font) {
    return (u32)font->index->atlas.width * (u32)font->index->atlas.height * 4;
}

// Evicts the page unused for longest, one at a time, until the total is within budget. If the rest
// are pinned or recently used it stops above the budget, and the next frame tries again.
void ui_font_pages_trim(UISystem *ui) {
    UIFontLayer *l = &ui->fonts;
    u32 budget = l->page_budget ? l->page_budget : UI_FONT_BUDGET_DEFAULT, frame = ui->frame;
    while (l->page_bytes > budget && l->fonts.count) {
        UIFontSlot *victim_font = nullptr;
        UIFontPageState *victim = nullptr;
        for (u32 i = 0; i < l->fonts.count; i++) {
            UIFontSlot *slot = ui__font_slot_at(ui, i);
            // Runtime fonts do not count towards page_bytes, so evicting from them could not bring
            // it down.
            if (slot->runtime || !slot->pages_created) continue;
            for (u32 p = 0; p < slot->page_count; p++) {
                UIFontPageState *s = &slot->pages[p];
                // The grace period also keeps a budget smaller than one frame's needs from
                // evicting pages in use and loading them straight back.
                if (s->state != UI_FONT_PAGE_RESIDENT || s->pinned || !(s->last_used + UI_FONT_TRIM_GRACE < frame))
                    continue;
                if (!victim || s->last_used < victim->last_used) {
                    victim = s;
                    victim_font = slot;
                }
            }
        }
        if (!victim) return;
        if (l->retire_count == l->retire_capacity) {
            UIFontPageRetire *grown = alloc_array<UIFontPageRetire>(l->retire_allocator, l->retire_capacity * 2);
            // The old array is left in the arena; with doubling, the arrays left behind stay
            // smaller in sum than the current one.
            memcpy(grown, l->retire, sizeof(UIFontPageRetire) * l->retire_count);
            l->retire = grown;
            l->retire_capacity *= 2;
        }
        // Frames already handed to the GPU may still read the texture, so it is parked with a
        // frame number instead of being destroyed here.
        l->retire[l->retire_count++] = {victim->texture, victim->asset, frame + UI_FONT_RETIRE_DELAY};
        u32 bytes = ui__font_page_bytes(victim_font);
        // Held at 0, as an unsigned total that wrapped around would look far over budget and evict
        // everything it could.
        l->page_bytes = l->page_bytes > bytes ? l->page_bytes - bytes : 0;
        victim->texture = {};
        victim->asset = {};
        victim->state = UI_FONT_PAGE_ABSENT;
    }
}

static void ui__font_retire_sweep(UISystem *ui) {
    UIFontLayer *l = &ui->fonts;
    u32 kept = 0;
    for (u32 i = 0; i < l->retire_count; i++) {
        UIFontPageRetire r = l->retire[i];
        if (ui->frame < r.destroy_frame) {
            // Entries still waiting are moved down over those already handled. `kept` cannot pass
            // `i`, so nothing unread is overwritten.
            l->retire[kept++] = r;
            continue;
        }
        if (handle_generation(r.texture.id)) gpu_destroy_texture(r.texture);
        // The asset handle is usually empty by now, because ui_on_font_page_loaded releases the
        // blob once the texture exists.
        if (ui->assets && handle_generation(r.page.id)) asset_release(ui->assets, r.page);
    }
    l->retire_count = kept;
}

// The order matters: collecting comes before the loop so that a font found this frame is uploaded
// in it too, and trimming comes last so that it sees pages that loaded during the requests.
void ui_font_pages_update(UISystem *ui) {
    ui__font_retire_sweep(ui);
    ui_font_fallback_collect(ui);
    HandleArray *fonts = &ui->fonts.fonts;
    for (u32 i = 0; i < fonts->count; i++) {
        UIFontSlot *slot = ui__font_slot_at(ui, i);
        if (!slot->index) continue;
        if (slot->runtime) {
            font_runtime_upload_batch(slot->runtime);
            continue;
        }
        // With layout alone, text is measured from the index and needs no page textures.
        if (!ui->assets || ui->fonts.layout_only) continue;
        if (!slot->pages_created) continue; // no text has drawn from it yet
        for (u32 p = 0; p < slot->page_count; p++)
            if (slot->pages[p].state == UI_FONT_PAGE_WANTED) ui_font_request_page(ui, slot, p);
    }
    ui_font_pages_trim(ui);
}

// ---- cooked indexes and pages ----

void ui_font_init_pages(UISystem *ui, UIFontSlot *font) {
    // Pages are set up once, and not before the index has arrived, since it gives their number. A
    // later call does nothing.
    if (font->pages_created || !font->index) return;
    u32 count = ui_font_page_path_count(font->index);
    // Page 0 is pinned below, so there has to be at least one.
    if (count == 0) count = 1;
    font->pages = alloc_array<UIFontPageState>(allocator_arena(ui->arena), count);
    // The first page is neither evicted nor charged to the budget, so once loaded it stays.
    font->pages[0].pinned = 1;
    font->page_count = count;
    font->pages_created = 1;
}

GpuTexture ui_font_page_texture_create(const UIFontPageBlobAsset *page) {
    u32 count = 0;
    const u8 *pixels = blob_array<u8>(&page->pixels, "u8", &count);
    GpuTextureDesc desc = {};
    desc.data = pixels;
    desc.size = count;
    desc.kind = GPU_TEXTURE_KIND_RGBA8;
    desc.width = page->width;
    desc.height = page->height;
    // Pages hold distances, not colours, and an sRGB decode would bend them.
    desc.srgb = 0;
    desc.flip_y = 0;
    return gpu_make_texture(&desc);
}

void ui_on_font_loaded(const AssetLoadedEvent *event) {
    UIFontSlot *slot = (UIFontSlot *)event->user_data;
    UIFontBlobAsset *index = (UIFontBlobAsset *)event->data;
    // The asset system checked the layout already; a blob that still does
    // not read as an index leaves the font without one.
    if (!index || !ui_font_index_arrays_valid(index, event->size)) {
        LOG_ERROR("ui", "ui_on_font_loaded: font index does not read as one");
        return;
    }
    LOG_INFO("ui", "Font index loaded. glyphs % pages %", ui_font_glyph_count(index), ui_font_page_path_count(index));
    slot->index = index;
    // Text measured while the font was absent has wrong sizes in the cache.
    flow_reset_measure_cache();
}

// Checks that the pixel array has the expected type, fills the page exactly and lies inside the
// blob, so the texture upload cannot read past its end. The size test comes first because the
// fields after it are part of the header.
static bool ui__font_page_readable(const UIFontPageBlobAsset *page, u64 size) {
    const BlobPtr *px = &page->pixels;
    if (size < sizeof *page || px->type_size != 1 || px->typehash != reflect_typehash("u8")) return false;
    // Computed in 64 bits, so large dimensions cannot wrap to a small matching size. A 512 by 512
    // page needs 1048576 bytes.
    if ((u64)px->size != (u64)page->width * page->height * 4 || page->width == 0) return false;
    // The stored offset counts from the field itself, not from the blob's start. It is signed, and
    // a start before the header's end is rejected before the sum is made unsigned.
    i64 start = (i64)__builtin_offsetof(UIFontPageBlobAsset, pixels) + px->offset;
    return start >= (i64)sizeof *page && (u64)start + px->size <= size;
}

void ui_on_font_page_loaded(const AssetLoadedEvent *event) {
    UIFontPageRequest *request = (UIFontPageRequest *)event->user_data;
    const UIFontPageBlobAsset *blob = (const UIFontPageBlobAsset *)event->data;
    if (!blob || !ui__font_page_readable(blob, event->size)) {
        LOG_ERROR("ui", "ui_on_font_page_loaded: page % does not read as a glyph page", request->page);
        return; // stays requested: nothing is drawn from it
    }
    UIFontPageState *page = &request->font->pages[request->page];
    page->texture = ui_font_page_texture_create(blob);
    // The texture holds the pixels now (they were copied for the upload);
    // keeping the blob would hold a second 4 MiB for every page.
    if (handle_generation(page->texture.id) && request->ui->assets) {
        asset_release(request->ui->assets, event->handle);
        // Cleared so the retire sweep does not release the blob a second time.
        // ui_font_request_page sees the resident state and does not store the handle again.
        page->asset = {};
    }
    page->state = UI_FONT_PAGE_RESIDENT;
    // Counts as used now; otherwise a page could be evicted before any text had drawn from it.
    page->last_used = request->ui->frame;
    if (!page->pinned) request->ui->fonts.page_bytes += ui__font_page_bytes(request->font);
}

void ui_on_family_loaded(const AssetLoadedEvent *event) {
    UIFamilySlot *family = (UIFamilySlot *)event->user_data;
    const u8 *blob = (const u8 *)event->data;
    if (!blob) return;
    // The family blob is read by byte position: the name at 56, the styles at 64. As with other
    // blob arrays, the offset counts from the field's own address.
    const BlobPtr *styles_field = (const BlobPtr *)(blob + 64);
    const StringBlob *name = (const StringBlob *)(blob + 56);
    // A type size of 0 gives no styles instead of a division by zero.
    u32 count = styles_field->type_size ? styles_field->size / styles_field->type_size : 0;
    const u8 *styles = (const u8 *)styles_field + styles_field->offset;
    family->style_count = 0;
    // Styles past the family's limit are dropped, so their order in the blob decides which are
    // kept.
    for (u32 i = 0; i < count && family->style_count < UI_FAMILY_STYLES_MAX; i++) {
        const u8 *src = styles + (u64)i * 28;
        UIFontStyleEntry *e = &family->styles[family->style_count++];
        *e = UIFontStyleEntry{};
        memcpy(&e->weight, src, 2);
        e->italic = src[2];
        e->width = src[3];
        // The reference's handle (offset 20 of its 24 bytes) is not 8-aligned here.
        memcpy(&e->font_asset, src + 4 + offsetof(BlobAssetRef, handle), 8);
    }
    String text = blob_string_get(name);
    // A long name is cut to leave room for the terminator, by bytes and not by characters.
    u32 n = text.len < UI_FAMILY_NAME_SIZE - 1 ? text.len : UI_FAMILY_NAME_SIZE - 1;
    memcpy(family->name, text.value, n);
    family->name[n] = 0;
    flow_reset_measure_cache();
}
