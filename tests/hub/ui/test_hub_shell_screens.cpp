// The hub's shell on screen, driven through the real entry points: phases,
// the rail and its pages, the modal stack, Escape, the scrim, toasts, the
// update badge, the tweens, and a kit button by its pixels.
#include "support/hub_driver_test.h"

#include <chrono>
#include <cmath>

#include "engine/ui/ui_font_layer.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/text_field.h"
#include "hub/backend/hub_report.h"
#include "hub/backend/hub_update.h"
#include "hub/backend/hub_projects.h"
#include "hub/ui/hub_ui.h"
#include "hub/ui/hub_ui_theme.h"

namespace {

constexpr f32 DT = 1.0f / 60;

HubBackend *hb(HubDriver *d) { return drv_backend(d); }

bool reach_phase(HubDriver *d, HubPhase phase) {
    return drv_run_until(d, [&] { return hb(d)->phase == phase; }, DRV_WAIT_MS, 1);
}

// The main phase with an installed engine, the pages' tweens done.
HubDriver *start_main(std::vector<std::string> engines = {"1.2.0"}) {
    HubDriverOptions o;
    o.engines = std::move(engines);
    HubDriver *d = drv_start(o);
    if (!d) return nullptr;
    EXPECT_TRUE(reach_phase(d, HUB_PHASE_MAIN));
    drv_frame(d, 20);
    return d;
}

bool near(DrvPixel p, UIColor c, int tolerance = 3) {
    return std::abs(p.r - (int)std::lround(c.r)) <= tolerance && std::abs(p.g - (int)std::lround(c.g)) <= tolerance &&
           std::abs(p.b - (int)std::lround(c.b)) <= tolerance;
}

std::string text(DrvPixel p) {
    return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ")";
}

// The sRGB blend a translucent theme colour is authored as.
UIColor blend(UIColor c, UIColor base) {
    f32 a = c.a / 255;
    return {c.r * a + base.r * (1 - a), c.g * a + base.g * (1 - a), c.b * a + base.b * (1 - a), 255};
}

f32 luma(DrvPixel p) { return 0.2126f * p.r + 0.7152f * p.g + 0.0722f * p.b; }

// The spread of brightness inside a box: text on a plain ground shows as a wide one.
f32 contrast(HubDriver *d, const DrvBox &box) {
    f32 lo = 255, hi = 0;
    for (f32 y = box.y; y < box.y + box.height; y++) {
        for (f32 x = box.x; x < box.x + box.width; x++) {
            f32 l = luma(drv_pixel(d, x, y));
            lo = std::min(lo, l);
            hi = std::max(hi, l);
        }
    }
    return hi - lo;
}

bool fonts_ready(HubState *s) {
    return ui_family_is_ready(s->ui, s->body_family, ui_style_value(400, 0, 0)) &&
           ui_family_is_ready(s->ui, s->display_family, ui_style_value(700, 0, 0)) &&
           ui_font_is_ready(s->ui, s->icon_font);
}

void confirm(HubDriver *d, u32 destructive = 0) {
    hub_confirm_request(hb(d), "Restart now?", "The update is ready.\nProjects keep running.", "Restart", destructive,
                        HUB_CONFIRM_RESTART_FOR_UPDATE, -1, nullptr);
}

// The picker as its callers leave it (without looking for tools first).
void open_picker(HubBackend *b) {
    b->picker.mode = HUB_PICKER_EDITORS;
    b->picker.title = "Open with";
    b->picker.subtitle[0] = 0;
    b->picker.project_index = 0;
}

const UIColor RAIL_BASE = {16, 16, 23, 255};

} // namespace

// ---- phases ----

DRV_TEST(HubShellScreens, TheSplashLeavesOnceTheFontsAreReady) {
    DRV_START(d, HubDriverOptions());
    HubState *s = drv_hub(d);
    drv_frame(d);
    EXPECT_EQ(hb(d)->phase, HUB_PHASE_SPLASH);
    EXPECT_TRUE(drv_has(d, "Splash"));
    EXPECT_TRUE(drv_has(d, "SplashTrack"));
    // Every frame spent on the splash had a font still loading or the
    // backend still waiting; the first one after it had them all.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DRV_WAIT_MS);
    while (hb(d)->phase == HUB_PHASE_SPLASH && std::chrono::steady_clock::now() < deadline) {
        bool ready = fonts_ready(s);
        drv_frame(d);
        if (hb(d)->phase != HUB_PHASE_SPLASH) {
            EXPECT_TRUE(ready || fonts_ready(s));
        }
        os_sleep_precise(1000);
    }
    EXPECT_EQ(hb(d)->phase, HUB_PHASE_MAIN);
    EXPECT_TRUE(fonts_ready(s));
    EXPECT_EQ(hb(d)->update.state, HUB_UPDATE_OFF) << "no update check keeps the splash";
}

DRV_TEST(HubShellScreens, TheSplashShowsItsWordsOverTheTrack) {
    DRV_START(d, HubDriverOptions());
    HubState *s = drv_hub(d);
    // Holding the backend's wait keeps the splash up once the fonts are in.
    ASSERT_TRUE(drv_run_until(d, [&] {
        hb(d)->update.check_pending = 1;
        return fonts_ready(s) && s->first_screen_shown;
    }, DRV_WAIT_MS, 1));
    drv_frame(d, 3);
    ASSERT_EQ(hb(d)->phase, HUB_PHASE_SPLASH);
    EXPECT_STREQ(hub_ui_splash_status(s), "Starting Tolvar Studio\xE2\x80\xA6");
    DrvBox track;
    ASSERT_TRUE(drv_box(d, "SplashTrack", &track));
    drv_png(d, "screens/shell_splash.png");
    EXPECT_FLOAT_EQ(track.width, 190);
    EXPECT_FLOAT_EQ(track.height, 3);
    EXPECT_NEAR(track.cx(), 590, 1) << "centred in the window";
    // The status line under the track and "STUDIO" over it are drawn.
    DrvBox status = {track.x - 20, track.y + track.height + 16, track.width + 40, 14};
    DrvBox word = {track.x, track.y - 40 - 14, track.width, 14};
    EXPECT_GT(contrast(d, status), 25) << "status text";
    EXPECT_GT(contrast(d, word), 25) << "STUDIO";
    drv_png(d, "screens/shell_splash.png");
    hb(d)->update.check_pending = 0;
    EXPECT_TRUE(reach_phase(d, HUB_PHASE_MAIN));
}

// The host presents the window's base colour as soon as it has a device,
// before the hub starts: the first frame waits for none of the hub's fonts,
// images or pipelines (which build in the background) and runs no frame of it.
DRV_TEST(HubShellScreens, TheWindowShowsItsBaseColourBeforeTheHubsFirstFrame) {
    DRV_START(d, HubDriverOptions());
    ASSERT_EQ(drv_frames(d), 0u);
    for (DrvPixel p : {drv_pixel(d, 1, 1), drv_pixel(d, 590, 386), drv_pixel(d, 1178, 770)}) {
        EXPECT_EQ(p.r, 11);
        EXPECT_EQ(p.g, 11);
        EXPECT_EQ(p.b, 15);
    }
    EXPECT_FALSE(drv_hub(d)->first_screen_shown);
}

// The window shows nothing before the splash can be shown whole: the first
// frame drawn has its logo, "STUDIO" and the status line, though the fonts
// and glyph pages all load in the background.
DRV_TEST(HubShellScreens, TheFirstDrawnFrameIsTheSplashWithItsWordsAndLogo) {
    DRV_START(d, HubDriverOptions());
    HubState *s = drv_hub(d);
    ASSERT_TRUE(drv_run_until(d, [&] { return s->first_screen_shown != 0; }, DRV_WAIT_MS, 1));
    ASSERT_EQ(hb(d)->phase, HUB_PHASE_SPLASH) << "the splash stays until it was shown";
    DrvBox track;
    ASSERT_TRUE(drv_box(d, "SplashTrack", &track));
    DrvBox status = {track.x - 20, track.y + track.height + 16, track.width + 40, 14};
    DrvBox word = {track.x, track.y - 40 - 14, track.width, 14};
    EXPECT_GT(contrast(d, status), 25) << "status text";
    EXPECT_GT(contrast(d, word), 25) << "STUDIO";
    EXPECT_TRUE(gpu_texture_ready(s->lockup_texture)) << "the logo";
    drv_png(d, "screens/shell_splash_first_frame.png");
}

// The splash stays on screen while the main page's glyph pages load, so the
// main page's first drawn frame has all its text; pages no text draws from
// (every font's second page, the styles nothing uses) are never loaded.
DRV_TEST(HubShellScreens, TheMainPageShowsWithItsTextAndLoadsOnlyThePagesItDraws) {
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    HubState *s = drv_hub(d);
    ASSERT_TRUE(drv_run_until(d, [&] { return s->main_shown != 0; }, DRV_WAIT_MS, 1));
    EXPECT_TRUE(s->main_text_shown) << "the first main frame drawn had every glyph";
    // The page fades in: the start-up note of its text comes once the fade is over.
    EXPECT_FALSE(s->main_text_whole) << "the page's text was named whole while the page still faded in";
    ASSERT_TRUE(drv_run_until(d, [&] { return s->main_text_whole != 0; }, DRV_WAIT_MS, 1));
    EXPECT_GE(s->tweens[hub_tween_page(drv_backend(d)->screen)].t, 1.0f);
    ASSERT_TRUE(drv_run_until(d, [&] { return ui_fonts_idle(s->ui) != 0; }, DRV_WAIT_MS, 1));
    const HandleArray &fonts = s->ui->fonts.fonts;
    u32 resident = 0, pages = 0;
    for (u32 i = 0; i < fonts.count; i++) {
        const UIFontSlot *slot = (const UIFontSlot *)handle_array_at(&fonts, i);
        if (!slot->index) continue;
        pages += ui_font_page_path_count(slot->index);
        for (u32 p = 0; slot->pages_created && p < slot->page_count; p++) {
            if (slot->pages[p].state != UI_FONT_PAGE_RESIDENT) continue;
            resident++;
            EXPECT_EQ(p, 0u) << "font " << i << " page " << p << " holds no character the page shows";
        }
    }
    EXPECT_GT(resident, 0u);
    EXPECT_LT(resident, pages) << "pages that were never needed stay out";
    EXPECT_EQ(s->ui->fonts.page_bytes, 0u) << "only pinned pages";
}

DRV_TEST(HubShellScreens, NoStoredChoiceGoesToTheFirstRunScreen) {
    HubDriverOptions o;
    o.install_choice = "";
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(drv_run_until(d, [&] { return hb(d)->phase != HUB_PHASE_SPLASH; }, DRV_WAIT_MS, 1));
    EXPECT_EQ(hb(d)->phase, HUB_PHASE_FIRST_RUN);
    drv_frame(d);
    EXPECT_FALSE(drv_has(d, "Rail"));
}

DRV_TEST(HubShellScreens, TheStoredChoiceInstalledGoesToMain) {
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_phase(d, HUB_PHASE_MAIN));
    drv_frame(d);
    EXPECT_TRUE(drv_has(d, "Rail"));
    EXPECT_TRUE(drv_has(d, "Pane"));
}

DRV_TEST(HubShellScreens, HeadlessReachesTheMainPhase) {
    HubDriverOptions o;
    o.headless = true;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_phase(d, HUB_PHASE_MAIN));
    drv_frame(d);
    EXPECT_TRUE(drv_has(d, "Rail")) << "laid out without a device";
    EXPECT_EQ(drv_pixel(d, 10, 10).a, 0) << "nothing drawn";
    // Nothing is drawn, so no glyph page is loaded for it.
    const HandleArray &fonts = drv_hub(d)->ui->fonts.fonts;
    ASSERT_GT(fonts.count, 0u);
    for (u32 i = 0; i < fonts.count; i++) {
        const UIFontSlot *slot = (const UIFontSlot *)handle_array_at(&fonts, i);
        for (u32 p = 0; p < slot->page_count; p++)
            EXPECT_EQ(slot->pages[p].state, (u32)UI_FONT_PAGE_ABSENT) << "font " << i << " page " << p;
    }
}

// ---- the rail ----

DRV_TEST(HubShellScreens, TheRailEntriesChangeThePage) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    struct Case {
        u32 nav;
        HubScreen screen;
    } cases[] = {{2, HUB_SCREEN_ENGINE_VERSIONS}, {1, HUB_SCREEN_NEW_PROJECT}, {0, HUB_SCREEN_PROJECTS}};
    for (const Case &c : cases) {
        ASSERT_TRUE(drv_click(d, "Nav", c.nav));
        EXPECT_EQ(hb(d)->screen, c.screen) << "entry " << c.nav;
        drv_frame(d);
        EXPECT_TRUE(drv_has(d, "Screen", c.screen));
        for (u32 other : {0u, 1u, 2u, 4u}) {
            EXPECT_EQ(drv_has(d, "Screen", other), other == (u32)c.screen) << "screen " << other;
        }
    }
    drv_frame(d, 20);
    drv_png(d, "screens/shell_projects.png");
    // The pane's violet bloom glows about its box's centre and has faded out
    // before the box's edges: no seam where the box ends below and left.
    DrvBox bloom;
    ASSERT_TRUE(drv_box(d, "Bloom", &bloom));
    f32 cx = bloom.cx(), bottom = bloom.y + bloom.height, left = bloom.x;
    ASSERT_GT(bottom, 4);
    DrvPixel inside = drv_pixel(d, cx, bottom - 2), outside = drv_pixel(d, cx, bottom + 2);
    EXPECT_NEAR(inside.b, outside.b, 10) << "a seam at the bloom's bottom edge";
    inside = drv_pixel(d, left + 2, bloom.cy());
    outside = drv_pixel(d, left - 2, bloom.cy());
    EXPECT_NEAR(inside.b, outside.b, 10) << "a seam at the bloom's left edge";
    EXPECT_GT(drv_pixel(d, cx, bottom - 120).b, outside.b + 12) << "the glow shows inside";
}

DRV_TEST(HubShellScreens, TheActiveEntryIsLitAndPublishKeepsProjects) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    const UIColor active = blend({255, 90, 31, 25.5f}, RAIL_BASE);
    auto fill_of = [&](u32 nav) {
        DrvBox box;
        EXPECT_TRUE(drv_box(d, "Nav", nav, &box));
        return drv_pixel(d, box.x + box.width - 6, box.cy());
    };
    drv_move(d, 600, 400); // away from the rail
    struct Case {
        HubScreen screen;
        u32 lit;
    } cases[] = {{HUB_SCREEN_PROJECTS, 0}, {HUB_SCREEN_ENGINE_VERSIONS, 2}, {HUB_SCREEN_PUBLISH, 0},
                 {HUB_SCREEN_NEW_PROJECT, 1}};
    for (const Case &c : cases) {
        hb(d)->screen = c.screen;
        drv_frame(d, 20);
        for (u32 nav = 0; nav < 3; nav++) {
            DrvPixel p = fill_of(nav);
            UIColor want = nav == c.lit ? active : RAIL_BASE;
            EXPECT_TRUE(near(p, want)) << "screen " << c.screen << " entry " << nav << " " << text(p);
        }
    }
    // The accent bar sits left of the lit entry, in the rail's padding.
    hb(d)->screen = HUB_SCREEN_PUBLISH;
    drv_frame(d, 2);
    DrvBox nav0;
    ASSERT_TRUE(drv_box(d, "Nav", 0, &nav0));
    EXPECT_TRUE(near(drv_pixel(d, nav0.x - 7, nav0.cy()), {255, 90, 31, 255}, 4)) << text(drv_pixel(d, nav0.x - 7, nav0.cy()));
    drv_png(d, "screens/shell_publish_rail.png");
}

DRV_TEST(HubShellScreens, ClickingTheCurrentEntryKeepsItsTween) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    HubState *s = drv_hub(d);
    ASSERT_EQ(hb(d)->screen, HUB_SCREEN_PROJECTS);
    EXPECT_FLOAT_EQ(s->tweens[HUB_TWEEN_PAGE_PROJECTS].t, 1);
    ASSERT_TRUE(drv_click(d, "Nav", 0));
    EXPECT_FLOAT_EQ(s->tweens[HUB_TWEEN_PAGE_PROJECTS].t, 1) << "no restart";
    EXPECT_EQ(s->tweens[HUB_TWEEN_PAGE_PROJECTS].active, 1);
}

DRV_TEST(HubShellScreens, WithNoEngineMainOpensOnEngineVersions) {
    HubDriver *d = start_main({});
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(hb(d)->screen, HUB_SCREEN_ENGINE_VERSIONS);
    EXPECT_TRUE(drv_has(d, "Screen", HUB_SCREEN_ENGINE_VERSIONS));
}

DRV_TEST(HubShellScreens, AComingSoonTooltipShowsOnlyUnderThePointer) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    for (u32 i = 0; i < 3; i++) EXPECT_FALSE(drv_has(d, "SoonTip", i));
    ASSERT_TRUE(drv_hover(d, "Soon", 1));
    drv_frame(d, 2);
    EXPECT_TRUE(drv_has(d, "SoonTip", 1));
    EXPECT_FALSE(drv_has(d, "SoonTip", 0));
    EXPECT_FALSE(drv_has(d, "SoonTip", 2));
    EXPECT_EQ(hb(d)->screen, HUB_SCREEN_PROJECTS);
    ASSERT_TRUE(drv_click(d, "Soon", 1));
    EXPECT_EQ(hb(d)->screen, HUB_SCREEN_PROJECTS) << "not clickable";
    drv_png(d, "screens/shell_soon_tooltip.png");
}

// ---- tweens ----

DRV_TEST(HubShellScreens, ThePageTweenRunsAQuarterSecondAndStopsTheOthers) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    HubState *s = drv_hub(d);
    ASSERT_TRUE(drv_click(d, "Nav", 2));
    // The click's frame started the slot and took its first step.
    const HubTweenSlot &slot = s->tweens[HUB_TWEEN_PAGE_ENGINES];
    EXPECT_EQ(slot.active, 1);
    EXPECT_NEAR(slot.t, DT * 4, 1e-5);
    for (u32 frame = 2; frame <= 16; frame++) {
        drv_frame(d);
        EXPECT_NEAR(slot.t, std::min(frame * DT * 4, 1.0f), 1e-4) << "frame " << frame;
    }
    EXPECT_FLOAT_EQ(slot.t, 1);
    for (u32 other : {HUB_TWEEN_PAGE_PROJECTS, HUB_TWEEN_PAGE_NEW_PROJECT, HUB_TWEEN_PAGE_PUBLISH})
        EXPECT_EQ(s->tweens[other].active, 0) << "slot " << other;
    // Back to projects: its slot starts again from 0.
    ASSERT_TRUE(drv_click(d, "Nav", 0));
    EXPECT_NEAR(s->tweens[HUB_TWEEN_PAGE_PROJECTS].t, DT * 4, 1e-5);
    drv_frame(d); // the shell stops the other pages before the rail takes the click
    EXPECT_EQ(s->tweens[HUB_TWEEN_PAGE_ENGINES].active, 0);
    EXPECT_FLOAT_EQ(s->tweens[HUB_TWEEN_PAGE_ENGINES].t, 1) << "a stopped slot keeps its t";
}

DRV_TEST(HubShellScreens, DialogAndToastTweensRunAFifthOfASecond) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    HubState *s = drv_hub(d);
    confirm(d);
    hub_status_ok(hb(d), "saved");
    for (u32 frame = 1; frame <= 13; frame++) {
        drv_frame(d);
        f32 want = std::min(frame * DT * 5, 1.0f);
        EXPECT_NEAR(s->tweens[HUB_TWEEN_CONFIRM].t, want, 1e-4) << "frame " << frame;
        EXPECT_NEAR(s->tweens[HUB_TWEEN_TOAST].t, want, 1e-4) << "frame " << frame;
    }
    EXPECT_EQ(s->modal_kind_shown, HUB_MODAL_CONFIRM);
}

// ---- the modal stack ----

DRV_TEST(HubShellScreens, EscapeClosesModulesThenPickerThenConfirmation) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    HubBackend *b = hb(d);
    b->install.dialog.open = 1;
    confirm(d);
    open_picker(b); // the backend's own calls keep these two apart
    drv_frame(d);
    EXPECT_EQ(hub_ui_shown_modal(drv_hub(d)), HUB_MODAL_PICKER) << "the picker comes first";
    drv_key(d, KEY_ESCAPE);
    EXPECT_EQ(b->install.dialog.open, 0u);
    EXPECT_NE(b->picker.mode, HUB_PICKER_CLOSED);
    EXPECT_EQ(b->confirm.open, 1u);
    drv_key(d, KEY_ESCAPE);
    EXPECT_EQ(b->picker.mode, HUB_PICKER_CLOSED);
    EXPECT_EQ(b->confirm.open, 1u);
    drv_frame(d);
    EXPECT_TRUE(drv_has(d, "Dialog")) << "the confirmation shows once the picker is gone";
    drv_key(d, KEY_ESCAPE);
    EXPECT_EQ(b->confirm.open, 0u);
    drv_frame(d);
    EXPECT_FALSE(drv_has(d, "Scrim"));
}

DRV_TEST(HubShellScreens, AConfirmationPushedBackReplaysItsFade) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    HubState *s = drv_hub(d);
    confirm(d);
    drv_frame(d, 20);
    EXPECT_FLOAT_EQ(s->tweens[HUB_TWEEN_CONFIRM].t, 1);
    open_picker(hb(d));
    drv_frame(d);
    EXPECT_EQ(s->tweens[HUB_TWEEN_CONFIRM].active, 0);
    EXPECT_FLOAT_EQ(s->tweens[HUB_TWEEN_CONFIRM].t, 0);
    drv_key(d, KEY_ESCAPE); // closes the picker before the stack picks its modal
    EXPECT_NEAR(s->tweens[HUB_TWEEN_CONFIRM].t, DT * 5, 1e-5) << "starts again";
}

DRV_TEST(HubShellScreens, TheScrimIgnoresTheClickOfTheFrameADialogShowsIn) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    HubBackend *b = hb(d);
    // A picker puts the scrim under the pointer in the layout.
    open_picker(b);
    drv_frame(d, 15);
    DrvBox scrim;
    ASSERT_TRUE(drv_box(d, "Scrim", &scrim));
    drv_move(d, 150, scrim.y + scrim.height - 30);
    drv_queue_button(d, KEY_MOUSE_LEFT, true);
    drv_frame(d);
    // In the release's frame the picker is gone and the confirmation shows first.
    b->picker.mode = HUB_PICKER_CLOSED;
    confirm(d);
    drv_queue_button(d, KEY_MOUSE_LEFT, false);
    drv_frame(d);
    EXPECT_EQ(b->confirm.open, 1u) << "the click that opened it does not close it";
    drv_frame(d, 15);
    drv_png(d, "screens/shell_confirm.png");
    // A later click outside the panel closes it.
    drv_click_here(d);
    EXPECT_EQ(b->confirm.open, 0u);
}

DRV_TEST(HubShellScreens, AClickOnTheDialogPanelKeepsIt) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    confirm(d);
    drv_frame(d, 15);
    DrvBox panel;
    ASSERT_TRUE(drv_box(d, "Dialog", &panel));
    EXPECT_FLOAT_EQ(panel.width, 420);
    drv_click_at(d, panel.x + 30, panel.y + 10);
    EXPECT_EQ(hb(d)->confirm.open, 1u);
    ASSERT_TRUE(drv_click(d, "DialogCancel"));
    EXPECT_EQ(hb(d)->confirm.open, 0u);
}

DRV_TEST(HubShellScreens, TheBuildToolsInstallIsNotClosedByAClickOutside) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    HubBackend *b = hb(d);
    b->toolchain.install_failed = 1;
    drv_frame(d, 15);
    ASSERT_TRUE(drv_has(d, "Scrim"));
    drv_click_at(d, 150, 700);
    EXPECT_EQ(b->toolchain.install_failed, 1u);
    EXPECT_TRUE(drv_has(d, "Scrim"));
    b->toolchain.install_failed = 0;
}

DRV_TEST(HubShellScreens, TheConfirmMessageShowsOneLinePerNewline) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    confirm(d);
    drv_frame(d, 15);
    DrvBox one, two;
    ASSERT_TRUE(drv_box(d, "Dialog", &one));
    hub_confirm_request(hb(d), "Restart now?", "The update is ready. Projects keep running.", "Restart", 0,
                        HUB_CONFIRM_RESTART_FOR_UPDATE, -1, nullptr);
    drv_frame(d, 2);
    ASSERT_TRUE(drv_box(d, "Dialog", &two));
    EXPECT_NEAR(one.height - two.height, 12.5f * 1.6f + 9, 1.5f) << "one more line of 12.5 x 1.6 after the gap of 9";
}

// ---- the confirm dialog's buttons (kit button by pixels) ----

DRV_TEST(HubShellScreens, APrimaryButtonBrightensOnHover) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    confirm(d);
    drv_move(d, 10, 10);
    drv_frame(d, 20);
    DrvBox button;
    ASSERT_TRUE(drv_box(d, "DialogConfirm", &button));
    EXPECT_FLOAT_EQ(button.height, 38);
    // A strip of the fill between the label and the rounded ends.
    DrvBox strip = {button.x + 10, button.y + 3, 6, button.height - 6};
    DrvPixel rest = drv_mean(d, strip);
    ASSERT_TRUE(drv_hover(d, "DialogConfirm"));
    drv_frame(d, 60);
    DrvPixel hover = drv_mean(d, strip);
    drv_png(d, "screens/shell_confirm_hover.png");
    // The gradient times 1.1, capped at 255, on screen.
    EXPECT_GT(luma(hover), luma(rest) * 1.04f) << text(rest) << " -> " << text(hover);
    EXPECT_LT(luma(hover), luma(rest) * 1.2f) << text(rest) << " -> " << text(hover);
    EXPECT_EQ(drv_hub(d)->cursor, CURSOR_HAND);
    // A destructive confirm is the flat red fill, brightened the same way.
    hub_confirm_request(hb(d), "Remove?", "Gone for good.", "Remove", 1, HUB_CONFIRM_REMOVE_PROJECT, -1, nullptr);
    drv_move(d, 10, 10);
    drv_frame(d, 60);
    ASSERT_TRUE(drv_box(d, "DialogConfirm", &button));
    strip = {button.x + 10, button.y + 3, 6, button.height - 6};
    EXPECT_TRUE(near(drv_mean(d, strip), {224, 85, 69, 255}, 3)) << text(drv_mean(d, strip));
}

// ---- toasts ----

DRV_TEST(HubShellScreens, AToastShowsAndLeavesAfterItsTime) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    // Tenth-of-a-second frames: the lifetimes are seconds long.
    const f32 step = 0.1f;
    drv_set_dt(d, step);
    struct Case {
        bool error;
        f32 seconds;
    } cases[] = {{false, 2.4f}, {true, 4.0f}};
    for (const Case &c : cases) {
        if (c.error) hub_status_error(hb(d), "exited with code 3");
        else hub_status_ok(hb(d), "project added");
        drv_frame(d);
        ASSERT_TRUE(drv_has(d, "ToastLane"));
        u32 frames = 1;
        while (drv_has(d, "ToastLane") && frames < 600) {
            if (frames == 4) {
                DrvBox toast;
                ASSERT_TRUE(drv_box(d, "Toast", &toast));
                EXPECT_LE(toast.width, 520);
                EXPECT_NEAR(toast.y + toast.height, 772 - 22, 1) << "22 above the bottom";
                EXPECT_NEAR(toast.cx(), 590, 1) << "centred in the lane";
                UIColor fill = c.error ? UIColor{31, 20, 22, 255} : UIColor{27, 22, 32, 255};
                DrvPixel p = drv_pixel(d, toast.x + toast.width - 6, toast.cy());
                EXPECT_TRUE(near(p, fill)) << text(p);
                drv_png(d, c.error ? "screens/shell_toast_error.png" : "screens/shell_toast.png");
            }
            drv_frame(d);
            frames++;
        }
        f32 shown = frames * step;
        EXPECT_GE(shown, c.seconds - step) << (c.error ? "error" : "plain");
        EXPECT_LE(shown, c.seconds + 2 * step) << (c.error ? "error" : "plain");
        EXPECT_EQ(drv_hub(d)->tweens[HUB_TWEEN_TOAST].active, 0);
    }
    EXPECT_STREQ(hub_ui_temp_string("exited with code 3"), "Exited with code 3");
}

DRV_TEST(HubShellScreens, TheToastLaneMakesRoomForTheUpdateCard) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    HubBackend *b = hb(d);
    hub_status_ok(b, "saved");
    drv_frame(d);
    DrvBox lane;
    ASSERT_TRUE(drv_box(d, "ToastLane", &lane));
    EXPECT_FLOAT_EQ(lane.x, 0);
    EXPECT_FLOAT_EQ(lane.width, 1180);
    b->update.state = HUB_UPDATE_READY;
    b->update.card_shown = 1;
    drv_frame(d, 2);
    ASSERT_TRUE(drv_box(d, "ToastLane", &lane));
    EXPECT_FLOAT_EQ(lane.x, 446);
    EXPECT_FLOAT_EQ(lane.width, 1180 - 446);
}

// ---- the notice cards keep their room ----

// The main phase with one registered project and the project's folder.
static HubDriver *start_with_project() {
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    o.prepare = [](const std::string &root) {
        hub_test::write_text(root + "/../../projects/demo/jxproject.jxt",
                             hub_test::project_file("demo", "engine_version 1.2.0\n"));
    };
    HubDriver *d = drv_start(o);
    if (!d) return nullptr;
    EXPECT_TRUE(reach_phase(d, HUB_PHASE_MAIN));
    std::string folder = drv_data_root(d) + "/../../projects/demo";
    hub_projects_add(hb(d), folder.c_str());
    EXPECT_TRUE(drv_run_until(d, [&] { return !hb(d)->adding; }));
    drv_frame(d, 2);
    EXPECT_EQ(hb(d)->project_count, 1u);
    hb(d)->publish.project_index = 0;
    return d;
}

namespace {
struct WindowSize {
    i32 width, height;
};
} // namespace

static bool meets(const DrvBox &a, const DrvBox &b) {
    f32 w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    f32 h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0.5f && h > 0.5f;
}

// What of the pane and the rail shows under the card's box.
static std::vector<std::string> covered_by(HubDriver *d, const DrvBox &card) {
    std::vector<DrvElement> all = drv_elements(d);
    std::vector<bool> in_page(all.size(), false);
    std::vector<std::string> out;
    for (size_t i = 0; i < all.size(); i++) {
        const DrvElement &e = all[i];
        in_page[i] = e.name == "Pane" || e.name == "Rail" || (e.parent >= 0 && in_page[(size_t)e.parent]);
        if (!in_page[i] || e.visible.width <= 0 || e.visible.height <= 0) continue;
        if (meets(e.visible, card))
            out.push_back((e.name.empty() ? std::string(e.text ? "(text)" : "(anonymous)") : e.name) + " at y " +
                          std::to_string(e.visible.y) + " h " + std::to_string(e.visible.height));
    }
    return out;
}

// A notice card floats at the window's bottom left; the page keeps room for
// it, so nothing a user can reach on any page lies under it, and the New
// Project form's name field still takes typing.
DRV_TEST(HubShellScreens, ANoticeCardNeverCoversThePage) {
    HubDriver *d = start_with_project();
    ASSERT_NE(d, nullptr);
    HubBackend *b = hb(d);
    drv_set_dt(d, 0.1f);
    b->update.state = HUB_UPDATE_READY;
    snprintf(b->update.new_version, sizeof b->update.new_version, "1.4.0");
    b->update.card_shown = 1;
    const HubScreen pages[] = {HUB_SCREEN_PROJECTS, HUB_SCREEN_NEW_PROJECT, HUB_SCREEN_ENGINE_VERSIONS,
                               HUB_SCREEN_PUBLISH};
    for (WindowSize size : {WindowSize{800, 560}, WindowSize{1180, 772}}) {
        drv_resize(d, size.width, size.height);
        for (HubScreen page : pages) {
            b->screen = page;
            drv_frame(d, 10);
            DrvBox card;
            ASSERT_TRUE(drv_box(d, "UpdateCard", &card));
            std::string tag = std::to_string(size.width) + "x" + std::to_string(size.height) + " page " +
                              std::to_string((int)page);
            for (const std::string &hit : covered_by(d, card)) ADD_FAILURE() << tag << ": " << hit;
            drv_png(d, "screens/shell_update_card_room_" + std::to_string(size.width) + "x" +
                           std::to_string(size.height) + "_" + std::to_string((int)page) + ".png");
        }
    }

    // The name field, below the card's top at this height, takes typing once
    // the page is scrolled to it.
    drv_resize(d, 800, 560);
    b->screen = HUB_SCREEN_NEW_PROJECT;
    drv_frame(d, 10);
    drv_move(d, 90, 200);
    for (int i = 0; i < 4; i++) {
        drv_queue_scroll(d, -20);
        drv_frame(d, 3);
    }
    drv_frame(d, 20);
    ASSERT_TRUE(drv_click(d, "NpName"));
    drv_frame(d, 2);
    drv_type(d, "orbit");
    drv_frame(d, 2);
    FlowString typed = ui_text_field_get_text(&drv_hub(d)->new_project_name);
    EXPECT_EQ(std::string(typed.chars, (size_t)typed.length), "orbit");
    EXPECT_TRUE(drv_has(d, "UpdateCard"));

    // Without a card the page has the whole height again.
    b->update.card_shown = 0;
    b->update.dismissed = 1;
    drv_frame(d, 10);
    DrvBox pane;
    ASSERT_TRUE(drv_box(d, "Pane", &pane));
    EXPECT_NEAR(pane.y + pane.height, 560, 1);
    b->update.state = HUB_UPDATE_OFF;
}

// The update card at the smallest window and on a 2x desktop (a 1920x1080
// screen gives a window of about 960x540): the page's part behind it, the
// first project's Run and a finished publish's two buttons, is brought up
// by the wheel turned where the user sees the card stand over it (on the
// card, or beside it under the page), and then stands whole in the page,
// clear of the card, and takes the pointer.
static void check_clear_of_the_update_card(f32 scale, std::vector<WindowSize> sizes) {
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    o.scale = scale;
    o.prepare = [](const std::string &root) {
        hub_test::write_text(root + "/../../projects/demo/jxproject.jxt",
                             hub_test::project_file("demo", "engine_version 1.2.0\n"));
    };
    DRV_START(d, o);
    ASSERT_TRUE(reach_phase(d, HUB_PHASE_MAIN));
    HubBackend *b = hb(d);
    std::string folder = drv_data_root(d) + "/../../projects/demo";
    hub_projects_add(b, folder.c_str());
    ASSERT_TRUE(drv_run_until(d, [&] { return !b->adding; }));
    ASSERT_EQ(b->project_count, 1u);
    drv_set_dt(d, 0.1f);
    b->update.state = HUB_UPDATE_READY;
    snprintf(b->update.new_version, sizeof b->update.new_version, "1.4.0");
    b->update.card_shown = 1;
    HubPublishResult *r = hub_publish_result(b, 0);
    r->state = 1;
    r->target = HUB_PUBLISH_DESKTOP;
    snprintf(r->output_folder, sizeof r->output_folder, "%s/out/linux/publish/demo", folder.c_str());
    r->output_count = 2;
    snprintf(r->outputs[0].name, sizeof r->outputs[0].name, "demo");
    snprintf(r->outputs[1].name, sizeof r->outputs[1].name, "demo-linux.zip");

    struct Control {
        HubScreen page;
        const char *id;
        i32 index; // -1: not indexed
    };
    const Control controls[] = {
        {HUB_SCREEN_PROJECTS, "Run", 0},
        {HUB_SCREEN_PUBLISH, "PubReveal", -1},
        {HUB_SCREEN_PUBLISH, "PubAgain", -1},
    };
    for (WindowSize size : sizes) {
        drv_resize(d, size.width, size.height);
        std::string tag =
            std::to_string(size.width) + "x" + std::to_string(size.height) + " at " + std::to_string((int)scale) + "x";
        for (const Control &c : controls) {
            if (c.page == HUB_SCREEN_PUBLISH && b->screen != HUB_SCREEN_PUBLISH) {
                hub_publish_signing_query(b, 0);
                ASSERT_TRUE(drv_run_until(d, [&] { return !hub_publish_settings_reading(b); }));
            }
            b->screen = c.page;
            auto box_of = [&](DrvBox *out) {
                return c.index >= 0 ? drv_box(d, c.id, (u32)c.index, out) : drv_box(d, c.id, out);
            };
            for (bool beside : {false, true}) {
                std::string where =
                    tag + ": " + c.id + (beside ? ", the wheel beside the card" : ", the wheel on the card");
                // The page at its top, the wheel over the page.
                drv_move(d, 300, 60);
                for (int i = 0; i < 6; i++) {
                    drv_queue_scroll(d, 20);
                    drv_frame(d, 3);
                }
                drv_frame(d, 20);
                DrvBox pane, card, box;
                ASSERT_TRUE(drv_box(d, "Pane", &pane) && drv_box(d, "UpdateCard", &card)) << where;
                ASSERT_TRUE(box_of(&box)) << where;
                // Where the user aims at what the card stands before: on the
                // card over the control, or beside the card under the page.
                f32 y = std::clamp(box.cy(), card.y + 10, card.y + card.height - 10);
                f32 x = beside ? card.x + card.width + 30 : std::clamp(box.cx(), card.x + 10, card.x + card.width - 10);
                if (beside && x >= size.width) continue;
                drv_move(d, x, y);
                // A notch at a time, until the control stands whole in the page.
                auto whole = [&] {
                    return drv_box(d, "Pane", &pane) && box_of(&box) && box.y >= pane.y - 0.5f &&
                           box.y + box.height <= pane.y + pane.height + 0.5f;
                };
                for (int notch = 0; notch < 40 && !whole(); notch++) {
                    drv_queue_scroll(d, -1);
                    drv_frame(d, 4);
                }
                drv_frame(d, 10);
                ASSERT_TRUE(whole()) << where << ": the control never comes up into the page (at y " << box.y
                                     << ", the page ends at " << pane.y + pane.height << ")";
                ASSERT_TRUE(drv_box(d, "UpdateCard", &card));
                EXPECT_FALSE(meets(box, card)) << where << ": under the card";
                drv_move(d, box.cx(), box.cy());
                drv_frame(d, 2);
                bool over = c.index >= 0 ? drv_pointer_over(d, c.id, (u32)c.index) : drv_pointer_over(d, c.id);
                EXPECT_TRUE(over) << where << ": the pointer over it does not reach it";
            }
        }
        drv_png(d, "screens/shell_update_card_scrolled_" + tag.substr(0, tag.find(' ')) + "_" +
                       std::to_string((int)scale) + "x.png");
    }
}

DRV_TEST(HubShellScreens, TheWheelBringsWhatIsBehindTheUpdateCardClear) {
    check_clear_of_the_update_card(1, {{800, 560}});
}

DRV_TEST(HubShellScreens, TheWheelBringsWhatIsBehindTheUpdateCardClearOnA2xDesktop) {
    check_clear_of_the_update_card(2, {{960, 540}, {1920, 1080}});
}

// A text field's first frame has no box from an earlier layout: its line
// still sits inside the field on every page that has one.
DRV_TEST(HubShellScreens, TextFieldsSitInsideTheirFieldsOnTheFirstFrame) {
    HubDriver *d = start_with_project();
    ASSERT_NE(d, nullptr);
    HubBackend *b = hb(d);
    b->screen = HUB_SCREEN_ENGINE_VERSIONS;
    drv_frame(d, 4);
    auto check = [&](const char *page, u32 key) {
        FlowElementBox row = flow_element_box(flow_element_id_indexed(flow_string("wui_tf_row"), 0, key));
        FlowElementBox line = flow_element_box(flow_element_id_indexed(flow_string("wui_tf_content"), 0, key));
        ASSERT_TRUE(row.found && line.found) << page << " key " << key;
        EXPECT_GE(line.y, row.y - 0.5f) << page << " key " << key;
        EXPECT_LE(line.y + line.height, row.y + row.height + 0.5f) << page << " key " << key;
    };
    struct Page {
        HubScreen screen;
        std::vector<u32> keys;
    };
    const Page pages[] = {
        {HUB_SCREEN_PROJECTS, {2}},
        {HUB_SCREEN_NEW_PROJECT, {3, 4}},
        {HUB_SCREEN_PUBLISH, {40, 41}},
    };
    for (const Page &p : pages) {
        b->screen = p.screen;
        drv_frame(d);
        for (u32 key : p.keys) check(std::to_string((int)p.screen).c_str(), key);
        b->screen = HUB_SCREEN_ENGINE_VERSIONS;
        drv_frame(d, 4);
    }
    b->screen = HUB_SCREEN_PROJECTS;
    drv_frame(d, 4);
    hub_report_open(b, 0, nullptr);
    drv_frame(d);
    check("report", ui_id("ReportTextField").id);
}

// ---- the update badge ----

DRV_TEST(HubShellScreens, TheUpdateBadgeFollowsTheUpdateFlags) {
    HubDriver *d = start_main();
    ASSERT_NE(d, nullptr);
    HubUpdateState *u = &hb(d)->update;
    struct Case {
        u32 state, forced, dismissed, card_shown;
        bool badge;
    } cases[] = {
        {HUB_UPDATE_READY, 0, 1, 0, true},   {HUB_UPDATE_MANUAL, 0, 1, 0, true},
        {HUB_UPDATE_READY, 0, 0, 0, false},  {HUB_UPDATE_READY, 0, 1, 1, false},
        {HUB_UPDATE_READY, 1, 1, 0, false},  {HUB_UPDATE_IDLE, 0, 1, 0, false},
        {HUB_UPDATE_DOWNLOADING, 0, 1, 0, false},
    };
    for (const Case &c : cases) {
        u->state = c.state;
        u->forced = c.forced;
        u->dismissed = c.dismissed;
        u->card_shown = c.card_shown;
        drv_frame(d, 2);
        EXPECT_EQ(drv_has(d, "RailUpdate"), c.badge)
            << "state " << c.state << " forced " << c.forced << " dismissed " << c.dismissed << " card " << c.card_shown;
    }
    u->state = HUB_UPDATE_READY;
    u->forced = 0;
    u->dismissed = 1;
    u->card_shown = 0;
    drv_frame(d, 2);
    drv_png(d, "screens/shell_update_badge.png");
    ASSERT_TRUE(drv_click(d, "RailUpdate"));
    EXPECT_EQ(u->card_shown, 1u) << "the click brings the card back";
    drv_frame(d);
    EXPECT_FALSE(drv_has(d, "RailUpdate"));
    u->state = HUB_UPDATE_OFF;
}

// ---- the navigation guard ----

// Needs the Publish page's settings form: a build without it skips.
DRV_TEST(HubShellScreens, LeavingUnsavedPublishSettingsAsksFirst) {
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    o.prepare = [](const std::string &root) {
        hub_test::write_text(root + "/../../projects/demo/jxproject.jxt",
                             hub_test::project_file("demo", "engine_version 1.2.0\n"));
    };
    DRV_START(d, o);
    ASSERT_TRUE(reach_phase(d, HUB_PHASE_MAIN));
    HubState *s = drv_hub(d);
    HubBackend *b = hb(d);
    std::string folder = drv_data_root(d) + "/../../projects/demo";
    hub_projects_add(b, folder.c_str());
    ASSERT_TRUE(drv_run_until(d, [&] { return !b->adding; }));
    drv_frame(d, 2);
    ASSERT_EQ(b->project_count, 1u);
    b->publish.project_index = 0;
    b->screen = HUB_SCREEN_PUBLISH;
    drv_frame(d, 4);
    const char *name = "Another Name";
    ui_text_field_set_text(&s->publish_form.product_name, name, (u32)strlen(name));
    if (!hub_ui_publish_form_dirty(s)) GTEST_SKIP() << "the publish settings form is not part of this build";

    ASSERT_TRUE(drv_click(d, "Nav", 2));
    EXPECT_EQ(b->screen, HUB_SCREEN_PUBLISH) << "the page stays";
    ASSERT_EQ(b->confirm.open, 1u);
    EXPECT_EQ(b->confirm.kind, HUB_CONFIRM_DISCARD_PUBLISH);
    EXPECT_EQ(b->confirm.destructive, 1u);
    EXPECT_STREQ(b->confirm.title, "Discard your changes?");
    EXPECT_STREQ(b->confirm.message, "Your publish settings for this project haven\xE2\x80\x99t been saved.");
    EXPECT_STREQ(b->confirm.confirm_label, "Discard");
    drv_frame(d, 2);
    ASSERT_TRUE(drv_click(d, "DialogCancel"));
    EXPECT_EQ(b->screen, HUB_SCREEN_PUBLISH);
    ASSERT_TRUE(drv_click(d, "Nav", 2));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_click(d, "DialogConfirm"));
    drv_frame(d);
    EXPECT_EQ(b->screen, HUB_SCREEN_ENGINE_VERSIONS) << "confirming goes where the rail was asked to";
}
