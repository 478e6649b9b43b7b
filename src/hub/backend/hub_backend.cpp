// Start-up, the frame step, the screen hook, the toast and the small helpers
// of the backend.
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "hub/backend/hub_agent_hooks.h"
#include "hub/backend/hub_self_install.h"
#include "lib/diagnostics_identity.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/utf.h"
#include "os/os.h"
#include "os/os_read.h"
#include "os/os_shell.h"

// ---- helpers ----

void *hub_scratch_alloc(u32 size) { return arena_alloc(tctx_scratch(), size, 16, 1); }

// A zero stamp means the moment was never recorded and reads as 0 ms here, while
// hub_elapsed_at_least takes the same zero as long past. Choose between the two by what an unset
// stamp should mean to the caller.
u32 hub_elapsed_ms(u64 stamp_ns) {
    if (stamp_ns == 0) return 0;
    f64 ms = os_ns_to_ms(os_ns_between(os_now_ns(), stamp_ns));
    // The clamp comes before the cast because converting a float beyond the u32 range is
    // undefined. The ceiling is reached after about 49.7 days.
    return ms >= 4294967295.0 ? 0xFFFFFFFFu : (u32)ms;
}

// An unset stamp passes for any `ms`, so something that never happened counts as due at once.
bool hub_elapsed_at_least(u64 stamp_ns, f64 ms) {
    return stamp_ns == 0 || os_ns_to_ms(os_ns_between(os_now_ns(), stamp_ns)) >= ms;
}

void hub_preview_poll(HubPicture **load, GpuTexture *texture, u32 *refused) {
    if (!*load) return;
    u32 state = hub_picture_poll(load, texture);
    // Just the two refusals are stored. Any other state leaves *refused at its earlier value, so
    // clearing an old refusal is up to the caller.
    if (state == HUB_PICTURE_NONE || state == HUB_PICTURE_TOO_LARGE) *refused = state;
}

// Both looks must have found the file: one that was missing then or is missing now gives false,
// whatever the sizes and times say.
bool hub_preview_refusal_stands(u32 refused, FileStat was, FileStat now) {
    return refused && was.exists && now.exists && was.size == now.size && was.last_write_us == now.last_write_us;
}

// Counts bytes, not characters, and leaves the text itself untouched. For "  ab " start stops at 2
// and end at 4, giving 2; a null or all-blank text gives 0.
u32 hub_text_trimmed_len(const char *text) {
    if (!text) return 0;
    u32 start = 0, end = (u32)strlen(text);
    while (start < end && char_is_blank(text[start])) start++;
    while (end > start && char_is_blank(text[end - 1])) end--;
    return end - start;
}

// PATH is read once and kept while path_cached is set, so a change to the environment after that
// is not seen through path_cache.
void hub_path_env_cache(HubBackend *b) {
    if (b->path_cached) return;
    os_env_path(b->path_cache, sizeof b->path_cache);
    b->path_cached = 1;
}

// The slash is added here, which works because hub__api_base_read strips the ones at the end of
// the base; `path` should therefore start without one.
const char *hub_api_url(HubBackend *b, Allocator a, const char *path) {
    return format_string(a, "%/%", b->api_base, path).value;
}

// ---- the toast ----

static void hub__toast(HubBackend *b, const char *text, u32 error) {
    // Null is taken as an empty text, and an empty toast is a hidden one, so either of them takes
    // down the message on show.
    const char *t = text ? text : "";
    u32 length = (u32)strlen(t);
    const u32 room = sizeof b->toast - 1;
    if (length <= room) {
        cstr_copy_n(b->toast, sizeof b->toast, t, length);
    } else {
        // A message cut short says so.
        static const char ellipsis[] = "\xE2\x80\xA6";
        // The ellipsis is three bytes plus its terminator. With a 640-byte toast room is 639, so
        // at most 636 bytes of text stay, and the four copied after them end exactly at the
        // buffer's end. Fewer stay when the cut would split a character.
        u32 kept = utf8_whole_prefix(t, length, room - (u32)(sizeof ellipsis - 1));
        memcpy(b->toast, t, kept);
        memcpy(b->toast + kept, ellipsis, sizeof ellipsis);
    }
    b->toast_age = 0;
    b->toast_error = error;
}

void hub_status_ok(HubBackend *b, const char *text) { hub__toast(b, text, 0); }
void hub_status_error(HubBackend *b, const char *text) { hub__toast(b, text, 1); }

// ---- saves ----

void hub_save_file(HubBackend *b, const char *path, const void *bytes, u64 size, const char *failure) {
    // When no work could be started nothing is queued, so the failure is told right away instead
    // of by hub__saves_tick.
    HubFileWork *work = hub_file_save_start(path, bytes, size);
    if (!work) {
        hub_status_error(b, failure);
        return;
    }
    // With every slot taken the oldest save still runs, but only the log
    // would tell of its failure.
    if (b->save_count == HUB_PENDING_SAVES) {
        // Slot 0 is the oldest because saves are appended at the end and both this shift and
        // hub__saves_tick keep their order.
        hub_file_work_release(b->saves[0].work);
        memmove(b->saves, b->saves + 1, (HUB_PENDING_SAVES - 1) * sizeof b->saves[0]);
        b->save_count--;
    }
    HubPendingSave *save = &b->saves[b->save_count++];
    save->work = work;
    hub_copy(save->failure, failure);
}

// Closes the gaps in place: with A, B and C waiting and B done, A stays in slot 0, C moves to slot
// 1 and the count becomes 2. `kept` never passes `i`, so no entry is overwritten before it was
// looked at.
static void hub__saves_tick(HubBackend *b) {
    u32 kept = 0;
    for (u32 i = 0; i < b->save_count; i++) {
        HubPendingSave *save = &b->saves[i];
        if (!hub_file_work_done(save->work)) {
            b->saves[kept++] = *save;
            continue;
        }
        // The result has to be asked for before the release on the next line gives the work up. If
        // several saves fail in one frame, the last one's message is the toast that remains.
        if (!hub_file_save_ok(save->work)) hub_status_error(b, save->failure);
        hub_file_work_release(save->work);
    }
    b->save_count = kept;
}

// ---- start-up ----

static void hub__form_init(HubBackend *b) {
    // Reads the default engine and the list of installed engines, so both must be loaded before
    // this runs. The default is taken only if it is installed; otherwise the first listed engine,
    // the newest, is chosen, and with none the field stays empty for hub_form_engine_default to
    // fill later.
    HubNewProjectForm *f = &b->form;
    f->template_name[0] = 0;
    hub_copy(f->last_default, b->default_version);
    if (hub_engines_is_installed(b, b->default_version)) {
        hub_copy(f->engine, b->default_version);
    } else if (b->engines.list.count) {
        // The form holds engine folder names, so a source install is named as one.
        ScratchArena scratch;
        hub_copy(f->engine, hub_engines_folder_name(b, 0, scratch.alloc()));
    } else {
        f->engine[0] = 0;
    }
}

// The array holds pointers into the project entries, not copies, and has room for HUB_MAX_PROJECTS
// of them, which project_count must not exceed.
static void hub__retire_old_agent_hooks(HubBackend *b) {
    const char *folders[HUB_MAX_PROJECTS];
    for (u32 i = 0; i < b->project_count; i++) folders[i] = b->projects[i].folder;
    hub_agent_hooks_retire(b->data_root, b->engines_root, folders, b->project_count);
}

// Strips every slash at the end, so "base//" becomes "base" and hub_api_url can join with exactly
// one.
static void hub__api_base_read(HubBackend *b) {
    u32 len = diagnostics_api_base(b->api_base, sizeof b->api_base);
    while (len > 0 && b->api_base[len - 1] == '/') b->api_base[--len] = 0;
}

// The order matters: the engine list and the settings must be in place before hub__form_init picks
// an engine from them, and the projects before the hook retirement collects their folders.
void hub_backend_init(HubBackend *b) {
    hub_projects_init(b);
    hub__api_base_read(b);
    // An install or swap cut short by a crash is repaired (or rolled back)
    // before any engine is listed.
    if (b->engines_root[0]) engine_store_sweep_staging(b->engines_root);
    hub_engines_list_refresh(b);
    hub_tools_detect_all(b);
    hub_crashes_init(b);
    hub_settings_load(b);
    hub_self_install_startup(b);
    hub__retire_old_agent_hooks(b);
    hub_update_init(b);
    b->phase = HUB_PHASE_SPLASH;
    hub_show_page(b, HUB_SCREEN_PROJECTS);
    hub__form_init(b);
}

// A forced update comes before everything else, even a first run. An empty install_choice is what
// marks the first run.
HubPhase hub_choose_phase(HubBackend *b) {
    if (b->update.forced) return HUB_PHASE_UPDATE_REQUIRED;
    return b->install_choice[0] ? HUB_PHASE_MAIN : HUB_PHASE_FIRST_RUN;
}

// ---- the frame step ----

static void hub__creation_tick(HubBackend *b) {
    if (!b->create.running) return;
    u32 step = hub_projects_create_step(b);
    if (step == HUB_CREATE_GOING) return;
    if (step == HUB_CREATE_DONE) {
        hub_status_ok(b, b->run_message);
        b->form.created = 1;
        // The page changes only if the user still waits on the form; someone who has moved
        // elsewhere stays there and just sees the toast.
        if (b->screen == HUB_SCREEN_NEW_PROJECT) hub_show_page(b, HUB_SCREEN_PROJECTS);
        return;
    }
    // The form keeps its own copy, so a later run message cannot change the error it shows. Both
    // buffers hold 256 bytes, so nothing is cut.
    hub_copy(b->form.error_text, b->run_message);
    b->form.error = b->form.error_text;
    // Refused before the tool ran: the form says why, as it did at the click.
    if (step == HUB_CREATE_FAILED) hub_status_error(b, b->run_message);
}

static void hub__splash_tick(HubBackend *b, f32 dt, b32 ui_ready) {
    if (b->phase != HUB_PHASE_SPLASH) return;
    b->splash_time += dt;
    const HubUpdateState *u = &b->update;
    // Two waits with different limits: a staged update being applied holds the splash for as long
    // as it takes, while an unanswered check holds it for at most HUB_SPLASH_UPDATE_WAIT_SECONDS.
    bool waiting = u->applying_staged ||
                   (!u->answered && u->check_pending && b->splash_time < HUB_SPLASH_UPDATE_WAIT_SECONDS);
    if (!ui_ready || waiting) return;
    b->update.answered = 1;
    b->phase = hub_choose_phase(b);
}

static void hub__startup_toolchain_tick(HubBackend *b) {
    if (b->phase != HUB_PHASE_MAIN || b->startup_toolchain_checked) return;
    // Set before the conditions below, so the check gets one chance per run: with no engine
    // installed, or a toolchain job already under way, on the first main-phase frame, it is not
    // made later.
    b->startup_toolchain_checked = 1;
    if (!b->engines.list.count || b->toolchain.install_running || b->toolchain.check_running) return;
    // The newest engine by its folder name, so a source-only install is checked too.
    ScratchArena scratch;
    const char *folder = b->default_version[0] ? b->default_version : hub_engines_folder_name(b, 0, scratch.alloc());
    hub_toolchain_check_start(b, format_string(scratch.alloc(), "%/%", b->engines_root, folder).value);
}

// A look at a web run's address file, taken by the file thread: the
// file's size and as much of it as an address may hold.
struct HubServeLook {
    char path[1024];
    b32 found;
    // The whole file's size, even when `text` holds less of it. A 70000-byte file leaves 65536
    // bytes in `text` and 70000 here, which hub__serve_open refuses as too long.
    u64 size;
    char text[0x10000];
};

// Runs on the file thread and works on its own record alone, without touching HubBackend.
static void hub__serve_look_run(void *bytes) {
    HubServeLook *look = (HubServeLook *)bytes;
    // The same record is used again for each repeated look, so the last answer has to be cleared
    // first.
    look->found = 0;
    if (!os_file_exists(look->path)) return;
    ScratchArena scratch;
    OsFileData file = os_read_file(look->path, scratch.alloc());
    // An empty file counts as not found, so one that was created but not yet written is looked at
    // again.
    if (!file.ok || file.size == 0) return;
    look->found = 1;
    look->size = file.size;
    memcpy(look->text, file.data, file.size < sizeof look->text ? file.size : sizeof look->text);
}

// Opens the page of the address the look found.
static void hub__serve_open(HubBackend *b, const HubServeLook *look) {
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    // The file is written by the build tool: only a web address is opened.
    if (look->size > 0xFFFFu || !os_shell_url_is_web(look->text, (u32)look->size)) {
        LOG_WARN("backend", "hub: the web run's address file holds no http or https address: %", look->path);
        return;
    }
    // `text` carries no terminator of its own, so the address is taken by its length.
    const char *url = format_string(a, "%", String{look->text, (u32)look->size}).value;
    hub_open_watched(b, url, format_string(a, "Could not open the web run: %", url).value);
}

// Opens a web run's page once its address file appears; the file is
// looked for by the file thread, a few times a second.
static void hub__serve_poll(HubBackend *b, HubProjectEntry *e, f32 dt) {
    if (!hub_file_work_done(e->serve_look)) return;
    if (e->serve_look) {
        HubServeLook *look = (HubServeLook *)hub_file_work_bytes(e->serve_look);
        if (look->found) {
            // Set before the address is judged, so a file without a web address is logged once and
            // not polled again.
            e->serve_found = 1;
            hub__serve_open(b, look);
            hub_file_work_release(e->serve_look);
            e->serve_look = nullptr;
            return;
        }
    }
    // Time counts only while no look is under way, so the pause runs from the end of one look to
    // the start of the next and slow looks never pile up.
    e->serve_poll_timer += dt;
    if (e->serve_poll_timer < HUB_SERVE_POLL_SECONDS) return;
    e->serve_poll_timer = 0;
    // The finished work is run again with the path it already holds; the code below is for a run's
    // first look.
    if (e->serve_look) return hub_file_work_again(e->serve_look);
    ScratchArena scratch;
    HubServeLook *look = alloc_struct<HubServeLook>(scratch.alloc());
    hub_copy(look->path, format_string(scratch.alloc(), "%/out/.jx_serve_url", hub_projects_config_dir(e)).value);
    e->serve_look = hub_file_look_start(hub__serve_look_run, look, sizeof *look);
}

// A look no run waits on any more.
static void hub__serve_look_drop(HubProjectEntry *e) {
    hub_file_work_release(e->serve_look);
    e->serve_look = nullptr;
}

static void hub__projects_tick(HubBackend *b, f32 dt) {
    for (u32 i = 0; i < b->project_count; i++) {
        HubProjectEntry *e = &b->projects[i];
        if (e->run_active) e->run_time += dt;
        // Once the run has ended, or its exit is waiting to be handled, a look still held is
        // dropped.
        if (e->running && !e->serve_found && !e->exited) hub__serve_poll(b, e, dt);
        else if (e->serve_look) hub__serve_look_drop(e);
        if (!e->exited) continue;
        // A run whose last record is already a failed stage raises no crash check, and neither
        // does an exit code of 0.
        if (e->exit_code != 0 && e->last_record.kind != HUB_STAGE_FAILED) {
            HubCrashNotice *c = &b->crash;
            c->run_check_project = (i32)i;
            c->run_check_exit_code = e->exit_code;
            c->run_check_requested = 1;
            // While the crash notice's seen state is not loaded, the request is withdrawn and a
            // plain toast gives the exit code instead.
            if (!c->seen_loaded) {
                c->run_check_requested = 0;
                ScratchArena scratch;
                hub_status_error(b, format_string(scratch.alloc(), "% exited with code %", e->name, e->exit_code).value);
            }
        }
        // `exited` is a one-time event: clearing it keeps the next frame from reporting the same
        // exit again.
        e->exited = 0;
    }
}

// An error of 135 bytes is 40 past the short length, so it shows for 4 + 40 / 20 = 6 seconds; an
// ordinary message of up to 95 bytes shows for 2.4.
f32 hub_toast_seconds(const HubBackend *b) {
    f32 seconds = b->toast_error ? HUB_TOAST_ERROR_SECONDS : HUB_TOAST_SECONDS;
    u32 length = (u32)strlen(b->toast);
    if (length > HUB_TOAST_SHORT_BYTES) seconds += (f32)(length - HUB_TOAST_SHORT_BYTES) / HUB_TOAST_READ_BYTES_PER_SECOND;
    return seconds;
}

static void hub__toast_tick(HubBackend *b, f32 dt) {
    if (!b->toast[0]) return;
    // A frame that took 2 seconds adds only 0.1, so an ordinary short toast lasts for about 24
    // frames however slow they are.
    b->toast_age += dt < HUB_TOAST_FRAME_STEP_LIMIT ? dt : HUB_TOAST_FRAME_STEP_LIMIT;
    if (b->toast_age >= hub_toast_seconds(b)) b->toast[0] = 0;
}

void hub_backend_tick(HubBackend *b, f32 dt, b32 ui_ready) {
    hub__saves_tick(b);
    hub_self_install_poll(b);
    hub_projects_engine_command_tick(b);
    hub_templates_tick(b);
    hub_templates_downloads_poll(b);
    hub__creation_tick(b);
    hub_projects_add_poll(b);
    hub_update_poll(b);
    hub_report_poll(b);
    hub_crashes_tick(b);
    // Comes before the toolchain step, so the frame that enters the main phase can already start
    // the build-tools check.
    hub__splash_tick(b, dt, ui_ready);
    if (b->phase == HUB_PHASE_UPDATE_REQUIRED && b->update.state == HUB_UPDATE_READY) hub_update_apply(b);
    hub__startup_toolchain_tick(b);
    hub__projects_tick(b, dt);
    hub_projects_previews_tick(b);
    // A toast raised by a step above ages by this frame at once; one raised by a step below starts
    // ageing next frame.
    hub__toast_tick(b, dt);
    hub_engines_catalog_tick(b);
    hub_engines_download_mint(b);
    hub_engines_install_tick(b);
    hub_engines_removals_poll(b);
    hub_engines_modules_removal_poll(b);
    hub_launches_tick(b);
}

void hub_show_page(HubBackend *b, HubScreen screen) {
    JX_ASSERT((u32)screen < HUB_SCREEN_LIMIT);
    // Asking for the page already shown is not a change, so readers of hub_page_changed do not
    // react to it.
    if (screen == b->screen) return;
    b->screen = screen;
    b->page_changes++;
}

bool hub_page_changed(const HubBackend *b, HubPageSeen *seen) {
    // The count catches a move away and back between two looks, where the screen is the same but
    // the count is 2 higher. Comparing the screen as well catches one written without
    // hub_show_page.
    bool changed = seen->changes != b->page_changes || seen->screen != b->screen;
    *seen = {b->page_changes, b->screen};
    return changed;
}

void hub_form_engine_default(HubBackend *b) {
    // An engine already chosen in the form is kept, even when a newer one has been installed
    // since.
    if (b->form.engine[0] || !b->engines.list.count) return;
    ScratchArena scratch;
    hub_copy(b->form.engine, hub_engines_folder_name(b, 0, scratch.alloc()));
}

void hub_backend_on_screen(HubBackend *b, HubScreen previous) {
    if (b->screen == HUB_SCREEN_NEW_PROJECT && previous != HUB_SCREEN_NEW_PROJECT) {
        b->form.explain = 0; // said for a Create asked for before
        // The engines folder is looked at again by the file thread; the
        // page shows the list as it stands until the look lands.
        hub_engines_look_start(b);
        hub_form_engine_default(b);
    }
    // Called for as long as this page is shown, with the flag true only on arrival from another
    // page.
    if (b->screen == HUB_SCREEN_ENGINE_VERSIONS) hub_engines_catalog_on_screen(b, previous != HUB_SCREEN_ENGINE_VERSIONS);
}

bool hub_array_reserve(Allocator a, void **items, u32 *capacity, u32 count, u64 item_size) {
    if (count <= *capacity) return true;
    // Capacity doubles from at least 8 until the count fits: 3 items in an empty array give 8, and
    // 20 items at capacity 8 give 32. Growing in steps keeps repeated single additions from
    // reallocating each time.
    u64 grown = *capacity < 8 ? 8 : *capacity;
    while (grown < count) grown *= 2;
    u64 bytes = grown * item_size;
    void *more = *items ? a.realloc(a.context, *items, bytes, 1) : alloc_bytes(a, bytes);
    // Neither *items nor *capacity has been written yet, so the caller can go on with the old
    // array.
    if (!more) return false;
    *items = more;
    *capacity = (u32)grown;
    return true;
}
