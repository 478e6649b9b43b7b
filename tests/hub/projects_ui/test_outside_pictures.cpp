// Pictures from outside the program as the hub meets them: a project's
// preview.png and a template's preview in an engine folder, of every kind a
// user or a download may leave there, damaged ones among them.
#include "hub/backend/hub_templates.h"
#include "hub/projects_ui/projects_ui_test_util.h"
#include "support/picture_files.h"

#include <zlib.h>

using namespace projects_ui;

namespace {

struct OutsidePicture {
    const char *what;
    std::string bytes;
    const char *refusal; // the WARN's reason; null: shown
};

std::vector<OutsidePicture> outside_pictures() {
    auto png = [](PicturePngKind kind, u32 w, u32 h, u32 depth = 8, bool interlaced = false) {
        PicturePng p;
        p.width = w, p.height = h, p.kind = kind, p.depth = depth, p.interlaced = interlaced;
        return picture_png(p);
    };
    auto jpeg = [](PictureJpegKind kind, u32 w, u32 h, bool progressive = false) {
        PictureJpeg j;
        j.width = w, j.height = h, j.kind = kind, j.progressive = progressive;
        return picture_jpeg(j);
    };
    std::string photo = jpeg(PICTURE_JPEG_RGB, 1200, 900);
    std::string shot = png(PICTURE_PNG_RGBA, 1200, 900);
    std::string corrupt = shot;
    corrupt[corrupt.size() / 2] ^= 0x55;
    // A phone photo stored on its side, 1200 x 900, to be shown upright.
    PictureJpeg phone;
    phone.width = 1200, phone.height = 900, phone.orientation = 6;
    // Notes beside the pixels: thousands of text chunks, and compressed
    // text that inflates to 32 MiB.
    PicturePng noted;
    noted.width = 640, noted.height = 400;
    for (u32 i = 0; i < 3000; i++)
        noted.extra += picture_png_chunk("tEXt", "Comment" + std::string(1, '\0') + "note " + std::to_string(i));
    std::string zeros(32u << 20, '\0');
    uLongf packed_size = compressBound((uLong)zeros.size());
    std::string packed(packed_size, '\0');
    compress2((Bytef *)packed.data(), &packed_size, (const Bytef *)zeros.data(), (uLong)zeros.size(), 9);
    packed.resize(packed_size);
    noted.extra += picture_png_chunk("zTXt", std::string("Comment\0\0", 9) + packed);
    return {
        {"8-bit PNG", shot, nullptr},
        {"16-bit PNG", png(PICTURE_PNG_RGBA, 1000, 800, 16), nullptr},
        {"grey and alpha PNG", png(PICTURE_PNG_GREY_ALPHA, 900, 900, 16), nullptr},
        {"paletted PNG", png(PICTURE_PNG_PALETTE, 1024, 640), nullptr},
        {"interlaced PNG", png(PICTURE_PNG_RGBA, 1600, 1000, 8, true), nullptr},
        {"1 x N sliver", png(PICTURE_PNG_RGB, 1, 2000), nullptr},
        {"N x 1 sliver", png(PICTURE_PNG_RGB, 2000, 1), nullptr},
        {"baseline JPEG", photo, nullptr},
        {"progressive JPEG", jpeg(PICTURE_JPEG_RGB, 1600, 1200, true), nullptr},
        {"CMYK JPEG", jpeg(PICTURE_JPEG_CMYK, 800, 500), nullptr},
        {"phone photo with an EXIF quarter turn", picture_jpeg(phone), nullptr},
        {"PNG with 3,000 tEXt and a zTXt inflating to 32 MiB", picture_png(noted), nullptr},
        {"truncated PNG", shot.substr(0, shot.size() / 2), "not a readable PNG"},
        {"truncated JPEG", photo.substr(0, photo.size() / 2), "a JPEG cut short"},
        {"corrupt PNG", corrupt, "not a readable PNG"},
        {"PNG with a lying header", picture_lying_header(png(PICTURE_PNG_RGB, 64, 64), 4000, 4000),
         "not a readable PNG"},
        {"JPEG with a Huffman table past 256 codes", picture_jpeg_huffman_overflow(photo), "not a readable JPEG"},
        {"BMP", "BM" + std::string(200, '\x01'), "not a supported picture"},
    };
}

size_t count_of(const std::string &text, const std::string &s) {
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) n++;
    return n;
}

} // namespace

// Each picture is shown (its texture made from the reduced pixels) or
// refused: the card keeps its placeholder and the log has one WARN naming
// the file and why, once however often the cards are built again. No
// picture ends the hub, and a project with a refused one stays listed.
DRV_TEST(OutsidePictures, EachIsShownOrRefusedWithOneWarn) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    std::vector<OutsidePicture> pictures = outside_pictures();
    std::string engine = drv_data_root(d) + "/engines/1.3.0";
    std::vector<std::string> names;
    LogSince log;
    for (size_t i = 0; i < pictures.size(); i++) {
        std::string name = "pic" + std::to_string(i);
        names.push_back(name);
        hub_test::write_text(make_project(d, name) + "/preview.png", pictures[i].bytes);
        hub_test::write_text(engine + "/templates/" + name + "/jxproject.jxt", hub_test::project_file(name));
        hub_test::write_text(engine + "/templates/" + name + "/preview.png", pictures[i].bytes);
    }
    for (const std::string &n : names) {
        std::string tmp = fs::path(drv_data_root(d)).parent_path().parent_path().string();
        ASSERT_TRUE(add_project(d, tmp + "/projects/" + n));
    }
    hub_copy(b->form.engine, "1.3.0");
    hub_templates_scan_engine(b);
    auto card_of = [&](const std::string &name) -> HubTemplateCard * {
        for (u32 i = 0; i < b->templates.card_count; i++)
            if (name == b->templates.cards[i].name) return &b->templates.cards[i];
        return nullptr;
    };
    // The gallery's cards are polled by the New Project page, which this
    // test does not show; it polls them itself.
    auto settled = [&] {
        hub_templates_previews_poll(&b->templates);
        for (u32 i = 0; i < b->project_count; i++)
            if (b->projects[i].preview_load) return false;
        for (u32 i = 0; i < b->templates.card_count; i++)
            if (b->templates.cards[i].texture_load) return false;
        return true;
    };
    auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(wait_for(d, settled));
        drv_frame(d, 2);
        std::string text = log.text();
        for (size_t i = 0; i < pictures.size(); i++) {
            const OutsidePicture &p = pictures[i];
            SCOPED_TRACE(p.what);
            u32 project = project_index(d, names[i]);
            ASSERT_NE(project, ~0u) << "the project stays listed";
            HubTemplateCard *card = card_of(names[i]);
            ASSERT_NE(card, nullptr);
            bool shown = p.refusal == nullptr;
            EXPECT_EQ((b->projects[project].preview.id >> 32) != 0, shown);
            EXPECT_EQ((card->texture.id >> 32) != 0, shown);
            // The photo stands upright: taller than wide, as it was taken.
            bool upright = std::string(p.what).find("EXIF") != std::string::npos;
            for (GpuTexture texture : {b->projects[project].preview, card->texture}) {
                GpuTextureInfo info = {};
                if (!upright || !(texture.id >> 32)) continue;
                EXPECT_TRUE(gpu_texture_info(texture, &info));
                EXPECT_GT(info.height, info.width);
            }
            std::string project_file = std::string(b->projects[project].config_folder) + "/preview.png";
            std::string lines[2] = {"project preview not shown: " + project_file + " is ",
                                    "template preview not shown: " + std::string(card->preview_path) + " is "};
            for (const std::string &line : lines) {
                EXPECT_EQ(count_of(text, line), shown ? 0u : 1u) << line;
                if (shown) continue;
                std::string got = log.line_with(line);
                EXPECT_NE(got.find("WARN"), std::string::npos) << got;
                EXPECT_NE(got.find(line + p.refusal), std::string::npos) << got;
            }
        }
    };
    check("first built");
    // The cards built again (a refused file is not even read again, a shown
    // one is): no WARN is repeated.
    hub_projects_refresh(b);
    hub_templates_scan_engine(b);
    check("built again");
    EXPECT_EQ(b->project_count, pictures.size());
    picture(d, "outside_pictures");
}
