// Code editors and AI coding agents: two fixed tables, which of them are
// installed (found once at start-up), opening one on a project folder, and
// asking an agent to fix a failed build. Programs are started as argv, never
// through a shell string; a prompt is one argument.
#pragma once
#include "lib/base.h"

struct HubFileWork;

struct HubBackend;

// A launch's failure message holds a whole path, as the toast does.
enum : u32 {
    HUB_TOOL_COUNT = 5,
    HUB_TOOL_PATH_SIZE = 512,
    HUB_LAUNCH_WATCHES = 8,
    HUB_LAUNCH_MESSAGE_SIZE = 640,
    HUB_TOOL_OPENINGS = 4,
};
// Longer than a desktop handler takes to give up on a folder it cannot show.
constexpr u64 HUB_OPEN_STARTING_MS = 6000;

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

// Desktop handlers started for the user, watched until they end so that
// one that fails says so in the toast instead of doing nothing.
struct HubLaunchWatch {
    i32 pid; // 0: no handler running
    u64 started_ns; // os_now_ns when it started
    u32 kind;       // HubOpenKind: what the handler was asked to open
    char failure[HUB_LAUNCH_MESSAGE_SIZE];
    // Whether a path names a folder or a file is looked at by the hub's
    // file thread; a failure waits for it to be told.
    HubFileWork *kind_look;
    u32 failing;
    i32 failed_code;
};

// A terminal or an editor being started in a project's folder by the hub's
// file thread (the start enters the folder, as slowly as it answers); what
// the opening decides is done once it has.
enum HubToolOpenFor : u32 { HUB_TOOL_OPEN_EDITOR = 0, HUB_TOOL_OPEN_AGENT = 1 };
struct HubToolOpening {
    HubFileWork *work;
    u32 opened_for;  // HubToolOpenFor
    i32 project;     // -1 once the project is removed
    b32 telemetry;   // the picker's choice records the tool event
    char command[32];
};

// What a desktop handler opens, which decides the way out its failure names.
enum HubOpenKind : u32 { HUB_OPEN_FILE = 0, HUB_OPEN_FOLDER = 1, HUB_OPEN_WEB = 2 };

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
// Starts the agent in a terminal with the fix prompt; false when it cannot.
bool hub_tools_ask_agent_fix(HubBackend *b, u32 project_index, u32 agent_row);
// Tool openings that have ended: the agent remembered, the event recorded,
// a failure told.
void hub_tools_opening_poll(HubBackend *b);
void hub_telemetry_tool_event(HubBackend *b, const char *command, u32 opened);

// Opens a folder, file or web address with the desktop's handler. When the
// handler cannot start, or ends with an error later, the toast shows
// `failure` with the way out where there is one (no program set to open
// folders: how to set one). False only when it did not start. Every handler
// is reaped.
bool hub_open_watched(HubBackend *b, const char *path, const char *failure);
// "Could not open the folder: <path>" through hub_open_watched.
bool hub_open_folder(HubBackend *b, const char *folder);
// Whether an open of `folder` started by hub_open_folder is still under way
// and began less than HUB_OPEN_STARTING_MS ago: the button that asked for
// it shows so, since a slow handler may take seconds to fail or to show
// the folder.
bool hub_open_folder_starting(const HubBackend *b, const char *folder);
// The toast for a handler of `kind` that failed: `failure`, then the way out
// for how it failed (xdg-open's exit code; -1: xdg-open could not start),
// cut in `failure` when the toast has no room for both.
const char *hub_open_failure_text(Allocator a, const char *failure, HubOpenKind kind, i32 exit_code);
// Looks at the watched handlers once per frame.
void hub_launches_tick(HubBackend *b);
// The toast for a terminal that could not be opened: whether there is none
// to try, or the one there is failed to start.
void hub_terminal_failed(HubBackend *b);
