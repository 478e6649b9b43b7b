// The hub installing itself: the program copied into the install folder, a
// ".desktop" entry in the applications menu and, by choice, on the desktop.
#include "hub/backend/hub_self_install.h"

#include <string.h>

#include "builtin_assets.h"
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os_files.h"
#include "os/os_shell.h"

static const char *const HUB_PROGRAM_NAME = "Tolvar Studio";
// What the menus show under the name (a Comment equal to the Name says nothing).
static const char *const HUB_PROGRAM_COMMENT = "Create, run and publish your Tolvar games";
// The program's icon as the icon theme names it, and where the cooker keeps
// its sizes among the built-in files ("<prefix>hicolor/<N>x<N>/apps/<name>.png").
static const char *const HUB_ICON_NAME = "tolvar-studio";
static const char HUB_ICON_PREFIX[] = "cooked/app_icons/";

static const char *g_install_test_exe;

void hub_self_install_test_set_exe(const char *exe_path) { g_install_test_exe = exe_path; }

static u32 hub__exe_path(char *out, u32 size) {
    if (g_install_test_exe) return cstr_copy(out, g_install_test_exe, size);
    return os_exe_path(out, size);
}

bool hub_self_install_default_dir(char *out, u32 size) {
    char local[512];
    if (!os_known_dir(2, local, sizeof local)) return false;
    format_buf(out, size, "%/Programs/Tolvar", local);
    return true;
}

static void hub__install_failed(HubBackend *b, const char *toast) { hub_status_error(b, toast); }

bool hub_self_install_choose(HubBackend *b, const char *choice) {
    hub_copy(b->install_choice, choice);
    if (hub_settings_save(b)) return true;
    LOG_ERROR("backend", "hub: failed to save config after install-screen choice");
    hub_status_error(b, "failed to save Tolvar Studio settings");
    return false;
}

// A ".desktop" entry named after the program in `folder`. Its icon is named,
// not a path: the desktop finds it in the icon theme at the size it needs.
static bool hub__shortcut(const char *folder, const char *target, const char *install_folder) {
    ScratchArena s;
    String link = format_string(s.alloc(), "%/%.lnk", folder, HUB_PROGRAM_NAME);
    return os_create_shortcut(link.value, target, nullptr, install_folder, HUB_PROGRAM_COMMENT, HUB_ICON_NAME);
}

// Writes every size of the program's icon into the user's icon theme, in the
// data folder that holds the applications menu folder `menu`.
static bool hub__install_icons(const char *menu) {
    const char *slash = cstr_find_last_char(menu, '/');
    if (!slash || slash == menu) return false;
    ScratchArena s;
    const u32 prefix_len = (u32)sizeof HUB_ICON_PREFIX - 1;
    u32 written = 0;
    for (u32 i = 0; i < BUILTIN_ASSET_COUNT; i++) {
        const BuiltinAssetFile *f = &jx_builtin_assets[i];
        if (strncmp(f->path, HUB_ICON_PREFIX, prefix_len) != 0) continue;
        String path = format_string(s.alloc(), "%/icons/%", String{menu, (u32)(slash - menu)}, f->path + prefix_len);
        const char *name = cstr_find_last_char(path.value, '/');
        char *folder = cstr_dup(s.alloc(), path.value, (u32)(name - path.value));
        if (!os_directory_create(folder) || !os_write_file(path.value, f->bytes, f->size)) {
            LOG_ERROR("backend", "hub: install failed \xE2\x80\x94 couldn't write the icon %", path);
            return false;
        }
        written++;
    }
    return written > 0;
}

// Only an absolute folder is an install folder: an empty or relative one
// would land the program wherever the hub happens to run from.
bool hub_self_install_folder_ok(const char *folder) { return folder && folder[0] == '/'; }

// The install's steps, on the file thread: the folder, the program's copy,
// the icons and the menu entry, and the desktop shortcut when asked for.
struct SelfInstallWork {
    char folder[1024];
    b32 desktop_shortcut;
    const char *failure; // the answer: the failed step's toast, null once installed
};

static const char *hub__install_steps(const char *folder, bool desktop_shortcut) {
    if (!os_directory_create(folder)) {
        LOG_ERROR("backend", "hub: install failed at create-dir stage (%)", folder);
        return "install failed \xE2\x80\x94 couldn't create the folder";
    }
    char exe[1024];
    if (!hub__exe_path(exe, sizeof exe)) {
        LOG_ERROR("backend", "hub: install failed \xE2\x80\x94 couldn't resolve the running exe path");
        return "install failed \xE2\x80\x94 couldn't locate this program";
    }
    ScratchArena s;
    String target = format_string(s.alloc(), "%/%", folder, HUB_PROGRAM_NAME);
    if (!os_copy_file(exe, target.value)) {
        LOG_ERROR("backend", "hub: install failed at copy stage (% -> %)", exe, target);
        return "install failed \xE2\x80\x94 couldn't copy the program";
    }
    char menu[512];
    if (!os_known_dir(3, menu, sizeof menu)) {
        LOG_ERROR("backend", "hub: install failed \xE2\x80\x94 couldn't resolve the applications menu folder");
        return "install failed \xE2\x80\x94 couldn't find the applications menu folder";
    }
    if (!hub__install_icons(menu)) {
        LOG_ERROR("backend", "hub: install failed at icon stage");
        return "install failed \xE2\x80\x94 couldn't create the applications menu entry";
    }
    if (!hub__shortcut(menu, target.value, folder)) {
        LOG_ERROR("backend", "hub: install failed at applications menu entry stage");
        return "install failed \xE2\x80\x94 couldn't create the applications menu entry";
    }
    if (!desktop_shortcut) return nullptr;
    char desktop[512];
    if (!os_known_dir(1, desktop, sizeof desktop)) {
        LOG_ERROR("backend", "hub: install failed \xE2\x80\x94 couldn't resolve the Desktop folder");
        return "install failed \xE2\x80\x94 couldn't find the Desktop folder";
    }
    if (!hub__shortcut(desktop, target.value, folder)) {
        LOG_ERROR("backend", "hub: install failed at Desktop shortcut stage");
        return "install failed \xE2\x80\x94 couldn't create the desktop shortcut";
    }
    return nullptr;
}

static void hub__run_install(void *bytes) {
    SelfInstallWork *work = (SelfInstallWork *)bytes;
    work->failure = hub__install_steps(work->folder, work->desktop_shortcut != 0);
}

void hub_self_install(HubBackend *b, const char *folder, bool desktop_shortcut) {
    if (b->self_install) return;
    if (!hub_self_install_folder_ok(folder)) {
        LOG_ERROR("backend", "hub: install failed \xE2\x80\x94 the install folder is not an absolute path (%)",
                  folder ? folder : "");
        return hub__install_failed(b, "install failed \xE2\x80\x94 couldn't create the folder");
    }
    SelfInstallWork work = {};
    if (cstr_copy(work.folder, folder, sizeof work.folder) + 1 >= sizeof work.folder) {
        LOG_ERROR("backend", "hub: install failed \xE2\x80\x94 the install folder is too long (%)", folder);
        return hub__install_failed(b, "install failed \xE2\x80\x94 couldn't create the folder");
    }
    work.desktop_shortcut = desktop_shortcut;
    b->self_install = hub_file_work_start(hub__run_install, &work, sizeof work);
    if (!b->self_install) hub__install_failed(b, "install failed \xE2\x80\x94 couldn't create the folder");
}

bool hub_self_install_busy(const HubBackend *b) { return b->self_install != nullptr; }

void hub_self_install_poll(HubBackend *b) {
    if (!b->self_install || !hub_file_work_done(b->self_install)) return;
    const char *failure = ((SelfInstallWork *)hub_file_work_bytes(b->self_install))->failure;
    hub_file_work_release(b->self_install);
    b->self_install = nullptr;
    if (failure) return hub__install_failed(b, failure);
    if (!hub_self_install_choose(b, "installed")) return;
    hub_status_ok(b, "Installed \xE2\x80\x94 find \"Tolvar Studio\" in the applications menu");
    b->phase = HUB_PHASE_MAIN;
}

static char hub__lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

bool hub_self_install_detect() {
    char exe[1024], folder[1024];
    if (!hub__exe_path(exe, sizeof exe) || !hub_self_install_default_dir(folder, sizeof folder)) return false;
    char *slash = (char *)cstr_find_last_char(exe, '/');
    if (!slash) return false;
    *slash = 0;
    u32 i = 0;
    for (; exe[i] && folder[i]; i++)
        if (hub__lower(exe[i]) != hub__lower(folder[i])) return false;
    return exe[i] == folder[i];
}

void hub_self_install_startup(HubBackend *b) {
    if (b->install_choice[0] || !hub_self_install_detect()) return;
    hub_copy(b->install_choice, "installed");
    if (hub_settings_save(b)) return;
    LOG_ERROR("backend", "hub: failed to save config for auto-detected install");
    hub_status_error(b, "failed to save Tolvar Studio settings");
}
