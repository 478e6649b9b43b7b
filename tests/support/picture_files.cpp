/*
 * Makes PNG and JPEG files in memory and returns their bytes as strings, keeping no state between
 * calls. One group of functions writes a picture from a per-pixel callback: the PNG is put
 * together chunk by chunk with zlib packing its rows, while the JPEG goes through libjpeg. The
 * other group takes finished bytes and bends them, by inserting segments or rewriting header
 * fields. Those functions find their place by fixed offsets or by searching for a marker.
 */
#include "support/picture_files.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include <jpeglib.h>
#include <zlib.h>

// Dividing by width - 1 lets the last column reach 255, and a width of 1 divides by 1 instead of
// 0. Alpha falls slowly from 255: at width 16 and x = 15 it is 255 - 15 * 96 / 16 = 165.
void picture_gradient(u32 width, u32 height, u32 x, u32 y, u8 rgba[4]) {
    rgba[0] = (u8)(x * 255 / (width > 1 ? width - 1 : 1));
    rgba[1] = (u8)(y * 255 / (height > 1 ? height - 1 : 1));
    rgba[2] = (u8)(((x + y) * 255) / (width + height));
    rgba[3] = (u8)(255 - (x * 96 / (width > 1 ? width : 1)));
}

// The result depends on x and y alone, so the same picture comes out on each run. Unsigned
// overflow wraps by definition, and the colours come from the upper 24 bits because the low bits
// of such products repeat over short distances.
void picture_noise(u32 x, u32 y, u8 rgba[4]) {
    u32 noise = (x * 1664525u) ^ (y * 1013904223u);
    noise = noise * 1664525u + 1013904223u;
    rgba[0] = (u8)(noise >> 24), rgba[1] = (u8)(noise >> 16), rgba[2] = (u8)(noise >> 8), rgba[3] = 255;
}

// PNG stores its integers with the high byte first, so the bytes are shifted out by hand whatever
// the host's order.
static void put_u32(std::string *out, u32 v) {
    const char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    out->append(b, 4);
}

// The length counts the data alone, but the CRC covers type and data, hence the joined body. A
// chunk with empty data still takes 12 bytes.
static void put_chunk(std::string *out, const char *type, const std::string &data) {
    put_u32(out, (u32)data.size());
    std::string body = std::string(type, 4) + data;
    out->append(body);
    put_u32(out, (u32)crc32(0, (const Bytef *)body.data(), (uInt)body.size()));
}

std::string picture_png_chunk(const char *type, const std::string &data) {
    std::string chunk;
    put_chunk(&chunk, type, data);
    return chunk;
}

static u32 png_channels(PicturePngKind kind) {
    switch (kind) {
    case PICTURE_PNG_RGBA: return 4;
    case PICTURE_PNG_RGB: return 3;
    case PICTURE_PNG_GREY: return 1;
    case PICTURE_PNG_GREY_ALPHA: return 2;
    case PICTURE_PNG_PALETTE: return 1;
    }
    return 4;
}

// One pixel's samples as stored; a 16-bit sample keeps the 8-bit value in
// its high byte and some of it again below.
static void png_samples(const PicturePng &spec, const u8 rgba[4], std::string *row) {
    u8 values[4];
    u32 n = 0;
    // The weights add up to 256, so after the shift white stays exactly 255. The JPEG writer uses
    // the same formula.
    u8 grey = (u8)((rgba[0] * 77 + rgba[1] * 150 + rgba[2] * 29) >> 8);
    switch (spec.kind) {
    case PICTURE_PNG_RGBA: n = 4, memcpy(values, rgba, 4); break;
    case PICTURE_PNG_RGB: n = 3, memcpy(values, rgba, 3); break;
    case PICTURE_PNG_GREY: n = 1, values[0] = grey; break;
    case PICTURE_PNG_GREY_ALPHA: n = 2, values[0] = grey, values[1] = rgba[3]; break;
    case PICTURE_PNG_PALETTE: n = 1, values[0] = rgba[0]; break;
    }
    for (u32 i = 0; i < n; i++) {
        row->push_back((char)values[i]);
        // The low byte differs from the high one, so mixing them up shows: 0x80 is stored as 0x80
        // 0xDA.
        if (spec.depth == 16) row->push_back((char)(values[i] ^ 0x5A));
    }
}

std::string picture_png(const PicturePng &spec) {
    PicturePixel pixel = spec.pixel;
    if (!pixel) pixel = [&](u32 x, u32 y, u8 rgba[4]) { picture_gradient(spec.width, spec.height, x, y, rgba); };
    // Indexed by PicturePngKind, so the order here must follow the enum.
    static const u8 colour_types[] = {6, 2, 0, 4, 3};
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_u32(&ihdr, spec.width);
    put_u32(&ihdr, spec.height);
    ihdr += (char)spec.depth;
    ihdr += (char)colour_types[spec.kind];
    ihdr += std::string(2, '\0');
    ihdr += (char)(spec.interlaced ? 1 : 0);
    put_chunk(&png, "IHDR", ihdr);
    // The palette has to precede the pixel data, and tRNS has to follow PLTE. All 256 entries are
    // written so that no 8-bit index falls outside. Entry 9 is (9, 246, 4) with alpha 128, since 9
    // divides by 3; entry 10 is opaque.
    if (spec.kind == PICTURE_PNG_PALETTE) {
        std::string plte, trns;
        for (u32 i = 0; i < 256; i++) {
            plte += (char)i;
            plte += (char)(255 - i);
            plte += (char)(i / 2);
            trns += (char)(i % 3 ? 255 : 128);
        }
        put_chunk(&png, "PLTE", plte);
        put_chunk(&png, "tRNS", trns);
    }
    // Copied in unchecked, so it must consist of whole chunks with their CRCs.
    png += spec.extra;
    // The passes of Adam7, or the one pass of the whole picture.
    static const u32 adam7[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                    {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
    static const u32 whole[1][4] = {{0, 1, 0, 1}};
    // Each row of a table reads: first x, x step, first y, y step.
    const u32(*passes)[4] = spec.interlaced ? adam7 : whole;
    u32 pass_count = spec.interlaced ? 7 : 1;
    std::string raw;
    u8 rgba[4];
    for (u32 p = 0; p < pass_count; p++) {
        const u32 *q = passes[p];
        // A pass without pixels must add nothing, not even filter bytes. A 1x1 interlaced picture
        // has only the first pass.
        if (q[0] >= spec.width || q[2] >= spec.height) continue;
        for (u32 y = q[2]; y < spec.height; y += q[3]) {
            raw += '\0'; // no filter
            for (u32 x = q[0]; x < spec.width; x += q[1]) {
                pixel(x, y, rgba);
                png_samples(spec, rgba, &raw);
            }
        }
    }
    // compressBound gives the largest size the packed data can need; compress2 then sets
    // packed_size to the real one, and the resize drops the rest.
    uLongf packed_size = compressBound((uLong)raw.size());
    std::string packed(packed_size, '\0');
    compress2((Bytef *)packed.data(), &packed_size, (const Bytef *)raw.data(), (uLong)raw.size(), spec.level);
    packed.resize(packed_size);
    put_chunk(&png, "IDAT", packed);
    put_chunk(&png, "IEND", "");
    (void)png_channels;
    return png;
}

// "Exif\0\0", a TIFF header and a first directory of a few entries, the
// orientation among them, in the byte order asked for.
static std::string exif_segment(u32 orientation, bool big_endian) {
    std::string tiff = big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    auto put16 = [&](u32 v) {
        char b[2] = {(char)(big_endian ? v >> 8 : v), (char)(big_endian ? v : v >> 8)};
        tiff.append(b, 2);
    };
    auto put32 = [&](u32 v) {
        if (big_endian) put16(v >> 16), put16(v & 0xFFFF);
        else put16(v & 0xFFFF), put16(v >> 16);
    };
    put32(8); // the first directory right after the header
    put16(3);
    // Make (ASCII, 6 bytes past the directory), the orientation (one SHORT in
    // the value's first two bytes), and a resolution unit (SHORT) after it.
    put16(0x010F), put16(2), put32(6), put32(8 + 2 + 3 * 12 + 4);
    // A SHORT sits in the first two bytes of its four-byte field in either byte order; put32 would
    // move it to the last two in big-endian.
    put16(0x0112), put16(3), put32(1), put16(orientation), put16(0);
    put16(0x0128), put16(3), put32(1), put16(2), put16(0);
    put32(0); // no next directory
    // Lands at offset 50, counted from the TIFF header: 8 for the header, 2 for the count, 36 for
    // three entries, 4 for the next-directory link.
    tiff += std::string("Phone", 6);
    return std::string("Exif\0\0", 6) + tiff;
}

std::string picture_jpeg(const PictureJpeg &spec) {
    PicturePixel pixel = spec.pixel;
    if (!pixel) pixel = [&](u32 x, u32 y, u8 rgba[4]) { picture_gradient(spec.width, spec.height, x, y, rgba); };
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The error handler has to be set before jpeg_create_compress. libjpeg's standard one ends the
    // process on a fatal error, so a spec it refuses does not return here.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long out_size = 0;
    // With a null buffer libjpeg allocates and grows its own; the pointer and size are final only
    // after jpeg_finish_compress, and the buffer is freed here with free.
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = spec.width;
    cinfo.image_height = spec.height;
    u32 components = spec.kind == PICTURE_JPEG_GREY ? 1 : spec.kind == PICTURE_JPEG_CMYK ? 4 : 3;
    cinfo.input_components = (int)components;
    cinfo.in_color_space = spec.kind == PICTURE_JPEG_GREY ? JCS_GRAYSCALE : spec.kind == PICTURE_JPEG_CMYK ? JCS_CMYK
                                                                                                            : JCS_RGB;
    // Needs the input colour space set, and overwrites the other settings, so the adjustments come
    // after it.
    jpeg_set_defaults(&cinfo);
    if (spec.kind == PICTURE_JPEG_CMYK) jpeg_set_colorspace(&cinfo, JCS_CMYK);
    jpeg_set_quality(&cinfo, spec.quality, TRUE);
    cinfo.arith_code = spec.arithmetic;
    if (spec.full_chroma && components == 3) cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
    if (spec.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    // libjpeg takes extra markers only between the start of compression and the first scanline.
    if (spec.orientation) {
        std::string exif = exif_segment(spec.orientation, spec.exif_big_endian);
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, (const JOCTET *)exif.data(), (unsigned)exif.size());
    }
    std::vector<u8> row((size_t)spec.width * components);
    u8 rgba[4];
    while (cinfo.next_scanline < cinfo.image_height) {
        u32 y = cinfo.next_scanline;
        for (u32 x = 0; x < spec.width; x++) {
            pixel(x, y, rgba);
            u8 *p = &row[(size_t)x * components];
            if (components == 1) p[0] = (u8)((rgba[0] * 77 + rgba[1] * 150 + rgba[2] * 29) >> 8);
            else memcpy(p, rgba, 3);
            // In inverted CMYK 255 means no ink, so red, green and blue serve directly as C, M and
            // Y, and this K adds no black.
            if (components == 4) p[3] = 255;
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::string bytes((const char *)out, out_size);
    jpeg_destroy_compress(&cinfo);
    free(out);
    return bytes;
}

std::string picture_jpeg_damaged(const std::string &jpeg, const std::string &junk, const std::string &damage,
                                 size_t at) {
    size_t scan = jpeg.find("\xFF\xDA");
    if (scan == std::string::npos || scan + 4 > jpeg.size()) return jpeg;
    // The scan header's length counts its own two bytes but not the marker: a length of 12 puts
    // the data at scan + 14.
    size_t data = scan + 2 + ((u8)jpeg[scan + 2] << 8 | (u8)jpeg[scan + 3]);
    std::string out = jpeg;
    out.insert(data + at < out.size() ? data + at : out.size(), damage);
    // The junk goes in last, since inserting it earlier would shift the offset worked out for the
    // damage.
    return out.insert(2, junk);
}

std::string picture_jpeg_huffman_overflow(const std::string &jpeg) {
    std::string table = "\xFF\xC4";
    // Twenty codes for each of the 16 lengths make 320, so the length field is 2 + 1 + 16 + 320 =
    // 339, stored as 0x01 0x53.
    u32 codes = 16 * 20;
    u32 length = 2 + 1 + 16 + codes;
    table += (char)(length >> 8);
    table += (char)length;
    table += '\0'; // a DC table, number 0
    table += std::string(16, (char)20);
    for (u32 i = 0; i < codes; i++) table += (char)(i & 0xFF);
    return jpeg.substr(0, 2) + table + jpeg.substr(2);
}

std::string picture_lying_header(const std::string &picture, u32 width, u32 height) {
    std::string out = picture;
    // After the signature (8 bytes) and length (4) come the type at 12, width at 16, height at 20,
    // five more bytes at 24 and the CRC at 29. The CRC is computed again so that the false size
    // passes a reader's check.
    if (out.size() >= 33 && out.compare(1, 3, "PNG") == 0) {
        std::string body = out.substr(12, 4);
        put_u32(&body, width);
        put_u32(&body, height);
        body += out.substr(24, 5);
        out.replace(12, 17, body);
        std::string crc;
        put_u32(&crc, (u32)crc32(0, (const Bytef *)body.data(), (uInt)body.size()));
        out.replace(29, 4, crc);
        return out;
    }
    // Looks for the first frame header from 0xC0 to 0xC2. Its height comes before its width, and
    // each has 16 bits, so a width of 70000 is written as 4464.
    for (size_t i = 2; i + 9 < out.size(); i++) {
        u8 m = (u8)out[i + 1];
        if ((u8)out[i] != 0xFF || m < 0xC0 || m > 0xC2) continue;
        out[i + 5] = (char)(height >> 8), out[i + 6] = (char)height;
        out[i + 7] = (char)(width >> 8), out[i + 8] = (char)width;
        break;
    }
    return out;
}

std::string picture_jpeg_padded(const std::string &jpeg, PictureJpegPadding where, u8 marker, u32 count) {
    // The length of 2 covers only the length field itself, which makes the segment empty.
    std::string segment = {(char)0xFF, (char)marker, 0, 2};
    std::string padding;
    padding.reserve((size_t)count * segment.size());
    for (u32 i = 0; i < count; i++) padding += segment;
    size_t at = 2; // after the start of image
    if (where == PICTURE_JPEG_BETWEEN_SCANS) {
        size_t first = jpeg.find("\xFF\xDA");
        // In coded data a 0xFF is followed by a zero or a restart marker, so the search does not
        // stop inside the first scan.
        at = first == std::string::npos ? std::string::npos : jpeg.find("\xFF\xDA", first + 2);
        if (at == std::string::npos) return jpeg;
    }
    return jpeg.substr(0, at) + padding + jpeg.substr(at);
}

std::string picture_png_empty_chunks(const char *type, u32 count) {
    std::string chunk = picture_png_chunk(type, "");
    std::string out;
    out.reserve((size_t)count * chunk.size());
    for (u32 i = 0; i < count; i++) out += chunk;
    return out;
}
