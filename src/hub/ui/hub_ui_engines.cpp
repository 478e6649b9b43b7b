// The Engine Versions page: the installed engines with their actions, the
// releases the catalog offers, and the card of the running or failed
// install. Everything shown is read from the backend each frame; every
// button calls a backend operation.
#include "hub/ui/hub_ui_internal.h"
#include "lib/string_builder.h"


// The row buttons: the row's base, font 11 at the default height.
static const HubButtonSpec HUB_CHANGELOG_BUTTON = {.base = HUB_COLOR_ROW_BASE, .padding_x = 11, .gap = 6, .font_size = 11,
                                                   .icon_size = 11, .trailing_glyph = HUB_GLYPH_OPEN_EXTERNAL};
static const HubButtonSpec HUB_MODULES_BUTTON = {.base = HUB_COLOR_ROW_BASE, .padding_x = 12, .gap = 6, .font_size = 11,
                                                 .icon = HUB_GLYPH_MODULES, .icon_size = 12};
static const HubButtonSpec HUB_SET_DEFAULT_BUTTON = {.base = HUB_COLOR_ROW_BASE, .padding_x = 12, .gap = 6, .font_size = 11};
static const HubButtonSpec HUB_INSTALL_BUTTON = {.base = HUB_COLOR_ROW_BASE, .padding_x = 14, .gap = 7, .font_size = 11,
                                                 .weight = 700, .icon = HUB_GLYPH_UPDATE, .icon_size = 12};
// The failed install card's Retry and Dismiss.
static const HubButtonSpec HUB_CARD_BUTTON = {
    .base = HUB_COLOR_CARD_BASE, .height = 28, .padding_x = 13, .font_size = 11};
static const HubButtonSpec HUB_CARD_RETRY_BUTTON = {
    .base = HUB_COLOR_CARD_BASE, .height = 28, .padding_x = 13, .font_size = 11, .weight = 700};

UIElementDecl *hub_ui_engines_page_style(UIElementDecl *out, FlowElementId id) {
    *out = UIElementDecl{};
    out->id = id;
    out->width = hub_ui_grow();
    out->direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_radius(out, 11);
    hub_ui_hairline(out, HUB_COLOR_HAIRLINE, HUB_COLOR_WINDOW_BASE);
    out->clip.horizontal = out->clip.vertical = 1;
    out->clip.no_scroll_x = out->clip.no_scroll_y = 1;
    return out;
}

UIElementDecl *hub_ui_engine_row_style(UIElementDecl *out, FlowElementId id, u32 last) {
    *out = UIElementDecl{};
    out->id = id;
    out->width = hub_ui_grow();
    out->direction = FLOW_LEFT_TO_RIGHT;
    out->align_y = FLOW_ALIGN_Y_CENTER;
    out->child_gap = 8;
    hub_ui_pad(out, 15, 15, 13, last ? 14 : 13);
    out->background = hub_ui_color_over(hub_ui_color(HUB_COLOR_SURFACE, 0.5f), HUB_COLOR_WINDOW_BASE);
    return out;
}

void hub_ui_engines_info_row(HubState *s, FlowElementId id, const char *title, const char *text, u32 spinner) {
    UIElementDecl d{};
    d.id = id;
    d.width = hub_ui_grow();
    d.align_y = FLOW_ALIGN_Y_CENTER;
    d.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_SURFACE, 0.5f), HUB_COLOR_WINDOW_BASE);
    hub_ui_hairline(&d, HUB_COLOR_HAIRLINE, HUB_COLOR_WINDOW_BASE);
    hub_ui_radius(&d, 11);
    if (title) {
        d.direction = FLOW_TOP_TO_BOTTOM;
        hub_ui_pad_xy(&d, 18, 18);
        d.child_gap = 4;
    } else {
        d.direction = FLOW_LEFT_TO_RIGHT;
        hub_ui_pad_xy(&d, 18, 16);
        d.child_gap = 9;
    }
    hub_ui_open(&d);
    if (title) {
        HubTextStyle ts = hub_ui_style(13, 600, HUB_COLOR_TEXT_HEADING);
        hub_ui_text(s, title, &ts);
        HubTextStyle style = hub_ui_style(11.5f, 400, hub_ui_mix(HUB_COLOR_ROW_BASE, HUB_COLOR_WHITE, HUB_TEXT_DIM));
        hub_ui_text(s, text, &style);
    } else {
        const UIColor muted = hub_ui_mix(HUB_COLOR_ROW_BASE, HUB_COLOR_WHITE, HUB_TEXT_DETAIL);
        if (spinner) hub_ui_spinner(s, HUB_GLYPH_SPINNER, 12, muted, HUB_SPIN_STATUS);
        HubTextStyle style = hub_ui_style(12, 400, muted);
        hub_ui_text(s, text, &style);
    }
    hub_ui_close();
}

void hub_ui_engine_title(HubState *s, const char *version, u32 is_default, u32 source) {
    UIElementDecl d{};
    d.direction = FLOW_LEFT_TO_RIGHT;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    d.child_gap = 8;
    hub_ui_open(&d);
    HubTextStyle style = hub_ui_style(13, 600, HUB_COLOR_TEXT_HEADING, 2);
    hub_ui_text(s, format_string(hub_ui_frame_alloc(), "Tolvar Engine v%", version).value, &style);
    if (is_default) hub_ui_tag(s, "DEFAULT", HUB_TAG_NOTICE, HUB_COLOR_ROW_BASE, 0);
    if (source) hub_ui_tag(s, "SOURCE", HUB_TAG_VARIANT, HUB_COLOR_ROW_BASE, 0);
    hub_ui_close();
}

static void hub__row_column_open() {
    UIElementDecl d{};
    d.width = hub_ui_grow();
    d.direction = FLOW_TOP_TO_BOTTOM;
    d.child_gap = 4;
    hub_ui_open(&d);
}

static void hub__row_detail(HubState *s, const char *text) {
    HubTextStyle style = hub_ui_style(10.5f, 400, hub_ui_mix(HUB_COLOR_ROW_BASE, HUB_COLOR_WHITE, HUB_TEXT_FAINT), 2);
    hub_ui_text(s, text, &style);
}

void hub_ui_installed_row(HubState *s, u32 i, u32 last) {
    HubBackend *b = &s->backend;
    const InstalledSdkEntry *e = &b->engines.list.entries[i];
    Allocator fa = hub_ui_frame_alloc();
    u32 source = hub_engine_is_source(e) ? 1 : 0;
    const char *folder = hub_engines_folder_name(b, i, fa);
    u32 is_default = folder && cstr_equal(folder, b->default_version) ? 1 : 0;

    StringBuilder sb;
    sb_create(&sb, 96, &fa);
    const char *summary = hub_engines_module_text(b, i);
    if (summary[0]) {
        for (const char *p = summary; *p; p++) {
            if (*p == '+') sb_append_cstr(&sb, ", ");
            else sb_append_char(&sb, *p);
        }
    } else {
        sb_append_cstr(&sb, "no modules");
    }
    sb_format(&sb, " \xC2\xB7 %", hub_ui_format_bytes(e->size_bytes));

    UIElementDecl row;
    hub_ui_open(hub_ui_engine_row_style(&row, ui_idi("InstRow", i), last));
    hub__row_column_open();
    hub_ui_engine_title(s, e->version, is_default, source);
    hub__row_detail(s, sb_buffer(&sb));
    hub_ui_close();

    if (hub_ui_role_button(s, ui_idi("Modules", i), "Modules", HUB_BUTTON_QUIET_ROW, &HUB_MODULES_BUTTON))
        hub_engines_install_module(b, e->version, 0, source);
    if (hub_ui_role_button(s, ui_idi("Changelog", i), "Changelog", HUB_BUTTON_QUIET_ROW, &HUB_CHANGELOG_BUTTON))
        hub_engines_open_changelog(b, e->version);
    if (!is_default &&
        hub_ui_role_button(s, ui_idi("SetDefault", i), "Set default", HUB_BUTTON_QUIET_ROW, &HUB_SET_DEFAULT_BUTTON))
        hub_engines_make_default(b, i);

    HubIconButtonSpec ib{};
    ib.id = ui_idi("Uninstall", i);
    ib.glyph = HUB_GLYPH_DELETE_ALT;
    ib.glyph_size = 13;
    ib.side = 30;
    ib.corner_radius = 7;
    ib.base = HUB_COLOR_ROW_BASE;
    ib.fill = HUB_COLOR_QUIET_FILL;
    ib.fill_hover = HUB_COLOR_RETRY_FILL;
    ib.glyph_color = hub_ui_color(HUB_COLOR_WHITE, 0.42f);
    ib.glyph_color_hover = HUB_COLOR_ERROR_TEXT;
    if (hub_ui_icon_button(s, &ib)) hub_engines_uninstall_confirm(b, i);
    hub_ui_close();
}

void hub_ui_available_row(HubState *s, u32 j, u32 last) {
    HubBackend *b = &s->backend;
    const HubReleaseRow *r = &b->catalogs.rows[j];
    UIElementDecl row;
    hub_ui_open(hub_ui_engine_row_style(&row, ui_idi("AvailRow", j), last));
    hub__row_column_open();
    hub_ui_engine_title(s, r->version, 0, r->edition);
    hub__row_detail(s,
                    format_string(hub_ui_frame_alloc(), "Available \xC2\xB7 %", hub_ui_format_bytes(r->required_bytes))
                        .value);
    hub_ui_close();
    if (hub_ui_role_button(s, ui_idi("AvailChangelog", j), "Changelog", HUB_BUTTON_QUIET_ROW, &HUB_CHANGELOG_BUTTON))
        hub_engines_open_changelog(b, r->version);
    if (hub_ui_role_button(s, ui_idi("InstallBtn", j), "Install", HUB_BUTTON_FIX_ROW, &HUB_INSTALL_BUTTON))
        hub_engines_install_release(b, r);
    hub_ui_close();
}

struct HubInstallJobText {
    const char *heading;
    const char *title;
    const char *detail; // null: none
};

// What failed, in words that send the user to the right place: the
// connection, the file, or the disk that holds the engines folder.
static const char *hub__install_failure_text(HubBackend *b) {
    const HubInstallJob *job = &b->install.job;
    Allocator fa = hub_ui_frame_alloc();
    const char *folder = hub_ui_display_path(b->engines_root);
    if (job->damaged || job->error == STORE_ERROR_SHA512) return "Download failed \xE2\x80\x94 the file was damaged";
    switch (job->error) {
    case STORE_ERROR_DOWNLOAD: return "Download interrupted. Check your connection and retry.";
    case STORE_ERROR_NO_SPACE:
        if (job->space_free)
            return format_string(fa, "Not enough disk space in %: the install needs % free, the disk has %. Free some "
                                     "space and retry.",
                                 folder, hub_ui_format_bytes(job->space_needed), hub_ui_format_bytes(job->space_free))
                .value;
        if (job->space_needed)
            return format_string(fa, "The disk holding % is full: the install needs % free. Free some space and retry.",
                                 folder, hub_ui_format_bytes(job->space_needed))
                .value;
        return format_string(fa, "The disk holding % is full. Free some space and retry.", folder).value;
    case STORE_ERROR_DISK_WRITE:
        return format_string(fa, "The disk holding % refused a write. Check the disk and retry.", folder).value;
    case STORE_ERROR_DISK_SLOW:
        return format_string(fa, "The disk holding % did not answer in time. Check the disk and retry.", folder)
            .value;
    default: return "The install could not finish. The log has the details.";
    }
}

static HubInstallJobText hub__install_job_text(HubBackend *b) {
    const HubInstallJob *job = &b->install.job;
    Allocator fa = hub_ui_frame_alloc();
    u32 failed = job->state == HUB_INSTALL_FAILED;
    u32 adding = b->install.request.module_add;
    const char *v = b->install.request.folder;
    HubInstallJobText text{};
    text.heading = failed ? "INSTALL FAILED" : adding ? "ADDING MODULES" : "INSTALLING";
    if (!failed && job->phase[0])
        text.heading = format_string(fa, "% \xC2\xB7 %", text.heading, (const char *)job->phase).value;
    text.title = adding && job->modules[0] ? format_string(fa, "Adding % to v%", job->modules, v).value
                 : adding                 ? format_string(fa, "Adding modules to v%", v).value
                                          : format_string(fa, "Tolvar Engine v%", v).value;
    if (failed) text.detail = hub__install_failure_text(b);
    else if (job->state == HUB_INSTALL_RUNNING && job->bytes_total > 0 && cstr_equal(job->phase, "Downloading"))
        text.detail =
            format_string(fa, "% of %", hub_ui_format_bytes(job->bytes_done), hub_ui_format_bytes(job->bytes_total))
                .value;
    return text;
}

// The percentage and the cancel button while it runs; Retry and Dismiss
// once it failed.
static void hub__install_job_actions(HubState *s, f32 percent) {
    HubBackend *b = &s->backend;
    HubInstallJob *job = &b->install.job;
    UIElementDecl actions{};
    actions.direction = FLOW_LEFT_TO_RIGHT;
    actions.align_y = FLOW_ALIGN_Y_CENTER;
    if (job->state == HUB_INSTALL_RUNNING) {
        actions.child_gap = 10;
        hub_ui_open(&actions);
        HubTextStyle ps = hub_ui_style(12, 700, HUB_COLOR_ORANGE_TEXT);
        hub_ui_text(s, format_string(hub_ui_frame_alloc(), "%%", (u32)percent, "%").value, &ps);
        HubIconButtonSpec ib{};
        ib.id = ui_id("InstallCancel");
        ib.glyph = HUB_GLYPH_CLOSE;
        ib.glyph_size = 12;
        ib.side = 26;
        ib.corner_radius = 7;
        ib.base = HUB_COLOR_CARD_BASE;
        ib.border = HUB_COLOR_HAIRLINE;
        ib.glyph_color = hub_ui_color(HUB_COLOR_WHITE, 0.5f);
        ib.glyph_color_hover = HUB_COLOR_WHITE;
        if (hub_ui_icon_button(s, &ib)) hub_engines_install_cancel(b);
        hub_ui_close();
    } else if (job->state == HUB_INSTALL_FAILED) {
        actions.child_gap = 8;
        hub_ui_open(&actions);
        if (hub_ui_role_button(s, ui_id("InstallRetry"), "Retry", HUB_BUTTON_FIX_CARD, &HUB_CARD_RETRY_BUTTON))
            hub_engines_install_latest(b);
        if (hub_ui_role_button(s, ui_id("InstallDismiss"), "Dismiss", HUB_BUTTON_OUTLINE_FAINT, &HUB_CARD_BUTTON))
            job->state = HUB_INSTALL_IDLE;
        hub_ui_close();
    }
}

void hub_ui_install_job_card(HubState *s) {
    const HubInstallJob *job = &s->backend.install.job;
    u32 failed = job->state == HUB_INSTALL_FAILED;
    HubInstallJobText text = hub__install_job_text(&s->backend);
    f32 p = job->percent < 100.0f ? job->percent : 100.0f;

    UIElementDecl d{};
    d.id = ui_id("InstallJob");
    d.width = hub_ui_grow();
    d.direction = FLOW_TOP_TO_BOTTOM;
    d.child_gap = 9;
    hub_ui_open(&d);
    HubTextStyle heading_style =
        hub_ui_style(10.5f, 700, failed ? HUB_COLOR_ERROR_TEXT : HUB_COLOR_ORANGE_TEXT, 0, 0, 0.12f);
    hub_ui_text(s, text.heading, &heading_style);

    UIElementDecl card{};
    card.id = ui_id("InstallCard");
    card.width = hub_ui_grow();
    card.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_pad_xy(&card, 16, 14);
    card.child_gap = 11;
    card.background = hub_ui_color_over(HUB_COLOR_SURFACE_FILL, HUB_COLOR_WINDOW_BASE);
    hub_ui_radius(&card, 11);
    hub_ui_hairline(&card, failed ? hub_ui_color(HUB_COLOR_FAILURE, 0.45f) : HUB_COLOR_SELECTION, HUB_COLOR_WINDOW_BASE);
    hub_ui_open(&card);

    UIElementDecl top{};
    top.width = hub_ui_grow();
    top.direction = FLOW_LEFT_TO_RIGHT;
    top.align_y = FLOW_ALIGN_Y_CENTER;
    top.child_gap = 12;
    hub_ui_open(&top);
    UIElementDecl col{};
    col.width = hub_ui_grow();
    col.direction = FLOW_TOP_TO_BOTTOM;
    col.child_gap = 3;
    hub_ui_open(&col);
    HubTextStyle ts = hub_ui_style(13, 600, HUB_COLOR_TEXT_HEADING);
    hub_ui_text(s, text.title, &ts);
    if (text.detail) {
        HubTextStyle ds =
            hub_ui_style(11, 400, failed ? HUB_COLOR_ERROR_TEXT : hub_ui_mix(HUB_COLOR_CARD_BASE, HUB_COLOR_WHITE, HUB_TEXT_NOTE));
        hub_ui_text(s, text.detail, &ds);
    }
    hub_ui_close();
    hub__install_job_actions(s, p);
    hub_ui_close(); // the top row

    hub_ui_progress_bar(s, ui_id("InstallBar"), 0, 6, 6, failed ? 1.0f : p * 0.01f, failed, HUB_COLOR_CARD_BASE);
    hub_ui_close(); // the card
    hub_ui_close(); // the job
}

// One of the page's lists: `count` rows with a divider between each two.
static void hub__engine_list(HubState *s, FlowElementId id, u32 count, void (*row)(HubState *, u32, u32)) {
    UIElementDecl list;
    hub_ui_open(hub_ui_engines_page_style(&list, id));
    for (u32 i = 0; i < count; i++) {
        row(s, i, i == count - 1);
        if (i + 1 < count) hub_ui_divider(HUB_COLOR_LIST_DIVIDER);
    }
    hub_ui_close();
}

void hub_ui_engines_page(HubState *s) {
    HubBackend *b = &s->backend;
    f32 width = s->window_width - 72.0f;
    if (width > 880.0f) width = 880.0f;
    width -= 68.0f;

    UIElementDecl page{};
    page.id = ui_id("EngineVersions");
    page.width = hub_ui_fixed(width);
    page.direction = FLOW_TOP_TO_BOTTOM;
    page.child_gap = 16;
    hub_ui_open(&page);

    HubTextStyle title = hub_ui_style(34, 500, HUB_COLOR_TEXT_HEADING, 0, 0, -0.02f);
    title.display = 1;
    title.line_height = 1.0f;
    hub_ui_text(s, "Engine Versions", &title);
    if (b->install.job.state != HUB_INSTALL_IDLE) hub_ui_install_job_card(s);

    hub_ui_section_label(s, "INSTALLED");
    u32 n = b->engines.list.count;
    if (n == 0) {
        hub_ui_engines_info_row(s, ui_id("InstalledEmpty"), "No engines installed",
                                "Install a version below to create and run projects.", 0);
    } else {
        hub__engine_list(s, ui_id("InstalledList"), n, hub_ui_installed_row);
    }

    UIElementDecl avail_label{};
    hub_ui_pad(&avail_label, 0, 0, 4, 0);
    hub_ui_open(&avail_label);
    hub_ui_section_label(s, "AVAILABLE");
    hub_ui_close();

    u32 m = b->catalogs.row_count;
    if (m > 0) {
        hub__engine_list(s, ui_id("AvailList"), m, hub_ui_available_row);
    } else {
        bool fetching = b->catalogs.binary_fetch != nullptr;
        bool failed = b->catalogs.binary_failed != 0;
        const char *text = fetching ? "Checking for updates\xE2\x80\xA6"
                           : failed ? "Couldn\xE2\x80\x99t reach the release server"
                                    : "\xE2\x80\x94";
        hub_ui_engines_info_row(s, ui_id("AvailStatus"), nullptr, text, fetching ? 1 : 0);
    }
    hub_ui_close();
}
