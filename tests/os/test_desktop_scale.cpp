#include <gtest/gtest.h>

#include "lib/strings.h"
#include "os/os_desktop_scale.h"
#include "support/test_util.h"

TEST(DesktopScale, ReadsXftDpiFromTheResourceDatabase) {
    struct Case {
        const char *resources;
        f32 dpi;
    };
    const Case cases[] = {
        {"Xft.dpi:\t192\n", 192},
        {"Xcursor.size:\t48\nXft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 144},
        {"Xft.dpi: 120.0", 120},                 // no final line break, a fraction
        {"  Xft.dpi  :\t96\r\n", 96},            // blanks around the name
        {"Xft.dpi:\t96\nXft.dpi:\t192\n", 192},  // the later line wins, as in the resource manager
        {"", 0},
        {"Xft.antialias:\t1\n", 0},
        {"Xft.dpix:\t192\n", 0},
        {"*dpi:\t192\n", 0},
        {"Xft.dpi:\tlarge\n", 0},
        {"Xft.dpi:\t\n", 0},
        {"Xft.dpi:\t-192\n", 0},
        {"Xft.dpi:\t0\n", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(os_xft_dpi_from_resources(str(c.resources)), c.dpi) << c.resources;
}

TEST(DesktopScale, GdkScaleThenXftDpiThenPhysicalDpiThenTheScreensSize) {
    struct Case {
        const char *gdk_scale;
        f32 xft_dpi, physical_dpi, screen_dpi, scale;
    };
    const Case cases[] = {
        {nullptr, 192, 96, 96, 2},    // a 2x desktop on a screen that reports 96
        {nullptr, 192, 0, 0, 2},      // a server with no physical size
        {nullptr, 144, 0, 0, 1.5f},
        {nullptr, 120, 0, 0, 1.25f},
        {nullptr, 110, 0, 0, 1.25f},  // quarter steps
        {nullptr, 96, 192, 192, 1},   // the desktop's setting over the screen's size
        {nullptr, 72, 0, 0, 1},       // never below 1
        {nullptr, 960, 0, 0, 4},      // never above 4
        {nullptr, 0, 192, 96, 2},     // no Xft.dpi: the monitor's DPI
        {nullptr, 0, 100, 0, 1},
        {nullptr, 0, 0, 192, 2},      // no DPI from the monitor: the X screen's size
        {nullptr, 0, 0, 96.19f, 1},   // a screen's usual 96, rounded in millimetres
        {nullptr, 0, 0, 144, 1.5f},
        {nullptr, 0, 0, 0, 1},        // nothing known: 96
        {"2", 96, 96, 96, 2},         // GDK_SCALE above all
        {"2", 0, 0, 0, 2},
        {"1", 192, 0, 192, 1},
        {"", 192, 0, 0, 2},           // empty, garbage or zero: unset
        {"two", 192, 0, 0, 2},
        {"2.5", 0, 0, 0, 1},
        {"0", 0, 0, 0, 1},
        {"-2", 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        OsDesktopDpi d = {c.xft_dpi, os_gdk_scale_from_text(c.gdk_scale), c.screen_dpi};
        EXPECT_EQ(os_desktop_scale(d, c.physical_dpi), c.scale)
            << "GDK_SCALE " << (c.gdk_scale ? c.gdk_scale : "unset") << ", Xft.dpi " << c.xft_dpi << ", physical "
            << c.physical_dpi << ", screen " << c.screen_dpi;
    }
}

// The X screen's DPI, from its size in millimetres, as the server was told.
TEST(DesktopScale, ReadsTheScreensDpiFromItsSize) {
    for (int dpi : {96, 192}) {
        SCOPED_TRACE(dpi);
        XvfbServer x;
        x.dpi = dpi;
        if (!x.start()) GTEST_SKIP() << "Xvfb could not start";
        EnvGuard display("DISPLAY", x.name().c_str());
        EnvGuard gdk("GDK_SCALE", nullptr);
        OsDesktopDpi d = os_desktop_dpi_read();
        EXPECT_NEAR(d.screen_dpi, dpi, 1);
        EXPECT_EQ(os_desktop_scale(d, 0), dpi / 96.0f);
    }
}

// The read goes to the X server DISPLAY names, as the window does.
TEST(DesktopScale, ReadsTheDisplaysResourceDatabaseAndGdkScale) {
    XvfbServer x;
    if (!x.start()) GTEST_SKIP() << "Xvfb could not start";
    EnvGuard display("DISPLAY", x.name().c_str());
    EnvGuard gdk("GDK_SCALE", nullptr);
    EXPECT_EQ(os_desktop_dpi_read().xft_dpi, 0);
    ASSERT_TRUE(x_set_resources(x, "Xft.antialias:\t1\nXft.dpi:\t192\n"));
    OsDesktopDpi d = os_desktop_dpi_read();
    EXPECT_EQ(d.xft_dpi, 192);
    EXPECT_EQ(d.gdk_scale, 0u);
    EnvGuard gdk2("GDK_SCALE", "3");
    EXPECT_EQ(os_desktop_dpi_read().gdk_scale, 3u);
}

TEST(DesktopScale, NoDisplayReadsNoXftDpi) {
    EnvGuard display("DISPLAY", ":65000");
    EXPECT_EQ(os_desktop_dpi_read().xft_dpi, 0);
}
