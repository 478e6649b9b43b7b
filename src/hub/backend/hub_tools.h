// Code editors and AI coding agents: two fixed tables, which of them are
// installed (found once at start-up), opening one on a project folder, and
// asking an agent to fix a failed build. Programs are started as argv, never
// through a shell string; a prompt is one argument.
#pragma once
#include "lib/base.h"

struct HubBackend;

enum : u32 { HUB_TOOL_COUNT = 5, HUB_TOOL_PATH_SIZE = 512 };

// One row of a fixed table.
struct HubToolDef {
    const char *display_name;
    u64 logo; // index among the hub's built-in tool logos
    const char *command;
    u64 terminal;
    const char *env_folder; // a base folder to look in when PATH has no hit, or null
    const char *subfolder;
    const char *prompt_arg; // placed before a prompt; null: the tool takes none
};

struct HubToolEntry {
    const char *display_name;
    u64 logo;
    const char *command;
    u64 terminal;
    const char *prompt_arg;
    const char *env_folder;
    const char *subfolder;
    u32 found;
    char path[HUB_TOOL_PATH_SIZE];
};

struct HubToolSet {
    HubToolEntry entries[HUB_TOOL_COUNT];
    u32 detected[HUB_TOOL_COUNT]; // rows of the found tools, in table order
    u32 detected_count;
    u32 detection_done;
};

extern const HubToolDef hub_agent_tools[HUB_TOOL_COUNT];
extern const HubToolDef hub_editor_tools[HUB_TOOL_COUNT];

void hub_tools_detect(HubBackend *b, const HubToolDef *table, u32 row_count, HubToolEntry *entries,
                      u32 *detected, u32 *detected_count);
// Both tables, once.
void hub_tools_detect_all(HubBackend *b);
// `index` is into the detected list of the picker's mode; closes the picker.
void hub_tools_open(HubBackend *b, u32 index);
// A table row of the agents, or -1.
i32 hub_tools_preferred_agent(HubBackend *b, u32 project_index);
bool hub_tools_ask_agent_fix(HubBackend *b, u32 project_index, u32 agent_row);
void hub_telemetry_tool_event(HubBackend *b, const char *command, u32 opened);
