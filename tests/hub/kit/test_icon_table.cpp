// The icon atlas's table read against the icon font's own list of names and
// against the labels the hub draws its glyphs beside: a glyph must mean what
// its label says (an error mark beside an error, not a bug).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "icon_table.h"

namespace {

// The font package's name -> code point list (its SCSS map), empty when the
// package is not installed.
std::map<std::string, u32> material_codepoints() {
    std::map<std::string, u32> out;
    // A file that cannot be opened leaves the stream failed, so the loop below never runs and the
    // map stays empty, which the caller takes as a reason to skip.
    std::ifstream f("/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss");
    std::string line;
    while (std::getline(f, line)) {
        // For a line such as `"send": e163,` open is 0 and close is 5: the name is the 4
        // characters from 1, and the hex digits start at close + 3 = 8.
        size_t open = line.find('"'), close = line.find("\": ");
        // Lines without a quoted key are passed over. When the first quote is itself the closing
        // one, close equals open, and close - open - 1 would wrap round to a huge length.
        if (open == std::string::npos || close == std::string::npos || close <= open) continue;
        // stoul stops at the first character that is not a hex digit, so a trailing comma does no
        // harm; with no digit at all it throws. A name listed twice keeps its last value.
        out[line.substr(open + 1, close - open - 1)] = (u32)std::stoul(line.substr(close + 3), nullptr, 16);
    }
    return out;
}

// Gives a pointer into ICONS itself, or null when no row has the code point. The first match wins,
// which is enough because the first test below requires code points to be unique.
const IconRow *row_of(u32 codepoint) {
    for (const IconRow &r : ICONS)
        if (r.codepoint == codepoint) return &r;
    return nullptr;
}

} // namespace

TEST(IconTable, EveryIconIsTheFontsIconOfItsName) {
    std::map<std::string, u32> names = material_codepoints();
    // Skipping leaves the test here, so the check for repeated code points below also runs only
    // where the package is installed.
    if (names.empty()) GTEST_SKIP() << "fonts-material-design-icons-iconfont is not installed";
    std::set<u32> seen;
    for (const IconRow &r : ICONS) {
        // insert gives false in second when the code point is already in the set. This comes
        // before the material check so that rows without a font code point are held to it too.
        EXPECT_TRUE(seen.insert(r.codepoint).second) << "U+" << std::hex << r.codepoint << " twice";
        // A zero material means the row has no font code point to compare.
        if (!r.material) continue;
        auto it = names.find(r.name);
        // Must be fatal, since the next line reads through the iterator; the rows after a missing
        // name are then not checked.
        ASSERT_NE(it, names.end()) << r.name;
        // Two numberings meet here: material is the glyph's code point in the font, codepoint the
        // one the hub's table gives it.
        EXPECT_EQ(it->second, r.material) << r.name << " at U+" << std::hex << r.codepoint;
    }
}

// Each code point with the words it is drawn beside on screen and the icons
// that say the same.
TEST(IconTable, EveryGlyphMeansWhatItsLabelSays) {
    // Any one name in fitting is enough; beside only serves the failure message.
    struct Case {
        u32 codepoint;
        const char *beside;
        std::set<std::string> fitting;
    };
    // A new icon needs a row here as well: these 49 rows plus the brand mark must equal the number
    // of rows in ICONS, or the count at the end fails.
    const Case cases[] = {
        {0xE000, "crash card, a publish form error", {"error", "error_outline", "report"}},
        {0xE001, "error lines, warnings", {"warning", "error", "report_problem"}},
        {0xE002, "a row that opens something", {"chevron_right", "navigate_next"}},
        {0xE003, "report sent", {"send", "mark_email_read"}},
        {0xE004, "the current menu choice", {"check", "done"}},
        {0xE005, "a ticked box, a finished step", {"check", "done"}},
        {0xE006, "published, template downloaded", {"check_circle", "task_alt"}},
        {0xE007, "a dropdown", {"expand_more", "arrow_drop_down"}},
        {0xE008, "back to Projects", {"arrow_back", "arrow_back_ios"}},
        {0xE009, "report saved offline, sent later", {"schedule_send", "cloud_queue"}},
        {0xE00A, "open in a code editor", {"code"}},
        {0xE00B, "no preview", {"hide_image", "image_not_supported"}},
        {0xE00C, "more actions", {"more_horiz", "more_vert"}},
        {0xE00D, "download a template", {"download", "file_download"}},
        {0xE00E, "\"UPDATE\", the update card, \"Install\"", {"system_update_alt", "download", "install_desktop"}},
        {0xE00F, "\"Changelog\" (opens the browser)", {"open_in_new", "launch"}},
        {0xE010, "\"Show full log\"", {"article", "description", "subject"}},
        {0xE011, "a published file", {"insert_drive_file", "description"}},
        {0xE012, "\"Add Existing\" project folder", {"folder_open", "drive_folder_upload"}},
        {0xE013, "\"Folder not found\"", {"folder_off"}},
        {0xE014, "reveal a folder", {"folder", "folder_open"}},
        {0xE015, "no projects yet", {"inventory_2", "folder_special", "widgets"}},
        {0xE016, "\"Modules\"", {"extension", "widgets"}},
        {0xE017, "no icon picture yet", {"image", "add_photo_alternate"}},
        {0xE019, "\"ANIMATE\"", {"animation", "movie"}},
        {0xE01A, "\"ENGINE\"", {"settings", "memory", "build"}},
        {0xE01C, "\"3D MODEL\"", {"view_in_ar", "3d_rotation"}},
        {0xE01D, "\"NEW\"", {"add_box", "add"}},
        {0xE01E, "\"PROJECTS\"", {"grid_view", "apps", "folder"}},
        {0xE01F, "\"RIG\"", {"accessibility_new", "accessibility"}},
        {0xE020, "\"Run\"", {"play_arrow"}},
        {0xE021, "\"New Project\"", {"add"}},
        {0xE022, "\"Publish\"", {"publish", "rocket_launch", "upload"}},
        {0xE023, "\"Publish…\" in a card's menu", {"upload", "publish"}},
        {0xE024, "\"Change engine version…\"", {"swap_horiz", "sync_alt"}},
        {0xE025, "\"Retry download\"", {"refresh", "autorenew"}},
        {0xE026, "\"Restore\" a broken engine link", {"restore", "build", "link"}},
        {0xE027, "a search box", {"search"}},
        {0xE028, "open an AI tool", {"auto_awesome"}},
        {0xE029, "working (turning)", {"autorenew", "sync", "refresh"}},
        {0xE02A, "a step in progress (turning)", {"sync", "autorenew", "refresh"}},
        {0xE02B, "\"Stop\"", {"stop"}},
        {0xE02C, "\"Open in Terminal\"", {"terminal"}},
        {0xE02D, "delete a template", {"delete", "delete_outline"}},
        {0xE02E, "\"Uninstall\", \"Remove from Studio\"", {"delete_outline", "delete"}},
        {0xE02F, "templates offline", {"cloud_off", "wifi_off"}},
        {0xE031, "cancel an install", {"close"}},
        {0xE032, "\"Build failed\"", {"error", "error_outline"}},
        {0xE033, "a failed step, \"Publish failed\"", {"cancel", "highlight_off"}},
    };
    for (const Case &c : cases) {
        const IconRow *r = row_of(c.codepoint);
        ASSERT_NE(r, nullptr) << "U+" << std::hex << c.codepoint;
        // Only the name is compared, so 0xE001 passes as "warning", "error" or "report_problem";
        // that the name matches the font's glyph is left to the test above. A mismatch does not
        // stop the loop, so one run reports them all.
        EXPECT_TRUE(c.fitting.count(r->name)) << "U+" << std::hex << c.codepoint << " beside " << c.beside
                                              << " is \"" << r->name << "\"";
    }
    // Every glyph of the table was looked at, the drawn brand mark aside.
    EXPECT_EQ(sizeof cases / sizeof cases[0] + 1, sizeof ICONS / sizeof ICONS[0]);
}
