// The hub's icon atlas: which icon of the Material Icons font (Debian's
// fonts-material-design-icons-iconfont) the cooker puts at each of the
// hub's private-use code points.
#pragma once
#include "lib/base.h"

// Which icon of the Material Icons font stands for each of the hub's code
// points: the icon of that meaning, found by its name in the codepoints list
// the font package ships, and its code point in that font. The brand mark is
// no Material icon: its row has none and the cooker draws it.
struct IconRow {
    u32 codepoint;
    u32 material; // 0: drawn here
    const char *name;
};
inline constexpr IconRow ICONS[] = {
    {0xE000, 0xE000, "error"},             // crash card and form errors: an error mark
    {0xE001, 0xE002, "warning"},
    {0xE002, 0xE5CC, "chevron_right"},     // row arrow
    {0xE003, 0xE163, "send"},              // sent
    {0xE004, 0xE5CA, "check"},             // menu check mark
    {0xE005, 0xE5CA, "check"},
    {0xE006, 0xE86C, "check_circle"},      // success
    {0xE007, 0xE5CF, "expand_more"},       // chevron down
    {0xE008, 0xE5C4, "arrow_back"},
    {0xE009, 0xEA0A, "schedule_send"},     // saved offline, sent later
    {0xE00A, 0xE86F, "code"},
    {0xE00B, 0xF022, "hide_image"},        // no preview
    {0xE00C, 0xE5D3, "more_horiz"},
    {0xE00D, 0xF090, "download"},
    {0xE00E, 0xE8D7, "system_update_alt"}, // update, install
    {0xE00F, 0xE89E, "open_in_new"},       // open external
    {0xE010, 0xEF42, "article"},           // log
    {0xE011, 0xE24D, "insert_drive_file"}, // file
    {0xE012, 0xE2C8, "folder_open"},       // add an existing project
    {0xE013, 0xEB83, "folder_off"},        // folder missing
    {0xE014, 0xE2C7, "folder"},
    {0xE015, 0xE1A1, "inventory_2"},       // no projects yet
    {0xE016, 0xE87B, "extension"},         // modules
    {0xE017, 0xE3F4, "image"},             // image placeholder
    {0xE018, 0, "brand mark"},
    {0xE019, 0xE71C, "animation"},
    {0xE01A, 0xE8B8, "settings"},          // engine
    {0xE01C, 0xE9FE, "view_in_ar"},        // 3D model
    {0xE01D, 0xE146, "add_box"},           // new
    {0xE01E, 0xE9B0, "grid_view"},         // projects
    {0xE01F, 0xE92C, "accessibility_new"}, // rig
    {0xE020, 0xE037, "play_arrow"},
    {0xE021, 0xE145, "add"},
    {0xE022, 0xE255, "publish"},
    {0xE023, 0xF09B, "upload"},
    {0xE024, 0xE8D4, "swap_horiz"},
    {0xE025, 0xE5D5, "refresh"},           // retry
    {0xE026, 0xE8B3, "restore"},
    {0xE027, 0xE8B6, "search"},
    {0xE028, 0xE65F, "auto_awesome"},      // AI spark
    {0xE029, 0xE863, "autorenew"},         // spinner
    {0xE02A, 0xE627, "sync"},              // step spinner
    {0xE02B, 0xE047, "stop"},
    {0xE02C, 0xEB8E, "terminal"},
    {0xE02D, 0xE872, "delete"},
    {0xE02E, 0xE92E, "delete_outline"},
    {0xE02F, 0xE2C1, "cloud_off"},         // offline
    {0xE031, 0xE5CD, "close"},
    {0xE032, 0xE000, "error"},
    {0xE033, 0xE5C9, "cancel"},            // failed step
};
