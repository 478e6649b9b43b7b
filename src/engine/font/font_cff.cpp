// The bounded compact font format reader behind the font-file glyph source.
#include "engine/font/font_cff.h"

#include <math.h>
#include <string.h>

// Opens a CFF table held in memory and turns single glyphs into move, line and cubic records.
// Opening follows the chain of INDEX structures and the dictionaries once and keeps positions into
// the caller's table, which must stay in place and unchanged while the FontCff is used. For a
// glyph, its local subroutines are looked up and its charstring is interpreted with one CffRun,
// which carries the operand stack, pen, step budget and output through nested calls. Damage comes
// back as a reason text when opening and as zero records for a glyph.
enum : u32 {
    CFF_STACK_MAX = 48,         // arguments a charstring or dictionary may hold
    CFF_CALL_DEPTH_MAX = 10,    // nested subroutine calls
    CFF_GLYPH_STEPS = 1u << 16, // numbers and operators one glyph may run
    CFF_FONT_DICTS_MAX = 256,   // FDSelect names a dictionary in one byte
};

// ---- INDEX ----

static u32 cff__uint(const u8 *p, u32 size) {
    // Big-endian, 1 to 4 bytes; the caller has to make sure they lie inside the table.
    u32 v = 0;
    for (u32 i = 0; i < size; i++) v = v << 8 | p[i];
    return v;
}

static u32 cff__u16(const u8 *t, u64 pos) { return (u32)t[pos] << 8 | t[pos + 1]; }

// Null when the INDEX at `pos` lies inside the table, else why not.
static const char *cff__index(const u8 *t, u32 n, u64 pos, FontCffIndex *out) {
    *out = {};
    // The position is 64-bit, so adding to it cannot wrap round and slip past the check.
    if (pos + 2 > n) return "CFF INDEX outside the table";
    u32 count = cff__u16(t, pos);
    if (count == 0) {
        // An empty INDEX is its two count bytes alone, with no offset size or offsets; the end is
        // still set because the next structure is found through it.
        out->end = (u32)pos + 2;
        return nullptr;
    }
    if (pos + 3 > n) return "CFF INDEX outside the table";
    u32 size = t[pos + 2];
    if (size < 1 || size > 4) return "CFF INDEX offset size out of range";
    // There is one offset more than objects, and offsets count from the byte before the data. With
    // 2 objects of offset size 1 at position 10, the offsets start at 13 and the data at 16, so
    // the stored base is 15; a last offset of 6 puts the end at 21.
    u64 offsets = pos + 3, first = offsets + (u64)(count + 1) * size;
    if (first > n) return "CFF INDEX outside the table";
    u64 last = cff__uint(t + offsets + (u64)count * size, size);
    if (last < 1 || first - 1 + last > n) return "CFF INDEX outside the table";
    *out = {count, size, (u32)offsets, (u32)(first - 1), (u32)(first - 1 + last)};
    return nullptr;
}

// Object i's bytes, its offsets checked against the INDEX's own extent.
static bool cff__object(const u8 *t, const FontCffIndex *x, u32 i, u32 *start, u32 *end) {
    // Also the answer for an INDEX left zeroed: its count of 0 refuses every object. Entry i + 1
    // can be read for the last object too, thanks to the extra offset.
    if (i >= x->count) return false;
    u32 a = cff__uint(t + x->offsets + (u64)i * x->offset_size, x->offset_size);
    u32 b = cff__uint(t + x->offsets + (u64)(i + 1) * x->offset_size, x->offset_size);
    // Equal offsets are allowed and give an empty object.
    if (a < 1 || a > b || (u64)x->data + b > x->end) return false;
    *start = x->data + a;
    *end = x->data + b;
    return true;
}

// ---- dictionaries ----

// What this reader takes from a Top, Font or Private DICT; -1 marks an
// operand that is no integer.
struct CffDict {
    i64 charstrings;
    i64 charstring_type;
    i64 private_size, private_offset;
    bool has_private;
    i64 subrs;
    i64 fd_array, fd_select;
};

static bool cff__dict(const u8 *t, u32 pos, u32 end, CffDict *d) {
    *d = {};
    // Type 2 is the default when the dictionary does not say; the other entries stay 0 when
    // absent.
    d->charstring_type = 2;
    i64 operand[CFF_STACK_MAX];
    u32 count = 0;
    while (pos < end) {
        u32 b0 = t[pos++];
        if (b0 <= 21) {
            u32 op = b0;
            if (b0 == 12) {
                if (pos >= end) return false;
                // Two-byte operators get 0x100 added so that one switch serves both kinds: 12
                // followed by 36 becomes 0x124.
                op = 0x100 | t[pos++];
            }
            // Operands precede their operator. An operator without one gets the same -1 as a
            // non-integer, which the code that uses these entries refuses.
            i64 last = count ? operand[count - 1] : -1;
            switch (op) {
            case 17: d->charstrings = last; break;
            case 18:
                if (count < 2) return false;
                d->private_size = operand[count - 2];
                d->private_offset = last;
                d->has_private = true;
                break;
            case 19: d->subrs = last; break;
            case 0x106: d->charstring_type = last; break;
            case 0x124: d->fd_array = last; break;
            case 0x125: d->fd_select = last; break;
            default: break;
            }
            count = 0;
            continue;
        }
        i64 v;
        if (b0 == 28 || b0 == 29) {
            u32 size = b0 == 28 ? 2 : 4;
            if (pos + size > end) return false;
            u32 raw = cff__uint(t + pos, size);
            // Both widths are sign-extended: the two bytes FF FE give -2.
            v = b0 == 28 ? (i64)(i16)(u16)raw : (i64)(i32)raw;
            pos += size;
        } else if (b0 == 30) { // a real: nibbles up to the end marker
            for (;;) {
                if (pos >= end) return false;
                u32 b = t[pos++];
                if ((b >> 4) == 0xF || (b & 0xF) == 0xF) break;
            }
            v = -1;
        } else if (b0 >= 32 && b0 <= 246) {
            // One byte covers -107 (32) to 107 (246); the two-byte form below goes on from 108
            // (247, 0) to 1131 (250, 255) and mirrors that for negatives from 251.
            v = (i64)b0 - 139;
        } else if (b0 >= 247 && b0 <= 254) {
            if (pos >= end) return false;
            i64 w = ((i64)(b0 <= 250 ? b0 - 247 : b0 - 251) << 8) + t[pos++] + 108;
            v = b0 <= 250 ? w : -w;
        } else {
            return false; // reserved
        }
        if (count == CFF_STACK_MAX) return false;
        operand[count++] = v;
    }
    return true;
}

// A dictionary's Private DICT and the local subroutines it names; none when
// the dictionary has no Private DICT.
static const char *cff__private_subrs(const u8 *t, u32 n, const CffDict *owner, FontCffIndex *subrs) {
    *subrs = {};
    // The subroutine INDEX stays empty then, so a charstring that calls a local subroutine fails.
    if (!owner->has_private) return nullptr;
    i64 size = owner->private_size, at = owner->private_offset;
    if (size < 0 || at < 0 || at + size > n) return "CFF Private DICT outside the table";
    CffDict p;
    if (!cff__dict(t, (u32)at, (u32)(at + size), &p)) return "CFF Private DICT damaged";
    // The Subrs offset counts from the start of the Private DICT, not of the table: a dictionary
    // at 500 with Subrs 40 has them at 540. Zero means there are none.
    if (p.subrs == 0) return nullptr;
    if (p.subrs < 0 || at + p.subrs >= n) return "CFF Subrs outside the table";
    return cff__index(t, n, (u64)(at + p.subrs), subrs);
}

// Every glyph's font dictionary exists; format 3 ranges ascend from glyph 0.
static const char *cff__check_fd_select(FontCff *c) {
    const u8 *t = c->table;
    u64 at = c->fd_select, n = c->length, glyphs = c->charstrings.count;
    // Readable without a check here because cff__open_cid has tested that the position lies inside
    // the table.
    c->fd_select_format = t[at];
    if (c->fd_select_format == 0) {
        if (at + 1 + glyphs > n) return "CFF FDSelect outside the table";
        for (u64 g = 0; g < glyphs; g++)
            if (t[at + 1 + g] >= c->fd_count) return "CFF FDSelect names a missing dictionary";
        return nullptr;
    }
    if (c->fd_select_format != 3) return "CFF FDSelect format unknown";
    if (at + 3 > n) return "CFF FDSelect outside the table";
    u64 ranges = cff__u16(t, at + 1);
    // Each range takes 3 bytes, a two-byte first glyph and a dictionary number, and a two-byte
    // sentinel closes the list. Two ranges at position 100 end at 111.
    if (ranges == 0 || at + 3 + 3 * ranges + 2 > n) return "CFF FDSelect outside the table";
    u32 prev = 0;
    // Runs one step past the ranges so that the sentinel must ascend too; it has no dictionary
    // byte to test.
    for (u64 i = 0; i <= ranges; i++) {
        u64 r = at + 3 + 3 * i;
        u32 first = cff__u16(t, r);
        if ((i == 0 && first != 0) || (i > 0 && first <= prev)) return "CFF FDSelect ranges out of order";
        if (i < ranges && t[r + 2] >= c->fd_count) return "CFF FDSelect names a missing dictionary";
        prev = first;
    }
    return nullptr;
}

static const char *cff__open_cid(FontCff *c, const CffDict *top, Allocator a) {
    const u8 *t = c->table;
    u32 n = c->length;
    if (top->fd_array <= 0 || top->fd_array >= n) return "CFF FDArray outside the table";
    if (top->fd_select <= 0 || top->fd_select >= n) return "CFF FDSelect outside the table";
    FontCffIndex fds;
    if (const char *why = cff__index(t, n, (u64)top->fd_array, &fds)) return why;
    if (fds.count == 0 || fds.count > CFF_FONT_DICTS_MAX) return "CFF font dictionaries out of range";
    c->fd_count = fds.count;
    // A non-null fd_subrs is also how cff__local_subrs recognises a font with several
    // dictionaries.
    c->fd_subrs = alloc_array<FontCffIndex>(a, fds.count);
    for (u32 i = 0; i < fds.count; i++) {
        u32 s, e;
        CffDict fd;
        if (!cff__object(t, &fds, i, &s, &e)) return "CFF INDEX offsets out of order";
        if (!cff__dict(t, s, e, &fd)) return "CFF font dictionary damaged";
        if (const char *why = cff__private_subrs(t, n, &fd, &c->fd_subrs[i])) return why;
    }
    // Set only now because the check needs both the position and fd_count from above.
    c->fd_select = (u32)top->fd_select;
    return cff__check_fd_select(c);
}

static const char *cff__open(FontCff *c, Allocator a) {
    const u8 *t = c->table;
    u32 n = c->length;
    if (n < 4 || t[0] != 1 || t[2] < 4) return "CFF header unknown";
    FontCffIndex names, tops, strings;
    // The third header byte is the header's size, where the first INDEX starts. The four INDEXes
    // follow one another without pointers, so each is found by the end of the one before; names
    // and strings are walked only for that.
    if (const char *why = cff__index(t, n, t[2], &names)) return why;
    if (const char *why = cff__index(t, n, names.end, &tops)) return why;
    if (const char *why = cff__index(t, n, tops.end, &strings)) return why;
    if (const char *why = cff__index(t, n, strings.end, &c->global_subrs)) return why;
    u32 s, e;
    if (tops.count == 0) return "CFF without a font";
    if (!cff__object(t, &tops, 0, &s, &e)) return "CFF INDEX offsets out of order";
    CffDict top;
    if (!cff__dict(t, s, e, &top)) return "CFF Top DICT damaged";
    if (top.charstring_type != 2) return "only Type 2 charstrings are read";
    if (top.charstrings <= 0 || top.charstrings >= n) return "CFF CharStrings outside the table";
    if (const char *why = cff__index(t, n, (u64)top.charstrings, &c->charstrings)) return why;
    if (c->charstrings.count == 0) return "CFF without glyphs";
    // A malformed FDArray operand is -1 and takes this path too, where it is refused.
    if (top.fd_array) return cff__open_cid(c, &top, a);
    return cff__private_subrs(t, n, &top, &c->local_subrs);
}

bool font_cff_open(FontCff *out, const u8 *table, u32 length, Allocator a, const char **why) {
    *out = {};
    out->table = table;
    out->length = length;
    *why = cff__open(out, a);
    return *why == nullptr;
}

u32 font_cff_glyph_count(const FontCff *cff) { return cff->charstrings.count; }

// ---- charstrings ----

struct CffRun {
    const FontCff *cff;
    const FontCffIndex *local;
    f64 stack[CFF_STACK_MAX];
    u32 count;
    // Stems declared so far; the length of a hint mask follows from it.
    u32 hints;
    u32 steps; // left
    // The pen in absolute coordinates, which the relative operands are added to.
    f64 x, y;
    // Set anywhere in the glyph, even inside a subroutine, and not cleared again during the run.
    bool moved, ended;
    FontOutlineVertex *v;
    u32 records, capacity;
    Allocator a;
};

static FontOutlineVertex *cff__record(CffRun *r, i32 kind) {
    // Capacity goes 64, 128, 256 and so on. Growing moves the records, so a returned pointer holds
    // only until the next call.
    if (r->records == r->capacity) {
        u32 grown = r->capacity ? r->capacity * 2 : 64;
        FontOutlineVertex *v = alloc_array<FontOutlineVertex>(r->a, grown);
        if (r->records) memcpy(v, r->v, r->records * sizeof *v);
        r->v = v;
        r->capacity = grown;
    }
    FontOutlineVertex *rec = &r->v[r->records++];
    *rec = {};
    rec->kind = kind;
    return rec;
}

// A move or a line by (dx, dy).
static void cff__step(CffRun *r, i32 kind, f64 dx, f64 dy) {
    r->x += dx;
    r->y += dy;
    FontOutlineVertex *p = cff__record(r, kind);
    p->x = r->x;
    p->y = r->y;
    r->moved |= kind == FONT_OUTLINE_MOVE;
}

static void cff__move(CffRun *r, f64 dx, f64 dy) { cff__step(r, FONT_OUTLINE_MOVE, dx, dy); }
static void cff__line(CffRun *r, f64 dx, f64 dy) { cff__step(r, FONT_OUTLINE_LINE, dx, dy); }

// Each delta is relative to the point before it.
static void cff__curve(CffRun *r, f64 dx1, f64 dy1, f64 dx2, f64 dy2, f64 dx3, f64 dy3) {
    FontOutlineVertex *c = cff__record(r, FONT_OUTLINE_CUBIC);
    c->c1x = r->x + dx1;
    c->c1y = r->y + dy1;
    c->c2x = c->c1x + dx2;
    c->c2y = c->c1y + dy2;
    // The end point becomes the new pen. From (10, 10), deltas (5, 0), (5, 5) and (0, 5) give
    // controls (15, 10) and (20, 15) and the end (20, 20).
    r->x = c->x = c->c2x + dx3;
    r->y = c->y = c->c2y + dy3;
}

// Lines or curves that alternate between horizontal and vertical starts.
static bool cff__alternating_lines(CffRun *r, bool horizontal) {
    if (r->count < 1) return false;
    // Starting horizontally, the arguments 10 20 -10 draw 10 right, 20 up and 10 left.
    for (u32 i = 0; i < r->count; i++, horizontal = !horizontal)
        cff__line(r, horizontal ? r->stack[i] : 0, horizontal ? 0 : r->stack[i]);
    return true;
}

static bool cff__alternating_curves(CffRun *r, bool horizontal) {
    const f64 *s = r->stack;
    u32 n = r->count;
    if (n < 4) return false;
    for (u32 i = 0; i + 3 < n; i += 4, horizontal = !horizontal) {
        // Only the last curve can have five arguments left; the fifth lets its end leave the axis.
        // With 9 arguments the second curve starts at 4 and takes the one at 8.
        f64 last = n - i == 5 ? s[i + 4] : 0;
        if (horizontal) cff__curve(r, s[i], 0, s[i + 1], s[i + 2], last, s[i + 3]);
        else cff__curve(r, 0, s[i], s[i + 1], s[i + 2], s[i + 3], last);
    }
    return true;
}

// Curves that all start and end along one axis; an odd argument first
// bends the first curve's start off it.
static bool cff__axis_curves(CffRun *r, bool horizontal) {
    const f64 *s = r->stack;
    u32 n = r->count, i = 0;
    if (n < 4) return false;
    f64 off = 0;
    // An odd count means one leading argument: with 5, it is taken here and the curve reads the
    // other four. The loop resets it to 0 after the first curve.
    if (n % 2) off = s[i++];
    for (; i + 3 < n; i += 4, off = 0) {
        if (horizontal) cff__curve(r, s[i], off, s[i + 1], s[i + 2], s[i + 3], 0);
        else cff__curve(r, off, s[i], s[i + 1], s[i + 2], 0, s[i + 3]);
    }
    return true;
}

// The operators that draw or declare hints; false on too few arguments or an
// operator this reader does not know.
static bool cff__path_operator(CffRun *r, u32 op) {
    const f64 *s = r->stack;
    u32 n = r->count, i = 0;
    switch (op) {
    case 1:  // hstem
    case 3:  // vstem
    case 18: // hstemhm
    case 23: // vstemhm
        // Stems come in pairs, so an odd leading width drops out in the division: 5 arguments are
        // 2 stems.
        r->hints += n / 2;
        return true;
    case 21: // rmoveto; an argument before the pair is the width
        if (n < 2) return false;
        // Counted from the top of the stack so that a width in front is passed over.
        cff__move(r, s[n - 2], s[n - 1]);
        return true;
    case 22: // hmoveto
        if (n < 1) return false;
        cff__move(r, s[n - 1], 0);
        return true;
    case 4: // vmoveto
        if (n < 1) return false;
        cff__move(r, 0, s[n - 1]);
        return true;
    case 5: // rlineto
        if (n < 2) return false;
        for (; i + 1 < n; i += 2) cff__line(r, s[i], s[i + 1]);
        return true;
    case 6: return cff__alternating_lines(r, true);  // hlineto
    case 7: return cff__alternating_lines(r, false); // vlineto
    case 8:                                          // rrcurveto
        if (n < 6) return false;
        for (; i + 5 < n; i += 6) cff__curve(r, s[i], s[i + 1], s[i + 2], s[i + 3], s[i + 4], s[i + 5]);
        return true;
    case 24: // rcurveline
        if (n < 8) return false;
        // Holds back the last two arguments for the line: with 14, curves start at 0 and 6 and the
        // line at 12.
        for (; i + 5 < n - 2; i += 6) cff__curve(r, s[i], s[i + 1], s[i + 2], s[i + 3], s[i + 4], s[i + 5]);
        if (i + 1 >= n) return false;
        cff__line(r, s[i], s[i + 1]);
        return true;
    case 25: // rlinecurve
        if (n < 8) return false;
        // Holds back the last six for the curve: with 10 arguments, lines start at 0 and 2 and the
        // curve at 4.
        for (; i + 1 < n - 6; i += 2) cff__line(r, s[i], s[i + 1]);
        if (i + 5 >= n) return false;
        cff__curve(r, s[i], s[i + 1], s[i + 2], s[i + 3], s[i + 4], s[i + 5]);
        return true;
    case 26: return cff__axis_curves(r, false);        // vvcurveto
    case 27: return cff__axis_curves(r, true);         // hhcurveto
    case 30: return cff__alternating_curves(r, false); // vhcurveto
    case 31: return cff__alternating_curves(r, true);  // hvcurveto
    case 0x100: return true;                           // dotsection: a hint, ignored
    case 0x122:                                        // hflex
        if (n < 7) return false;
        cff__curve(r, s[0], 0, s[1], s[2], s[3], 0);
        // Takes back the first curve's rise, so the flex ends at the height it began.
        cff__curve(r, s[4], 0, s[5], -s[2], s[6], 0);
        return true;
    case 0x123: // flex; the flex depth is a hint
        if (n < 13) return false;
        cff__curve(r, s[0], s[1], s[2], s[3], s[4], s[5]);
        cff__curve(r, s[6], s[7], s[8], s[9], s[10], s[11]);
        return true;
    case 0x124: // hflex1
        if (n < 9) return false;
        cff__curve(r, s[0], s[1], s[2], s[3], s[4], 0);
        // The last rise cancels the other three, which again ends at the starting height.
        cff__curve(r, s[5], 0, s[6], s[7], s[8], -(s[1] + s[3] + s[7]));
        return true;
    case 0x125: { // flex1: the last point moves along the dominant axis only
        if (n < 11) return false;
        // Sums the first five deltas. With 40 across and 3 up, the last argument continues across
        // and -3 returns to the starting height; a tie takes the vertical branch.
        f64 dx = s[0] + s[2] + s[4] + s[6] + s[8], dy = s[1] + s[3] + s[5] + s[7] + s[9];
        cff__curve(r, s[0], s[1], s[2], s[3], s[4], s[5]);
        if (fabs(dx) > fabs(dy)) cff__curve(r, s[6], s[7], s[8], s[9], s[10], -dy);
        else cff__curve(r, s[6], s[7], s[8], s[9], -dx, s[10]);
        return true;
    }
    default: return false;
    }
}

// Added to the operand of a call so that small numbers of either sign reach the subroutines: with
// 200 of them, operand -100 means number 7.
static u32 cff__bias(u32 count) { return count < 1240 ? 107 : count < 33900 ? 1131 : 32768; }

// Reads one operand at `*pos`; false when it runs past `end`.
static bool cff__operand(const u8 *t, u32 b0, u32 *pos, u32 end, f64 *v) {
    u32 p = *pos;
    if (b0 == 28) {
        if (p + 2 > end) return false;
        *v = (i16)(u16)cff__u16(t, p);
        p += 2;
    } else if (b0 <= 246) {
        *v = (f64)b0 - 139;
    } else if (b0 <= 254) {
        if (p >= end) return false;
        f64 w = (f64)(b0 <= 250 ? b0 - 247 : b0 - 251) * 256 + t[p++] + 108;
        *v = b0 <= 250 ? w : -w;
    } else { // 16.16 fixed
        // The low 16 bits are the fraction: 00 01 80 00 is 1.5.
        if (p + 4 > end) return false;
        *v = (i32)cff__uint(t + p, 4) / 65536.0;
        p += 4;
    }
    *pos = p;
    return true;
}

// Runs [pos, end) of the table; true when it returned from a subroutine or
// reached endchar, false on any damage or when the glyph's steps run out.
static bool cff__run(CffRun *r, u32 pos, u32 end, u32 depth) {
    const u8 *t = r->cff->table;
    while (pos < end) {
        // The budget is shared by all nested calls. The depth limit alone would still let
        // subroutines that each call several others multiply into a huge amount of work.
        if (r->steps == 0) return false;
        r->steps--;
        u32 b0 = t[pos++];
        if (b0 >= 32 || b0 == 28) {
            if (r->count == CFF_STACK_MAX) return false;
            if (!cff__operand(t, b0, &pos, end, &r->stack[r->count])) return false;
            r->count++;
            continue;
        }
        u32 op = b0;
        if (b0 == 12) {
            if (pos >= end) return false;
            op = 0x100 | t[pos++];
        }
        switch (op) {
        case 10: // callsubr
        case 29: // callgsubr
        {
            if (r->count == 0 || depth >= CFF_CALL_DEPTH_MAX) return false;
            const FontCffIndex *subrs = op == 10 ? r->local : &r->cff->global_subrs;
            f64 index = r->stack[--r->count] + cff__bias(subrs->count);
            u32 s, e;
            // Tested as a floating-point value before the cast, since converting one that is out
            // of range to u32 is undefined.
            if (!(index >= 0 && index < subrs->count) || !cff__object(t, subrs, (u32)index, &s, &e)) return false;
            if (!cff__run(r, s, e, depth + 1)) return false;
            // An endchar inside a subroutine finishes the whole glyph, so every caller up the
            // chain returns at once.
            if (r->ended) return true;
            // The stack is kept, unlike after a drawing operator: arguments may be pushed before a
            // call and used inside it, or the other way round.
            continue;
        }
        // At the outermost level there is nothing to return to, so it counts as damage.
        case 11: return depth > 0; // return
        case 14:                   // endchar
            // Four arguments (five with a width) ask for an accented
            // composite of standard-encoded glyphs, which is not read.
            if (r->count >= 4) return false;
            r->ended = true;
            return true;
        case 19: // hintmask
        case 20: // cntrmask: its arguments are the last vertical stems
            // Stems still on the stack are counted first, as the mask has one bit for each stem,
            // rounded up to bytes: 9 stems take 2. The mask is skipped because its bytes would
            // otherwise run as operators.
            r->hints += r->count / 2;
            r->count = 0;
            if ((u64)pos + (r->hints + 7) / 8 > end) return false;
            pos += (r->hints + 7) / 8;
            continue;
        default:
            if (!cff__path_operator(r, op)) return false;
            r->count = 0;
            continue;
        }
    }
    return false; // every charstring and subroutine ends by an operator
}

static const FontCffIndex *cff__local_subrs(const FontCff *c, u32 glyph) {
    if (!c->fd_subrs) return &c->local_subrs;
    const u8 *t = c->table;
    // One byte for each glyph after the format byte; the glyph number was already checked against
    // the charstring count by the caller.
    if (c->fd_select_format == 0) return &c->fd_subrs[t[c->fd_select + 1 + glyph]];
    // Format 3: the last range starting at or before the glyph, when the
    // glyph lies before the sentinel.
    u32 ranges = cff__u16(t, c->fd_select + 1), lo = 0, hi = ranges;
    u32 base = c->fd_select + 3;
    // The sentinel is not compared with the glyph count on opening, so a glyph beyond it ends up
    // here and gets no outline.
    if (glyph >= cff__u16(t, base + 3 * ranges)) return nullptr;
    // Range lo starts at or before the glyph and hi lies after it, which holds at first because
    // the ranges were checked to ascend from 0. With starts 0, 50 and 120, glyph 60 moves lo to 1,
    // then hi to 2, and range 1 is taken.
    while (hi - lo > 1) {
        u32 mid = (lo + hi) / 2;
        if (cff__u16(t, base + 3 * mid) <= glyph) lo = mid;
        else hi = mid;
    }
    return &c->fd_subrs[t[base + 3 * lo + 2]];
}

u32 font_cff_outline_records(const FontCff *cff, u32 glyph, FontOutlineVertex **out, Allocator a) {
    *out = nullptr;
    u32 s, e;
    if (!cff__object(cff->table, &cff->charstrings, glyph, &s, &e)) return 0;
    const FontCffIndex *local = cff__local_subrs(cff, glyph);
    if (!local) return 0;
    CffRun r = {};
    r.cff = cff;
    r.local = local;
    r.steps = CFF_GLYPH_STEPS;
    r.a = a;
    // A glyph that draws nothing, such as a space, gives 0 just as a damaged one does, and *out
    // stays null for both.
    if (!cff__run(&r, s, e, 0) || !r.moved) return 0;
    *out = r.v;
    return r.records;
}
