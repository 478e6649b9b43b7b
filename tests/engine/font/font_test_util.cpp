/*
 * Builds small big-endian font files in memory and offers a fake glyph source. Each table function
 * returns raw bytes for one table; the caller pairs them with tags and passes them to build_font,
 * which adds the directory. Kerning nests further: pair subtables go into a lookup, and lookups
 * into table_gpos. Offsets that are not known up front are written as zero and patched with set16
 * once the target's position is known, and they keep only 16 bits.
 */
#include "engine/font/font_test_util.h"

static void pad4(Bytes &b) {
    while (b.size() % 4) b.push_back(0);
}

Bytes build_font(const std::vector<std::pair<std::string, Bytes>> &tables) {
    BeWriter w;
    w.u32_(0x00010000);
    w.u16((u32)tables.size());
    // The three search helper fields stay zero, as do the table checksums below.
    w.u16(0);
    w.u16(0);
    w.u16(0);
    u32 offset = 12 + 16 * (u32)tables.size();
    offset = (offset + 3) & ~3u;
    for (auto &t : tables) {
        w.tag(t.first.c_str());
        w.u32_(0);
        w.u32_(offset);
        w.u32_((u32)t.second.size());
        // Advances by the padded length while the directory keeps the real one: with three tables
        // the first starts at 60, and if it has 6 bytes the next starts at 68. The second loop
        // must use the same order and padding.
        offset += ((u32)t.second.size() + 3) & ~3u;
    }
    pad4(w.b);
    for (auto &t : tables) {
        w.bytes(t.second);
        pad4(w.b);
    }
    return w.b;
}

Bytes table_maxp(u32 glyphs) {
    BeWriter w;
    w.u32_(0x00005000);
    w.u16(glyphs);
    return w.b;
}

Bytes table_hhea(i32 ascender, i32 descender, i32 gap) {
    BeWriter w;
    w.u32_(0x00010000);
    w.s16(ascender);
    w.s16(descender);
    w.s16(gap);
    while (w.size() < 36) w.u8_(0);
    return w.b;
}

Bytes table_cmap_letters(u32 glyphs) {
    BeWriter cmap; // one segment from 'A', then the closing segment
    cmap.u16(0), cmap.u16(1), cmap.u16(3), cmap.u16(1), cmap.u32_(12);
    cmap.u16(4), cmap.u16(32), cmap.u16(0), cmap.u16(4), cmap.u16(4), cmap.u16(1), cmap.u16(0);
    // With 4 glyphs the segment ends at 'C', which maps to glyph 3. Needs at least 2 glyphs, or
    // the end falls below the start.
    cmap.u16('A' + glyphs - 2), cmap.u16(0xFFFF), cmap.u16(0);
    cmap.u16('A'), cmap.u16(0xFFFF);
    // The delta is added modulo 65536: 65 - 64 gives glyph 1 for 'A', and 0xFFFF + 1 wraps to
    // glyph 0.
    cmap.s16(1 - 'A'), cmap.s16(1);
    cmap.u16(0), cmap.u16(0);
    return cmap.b;
}

Bytes table_os2(u32 size, u32 fs_selection, i32 typo_asc, i32 typo_desc, i32 typo_gap, u32 win_asc, u32 win_desc) {
    BeWriter w;
    while (w.size() < 78) w.u8_(0);
    w.set16(62, fs_selection);
    w.set16(68, (u16)(i16)typo_asc);
    w.set16(70, (u16)(i16)typo_desc);
    w.set16(72, (u16)(i16)typo_gap);
    w.set16(74, win_asc);
    w.set16(76, win_desc);
    // Resizing comes last because set16 needs its bytes to exist; a smaller size cuts off trailing
    // fields, a larger one adds zeros.
    w.b.resize(size);
    return w.b;
}

static Bytes coverage_format1(const std::vector<u32> &glyphs) {
    BeWriter w;
    w.u16(1);
    w.u16((u32)glyphs.size());
    for (u32 g : glyphs) w.u16(g);
    return w.b;
}

static Bytes class_def_format2(const std::vector<ClassRange> &ranges) {
    BeWriter w;
    w.u16(2);
    w.u16((u32)ranges.size());
    for (auto &r : ranges) {
        w.u16(r.start);
        w.u16(r.end);
        w.u16(r.cls);
    }
    return w.b;
}

Bytes pair_pos_format1(const std::vector<KernPair> &pairs) {
    std::vector<u32> firsts;
    // Compares only with the previous entry, so pairs sharing a first glyph must be adjacent;
    // coverage also needs the firsts in ascending order.
    for (auto &p : pairs)
        if (firsts.empty() || firsts.back() != p.first) firsts.push_back(p.first);
    BeWriter w;
    w.u16(1);
    w.u16(0); // coverage offset, set below
    w.u16(4);
    w.u16(0);
    w.u16((u32)firsts.size());
    size_t offsets = w.size();
    for (size_t i = 0; i < firsts.size(); i++) w.u16(0);
    for (size_t i = 0; i < firsts.size(); i++) {
        // Offsets count from the subtable start. With two firsts the sets begin at 14; if the
        // first set holds two pairs (2 + 2 * 4 bytes), the next begins at 24.
        w.set16(offsets + 2 * i, (u32)w.size());
        u32 n = 0;
        for (auto &p : pairs) n += p.first == firsts[i];
        w.u16(n);
        for (auto &p : pairs)
            if (p.first == firsts[i]) {
                w.u16(p.second);
                w.s16(p.value);
            }
    }
    w.set16(2, (u32)w.size());
    w.bytes(coverage_format1(firsts));
    return w.b;
}

Bytes pair_pos_format2(const std::vector<u32> &coverage, const std::vector<ClassRange> &class1,
                       const std::vector<ClassRange> &class2, u32 class1_count, u32 class2_count,
                       const std::vector<i32> &values) {
    BeWriter w;
    w.u16(2);
    w.u16(0);
    w.u16(4);
    w.u16(0);
    w.u16(0);
    w.u16(0);
    w.u16(class1_count);
    w.u16(class2_count);
    // Values run row by row, with class1 * class2_count + class2 as index; missing ones become 0
    // and extra ones are ignored.
    for (u32 i = 0; i < class1_count * class2_count; i++) w.s16(i < values.size() ? values[i] : 0);
    w.set16(2, (u32)w.size());
    w.bytes(coverage_format1(coverage));
    w.set16(8, (u32)w.size());
    w.bytes(class_def_format2(class1));
    w.set16(10, (u32)w.size());
    w.bytes(class_def_format2(class2));
    return w.b;
}

Bytes lookup_pair_pos(const std::vector<Bytes> &subtables) {
    BeWriter w;
    w.u16(2);
    w.u16(0);
    w.u16((u32)subtables.size());
    size_t offsets = w.size();
    for (size_t i = 0; i < subtables.size(); i++) w.u16(0);
    for (size_t i = 0; i < subtables.size(); i++) {
        w.set16(offsets + 2 * i, (u32)w.size());
        w.bytes(subtables[i]);
    }
    return w.b;
}

Bytes table_gpos(const std::vector<GposFeature> &features, const std::vector<Bytes> &lookups) {
    BeWriter w;
    w.u32_(0x00010000);
    w.u16(10); // script list: empty
    w.u16(0);
    w.u16(0);
    w.u16(0);
    // The script count just written fills bytes 10 and 11, so the feature list starts at 12.
    w.set16(6, (u32)w.size());
    size_t fl = w.size();
    w.u16((u32)features.size());
    for (auto &f : features) {
        w.tag(f.tag);
        w.u16(0);
    }
    for (size_t i = 0; i < features.size(); i++) {
        // Feature offsets count from the feature list, not the table. Each record is a 4-byte tag
        // plus this field, so the second record's field is at 12 + 2 + 6 + 4 = 24.
        w.set16(fl + 2 + 6 * i + 4, (u32)(w.size() - fl));
        w.u16(0);
        w.u16((u32)features[i].lookups.size());
        for (u32 l : features[i].lookups) w.u16(l);
    }
    w.set16(8, (u32)w.size());
    size_t ll = w.size();
    w.u16((u32)lookups.size());
    for (size_t i = 0; i < lookups.size(); i++) w.u16(0);
    for (size_t i = 0; i < lookups.size(); i++) {
        w.set16(ll + 2 + 2 * i, (u32)(w.size() - ll));
        w.bytes(lookups[i]);
    }
    return w.b;
}

Bytes table_kern(const std::vector<KernPair> &pairs) {
    BeWriter w;
    w.u16(0);
    w.u16(1);
    w.u16(0);
    // Length covers the 14 header bytes from the subtable version on, plus 6 per pair.
    w.u16(14 + 6 * (u32)pairs.size());
    w.u16(0x0001);
    w.u16((u32)pairs.size());
    w.u16(0);
    w.u16(0);
    w.u16(0);
    for (auto &p : pairs) {
        w.u16(p.first);
        w.u16(p.second);
        w.s16(p.value);
    }
    return w.b;
}

static i32 fake_outline(void *user, u32 glyph, MsdfShape *out, Allocator a) {
    FakeSource *s = (FakeSource *)user;
    // Returns 0 for a glyph without an outline and also when the conversion below fails.
    if (glyph != 1 || s->outline.empty()) return 0;
    return font_shape_from_outline(out, s->outline.data(), (u32)s->outline.size(), a) ? 1 : 0;
}
static u32 fake_glyph_index(void *, u32 cp) { return cp == 'A' ? 1 : 0; }
static i32 fake_advance(void *user, u32) { return ((FakeSource *)user)->advance; }

// The result holds a pointer to this object, which must outlive it and stay in place.
FontSourceOps FakeSource::ops() { return {fake_outline, fake_glyph_index, fake_advance, this}; }
