/*
 * Turns font bytes into a glyph index and then fills texture pages with distance-field glyphs as
 * they are asked for. Creation copies the bytes into an arena owned by the font, reads metrics,
 * and takes the index from the cache or builds it. After that a glyph moves through a cycle: a
 * request queues it, font_runtime_generate_batch renders a batch into job bitmaps, and
 * font_runtime_upload_batch gives each bitmap a cell and marks its record resident. The
 * batch_generated flag is the handover between the last two, so a new batch starts only after the
 * previous one was placed.
 */
#include "engine/font/font_runtime.h"

#include <string.h>

#include "engine/font/font_truetype.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_fonts.h"

// Ceiling for what one font keeps: the file copy, the index, the request state, the job cells and
// the page copies all come from this single arena.
static const u64 FONT_RUNTIME_RESERVE = JX_MIB(64);
// What the arena must keep beside the file's copy: the index, the queues and
// the first page copies.
static const u64 FONT_RUNTIME_STATE_ROOM = JX_MIB(8);

// The FontRuntime lives inside the arena it points to, so destroying rt->arena frees rt as well
// and the pointer must not be touched afterwards. The request and placement code here starts
// counting from queue_count and next_cell without setting them first, so the struct has to start
// zeroed.
static FontRuntime *font__runtime_alloc(const char *label) {
    Arena *arena = ARENA_CREATE(FONT_RUNTIME_RESERVE, JX_KIB(64));
    if (!arena) return nullptr;
    arena_set_name(arena, label);
    FontRuntime *rt = (FontRuntime *)arena_alloc(arena, sizeof(FontRuntime), 16, 1);
    rt->arena = arena;
    rt->allocator = allocator_arena(arena);
    return rt;
}

// ---- the font-file source ----

static u32 font__ttf_enumerate(FontRuntime *rt, u32 *out, u32 capacity) {
    return font_ttf_codepoints(rt->ttf, out, capacity);
}

// Reads from rt->bytes, so those must be set before font_runtime_create calls it. A zero
// units_per_em is passed on as it is and handled there.
static i32 font__ttf_metrics(FontRuntime *rt, i32 *units_per_em, OtfMetrics *out) {
    *units_per_em = (i32)font_ttf_units_per_em(rt->ttf);
    otf_read_metrics(out, rt->bytes, rt->length, 0);
    return 1;
}

static OtfKerning *font__ttf_kerning(OtfKerning *out, FontRuntime *rt, const u32 *glyphs, u32 count, Allocator a) {
    return otf_read_kerning(out, rt->bytes, rt->length, glyphs, count, a);
}

// Takes over rt: on each failure the arena is destroyed and null returned, so callers pass the
// result straight on and do no cleanup of their own.
static FontRuntime *font__runtime_over_bytes(FontRuntime *rt, const u8 *bytes, u32 length, const char *cache_folder,
                                            u64 cache_key) {
    // With 64 MiB reserved and 8 MiB held back, a font of exactly 56 MiB still passes and one byte
    // more is refused, before anything is copied.
    if ((u64)length > FONT_RUNTIME_RESERVE - FONT_RUNTIME_STATE_ROOM) {
        LOG_ERROR("font", "font_ttf_open: font refused (% bytes; at most % are kept)", length,
                  FONT_RUNTIME_RESERVE - FONT_RUNTIME_STATE_ROOM);
        arena_destroy(rt->arena);
        return nullptr;
    }
    // The copy lets the caller's bytes go away after this call, while the opened font, the metrics
    // reader and the kerning reader go on using rt->bytes. An empty input still allocates one
    // byte.
    u8 *copy = (u8 *)arena_alloc(rt->arena, length ? length : 1, 16, 0);
    memcpy(copy, bytes, length);
    rt->bytes = copy;
    rt->length = length;
    rt->ttf = font_ttf_open(copy, length, rt->allocator);
    if (!rt->ttf) {
        arena_destroy(rt->arena);
        return nullptr;
    }
    return font_runtime_create(rt, font_ttf_source_ops(rt->ttf), font__ttf_enumerate, font__ttf_metrics,
                               font__ttf_kerning, cache_folder, cache_key);
}

FontRuntime *font_runtime_create_ttf(const u8 *bytes, u32 length, const char *cache_folder, u64 cache_key) {
    FontRuntime *rt = font__runtime_alloc("font: runtime");
    if (!rt) return nullptr;
    return font__runtime_over_bytes(rt, bytes, length, cache_folder, cache_key);
}

FontRuntime *font_runtime_create_os(const OsFont *font, const char *cache_folder, u64 cache_key) {
    u32 size = 0;
    i32 face = 0;
    const u8 *bytes = os_font_bytes(font, &size, &face);
    if (!bytes) return nullptr; // this platform hands over file bytes only
    FontRuntime *rt = font__runtime_alloc("font: runtime os");
    if (!rt) return nullptr;
    // Only the pointer is kept, not a copy of the OsFont.
    rt->os_font = font;
    // A collection's face is cut out as a font of its own, so the face the
    // caller chose is the one built rather than the collection's first.
    if (face > 0 && os_font_is_collection(bytes, size)) {
        ScratchArena scratch(&rt->allocator);
        u8 *one = nullptr;
        u32 one_size = 0;
        if (!os_font_extract_face(bytes, size, (u32)face, scratch.alloc(), &one, &one_size)) {
            arena_destroy(rt->arena);
            return nullptr;
        }
        // The cut-out face lives in the scratch arena, which ends with this block. That works
        // because font__runtime_over_bytes copies the bytes before it returns.
        return font__runtime_over_bytes(rt, one, one_size, cache_folder, cache_key);
    }
    return font__runtime_over_bytes(rt, bytes, size, cache_folder, cache_key);
}

// ---- creation ----

static void font__runtime_alloc_state(FontRuntime *rt) {
    Allocator a = rt->allocator;
    // One state byte per glyph, and at least one element so that a font without codepoints still
    // gets a valid array.
    rt->requested = alloc_array<u8>(a, rt->glyph_count ? rt->glyph_count : 1);
    rt->queue = alloc_array<u32>(a, FONT_RUNTIME_QUEUE_MAX);
    // Rounds up: with C cells per page, C glyphs need one page and C + 1 need two. A glyph is
    // placed at most once, so this is enough for the whole font.
    rt->page_count = (rt->glyph_count + FONT_RUNTIME_CELLS_PER_PAGE - 1) / FONT_RUNTIME_CELLS_PER_PAGE;
    if (rt->page_count == 0) rt->page_count = 1;
    rt->page_textures = alloc_array<GpuTexture>(a, rt->page_count);
    rt->page_pixels = alloc_array<u8 *>(a, rt->page_count);
    rt->page_dirty = alloc_array<u32>(a, rt->page_count);
}

// Converts font units to ems. The descender is negative, so subtracting it adds its depth:
// ascender 800, descender -200 and gap 0 in a 1000-unit font give a line height of 1.0.
static void font__runtime_set_metrics(UIFontBlobAsset *index, i32 units_per_em, f64 j, const OtfMetrics *m) {
    index->metrics.em_size = (f32)(units_per_em / j);
    index->metrics.line_height = (f32)((m->line_gap + m->ascender - m->descender) / j);
    index->metrics.ascender = (f32)(m->ascender / j);
    index->metrics.descender = (f32)(m->descender / j);
}

// An array left empty still names its element type, like a filled one.
static void font__runtime_name_empty(BlobPtr *field, u32 type_size, const char *type_name) {
    if (field->size != 0) return;
    field->type_size = type_size;
    field->typehash = reflect_typehash(type_name);
}

// Assembles the index in scratch memory, then writes it into the font's arena as one block. A
// glyph's number is its position in codepoints, and the kerning classes, requests and jobs use
// that same numbering, so the order must not change between them.
static void font__runtime_build_index(FontRuntime *rt, const u32 *codepoints, const OtfKerning *kern,
                                     i32 units_per_em, f64 j, const OtfMetrics *m) {
    ScratchArena scratch(&rt->allocator);
    u32 n = rt->glyph_count;
    // One more than the class count, because row r ends where row r + 1 begins. Without kerning
    // this leaves a single row offset of zero.
    u32 rows = (u32)kern->class1_count + 1;
    u64 estimate = sizeof(UIFontBlobAsset) + 52ull * n + 4ull * rows + 4ull * kern->matrix_count +
                   8ull * kern->exception_count + 256;
    BlobBuilder b;
    blob_builder_begin(&b, scratch.temp.arena, (u32)estimate);
    UIFontBlobAsset *root = (UIFontBlobAsset *)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8);
    root->atlas = {12.0f, 0.0f, 32.0f, (f32)FONT_PAGE_SIZE, (f32)FONT_PAGE_SIZE};
    font__runtime_set_metrics(root, units_per_em, j, m);
    MsdfGlyph *glyphs =
        (MsdfGlyph *)blob_builder_array(&b, &root->glyphs, n, sizeof(MsdfGlyph), 4, reflect_typehash("MsdfGlyph"));
    for (u32 i = 0; i < n; i++) {
        glyphs[i].codepoint = codepoints[i];
        glyphs[i].advance = (f32)(rt->ops.advance(rt->ops.user, rt->ops.glyph_index(rt->ops.user, codepoints[i])) *
                                  rt->factor);
        glyphs[i].kern_class1 = kern->class1 ? kern->class1[i] : 0;
        glyphs[i].kern_class2 = kern->class2 ? kern->class2[i] : 0;
    }
    // Kerning values stay in font units as stored integers, and this factor turns them into ems:
    // -50 in a 1000-unit font becomes -0.05.
    root->kern_scale = (f32)rt->factor;
    root->kern_class1_count = kern->class1_count;
    root->kern_class2_count = kern->class2_count;
    u32 *row = (u32 *)blob_builder_array(&b, &root->kern_row_offset, rows, 4, 4, reflect_typehash("u32"));
    for (u32 i = 0; i < rows; i++) row[i] = kern->row_offsets ? kern->row_offsets[i] : 0;
    if (kern->matrix_count) {
        void *matrix = blob_builder_array(&b, &root->kern_matrix, kern->matrix_count, 4, 4,
                                          reflect_typehash("MsdfKernMatrixEntry"));
        memcpy(matrix, kern->matrix, 4ull * kern->matrix_count);
    }
    if (kern->exception_count) {
        void *exceptions = blob_builder_array(&b, &root->kern_exceptions, kern->exception_count, 8, 4,
                                              reflect_typehash("MsdfKernException"));
        memcpy(exceptions, kern->exceptions, 8ull * kern->exception_count);
    }
    font__runtime_name_empty(&root->glyphs, sizeof(MsdfGlyph), "MsdfGlyph");
    font__runtime_name_empty(&root->kern_matrix, 4, "MsdfKernMatrixEntry");
    font__runtime_name_empty(&root->kern_exceptions, 8, "MsdfKernException");
    font__runtime_name_empty(&root->page_paths, sizeof(StringBlob), "StringBlob");
    u32 size = blob_builder_size(&b);
    blob_asset_header_fill(&root->header, size, reflect_typehash("UIFontBlobAsset"));
    // The size is taken and the header filled before this point, since the finished block is
    // copied out of the builder. The arena copy outlives the scratch memory that the builder used.
    rt->index = (UIFontBlobAsset *)arena_alloc(rt->arena, size, 64, 1);
    blob_builder_finish_into(&b, rt->index);
    blob_builder_end(&b);
    rt->index_size = size;
    // The offset counts from the address of the glyphs field itself, not from the start of the
    // index. The builder's own glyph pointer cannot be kept, as it points into scratch.
    rt->glyphs = n ? (MsdfGlyph *)((u8 *)&rt->index->glyphs + rt->index->glyphs.offset) : nullptr;
}

// Metrics come first because both the cached and the freshly built path need the units per em. A
// cache hit returns before codepoints are enumerated or kerning is read. If the metrics reader
// fails, rt is destroyed with its arena.
FontRuntime *font_runtime_create(FontRuntime *rt, FontSourceOps ops, FontCodepointEnumerator enumerate,
                                 FontMetricsReader metrics, FontKerningReader kerning, const char *cache_folder,
                                 u64 cache_key) {
    rt->ops = ops;
    i32 units_per_em = 0;
    OtfMetrics m = {};
    if (!metrics(rt, &units_per_em, &m)) {
        arena_destroy(rt->arena);
        return nullptr;
    }
    // Guards the divisions: a font that reports zero units per em is treated as having one.
    f64 j = units_per_em != 0 ? (f64)units_per_em : 1.0;
    rt->factor = 1.0 / j;

    if (cache_folder && cache_folder[0]) {
        os_directory_create(cache_folder);
        char key[24];
        // format_u64 returns the length it wrote, which places the terminator. A 64-bit number has
        // at most 20 decimal digits, so 24 bytes are enough.
        key[format_u64(cache_key, key)] = 0;
        StringBuilder sb;
        sb_init(&sb, rt->base_path, sizeof rt->base_path);
        sb_append_cstr(&sb, cache_folder);
        sb_append_cstr(&sb, "/font_");
        sb_append_cstr(&sb, key);
        // Stays set when loading fails, so the pages generated in this run are kept for saving.
        rt->cache_enabled = 1;
        if (font_runtime_load_cache(rt)) {
            // The font's own metrics win over what an older run stored.
            f32 em_size = rt->index->metrics.em_size;
            font__runtime_set_metrics(rt->index, units_per_em, j, &m);
            rt->index->metrics.em_size = em_size;
            return rt;
        }
    }

    u64 start = os_now_ns();
    {
        ScratchArena scratch(&rt->allocator);
        u32 *codepoints = alloc_array<u32>(scratch.alloc(), FONT_RUNTIME_MAX_CODEPOINTS);
        // The count must be known before font__runtime_alloc_state, which sizes its arrays by it.
        rt->glyph_count = enumerate(rt, codepoints, FONT_RUNTIME_MAX_CODEPOINTS);
        font__runtime_alloc_state(rt);
        u32 *ids = alloc_array<u32>(scratch.alloc(), rt->glyph_count ? rt->glyph_count : 1);
        for (u32 i = 0; i < rt->glyph_count; i++) ids[i] = ops.glyph_index(ops.user, codepoints[i]);
        // Starts empty so that a reader that finds nothing leaves null arrays and zero counts,
        // which font__runtime_build_index turns into an index without kerning.
        OtfKerning kern = {};
        kerning(&kern, rt, ids, rt->glyph_count, scratch.alloc());
        font__runtime_build_index(rt, codepoints, &kern, units_per_em, j, &m);
        LOG_INFO("font", "font runtime: % glyphs, % kern classes, % matrix, % exceptions (create % ms)",
                 rt->glyph_count, (u32)kern.class1_count, kern.matrix_count, kern.exception_count,
                 (f64)(os_now_ns() - start) / 1e6);
    }
    return rt;
}

UIFontBlobAsset *font_runtime_get(FontRuntime *rt) { return rt->index; }

// ---- requests and generation ----

void font_runtime_request_glyph(FontRuntime *rt, u32 glyph) {
    if (glyph >= rt->glyph_count || rt->requested[glyph] != FONT_GLYPH_NOT_REQUESTED) return;
    if (rt->queue_count >= FONT_RUNTIME_QUEUE_MAX) return; // asked again by the next draw
    // Marked only after the room check. A glyph turned away by a full queue thus stays unrequested
    // and can be asked for again, while a queued one is not added twice.
    rt->requested[glyph] = FONT_GLYPH_QUEUED;
    rt->queue[rt->queue_count++] = glyph;
}

static void font__runtime_take_batch(FontRuntime *rt) {
    // Cleared before the early return, so that all lanes see zero and skip generation while a
    // finished batch still waits.
    rt->generate_count = 0;
    if (rt->batch_generated) return; // the last batch waits to be placed
    u32 n = min_u32(rt->queue_count, FONT_RUNTIME_BATCH_MAX);
    // The batch's cells (1 MiB) are made by the first glyph to generate: a
    // font that only measures text, as every font of a headless run does,
    // never needs them.
    if (n && !rt->jobs) rt->jobs = alloc_array<FontGlyphJob>(rt->allocator, FONT_RUNTIME_BATCH_MAX);
    for (u32 i = 0; i < n; i++) {
        rt->jobs[i] = FontGlyphJob{};
        rt->jobs[i].glyph = rt->queue[i];
    }
    // Requests are served in order: if 5 are queued and 3 are taken, the last two move to slots 0
    // and 1.
    memmove(rt->queue, rt->queue + n, 4ull * (rt->queue_count - n));
    rt->queue_count -= n;
    // Two counts with different lives: generate_count is reset at the next take, while batch_count
    // lasts until the batch is placed.
    rt->batch_count = n;
    rt->generate_count = n;
}

// May run on several lanes at once, since each call writes only its own job and reads the shared
// glyph records and source.
static void font_runtime_generate_glyph(FontRuntime *rt, FontGlyphJob *job) {
    ScratchArena scratch(&rt->allocator);
    u32 codepoint = rt->glyphs[job->glyph].codepoint;
    u8 *pixels = nullptr;
    job->result = MsdfGlyphGeometry{};
    i32 ok = msdf_generate_glyph(&rt->ops, codepoint, rt->factor, &job->result, &pixels, scratch.alloc());
    // The shape's arrays go with the scratch; only the numbers stay.
    job->result.shape = MsdfShape{};
    i32 w = job->result.box_width, h = job->result.box_height;
    job->has_bitmap = 0;
    if (ok && pixels && w > 0 && h > 0) {
        // Rows are packed w * 4 bytes apart rather than at the cell's width, and
        // font__runtime_place_batch unpacks them by the same rule. The copy is needed because
        // pixels belongs to the scratch arena.
        memcpy(job->bitmap, pixels, (u64)w * h * 4);
        job->has_bitmap = 1;
    }
    if (!ok) LOG_ERROR("font", "font runtime: glyph U+% does not fit % px cell", fmt_hex(codepoint), MSDF_CELL_PIXELS);
}

// With more than one lane, all of them must call this, or lane_sync would wait for the absent
// ones. Lane 0 alone changes the queue, and the first sync makes its batch visible to the others.
// Without a thread context the caller does all the work as a single lane.
void font_runtime_generate_batch(FontRuntime *rt) {
    ThreadContext *ctx = tctx_current();
    u32 lane = ctx ? ctx->lane : 0, lanes = ctx && ctx->lane_count ? ctx->lane_count : 1;
    if (lane == 0) font__runtime_take_batch(rt);
    if (lanes > 1) lane_sync();
    u32 count = rt->generate_count;
    if (count == 0) return;
    u64 range = lane_range(lane, lanes, count);
    for (u32 i = lane_range_start(range); i < lane_range_end(range); i++) font_runtime_generate_glyph(rt, &rt->jobs[i]);
    // Waits until each lane has finished its share, so batch_generated is not raised over
    // half-filled jobs.
    if (lanes > 1) lane_sync();
    if (lane == 0) {
        rt->batch_generated = 1;
        rt->generated += count;
    }
}

// ---- placement ----

static u8 *font__runtime_page_copy(FontRuntime *rt, u32 page) {
    if (rt->page_pixels[page] || rt->page_copies_off) return rt->page_pixels[page];
    // The font's reservation is finite: past it, pages are still drawn but
    // no longer kept for the cache.
    if (arena_remaining(rt->arena) < (u64)FONT_PAGE_BYTES + JX_KIB(64)) {
        LOG_WARN("font", "font runtime: no room for another page copy; pages past % are not cached", page);
        // From here on no new page gets a copy and the warning is not repeated. Pages that already
        // have one keep it and go on receiving glyphs.
        rt->page_copies_off = 1;
        return nullptr;
    }
    rt->page_pixels[page] = (u8 *)arena_alloc(rt->arena, FONT_PAGE_BYTES, 64, 1);
    return rt->page_pixels[page];
}

static void font__runtime_place(FontRuntime *rt, FontGlyphJob *job, u32 page, u32 x, u32 y) {
    MsdfGlyph *g = &rt->glyphs[job->glyph];
    const MsdfGlyphGeometry *r = &job->result;
    job->x = x;
    job->y = y;
    i32 w = r->box_width, h = r->box_height;
    if (w > 0 && h > 0) {
        f64 s = r->box_scale, f = rt->factor;
        g->plane_left = (f32)((0.5 / s - r->translate_x) * f);
        g->plane_bottom = (f32)((0.5 / s - r->translate_y) * f);
        g->plane_right = (f32)(((w - 0.5) / s - r->translate_x) * f);
        g->plane_top = (f32)(((h - 0.5) / s - r->translate_y) * f);
        g->atlas_left = (f32)x + 0.5f;
        g->atlas_bottom = (f32)y + 0.5f;
        g->atlas_right = (f32)(x + w) - 0.5f;
        g->atlas_top = (f32)(y + h) - 0.5f;
    } else {
        g->plane_left = g->plane_bottom = g->plane_right = g->plane_top = 0;
        g->atlas_left = g->atlas_bottom = g->atlas_right = g->atlas_top = 0;
    }
    g->page = page;
    g->resident = 1;
}

static u32 font__runtime_place_batch(FontRuntime *rt) {
    ScratchArena scratch(&rt->allocator);
    const u32 cell = MSDF_CELL_PIXELS, row_bytes = cell * 4;
    u8 *cell_pixels = alloc_array<u8>(scratch.alloc(), cell * row_bytes);
    u32 placed = 0;
    for (u32 i = 0; i < rt->batch_count; i++) {
        FontGlyphJob *job = &rt->jobs[i];
        // Set for glyphs without a bitmap too, such as blank ones, so they are not queued and
        // generated again on later draws.
        rt->requested[job->glyph] = FONT_GLYPH_DONE;
        if (!job->has_bitmap) {
            rt->glyphs[job->glyph].resident = 0;
            continue;
        }
        // Taken after the bitmap check, so blank glyphs use up no cell.
        u32 n = rt->next_cell++;
        u32 p = n / FONT_RUNTIME_CELLS_PER_PAGE, m = n % FONT_RUNTIME_CELLS_PER_PAGE;
        if (p >= rt->page_count) {
            LOG_ERROR("font", "font runtime: page capacity exhausted");
            break;
        }
        // Cells fill a 16 by 16 grid from the highest y downwards: cell 0 is at x 0, y 15 * cell,
        // and cell 17 is at x cell, y 14 * cell.
        u32 x = (m % 16) * cell, y = (15 - m / 16) * cell;
        // A page's texture is made when its first glyph arrives. Without a GPU the id stays zero,
        // the upload is skipped, and the glyph record and page copy are still filled.
        if (!rt->page_textures[p].id && gpu_is_initialized()) {
            GpuTextureDesc desc = {};
            desc.kind = GPU_TEXTURE_KIND_RGBA8;
            desc.width = FONT_PAGE_SIZE;
            desc.height = FONT_PAGE_SIZE;
            desc.srgb = 0;
            rt->page_textures[p] = gpu_make_texture(&desc);
        }
        // The buffer is shared by the whole batch and uploaded as a full cell, so without
        // clearing, a small glyph would carry the pixels of a larger one before it.
        memset(cell_pixels, 0, (u64)cell * row_bytes);
        u32 w = (u32)job->result.box_width, h = (u32)job->result.box_height;
        for (u32 r = 0; r < h; r++) memcpy(cell_pixels + r * row_bytes, job->bitmap + r * w * 4, w * 4);
        if (rt->page_textures[p].id) gpu_update_texture_region(rt->page_textures[p], x, y, cell, cell, cell_pixels);
        if (rt->cache_enabled) {
            u8 *copy = font__runtime_page_copy(rt, p);
            if (copy) {
                for (u32 r = 0; r < cell; r++)
                    memcpy(copy + (u64)(y + r) * FONT_PAGE_SIZE * 4 + x * 4, cell_pixels + r * row_bytes, row_bytes);
                rt->page_dirty[p] = 1;
            }
            rt->cache_unwritten = 1;
        }
        font__runtime_place(rt, job, p, x, y);
        placed++;
    }
    rt->batch_count = 0;
    // Lets font__runtime_take_batch fill the jobs again, so it must come after their last use.
    rt->batch_generated = 0;
    return placed;
}

// Places a finished batch if there is one, and saves pages once enough calls in a row have placed
// nothing. Any placement restarts that count, which keeps a burst of new glyphs from causing a
// save each time. It writes the jobs' and glyphs' state without syncing lanes, so it must not
// overlap font_runtime_generate_batch.
u32 font_runtime_upload_batch(FontRuntime *rt) {
    u32 placed = rt->batch_generated ? font__runtime_place_batch(rt) : 0;
    if (rt->cache_enabled && rt->cache_unwritten) {
        if (placed) {
            rt->idle_frames = 0;
        } else if (++rt->idle_frames >= FONT_RUNTIME_CACHE_IDLE_FRAMES) {
            font_runtime_save_pages(rt);
            rt->idle_frames = 0;
        }
    }
    return placed;
}

// A page out of range gives an empty handle instead of reading past the array.
GpuTexture font_runtime_page_texture(const FontRuntime *rt, u32 page) {
    return page < rt->page_count ? rt->page_textures[page] : GpuTexture{};
}
