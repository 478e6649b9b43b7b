// The build-tools check after start-up and after a failed run, the dialog
// that offers the missing tools, and their install.
#include "hub/backend/hub_backend.h"
#include "lib/thread_context.h"

// The build tool's environment for the check and the install: the PATH the
// hub read at its first child process, when it had one.
static u32 hub__path_env(HubBackend *b, OsEnvPair *pairs, u32 count) {
    hub_path_env_cache(b);
    // With no cached PATH the count comes back unchanged, so the caller's env_count leaves out the
    // pair that was never filled. The array must have room for one pair past `count`: the check
    // passes 0 with an array of one, the install passes 1 with an array of two.
    if (!b->path_cache[0]) return count;
    pairs[count++] = {"PATH", b->path_cache};
    return count;
}

// Asks the file thread to start the check; hub_toolchain_starts_tick picks up the process later. A
// call during a check or an install changes nothing, so the running job keeps its engine folder.
// The folder stored here is also the one the dialog and the install use afterwards.
void hub_toolchain_check_start(HubBackend *b, const char *engine_folder) {
    HubToolchainJob *t = &b->toolchain;
    if (t->check_running || t->install_running) return;
    t->quiet = 0;
    t->result_known = 0;
    hub_copy(t->engine_folder, engine_folder);
    ScratchArena scratch;
    const char *command = hub_projects_jxbuild_command(scratch.alloc(), engine_folder, "toolchain-check");
    // From here the old result is already forgotten and no check runs, so an engine without a
    // command ends as "not known" rather than with the previous engine's answer.
    if (!command) return;
    OsEnvPair env[1];
    OsProcessDesc desc = {};
    desc.command_line = command;
    desc.working_folder = engine_folder;
    desc.env = env;
    desc.env_count = hub__path_env(b, env, 0);
    desc.capture = 1;
    t->check_output.length = 0;
    t->check_process = {};
    t->check_start = hub_program_start(&desc);
    // Set while the start is still pending, so a second call is turned away before there is a pid;
    // the starts tick corrects it if the process never came up.
    t->check_running = t->check_start != nullptr;
}

// One row of the dialog, picked by the check's code; `title`, `text` and `confirm` go to the
// confirm request as they stand.
struct HubToolchainText {
    u32 code;
    const char *title;
    const char *text;
    const char *confirm;
};

// The row for code 1 has to stay last: the dialog takes the last row for a code it doesn't find,
// so code 3, for example, shows "Install build tools".
static const HubToolchainText k_toolchain_texts[] = {
    {2, "Install web build tools",
     "The Web module is installed but its build tools are not. Tolvar needs LLVM, bun and the web test browser "
     "to compile and run Web (WebGPU) targets.",
     "Install"},
    {4, "Install the Metal toolchain",
     "Xcode is installed but its Metal compiler component is not, and every macOS and iOS build compiles its "
     "shaders with it. Tolvar can download the component from Apple now.",
     "Install"},
    {5, "Install the iOS platform",
     "The iOS module is installed but Xcode's iOS platform is not, so iPhone builds have no SDK to compile "
     "against. Tolvar can download it from Apple now.",
     "Install"},
    {6, "Install Xcode",
     "Every macOS and iOS build compiles its shaders with Apple's Metal compiler, which only the full Xcode "
     "ships \xE2\x80\x94 the Command Line Tools alone are not enough. Choosing Open App Store opens Xcode's page; "
     "install it, launch it once to accept Apple's licence, then press Play again.",
     "Open App Store"},
    {1, "Install build tools",
     "Tolvar needs a C and C++ compiler and supporting tools from the system's packages to compile projects.",
     "Install"},
};

void hub_toolchain_missing_dialog(HubBackend *b, u32 code) {
    const HubToolchainText *t = &k_toolchain_texts[JX_COUNT(k_toolchain_texts) - 1];
    for (const HubToolchainText &c : k_toolchain_texts)
        if (c.code == code) t = &c;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    StringBuilder sb;
    sb_create(&sb, 512, &a);
    // The first project on the checked engine gets its run ended and its name put before the row's
    // text. When no project uses that engine, the dialog shows the row's text alone.
    for (u32 i = 0; i < b->project_count; i++) {
        HubProjectEntry *e = &b->projects[i];
        if (!cstr_equal(hub_projects_engine_dir(e, a), b->toolchain.engine_folder)) continue;
        e->run_active = 0;
        sb_format(&sb, "% failed to run because the build tools are missing. ", e->name);
        break;
    }
    sb_append_cstr(&sb, t->text);
    hub_confirm_request(b, t->title, sb.buf, t->confirm, 0, HUB_CONFIRM_INSTALL_TOOLCHAIN, -1, "");
}

// Works on the engine folder and code left by the check, so it belongs after one. Code 2 narrows
// the install to the web tools; every other code runs the full install.
void hub_toolchain_install_start(HubBackend *b) {
    HubToolchainJob *t = &b->toolchain;
    if (t->install_running) {
        hub_status_error(b, "an install is already running");
        return;
    }
    ScratchArena scratch;
    const char *args = t->code == 2 ? "install --accept-license --wasm-only" : "install --accept-license";
    const char *command = hub_projects_jxbuild_command(scratch.alloc(), t->engine_folder, args);
    // The progress pair takes slot 0, and PATH goes into slot 1 when there is one, giving an
    // env_count of 1 or 2.
    OsEnvPair env[2] = {progress_child_env()};
    OsProcessDesc desc = {};
    desc.command_line = command;
    desc.working_folder = t->engine_folder;
    desc.env = env;
    desc.env_count = hub__path_env(b, env, 1);
    desc.progress_var = "JX_PROGRESS";
    desc.capture = 1;
    t->install_start = command ? hub_program_start(&desc) : nullptr;
    if (!t->install_start) {
        hub_status_error(b, "couldn't start toolchain install");
        return;
    }
    // The previous run's output, channel and progress are cleared only once the new start has been
    // handed over, so a refused start leaves them as they were.
    t->install_process = {};
    t->install_output.length = 0;
    memset(&t->install_channel, 0, sizeof t->install_channel);
    memset(&t->install_last, 0, sizeof t->install_last);
    t->install_failed = 0;
    t->install_running = 1;
}

// The tools' check or install whose start the file thread has made.
void hub_toolchain_starts_tick(HubBackend *b) {
    HubToolchainJob *t = &b->toolchain;
    if (t->check_start && hub_file_work_done(t->check_start)) {
        // The pid settles what check_running only assumed. A check that couldn't start ends
        // without a message, while a failed install start below is reported, since the user asked
        // for it.
        t->check_process = hub_program_started(t->check_start);
        t->check_start = nullptr;
        t->check_running = t->check_process.pid != 0;
    }
    if (t->install_start && hub_file_work_done(t->install_start)) {
        t->install_process = hub_program_started(t->install_start);
        t->install_start = nullptr;
        if (!t->install_process.pid) {
            t->install_running = 0;
            hub_status_error(b, "couldn't start toolchain install");
            return;
        }
        // The channel has to wait for this point, because the read end of the progress pipe is
        // known only once the process exists.
        t->install_channel = progress_channel_create(t->install_process.progress_read);
    }
}

// Follows the codes of k_toolchain_texts, with the same fallback to the general build tools; a
// code added there needs its case here too.
const char *hub_toolchain_action_label(u32 code, u32 installing) {
    switch (code) {
    case 2: return installing ? "Installing web build tools" : "Install web build tools";
    case 4: return installing ? "Installing the Metal toolchain" : "Install the Metal toolchain";
    case 5: return installing ? "Installing the iOS platform" : "Install the iOS platform";
    case 6: return installing ? "Installing Xcode" : "Install Xcode";
    default: return installing ? "Installing build tools" : "Install build tools";
    }
}
