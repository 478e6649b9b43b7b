// Template cards of one engine with their preview textures, preview
// downloads checked by SHA-512, template downloads through 16 slots, and
// deleting downloaded templates.
#include "hub/backend/hub_backend.h"
#include "lib/diagnostics_identity.h"
#include "lib/crash_report.h"
#include "hub/backend/hub_file_work.h"
#include "hub/backend/hub_pictures.h"
#include "lib/jxtext.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_read.h"

static const char *hub__copy_string(Allocator a, String s) { return cstr_dup(a, s.value ? s.value : "", s.len); }
static const char *hub__copy_string(Allocator a, const char *s) { return cstr_dup(a, s ? s : "", s ? (u32)strlen(s) : 0); }

static const JxTemplateEntry *hub__entries(const JxTemplateCatalog *catalog, u32 *count) {
    *count = 0;
    if (!catalog) return nullptr;
    return blob_array<JxTemplateEntry>(&catalog->templates, "JxTemplateEntry", count);
}

// ---- lookups ----

const char *hub_templates_engine_version(HubBackend *b, const char *engine_folder, Allocator a) {
    ScratchArena scratch;
    for (u32 i = 0; i < b->engines.list.count; i++)
        if (cstr_equal(hub_engines_folder_name(b, i, scratch.alloc()), engine_folder))
            return hub__copy_string(a, b->engines.list.entries[i].version);
    return nullptr;
}

static bool hub__engine_present_at(const char *engines_root, const char *folder) {
    ScratchArena scratch;
    return os_file_exists(format_string(scratch.alloc(), "%/%/jxsdk.jxt", engines_root, folder).value);
}

bool hub_templates_engine_present(HubBackend *b, const char *engine_folder) {
    return hub__engine_present_at(b->engines_root, engine_folder);
}

const JxTemplateEntry *hub_templates_catalog_entry_find(const JxTemplateCatalog *catalog, const char *version,
                                                        const char *name) {
    if (!catalog || !name || !version) return nullptr;
    u32 n = 0;
    const JxTemplateEntry *e = hub__entries(catalog, &n);
    for (u32 i = 0; i < n; i++)
        if (str_equal(blob_string_get(&e[i].engine_version), str(version)) &&
            str_equal(blob_string_get(&e[i].name), str(name)))
            return &e[i];
    return nullptr;
}

HubTemplateDownload *hub_templates_slot_lookup(HubTemplateState *t, const char *engine, const char *name) {
    for (HubTemplateDownload &slot : t->downloads)
        if (slot.arena && cstr_equal(slot.engine, engine) && cstr_equal(slot.template_name, name)) return &slot;
    return nullptr;
}

// A template's install job lives on the file thread: it is made there (its
// staging folder swept), polled there (its steps write the staging folder
// and move the template into place) and ended there.
struct HubTemplateJob {
    char engines_root[512];
    char folder[ENGINE_STORE_FOLDER_SIZE];
    char name[128];
    char version[64];
    char sha512[160];
    char base_url[512];
    u32 revision;
    u64 size;
    StoreInstallJob *job; // made by the first run
    b32 made;
    i32 result;
    u64 done, total;
    u32 error;
    b32 engine_present;
    // the download's address follows, NUL-terminated
};

static void hub__template_job_run(void *bytes) {
    HubTemplateJob *j = (HubTemplateJob *)bytes;
    if (!j->made) {
        j->made = 1;
        TemplateInstallRequest request = {};
        request.engines_root = j->engines_root;
        request.folder = j->folder;
        request.name = j->name;
        request.engine_version = j->version;
        request.revision = j->revision;
        request.sha512 = j->sha512;
        request.size = j->size;
        request.url = (const char *)(j + 1);
        request.base_url = j->base_url;
        j->job = engine_store_template_install(&request);
        if (!j->job) {
            j->result = STORE_JOB_FAILED;
            j->engine_present = hub__engine_present_at(j->engines_root, j->folder);
            return;
        }
    }
    if (!j->job) return;
    j->result = engine_store_install_poll(j->job);
    engine_store_install_progress(j->job, &j->done, &j->total);
    if (j->result == STORE_JOB_RUNNING) return;
    j->error = engine_store_install_error(j->job);
    if (j->result != STORE_JOB_DONE) j->engine_present = hub__engine_present_at(j->engines_root, j->folder);
    engine_store_install_free(j->job);
    j->job = nullptr;
}

// A job let go of: cancelled and freed by the file thread after its polls
// handed over before, which stops its workers and moves its staging folder
// aside; the templates looked at after see it gone.
static void hub__job_end_run(void *bytes) {
    HubFileWork *work = *(HubFileWork **)bytes;
    HubTemplateJob *j = (HubTemplateJob *)hub_file_work_bytes(work);
    if (j->job) {
        engine_store_install_cancel(j->job);
        engine_store_install_free(j->job);
        j->job = nullptr;
    }
    hub_file_work_release(work);
}

void hub_templates_slot_free(HubTemplateDownload *slot) {
    if (slot->ticket) download_mint_free(slot->ticket);
    if (slot->job_work) {
        HubFileWork *end = hub_file_work_start(hub__job_end_run, &slot->job_work, sizeof slot->job_work);
        // Without memory for the hand-over the job is left as it is: a
        // leak, never a job ended under a poll still to run.
        if (!end) LOG_ERROR("backend", "hub: no memory to end the template download of %", slot->template_name);
        hub_file_work_release(end);
    }
    if (slot->arena) arena_destroy(slot->arena);
    memset(slot, 0, sizeof *slot);
}

// ---- previews ----

// The preview URL's last path segment, held to the rule of pack file names:
// a name that could step out of the cache folder is none.
static const char *hub__preview_file_name(Allocator a, const char *preview_url) {
    const char *start = preview_url;
    for (const char *p = preview_url; *p; p++)
        if (*p == '/' || *p == '\\') start = p + 1;
    u32 len = 0;
    while (start[len] && start[len] != '?') len++;
    String name = {start, len};
    if (len == 0 || str_equal(name, str(".")) || str_equal(name, str("..")) || str_find_any(name, ":") >= 0)
        return nullptr;
    return cstr_dup(a, start, len);
}

static const char *hub__preview_cache_path(const char *data_root, Allocator a, const char *preview_url) {
    const char *name = hub__preview_file_name(a, preview_url);
    if (!name) return nullptr;
    return format_string(a, "%/template_previews/%", data_root, name).value;
}

const char *hub_templates_preview_cache_path(HubBackend *b, Allocator a, const char *preview_url) {
    return hub__preview_cache_path(b->data_root, a, preview_url);
}

void hub_templates_preview_path(const char *data_root, HubTemplateCard *card, const char *engine_folder, Allocator a) {
    card->preview_path = "";
    card->preview_cached = 0;
    if (card->preview_url && card->preview_url[0]) {
        const char *cached = hub__preview_cache_path(data_root, a, card->preview_url);
        card->preview_cached = cached && os_file_exists(cached);
        if (card->preview_cached) {
            card->preview_path = cached;
            return;
        }
    }
    if (!engine_folder) return;
    const char *shipped = format_string(a, "%/templates/%/preview.png", engine_folder, card->name).value;
    if (os_file_exists(shipped)) card->preview_path = shipped;
}

static u8 hub__clamp_byte(f64 v) { return v <= 0 ? 0 : v >= 255 ? 255 : (u8)v; }

void hub_templates_preview_mute(u8 *rgba, u32 pixel_count) {
    for (u32 i = 0; i < pixel_count; i++) {
        u8 *p = rgba + (u64)i * 4;
        f64 r = p[0], g = p[1], bl = p[2];
        p[0] = hub__clamp_byte(0.44882 * r + 0.50064 * g + 0.05054 * bl + 0.5);
        p[1] = hub__clamp_byte(0.14882 * r + 0.80064 * g + 0.05054 * bl + 0.5);
        p[2] = hub__clamp_byte(0.14882 * r + 0.50064 * g + 0.35054 * bl + 0.5);
    }
}

// A preview's fetch is polled on the file thread: the poll that finds the
// body checked writes the file into the data folder.
struct HubPreviewPoll {
    StoreVerifiedFetch *fetch;
    u32 state;
};

static void hub__preview_poll_run(void *bytes) {
    HubPreviewPoll *p = (HubPreviewPoll *)bytes;
    p->state = engine_store_verified_fetch_poll(p->fetch);
}

// The fetch's state as the file thread's last poll saw it, polled again
// while it runs; once it has ended the fetch is the frame's again.
static u32 hub__preview_fetch_poll(HubTemplateState *t) {
    if (!t->preview_poll) {
        HubPreviewPoll p = {t->preview_fetch, STORE_FETCH_RUNNING};
        // Polled again and again while the picture comes: a periodic look.
        t->preview_poll = hub_file_look_start(hub__preview_poll_run, &p, sizeof p);
        if (!t->preview_poll) return STORE_FETCH_FAILED;
        return STORE_FETCH_RUNNING;
    }
    if (!hub_file_work_done(t->preview_poll)) return STORE_FETCH_RUNNING;
    u32 state = ((HubPreviewPoll *)hub_file_work_bytes(t->preview_poll))->state;
    if (state == STORE_FETCH_RUNNING) {
        hub_file_work_again(t->preview_poll);
        return state;
    }
    hub_file_work_release(t->preview_poll);
    t->preview_poll = nullptr;
    return state;
}

void hub_templates_preview_fetch(HubBackend *b) {
    HubTemplateState *t = &b->templates;
    if (t->preview_fetch) {
        u32 state = hub__preview_fetch_poll(t);
        if (state == STORE_FETCH_RUNNING) return;
        engine_store_verified_fetch_free(t->preview_fetch);
        t->preview_fetch = nullptr;
        if (state == 1) t->dirty = 1;
        else t->preview_attempt = os_now_ns();
        return;
    }
    if (t->preview_attempt && !hub_elapsed_at_least(t->preview_attempt, HUB_TEMPLATE_REFRESH_MS)) return;
    // Whether a preview is already kept is what the file thread's last look
    // saw: one fetched since shows once the next look lands.
    if (t->look || t->dirty) return;
    t->preview_attempt = 0;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    for (u32 i = 0; i < t->card_count; i++) {
        const HubTemplateCard *card = &t->cards[i];
        if (!card->preview_url[0] || card->preview_cached) continue;
        const char *target = hub_templates_preview_cache_path(b, a, card->preview_url);
        if (!target) continue;
        const char *url = hub_api_url(b, a, card->preview_url[0] == '/' ? card->preview_url + 1 : card->preview_url);
        t->preview_fetch =
            engine_store_verified_fetch_start(url, card->preview_sha512, card->preview_size_bytes, target);
        if (!t->preview_fetch) t->preview_attempt = os_now_ns();
        return;
    }
}

// The kept previews the catalog no longer names, deleted by the file
// thread: the folder, then the names to keep, each ended by a zero.
struct HubPreviewPrune {
    char folder[600];
    u32 names_size;
    // the names follow
};

static void hub__previews_prune_run(void *bytes) {
    HubPreviewPrune *p = (HubPreviewPrune *)bytes;
    const char *names = (const char *)(p + 1);
    ScratchArena scratch;
    OsDirList files = os_list_files(p->folder, ".png", scratch.alloc());
    for (u32 f = 0; f < files.count; f++) {
        const char *slash = cstr_find_last_char(files.paths[f], '/');
        const char *file_name = slash ? slash + 1 : files.paths[f];
        bool named = false;
        for (u32 at = 0; at < p->names_size && !named; at += (u32)strlen(names + at) + 1)
            named = cstr_equal(names + at, file_name);
        if (!named) os_delete_file(files.paths[f]);
    }
}

void hub_templates_previews_prune(HubBackend *b) {
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    u32 n = 0;
    const JxTemplateEntry *e = hub__entries(b->templates.catalog, &n);
    StringBuilder names;
    sb_create(&names, 1024, &a);
    for (u32 i = 0; i < n; i++) {
        String url = blob_string_get(&e[i].preview_url);
        const char *name = url.len ? hub__preview_file_name(a, hub__copy_string(a, url)) : nullptr;
        if (!name) continue;
        sb_append_bytes(&names, name, (u32)strlen(name) + 1);
    }
    String kept = sb_string(&names);
    u64 size = sizeof(HubPreviewPrune) + kept.len;
    HubPreviewPrune *p = (HubPreviewPrune *)alloc_bytes(a, size);
    hub_copy(p->folder, format_string(a, "%/template_previews", b->data_root).value);
    p->names_size = kept.len;
    memcpy(p + 1, kept.value, kept.len);
    hub_file_work_release(hub_file_work_start(hub__previews_prune_run, p, size));
}

// ---- building the cards ----

void hub_templates_info_read(HubTemplateCard *card, const char *name, const char *folder, u32 presence, Allocator a) {
    card->name = hub__copy_string(a, name);
    card->title = card->name;
    card->description = "";
    card->order = 0xFFFFFFFFu;
    card->state = presence == TEMPLATE_DOWNLOADED ? HUB_CARD_DOWNLOADED
                  : presence == TEMPLATE_PRESENT  ? HUB_CARD_SHIPPED
                                                  : HUB_CARD_AVAILABLE;
    card->preview_url = "";
    card->preview_sha512 = "";
    ScratchArena scratch;
    const char *info_path = format_string(scratch.alloc(), "%/template.jxt", folder).value;
    OsFileData file = os_file_exists(info_path) ? os_read_file(info_path, scratch.alloc()) : OsFileData{};
    u32 size = 0;
    const JxTemplateInfo *info =
        file.ok ? (const JxTemplateInfo *)jxtext_load(String{(const char *)file.data, (u32)file.size},
                                                      &TYPE_JX_TEMPLATE_INFO, &size, scratch.alloc())
                : nullptr;
    if (info) {
        String title = blob_string_get(&info->title);
        if (title.len) card->title = hub__copy_string(a, title);
        card->description = hub__copy_string(a, blob_string_get(&info->description));
        card->order = info->order;
    } else if (cstr_equal(name, "empty")) {
        card->title = "Empty";
        card->description = "Blank scene";
    }
}

static bool hub__card_named(const HubTemplateCard *cards, u32 count, String name) {
    for (u32 i = 0; i < count; i++)
        if (str_equal(str(cards[i].name), name)) return true;
    return false;
}

// The catalog's cards of the engine's version, from memory: whether each is
// on disk is for the look to find.
static u32 hub__catalog_cards(HubBackend *b, const char *version, HubTemplateCard *cards, Allocator a, bool *full) {
    u32 n = 0, count = 0;
    const JxTemplateEntry *e = hub__entries(b->templates.catalog, &n);
    for (u32 pass = 0; pass < 2; pass++) {
        for (u32 i = 0; i < n; i++) {
            if ((e[i].coming_soon != 0) != (pass == 1)) continue;
            String name = blob_string_get(&e[i].name);
            if (!str_equal(blob_string_get(&e[i].engine_version), str(version))) continue;
            const char *name_text = hub__copy_string(a, name);
            if (!engine_store_name_valid(name_text) || hub__card_named(cards, count, name)) continue;
            if (count == HUB_MAX_TEMPLATE_CARDS) {
                *full = true;
                return count;
            }
            HubTemplateCard *card = &cards[count++];
            card->name = name_text;
            String title = blob_string_get(&e[i].title);
            card->title = title.len ? hub__copy_string(a, title) : name_text;
            card->description = hub__copy_string(a, blob_string_get(&e[i].description));
            card->size_bytes = e[i].size_bytes;
            card->preview_url = hub__copy_string(a, blob_string_get(&e[i].preview_url));
            card->preview_sha512 = hub__copy_string(a, blob_string_get(&e[i].preview_sha512));
            card->preview_size_bytes = e[i].preview_size_bytes;
            card->state = e[i].coming_soon ? HUB_CARD_COMING_SOON : HUB_CARD_AVAILABLE;
        }
    }
    return count;
}

static bool hub__disk_card_before(const HubTemplateCard *x, const HubTemplateCard *y) {
    if (x->order != y->order) return x->order < y->order;
    return cstr_compare(x->name, y->name) < 0;
}

static u32 hub__disk_cards(const char *engines_root, const char *engine, HubTemplateCard *cards, u32 count,
                           Allocator a, bool *full) {
    ScratchArena scratch;
    const char *templates = format_string(scratch.alloc(), "%/%/templates", engines_root, engine).value;
    OsDirList dirs = os_list_subdirs(templates, scratch.alloc());
    u32 first = count;
    for (u32 i = 0; i < dirs.count; i++) {
        const char *slash = cstr_find_last_char(dirs.paths[i], '/');
        const char *name = slash ? slash + 1 : dirs.paths[i];
        if (!engine_store_name_valid(name) || hub__card_named(cards, count, str(name))) continue;
        u32 presence = engine_store_template_state(engines_root, engine, name);
        if (presence == TEMPLATE_ABSENT) continue;
        if (count == HUB_MAX_TEMPLATE_CARDS) {
            *full = true;
            break;
        }
        hub_templates_info_read(&cards[count++], name, dirs.paths[i], presence, a);
    }
    for (u32 i = first + 1; i < count; i++) {
        HubTemplateCard moving = cards[i];
        u32 j = i;
        while (j > first && hub__disk_card_before(&moving, &cards[j - 1])) {
            cards[j] = cards[j - 1];
            j--;
        }
        cards[j] = moving;
    }
    return count;
}

// A texture of the previous build with the same file and look, taken over.
static GpuTexture hub__take_texture(HubTemplateState *t, const HubTemplateCard *card) {
    for (u32 i = 0; i < t->card_count; i++) {
        HubTemplateCard *old = &t->cards[i];
        if (!old->texture.id || old->muted != card->muted || !cstr_equal(old->preview_path, card->preview_path)) continue;
        GpuTexture texture = old->texture;
        old->texture = {};
        return texture;
    }
    return {};
}

// A preview of the previous build with the same file and look still being
// loaded, taken over with the file as it was when it was asked for.
static HubPicture *hub__take_load(HubTemplateState *t, HubTemplateCard *card) {
    for (u32 i = 0; i < t->card_count; i++) {
        HubTemplateCard *old = &t->cards[i];
        if (!old->texture_load || old->muted != card->muted || !cstr_equal(old->preview_path, card->preview_path))
            continue;
        HubPicture *load = old->texture_load;
        old->texture_load = nullptr;
        card->preview_file = old->preview_file;
        return load;
    }
    return nullptr;
}

// The refusal of a card of the previous build that showed the same file,
// when the file has not changed since (toned down or not, it is the same
// picture); 0 when there is none and the preview is to be loaded.
static u32 hub__kept_refusal(const HubTemplateState *t, const HubTemplateCard *card) {
    for (u32 i = 0; i < t->card_count; i++) {
        const HubTemplateCard *old = &t->cards[i];
        if (cstr_equal(old->preview_path, card->preview_path) &&
            hub_preview_refusal_stands(old->preview_refused, old->preview_file, card->preview_file))
            return old->preview_refused;
    }
    return 0;
}

// Read and decoded on the picture thread, so no frame waits for a picture,
// one larger than any preview is refused by its header, and one larger than
// its card needs is reduced to the box the gallery shows cards in then.
static HubPicture *hub__load_texture(const HubTemplateCard *card) {
    HubPictureDesc desc = {};
    desc.path = card->preview_path;
    desc.what = "template preview";
    desc.flags = card->muted ? (u32)HUB_PICTURE_MUTED : 0u;
    desc.shown = HUB_PICTURE_SHOWN_TEMPLATE_CARD;
    return hub_picture_load(&desc);
}

void hub_templates_previews_poll(HubTemplateState *t) {
    for (u32 i = 0; i < t->card_count; i++) {
        HubTemplateCard *card = &t->cards[i];
        hub_preview_poll(&card->texture_load, &card->texture, &card->preview_refused);
    }
}

// ---- the look at the engine's templates ----

// The bytes of a look: the question (the folders, the engine, the catalog's
// cards of its version) and the answer, the cards in the card arena that is
// not shown, which the frame leaves alone until the look is done.
struct HubTemplateLook {
    char engines_root[512];
    char data_root[512];
    const char *engine;
    Arena *arena;
    HubTemplateCard *cards;
    u32 count;
    b32 full;
    b32 known; // the engine is installed: there is something to look at
};

// On the file thread: what is on disk of each card, the engine's own
// templates and where each preview is.
static void hub__template_look_run(void *bytes) {
    HubTemplateLook *look = (HubTemplateLook *)bytes;
    Allocator a = allocator_arena(look->arena);
    for (u32 i = 0; i < look->count; i++) {
        HubTemplateCard *card = &look->cards[i];
        if (card->state == HUB_CARD_COMING_SOON) continue;
        u32 presence = engine_store_template_state(look->engines_root, look->engine, card->name);
        card->state = presence == TEMPLATE_DOWNLOADED ? HUB_CARD_DOWNLOADED
                      : presence == TEMPLATE_PRESENT  ? HUB_CARD_SHIPPED
                                                      : HUB_CARD_AVAILABLE;
    }
    bool full = look->full;
    look->count = hub__disk_cards(look->engines_root, look->engine, look->cards, look->count, a, &full);
    look->full = full;
    const char *engine_folder = format_string(a, "%/%", look->engines_root, look->engine).value;
    for (u32 i = 0; i < look->count; i++) {
        HubTemplateCard *card = &look->cards[i];
        hub_templates_preview_path(look->data_root, card, engine_folder, a);
        if (card->preview_path[0]) card->preview_file = os_file_stat(card->preview_path);
    }
}

// The question of a look at the form's engine, made in the card arena not shown.
static HubTemplateLook hub__template_look_ask(HubBackend *b) {
    HubTemplateState *t = &b->templates;
    HubTemplateLook look = {};
    hub_copy(look.engines_root, b->engines_root);
    hub_copy(look.data_root, b->data_root);
    look.arena = t->card_arenas[t->card_arena_current ^ 1];
    arena_reset(look.arena);
    Allocator a = allocator_arena(look.arena);
    look.cards = (HubTemplateCard *)arena_alloc(look.arena, sizeof(HubTemplateCard) * HUB_MAX_TEMPLATE_CARDS, 16, 1);
    look.engine = hub__copy_string(a, b->form.engine);
    const char *version = look.engine[0] ? hub_templates_engine_version(b, look.engine, a) : nullptr;
    bool full = false;
    if (version) look.count = hub__catalog_cards(b, version, look.cards, a, &full);
    look.known = version != nullptr;
    look.full = full;
    return look;
}

// The cards of a look that landed take over the textures of the cards shown.
static void hub__template_look_apply(HubTemplateState *t, const HubTemplateLook *look) {
    HubTemplateCard *cards = look->cards;
    u32 count = look->known ? look->count : 0;
    if (look->full)
        LOG_WARN("backend", "hub: engine % lists more than % templates; showing the first %", look->engine,
                 (u32)HUB_MAX_TEMPLATE_CARDS, (u32)HUB_MAX_TEMPLATE_CARDS);
    for (u32 i = 0; i < count; i++) {
        HubTemplateCard *card = &cards[i];
        if (!card->preview_path[0]) continue;
        card->muted = card->state == HUB_CARD_COMING_SOON;
        card->texture = hub__take_texture(t, card);
        if (!card->texture.id) card->texture_load = hub__take_load(t, card);
        // A file refused as it stands would only be refused again, at
        // every rebuild while the page is open.
        if (!card->texture.id && !card->texture_load) card->preview_refused = hub__kept_refusal(t, card);
        if (!card->texture.id && !card->texture_load && !card->preview_refused)
            card->texture_load = hub__load_texture(card);
    }
    for (u32 i = 0; i < t->card_count; i++) {
        if (t->cards[i].texture.id) gpu_destroy_texture(t->cards[i].texture);
        hub_picture_free(t->cards[i].texture_load);
    }
    t->card_arena_current ^= 1;
    t->scanned_engine = look->engine;
    t->cards = cards;
    t->card_count = count;
    t->scanned = 1;
    t->scanned_at = os_now_ns();
}

void hub_templates_scan_engine(HubBackend *b) {
    HubTemplateLook look = hub__template_look_ask(b);
    b->templates.dirty = 0;
    if (look.known) hub__template_look_run(&look);
    hub__template_look_apply(&b->templates, &look);
}

void hub_templates_look_start(HubBackend *b) {
    HubTemplateState *t = &b->templates;
    JX_ASSERT(!t->look);
    // The gallery's first look and one after a change are the user's; the
    // look again after a while, at cards that stand, is a periodic one.
    bool periodic = t->scanned && !t->dirty && t->scanned_engine && cstr_equal(t->scanned_engine, b->form.engine);
    HubTemplateLook look = hub__template_look_ask(b);
    t->dirty = 0;
    if (!look.known) {
        hub__template_look_apply(t, &look);
        return;
    }
    t->look = periodic ? hub_file_look_start(hub__template_look_run, &look, sizeof look)
                       : hub_file_work_start(hub__template_look_run, &look, sizeof look);
    if (!t->look) t->scanned_at = os_now_ns(); // tried again in a while
}

bool hub_templates_look_poll(HubBackend *b) {
    HubTemplateState *t = &b->templates;
    if (!hub_file_work_done(t->look)) return false;
    HubTemplateLook *look = (HubTemplateLook *)hub_file_work_bytes(t->look);
    // A look that began before the list changed again (a download ended, a
    // new catalog, another engine) would show the older list: the next one
    // replaces it.
    bool current = !t->dirty && cstr_equal(look->engine, b->form.engine);
    if (current) hub__template_look_apply(t, look);
    hub_file_work_release(t->look);
    t->look = nullptr;
    return current;
}

// ---- downloads ----

static HubTemplateDownload *hub__slot_for(HubBackend *b, const char *name) {
    HubTemplateState *t = &b->templates;
    HubTemplateDownload *slot = hub_templates_slot_lookup(t, t->scanned_engine, name);
    if (slot) {
        hub_templates_slot_free(slot);
        return slot;
    }
    for (HubTemplateDownload &s : t->downloads)
        if (!s.arena) return &s;
    for (HubTemplateDownload &s : t->downloads) {
        if (s.state == HUB_SLOT_IN_PROGRESS) continue;
        hub_templates_slot_free(&s);
        return &s;
    }
    return nullptr;
}

void hub_templates_download_start(HubBackend *b, u32 card_index) {
    HubTemplateState *t = &b->templates;
    if (card_index >= t->card_count) return;
    const HubTemplateCard *card = &t->cards[card_index];
    if (card->state != HUB_CARD_AVAILABLE && card->state != HUB_CARD_DOWNLOAD_ENDED) return;
    HubTemplateDownload *slot = hub__slot_for(b, card->name);
    if (!slot) {
        hub_status_error(b, "Too many downloads at once \xE2\x80\x94 wait for one to finish");
        return;
    }
    slot->arena = ARENA_CREATE(JX_KIB(64), JX_KIB(4));
    Allocator a = allocator_arena(slot->arena);
    slot->engine = hub__copy_string(a, t->scanned_engine);
    slot->template_name = hub__copy_string(a, card->name);
    t->dirty = 1;
    slot->version = hub_templates_engine_version(b, slot->engine, a);
    const JxTemplateEntry *entry = hub_templates_catalog_entry_find(t->catalog, slot->version, card->name);
    if (!entry || entry->coming_soon) {
        slot->state = HUB_SLOT_UNAVAILABLE;
        return;
    }
    slot->revision = entry->revision;
    slot->sha512 = hub__copy_string(a, blob_string_get(&entry->sha512));
    slot->size = entry->size_bytes;
    ScratchArena scratch;
    char machine[17];
    machine_id_hex(machine);
    slot->ticket = download_mint_template(hub_api_url(b, scratch.alloc(), "v1/download"), b->access_token, machine,
                                          slot->version, slot->template_name, slot->revision);
    if (!slot->ticket) slot->state = HUB_SLOT_FAILED;
}

void hub_templates_download_cancel(HubBackend *b, u32 card_index) {
    HubTemplateState *t = &b->templates;
    if (card_index >= t->card_count) return;
    HubTemplateDownload *slot = hub_templates_slot_lookup(t, t->scanned_engine, t->cards[card_index].name);
    if (!slot) return;
    hub_templates_slot_free(slot);
    t->dirty = 1;
}

static void hub__slot_ticket(HubBackend *b, HubTemplateDownload *slot) {
    u32 state = download_mint_poll(slot->ticket);
    if (state == DOWNLOAD_MINT_RUNNING) return;
    if (state == DOWNLOAD_MINT_FAILED) {
        u32 result = download_mint_result(slot->ticket);
        bool refused = result == DOWNLOAD_MINT_NOT_FOUND || result == DOWNLOAD_MINT_REFUSED;
        LOG_WARN("backend", "hub: template % download refused (%)", slot->template_name,
                 result == DOWNLOAD_MINT_NOT_FOUND ? "not found" : result == DOWNLOAD_MINT_REFUSED ? "refused" : "connection");
        download_mint_free(slot->ticket);
        slot->ticket = nullptr;
        slot->state = refused ? HUB_SLOT_REFUSED : HUB_SLOT_FAILED;
        b->templates.dirty = 1;
        return;
    }
    ScratchArena scratch;
    String url = {};
    download_mint_url(&url, slot->ticket, &scratch.allocator);
    download_mint_free(slot->ticket);
    slot->ticket = nullptr;
    b->templates.dirty = 1;
    if (!url.len) {
        slot->state = HUB_SLOT_FAILED;
        return;
    }
    u64 size = sizeof(HubTemplateJob) + url.len + 1;
    HubTemplateJob *j = (HubTemplateJob *)alloc_bytes(scratch.alloc(), size, 16, 1);
    hub_copy(j->engines_root, b->engines_root);
    hub_copy(j->folder, slot->engine);
    hub_copy(j->name, slot->template_name);
    hub_copy(j->version, slot->version);
    hub_copy(j->sha512, slot->sha512);
    hub_copy(j->base_url, b->api_base);
    j->revision = slot->revision;
    j->size = slot->size;
    memcpy(j + 1, url.value, url.len);
    slot->job_work = hub_file_work_start(hub__template_job_run, j, size);
    if (!slot->job_work) slot->state = HUB_SLOT_FAILED;
}

// What the file thread's last poll of the job found; polled again while it runs.
static void hub__removal_poll(HubBackend *b);

static void hub__slot_job(HubBackend *b, HubTemplateDownload *slot) {
    if (!hub_file_work_done(slot->job_work)) return;
    const HubTemplateJob *j = (const HubTemplateJob *)hub_file_work_bytes(slot->job_work);
    slot->bytes_done = j->done;
    slot->bytes_total = j->total;
    if (j->result == STORE_JOB_RUNNING) {
        slot->job = j->job;
        hub_file_work_again(slot->job_work);
        return;
    }
    b->templates.dirty = 1;
    slot->job = nullptr;
    bool done = j->result == STORE_JOB_DONE;
    u32 failed = !j->engine_present                ? HUB_SLOT_UNAVAILABLE
                 : j->error == STORE_ERROR_SHA512 ? HUB_SLOT_DAMAGED
                                                  : HUB_SLOT_FAILED;
    hub_file_work_release(slot->job_work);
    slot->job_work = nullptr;
    if (!done) {
        slot->state = failed;
        return;
    }
    LOG_INFO("backend", "hub: template % downloaded for engine %", slot->template_name, slot->engine);
    hub_templates_slot_free(slot);
}

void hub_templates_downloads_poll(HubBackend *b) {
    hub__removal_poll(b);
    for (HubTemplateDownload &slot : b->templates.downloads) {
        if (!slot.arena || slot.state != HUB_SLOT_IN_PROGRESS) continue;
        if (slot.ticket) hub__slot_ticket(b, &slot);
        else if (slot.job_work) hub__slot_job(b, &slot);
    }
}


// A downloaded template deleted by the file thread.
struct HubTemplateRemoval {
    char engines_root[512];
    char engine[ENGINE_STORE_FOLDER_SIZE];
    char name[128];
    char title[128];
    i32 result;
};

static void hub__removal_run(void *bytes) {
    HubTemplateRemoval *r = (HubTemplateRemoval *)bytes;
    r->result = engine_store_template_remove(r->engines_root, r->engine, r->name);
}

void hub_templates_delete(HubBackend *b, u32 card_index) {
    HubTemplateState *t = &b->templates;
    if (card_index >= t->card_count || b->create.running || t->removal) return;
    const HubTemplateCard *card = &t->cards[card_index];
    if (card->state != HUB_CARD_DOWNLOADED) return;
    HubTemplateRemoval r = {};
    hub_copy(r.engines_root, b->engines_root);
    hub_copy(r.engine, t->scanned_engine);
    hub_copy(r.name, card->name);
    hub_copy(r.title, card->title);
    t->removal = hub_file_work_start(hub__removal_run, &r, sizeof r);
    if (t->removal) hub_copy(t->removing, card->name);
}

bool hub_templates_removing(const HubTemplateState *t, const char *name) {
    return t->removal && name && cstr_equal(t->removing, name);
}

static void hub__removal_poll(HubBackend *b) {
    HubTemplateState *t = &b->templates;
    if (!t->removal || !hub_file_work_done(t->removal)) return;
    const HubTemplateRemoval *r = (const HubTemplateRemoval *)hub_file_work_bytes(t->removal);
    ScratchArena scratch;
    if (r->result == 0 || r->result == 1)
        hub_status_ok(b, format_string(scratch.alloc(), "Deleted the % template", (const char *)r->title).value);
    else
        hub_status_error(b, format_string(scratch.alloc(), "Couldn't delete the % template \xE2\x80\x94 is it in use?",
                                          (const char *)r->title)
                                .value);
    hub_file_work_release(t->removal);
    t->removal = nullptr;
    t->removing[0] = 0;
    t->dirty = 1;
}

void hub_templates_engine_removed(HubBackend *b, const char *engine_folder) {
    for (HubTemplateDownload &slot : b->templates.downloads)
        if (slot.arena && cstr_equal(slot.engine, engine_folder)) hub_templates_slot_free(&slot);
    b->templates.dirty = 1;
}
