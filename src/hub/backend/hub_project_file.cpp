// The line editor of "jxproject.jxt".
#include "hub/backend/hub_project_file.h"
#include "lib/jxtext.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

// Edits a key-per-line project file in place, so that lines nobody touched keep their text.
// Splitting cuts the file at its "---" line into a header kept byte for byte and an array of lines
// that point into the caller's text, and reindexing then marks each line's key and whether it lies
// in the publish block. Lookups and edits rely on those marks, so every change of a line must be
// followed by a reindex. The two key tables give the order in which new lines are placed, and
// joining turns the lines back into file text.
const char *const jxproject_key_order[HUB_PROJECT_KEY_COUNT] = {
    "name", "id", "template_name", "engine", "src_roots", "asset_roots", "shader_roots", "test_roots", "defines",
    "include_dirs", "windows_defines", "windows_link_libs", "windows_compile_flags", "windows_subsystem",
    "macos_defines", "macos_frameworks", "macos_bundle_name", "macos_bundle_id", "macos_signing_identity",
    "macos_notary_profile", "ios_defines", "ios_frameworks", "ios_bundle_name", "ios_bundle_id", "ios_team_id",
    "ios_signing_identity", "ios_provisioning_profile", "ios_simulator_id", "ios_public_headers", "wasm_defines",
    "linux_defines", "engine_version", "publish", "modules", "runtime_model_import", "orientation",
};

// The order here also decides where a publish block ends, see hub_project_file_reindex. A new key
// needs its place here and a higher count: an entry left out would be null, and the lookup calls
// strlen on each.
const char *const jxproject_publish_key_order[HUB_PROJECT_PUBLISH_KEY_COUNT] = {
    "product_name", "version", "company", "copyright", "icon", "windows_icon", "macos_icon",
    "windows_signing_identity", "telemetry",
};

// The position in the table is the key's rank. Whole lengths are compared, so "engine" does not
// match "engine_version". An empty or unknown key gives -1, which sorts below every known one.
static i32 hub__order_index(const char *const *order, u32 count, String key) {
    if (key.len == 0) return -1;
    for (u32 i = 0; i < count; i++)
        if (cstr_equal_n(order[i], (u32)strlen(order[i]), key.value, key.len)) return (i32)i;
    return -1;
}

i32 hub_project_file_key_index(String key) {
    return hub__order_index(jxproject_key_order, HUB_PROJECT_KEY_COUNT, key);
}

i32 hub_project_file_publish_index(String key) {
    return hub__order_index(jxproject_publish_key_order, HUB_PROJECT_PUBLISH_KEY_COUNT, key);
}


static u32 hub__indent_len(String text) {
    u32 i = 0;
    while (i < text.len && char_is_blank(text.value[i])) i++;
    return i;
}

static String hub__line_key(String text) {
    u32 start = hub__indent_len(text), end = start;
    while (end < text.len && !char_is_blank(text.value[end])) end++;
    return String{text.value + start, end - start};
}

// ---- splitting and the key index ----

bool hub_project_file_split_lines(String text, u32 extra, Allocator a, HubProjectFileLines *out) {
    // The lines borrow `text` and are not copies, so it must outlive them. `extra` is the room for
    // lines inserted later, as the array never grows: setting the first publish key can take two,
    // the "publish" line and the key's own.
    memset(out, 0, sizeof *out);
    u32 newlines = 0;
    for (u32 i = 0; i < text.len; i++)
        if (text.value[i] == '\n') newlines++;
    out->capacity = newlines + 1 + extra;
    out->lines = alloc_array<HubProjectFileLine>(a, out->capacity);
    out->crlf = str_find(text, str("\r\n")) >= 0;
    out->header = text;
    bool found = false;
    u32 at = 0;
    while (at < text.len) {
        u32 end = at;
        while (end < text.len && text.value[end] != '\n') end++;
        u32 next = end < text.len ? end + 1 : end;
        u32 len = end - at;
        // A "\r" is dropped only before a "\n"; one at the very end of the file stays part of its
        // line.
        if (end < text.len && len > 0 && text.value[end - 1] == '\r') len--;
        String line = {text.value + at, len};
        if (!found) {
            // Only the first "---" splits the file; a later one is kept as an ordinary line.
            if (str_equal(line, str("---"))) {
                found = true;
                out->header = String{text.value, next};
            }
        } else {
            out->lines[out->count++].text = line;
        }
        at = next;
    }
    // A value cut short is no value to keep or to edit: the file is left
    // for its owner to mend.
    if (found && jxtext_unclosed_quote_line(text)) found = false;
    if (!found) out->count = 0;
    hub_project_file_reindex(out);
    return found;
}

// Indentation plays no part in what belongs to the publish block. After a "publish" line, keys
// belong to it while their rank in the publish table rises; the first that is unknown or does not
// rise ends it. With product_name, version, version, the second version has rank 1, not above 1,
// and counts as top level.
void hub_project_file_reindex(HubProjectFileLines *lines) {
    bool in_publish = false;
    i32 last_publish = -1;
    for (u32 i = 0; i < lines->count; i++) {
        HubProjectFileLine *l = &lines->lines[i];
        l->key = hub__line_key(l->text);
        if (l->key.len == 0) continue; // blank lines do not end a publish block
        i32 index = in_publish ? hub_project_file_publish_index(l->key) : -1;
        if (index > last_publish) {
            l->is_publish = 1;
            last_publish = index;
        } else {
            l->is_publish = 0;
            last_publish = -1;
            in_publish = str_equal(l->key, str("publish"));
        }
    }
}

// ---- reading ----

static i32 hub__find(const HubProjectFileLines *lines, bool publish, const char *key) {
    String k = str(key);
    for (u32 i = 0; i < lines->count; i++) {
        const HubProjectFileLine *l = &lines->lines[i];
        if ((l->is_publish != 0) == publish && str_equal(l->key, k)) return (i32)i;
    }
    return -1;
}

// The key must point into this same text, since the value's start is found by subtracting the two
// pointers. A quoted value runs to the next quote of its own kind, so `name "My Game"` gives My
// Game; an unquoted one ends at the first blank.
static String hub__line_value(const HubProjectFileLine *l) {
    String text = l->text;
    u32 at = (u32)(l->key.value - text.value) + l->key.len;
    while (at < text.len && char_is_blank(text.value[at])) at++;
    if (at >= text.len) return String{text.value + at, 0};
    char q = text.value[at];
    if (q == '"' || q == '`') {
        u32 end = at + 1;
        while (end < text.len && text.value[end] != q) end++;
        return String{text.value + at + 1, end - at - 1};
    }
    u32 end = at;
    while (end < text.len && !char_is_blank(text.value[end])) end++;
    return String{text.value + at, end - at};
}

// A missing key and an empty value both leave `out` as an empty string.
void hub_project_file_get(const HubProjectFileLines *lines, bool publish, const char *key, char *out, u32 size) {
    JX_ASSERT(out && size > 0);
    out[0] = 0;
    i32 i = hub__find(lines, publish, key);
    if (i < 0) return;
    String v = hub__line_value(&lines->lines[i]);
    cstr_copy_n(out, size, v.value, v.len);
}

// ---- editing ----

String hub_project_file_format(String indent, const char *key, const char *value, Allocator a) {
    // A value holding a double quote is wrapped in backticks, since the reader ends a value at the
    // first quote like the one that opened it.
    const char *quote = strchr(value, '"') ? "`" : "\"";
    return format_string(a, "%% %%%", indent, key, quote, value, quote);
}

u32 hub_project_file_insert_at(const HubProjectFileLines *lines, i32 index) {
    for (u32 i = 0; i < lines->count; i++) {
        const HubProjectFileLine *l = &lines->lines[i];
        if (l->is_publish || l->key.len == 0) continue;
        if (hub_project_file_key_index(l->key) > index) return i;
    }
    return lines->count;
}

void hub_project_file_insert_line(HubProjectFileLines *lines, u32 index, String text) {
    JX_ASSERT(lines->count < lines->capacity && index <= lines->count);
    memmove(&lines->lines[index + 1], &lines->lines[index], (lines->count - index) * sizeof(HubProjectFileLine));
    memset(&lines->lines[index], 0, sizeof(HubProjectFileLine));
    lines->lines[index].text = text;
    lines->count++;
    // Lines after the new one may have entered or left the publish block, and their positions have
    // shifted, so an index found earlier no longer holds.
    hub_project_file_reindex(lines);
}

void hub_project_file_remove_line(HubProjectFileLines *lines, u32 index) {
    JX_ASSERT(index < lines->count);
    memmove(&lines->lines[index], &lines->lines[index + 1], (lines->count - index - 1) * sizeof(HubProjectFileLine));
    lines->count--;
    hub_project_file_reindex(lines);
}

// Where a new publish key goes, and the indent it takes.
static u32 hub__publish_insert_point(HubProjectFileLines *lines, i32 index, String *indent) {
    i32 block = -1;
    for (u32 i = 0; i < lines->count && block < 0; i++)
        if (!lines->lines[i].is_publish && str_equal(lines->lines[i].key, str("publish"))) block = (i32)i;
    if (block < 0) {
        u32 at = hub_project_file_insert_at(lines, HUB_PROJECT_PUBLISH_INDEX);
        hub_project_file_insert_line(lines, at, str("publish"));
        block = (i32)at;
    }
    *indent = str("  ");
    // `at` follows the last publish key ranked below the new one. Blank lines do not move it, so
    // the new key goes above blank lines that trail the block. The indent is copied from the last
    // publish line looked at, two spaces if there is none.
    u32 at = (u32)block + 1;
    for (u32 i = (u32)block + 1; i < lines->count; i++) {
        const HubProjectFileLine *l = &lines->lines[i];
        if (l->key.len == 0) continue;
        if (!l->is_publish) break;
        *indent = String{l->text.value, hub__indent_len(l->text)};
        if (hub_project_file_publish_index(l->key) > index) break;
        at = i + 1;
    }
    return at;
}

void hub_project_file_set(HubProjectFileLines *lines, bool publish, const char *key, const char *value,
                          Allocator a) {
    String k = str(key);
    i32 index = publish ? hub_project_file_publish_index(k) : hub_project_file_key_index(k);
    i32 found = hub__find(lines, publish, key);
    if (found >= 0) {
        // An empty value means removal: the key's line goes, and a key that is absent stays
        // absent. Removing the last publish key leaves the "publish" line itself.
        if (!value[0]) {
            hub_project_file_remove_line(lines, (u32)found);
            return;
        }
        HubProjectFileLine *l = &lines->lines[found];
        String indent = {l->text.value, hub__indent_len(l->text)};
        l->text = hub_project_file_format(indent, key, value, a);
        // The key still points into the old text until this runs, and reading the value would
        // subtract pointers into two different strings.
        hub_project_file_reindex(lines);
        return;
    }
    if (!value[0]) return;
    if (!publish) {
        hub_project_file_insert_line(lines, hub_project_file_insert_at(lines, index),
                                     hub_project_file_format(String{"", 0}, key, value, a));
        return;
    }
    String indent;
    // Must come before the formatting, as it fills `indent`; it may also insert the "publish" line
    // first.
    u32 at = hub__publish_insert_point(lines, index, &indent);
    hub_project_file_insert_line(lines, at, hub_project_file_format(indent, key, value, a));
}

bool hub_project_file_order_ok(const HubProjectFileLines *lines) {
    i32 last = -1;
    for (u32 i = 0; i < lines->count; i++) {
        const HubProjectFileLine *l = &lines->lines[i];
        if (l->is_publish || l->key.len == 0) continue;
        i32 index = hub_project_file_key_index(l->key);
        // Ranks must rise strictly, so a repeated or unknown key fails too. A publish key out of
        // its order fails as well: reindexing made it top level, where it has no rank.
        if (index <= last) return false;
        last = index;
    }
    return true;
}

String hub_project_file_join(const HubProjectFileLines *lines, Allocator a) {
    StringBuilder sb;
    sb_create(&sb, lines->header.len + 2048, &a);
    const char *eol = lines->crlf ? "\r\n" : "\n";
    sb_append_bytes(&sb, lines->header.value, lines->header.len);
    // The header normally ends with the newline of its "---" line; a file that stopped right at
    // "---" needs one before the first key.
    if (lines->header.len == 0 || lines->header.value[lines->header.len - 1] != '\n') sb_append_cstr(&sb, eol);
    for (u32 i = 0; i < lines->count; i++) {
        sb_append_bytes(&sb, lines->lines[i].text.value, lines->lines[i].text.len);
        // Every line gets the same ending, so mixed endings below the header become uniform and a
        // last line without one gains it.
        sb_append_cstr(&sb, eol);
    }
    return sb_string(&sb);
}

bool hub_project_file_write(const char *path, String text) { return os_replace_file(path, text.value, text.len, 0); }
