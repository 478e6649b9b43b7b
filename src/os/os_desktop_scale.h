// The desktop's scale: how many device pixels a logical pixel takes, as the
// user's desktop has set it (what GNOME, KDE and Xfce write for a HiDPI
// screen), read the way the desktop's own toolkits read it.
#pragma once
#include "lib/base.h"
#include "lib/strings.h"

// What the desktop says, and the X screen's own size.
struct OsDesktopDpi {
    f32 xft_dpi;    // Xft.dpi of the X resource database; 0: none, or not a number
    u32 gdk_scale;  // GDK_SCALE; 0: unset or not a whole number from 1
    f32 screen_dpi; // the X screen's width in pixels over its width in inches; 0: no size
};

// Device pixels per logical pixel: GDK_SCALE where set, else Xft.dpi / 96,
// else `physical_dpi` / 96 (the display's own DPI as SDL reads it from the
// monitor; 0: none), else the X screen's DPI / 96, else 1; in the quarter
// steps desktop scaling uses, from 1 to 4 (a screen that reports the usual
// 96 gives 1).
f32 os_desktop_scale(OsDesktopDpi desktop, f32 physical_dpi);

// The Xft.dpi line of an X resource database text ("name:<blanks>value"
// lines, as the RESOURCE_MANAGER property holds it); 0 when the text has
// none or its value is not a positive number.
f32 os_xft_dpi_from_resources(String resources);
// GDK_SCALE's text as a scale; 0 for null, empty or anything but a whole
// number from 1.
u32 os_gdk_scale_from_text(const char *text);

// Reads the desktop's settings: GDK_SCALE from the environment, Xft.dpi
// from the resource database of the X display DISPLAY names and the size of
// its default screen, over a short connection of its own (libX11 opened at
// run time). A missing library or display leaves both 0. Main thread,
// before the window is made.
OsDesktopDpi os_desktop_dpi_read();
