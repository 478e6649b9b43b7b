// The hub's settings file "hub.jxt" and the helpers the store's files share.
#include "engine/store/engine_store_internal.h"
#include "lib/jxtext.h"
#include "os/os_files.h"
#include "os/os_read.h"

// Gives the store its shared helpers for paths, loading, deleting and replacing files, and moves
// the hub's settings between disk and memory. Loading parses the text into a JxHubConfig in the
// caller's allocator; a file that can't be read or parsed is handed to the keep-aside calls.
// Saving builds a blob from HubSettings, turns it into text and replaces the file. Both directions
// use the same type description, so they agree on the fields.
const TypeDesc *store_type(const char *name) {
    const TypeDesc *t = type_table_get(name);
    if (!t) JX_FATAL("assert triggered: % missing from type table", name);
    return t;
}

char *store_join(Allocator alloc, const char *a, const char *b) { return store_format(alloc, "%/%", a, b); }

// Cuts at the last slash of either kind: `a/b/c` gives `a/b`, while `a` and `/a` both give an
// empty string, which callers test for.
char *store_parent(Allocator alloc, const char *path) {
    String p = str(path);
    u32 cut = 0;
    for (u32 i = 0; i < p.len; i++) {
        if (p.value[i] == '/' || p.value[i] == '\\') cut = i;
    }
    return cstr_dup(alloc, p.value, cut);
}

// A null return has two causes that `unreadable` tells apart: 1 when the file could not be read, 0
// when it was read but did not parse as `type`.
void *store_load_document(const char *path, const TypeDesc *type, Allocator alloc, b32 *unreadable) {
    ScratchArena s(&alloc);
    OsFileData file = os_read_state_file(path, format_string(s.alloc(), "a % document", type->name).value,
                                                   s.alloc(), nullptr);
    if (unreadable) *unreadable = !file.ok;
    if (!file.ok) return nullptr;
    u32 size = 0;
    return jxtext_load(String{(const char *)file.data, file.size}, type, &size, alloc);
}

bool store_remove_path(const char *path) {
    // Links are tested first so that the link itself goes and not the tree it leads to.
    if (os_is_link(path)) return os_remove_link(path) || os_delete_file(path);
    u32 attributes = os_file_attributes(path);
    // A missing path is a success, which lets a repeated removal pass over what is already gone.
    if (attributes == OS_FILE_ATTRIBUTES_MISSING) return true;
    if (attributes & OS_FILE_ATTRIBUTE_DIRECTORY) return os_delete_directory_ex(path, false);
    return os_delete_file(path);
}

bool store_write_replace(const char *path, const void *bytes, u64 size) { return os_replace_file(path, bytes, size, 0); }

void store_copy_text(char *dst, u32 dst_size, const StringBlob *s) {
    String t = blob_string_get(s);
    cstr_copy_n(dst, dst_size, t.value, t.len);
}

const TypeDesc *engine_store_hub_config_type() {
    const TypeDesc *t = type_table_get("JxHubConfig");
    if (!t) JX_FATAL("assert triggered: JxHubConfig missing from type table");
    return t;
}

// *out is written only on success, so it must not be read after a 0.
b32 engine_store_config_load(const char *path, JxHubConfig **out, Allocator *a) {
    const TypeDesc *type = engine_store_hub_config_type();
    ScratchArena s(a);
    b32 oversized = 0;
    OsFileData file = os_read_state_file(path, "a settings file", s.alloc(), &oversized);
    if (!file.ok) {
        // Out of the way of the next save, which writes the defaults: what
        // the file held can still be had back.
        if (oversized) os_keep_aside(path, OS_STATE_FILE_TOO_LARGE);
        else os_keep_aside_after_failed_read(path);
        return 0;
    }
    u32 size = 0;
    JxTextFailure failure;
    void *doc = jxtext_load_described(String{(const char *)file.data, file.size}, type, &size, *a, &failure);
    if (!doc) {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to parse %", path);
        char reason[128];
        jxtext_failure_text(&failure, "it is not a settings document", reason, sizeof reason);
        os_keep_aside(path, reason);
        return 0;
    }
    *out = (JxHubConfig *)doc;
    return 1;
}

// The file is replaced by a rename so that a crash or a full disk during the
// write leaves the previous settings whole.
b32 engine_store_config_text(const HubSettings *settings, StringBuilder *sb) {
    const TypeDesc *type = engine_store_hub_config_type();
    ScratchArena s;
    BlobBuilder b;
    blob_builder_begin(&b, allocator_as_arena(&s.allocator), 0);
    JxHubConfig *doc = (JxHubConfig *)blob_builder_alloc(&b, sizeof(JxHubConfig), alignof(JxHubConfig));
    engine_store_blob_string(&b, &doc->default_version, settings->default_version);
    engine_store_blob_string(&b, &doc->install_choice, settings->install_choice);
    // The header records the blob's size, so it is filled after both strings are in; a string
    // added later would not be counted.
    blob_asset_header_fill(&doc->header, blob_builder_size(&b), reflect_typehash(type->name));
    doc = (JxHubConfig *)blob_builder_finish(&b);
    return jxtext_write(sb, type, doc, 1);
}

b32 engine_store_config_save(const char *path, const HubSettings *settings) {
    ScratchArena s;
    Allocator text_alloc = s.alloc();
    StringBuilder sb;
    sb_create(&sb, 4096, &text_alloc);
    b32 ok = engine_store_config_text(settings, &sb);
    if (ok) {
        char *parent = store_parent(s.alloc(), path);
        // A bare file name has an empty parent, and then there is no folder to create.
        if (parent[0]) os_directory_create(parent);
        // The order matters: an existing file that can't be read is kept aside first, and if that
        // fails nothing is written over it.
        ok = os_keep_aside_if_unreadable(path) && store_write_replace(path, sb.buf, sb.len);
    }
    if (!ok) LOG_ERROR(STORE_MODULE, "engine_store: failed to write %", path);
    return ok;
}
