// Project templates for the New Project gallery: the signed template
// catalog and its verified copy on disk, the cards of the chosen engine
// (from the catalog and from the engine's own "templates" folder) with their
// previews, and template downloads through up to 16 slots. Lane 0 only.
#pragma once
#include "engine/gpu/gpu.h"
#include "engine/store/download_mint.h"
#include "engine/store/engine_store.h"
#include "hub/backend/hub_pictures.h"

struct HubBackend;
struct HubFileWork;

// "templates.jxt".
struct JxTemplateEntry {
    StringBlob name;
    StringBlob title;
    StringBlob description;
    StringBlob engine_version;
    u32 revision;
    b32 coming_soon;
    StringBlob url;
    StringBlob sha512;
    u64 size_bytes;
    StringBlob preview_url; // relative to the API base
    StringBlob preview_sha512;
    u64 preview_size_bytes;
};
static_assert(sizeof(JxTemplateEntry) == 88);

struct JxTemplateCatalog {
    BlobAssetHeader header;
    StringBlob key_id;
    BlobPtr templates; // JxTemplateEntry
};
static_assert(sizeof(JxTemplateCatalog) == 80);

// "template.jxt" at the root of a template folder.
struct JxTemplateInfo {
    BlobAssetHeader header;
    StringBlob title;
    StringBlob description;
    b32 coming_soon;
    u32 order;
};
static_assert(sizeof(JxTemplateInfo) == 80);

extern const TypeDesc TYPE_JX_TEMPLATE_ENTRY, TYPE_JX_TEMPLATE_CATALOG, TYPE_JX_TEMPLATE_INFO;
extern const TypeDesc *const HUB_TEMPLATE_TYPES[3];

enum : u32 {
    HUB_MAX_TEMPLATE_CARDS = 64,
    HUB_TEMPLATE_SLOTS = 16,
};
constexpr f64 HUB_TEMPLATE_REFRESH_MS = 30000.0;

enum HubTemplateCardState : u32 {
    HUB_CARD_AVAILABLE = 0,
    HUB_CARD_DOWNLOADING = 1,
    HUB_CARD_DOWNLOAD_ENDED = 2,
    HUB_CARD_DOWNLOADED = 3,
    HUB_CARD_SHIPPED = 4,
    HUB_CARD_COMING_SOON = 5,
};

enum HubTemplateSlotState : u32 {
    HUB_SLOT_IN_PROGRESS = 0,
    HUB_SLOT_FAILED = 1,
    HUB_SLOT_REFUSED = 2,
    HUB_SLOT_UNAVAILABLE = 3,
    HUB_SLOT_DAMAGED = 4,
};

struct HubTemplateCard {
    const char *name;
    const char *title;
    const char *description;
    u32 order; // templates found only on disk; 0 for catalog cards
    u32 state; // HubTemplateCardState
    u32 slot_state;
    u64 size_bytes;
    f32 progress;
    const char *preview_path;
    const char *preview_url;
    const char *preview_sha512;
    u64 preview_size_bytes;
    u32 preview_cached;
    u32 muted;
    GpuTexture texture;
    HubPicture *texture_load; // the preview being read and decoded off the frame
    // HUB_PICTURE_NONE or _TOO_LARGE when the picture threads refused the
    // preview file as it was when it was asked for (`preview_file`); 0
    // otherwise. A later build keeps it while the file stays the same.
    u32 preview_refused;
    FileStat preview_file;
};

// One download; free while it has no arena.
struct HubTemplateDownload {
    Arena *arena;
    const char *engine;
    const char *template_name;
    u32 state; // HubTemplateSlotState
    const char *version;
    u32 revision;
    const char *sha512;
    u64 size;
    DownloadMintRequest *ticket;
    StoreInstallJob *job;  // as the file thread's last poll of it saw it running
    HubFileWork *job_work; // the job made, polled and ended by the file thread
    u64 bytes_done;
    u64 bytes_total;
};

struct HubTemplateState {
    u32 catalog_state; // 0 nothing yet, 1 fetched, 2 offline with a list, 3 offline without one
    JxTemplateCatalog *catalog;
    Arena *catalog_arena;
    StoreSignedFetch *fetch;
    u64 fetch_started;
    u32 cache_loaded;
    u64 cache_hash;
    HubFileWork *cache_read; // the copy on disk, read by the file thread
    HubFileWork *cache_saves[2];
    Arena *card_arenas[2];
    u32 card_arena_current;
    HubTemplateCard *cards;
    u32 card_count;
    const char *scanned_engine;
    u32 scanned;
    u32 dirty;
    u64 scanned_at;
    HubFileWork *look; // the file thread's look at the engine's templates
    HubTemplateDownload downloads[HUB_TEMPLATE_SLOTS];
    StoreVerifiedFetch *preview_fetch; // polled by the file thread while it runs
    HubFileWork *preview_poll;
    u64 preview_attempt;
    // A Delete the file thread carries out; the card of that name says so.
    HubFileWork *removal;
    char removing[128];
};

// ---- the catalog ----
void hub_templates_arenas_init(HubTemplateState *t);
void hub_templates_cache_load(HubBackend *b);
void hub_templates_cache_save(HubBackend *b, String catalog_text, String signature_text);
bool hub_templates_catalog_parse(HubTemplateState *t, String text);
void hub_templates_catalog_fetch(HubBackend *b);
void hub_templates_refresh(HubBackend *b);
bool hub_templates_filter_match(const HubTemplateCard *card, const char *search);
const HubTemplateCard *hub_templates_selected(HubBackend *b);
u32 hub_templates_available_count(HubBackend *b);
// 0 no engine, 1 checking, 2 cards to show, 3 unreachable with no list, 4 no templates for this engine.
u32 hub_templates_panel_state(HubBackend *b);
// The catalog steps of a main-phase frame: the disk copy once, the fetch, previews.
void hub_templates_tick(HubBackend *b);

// ---- cards, previews and downloads ----
// The cards built here and now, the disk looked at on this thread.
void hub_templates_scan_engine(HubBackend *b);
// The look at the form's engine handed to the file thread; its poll takes
// the cards once it lands (true), unless the list changed meanwhile.
void hub_templates_look_start(HubBackend *b);
bool hub_templates_look_poll(HubBackend *b);
void hub_templates_info_read(HubTemplateCard *card, const char *name, const char *folder, u32 presence, Allocator a);
void hub_templates_preview_path(const char *data_root, HubTemplateCard *card, const char *engine_folder, Allocator a);
const char *hub_templates_preview_cache_path(HubBackend *b, Allocator a, const char *preview_url);
void hub_templates_preview_mute(u8 *rgba, u32 pixel_count);
// One look at each card's preview being loaded: a decoded one becomes the
// card's texture.
void hub_templates_previews_poll(HubTemplateState *t);
void hub_templates_preview_fetch(HubBackend *b);
void hub_templates_previews_prune(HubBackend *b);
const char *hub_templates_engine_version(HubBackend *b, const char *engine_folder, Allocator a);
bool hub_templates_engine_present(HubBackend *b, const char *engine_folder);
const JxTemplateEntry *hub_templates_catalog_entry_find(const JxTemplateCatalog *catalog, const char *version,
                                                        const char *name);
HubTemplateDownload *hub_templates_slot_lookup(HubTemplateState *t, const char *engine, const char *name);
void hub_templates_slot_free(HubTemplateDownload *slot);
void hub_templates_download_start(HubBackend *b, u32 card_index);
void hub_templates_download_cancel(HubBackend *b, u32 card_index);
void hub_templates_downloads_poll(HubBackend *b);
void hub_templates_delete(HubBackend *b, u32 card_index);
// Whether the Delete of the template of that name is being carried out.
bool hub_templates_removing(const HubTemplateState *t, const char *name);
// Uninstalling an engine frees its slots.
void hub_templates_engine_removed(HubBackend *b, const char *engine_folder);
