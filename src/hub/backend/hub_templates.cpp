// The signed template catalog: fetched every 30 s, a verified copy kept in
// the data root so the list survives going offline, and the card list of the
// New Project form kept current.
#include <stddef.h>

#include "hub/backend/hub_backend.h"
#include "lib/jxtext.h"
#include "lib/log.h"
#include "lib/signature.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "hub/backend/hub_file_work.h"
#include "os/os_read.h"

// ---- document types ----

#define HUB_FIELD(Type, member) .offset = (u32)offsetof(Type, member), .size = (u64)sizeof(((Type *)nullptr)->member)
// The key in the document is the member's own spelling, through #member, so renaming a struct
// member also renames the field that the text file must carry.
#define HUB_TEXT(Type, member) {.name = #member, .kind = FIELD_TEXT, HUB_FIELD(Type, member), .blob_string = 1}
// The fields argument has to be the array itself, since JX_COUNT takes its length from it. The
// values are positional and follow the member order of TypeDesc.
#define HUB_TYPE(Name, Type, fields) {Name, sizeof(Type), alignof(Type), JX_COUNT(fields), fields, reflect_name_hash(Name)}

static const FieldDesc TEMPLATE_ENTRY_FIELDS[] = {
    HUB_TEXT(JxTemplateEntry, name),
    HUB_TEXT(JxTemplateEntry, title),
    HUB_TEXT(JxTemplateEntry, description),
    HUB_TEXT(JxTemplateEntry, engine_version),
    {.name = "revision", .kind = FIELD_U32, HUB_FIELD(JxTemplateEntry, revision)},
    {.name = "coming_soon", .kind = FIELD_BOOL, HUB_FIELD(JxTemplateEntry, coming_soon)},
    HUB_TEXT(JxTemplateEntry, url),
    HUB_TEXT(JxTemplateEntry, sha512),
    {.name = "size_bytes", .kind = FIELD_U64, HUB_FIELD(JxTemplateEntry, size_bytes)},
    HUB_TEXT(JxTemplateEntry, preview_url),
    HUB_TEXT(JxTemplateEntry, preview_sha512),
    {.name = "preview_size_bytes", .kind = FIELD_U64, HUB_FIELD(JxTemplateEntry, preview_size_bytes)},
};
const TypeDesc TYPE_JX_TEMPLATE_ENTRY = HUB_TYPE("JxTemplateEntry", JxTemplateEntry, TEMPLATE_ENTRY_FIELDS);

// The templates field points at TYPE_JX_TEMPLATE_ENTRY, so the entry's description has to come
// before this table.
static const FieldDesc TEMPLATE_CATALOG_FIELDS[] = {
    {.name = "header", .kind = FIELD_ASSET_HEADER, HUB_FIELD(JxTemplateCatalog, header)},
    HUB_TEXT(JxTemplateCatalog, key_id),
    {.name = "templates", .kind = FIELD_ARRAY, HUB_FIELD(JxTemplateCatalog, templates),
     .type = &TYPE_JX_TEMPLATE_ENTRY, .blob_array = 1},
};
const TypeDesc TYPE_JX_TEMPLATE_CATALOG = HUB_TYPE("JxTemplateCatalog", JxTemplateCatalog, TEMPLATE_CATALOG_FIELDS);

static const FieldDesc TEMPLATE_INFO_FIELDS[] = {
    {.name = "header", .kind = FIELD_ASSET_HEADER, HUB_FIELD(JxTemplateInfo, header)},
    HUB_TEXT(JxTemplateInfo, title),
    HUB_TEXT(JxTemplateInfo, description),
    {.name = "coming_soon", .kind = FIELD_BOOL, HUB_FIELD(JxTemplateInfo, coming_soon)},
    {.name = "order", .kind = FIELD_U32, HUB_FIELD(JxTemplateInfo, order)},
};
const TypeDesc TYPE_JX_TEMPLATE_INFO = HUB_TYPE("JxTemplateInfo", JxTemplateInfo, TEMPLATE_INFO_FIELDS);

const TypeDesc *const HUB_TEMPLATE_TYPES[3] = {&TYPE_JX_TEMPLATE_ENTRY, &TYPE_JX_TEMPLATE_CATALOG,
                                               &TYPE_JX_TEMPLATE_INFO};

// ---- the held catalog ----

void hub_templates_arenas_init(HubTemplateState *t) {
    t->catalog_arena = ARENA_CREATE(JX_MIB(4), JX_KIB(16));
    arena_set_name(t->catalog_arena, "hub: template catalog");
    for (Arena *&a : t->card_arenas) {
        a = ARENA_CREATE(JX_MIB(1), JX_KIB(16));
        arena_set_name(a, "hub: template cards");
    }
    // Comparisons with the form's engine get a real string even before a first look at the disk
    // has set one.
    t->scanned_engine = "";
}

// Loads into scratch memory first and replaces the held catalog only on success, so a text that
// fails to load leaves the previous list in use. Success resets the arena, which ends the life of
// every pointer into the old catalog.
bool hub_templates_catalog_parse(HubTemplateState *t, String text) {
    ScratchArena scratch;
    u32 size = 0;
    void *blob = jxtext_load(text, &TYPE_JX_TEMPLATE_CATALOG, &size, scratch.alloc());
    // A blob shorter than the root struct is refused, because reading its members would run past
    // the end.
    if (!blob || size < sizeof(JxTemplateCatalog)) return false;
    arena_reset(t->catalog_arena);
    void *copy = arena_alloc(t->catalog_arena, size, 16, 0);
    // A plain byte copy is enough only as long as the blob holds no absolute pointers into the
    // scratch memory it was built in.
    memcpy(copy, blob, size);
    t->catalog = (JxTemplateCatalog *)copy;
    return true;
}

// The result is a catalog with a non-null pointer, not the absence of one: hub__offline_state then
// answers 2, and a disk copy that lands later is turned away.
static void hub__empty_catalog(HubTemplateState *t) {
    arena_reset(t->catalog_arena);
    t->catalog = (JxTemplateCatalog *)arena_alloc(t->catalog_arena, sizeof(JxTemplateCatalog), 16, 1);
}

// ---- the disk copy ----

static u64 hub__fnv1a64(String text) { return reflect_name_hash_n(text.value, text.len); }

// An empty suffix names the catalog and ".sig" its signature: with the data root "/d" they are
// "/d/templates_catalog.jxt" and "/d/templates_catalog.jxt.sig". The string lives as long as the
// allocator's memory.
static const char *hub__cache_file(HubBackend *b, Allocator a, const char *suffix) {
    return format_string(a, "%/templates_catalog.jxt%", b->data_root, suffix).value;
}

// The copy on disk, read by the file thread into an arena of its own that
// the frame verifies it from and lets go of.
struct HubCatalogRead {
    // The paths are arrays inside the struct because it is handed over as bytes; pointers would
    // lead into the starter's scratch memory, gone by the time the work runs.
    char catalog_path[600];
    char sig_path[600];
    // Holds the bytes of both files. It is destroyed after landing, or at once when the work could
    // not be started.
    Arena *arena;
    OsFileData catalog, sig;
};

static void hub__catalog_read_run(void *bytes) {
    HubCatalogRead *r = (HubCatalogRead *)bytes;
    Allocator a = allocator_arena(r->arena);
    // An absent file is skipped and its result stays zeroed, so ok reads false without a failed
    // read.
    if (os_file_exists(r->catalog_path))
        r->catalog = os_read_state_file(r->catalog_path, "a template catalog", a, nullptr);
    if (os_file_exists(r->sig_path)) r->sig = os_read_state_file(r->sig_path, "a signature", a, nullptr);
}

static void hub__catalog_read_start(HubBackend *b) {
    HubTemplateState *t = &b->templates;
    ScratchArena scratch;
    HubCatalogRead r = {};
    hub_copy(r.catalog_path, hub__cache_file(b, scratch.alloc(), ""));
    hub_copy(r.sig_path, hub__cache_file(b, scratch.alloc(), ".sig"));
    r.arena = ARENA_CREATE(JX_MIB(8), JX_KIB(16));
    arena_set_name(r.arena, "hub: template catalog copy");
    t->cache_read = hub_file_work_start(hub__catalog_read_run, &r, sizeof r);
    if (!t->cache_read) {
        arena_destroy(r.arena);
        t->cache_loaded = 1; // no memory: the fetch alone fills the list
    }
}

// The copy read: kept when it verifies and no fetch filled the list first.
static void hub__catalog_read_land(HubTemplateState *t, const HubCatalogRead *r) {
    // Neither file could be read, as on a first start: there is nothing to warn about. With just
    // one of the two, the code goes on to the warning below.
    if (!r->catalog.ok && !r->sig.ok) return;
    if (t->catalog) return; // a newer list from the service
    u8 key[32];
    String text = {(const char *)r->catalog.data, (u32)r->catalog.size};
    // The order matters: the sizes and ok flags are checked before the data is used, and the key
    // is filled in before signature_verify reads it.
    bool verified = r->catalog.ok && r->sig.ok && r->catalog.size > 0 && signature_catalog_public_key(key) &&
                    signature_verify(r->catalog.data, (u32)r->catalog.size, (const char *)r->sig.data,
                                     (u32)r->sig.size, key);
    if (verified && hub_templates_catalog_parse(t, text)) {
        // Remembering the hash lets a fetch that brings the same bytes skip rewriting the files.
        t->cache_hash = hub__fnv1a64(text);
        t->dirty = 1;
        if (t->catalog_state == 3) t->catalog_state = 2; // a fetch that failed first: offline, with a list now
        return;
    }
    LOG_WARN("backend", "hub: the cached template catalog did not verify; ignoring it");
}

// Called on each tick until cache_loaded is set: the first call starts the read, later ones return
// while it runs, and the last one lands the result. Without a data root there is nothing to read
// and it finishes at once.
void hub_templates_cache_load(HubBackend *b) {
    HubTemplateState *t = &b->templates;
    if (!b->data_root[0]) {
        t->cache_loaded = 1;
        return;
    }
    if (!t->cache_read) return hub__catalog_read_start(b);
    if (!hub_file_work_done(t->cache_read)) return;
    HubCatalogRead *r = (HubCatalogRead *)hub_file_work_bytes(t->cache_read);
    hub__catalog_read_land(t, r);
    // The landing must come first, as it reads file bytes from this arena. The arena goes before
    // the work is released, because r itself lies in the work's bytes.
    arena_destroy(r->arena);
    hub_file_work_release(t->cache_read);
    t->cache_read = nullptr;
    t->cache_loaded = 1;
}

// The saves of the copy handed over last: one that failed is written
// again with the next fetch.
static void hub__cache_saves_poll(HubTemplateState *t) {
    for (HubFileWork *&save : t->cache_saves) {
        if (!save || !hub_file_work_done(save)) continue;
        // With the hash at 0, the comparison in hub_templates_cache_save no longer matches the
        // catalog, so the same text is saved again.
        if (!hub_file_save_ok(save)) t->cache_hash = 0;
        hub_file_work_release(save);
        save = nullptr;
    }
}

void hub_templates_cache_save(HubBackend *b, String catalog_text, String signature_text) {
    HubTemplateState *t = &b->templates;
    u64 hash = hub__fnv1a64(catalog_text);
    if (hash == t->cache_hash || !b->data_root[0]) return;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    for (HubFileWork *&save : t->cache_saves) hub_file_work_release(save); // still written, in order
    // Each file is replaced whole: a kill between the two leaves a pair that
    // fails its signature check on the next start, never half a file.
    t->cache_saves[0] = hub_file_save_start(hub__cache_file(b, a, ""), catalog_text.value, catalog_text.len);
    t->cache_saves[1] = hub_file_save_start(hub__cache_file(b, a, ".sig"), signature_text.value, signature_text.len);
    // The hash is recorded as soon as both saves have started, before they are known to succeed;
    // hub__cache_saves_poll takes it back if one fails.
    t->cache_hash = t->cache_saves[0] && t->cache_saves[1] ? hash : 0;
}

// Deleting the copy, after any save of it handed over before.
struct HubCatalogDelete {
    char paths[2][600];
};

static void hub__catalog_delete_run(void *bytes) {
    HubCatalogDelete *d = (HubCatalogDelete *)bytes;
    for (const char *path : d->paths) os_delete_file(path);
}

// ---- the fetch ----

static u32 hub__offline_state(const HubTemplateState *t) { return t->catalog ? 2 : 3; }

// The service answered that it has no catalog, which differs from being unreachable: the list is
// emptied and the disk copy deleted, so the old templates don't return on the next start.
static void hub__catalog_unpublished(HubBackend *b) {
    HubTemplateState *t = &b->templates;
    hub__empty_catalog(t);
    ScratchArena scratch;
    HubCatalogDelete d = {};
    hub_copy(d.paths[0], hub__cache_file(b, scratch.alloc(), ""));
    hub_copy(d.paths[1], hub__cache_file(b, scratch.alloc(), ".sig"));
    // The outcome of these saves no longer matters, since the files they write are about to be
    // deleted.
    for (HubFileWork *&save : t->cache_saves) {
        hub_file_work_release(save);
        save = nullptr;
    }
    hub_file_work_release(hub_file_work_start(hub__catalog_delete_run, &d, sizeof d));
    // If the same catalog is published again, its bytes must count as new, because the files are
    // gone.
    t->cache_hash = 0;
    // The states are 0 before any outcome, 1 for an answer from the service, 2 for offline with a
    // list and 3 for offline without one.
    t->catalog_state = 1;
}

// Has to run before the fetch is freed, since the body and signature are taken from it. The
// previews are pruned after the parse, when the new list is in place.
static void hub__catalog_verified(HubBackend *b) {
    HubTemplateState *t = &b->templates;
    String body = {}, sig = {};
    engine_store_signed_fetch_body(&body, t->fetch);
    engine_store_signed_fetch_signature(&sig, t->fetch);
    if (hub_templates_catalog_parse(t, body)) {
        t->catalog_state = 1;
        hub_templates_cache_save(b, body, sig);
        hub_templates_previews_prune(b);
        return;
    }
    LOG_WARN("backend", "hub: the template catalog verified but could not be read");
    // The failed parse left the earlier catalog untouched, so this gives 2 if there was one and 3
    // if not.
    t->catalog_state = hub__offline_state(t);
}

// Runs one fetch at a time, a step per call: start it when the interval has passed, poll it, then
// settle the result and free it.
void hub_templates_catalog_fetch(HubBackend *b) {
    HubTemplateState *t = &b->templates;
    if (!t->fetch) {
        if (!hub_elapsed_at_least(t->fetch_started, HUB_TEMPLATE_REFRESH_MS)) return;
        // The interval counts from the start of an attempt, and is set before anything can fail,
        // so a fetch that can't start also waits a full interval before the next try.
        t->fetch_started = os_now_ns();
        u8 key[32];
        ScratchArena scratch;
        Allocator a = scratch.alloc();
        const char *url = hub_api_url(b, a, "templates.jxt");
        if (signature_catalog_public_key(key))
            t->fetch = engine_store_signed_fetch_start(url, format_string(a, "%.sig", url).value, key, nullptr);
        if (!t->fetch) {
            t->catalog_state = hub__offline_state(t);
            t->dirty = 1;
            return;
        }
        engine_store_signed_fetch_quiet(t->fetch);
    }
    u32 state = engine_store_signed_fetch_poll(t->fetch);
    if (state == STORE_FETCH_RUNNING) return;
    if (state == STORE_FETCH_VERIFIED) {
        hub__catalog_verified(b);
    } else if (engine_store_signed_fetch_unpublished(t->fetch)) {
        hub__catalog_unpublished(b);
    } else {
        u32 offline = hub__offline_state(t);
        // Logs on a change of state only. A first failure without a list goes from 0 to 3 and is
        // logged; the next finds 3 again and stays silent, where it would otherwise repeat at each
        // interval.
        if (offline != t->catalog_state)
            LOG_INFO("backend", "hub: template catalog unreachable (%)",
                     t->catalog ? "showing the last known list" : "showing templates on disk");
        t->catalog_state = offline;
    }
    engine_store_signed_fetch_free(t->fetch);
    t->fetch = nullptr;
    t->dirty = 1;
}

void hub_templates_tick(HubBackend *b) {
    if (b->phase != HUB_PHASE_MAIN) return;
    if (!b->templates.cache_loaded) hub_templates_cache_load(b);
    // Comes before the fetch: a save made there releases the old handles without looking at their
    // results, so a failure has to be noticed first.
    hub__cache_saves_poll(&b->templates);
    hub_templates_catalog_fetch(b);
    hub_templates_preview_fetch(b);
}

// ---- the cards of the form's engine ----

void hub_templates_refresh(HubBackend *b) {
    HubTemplateState *t = &b->templates;
    // One look runs at a time. Polling first means that a look which ends in this call can be
    // followed at once by another, for instance when the engine in the form has changed meanwhile.
    if (t->look) hub_templates_look_poll(b);
    if (!t->look && (!t->scanned || t->dirty || !cstr_equal(t->scanned_engine, b->form.engine) ||
                     hub_elapsed_at_least(t->scanned_at, HUB_TEMPLATE_REFRESH_MS)))
        hub_templates_look_start(b);
    hub_templates_previews_poll(t);
    for (u32 i = 0; i < t->card_count; i++) {
        HubTemplateCard *card = &t->cards[i];
        // Worked out anew on each call, so a card whose download slot is gone shows no leftover
        // progress.
        card->slot_state = 0;
        card->progress = 0;
        HubTemplateDownload *slot = hub_templates_slot_lookup(t, t->scanned_engine, card->name);
        if (!slot || card->state == HUB_CARD_COMING_SOON) continue;
        card->state = slot->state ? HUB_CARD_DOWNLOAD_ENDED : HUB_CARD_DOWNLOADING;
        card->slot_state = slot->state;
        // Until the download reports its total, the size from the card stands in: 30 bytes done of
        // a card size of 120 gives 0.25. With neither known, progress stays at 0.
        u64 total = slot->bytes_total ? slot->bytes_total : card->size_bytes;
        f32 progress = total ? (f32)((f64)slot->bytes_done / (f64)total) : 0.0f;
        // The card's size may be less than what really arrives: 130 bytes done of 120 would give
        // 1.08.
        card->progress = progress > 1.0f ? 1.0f : progress;
    }
    const HubTemplateCard *chosen = hub_templates_selected(b);
    // A choice that still exists and can be used is kept. Otherwise the first card that isn't
    // coming soon takes its place, and with none the name stays empty.
    if (chosen && chosen->state != HUB_CARD_COMING_SOON) return;
    b->form.template_name[0] = 0;
    for (u32 i = 0; i < t->card_count; i++) {
        if (t->cards[i].state == HUB_CARD_COMING_SOON) continue;
        hub_copy(b->form.template_name, t->cards[i].name);
        break;
    }
}

// An empty or null search matches every card; otherwise a hit in the title, description or name is
// enough, whatever the case.
bool hub_templates_filter_match(const HubTemplateCard *card, const char *search) {
    if (!search || !search[0]) return true;
    return cstr_contains_nocase(card->title, search) || cstr_contains_nocase(card->description, search) ||
           cstr_contains_nocase(card->name, search);
}

// Looks the form's choice up by name on each call, so it survives a rebuilt card list. The result
// points into the cards array and is null when no card has that name.
const HubTemplateCard *hub_templates_selected(HubBackend *b) {
    if (!b->form.template_name[0]) return nullptr;
    for (u32 i = 0; i < b->templates.card_count; i++)
        if (cstr_equal(b->templates.cards[i].name, b->form.template_name)) return &b->templates.cards[i];
    return nullptr;
}

u32 hub_templates_available_count(HubBackend *b) {
    u32 count = 0;
    for (u32 i = 0; i < b->templates.card_count; i++)
        if (b->templates.cards[i].state != HUB_CARD_COMING_SOON) count++;
    return count;
}

// Gives 0 without an engine, 1 while waiting, 2 with cards to show, 3 for no cards while offline
// without a catalog, and 4 for no cards otherwise. The order of the checks decides when several
// hold.
u32 hub_templates_panel_state(HubBackend *b) {
    const HubTemplateState *t = &b->templates;
    if (!b->form.engine[0] || !b->engines.list.count) return 0;
    if (t->catalog_state == 0 && !t->catalog) return 1;
    if (!t->scanned || !cstr_equal(t->scanned_engine, b->form.engine)) return 1; // the disk not yet looked at
    if (t->card_count) return 2;
    // A cached catalog that yields no cards isn't the final word while the first fetch is still
    // open, so the panel keeps waiting instead of reporting an empty list.
    if (t->catalog_state == 0) return 1;
    return t->catalog_state == 3 ? 3 : 4;
}
