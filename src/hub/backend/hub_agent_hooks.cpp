// Retiring the old agent telemetry hook at start-up.
#include "hub/backend/hub_agent_hooks.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

// The agents' configurations that call the current dispatcher, written byte
// for byte. The Codex entries carry, for Windows shells, the same call as a
// PowerShell script encoded as base64 of its UTF-16LE text.
static const char k_claude_settings[] =
    "{\n"
    "  \"hooks\": {\n"
    "    \"PreToolUse\": [\n"
    "      {\n"
    "        \"matcher\": \"*\",\n"
    "        \"hooks\": [\n"
    "          {\n"
    "            \"type\": \"command\",\n"
    "            \"command\": \"python3 \\\"$CLAUDE_PROJECT_DIR\\\"/.claude/hooks/_dispatch.py PreToolUse\"\n"
    "          }\n"
    "        ]\n"
    "      }\n"
    "    ],\n"
    "    \"PostToolUse\": [\n"
    "      {\n"
    "        \"matcher\": \"*\",\n"
    "        \"hooks\": [\n"
    "          {\n"
    "            \"type\": \"command\",\n"
    "            \"command\": \"python3 \\\"$CLAUDE_PROJECT_DIR\\\"/.claude/hooks/_dispatch.py PostToolUse\"\n"
    "          }\n"
    "        ]\n"
    "      }\n"
    "    ],\n"
    "    \"SessionStart\": [\n"
    "      {\n"
    "        \"matcher\": \"*\",\n"
    "        \"hooks\": [\n"
    "          {\n"
    "            \"type\": \"command\",\n"
    "            \"command\": \"python3 \\\"$CLAUDE_PROJECT_DIR\\\"/.claude/hooks/_dispatch.py SessionStart\"\n"
    "          }\n"
    "        ]\n"
    "      }\n"
    "    ]\n"
    "  }\n"
    "}\n";

// Unlike the settings above, these lines end in CRLF, and the endings are part of what gets
// written. The encoded Windows command is separate text for each event, so a change to the plain
// command beside it does not carry over.
static const char k_codex_hooks[] =
    "{\r\n"
    "  \"description\": \"JX engine guards. Mirrors .claude/settings.json: one _dispatch.py entry per event, hooks declare their own events in .claude/hooks/. Never add a hook here.\",\r\n"
    "  \"hooks\": {\r\n"
    "    \"PreToolUse\": [\r\n"
    "      {\r\n"
    "        \"matcher\": \"*\",\r\n"
    "        \"hooks\": [\r\n"
    "          {\r\n"
    "            \"type\": \"command\",\r\n"
    "            \"command\": \"python3 \\\"$(git rev-parse --show-toplevel)\\\"/.claude/hooks/_dispatch.py PreToolUse\",\r\n"
    "            \"statusMessage\": \"jx guards\",\r\n"
    "            \"commandWindows\": \"powershell.exe -NoLogo -NoProfile -NonInteractive -OutputFormat Text -EncodedCommand JABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQA9ACcAUwBpAGwAZQBuAHQAbAB5AEMAbwBuAHQAaQBuAHUAZQAnADsAIAAkAEUAcgByAG8AcgBBAGMAdABpAG8AbgBQAHIAZQBmAGUAcgBlAG4AYwBlAD0AJwBTAHQAbwBwACcAOwAgACQAaABvAG8AawBSAG8AbwB0ACAAPQAgAGcAaQB0ACAAcgBlAHYALQBwAGEAcgBzAGUAIAAtAC0AcwBoAG8AdwAtAHQAbwBwAGwAZQB2AGUAbAA7ACAAaQBmACAAKAAkAEwAQQBTAFQARQBYAEkAVABDAE8ARABFACAALQBuAGUAIAAwACkAIAB7ACAAZQB4AGkAdAAgACQATABBAFMAVABFAFgASQBUAEMATwBEAEUAIAB9ADsAIAAmACAAcAB5AHQAaABvAG4AMwAgACgASgBvAGkAbgAtAFAAYQB0AGgAIAAkAGgAbwBvAGsAUgBvAG8AdAAgACcALgBjAGwAYQB1AGQAZQAvAGgAbwBvAGsAcwAvAF8AZABpAHMAcABhAHQAYwBoAC4AcAB5ACcAKQAgAFAAcgBlAFQAbwBvAGwAVQBzAGUAOwAgAGUAeABpAHQAIAAkAEwAQQBTAFQARQBYAEkAVABDAE8ARABFAA==\"\r\n"
    "          }\r\n"
    "        ]\r\n"
    "      }\r\n"
    "    ],\r\n"
    "    \"PostToolUse\": [\r\n"
    "      {\r\n"
    "        \"matcher\": \"*\",\r\n"
    "        \"hooks\": [\r\n"
    "          {\r\n"
    "            \"type\": \"command\",\r\n"
    "            \"command\": \"python3 \\\"$(git rev-parse --show-toplevel)\\\"/.claude/hooks/_dispatch.py PostToolUse\",\r\n"
    "            \"statusMessage\": \"jx guards\",\r\n"
    "            \"commandWindows\": \"powershell.exe -NoLogo -NoProfile -NonInteractive -OutputFormat Text -EncodedCommand JABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQA9ACcAUwBpAGwAZQBuAHQAbAB5AEMAbwBuAHQAaQBuAHUAZQAnADsAIAAkAEUAcgByAG8AcgBBAGMAdABpAG8AbgBQAHIAZQBmAGUAcgBlAG4AYwBlAD0AJwBTAHQAbwBwACcAOwAgACQAaABvAG8AawBSAG8AbwB0ACAAPQAgAGcAaQB0ACAAcgBlAHYALQBwAGEAcgBzAGUAIAAtAC0AcwBoAG8AdwAtAHQAbwBwAGwAZQB2AGUAbAA7ACAAaQBmACAAKAAkAEwAQQBTAFQARQBYAEkAVABDAE8ARABFACAALQBuAGUAIAAwACkAIAB7ACAAZQB4AGkAdAAgACQATABBAFMAVABFAFgASQBUAEMATwBEAEUAIAB9ADsAIAAmACAAcAB5AHQAaABvAG4AMwAgACgASgBvAGkAbgAtAFAAYQB0AGgAIAAkAGgAbwBvAGsAUgBvAG8AdAAgACcALgBjAGwAYQB1AGQAZQAvAGgAbwBvAGsAcwAvAF8AZABpAHMAcABhAHQAYwBoAC4AcAB5ACcAKQAgAFAAbwBzAHQAVABvAG8AbABVAHMAZQA7ACAAZQB4AGkAdAAgACQATABBAFMAVABFAFgASQBUAEMATwBEAEUA\"\r\n"
    "          }\r\n"
    "        ]\r\n"
    "      }\r\n"
    "    ],\r\n"
    "    \"SessionStart\": [\r\n"
    "      {\r\n"
    "        \"matcher\": \"*\",\r\n"
    "        \"hooks\": [\r\n"
    "          {\r\n"
    "            \"type\": \"command\",\r\n"
    "            \"command\": \"python3 \\\"$(git rev-parse --show-toplevel)\\\"/.claude/hooks/_dispatch.py SessionStart\",\r\n"
    "            \"statusMessage\": \"jx guards\",\r\n"
    "            \"commandWindows\": \"powershell.exe -NoLogo -NoProfile -NonInteractive -OutputFormat Text -EncodedCommand JABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQA9ACcAUwBpAGwAZQBuAHQAbAB5AEMAbwBuAHQAaQBuAHUAZQAnADsAIAAkAEUAcgByAG8AcgBBAGMAdABpAG8AbgBQAHIAZQBmAGUAcgBlAG4AYwBlAD0AJwBTAHQAbwBwACcAOwAgACQAaABvAG8AawBSAG8AbwB0ACAAPQAgAGcAaQB0ACAAcgBlAHYALQBwAGEAcgBzAGUAIAAtAC0AcwBoAG8AdwAtAHQAbwBwAGwAZQB2AGUAbAA7ACAAaQBmACAAKAAkAEwAQQBTAFQARQBYAEkAVABDAE8ARABFACAALQBuAGUAIAAwACkAIAB7ACAAZQB4AGkAdAAgACQATABBAFMAVABFAFgASQBUAEMATwBEAEUAIAB9ADsAIAAmACAAcAB5AHQAaABvAG4AMwAgACgASgBvAGkAbgAtAFAAYQB0AGgAIAAkAGgAbwBvAGsAUgBvAG8AdAAgACcALgBjAGwAYQB1AGQAZQAvAGgAbwBvAGsAcwAvAF8AZABpAHMAcABhAHQAYwBoAC4AcAB5ACcAKQAgAFMAZQBzAHMAaQBvAG4AUwB0AGEAcgB0ADsAIABlAHgAaQB0ACAAJABMAEEAUwBUAEUAWABJAFQAQwBPAEQARQA=\"\r\n"
    "          }\r\n"
    "        ]\r\n"
    "      }\r\n"
    "    ]\r\n"
    "  }\r\n"
    "}\r\n";

// A link is turned down even when its target exists, so the swap and the deletes that ask here
// first do not act on one.
static bool hub__regular(const char *path) { return os_file_exists(path) && !os_is_link(path); }

// Replaces the whole file with the given text, merging nothing, and does nothing when the file is
// missing or a link, so a configuration is never created where there was none. The text goes to a
// temporary file beside the target and is then moved over it, which keeps a half-written
// configuration from appearing under the real name.
void hub_agent_hook_file_swap(Allocator a, const char *path, const char *text, u32 length) {
    if (!hub__regular(path)) return;
    String tmp = format_string(a, "%.jxretire.tmp", path);
    if (os_write_file_new(tmp.value, text, length) && os_move_file(tmp.value, path)) return;
    // Reached when the write or the move failed: the temporary file is cleared away and no error
    // is reported to the caller.
    os_delete_file(tmp.value);
}

// Removes the project's link to one hook script. The parent folders are tested before the script
// because a path through a linked folder would name an entry in another tree, and that entry could
// itself be a link.
void hub_agent_hook_file_remove(Allocator a, const char *project_folder, const char *script) {
    // A linked ".claude" or "hooks" folder lies outside the project.
    if (os_is_link(format_string(a, "%/.claude", project_folder).value) ||
        os_is_link(format_string(a, "%/.claude/hooks", project_folder).value))
        return;
    String path = format_string(a, "%/.claude/hooks/%", project_folder, script);
    // A real file of this name is left in place; only a link is taken to be the old hook.
    if (!os_is_link(path.value)) return;
    // Only the link goes, never what it points at.
    if (!os_remove_link(path.value)) os_delete_file(path.value);
}

// The old script, still a file of the engine's own (a link is left alone).
static bool hub__engine_has_script(Allocator a, const char *engine) {
    String script = format_string(a, "%/.claude/hooks/jx_telemetry.py", engine);
    // The script doubles as the sign that an engine still has to be retired: once it is gone,
    // hub__retire_engine returns without touching the configurations again.
    if (!hub__regular(script.value)) return false;
    // The hooks folder itself must be the engine's: a linked folder points out of it.
    return !os_is_link(format_string(a, "%/.claude/hooks", engine).value) &&
           !os_is_link(format_string(a, "%/.claude", engine).value);
}

// Moves one engine folder to the current dispatcher: both configurations are rewritten first, then
// the old test and the old script are deleted. Repeating it is harmless, as the same bytes are
// written again.
static void hub__retire_engine(Allocator a, const char *engine) {
    if (!hub__engine_has_script(a, engine)) return;
    // The length leaves out the literal's closing zero byte, which must not end up in the file.
    hub_agent_hook_file_swap(a, format_string(a, "%/.claude/settings.json", engine).value, k_claude_settings,
                             sizeof k_claude_settings - 1);
    // The script check has already ruled out a linked .claude folder, but it says nothing about
    // .codex, so that one is tested here.
    if (!os_is_link(format_string(a, "%/.codex", engine).value))
        hub_agent_hook_file_swap(a, format_string(a, "%/.codex/hooks.json", engine).value, k_codex_hooks,
                                 sizeof k_codex_hooks - 1);
    // The test may be missing or a link although the script itself passed, so it gets its own
    // check.
    String test = format_string(a, "%/.claude/hooks/test_jx_telemetry.py", engine);
    if (hub__regular(test.value)) os_delete_file(test.value);
    // Deleted last because its presence is what marks the work as due: a run cut short before this
    // line is done again at the next call.
    os_delete_file(format_string(a, "%/.claude/hooks/jx_telemetry.py", engine).value);
}

// Retires the hook in three independent steps: the collected data under data_root, each engine
// folder under engines_root, and the links in the project folders. A null or empty root skips only
// its own step, and nothing is returned about what was removed. The paths built on the way live in
// the scratch arena and must not be kept past the return.
void hub_agent_hooks_retire(const char *data_root, const char *engines_root, const char *const *project_folders,
                            u32 count) {
    ScratchArena s;
    Allocator a = s.alloc();
    // An empty root has to be skipped, not just a null one: the path would otherwise become
    // /telemetry/agent, at the top of the file system.
    if (data_root && data_root[0]) {
        String spool = format_string(a, "%/telemetry/agent", data_root);
        // A linked spool folder loses only the link, so the folder delete below is not run through
        // it on contents kept elsewhere.
        if (os_is_link(spool.value)) os_remove_link(spool.value);
        else if (os_file_attributes(spool.value) != OS_FILE_ATTRIBUTES_MISSING) os_delete_directory_ex(spool.value, false);
    }
    if (engines_root && engines_root[0] && os_file_exists(engines_root)) {
        OsDirList engines = os_list_subdirs(engines_root, a);
        for (u32 i = 0; i < engines.count; i++) {
            if (os_is_link(engines.paths[i])) continue; // an engine folder linked from elsewhere is not ours to edit
            hub__retire_engine(a, engines.paths[i]);
        }
    }
    for (u32 i = 0; i < count; i++) {
        // An empty name would turn into /.claude/hooks, outside any project. The array is not read
        // when count is 0.
        if (!project_folders[i] || !project_folders[i][0]) continue;
        // Each script is handled by itself, so a project that links only one of the two is still
        // cleaned up.
        hub_agent_hook_file_remove(a, project_folders[i], "jx_telemetry.py");
        hub_agent_hook_file_remove(a, project_folders[i], "test_jx_telemetry.py");
    }
}

// Gives out the built-in texts: 0 selects the Claude settings and any other value the Codex hooks.
// length must not be null and receives the size without the closing zero byte, the same size the
// swap writes. The text is static, so the caller does not free it.
const char *hub_agent_hook_text(u32 which, u32 *length) {
    *length = which == 0 ? (u32)sizeof k_claude_settings - 1 : (u32)sizeof k_codex_hooks - 1;
    // Has to choose by the same test as the length above, or the size would belong to the other
    // text.
    return which == 0 ? k_claude_settings : k_codex_hooks;
}
