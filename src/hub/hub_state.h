// The hub's whole application record, which the engine host allocates
// zero-filled and hands to the entry points; nothing in it is ever freed.
// The backend touches only its own member; everything else is the UI's:
// fonts, textures, text fields, tween slots, popups, the native pick in
// flight, the page states and the frame's timing.
#pragma once
#include "engine/engine_host.h"
#include "engine/input/input.h"
#include "engine/ui/ui_font_layer.h"
#include "engine/gpu/gpu.h"
#include "engine/ui/text_field.h"
#include "engine/ui/ui_anim.h"
#include "hub/backend/hub_backend.h"

struct AssetSystem;
struct UISystem;

// The OS file or folder pick in flight; the control that starts a pick sets
// it, the root routes the answer by it.
enum HubPickKind : u32 {
    HUB_PICK_NONE = 0,
    HUB_PICK_PROJECT_LOCATION = 1, // New Project
    HUB_PICK_INSTALL_LOCATION = 2, // first-run install screen
    HUB_PICK_ADD_PROJECT = 3,      // Projects page
    HUB_PICK_PUBLISH_ICON = 4,     // publish settings
};

// The modal dialog the stack shows.
enum HubModalKind : u32 {
    HUB_MODAL_NONE = 0,
    HUB_MODAL_PICKER = 1,
    HUB_MODAL_CONFIRM = 2,
    HUB_MODAL_MODULES = 3,
    HUB_MODAL_BUILD_TOOLS = 4,
    HUB_MODAL_REPORT = 5,
};

// One animation slot: started when its thing shows, stopped when it hides.
struct HubTweenSlot {
    i32 active;
    f32 t; // 0 to 1
};

// Which tween slot animates what. Pages have a range of their own, one slot
// per screen value, so a new page never moves another slot.
enum : u32 {
    HUB_TWEEN_PICKER = 0,
    HUB_TWEEN_CONFIRM = 1,
    HUB_TWEEN_BUILD_PANEL = 2,
    HUB_TWEEN_TOAST = 3,
    HUB_TWEEN_MODULES = 4,
    HUB_TWEEN_BUILD_TOOLS = 5,
    HUB_TWEEN_UPDATE_CARD = 6,
    HUB_TWEEN_REPORT = 7,
    HUB_TWEEN_CRASH_CARD = 8,
    HUB_TWEEN_PAGES = 9,
    HUB_TWEEN_SLOTS = HUB_TWEEN_PAGES + HUB_SCREEN_LIMIT,
};
constexpr u32 hub_tween_page(HubScreen screen) { return HUB_TWEEN_PAGES + (u32)screen; }
constexpr u32 HUB_TWEEN_PAGE_PROJECTS = hub_tween_page(HUB_SCREEN_PROJECTS);
constexpr u32 HUB_TWEEN_PAGE_NEW_PROJECT = hub_tween_page(HUB_SCREEN_NEW_PROJECT);
constexpr u32 HUB_TWEEN_PAGE_ENGINES = hub_tween_page(HUB_SCREEN_ENGINE_VERSIONS);
constexpr u32 HUB_TWEEN_PAGE_PUBLISH = hub_tween_page(HUB_SCREEN_PUBLISH);

// Tween speeds (1 / seconds).
constexpr f32 HUB_TWEEN_SPEED_PAGE = 4.0f;       // 0.25 s
constexpr f32 HUB_TWEEN_SPEED_DIALOG = 5.0f;     // 0.2 s: dialogs, build panel, toast
constexpr f32 HUB_TWEEN_SPEED_CARD = 4.5454545f; // 0.22 s

constexpr u32 HUB_TOOL_LOGO_COUNT = 9;
constexpr u32 HUB_BUILD_STEP_COUNT = 256;

// The one open project-card menu.
struct HubCardMenuState {
    u32 kind;    // 0 none, 1 run-target menu, 2 More menu
    u32 project; // the card's project index
    u32 hovered; // the pointer was over the open menu this frame
    u32 toggled; // a card toggled a menu this frame
};

// The Publish page's settings form: an editable copy of the saved settings.
struct HubPublishForm {
    i32 loaded_generation; // the backend's settings generation it was loaded for
    UITextField product_name; // capacity 256 each
    UITextField version;
    UITextField bundle_id;
    UITextField notary_profile;
    char icon[512];             // relative to the project file's folder when inside it; empty = default
    char signing_identity[256]; // empty = not signed
    char team[256];             // empty = automatic
    PopupState identity_menu;
    PopupState team_menu;
    i32 threading_help_open;
    i32 notary_help_open;
    i32 scroll_to_ios_signing;
    f32 ios_signing_highlight; // seconds left
    f32 previous_pane_scroll;
    GpuTexture icon_preview;
    char icon_preview_path[512];
    HubPicture *icon_load;  // the icon being read and decoded off the frame
    u32 icon_too_large;     // refused by its size: the field says so
};

struct HubState {
    AssetSystem *assets;
    UISystem *ui;
    InputState input;
    HubBackend backend;
    UIFamilyHandle body_family;    // "Red Hat Mono"
    UIFamilyHandle display_family; // "Kallisto"
    UIFontHandle icon_font;        // icons are glyphs at private-use code points
    GpuTexture backdrop_texture;   // 0 until loaded
    GpuTexture lockup_texture;
    GpuTexture logo_texture;
    GpuTexture tool_logos[HUB_TOOL_LOGO_COUNT]; // by the tool logo table's rows
    f32 backdrop_size[2];                       // cached by the backdrop widget
    Allocator ui_allocator;                     // over the UI arena
    UITextField project_search;                 // capacity 128
    UITextField new_project_name;               // capacity 64
    UITextField template_search;                // capacity 64
    UITextField report_text;                    // capacity 1024
    PopupState report_project_menu;
    u32 modal_shown_now; // the modal stack shows its dialog for the first frame
    // The dialog the stack showed last frame, so a dialog ignores the click
    // that opened it.
    HubModalKind modal_kind_shown;
    HubCardMenuState card_menu;
    HubTweenSlot tweens[HUB_TWEEN_SLOTS];
    u8 *build_steps; // HUB_BUILD_STEP_COUNT rows of the build panel's track, by project index
    HubPhase previous_phase;   // the phase the last frame declared
    HubPageSeen hook_page;     // the page at the last screen hook
    HubScreen pane_screen;     // the page the pane showed last frame
    f32 pane_foot;             // the window's height under the page pane this frame (a card's or a toast's room)
    HubPageSeen shell_page;    // the page the shell last answered
    PopupState engine_menu;    // New Project's engine version menu
    char project_location[512];
    char install_folder[512];
    u32 desktop_shortcut;
    HubPickKind pending_pick;
    // A Browse's start folder looked for by the file thread before its picker opens.
    HubFileWork *browse_look;
    HubPickKind browse_kind;
    HubPublishForm publish_form;
    CursorKind cursor; // what the widgets asked for this frame
    f32 dt;
    f32 clock; // the sum of the frame times
    u32 focused;
    f32 window_width; // logical
    f32 window_height;
    f32 render_scale;
    u64 started_ns;        // os_now_ns at init
    b32 first_screen_shown; // the window has shown a whole screen (before it, only its base colour)
    u64 main_started_ns;    // os_now_ns of the first frame that declares the main page; 0 before
    b32 main_shown;         // the main phase has drawn a frame
    b32 main_text_shown;    // ... and one with all its text
    b32 main_text_whole;    // ... and one with its text whole: the page's fade-in over
    b32 splash_text_shown;  // the splash has drawn a frame with text
    b32 main_laid_out;      // the main phase has been laid out (headless: its first frame)
};

