// Retiring an agent telemetry hook of an older layout, once per start-up: its
// spool folder in the data root goes, every installed engine that still
// carries its script gets agent configurations that call the current
// dispatcher and loses the scripts, and registered projects lose their links
// to them. Nothing is reported; whatever fails is tried again next start.
// Work stays inside the folders named here: no link is followed out of them.
#pragma once
#include "lib/memory.h"

void hub_agent_hooks_retire(const char *data_root, const char *engines_root, const char *const *project_folders,
                            u32 count);
// Replaces a configuration file that exists and is no link, through
// "<path>.jxretire.tmp"; on failure the old file stays.
void hub_agent_hook_file_swap(Allocator a, const char *path, const char *text, u32 length);
// Removes "<project>/.claude/hooks/<script>" when it is a link; a regular
// file or a missing path stays.
void hub_agent_hook_file_remove(Allocator a, const char *project_folder, const char *script);

// The two configuration texts (for tests).
const char *hub_agent_hook_text(u32 which, u32 *length); // 0 Claude Code, 1 Codex
