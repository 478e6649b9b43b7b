// Installing the hub itself: the first-run screen's two choices (copy the
// program into an install folder with menu and, by choice, desktop
// shortcuts; or keep it where it is), the default install folder, and
// recognising a copy already running from that folder.
#pragma once
#include "lib/base.h"

struct HubBackend;

// "<Local AppData>/Programs/Tolvar", cut to the buffer; false (buffer
// untouched) when the Local AppData folder is unknown.
bool hub_self_install_default_dir(char *out, u32 size);
// An install folder must be an absolute path (an empty or relative one is
// refused by the screen and by hub_self_install).
bool hub_self_install_folder_ok(const char *folder);
// Hands the install to the hub's file thread: the program copied, its
// shortcuts made. A folder that is no install folder is refused at once;
// nothing is done while an install is under way.
void hub_self_install(HubBackend *b, const char *folder, bool desktop_shortcut);
// Whether an install is under way (the screen says so and waits).
bool hub_self_install_busy(const HubBackend *b);
// A backend step: once the install has run, reports through the toast and
// goes to the main phase on success.
void hub_self_install_poll(HubBackend *b);
// Stores the choice (cut to 15 bytes) and saves the settings.
bool hub_self_install_choose(HubBackend *b, const char *choice);
// The running program's folder is the default install folder (ASCII case
// folded); false when either cannot be had.
bool hub_self_install_detect();
// Start-up: an empty choice while running from the default folder becomes
// "installed".
void hub_self_install_startup(HubBackend *b);

// ---- test hooks (not called by the program) ----
// The running executable's path (null: the real one).
void hub_self_install_test_set_exe(const char *exe_path);
