/*
 * Gathers the desktop's raw figures from the environment and a brief X connection, then turns
 * them, with the monitor's own DPI, into one scale factor. Zero means "not known" throughout, so a
 * source that fails or makes no sense falls through to the next one.
 */
#include "os/os_desktop_scale.h"

#include <math.h>
#include <stdlib.h>

#include "lib/jxtext.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "os/os.h"
#define OS_XLIB_TABLE
#include "os/os_x11_linux.h"

static constexpr f32 OS_DESKTOP_BASE_DPI = 96;
static constexpr f32 OS_DESKTOP_MAX_SCALE = 4;

// Rounds to the nearest quarter, then clamps: 110 / 96 = 1.146 gives 1.25, while 80 / 96 rounds to
// 0.75 and is raised to 1.
static f32 os__scale_step(f32 scale) {
    f32 s = roundf(scale * 4.0f) / 4.0f;
    return s < 1 ? 1 : s > OS_DESKTOP_MAX_SCALE ? OS_DESKTOP_MAX_SCALE : s;
}

// The first known source wins outright and nothing is multiplied: GDK_SCALE 2 with Xft.dpi 192
// gives 2, not 4.
f32 os_desktop_scale(OsDesktopDpi desktop, f32 physical_dpi) {
    if (desktop.gdk_scale > 0) return os__scale_step((f32)desktop.gdk_scale);
    if (desktop.xft_dpi > 0) return os__scale_step(desktop.xft_dpi / OS_DESKTOP_BASE_DPI);
    if (physical_dpi > 0) return os__scale_step(physical_dpi / OS_DESKTOP_BASE_DPI);
    if (desktop.screen_dpi > 0) return os__scale_step(desktop.screen_dpi / OS_DESKTOP_BASE_DPI);
    return 1;
}

static String os__trim_blanks(String s) {
    while (s.len && (char_is_blank(s.value[0]) || s.value[0] == '\r')) s = str_skip(s, 1);
    while (s.len && (char_is_blank(s.value[s.len - 1]) || s.value[s.len - 1] == '\r')) s.len--;
    return s;
}

f32 os_xft_dpi_from_resources(String resources) {
    StrSplitIter it;
    str_split_init(&it, resources, str("\n"));
    String line;
    f32 dpi = 0;
    // As with the resource manager, a later line for the same name wins.
    while (str_split_next(&it, &line)) {
        i32 colon = str_find(line, str(":"));
        if (colon < 0 || !str_equal(os__trim_blanks(str_prefix(line, (u32)colon)), str("Xft.dpi"))) continue;
        String value = os__trim_blanks(str_skip(line, (u32)colon + 1));
        f64 v = value.len ? parse_f64(value.value, value.len) : 0;
        // A later bad value also clears an earlier good one; NaN fails the comparisons and gives
        // 0.
        dpi = v > 0 && v < 100000 ? (f32)v : 0;
    }
    return dpi;
}

u32 os_gdk_scale_from_text(const char *text) {
    if (!text || !text[0]) return 0;
    u32 v = 0;
    for (const char *p = text; *p; p++) {
        // The limit is tested before the next digit goes in, so v never passes 10009 and cannot
        // overflow. A sign, blank or point ("1.5") gives 0.
        if (*p < '0' || *p > '9' || v > 1000) return 0;
        v = v * 10 + (u32)(*p - '0');
    }
    return v;
}

static constexpr f32 OS_MM_PER_INCH = 25.4f;
// A loaded server may turn a connection away for a moment although the
// window's own connection was made: tried again this often, this far apart.
static constexpr u32 OS_DPI_CONNECT_TRIES = 30;
static constexpr u64 OS_DPI_CONNECT_GAP_US = 100000;

// The resource database as the server holds it for this display, and the
// size of its default screen.
static void os__x11_read(OsDesktopDpi *d) {
    const OsXlib *x = os_xlib();
    if (!x) return;
    Display *display = x->XOpenDisplay(nullptr);
    // Without DISPLAY there is nothing to wait for, so one attempt is enough; otherwise the waits
    // add up to at most 2.9 seconds.
    for (u32 i = 1; !display && i < OS_DPI_CONNECT_TRIES && getenv("DISPLAY"); i++) {
        os_sleep_precise(OS_DPI_CONNECT_GAP_US);
        display = x->XOpenDisplay(nullptr);
    }
    if (!display) return;
    const char *resources = x->XResourceManagerString(display);
    // Xlib owns this string, so it is parsed before the display is closed and not freed here.
    if (resources) d->xft_dpi = os_xft_dpi_from_resources(str(resources));
    int screen = x->XDefaultScreen(display);
    int pixels = x->XDisplayWidth(display, screen), mm = x->XDisplayWidthMM(display, screen);
    // 1920 pixels across 508 mm (20 inches) give 96.
    if (pixels > 0 && mm > 0) d->screen_dpi = (f32)pixels * OS_MM_PER_INCH / (f32)mm;
    x->XCloseDisplay(display);
}

OsDesktopDpi os_desktop_dpi_read() {
    OsDesktopDpi d = {};
    d.gdk_scale = os_gdk_scale_from_text(getenv("GDK_SCALE"));
    os__x11_read(&d);
    LOG_INFO("os", "os_desktop_dpi_read: Xft.dpi %, GDK_SCALE %, screen % dpi", d.xft_dpi, d.gdk_scale, d.screen_dpi);
    return d;
}
