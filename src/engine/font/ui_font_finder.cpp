/*
 * Looks up system fonts on a helper thread and turns the first suitable one into a run-time font.
 * Each finder serves one request at a time: start copies the request and launches the search, the
 * search fills the result, and collect hands it out and makes the finder idle again. The atomic
 * state passes the request and result between threads without a lock, so neither may be touched
 * from outside while the state is running. A global count tracks search threads across finders.
 */
#include "engine/font/ui_font_finder.h"

#include <atomic>
#include <new>

#include "engine/font/font_index.h"
#include "engine/font/font_runtime.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_fonts.h"
#include "os/os_sync.h"

// Covering fonts looked at for one character, past those the style holds.
static const u32 UI_FINDER_TRIES = 4;
static const u64 UI_FINDER_SCRATCH = JX_MIB(256);

enum : u32 { UI_FINDER_IDLE = 0, UI_FINDER_RUNNING = 1, UI_FINDER_DONE = 2 };

struct UIFontFinder {
    std::atomic<u32> state;
    UIFontFind request;
    UIFontFound found;
    char cache_dir[512];
};

// Request threads of every finder still running: what may still be inside
// fontconfig or FreeType.
static std::atomic<u32> g_finders_running{0};

UIFontFinder *ui_font_finder_create(const char *cache_dir) {
    UIFontFinder *f = (UIFontFinder *)os_mem_alloc(sizeof(UIFontFinder));
    if (!f) return nullptr;
    memset((void *)f, 0, sizeof *f);
    // The atomic is constructed after the memset, which would otherwise overwrite a live object.
    new (&f->state) std::atomic<u32>(UI_FINDER_IDLE);
    cstr_copy(f->cache_dir, cache_dir ? cache_dir : "", sizeof f->cache_dir);
    return f;
}

static bool ui__finder_known(const UIFontFind *r, u64 hash) {
    for (u32 i = 0; i < r->known_count; i++)
        if (r->known[i] == hash) return true;
    return false;
}

// The first covering font the style does not hold, built as a run-time font.
static void ui__finder_run(UIFontFinder *f) {
    const UIFontFind *r = &f->request;
    UIFontFound *out = &f->found;
    *out = {};
    out->request = *r;
    u64 start = os_now_ns();
    // Fonts the style already holds can use up ranks, so their number is added: with 3 known
    // fonts, ranks 0 to 6 are tried. Without a code point only rank 0 is asked for.
    u32 tries = r->codepoint ? UI_FINDER_TRIES + r->known_count : 1;
    for (u32 rank = 0; rank < tries; rank++) {
        ScratchArena scratch;
        OsFontDesc desc = {};
        desc.weight = r->weight;
        desc.italic = r->italic;
        desc.width_class = r->width == 5 ? 0 : r->width;
        desc.bold = r->weight >= 600;
        desc.codepoint = r->codepoint;
        desc.skip = rank;
        OsFont *font = os_font_open_system(&desc, scratch.alloc());
        if (!font) break; // no further font covers it
        u64 hash = os_font_hash(font);
        if (ui__finder_known(r, hash)) {
            // For a character, a held font is passed over for the next rank. For a plain style
            // request it is the answer: its hash is reported with no new runtime.
            if (r->codepoint) continue;
            out->tag = hash;
            out->loaded = 1;
            break;
        }
        u32 size = 0;
        i32 face = 0;
        const u8 *bytes = os_font_bytes(font, &size, &face);
        FontRuntime *rt = bytes ? font_runtime_create_ttf(bytes, size, f->cache_dir[0] ? f->cache_dir : nullptr, hash)
                                : nullptr;
        if (!rt) continue;
        // The system's coverage and the font's own character map disagree:
        // the next font may agree.
        if (r->codepoint && !ui_font_find_glyph(font_runtime_get(rt), r->codepoint)) {
            // The rejected runtime has its own arena, which the scratch arena does not release.
            arena_destroy(rt->arena);
            continue;
        }
        out->runtime = rt;
        out->tag = hash;
        out->rank = rank;
        break;
    }
    // Also reached when nothing fitted; the result then holds just the request and the time.
    out->ms = (f64)(os_now_ns() - start) / 1e6;
}

static void ui__finder_main(void *user) {
    UIFontFinder *f = (UIFontFinder *)user;
    ThreadContext ctx;
    tctx_helper_begin(&ctx, UI_FINDER_SCRATCH);
    ui__finder_run(f);
    tctx_helper_end(&ctx);
    // Last use of the finder here: once done is visible, the owner may collect and start it again.
    f->state.store(UI_FINDER_DONE, std::memory_order_release);
    g_finders_running.fetch_sub(1);
}

bool ui_font_finder_start(UIFontFinder *f, const UIFontFind *request) {
    if (!f || f->state.load(std::memory_order_acquire) != UI_FINDER_IDLE) return false;
    f->request = *request;
    f->state.store(UI_FINDER_RUNNING, std::memory_order_release);
    // Counted before the thread exists, since a quick thread could otherwise decrement first and
    // wrap the unsigned count.
    g_finders_running.fetch_add(1);
    OsThread *thread = os_thread_start(ui__finder_main, f);
    if (thread) {
        os_thread_set_name(thread, "font-finder");
        os_thread_release(thread);
        return true;
    }
    g_finders_running.fetch_sub(1);
    // Without a thread the opening runs in this frame: late, but it happens.
    LOG_WARN("ui", "ui font fallback: no thread to open fonts on; opening in the frame");
    ui__finder_run(f);
    f->state.store(UI_FINDER_DONE, std::memory_order_release);
    return true;
}

bool ui_font_finders_idle() { return g_finders_running.load() == 0; }

bool ui_font_finder_busy(const UIFontFinder *f) {
    return f && f->state.load(std::memory_order_acquire) == UI_FINDER_RUNNING;
}

bool ui_font_finder_collect(UIFontFinder *f, UIFontFound *out) {
    if (!f || f->state.load(std::memory_order_acquire) != UI_FINDER_DONE) return false;
    *out = f->found;
    // Released only after the copy, because the next search overwrites the result.
    f->state.store(UI_FINDER_IDLE, std::memory_order_release);
    return true;
}
