// The kit with the hub's own built-in fonts and icon atlas, in the real hub
// on screen: the brand mark the cooker draws sits on the rail's logo tile,
// and a glyph of the atlas draws where the rail names it.
#include "support/hub_driver_test.h"

namespace {

struct Coverage {
    u32 white = 0, total = 0;
};

Coverage white_pixels(HubDriver *d, const DrvBox &box) {
    Coverage c;
    for (f32 y = box.y + 1; y < box.y + box.height - 1; y++)
        for (f32 x = box.x + 1; x < box.x + box.width - 1; x++) {
            DrvPixel p = drv_pixel(d, x, y);
            c.total++;
            if (p.r > 225 && p.g > 225 && p.b > 225) c.white++;
        }
    return c;
}

} // namespace

DRV_TEST(HubKitScreen, BrandMarkGlyphSitsOnTheRailLogo) {
    DRV_START(d, HubDriverOptions());
    ASSERT_TRUE(drv_run_until(d, [&] { return drv_backend(d)->phase == HUB_PHASE_MAIN; }));
    drv_frame(d, 30);
    drv_png(d, "screens/kit_main_shell.png");
    DrvBox logo;
    ASSERT_TRUE(drv_box(d, "RailLogo", &logo));
    Coverage mark = white_pixels(d, logo);
    // The "T" of two bars covers a good part of the tile, the gradient the rest.
    EXPECT_GT(mark.white * 14, mark.total) << mark.white << " of " << mark.total;
    EXPECT_LT(mark.white * 3, mark.total) << mark.white << " of " << mark.total;
    DrvPixel corner = drv_pixel(d, logo.x + 4, logo.y + logo.height / 2);
    EXPECT_GT(corner.r, 100) << "the brand gradient beside the mark";
    EXPECT_LT(corner.g, 150);
}
