// The disk cache of a runtime font: the index blob as held in memory, and
// one page blob per page that holds glyphs. Anything that does not check
// out (damaged, cut short, another version) is ignored and rebuilt; files
// are replaced through a temporary file and a rename, so a crash mid-write
// never leaves a half-written cache behind.
#include <string.h>

#include "engine/font/font_runtime.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_files.h"
#include "os/os_read.h"

// Restores a runtime font's glyph index and page pixels from disk and writes them back after
// changes, with file names built from rt->base_path. Loading checks the index before it sets
// anything in the font, copies it into rt->arena, sizes the per-page arrays from its glyph count
// and then tries each page on its own. Saving writes rt->index whole, then the pages marked dirty,
// each as a root struct followed directly by its pixels.
void font_runtime_page_path(const FontRuntime *rt, u32 page, char *out, u32 size) {
    StringBuilder sb;
    sb_init(&sb, out, size);
    sb_append_cstr(&sb, rt->base_path);
    sb_append_cstr(&sb, ".p");
    // Pads the number to three digits: page 7 ends in .p007.jxa, page 42 in .p042.jxa; from 1000
    // on the name grows longer.
    if (page < 100) sb_append_char(&sb, '0');
    if (page < 10) sb_append_char(&sb, '0');
    sb_append_u32(&sb, page);
    sb_append_cstr(&sb, ".jxa");
}

static void font__cache_index_path(const FontRuntime *rt, char *out, u32 size) {
    StringBuilder sb;
    sb_init(&sb, out, size);
    sb_append_cstr(&sb, rt->base_path);
    sb_append_cstr(&sb, ".jxa");
}

static bool font__cache_header_ok(const BlobAssetHeader *h, u64 file_size, const char *type_name) {
    // Comparing the stored size with the real file length catches a file that was cut short; the
    // type hash keeps another kind of blob from being read as an index.
    return h->magic == BLOB_ASSET_MAGIC && h->version == BLOB_ASSET_VERSION && h->asset_size == file_size &&
           (u32)h->asset_type_hash == reflect_typehash(type_name);
}

// What the runtime relies on beyond the array layout: glyphs ascending, and
// every resident glyph on a page this index has.
static bool font__cache_glyphs_ok(const MsdfGlyph *glyphs, u32 count, u32 page_count) {
    for (u32 i = 0; i < count; i++) {
        if (i > 0 && glyphs[i].codepoint <= glyphs[i - 1].codepoint) return false;
        // The per-page arrays get page_count entries, so a higher page number would have no slot.
        // The page of a glyph that is not resident is not looked at.
        if (glyphs[i].resident && glyphs[i].page >= page_count) return false;
    }
    return true;
}

static bool font__cache_page_ok(const u8 *data, u32 size) {
    if (size < sizeof(UIFontPageBlobAsset)) return false;
    const UIFontPageBlobAsset *page = (const UIFontPageBlobAsset *)data;
    if (page->header.magic != BLOB_ASSET_MAGIC) return false;
    const BlobPtr *px = &page->pixels;
    if (px->type_size != 1 || px->typehash != reflect_typehash("u8") || px->size != FONT_PAGE_BYTES) return false;
    // A BlobPtr offset counts from the pointer field itself, so the field's position is added. The
    // sum stays signed because the offset may be negative; the next line refuses such a start
    // before the cast to unsigned.
    i64 start = (i64)__builtin_offsetof(UIFontPageBlobAsset, pixels) + px->offset;
    return start >= (i64)sizeof(UIFontPageBlobAsset) && (u64)start + px->size <= size;
}

static void font__cache_load_page(FontRuntime *rt, u32 p, u32 *taken) {
    char path[600];
    font_runtime_page_path(rt, p, path, sizeof path);
    ScratchArena scratch(&rt->allocator);
    OsFileData file = os_read_file(path, scratch.alloc());
    if (!file.ok || !font__cache_page_ok(file.data, file.size)) return;
    // The extra 64 KiB leaves room for the copy's alignment; a page that does not fit is skipped
    // like a damaged one.
    if (arena_remaining(rt->arena) < (u64)FONT_PAGE_BYTES + JX_KIB(64)) return;
    const UIFontPageBlobAsset *page = (const UIFontPageBlobAsset *)file.data;
    const u8 *pixels = (const u8 *)&page->pixels + page->pixels.offset;
    rt->page_pixels[p] = (u8 *)arena_alloc(rt->arena, FONT_PAGE_BYTES, 64, 0);
    memcpy(rt->page_pixels[p], pixels, FONT_PAGE_BYTES);
    if (gpu_is_initialized()) {
        GpuTextureDesc desc = {};
        desc.data = rt->page_pixels[p];
        desc.size = FONT_PAGE_BYTES;
        desc.kind = GPU_TEXTURE_KIND_RGBA8;
        desc.width = FONT_PAGE_SIZE;
        desc.height = FONT_PAGE_SIZE;
        desc.srgb = 0;
        rt->page_textures[p] = gpu_make_texture(&desc);
    }
    (*taken)++;
}

// Gives 1 when the index was taken and 0 when it was refused. No field of the font is assigned
// until the checks have passed, and a page that fails later does not undo the load.
i32 font_runtime_load_cache(FontRuntime *rt) {
    char path[600];
    font__cache_index_path(rt, path, sizeof path);
    u32 size = 0;
    {
        ScratchArena scratch(&rt->allocator);
        OsFileData file = os_read_file(path, scratch.alloc());
        if (!file.ok || file.size < sizeof(UIFontBlobAsset)) return 0;
        const UIFontBlobAsset *cached = (const UIFontBlobAsset *)file.data;
        if (!font__cache_header_ok(&cached->header, file.size, "UIFontBlobAsset")) return 0;
        if (!ui_font_index_arrays_valid(cached, file.size)) return 0;
        u32 count = cached->glyphs.size / sizeof(MsdfGlyph);
        // Rounds up, so one glyph more than fills a page adds another; a font without glyphs still
        // counts one page. The arrays below use the same sum, so the glyph check here holds for
        // them.
        u32 pages = count ? (count + FONT_RUNTIME_CELLS_PER_PAGE - 1) / FONT_RUNTIME_CELLS_PER_PAGE : 1;
        const MsdfGlyph *glyphs =
            count ? (const MsdfGlyph *)((const u8 *)&cached->glyphs + cached->glyphs.offset) : nullptr;
        if (!font__cache_glyphs_ok(glyphs, count, pages)) return 0;
        size = file.size;
        rt->index = (UIFontBlobAsset *)arena_alloc(rt->arena, size, 64, 0);
        memcpy(rt->index, file.data, size);
    }
    rt->index_size = size;
    rt->glyph_count = rt->index->glyphs.size / sizeof(MsdfGlyph);
    // Points into the arena copy of the index, so a change to a glyph entry is a change to the
    // blob that font_runtime_save_pages writes.
    rt->glyphs = rt->glyph_count ? (MsdfGlyph *)((u8 *)&rt->index->glyphs + rt->index->glyphs.offset) : nullptr;
    rt->requested = alloc_array<u8>(rt->allocator, rt->glyph_count ? rt->glyph_count : 1);
    u32 resident = 0;
    for (u32 i = 0; i < rt->glyph_count; i++) {
        if (!rt->glyphs[i].resident) continue;
        rt->requested[i] = FONT_GLYPH_DONE;
        resident++;
    }
    // Takes the resident count as the next free cell, which relies on cells being filled in order
    // without gaps: 5 resident glyphs occupy cells 0 to 4.
    rt->next_cell = resident;
    rt->queue = alloc_array<u32>(rt->allocator, FONT_RUNTIME_QUEUE_MAX);
    rt->page_count = rt->glyph_count ? (rt->glyph_count + FONT_RUNTIME_CELLS_PER_PAGE - 1) / FONT_RUNTIME_CELLS_PER_PAGE : 1;
    rt->page_textures = alloc_array<GpuTexture>(rt->allocator, rt->page_count);
    rt->page_pixels = alloc_array<u8 *>(rt->allocator, rt->page_count);
    rt->page_dirty = alloc_array<u32>(rt->allocator, rt->page_count);
    u32 taken = 0;
    for (u32 p = 0; p < rt->page_count; p++) font__cache_load_page(rt, p, &taken);
    LOG_INFO("font", "font runtime: loaded cache (% glyphs, % resident, % pages)", rt->glyph_count, resident, taken);
    return 1;
}

static bool font__cache_write(const char *path, const void *const *parts, const u64 *sizes, u32 parts_count) {
    bool ok = os_replace_file_parts(path, parts, sizes, parts_count, 0);
    if (!ok) LOG_ERROR("font", "font_runtime_save_pages: cannot write %", path);
    return ok;
}

void font_runtime_save_pages(FontRuntime *rt) {
    if (!rt->cache_enabled || !rt->cache_unwritten) return;
    char path[600];
    font__cache_index_path(rt, path, sizeof path);
    const void *index_part[] = {rt->index};
    const u64 index_size[] = {rt->index_size};
    font__cache_write(path, index_part, index_size, 1);
    for (u32 p = 0; p < rt->page_count; p++) {
        if (!rt->page_dirty[p] || !rt->page_pixels[p]) continue;
        UIFontPageBlobAsset root = {};
        blob_asset_header_fill(&root.header, FONT_PAGE_BLOB_BYTES, reflect_typehash("UIFontPageBlobAsset"));
        root.page_index = p;
        root.width = FONT_PAGE_SIZE;
        root.height = FONT_PAGE_SIZE;
        // The offset is the distance from the pixels field to the end of the root struct, so the
        // pixels start right behind it, the lowest start font__cache_page_ok accepts.
        root.pixels = {(i32)(sizeof root - __builtin_offsetof(UIFontPageBlobAsset, pixels)), FONT_PAGE_BYTES, 1,
                       reflect_typehash("u8")};
        font_runtime_page_path(rt, p, path, sizeof path);
        const void *parts[] = {&root, rt->page_pixels[p]};
        const u64 sizes[] = {sizeof root, FONT_PAGE_BYTES};
        font__cache_write(path, parts, sizes, 2);
        rt->page_dirty[p] = 0;
    }
    rt->cache_unwritten = 0;
}
