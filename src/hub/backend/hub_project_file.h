// The line editor of a project's "jxproject.jxt": the document is split into
// lines after its "---" separator, keys are read and set one line at a time,
// and every line the editor does not change keeps its bytes. A key the file
// lacks goes where the document's declared field order puts it. All memory
// comes from the caller's Allocator; nothing is freed singly.
#pragma once
#include "lib/strings.h"

enum : u32 {
    HUB_PROJECT_KEY_COUNT = 36,
    HUB_PROJECT_PUBLISH_KEY_COUNT = 9,
    HUB_PROJECT_PUBLISH_INDEX = 32, // the canonical index of the "publish" block
};

// The top-level keys and the publish block's keys in declared order.
extern const char *const jxproject_key_order[HUB_PROJECT_KEY_COUNT];
extern const char *const jxproject_publish_key_order[HUB_PROJECT_PUBLISH_KEY_COUNT];

struct HubProjectFileLine {
    String text; // without its '\n' and one '\r' before it
    String key;  // the first word of text; empty for a blank line
    u32 is_publish;
};

struct HubProjectFileLines {
    String header; // up to and including the "---" line's line end
    HubProjectFileLine *lines;
    u32 count;
    u32 capacity;
    u32 crlf; // the text holds "\r\n" somewhere
};

// The canonical index of a key in either order; -1 when it is not listed.
i32 hub_project_file_key_index(String key);
i32 hub_project_file_publish_index(String key);

// Splits the text and indexes its keys; false (no lines) without an exact
// "---" line or with a quoted value that never closes (a file cut short).
// `extra`: lines the caller may insert afterwards.
bool hub_project_file_split_lines(String text, u32 extra, Allocator a, HubProjectFileLines *out);
void hub_project_file_reindex(HubProjectFileLines *lines);
// The value of the first line of the key (in the publish block or not), cut
// to size - 1 bytes; empty when there is none.
void hub_project_file_get(const HubProjectFileLines *lines, bool publish, const char *key, char *out, u32 size);
// Sets, adds or (with an empty value) removes the key.
void hub_project_file_set(HubProjectFileLines *lines, bool publish, const char *key, const char *value,
                          Allocator a);
// "<indent><key> <q><value><q>" with q a backtick when the value holds a
// double quote, else a double quote.
String hub_project_file_format(String indent, const char *key, const char *value, Allocator a);
// Where a missing top-level key of that canonical index goes.
u32 hub_project_file_insert_at(const HubProjectFileLines *lines, i32 index);
void hub_project_file_insert_line(HubProjectFileLines *lines, u32 index, String text);
void hub_project_file_remove_line(HubProjectFileLines *lines, u32 index);
// The top-level keys, read top to bottom, have strictly increasing canonical
// indexes (an unlisted key breaks the rule wherever it stands).
bool hub_project_file_order_ok(const HubProjectFileLines *lines);
// The header, a line end when it lacks one, then every line and its line end
// ("\r\n" when the file used them), in `a`.
String hub_project_file_join(const HubProjectFileLines *lines, Allocator a);
// Replaces the file through "<path>.tmp" and a rename, so a failed write
// never leaves a half-written project file.
bool hub_project_file_write(const char *path, String text);
