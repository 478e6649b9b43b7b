// Table directory, metrics and GPOS / kern pair kerning.
#include "engine/font/font_opentype.h"
#include "lib/log.h"

// Bounded big-endian reads: a field that does not end within the data is 0.
struct OtfData {
    const u8 *p;
    u64 n;
};

static u32 otf__u8(OtfData d, u64 pos) { return pos + 1 <= d.n ? d.p[pos] : 0; }
static u32 otf__u16(OtfData d, u64 pos) { return pos + 2 <= d.n ? (u32)d.p[pos] << 8 | d.p[pos + 1] : 0; }
static i32 otf__i16(OtfData d, u64 pos) { return (i16)(u16)otf__u16(d, pos); }
static u32 otf__u32(OtfData d, u64 pos) {
    return pos + 4 <= d.n ? (u32)d.p[pos] << 24 | (u32)d.p[pos + 1] << 16 | (u32)d.p[pos + 2] << 8 | d.p[pos + 3] : 0;
}
// How many records of `size` bytes from `pos` end within the data.
static u64 otf__count_fitting(OtfData d, u64 pos, u64 size) { return pos >= d.n || size == 0 ? 0 : (d.n - pos) / size; }

static inline i16 otf__saturate16(i64 v) { return (i16)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// ---- table directory ----

// The matching record's position, 0 when none.
static u64 otf__find_record(OtfData d, u32 font_offset, u32 tag) {
    if (d.n < (u64)font_offset + 6) return 0;
    u32 tables = otf__u16(d, (u64)font_offset + 4);
    for (u32 i = 0; i < tables; i++) {
        u64 rec = (u64)font_offset + 12 + 16 * (u64)i;
        u32 rec_tag = rec + 16 <= d.n ? otf__u32(d, rec) : 0;
        if (rec_tag == tag) return rec;
        if (rec + 16 > d.n) break; // every later record reads as tag 0 too
    }
    return 0;
}

OtfTable *otf_find_table(OtfTable *out, const u8 *data, u32 length, u32 font_offset, u32 tag) {
    *out = {nullptr, 0};
    OtfData d = {data, length};
    u64 rec = otf__find_record(d, font_offset, tag);
    if (!rec) return out;
    u32 offset = otf__u32(d, rec + 8), len = otf__u32(d, rec + 12);
    if (offset > length || length - offset < len) return out;
    *out = {data + offset, len};
    return out;
}

u32 otf_table_offset(const u8 *data, u32 length, u32 font_offset, u32 tag) {
    OtfData d = {data, length};
    u64 rec = otf__find_record(d, font_offset, tag);
    return rec ? otf__u32(d, rec + 8) : 0;
}

// ---- metrics ----

OtfMetrics *otf_read_metrics(OtfMetrics *out, const u8 *data, u32 length, u32 font_offset) {
    OtfTable hhea, os2;
    otf_find_table(&hhea, data, length, font_offset, otf_tag("hhea"));
    otf_find_table(&os2, data, length, font_offset, otf_tag("OS/2"));
    OtfData h = {hhea.data, hhea.length};
    i32 ascender = otf__i16(h, 4), descender = otf__i16(h, 6), gap = otf__i16(h, 8);
    if (os2.length >= 78) {
        OtfData o = {os2.data, os2.length};
        i32 typo_ascender = otf__i16(o, 68), typo_descender = otf__i16(o, 70), typo_gap = otf__i16(o, 72);
        if ((otf__u16(o, 62) & 0x80) && typo_descender < typo_ascender) {
            *out = {typo_ascender, typo_descender, typo_gap > 0 ? typo_gap : 0};
            return out;
        }
        i32 win_ascent = (i32)otf__u16(o, 74), win_descent = (i32)otf__u16(o, 76);
        if (win_ascent + win_descent != 0) {
            i32 extra = ascender - descender + gap - win_ascent - win_descent;
            *out = {win_ascent, -win_descent, extra > 0 ? extra : 0};
            return out;
        }
    }
    *out = {ascender, descender, gap > 0 ? gap : 0};
    return out;
}

// ---- coverage and classes ----

i32 otf_coverage_index(const u8 *data, u32 length, u64 pos, u32 glyph) {
    OtfData d = {data, length};
    if (pos + 4 > d.n) return -1;
    u32 format = otf__u16(d, pos);
    if (format == 1) {
        u32 lo = 0, hi = otf__u16(d, pos + 2);
        while (lo < hi) {
            u32 mid = lo + (hi - lo) / 2;
            u32 g = otf__u16(d, pos + 4 + 2 * (u64)mid);
            if (g == glyph) return (i32)mid;
            if (g > glyph) hi = mid;
            else lo = mid + 1;
        }
        return -1;
    }
    if (format == 2) {
        u32 ranges = otf__u16(d, pos + 2);
        for (u32 i = 0; i < ranges; i++) {
            u64 r = pos + 4 + 6 * (u64)i;
            if (r >= d.n) {
                // Ranges beyond the data read (0, 0, 0): they cover glyph 0 only.
                return glyph == 0 ? 0 : -1;
            }
            u32 start = otf__u16(d, r), end = otf__u16(d, r + 2);
            if (start <= glyph && glyph <= end) return (i32)(glyph - start + otf__u16(d, r + 4));
        }
    }
    return -1;
}

u32 otf_class_of(const u8 *data, u32 length, u64 pos, u32 glyph) {
    OtfData d = {data, length};
    if (pos == 0 || pos + 2 > d.n) return 0;
    u32 format = otf__u16(d, pos);
    if (format == 1) {
        u32 start = otf__u16(d, pos + 2), count = otf__u16(d, pos + 4);
        if (glyph >= start && glyph < start + count) return otf__u16(d, pos + 6 + 2 * (u64)(glyph - start));
        return 0;
    }
    if (format == 2 && pos + 4 <= d.n) {
        u32 ranges = otf__u16(d, pos + 2);
        for (u32 i = 0; i < ranges; i++) {
            u64 r = pos + 4 + 6 * (u64)i;
            if (r >= d.n) return 0; // (0, 0, 0) ranges: class 0 either way
            if (otf__u16(d, r) <= glyph && glyph <= otf__u16(d, r + 2)) return otf__u16(d, r + 4);
        }
    }
    return 0;
}

// ---- pair records ----

constexpr u32 OTF_PAIR_RECORD_LIMIT = 2097152;
// Hostile class tables could otherwise expand to billions of entry pairs;
// past this many the rest of an expansion is dropped.
constexpr u32 OTF_EXPANSION_LIMIT = 4194304;

// first << 48 | second << 32 | lookup ordinal << 16 | subtable ordinal.
struct OtfPairRecord {
    u64 key;
    i32 value;
    u32 zero;
};

struct OtfPair {
    u32 key; // first << 16 | second
    i32 value;
};

struct OtfPairList {
    u32 capacity;
    u32 count;
    OtfPair *pairs;
    Allocator allocator;
    i32 *glyph_head; // per glyph id: last list entry with it, -1 for none
    i32 *entry_next; // per list entry: previous entry with the same glyph
    u32 glyph_count;
    u32 *present; // the glyph ids with list entries, ascending
    u32 present_count;
    u32 best_class_subtable; // absolute position, 0 for none
};

struct OtfCollector {
    OtfData d;
    OtfPairList *list;
    OtfPairRecord *records;
    u32 record_count;
    u32 record_capacity;
    // Working arrays of class-pair subtables, made once and reused: a table
    // may name such subtables from any number of lookups.
    i32 *class_head; // 65536 entries, -1 but for the last subtable's classes
    i32 *glyph_next;
    u32 *classes;
    u32 class_count; // the last subtable's chained classes
    // Glyphs, cells, pair sets and coverage entries visited so far: a table
    // can name one large subtable from thousands of places, so the reading
    // stops past a budget.
    u64 work;
};

// About a second of reading; real fonts need a small fraction of it. Fuzz
// builds stop far sooner: the cut-off is the same path, and an input that
// reaches it then costs a millisecond instead of a second.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr u64 OTF_GPOS_WORK_LIMIT = 1ull << 12;
#else
constexpr u64 OTF_GPOS_WORK_LIMIT = 1ull << 25;
#endif

// A single subtable can ask for more than the whole budget, so its loops
// stop too; the rest of the table is then left out with a warning.
static bool otf__over_budget(const OtfCollector *c) { return c->work > OTF_GPOS_WORK_LIMIT; }

static bool otf__present(const OtfPairList *l, u32 glyph) { return glyph < l->glyph_count && l->glyph_head[glyph] >= 0; }

// The position in the present list of the first glyph id >= `glyph`.
static u32 otf__first_present_from(const OtfPairList *l, u32 glyph) {
    u32 lo = 0, hi = l->present_count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (l->present[mid] < glyph) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

static bool otf__record_full(const OtfCollector *c) { return c->record_count >= OTF_PAIR_RECORD_LIMIT; }

static void otf__add_record(OtfCollector *c, u32 first, u32 second, u32 lookup, u32 subtable, i32 value) {
    if (otf__record_full(c)) return;
    if (c->record_count == c->record_capacity) {
        u32 cap = c->record_capacity * 2;
        OtfPairRecord *grown = alloc_array<OtfPairRecord>(c->list->allocator, cap);
        memcpy(grown, c->records, sizeof(OtfPairRecord) * c->record_count);
        c->records = grown;
        c->record_capacity = cap;
    }
    c->records[c->record_count++] = {(u64)first << 48 | (u64)second << 32 | (u64)lookup << 16 | subtable, value, 0};
}

static void otf__add_pair(OtfPairList *l, u32 first, u32 second, i32 value) {
    if (l->count == l->capacity) {
        u32 cap = l->capacity ? l->capacity * 2 : 1024;
        OtfPair *grown = alloc_array<OtfPair>(l->allocator, cap);
        if (l->count) memcpy(grown, l->pairs, sizeof(OtfPair) * l->count);
        l->pairs = grown;
        l->capacity = cap;
    }
    l->pairs[l->count++] = {first << 16 | second, value};
}

static u32 otf__value_size(u32 format) { return 2 * (u32)__builtin_popcount(format & 0xFF); }

// XAdvance of a value record, 0 when the format lacks it.
static i32 otf__x_advance(OtfData d, u64 pos, u32 format) {
    if (!(format & 4)) return 0;
    return otf__i16(d, pos + 2 * (u32)__builtin_popcount(format & 3));
}

// A coverage's glyphs by index, asked in ascending order: ranges are walked
// counting glyphs (their stored start indices are not consulted), and the
// walk resumes where the last index left it, so a subtable's sets cost one
// pass over the ranges rather than one each.
struct OtfCoverageWalk {
    u64 cov;
    u32 range; // the first range not wholly before the last index
    u64 seen;  // glyphs in the ranges before it
};

// The i-th glyph, or -1 (then -1 for every later index too).
static i64 otf__coverage_glyph(OtfData d, OtfCoverageWalk *w, u32 index) {
    u32 format = otf__u16(d, w->cov);
    u32 count = otf__u16(d, w->cov + 2);
    if (format == 1) return index < count ? (i64)otf__u16(d, w->cov + 4 + 2 * (u64)index) : -1;
    for (; w->range < count; w->range++) {
        u64 r = w->cov + 4 + 6 * (u64)w->range;
        // Ranges beyond the data read (0, 0): one glyph 0 each.
        if (r >= d.n) return index < w->seen + (count - w->range) ? 0 : -1;
        u32 start = otf__u16(d, r), end = otf__u16(d, r + 2);
        if (end < start) continue;
        if (index < w->seen + (end - start + 1)) return (i64)(start + (index - w->seen));
        w->seen += end - start + 1;
    }
    return -1;
}

static void otf__read_pair_pos_format1(OtfCollector *c, u64 sub, u32 lookup, u32 subtable) {
    OtfData d = c->d;
    u64 cov = sub + otf__u16(d, sub + 2);
    u32 vf1 = otf__u8(d, sub + 5), vf2 = otf__u8(d, sub + 7);
    u32 sets = otf__u16(d, sub + 8);
    u64 record_size = 2 + otf__value_size(vf1) + otf__value_size(vf2);
    OtfCoverageWalk walk = {cov, 0, 0};
    for (u32 i = 0; i < sets && !otf__record_full(c) && !otf__over_budget(c); i++) {
        c->work++;
        i64 first = otf__coverage_glyph(d, &walk, i);
        if (first < 0) break; // no glyph at any later index either
        if (!otf__present(c->list, (u32)first)) continue;
        u64 set = sub + otf__u16(d, sub + 10 + 2 * (u64)i);
        u64 count = otf__u16(d, set);
        // Records beyond the data read as glyph 0 with zero values: no kerning.
        u64 fit = otf__count_fitting(d, set + 2, record_size);
        if (count > fit) count = fit;
        c->work += count;
        for (u64 j = 0; j < count; j++) {
            u64 rec = set + 2 + j * record_size;
            u32 second = otf__u16(d, rec);
            i32 value = otf__x_advance(d, rec + 2, vf1) + otf__x_advance(d, rec + 2 + otf__value_size(vf1), vf2);
            if (value != 0 && otf__present(c->list, second)) otf__add_record(c, (u32)first, second, lookup, subtable, value);
        }
    }
}

struct OtfClassSubtable {
    u64 coverage, class_def1, class_def2;
    u32 class1_count, class2_count;
    u32 vf1, vf2;
    u64 values;
    u64 record_size;
};

static OtfClassSubtable otf__class_subtable(OtfData d, u64 sub) {
    OtfClassSubtable s;
    u32 cd1 = otf__u16(d, sub + 8), cd2 = otf__u16(d, sub + 10);
    s.coverage = sub + otf__u16(d, sub + 2);
    s.class_def1 = cd1 ? sub + cd1 : 0;
    s.class_def2 = cd2 ? sub + cd2 : 0;
    s.vf1 = otf__u8(d, sub + 5);
    s.vf2 = otf__u8(d, sub + 7);
    s.class1_count = otf__u16(d, sub + 12);
    s.class2_count = otf__u16(d, sub + 14);
    s.values = sub + 16;
    s.record_size = otf__value_size(s.vf1) + otf__value_size(s.vf2);
    return s;
}

static i32 otf__class_kerning(OtfData d, const OtfClassSubtable *s, u64 index) {
    u64 rec = s->values + index * s->record_size;
    return otf__x_advance(d, rec, s->vf1) + otf__x_advance(d, rec + otf__value_size(s->vf1), s->vf2);
}

// Cells of the class matrix that lie within the data; the rest read zero.
static u64 otf__class_cells(OtfData d, const OtfClassSubtable *s) {
    u64 total = (u64)s->class1_count * s->class2_count;
    u64 fit = otf__count_fitting(d, s->values, s->record_size);
    return total < fit ? total : fit;
}

static u32 otf_count_class_pairs(OtfData d, u64 sub) {
    OtfClassSubtable s = otf__class_subtable(d, sub);
    u64 cells = otf__class_cells(d, &s), count = 0;
    for (u64 i = 0; i < cells; i++)
        if (otf__class_kerning(d, &s, i) != 0) count++;
    return (u32)count;
}

static void otf__pair_pos_class_first(OtfCollector *c, const OtfClassSubtable *s, u32 first, const i32 *class_head,
                                      const i32 *glyph_next, const u32 *classes, u32 class_count, u32 lookup,
                                      u32 subtable) {
    OtfData d = c->d;
    if (!otf__present(c->list, first)) return;
    c->work += class_count;
    u32 c1 = otf_class_of(d.p, (u32)d.n, s->class_def1, first);
    if (c1 >= s->class1_count) return;
    for (u32 k = 0; k < class_count && !otf__record_full(c); k++) {
        u32 c2 = classes[k];
        i32 value = otf__class_kerning(d, s, (u64)c1 * s->class2_count + c2);
        if (value == 0) continue;
        for (i32 g = class_head[c2]; g >= 0; g = glyph_next[g]) otf__add_record(c, first, (u32)g, lookup, subtable, value);
    }
}

static void otf__read_pair_pos_format2(OtfCollector *c, u64 sub, u32 lookup, u32 subtable) {
    OtfData d = c->d;
    OtfPairList *l = c->list;
    OtfClassSubtable s = otf__class_subtable(d, sub);
    if (s.record_size == 0 || s.class2_count == 0) return;
    // Present glyphs chained by their second-glyph class; the classes that
    // have glyphs listed once each.
    if (!c->class_head) {
        c->class_head = alloc_array<i32>(l->allocator, 65536);
        c->glyph_next = alloc_array<i32>(l->allocator, l->glyph_count + 1);
        c->classes = alloc_array<u32>(l->allocator, l->glyph_count + 1);
        memset(c->class_head, 0xFF, sizeof(i32) * 65536);
    }
    i32 *class_head = c->class_head;
    i32 *glyph_next = c->glyph_next;
    u32 *classes = c->classes;
    // Clearing only what the last subtable set keeps a visit's cost to its
    // glyphs, not to the class count it declares.
    for (u32 k = 0; k < c->class_count; k++) class_head[classes[k]] = -1;
    u32 class_count = 0;
    c->work += l->glyph_count;
    for (u32 p = l->present_count; p-- > 0;) {
        u32 g = l->present[p];
        u32 c2 = otf_class_of(d.p, (u32)d.n, s.class_def2, g);
        if (c2 >= s.class2_count) continue;
        if (class_head[c2] < 0) classes[class_count++] = c2;
        glyph_next[g] = class_head[c2];
        class_head[c2] = (i32)g;
    }
    c->class_count = class_count;
    u32 format = otf__u16(d, s.coverage), count = otf__u16(d, s.coverage + 2);
    if (format == 1) {
        u64 fit = otf__count_fitting(d, s.coverage + 4, 2);
        // Entries beyond the data read as glyph 0: one visit gives all they add.
        u64 visits = count > fit ? fit + 1 : count;
        c->work += visits;
        for (u64 i = 0; i < visits && !otf__record_full(c) && !otf__over_budget(c); i++) {
            u32 g = i < fit ? otf__u16(d, s.coverage + 4 + 2 * i) : 0;
            otf__pair_pos_class_first(c, &s, g, class_head, glyph_next, classes, class_count, lookup, subtable);
        }
        return;
    }
    for (u32 i = 0; i < count && !otf__record_full(c) && !otf__over_budget(c); i++) {
        u64 r = s.coverage + 4 + 6 * (u64)i;
        if (r >= d.n) {
            // (0, 0) ranges beyond the data: glyph 0, once is enough.
            otf__pair_pos_class_first(c, &s, 0, class_head, glyph_next, classes, class_count, lookup, subtable);
            break;
        }
        u32 start = otf__u16(d, r), end = otf__u16(d, r + 2);
        c->work++;
        if (end < start) continue;
        // Only listed glyphs add pairs: the range is looked up among them, so
        // ranges spanning every glyph id cost no more than the list.
        for (u32 p = otf__first_present_from(l, start); p < l->present_count && l->present[p] <= end; p++)
            otf__pair_pos_class_first(c, &s, l->present[p], class_head, glyph_next, classes, class_count, lookup,
                                      subtable);
    }
}

static void otf_read_pair_pos(OtfCollector *c, u64 sub, u32 lookup, u32 subtable) {
    u32 format = otf__u16(c->d, sub);
    if (format == 1) otf__read_pair_pos_format1(c, sub, lookup, subtable);
    else if (format == 2) otf__read_pair_pos_format2(c, sub, lookup, subtable);
}

// Stable LSD radix sort on the key, 8 bits per pass.
template <typename T, typename K> static void otf__radix_sort(T *items, u32 count, u32 passes, K key, Allocator a) {
    if (count < 2) return;
    T *tmp = alloc_array<T>(a, count);
    T *src = items, *dst = tmp;
    for (u32 pass = 0; pass < passes; pass++) {
        u32 shift = pass * 8;
        u32 counts[257] = {};
        for (u32 i = 0; i < count; i++) counts[((key(src[i]) >> shift) & 0xFF) + 1]++;
        for (u32 i = 1; i < 257; i++) counts[i] += counts[i - 1];
        for (u32 i = 0; i < count; i++) dst[counts[(key(src[i]) >> shift) & 0xFF]++] = src[i];
        T *swap = src;
        src = dst;
        dst = swap;
    }
    if (src != items) memcpy(items, src, sizeof(T) * count);
}

static void otf_sort_pairs(MsdfKernException *items, u32 count, Allocator a) {
    otf__radix_sort(items, count, 4, [](const MsdfKernException &e) { return (u64)e.pair; }, a);
}

static void otf__read_gpos(OtfCollector *c, u64 gpos) {
    OtfData d = c->d;
    Allocator a = c->list->allocator;
    u64 features = gpos + otf__u16(d, gpos + 6);
    u64 lookups = gpos + otf__u16(d, gpos + 8);
    u32 lookup_count = otf__u16(d, lookups);
    u8 *marked = alloc_array<u8>(a, lookup_count + 1);
    u8 *seen_feature = alloc_array<u8>(a, 65536);
    u32 feature_count = otf__u16(d, features);
    for (u32 i = 0; i < feature_count; i++) {
        u64 rec = features + 2 + 6 * (u64)i;
        if (otf__u32(d, rec) != otf_tag("kern")) continue;
        u32 offset = otf__u16(d, rec + 4);
        if (seen_feature[offset]) continue;
        seen_feature[offset] = 1;
        u64 feature = features + offset;
        u64 count = otf__u16(d, feature + 2), fit = otf__count_fitting(d, feature + 4, 2);
        // Indices beyond the data read as lookup 0.
        if (count > fit && lookup_count > 0) marked[0] = 1;
        if (count > fit) count = fit;
        for (u64 k = 0; k < count; k++) {
            u32 index = otf__u16(d, feature + 4 + 2 * k);
            if (index < lookup_count) marked[index] = 1;
        }
    }
    u32 ordinal = 0, best_count = 0, last_read = 0;
    for (u32 li = 0; li < lookup_count; li++) {
        if (!marked[li]) continue;
        last_read = li;
        u64 lookup = lookups + otf__u16(d, lookups + 2 + 2 * (u64)li);
        u32 type = otf__u16(d, lookup), subtables = otf__u16(d, lookup + 4);
        u32 pair_ordinal = 0;
        for (u32 j = 0; j < subtables; j++) {
            // Every subtable named counts, whatever its type: a lookup can
            // name tens of thousands, and a table thousands of lookups.
            c->work++;
            if (otf__over_budget(c)) {
                LOG_WARN("font", "font: kerning table too costly to read; kerning after lookup % is left out", li);
                return;
            }
            u64 sub = lookup + otf__u16(d, lookup + 6 + 2 * (u64)j);
            u32 sub_type = type;
            if (type == 9) {
                sub_type = otf__u16(d, sub + 2);
                sub = sub + otf__u32(d, sub + 4);
            }
            if (sub_type != 2) continue;
            otf_read_pair_pos(c, sub, ordinal, pair_ordinal++);
            if (otf__u16(d, sub) == 2 && sub <= 0xFFFFFFFFu) {
                OtfClassSubtable cs = otf__class_subtable(d, sub);
                c->work += otf__class_cells(d, &cs);
                u32 n = otf_count_class_pairs(d, sub);
                if (n > best_count) {
                    best_count = n;
                    c->list->best_class_subtable = (u32)sub;
                }
            }
        }
        ordinal++;
    }
    if (otf__over_budget(c))
        LOG_WARN("font", "font: kerning table too costly to read; kerning after lookup % is left out", last_read);
}

// Sums each glyph pair over lookups, the first subtable of a lookup winning.
static void otf__merge_records(OtfCollector *c) {
    otf__radix_sort(c->records, c->record_count, 8, [](const OtfPairRecord &r) { return r.key; }, c->list->allocator);
    for (u32 i = 0; i < c->record_count;) {
        u64 pair = c->records[i].key >> 32;
        i64 sum = 0;
        i64 last_lookup = -1;
        u32 j = i;
        for (; j < c->record_count && c->records[j].key >> 32 == pair; j++) {
            i64 lookup = (i64)(c->records[j].key >> 16 & 0xFFFF);
            if (lookup == last_lookup) continue;
            last_lookup = lookup;
            sum += c->records[j].value;
        }
        if (sum != 0) {
            i32 value = (i32)(sum < INT32_MIN ? INT32_MIN : sum > INT32_MAX ? INT32_MAX : sum);
            otf__add_pair(c->list, (u32)(pair >> 16), (u32)(pair & 0xFFFF), value);
        }
        i = j;
    }
}

static void otf__read_kern_table(OtfCollector *c, u64 kern) {
    OtfData d = c->d;
    OtfPairList *l = c->list;
    if (kern + 2 > d.n || otf__u16(d, kern) != 0) return;
    u32 tables = otf__u16(d, kern + 2);
    u64 sub = kern + 4;
    for (u32 t = 0; t < tables && sub < d.n; t++) {
        u32 length = otf__u16(d, sub + 2);
        if (otf__u8(d, sub + 4) == 0 && (otf__u8(d, sub + 5) & 1)) {
            u64 pairs = otf__u16(d, sub + 6), fit = otf__count_fitting(d, sub + 14, 6);
            if (pairs > fit) pairs = fit; // pairs beyond the data read zero
            for (u64 i = 0; i < pairs; i++) {
                u64 p = sub + 14 + 6 * i;
                u32 left = otf__u16(d, p), right = otf__u16(d, p + 2);
                i32 value = otf__i16(d, p + 4);
                if (l->count >= OTF_PAIR_RECORD_LIMIT) return;
                if (value != 0 && otf__present(l, left) && otf__present(l, right)) otf__add_pair(l, left, right, value);
            }
        }
        // A zero length would read this subtable again for every count left;
        // the copies would only repeat its pairs, which keep their first value.
        if (length == 0) return;
        sub += length;
    }
}

static void otf_collect_pairs(OtfPairList *l, OtfData d, u32 font_offset, const u32 *glyphs, u32 glyph_count) {
    OtfTable maxp;
    otf_find_table(&maxp, d.p, (u32)d.n, font_offset, otf_tag("maxp"));
    l->glyph_count = maxp.data ? otf__u16(d, (u64)(maxp.data - d.p) + 4) : 0;
    l->glyph_head = alloc_array<i32>(l->allocator, l->glyph_count + 1);
    l->entry_next = alloc_array<i32>(l->allocator, (u64)glyph_count + 1);
    memset(l->glyph_head, 0xFF, sizeof(i32) * (l->glyph_count + 1));
    memset(l->entry_next, 0xFF, sizeof(i32) * ((u64)glyph_count + 1));
    if (l->glyph_count == 0) return;
    for (u32 i = 0; i < glyph_count; i++) {
        u32 g = glyphs[i];
        if (g >= l->glyph_count) continue;
        l->entry_next[i] = l->glyph_head[g];
        l->glyph_head[g] = (i32)i;
    }
    l->present = alloc_array<u32>(l->allocator, l->glyph_count);
    for (u32 g = 0; g < l->glyph_count; g++)
        if (l->glyph_head[g] >= 0) l->present[l->present_count++] = g;
    OtfCollector c = {d, l, alloc_array<OtfPairRecord>(l->allocator, 4096), 0, 4096, nullptr, nullptr, nullptr, 0, 0};
    u32 gpos = otf_table_offset(d.p, (u32)d.n, font_offset, otf_tag("GPOS"));
    if (gpos) otf__read_gpos(&c, gpos);
    otf__merge_records(&c);
    if (l->count != 0) return;
    u32 kern = otf_table_offset(d.p, (u32)d.n, font_offset, otf_tag("kern"));
    if (kern) otf__read_kern_table(&c, kern);
}

// ---- the result ----

struct OtfExceptionList {
    MsdfKernException *items;
    u32 count;
    u32 capacity;
};

static void otf__add_exception(OtfExceptionList *x, u32 e1, u32 e2, i32 value, Allocator a) {
    if (x->count >= OTF_EXPANSION_LIMIT) return;
    if (x->count == x->capacity) {
        u32 cap = x->capacity ? x->capacity * 2 : 1024;
        MsdfKernException *grown = alloc_array<MsdfKernException>(a, cap);
        if (x->count) memcpy(grown, x->items, sizeof(MsdfKernException) * x->count);
        x->items = grown;
        x->capacity = cap;
    }
    x->items[x->count++] = {e1 << 16 | e2, otf__saturate16(value), 0};
}

// The subtable chosen for the class matrix, or false when its class counts
// do not fit the stored 16-bit counts.
static bool otf__usable_class_subtable(OtfData d, u32 sub, OtfClassSubtable *out) {
    if (!sub) return false;
    *out = otf__class_subtable(d, sub);
    return out->class1_count <= 65534 && out->class2_count <= 65534;
}

static void otf__build_matrix(OtfKerning *k, OtfData d, const OtfClassSubtable *s, Allocator a) {
    u32 rows = s->class1_count;
    k->row_offsets = alloc_array<u32>(a, (u64)rows + 2);
    u64 cells = otf__class_cells(d, s);
    u32 total = 0;
    for (u64 i = 0; i < cells; i++)
        if (otf__class_kerning(d, s, i) != 0) {
            k->row_offsets[i / s->class2_count + 2]++;
            total++;
        }
    for (u32 r = 2; r < rows + 2; r++) k->row_offsets[r] += k->row_offsets[r - 1];
    k->matrix = alloc_array<MsdfKernMatrixEntry>(a, total + 1);
    for (u64 i = 0; i < cells; i++) {
        i32 v = otf__class_kerning(d, s, i);
        if (v != 0) k->matrix[k->matrix_count++] = {(u16)(i % s->class2_count + 1), otf__saturate16(v)};
    }
}

// Exceptions from the pair list, entry by entry.
static void otf__expand_pairs(OtfExceptionList *x, const OtfPairList *l, Allocator a) {
    for (u32 i = 0; i < l->count && x->count < OTF_EXPANSION_LIMIT; i++) {
        u32 g1 = l->pairs[i].key >> 16, g2 = l->pairs[i].key & 0xFFFF;
        for (i32 e1 = l->glyph_head[g1]; e1 >= 0 && x->count < OTF_EXPANSION_LIMIT; e1 = l->entry_next[e1]) {
            if (e1 > 0xFFFF) continue;
            for (i32 e2 = l->glyph_head[g2]; e2 >= 0; e2 = l->entry_next[e2])
                if (e2 <= 0xFFFF) otf__add_exception(x, (u32)e1, (u32)e2, l->pairs[i].value, a);
        }
    }
}

// What the matrix gives for every pair of entries it covers.
static void otf__expand_classes(OtfExceptionList *x, const OtfKerning *k, u32 entries, Allocator a) {
    i32 *head1 = alloc_array<i32>(a, (u64)k->class1_count + 1), *head2 = alloc_array<i32>(a, (u64)k->class2_count + 1);
    i32 *next1 = alloc_array<i32>(a, (u64)entries + 1), *next2 = alloc_array<i32>(a, (u64)entries + 1);
    memset(head1, 0xFF, sizeof(i32) * ((u64)k->class1_count + 1));
    memset(head2, 0xFF, sizeof(i32) * ((u64)k->class2_count + 1));
    u32 limit = entries < 0x10000 ? entries : 0x10000;
    for (u32 e = limit; e-- > 0;) {
        if (k->class1[e]) {
            next1[e] = head1[k->class1[e]];
            head1[k->class1[e]] = (i32)e;
        }
        if (k->class2[e]) {
            next2[e] = head2[k->class2[e]];
            head2[k->class2[e]] = (i32)e;
        }
    }
    // Only rows some entry starts can add anything: they are taken from the
    // entries, in ascending order, so a large class count costs nothing.
    u32 *rows = alloc_array<u32>(a, (u64)limit + 1), row_count = 0;
    for (u32 e = 0; e < limit; e++)
        if (k->class1[e] && head1[k->class1[e]] == (i32)e) rows[row_count++] = k->class1[e];
    otf__radix_sort(rows, row_count, 2, [](u32 r) { return (u64)r; }, a);
    for (u32 i = 0; i < row_count; i++) {
        u32 r = rows[i];
        if (r >= k->class1_count) continue;
        for (u32 m = k->row_offsets[r]; m < k->row_offsets[r + 1]; m++) {
            const MsdfKernMatrixEntry &cell = k->matrix[m];
            for (i32 e1 = head1[r]; e1 >= 0 && x->count < OTF_EXPANSION_LIMIT; e1 = next1[e1])
                for (i32 e2 = head2[cell.class2]; e2 >= 0; e2 = next2[e2])
                    otf__add_exception(x, (u32)e1, (u32)e2, cell.value, a);
        }
    }
}

// Keeps what the matrix gets wrong: pairs it lacks or values it gives
// differently, and zero where it gives a value the pairs do not have.
static void otf__merge_exceptions(OtfKerning *k, const OtfExceptionList *pairs, const OtfExceptionList *classes,
                                  Allocator a) {
    k->exceptions = alloc_array<MsdfKernException>(a, (u64)pairs->count + classes->count + 1);
    u32 i = 0, j = 0;
    while (i < pairs->count || j < classes->count) {
        if (j >= classes->count || (i < pairs->count && pairs->items[i].pair < classes->items[j].pair)) {
            k->exceptions[k->exception_count++] = pairs->items[i];
        } else if (i >= pairs->count || classes->items[j].pair < pairs->items[i].pair) {
            k->exceptions[k->exception_count++] = {classes->items[j].pair, 0, 0};
            j++;
            continue;
        } else {
            if (pairs->items[i].value != classes->items[j].value) k->exceptions[k->exception_count++] = pairs->items[i];
            j++;
        }
        // A pair a kern table lists twice keeps its first value only.
        u32 key = pairs->items[i].pair;
        while (i < pairs->count && pairs->items[i].pair == key) i++;
    }
}

OtfKerning *otf_read_kerning(OtfKerning *out, const u8 *data, u32 length, const u32 *glyphs, u32 glyph_count,
                             Allocator a) {
    *out = {};
    OtfData d = {data, length};
    u32 font_offset = length > 15 && otf__u32(d, 0) == otf_tag("ttcf") ? otf__u32(d, 12) : 0;
    OtfPairList list = {};
    list.allocator = a;
    otf_collect_pairs(&list, d, font_offset, glyphs, glyph_count);
    out->class1 = alloc_array<u16>(a, (u64)glyph_count + 1);
    out->class2 = alloc_array<u16>(a, (u64)glyph_count + 1);
    OtfClassSubtable s;
    if (otf__usable_class_subtable(d, list.best_class_subtable, &s)) {
        out->class1_count = (u16)(s.class1_count + 1);
        out->class2_count = (u16)(s.class2_count + 1);
        for (u32 j = 0; j < glyph_count; j++) {
            u32 g = glyphs[j];
            if (g >= list.glyph_count) continue;
            // A class the counts do not hold is treated as no class.
            u32 c1 = otf_class_of(data, length, s.class_def1, g), c2 = otf_class_of(data, length, s.class_def2, g);
            if (otf_coverage_index(data, length, s.coverage, g) >= 0 && c1 < s.class1_count) out->class1[j] = (u16)(c1 + 1);
            if (c2 < s.class2_count) out->class2[j] = (u16)(c2 + 1);
        }
        otf__build_matrix(out, d, &s, a);
    } else {
        out->row_offsets = alloc_array<u32>(a, 1);
        out->matrix = alloc_array<MsdfKernMatrixEntry>(a, 1);
    }
    OtfExceptionList pairs = {}, classes = {};
    otf__expand_pairs(&pairs, &list, a);
    if (out->matrix_count) otf__expand_classes(&classes, out, glyph_count, a);
    otf_sort_pairs(pairs.items, pairs.count, a);
    otf_sort_pairs(classes.items, classes.count, a);
    otf__merge_exceptions(out, &pairs, &classes, a);
    return out;
}
