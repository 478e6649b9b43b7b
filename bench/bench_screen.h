// What an X server shows, read as a person would see it: a window's or the
// whole screen's pixels through xwd, compared pixel by pixel. The benchmarks
// read their moments and changes from here rather than from the program's
// own account of what it submitted.
#pragma once
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

struct ScreenImage {
    unsigned width = 0, height = 0;
    std::vector<unsigned> pixels; // 0x00RRGGBB-ish, masked to the visual's colour bits
    bool valid() const { return width > 0 && !pixels.empty(); }
};

static inline unsigned screen__be32(const unsigned char *p) {
    return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
}

// Parses an xwd dump of a TrueColor screen of 24 or 32 bits a pixel; an
// empty image on anything else.
static inline ScreenImage screen_parse_xwd(const std::string &dump) {
    ScreenImage img;
    const unsigned char *d = (const unsigned char *)dump.data();
    if (dump.size() < 100) return img;
    unsigned header = screen__be32(d), width = screen__be32(d + 4 * 4), height = screen__be32(d + 5 * 4);
    unsigned byte_order = screen__be32(d + 7 * 4), bpp = screen__be32(d + 11 * 4), line = screen__be32(d + 12 * 4);
    unsigned mask = screen__be32(d + 14 * 4) | screen__be32(d + 15 * 4) | screen__be32(d + 16 * 4);
    unsigned colours = screen__be32(d + 19 * 4);
    size_t start = (size_t)header + (size_t)colours * 12;
    // A screen of depth 24 comes as 32 bits a pixel, or packed in 24 once a
    // window of another visual is on it.
    unsigned step = bpp / 8;
    if ((bpp != 32 && bpp != 24) || width == 0 || line < width * step || dump.size() < start + (size_t)line * height)
        return img;
    img.width = width;
    img.height = height;
    img.pixels.resize((size_t)width * height);
    for (unsigned y = 0; y < height; y++) {
        const unsigned char *row = d + start + (size_t)y * line;
        for (unsigned x = 0; x < width; x++) {
            const unsigned char *p = row + (size_t)x * step;
            unsigned v = 0;
            for (unsigned i = 0; i < step; i++) v |= (unsigned)p[byte_order ? i : step - 1 - i] << (8 * (step - 1 - i));
            img.pixels[(size_t)y * width + x] = v & mask;
        }
    }
    return img;
}

// What a shell command prints on its standard output (empty when it cannot run).
static inline std::string screen_command_output(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// `what` is "-root" or "-id <window>".
static inline ScreenImage screen_capture(const std::string &display, const std::string &what) {
    return screen_parse_xwd(screen_command_output("xwd -silent -display " + display + " " + what + " 2>/dev/null"));
}

// Pixels that differ; every pixel when the sizes differ.
static inline unsigned long long screen_changed_pixels(const ScreenImage &a, const ScreenImage &b) {
    if (a.width != b.width || a.height != b.height) return (unsigned long long)std::max(a.pixels.size(), b.pixels.size());
    unsigned long long n = 0;
    for (size_t i = 0; i < a.pixels.size(); i++) n += a.pixels[i] != b.pixels[i];
    return n;
}

// Pixels that differ from `before` and are not black: what a program drew,
// as opposed to a window mapped but not yet painted.
static inline unsigned long long screen_drawn_pixels(const ScreenImage &before, const ScreenImage &now) {
    if (before.pixels.size() != now.pixels.size()) return 0;
    unsigned long long n = 0;
    for (size_t i = 0; i < now.pixels.size(); i++) n += now.pixels[i] != before.pixels[i] && now.pixels[i] != 0;
    return n;
}
