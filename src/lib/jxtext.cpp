/*
 * Turns line-based text documents into binary blobs and back, guided in both directions by the
 * field tables of a TypeDesc. Loading skips the header up to the --- line, checks the body for
 * unclosed quotes, then matches the first word of each line to a field and recurses into structs,
 * arrays, unions and nested assets, placing variable-sized data through a BlobBuilder. The reader
 * carries one peeked line, a tokenizer over the rest of it, a nesting depth and a failed flag that
 * stops the loops. Writing walks the same tables in declaration order, which the reader relies on,
 * and picks float texts by reading them back through the loader's own parser. A failed load
 * returns null, and a failed write cuts the builder back to its earlier length.
 */
#include "lib/jxtext.h"
#include <math.h>
#include <stdio.h>
#include "lib/log.h"
#include "lib/thread_context.h"

static const char JXTEXT_SEPARATORS[] = " \t";
// Number tokens are converted from a 64-byte work buffer: longer ones are cut.
enum { JXTEXT_NUMBER_MAX = 63 };

// ---- tokens ----

i32 str_tokenizer_next_quoted(StrTokenizer *t, String *token) {
    while (t->pos < t->len && (t->text[t->pos] == ' ' || t->text[t->pos] == '\t')) t->pos++;
    if (t->pos >= t->len) return 0;
    char quote = t->text[t->pos];
    // Only a double quote or a backquote opens a quoted token; any other first byte makes an
    // ordinary one. There are no escapes, so the token runs to the next quote of the same kind and
    // the other kind may stand inside it.
    if (quote != '"' && quote != '`') return str_tokenizer_next(t, token);
    u32 begin = t->pos + 1;
    u32 end = begin;
    while (end < t->len && t->text[end] != quote) end++;
    *token = String{t->text + begin, end - begin};
    t->pos = end < t->len ? end + 1 : end;
    // An unclosed quote gives -1 with the token still set to the rest of the text, so callers must
    // test for a result above 0 before using it.
    return end < t->len ? 1 : -1;
}

// The writer closes every quote it opens on the same line, so a quote left
// open means the text was cut short (a copy broken off, a full disk): what
// stands before the cut must not pass for the whole value.
static u32 jxtext__unclosed_quote_from(String text, u32 pos, u32 line_number) {
    // Callers pass one past a newline, which can lie beyond the end of the text; the loop then
    // does not run and the answer is 0, no damage.
    while (pos < text.len) {
        u32 end = pos;
        while (end < text.len && text.value[end] != '\n') end++;
        // Counted before the line is examined: line_number comes in as the number of lines before
        // pos, and the result is the one-based number of the damaged line.
        line_number++;
        StrTokenizer t;
        str_tokenizer_init(&t, String{text.value + pos, end - pos}, JXTEXT_SEPARATORS);
        String token;
        i32 got = 1;
        while (got > 0) got = str_tokenizer_next_quoted(&t, &token);
        if (got < 0) return line_number;
        pos = end + 1;
    }
    return 0;
}

// A prefix test, so a line such as ---- also ends the header.
static bool jxtext__separator_line(String text, u32 pos) {
    return pos + 3 <= text.len && memcmp(text.value + pos, "---", 3) == 0;
}

// Quotes in the header are not checked when a separator exists; without one the whole text is
// treated as body. For the lines type A, --- and name "x the loop stops at the separator with
// line_number 1, the scan starts after it with 2, and the result is 3.
u32 jxtext_unclosed_quote_line(String text) {
    u32 pos = 0, line_number = 0;
    while (pos < text.len && !jxtext__separator_line(text, pos)) {
        while (pos < text.len && text.value[pos] != '\n') pos++;
        pos++;
        line_number++;
    }
    if (pos >= text.len) return jxtext__unclosed_quote_from(text, 0, 0);
    while (pos < text.len && text.value[pos] != '\n') pos++;
    return jxtext__unclosed_quote_from(text, pos + 1, line_number + 1);
}

// The returned String points into work, so it lasts only until the next token is read into the
// same buffer. A line with no token left gives an empty String, which the integer and float
// readers turn into 0.
static String jxtext__number_token(StrTokenizer *t, char *work) {
    String token;
    if (!str_tokenizer_next(t, &token)) return String{work, 0};
    u32 n = min_u32(token.len, JXTEXT_NUMBER_MAX);
    memcpy(work, token.value, n);
    work[n] = 0;
    return String{work, n};
}

static bool jxtext__is_digit(char c) { return c >= '0' && c <= '9'; }
static bool jxtext__is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Leading digits only; unsigned arithmetic wraps instead of overflowing.
static u64 jxtext__leading_digits(String s, u32 from) {
    u64 v = 0;
    for (u32 i = from; i < s.len && jxtext__is_digit(s.value[i]); i++) v = v * 10 + (u64)(s.value[i] - '0');
    return v;
}

// Bytes that are not digits are passed over instead of ending the number: 1,000 gives 1000 here
// but 1 in jxtext__leading_digits. Used for the 64-bit kinds.
static u64 jxtext__every_digit(String s, u32 from) {
    u64 v = 0;
    for (u32 i = from; i < s.len; i++) {
        if (jxtext__is_digit(s.value[i])) v = v * 10 + (u64)(s.value[i] - '0');
    }
    return v;
}

// Returns the index of the first byte after the sign, 0 when there is none. A plus sign is
// accepted and skipped.
static u32 jxtext__skip_sign(String s, bool *negative) {
    *negative = s.len > 0 && s.value[0] == '-';
    return s.len > 0 && (s.value[0] == '-' || s.value[0] == '+') ? 1 : 0;
}

// ---- numbers ----

static const f64 JXTEXT_POW10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Powers of ten up to 1e22 are exact in an f64, so an exponent within 22 of zero costs a single
// rounding. Larger ones go in steps: 25 multiplies by 1e22 and then by 1e3, rounding each time.
static f64 jxtext__scale10(f64 v, i64 exponent) {
    // Stopping at zero or infinity keeps a huge exponent from looping for nothing. The exponent
    // may then still be above 22, which is why the table lookups below check their range again.
    while (exponent > 22 && v != 0 && !isinf(v)) {
        v *= 1e22;
        exponent -= 22;
    }
    while (exponent < -22 && v != 0) {
        v /= 1e22;
        exponent += 22;
    }
    if (exponent > 0 && exponent <= 22) v *= JXTEXT_POW10[exponent];
    if (exponent < 0 && exponent >= -22) v /= JXTEXT_POW10[-exponent];
    return v;
}

// Collects the digits in an integer mantissa with a separate decimal exponent and scales once at
// the end. For 12.5e1 the mantissa is 125, the exponent goes to -1 and back to 0, and the result
// is 125. Reading stops at the first byte that does not fit, and text without digits gives 0.
f64 parse_f64(const char *text, u32 len) {
    // The largest mantissa that may still take a digit: ten times this plus 9 stays below 2^64.
    // One more digit on anything larger could wrap.
    const u64 mantissa_limit = 0x1999999999999998ull;
    u32 i = 0;
    while (i < len && jxtext__is_space(text[i])) i++;
    bool negative = false;
    if (i < len && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    u64 mantissa = 0;
    i64 exponent = 0;
    for (; i < len && jxtext__is_digit(text[i]); i++) {
        // Once the mantissa is full, further integer digits lose their value but still raise the
        // exponent, so the magnitude stays right.
        if (mantissa <= mantissa_limit) mantissa = mantissa * 10 + (u64)(text[i] - '0');
        else exponent++;
    }
    if (i < len && text[i] == '.') {
        for (i++; i < len && jxtext__is_digit(text[i]); i++) {
            // Fraction digits past a full mantissa are dropped without touching the exponent,
            // since they only add precision.
            if (mantissa <= mantissa_limit) {
                mantissa = mantissa * 10 + (u64)(text[i] - '0');
                exponent--;
            }
        }
    }
    if (i < len && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        bool exp_negative = false;
        if (i < len && (text[i] == '-' || text[i] == '+')) exp_negative = text[i++] == '-';
        i64 e = 0;
        for (; i < len && jxtext__is_digit(text[i]); i++) {
            // The exponent stops growing at six digits, so a long run of digits cannot overflow
            // it.
            if (e <= 99999) e = e * 10 + (text[i] - '0');
        }
        exponent += exp_negative ? -e : e;
    }
    f64 v = jxtext__scale10((f64)mantissa, exponent);
    // The sign is applied last, so -0 comes back as negative zero; the writer's bitwise comparison
    // depends on that.
    return negative ? -v : v;
}

// What the reader makes of a float token: the first 63 bytes through parse_f64.
static f64 jxtext__read_float(String token) {
    bool negative;
    u32 at = jxtext__skip_sign(token, &negative);
    // Words such as inf or nan therefore read as 0, which is why the writer spells an infinity as
    // 1e999.
    if (at >= token.len || !(jxtext__is_digit(token.value[at]) || token.value[at] == '.')) return 0;
    // The whole token goes on, sign included, because parse_f64 handles the sign itself.
    return parse_f64(token.value, min_u32(token.len, JXTEXT_NUMBER_MAX));
}

// The index into names is used as a field kind by jxtext__item_field, so the order of the names
// must follow the numbering of the kinds. A null or unknown type gives 0, the same answer as u8.
u32 jxtext_primitive_kind(const TypeDesc *type) {
    static const char *const names[] = {"u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64", "f32", "f64", "b32"};
    for (u32 k = 0; type && k < JX_COUNT(names); k++) {
        if (strcmp(type->name, names[k]) == 0) return k;
    }
    return 0;
}

// ---- lines ----

static String jxtext__raw_line(JxTextReader *r) {
    // The returned line is a view into the document without its line feed or a carriage return
    // before it. Every call counts one line, blank ones included, so line_number fits the
    // messages.
    u32 begin = r->pos;
    u32 end = begin;
    while (end < r->len && r->text[end] != '\n') end++;
    r->pos = end < r->len ? end + 1 : end;
    r->line_number++;
    if (end > begin && r->text[end - 1] == '\r') end--;
    return String{r->text + begin, end - begin};
}

static bool jxtext__blank(String line) {
    for (u32 i = 0; i < line.len; i++) {
        if (!jxtext__is_space(line.value[i])) return false;
    }
    return true;
}

// Looks at the next non-blank line without taking it.
static bool jxtext__peek(JxTextReader *r) {
    // A pending line is handed out again until jxtext__take clears it. That lets a nested record
    // stop at a line it does not own and leave it to the record around it.
    if (r->line_pending) return true;
    while (r->pos < r->len) {
        String line = jxtext__raw_line(r);
        if (!jxtext__blank(line)) {
            r->line = line;
            r->line_pending = 1;
            return true;
        }
    }
    return false;
}

static String jxtext__key(String line) {
    StrTokenizer t;
    str_tokenizer_init(&t, line, JXTEXT_SEPARATORS);
    // Preset to an empty key, so a line without a token does not leave it undefined. This uses its
    // own tokenizer and does not disturb r->rest.
    String key{line.value, 0};
    str_tokenizer_next(&t, &key);
    return key;
}

// Takes the peeked line; `rest` then stands after its key.
static void jxtext__take(JxTextReader *r) {
    r->line_pending = 0;
    // r->line keeps its content after the take, and jxtext__read_field reads the key from it again
    // to choose a union's variant.
    str_tokenizer_init(&r->rest, r->line, JXTEXT_SEPARATORS);
    String key;
    str_tokenizer_next(&r->rest, &key);
}

// Asset references in an array stand on lines of their own without a key, so the tokenizer starts
// at the first byte of the line.
static void jxtext__use_whole_line(JxTextReader *r, String line) {
    r->line = line;
    str_tokenizer_init(&r->rest, line, JXTEXT_SEPARATORS);
}

// What the builder takes from its arena to place `bytes` (at any alignment
// up to a block's) and link them once: a new block only when the newest one
// lacks the room, and the growth of whichever list is full.
static u64 jxtext__arena_need(const BlobBuilder *b, u64 bytes, u64 *block_size) {
    // The block list lives inside the builder until it outgrows that space; blocks is null until
    // then.
    const BlobBlock *blocks = b->blocks ? b->blocks : b->inline_blocks;
    const BlobBlock *last = b->block_count ? &blocks[b->block_count - 1] : nullptr;
    u64 need = 0;
    *block_size = 0;
    // Rounding the used part up to the block alignment assumes the worst placement, and an empty
    // request counts as one byte. These sums must follow the builder's own growth rules: if it
    // took more than is counted here, jxtext__room would let through requests the arena cannot
    // hold.
    if (!last || align_up((u64)last->used, BLOB_BLOCK_ALIGN) + max_u64(bytes, 1) > last->size) {
        // A new block is at least as large as everything placed so far, so the total roughly
        // doubles with each block and their number stays small. The very first one uses
        // first_block_size when the request is below it.
        u64 size = (b->block_count == 0 && bytes < b->first_block_size) ? b->first_block_size
                                                                        : max_u64(bytes, b->logical_size);
        *block_size = align_up(max_u64(size, BLOB_MIN_BLOCK_SIZE), BLOB_BLOCK_ALIGN);
        need += *block_size + BLOB_BLOCK_ALIGN;
        if (b->block_count == b->block_capacity)
            need += sizeof(BlobBlock) * (b->blocks ? 2ull * b->block_capacity : 16) + 16;
    }
    if (b->relocation_count == b->relocation_capacity)
        need += sizeof(u64) * (b->relocation_capacity ? 2ull * b->relocation_capacity : 64) + 16;
    return need;
}

// Input decides how much the builder allocates, so every such allocation is
// checked against what the scratch arena can still take and what signed
// 32-bit offsets can span: a damaged document fails to load instead of
// exhausting memory.
static bool jxtext__room(JxTextReader *r, BlobBuilder *b, u64 bytes, const char *field) {
    // Must be called before each allocation whose size depends on the input. A refusal sets
    // r->failed, which ends the record and item loops and makes the load return null.
    u64 block_size = 0;
    u64 need = jxtext__arena_need(b, bytes, &block_size);
    // The new end is reckoned from the whole new block when one is needed, not just from the bytes
    // asked for, so the limit on offsets holds for the builder's rounded sizes as well.
    u64 end = align_up((u64)b->logical_size, BLOB_BLOCK_ALIGN) + max_u64(block_size, bytes);
    bool fits = end <= 0x7FFFFFFFull && need <= arena_remaining(b->arena);
    // Only the first refusal is logged; later ones follow from it.
    if (!fits && !r->failed) {
        LOG_ERROR("lib", "jxtext: field '%' needs % more than the document may take (line %) — document refused",
                  field, fmt_bytes(bytes), r->line_number);
    }
    if (!fits) r->failed = 1;
    return fits;
}

// ---- values ----

static void jxtext__store_integer(void *value, u32 kind, u64 v) {
    // Keeps the low bytes for the width of the kind, so signed and unsigned share a case: 300 in a
    // u8 becomes 44, and -1, passed as all ones, becomes 0xFF in an i8. Copying with memcpy asks
    // nothing of the alignment of value.
    switch (kind) {
    case FIELD_U8:
    case FIELD_I8: { u8 x = (u8)v; memcpy(value, &x, 1); break; }
    case FIELD_U16:
    case FIELD_I16: { u16 x = (u16)v; memcpy(value, &x, 2); break; }
    case FIELD_U32:
    case FIELD_I32:
    case FIELD_ENUM: { u32 x = (u32)v; memcpy(value, &x, 4); break; }
    default: memcpy(value, &v, 8); break;
    }
}

static void jxtext__store_f32(void *value, String token) {
    f32 v = (f32)jxtext__read_float(token);
    memcpy(value, &v, 4);
}

static void jxtext__parse_text(JxTextReader *r, const FieldDesc *field, StringBlob *out, BlobBuilder *b) {
    String token;
    // A missing, unclosed or empty text leaves the field as the record's memset made it, a zero
    // StringBlob, and takes nothing from the builder.
    if (str_tokenizer_next_quoted(&r->rest, &token) <= 0 || token.len == 0) return;
    if (!jxtext__room(r, b, (u64)token.len + 8, field->name)) return;
    blob_builder_string(b, out, token.value, token.len);
}

static void jxtext__parse_fixed_string(JxTextReader *r, const FieldDesc *field, void *value) {
    String token;
    if (str_tokenizer_next_quoted(&r->rest, &token) <= 0) return;
    // Longer text is cut to what the field holds, without an error. The stored value is a 4-byte
    // length followed by the characters at their own offset.
    u32 len = min_u32(token.len, reflect_fixed_string_max_len(field));
    u32 start = reflect_fixed_string_chars_offset(field);
    memcpy(value, &len, 4);
    // A field with no room past its length word takes neither characters
    // nor a terminator: writing one would land in the next field.
    if (field->capacity == 0 && (u64)start + len >= field->size) return;
    char *chars = (char *)value + start;
    memcpy(chars, token.value, len);
    chars[len] = 0;
}

static void jxtext__parse_enum(JxTextReader *r, const FieldDesc *field, void *value) {
    String name;
    if (!str_tokenizer_next(&r->rest, &name)) return;
    const EnumDesc *e = field->enum_desc;
    for (u32 i = 0; e && i < e->count; i++) {
        // The token is a view without a terminator, so the lengths are compared before the bytes;
        // otherwise a name that merely begins with the token would match.
        if (strlen(e->entries[i].name) == name.len && memcmp(e->entries[i].name, name.value, name.len) == 0) {
            jxtext__store_integer(value, FIELD_ENUM, (u64)e->entries[i].value);
            return;
        }
    }
    // A value with no matching name is read as a number: -3 gives 3, is negated by wrapping, and
    // stores 0xFFFFFFFD. An unknown word has no leading digits and stores 0.
    char work[JXTEXT_NUMBER_MAX + 1];
    u32 n = min_u32(name.len, JXTEXT_NUMBER_MAX);
    memcpy(work, name.value, n);
    String token{work, n};
    bool negative;
    u32 at = jxtext__skip_sign(token, &negative);
    u64 v = jxtext__leading_digits(token, at);
    jxtext__store_integer(value, FIELD_ENUM, negative ? 0 - v : v);
}

// The text is a quoted path followed either by a type name or by two numbers, the element size and
// the type hash. With neither, only the path is set.
static void jxtext__parse_asset_ref(JxTextReader *r, const FieldDesc *field, BlobAssetRef *ref, BlobBuilder *b) {
    jxtext__parse_text(r, field, &ref->path, b);
    char work[JXTEXT_NUMBER_MAX + 1];
    String token = jxtext__number_token(&r->rest, work);
    if (token.len == 0) return;
    char first = token.value[0];
    // A letter or underscore marks a type name, since the numeric form starts with a digit.
    if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_') {
        // The written name is not compared: the field's own type decides.
        if (field->type) {
            ref->type_size = field->type->size;
            ref->typehash = reflect_typehash(field->type->name);
        } else if (token.len == 2 && memcmp(token.value, "u8", 2) == 0) {
            ref->type_size = 1;
            ref->typehash = reflect_typehash("u8");
        }
        return;
    }
    // The first number must be converted before the second token is read, because both use the
    // same work buffer.
    ref->type_size = (u32)jxtext__leading_digits(token, 0);
    String second = jxtext__number_token(&r->rest, work);
    ref->typehash = (u32)jxtext__leading_digits(second, 0);
}

// Reads one value from the rest of the current line and stores it at value. Missing tokens give
// zero for numbers and vector components, and tokens left over are ignored. The record around it
// is already zeroed, so kinds that store nothing leave zero.
void jxtext_parse_value(JxTextReader *r, const FieldDesc *field, void *value, BlobBuilder *b) {
    char work[JXTEXT_NUMBER_MAX + 1];
    u32 kind = field->kind;
    switch (kind) {
    case FIELD_U8:
    case FIELD_U16:
    case FIELD_U32: {
        String token = jxtext__number_token(&r->rest, work);
        // Reading stops at the first byte that is not a digit, unlike the 64-bit case below: 12x3
        // gives 12 here and 123 there.
        jxtext__store_integer(value, kind, jxtext__leading_digits(token, 0));
        break;
    }
    case FIELD_U64:
    case FIELD_ENTITY_REF: {
        String token = jxtext__number_token(&r->rest, work);
        jxtext__store_integer(value, kind, jxtext__every_digit(token, 0));
        break;
    }
    case FIELD_I8:
    case FIELD_I16:
    case FIELD_I32:
    case FIELD_I64: {
        String token = jxtext__number_token(&r->rest, work);
        bool negative;
        u32 at = jxtext__skip_sign(token, &negative);
        u64 v = kind == FIELD_I64 ? jxtext__every_digit(token, at) : jxtext__leading_digits(token, at);
        // Negating by unsigned subtraction wraps to the two's complement pattern, so the most
        // negative value of a kind is stored without signed overflow.
        jxtext__store_integer(value, kind, negative ? 0 - v : v);
        break;
    }
    case FIELD_F32: jxtext__store_f32(value, jxtext__number_token(&r->rest, work)); break;
    case FIELD_F64: {
        f64 v = jxtext__read_float(jxtext__number_token(&r->rest, work));
        memcpy(value, &v, 8);
        break;
    }
    case FIELD_BOOL: {
        String token = jxtext__number_token(&r->rest, work);
        // Only the exact word true sets the flag; 1 or True reads as false.
        u32 v = token.len == 4 && memcmp(token.value, "true", 4) == 0;
        memcpy(value, &v, 4);
        break;
    }
    case FIELD_VEC2:
    case FIELD_VEC3:
    case FIELD_VEC4:
        // The component count comes from the kind, 2 for FIELD_VEC2 up to 4 for FIELD_VEC4, so
        // these three kinds must stay consecutive.
        for (u32 i = 0; i < kind - FIELD_VEC2 + 2; i++) {
            jxtext__store_f32((u8 *)value + 4 * i, jxtext__number_token(&r->rest, work));
        }
        break;
    case FIELD_TEXT: jxtext__parse_text(r, field, (StringBlob *)value, b); break;
    case FIELD_FIXED_STRING: jxtext__parse_fixed_string(r, field, value); break;
    case FIELD_ENUM: jxtext__parse_enum(r, field, value); break;
    case FIELD_ASSET_REF: jxtext__parse_asset_ref(r, field, (BlobAssetRef *)value, b); break;
    default: break; // mat4, headers, handles, none: not read
    }
}

// ---- records ----

static bool jxtext__scope_has(const JxTextScope *scope, String key) {
    // Walks outward through all records being read, so a key can end several nested records in
    // turn until the one that owns it takes the line.
    for (; scope; scope = scope->parent) {
        for (u64 i = 0; i < scope->type->field_count; i++) {
            if (reflect_field_has_name(&scope->type->fields[i], key)) return true;
        }
    }
    return false;
}

// Searching starts at the caller's cursor, not at the first field, which enforces declaration
// order. Kinds without a text form are passed over, so a line cannot select them.
static i64 jxtext__find_field(const TypeDesc *type, u64 from, String key) {
    for (u64 i = from; i < type->field_count; i++) {
        const FieldDesc *f = &type->fields[i];
        if (f->kind == FIELD_ASSET_HEADER || f->kind == FIELD_HANDLE || f->kind == FIELD_NONE) continue;
        if (reflect_field_has_name(f, key)) return (i64)i;
    }
    return -1;
}

// Fields the writer may leave out of a record: never written, or written
// only when set (asset references, nested assets).
static bool jxtext__writer_may_skip(const FieldDesc *f) {
    // Must agree with the skips in jxtext_write_fields and jxtext_write_field. If the writer began
    // to omit another kind and this did not know it, an array element ending without that field
    // would be refused as out of order.
    if (f->derived) return true;
    switch (f->kind) {
    case FIELD_ASSET_HEADER:
    case FIELD_HANDLE:
    case FIELD_NONE:
    case FIELD_ASSET_REF: return true;
    case FIELD_STRUCT: return f->reference != 0;
    case FIELD_UNION: return !f->variants || f->variants->count == 0;
    default: return false;
    }
}

static bool jxtext__only_skippable_from(const TypeDesc *type, u64 from) {
    // With from at the end of the fields nothing is left to check and the answer is true: the
    // element is complete.
    for (u64 i = from; i < type->field_count; i++) {
        if (!jxtext__writer_may_skip(&type->fields[i])) return false;
    }
    return true;
}

static void jxtext__read_field(JxTextReader *r, const TypeDesc *type, const FieldDesc *f, u8 *record,
                               const JxTextScope *scope, BlobBuilder *b, b32 *error);

// One item of an array of values: the array's name and enum, the item's kind
// (26 meaning the element type's primitive kind).
static FieldDesc jxtext__item_field(const FieldDesc *f, u32 item_size) {
    // Scalar items have no FieldDesc of their own, so one is made up to let jxtext_parse_value and
    // jxtext_write_value serve them. The name is the array's, which is what messages then show.
    FieldDesc item{};
    item.name = f->name;
    item.kind = f->element_kind == FIELD_NONE ? jxtext_primitive_kind(f->type) : f->element_kind;
    item.size = item_size;
    item.type = f->type;
    item.enum_desc = f->enum_desc;
    item.blob_string = item.kind == FIELD_TEXT;
    return item;
}

// Items of an array (kind 17) or inline array (kind 18), already allocated.
static void jxtext__read_items(JxTextReader *r, const FieldDesc *f, u8 *items, u32 count, u32 item_size,
                               const JxTextScope *scope, BlobBuilder *b, b32 *error) {
    // Three layouts: asset references stand one to a line, records follow as keyed lines, and
    // plain values share the line with the count. jxtext__write_items must produce the same three.
    const TypeDesc *type = f->type;
    if (f->element_kind == FIELD_ASSET_REF) {
        for (u32 i = 0; i < count && r->pos < r->len && !r->failed;) {
            String line = jxtext__raw_line(r);
            if (line.len == 0) continue;
            jxtext__use_whole_line(r, line);
            jxtext__parse_asset_ref(r, f, (BlobAssetRef *)(items + (u64)i * item_size), b);
            i++;
        }
        return;
    }
    if (type->field_count > 0 && f->element_kind != FIELD_TEXT) {
        for (u32 i = 0; i < count && !*error && !r->failed; i++) {
            // All elements but the last are told that another follows. In those, a return to an
            // earlier field means the next element; in the last it is an ordering error. If the
            // text ends early, the remaining elements are still zeroed by their own call.
            jxtext_parse_struct(r, type, items + (u64)i * item_size, scope, b, i + 1 < count, error);
        }
        return;
    }
    FieldDesc item = jxtext__item_field(f, item_size);
    JX_ASSERT(reflect_kind_size(item.kind) <= item_size || item.kind == FIELD_FIXED_STRING);
    // The values come one after another from the rest of the count's line, so a line with fewer
    // values than its count leaves zeros in the later items.
    for (u32 i = 0; i < count && !r->failed; i++) jxtext_parse_value(r, &item, items + (u64)i * item_size, b);
}

// The count token: leading digits, kept in 64 bits so a huge claim is seen as such.
static u64 jxtext__count(JxTextReader *r) {
    char work[JXTEXT_NUMBER_MAX + 1];
    String token = jxtext__number_token(&r->rest, work);
    u64 count = 0;
    // Accumulation stops once the value passes 32 bits, so it cannot wrap to a small, plausible
    // count however many digits the token has.
    for (u32 i = 0; i < token.len && jxtext__is_digit(token.value[i]) && count <= 0xFFFFFFFFull; i++) {
        count = count * 10 + (u64)(token.value[i] - '0');
    }
    return count;
}

static void jxtext__read_array(JxTextReader *r, const TypeDesc *owner, const FieldDesc *f, BlobPtr *field,
                               const JxTextScope *scope, BlobBuilder *b, b32 *error) {
    u64 count = jxtext__count(r);
    if (count == 0) return;
    // Every element the writer makes takes at least one byte after the count,
    // so a count beyond that is damage, not data.
    u64 after = (u64)(r->rest.text + r->rest.pos - r->text);
    // For example, a document of 100 bytes whose count token ends at offset 90 may claim at most
    // 100 - 90 + 1 = 11 items. Checked before anything is allocated.
    if (count > (u64)r->len - after + 1) {
        LOG_ERROR("lib", "jxtext: array '%' in struct '%' claims % items, more than the document holds (line %)",
                  f->name, owner->name, count, r->line_number);
        *error = 1;
        return;
    }
    u32 item_size = blob_array_element_size(f);
    u32 align = f->element_kind == FIELD_ASSET_REF ? (u32)alignof(BlobAssetRef) : max_u32(f->type->alignment, 1);
    JX_ASSERT(item_size > 0);
    // The product is taken in 64 bits; the limit on count above keeps it from wrapping.
    if (!jxtext__room(r, b, count * item_size, f->name)) return;
    // The items are placed before they are read, and reading them can allocate more from the same
    // builder. The pointer stays in use throughout, so blocks already handed out must not move.
    u8 *items = (u8 *)blob_builder_array(b, field, (u32)count, item_size, align, blob_array_element_typehash(f));
    jxtext__read_items(r, f, items, (u32)count, item_size, scope, b, error);
}

static void jxtext__read_inline_array(JxTextReader *r, const FieldDesc *f, u8 *value, const JxTextScope *scope,
                                      BlobBuilder *b, b32 *error) {
    u32 count = (u32)min_u64(jxtext__count(r), f->capacity);
    // An element offset of 0 means the field has no length word and its items start at once;
    // storing a count there would overwrite the first item.
    if (f->element_offset) memcpy(value, &count, 4);
    jxtext__read_items(r, f, value + f->element_offset, count, reflect_inline_item_size(f), scope, b, error);
}

static void jxtext__read_nested_asset(JxTextReader *r, const FieldDesc *f, u8 *value, const JxTextScope *scope,
                                      BlobBuilder *b, b32 *error) {
    const TypeDesc *type = f->type;
    JX_ASSERT(type->size >= sizeof(BlobAssetHeader));
    if (!jxtext__room(r, b, type->size, f->name)) return;
    u32 logical = 0;
    void *nested = blob_builder_alloc(b, type->size, type->alignment, &logical);
    // The field holds a link to the separately placed record, while a struct held by value is
    // parsed straight into the field.
    blob_builder_link(b, value, nested);
    jxtext_parse_struct(r, type, nested, scope, b, 0, error);
    // Filled after parsing, because the size runs from this record's logical position to the
    // builder's present end and so covers everything its fields added.
    blob_asset_header_fill((BlobAssetHeader *)nested, b->logical_size - logical, reflect_typehash(type->name));
}

static void jxtext__read_union(JxTextReader *r, const FieldDesc *f, u8 *value, String key, const JxTextScope *scope,
                               BlobBuilder *b, b32 *error) {
    // A union's line begins with the name of a variant instead of the field's name. The value is
    // read by that variant's description; when no variant matches, the union stays zero.
    for (u32 i = 0; i < f->variants->count; i++) {
        const UnionVariant *v = &f->variants->variants[i];
        if (!v->name || strlen(v->name) != key.len || memcmp(v->name, key.value, key.len) != 0) continue;
        if (v->kind == FIELD_STRUCT && v->type) {
            jxtext_parse_struct(r, v->type, value, scope, b, 0, error);
        } else {
            FieldDesc vf = reflect_variant_field(v);
            jxtext_parse_value(r, &vf, value, b);
        }
        return;
    }
}

static void jxtext__read_field(JxTextReader *r, const TypeDesc *type, const FieldDesc *f, u8 *record,
                               const JxTextScope *scope, BlobBuilder *b, b32 *error) {
    u8 *value = record + f->offset;
    switch (f->kind) {
    case FIELD_STRUCT:
        // A struct without a type cannot be descended into; it drops to jxtext_parse_value, which
        // stores nothing for that kind.
        if (!f->type) break;
        if (f->reference) jxtext__read_nested_asset(r, f, value, scope, b, error);
        else jxtext_parse_struct(r, f->type, value, scope, b, 0, error);
        return;
    case FIELD_UNION: jxtext__read_union(r, f, value, jxtext__key(r->line), scope, b, error); return;
    case FIELD_ARRAY:
        if (f->type) jxtext__read_array(r, type, f, (BlobPtr *)value, scope, b, error);
        return;
    case FIELD_INLINE_ARRAY:
        if (f->type) jxtext__read_inline_array(r, f, value, scope, b, error);
        return;
    default: break;
    }
    jxtext_parse_value(r, f, value, b);
}

// Reads lines into one record until a line belongs elsewhere, the text ends or an error is set.
// The line that ends it stays pending for the caller. Returns how many lines this record took
// itself, without those taken by records nested in it.
u32 jxtext_parse_struct(JxTextReader *r, const TypeDesc *type, void *record, const JxTextScope *enclosing,
                        BlobBuilder *b, b32 stop_after_last, b32 *error) {
    // Done before any check, so omitted fields read as zero and the record has defined content
    // even when the nesting is refused.
    memset(record, 0, type->size);
    if (r->depth >= BLOB_MAX_DEPTH) {
        LOG_ERROR("lib", "jxtext: records in struct '%' nest deeper than % levels (line %)", type->name,
                  BLOB_MAX_DEPTH, r->line_number);
        *error = 1;
        return 0;
    }
    r->depth++;
    // The scope lives on the stack and links to the enclosing one, so it is valid only while the
    // nested calls run.
    JxTextScope scope{enclosing, type};
    u64 cursor = 0;
    u32 consumed = 0;
    while (!*error && !r->failed && jxtext__peek(r)) {
        String key = jxtext__key(r->line);
        // The record's own remaining fields come before the enclosing ones, so a name found in
        // both goes to the innermost record that can still take it.
        i64 index = jxtext__find_field(type, cursor, key);
        if (index < 0) {
            // The key is a field of a record further out, so this one is finished and the line
            // waits for its owner.
            if (jxtext__scope_has(enclosing, key)) break;
            // Take fields a, b and an asset reference c, and the lines a, b, a. After b the cursor
            // is 2, the second a is known but behind it, and only c remains, which may be omitted:
            // inside an array the next element starts here. Were c a plain number, the same lines
            // would be refused. A key unknown here raises no error and simply ends the record.
            bool known = false;
            for (u64 i = 0; i < type->field_count && !known; i++) known = reflect_field_has_name(&type->fields[i], key);
            // An array element whose remaining fields the writer left out
            // ends where the next element begins again at an earlier field.
            if (known && !(stop_after_last && jxtext__only_skippable_from(type, cursor))) {
                LOG_ERROR("lib",
                          "jxtext: field '%' in struct '%' is out of declaration order — .jxt field order must match "
                          "the struct definition (fields may be omitted, but present fields must stay in declared "
                          "order).",
                          key, type->name);
                *error = 1;
            }
            break;
        }
        jxtext__take(r);
        consumed++;
        jxtext__read_field(r, type, &type->fields[index], (u8 *)record, &scope, b, error);
        // Moving past the field just read also means a field cannot occur twice in one record.
        cursor = (u64)index + 1;
        // An element that has taken its last declared field ends without looking at the next line.
        if (stop_after_last && cursor == type->field_count) break;
    }
    r->depth--;
    return consumed;
}

// Reads header lines up to the separator and then the whole body into record. Only the version is
// picked out, and only when the caller asks for it. A text that ends before a separator gives
// false with neither failed nor a line set.
bool jxtext_parse_header(JxTextReader *r, const TypeDesc *root, void *record, u32 *out_version, BlobBuilder *b) {
    memset(record, 0, root->size);
    for (;;) {
        if (!jxtext__peek(r)) return false;
        jxtext__take(r);
        if (r->line.len >= 3 && memcmp(r->line.value, "---", 3) == 0) break;
        String key = jxtext__key(r->line);
        if (out_version && key.len == 7 && memcmp(key.value, "version", 7) == 0) {
            String value;
            if (str_tokenizer_next(&r->rest, &value)) *out_version = (u32)jxtext__leading_digits(value, 0);
        }
    }
    // The whole body is checked before a field is read, because the value readers treat an
    // unclosed quote like a missing value and would let a cut document pass. The separator has
    // just been taken, so pos stands at the first body line and line_number counts the lines
    // before it.
    u32 damaged = jxtext__unclosed_quote_from(String{r->text, r->len}, r->pos, r->line_number);
    if (damaged) {
        r->failed = 1;
        r->failed_line = damaged;
        r->failed_reason = JXTEXT_UNCLOSED_QUOTE;
        return false;
    }
    b32 error = 0;
    jxtext_parse_struct(r, root, record, nullptr, b, 0, &error);
    return !error && !r->failed;
}

void *jxtext_load(String text, const TypeDesc *root, u32 *out_size, Allocator a) {
    JxTextFailure failure;
    void *out = jxtext_load_described(text, root, out_size, a, &failure);
    // Only failures that carry a line are reported here, which are the unclosed quotes; the
    // refusals found while reading fields have logged themselves.
    if (!out && failure.line) {
        LOG_WARN("lib", "jxtext: a % document cannot be read (line %: %)", root->name, failure.line,
                 (const char *)failure.reason);
    }
    return out;
}

void jxtext_failure_text(const JxTextFailure *f, const char *otherwise, char *out, u32 size) {
    if (f->line) format_buf(out, size, "line %: %", f->line, f->reason);
    else cstr_copy(out, otherwise, size);
}

void *jxtext_load_described(String text, const TypeDesc *root, u32 *out_size, Allocator a, JxTextFailure *failure) {
    JX_ASSERT(failure);
    *failure = JxTextFailure{0, ""};
    JX_ASSERT(root && root->size >= sizeof(BlobAssetHeader));
    // The finished blob starts with the root record and its header is filled in place, so the
    // header must be the first field at offset 0.
    JX_ASSERT(root->field_count > 0 && root->fields[0].kind == FIELD_ASSET_HEADER && root->fields[0].offset == 0);
    if (out_size) *out_size = 0;
    if (root->alignment > BLOB_BLOCK_ALIGN) {
        JX_FATAL("assert triggered: blob builder: alignment % exceeds the block alignment %", root->alignment,
                 BLOB_BLOCK_ALIGN);
    }
    // The builder works in the scratch arena the caller's result does not live in.
    Arena *scratch = tctx_scratch(&a);
    BlobBuilder b;
    blob_builder_begin(&b, scratch, 0);
    JxTextReader r{};
    r.text = text.value;
    // A null text is read as an empty one and fails for lack of a separator.
    r.len = text.value ? text.len : 0;
    void *record = blob_builder_alloc(&b, root->size, root->alignment);
    if (!jxtext_parse_header(&r, root, record, nullptr, &b)) {
        // The reason is passed on only together with a line; otherwise the caller keeps the empty
        // failure set above.
        if (r.failed_line) *failure = JxTextFailure{r.failed_line, r.failed_reason};
        blob_builder_end(&b);
        return nullptr;
    }
    u32 size = blob_builder_size(&b);
    // The size is known only after parsing, and the header must be filled before the blocks are
    // copied into the result.
    blob_asset_header_fill((BlobAssetHeader *)record, size, reflect_typehash(root->name));
    void *out = alloc_bytes(a, size, max_u32(16, root->alignment), 1);
    blob_builder_finish_into(&b, out);
    // When the result came from the builder's own arena it lies past the
    // blocks, and rewinding would take it too.
    if (allocator_as_arena(&a) != scratch) blob_builder_end(&b);
    if (out_size) *out_size = size;
    return out;
}

// ---- writing ----

bool jxtext_text_writable(const char *bytes, u32 len) {
    bool double_quote = false, backquote = false;
    for (u32 i = 0; i < len; i++) {
        // A value has to stay on its line, and without escapes a text holding both kinds of quote
        // could not be enclosed by either.
        if (bytes[i] == '\n') return false;
        double_quote |= bytes[i] == '"';
        backquote |= bytes[i] == '`';
    }
    return !(double_quote && backquote);
}

bool sb_append_quoted(StringBuilder *sb, const char *bytes, u32 len) {
    if (!jxtext_text_writable(bytes, len)) return false;
    // The backquote is used only when the text itself has a double quote. Nothing has been
    // appended when the text is refused above.
    char quote = memchr(bytes, '"', len) ? '`' : '"';
    sb_append_char(sb, quote);
    sb_append_bytes(sb, bytes, len);
    sb_append_char(sb, quote);
    return true;
}

void sb_append_indent(StringBuilder *sb, u32 depth) {
    for (u32 i = 0; i < depth; i++) sb_append_bytes(sb, "  ", 2);
}

// Writes x with n decimals by scaling to an integer and placing the point among its digits. The
// buffer needs room for the larger of 20 and n + 1 digits, plus a sign, the point and the
// terminator. Returns 0, with out untouched, when the scaled value does not fit a u64.
u32 jxtext_format_fixed(f64 x, u32 n, char *out) {
    // Adding a half before the conversion cuts the fraction off rounds to the nearest integer.
    f64 scaled = jxtext__scale10(fabs(x), n) + 0.5;
    // Written as a negated comparison so that NaN is turned away too; converting such values to
    // u64 would be undefined.
    if (!(scaled < 18446744073709551616.0)) return 0; // no text: see the callers' exponent form
    char digits[24];
    u32 count = format_u64((u64)scaled, digits);
    u32 len = 0;
    if (signbit(x)) out[len++] = '-';
    // At least one integer digit: pad with zeros in front up to n + 1 digits.
    u32 total = max_u32(count, n + 1);
    // For 0.05 with two decimals the digits are just 5, total is 3, zeros 2 and int_digits 1,
    // which gives 0.05.
    u32 zeros = total - count;
    u32 int_digits = total - n;
    for (u32 i = 0; i < total; i++) {
        if (i == int_digits) out[len++] = '.';
        out[len++] = i < zeros ? '0' : digits[i - zeros];
    }
    // With no decimals the loop ends before it reaches the point, so it is added here: 3 becomes
    // 3. with a trailing point.
    if (n == 0) out[len++] = '.';
    out[len] = 0;
    return len;
}

static bool jxtext__same_f32(const char *text, u32 len, f32 v) {
    f32 back = (f32)jxtext__read_float(String{text, len});
    // Compares bits, not values, so 0 and -0 count as different and the sign of a zero survives a
    // round trip.
    return memcmp(&back, &v, 4) == 0;
}

static bool jxtext__same_f64(const char *text, u32 len, f64 v) {
    f64 back = jxtext__read_float(String{text, len});
    return memcmp(&back, &v, 8) == 0;
}

enum { JXTEXT_FLOAT_TEXT = JXTEXT_NUMBER_MAX + 1, JXTEXT_MAX_DECIMALS = 400 };

static bool jxtext__reads_back(const char *text, u32 len, f64 x, bool is_f32) {
    return is_f32 ? jxtext__same_f32(text, len, (f32)x) : jxtext__same_f64(text, len, x);
}

static f64 jxtext__read_back_error(const char *text, u32 len, f64 x, bool is_f32) {
    f64 back = jxtext__read_float(String{text, len});
    if (is_f32) back = (f32)back;
    f64 error = fabs(back - x);
    // A NaN difference is turned into infinity, so such a candidate cannot look closer than
    // another.
    return error == error ? error : INFINITY;
}

// The fixed-decimal texts first: n from 6 to 9 (f32) or 17 (f64, while
// 10^n |x| stays below 1.8e19), then more decimals while the text stays
// short enough for the reader, then the exponent form for magnitudes the
// fixed form cannot carry. The first text that reads back wins. When none
// does, the last of the usual fixed texts (9 or at most 17 decimals) stays,
// unless a later text reads back strictly closer; without a usual text, the
// closest one. Returns its length in `out`.
static u32 jxtext__float_text(f64 x, bool is_f32, char *out) {
    if (isinf(x)) {
        // Both texts overflow to the matching infinity in jxtext__scale10 when they are read.
        const char *text = x < 0 ? "-1e999" : "1e999";
        u32 len = (u32)strlen(text);
        memcpy(out, text, len + 1);
        return len;
    }
    char work[JXTEXT_MAX_DECIMALS + 32];
    u32 best = 0;
    f64 best_error = INFINITY;
    // Keeps a text that did not read back exactly. The first one is taken whatever its error, a
    // usual one replaces what came before, and any other must be strictly closer.
    auto consider = [&](u32 len, bool usual) {
        f64 error = jxtext__read_back_error(work, len, x, is_f32);
        if (best && !usual && !(error < best_error)) return;
        memcpy(out, work, len + 1);
        best = len;
        best_error = error;
    };
    u32 usual_last = is_f32 ? 9 : 17;
    // As an f32, 0.1 is settled at once by 0.100000. 1e-10 gives only zeros up to nine decimals
    // and is settled by the tenth. 1e30 does not fit the fixed form at all, so the loop breaks at
    // n = 6 and the exponent form takes over.
    for (u32 n = 6; n < JXTEXT_MAX_DECIMALS; n++) {
        bool guarded = n > usual_last || (!is_f32 && n > 6);
        if (guarded && !(jxtext__scale10(fabs(x), n) < 1.8e19)) break;
        u32 len = jxtext_format_fixed(x, n, work);
        if (len == 0 || len > JXTEXT_NUMBER_MAX) break; // more decimals only get longer
        if (jxtext__reads_back(work, len, x, is_f32)) {
            memcpy(out, work, len + 1);
            return len;
        }
        consider(len, n <= usual_last);
    }
    // Up to 9 significant digits for f32 and 17 for f64, enough to tell any two values apart under
    // exact rounding. The reader can round more than once while scaling, so even these may miss,
    // and the closest text is kept.
    for (u32 p = 0; p <= (is_f32 ? 8u : 16u); p++) {
        u32 len = (u32)snprintf(work, sizeof work, "%.*e", (int)p, x);
        if (len > JXTEXT_NUMBER_MAX) continue;
        if (jxtext__reads_back(work, len, x, is_f32)) {
            memcpy(out, work, len + 1);
            return len;
        }
        consider(len, false);
    }
    return best;
}

static bool jxtext__append_float(StringBuilder *sb, f64 v, bool is_f32) {
    // The reader has no text for NaN, so it is refused before anything is appended.
    if (isnan(v)) return false;
    char text[JXTEXT_FLOAT_TEXT];
    u32 len = jxtext__float_text(v, is_f32, text);
    sb_append_bytes(sb, text, len);
    return true;
}

bool sb_append_f32_roundtrip(StringBuilder *sb, f32 v) { return jxtext__append_float(sb, v, true); }
bool sb_append_f64_roundtrip(StringBuilder *sb, f64 v) { return jxtext__append_float(sb, v, false); }

// Returns false in every case, so callers can pass its result straight on as their own.
static bool jxtext__refuse_value(const FieldDesc *f, const char *what) {
    LOG_ERROR("lib", "jxtext: field '%' holds % that jxtext cannot hold — document not written", f->name ? f->name : "",
              what);
    return false;
}

static bool jxtext__write_text(StringBuilder *sb, const FieldDesc *f, String text) {
    // Quotes are written even around an empty text, so the tokens after it, such as an asset's
    // type, keep their place on the line.
    if (!sb_append_quoted(sb, text.value, text.len)) {
        return jxtext__refuse_value(f, "a text with both quote kinds or a line break");
    }
    return true;
}

static bool jxtext__write_floats(StringBuilder *sb, const FieldDesc *f, const void *value, u32 count) {
    for (u32 i = 0; i < count; i++) {
        f32 v;
        memcpy(&v, (const u8 *)value + 4 * i, 4);
        if (i) sb_append_char(sb, ' ');
        if (!sb_append_f32_roundtrip(sb, v)) return jxtext__refuse_value(f, "a NaN");
    }
    return true;
}

static bool jxtext__write_asset_ref(StringBuilder *sb, const FieldDesc *f, const BlobAssetRef *ref) {
    if (!jxtext__write_text(sb, f, blob_string_get(&ref->path))) return false;
    sb_append_char(sb, ' ');
    // The mirror of jxtext__parse_asset_ref: a known type is written by name, a plain byte asset
    // as u8, and anything else as size and hash.
    if (f->type) sb_append_cstr(sb, f->type->name);
    else if (ref->type_size == 1) sb_append_cstr(sb, "u8");
    else sb_format(sb, "% %", ref->type_size, ref->typehash);
    return true;
}

// Appends only the value, without the field's name or a line break, in the form jxtext_parse_value
// reads. On false some text may already be appended; jxtext_write cuts it off.
bool jxtext_write_value(StringBuilder *sb, const FieldDesc *f, const void *value) {
    switch (f->kind) {
    case FIELD_U8:
    case FIELD_U16:
    case FIELD_U32:
    case FIELD_U64:
    case FIELD_ENTITY_REF: sb_append_u64(sb, reflect_load_integer(value, f->kind)); return true;
    case FIELD_I8:
    case FIELD_I16:
    case FIELD_I32:
    case FIELD_I64: sb_format(sb, "%", (long long)reflect_load_integer(value, f->kind)); return true;
    case FIELD_F32: return jxtext__write_floats(sb, f, value, 1);
    case FIELD_F64: {
        f64 v;
        memcpy(&v, value, 8);
        return sb_append_f64_roundtrip(sb, v) || jxtext__refuse_value(f, "a NaN");
    }
    case FIELD_BOOL: sb_append_cstr(sb, reflect_load_integer(value, FIELD_U32) ? "true" : "false"); return true;
    case FIELD_VEC2:
    case FIELD_VEC3:
    case FIELD_VEC4: return jxtext__write_floats(sb, f, value, f->kind - FIELD_VEC2 + 2);
    case FIELD_TEXT: return jxtext__write_text(sb, f, blob_string_get((const StringBlob *)value));
    case FIELD_FIXED_STRING: {
        // The stored length is limited to the field's capacity, so a damaged length word cannot
        // make the writer read into the next field.
        u32 len = min_u32((u32)reflect_load_integer(value, FIELD_U32), reflect_fixed_string_max_len(f));
        const char *chars = (const char *)value + reflect_fixed_string_chars_offset(f);
        return jxtext__write_text(sb, f, String{chars, len});
    }
    case FIELD_ENUM: reflect_print_enum(sb, value, f); return true;
    case FIELD_ASSET_REF: return jxtext__write_asset_ref(sb, f, (const BlobAssetRef *)value);
    default: return true;
    }
}

static bool jxtext__write_items(StringBuilder *sb, const FieldDesc *f, const u8 *items, u32 count, u32 item_size,
                                u32 depth) {
    const TypeDesc *type = f->type;
    if (f->element_kind == FIELD_ASSET_REF) {
        sb_append_char(sb, '\n');
        for (u32 i = 0; i < count; i++) {
            // Leaves a blank line between elements, which the reader steps over.
            if (i) sb_append_char(sb, '\n');
            sb_append_indent(sb, depth + 1);
            if (!jxtext__write_asset_ref(sb, f, (const BlobAssetRef *)(items + (u64)i * item_size))) return false;
            sb_append_char(sb, '\n');
        }
        return true;
    }
    if (type->field_count > 0 && f->element_kind != FIELD_TEXT) {
        sb_append_char(sb, '\n');
        for (u32 i = 0; i < count; i++) {
            if (i) sb_append_char(sb, '\n');
            if (!jxtext_write_fields(sb, type, items + (u64)i * item_size, depth + 1)) return false;
        }
        return true;
    }
    FieldDesc item = jxtext__item_field(f, item_size);
    for (u32 i = 0; i < count; i++) {
        // Plain values follow the count on the same line, each after a space, because the reader
        // takes them all from the rest of that line.
        sb_append_char(sb, ' ');
        if (!jxtext_write_value(sb, &item, items + (u64)i * item_size)) return false;
    }
    sb_append_char(sb, '\n');
    return true;
}

static bool jxtext__write_array(StringBuilder *sb, const FieldDesc *f, const BlobPtr *p, u32 depth) {
    if (p->size == 0) {
        // The zero count is still written, since an array is not among the fields
        // jxtext__writer_may_skip allows to be missing.
        sb_append_cstr(sb, " 0\n");
        return true;
    }
    const char *type_name = f->element_kind == FIELD_ASSET_REF ? "BlobAssetRef" : f->type->name;
    u32 count = 0;
    const u8 *items = (const u8 *)blob_ptr_items(p, type_name, blob_array_element_size(f), &count);
    sb_append_char(sb, ' ');
    sb_append_u32(sb, count);
    return jxtext__write_items(sb, f, items, count, p->type_size, depth);
}

static bool jxtext__write_inline_array(StringBuilder *sb, const FieldDesc *f, const u8 *value, u32 depth) {
    u32 count = f->capacity;
    // With a length word the stored count is used but held to the capacity; without one every slot
    // is written.
    if (f->element_offset) count = min_u32(count, (u32)reflect_load_integer(value, FIELD_U32));
    sb_append_char(sb, ' ');
    sb_append_u32(sb, count);
    if (count == 0) {
        sb_append_char(sb, '\n');
        return true;
    }
    return jxtext__write_items(sb, f, value + f->element_offset, count, reflect_inline_item_size(f), depth);
}

bool jxtext_write_union(StringBuilder *sb, const FieldDesc *f, const void *value, u32 depth, i64 tag) {
    const UnionVariant *v = reflect_union_variant(f, tag);
    // A tag that selects no variant writes nothing and is no error; the reader then leaves the
    // union zero.
    if (!v) return true;
    sb_append_indent(sb, depth);
    // The variant's name stands where other fields have their own, and jxtext__read_union finds
    // the variant by it.
    sb_append_cstr(sb, v->name);
    if (v->kind == FIELD_STRUCT && v->type) {
        sb_append_char(sb, '\n');
        return jxtext_write_fields(sb, v->type, value, depth + 1);
    }
    FieldDesc vf = reflect_variant_field(v);
    sb_append_char(sb, ' ');
    if (!jxtext_write_value(sb, &vf, value)) return false;
    sb_append_char(sb, '\n');
    return true;
}

bool jxtext_write_field(StringBuilder *sb, const FieldDesc *f, const void *value, u32 depth, i64 last_enum) {
    const u8 *at = (const u8 *)value;
    switch (f->kind) {
    case FIELD_ASSET_HEADER:
    case FIELD_HANDLE:
    case FIELD_NONE: return true;
    case FIELD_ASSET_REF:
        // An empty reference is left out entirely, and the reader's zeroed record stands for it.
        if (((const BlobAssetRef *)value)->path.len == 0) return true;
        break;
    case FIELD_UNION: return jxtext_write_union(sb, f, value, depth, last_enum);
    default: break;
    }
    i32 nested_offset = 0;
    if (f->kind == FIELD_STRUCT && f->reference) {
        memcpy(&nested_offset, value, 4);
        // A zero offset means that no nested asset is linked, so the field is left out.
        if (nested_offset == 0) return true;
    }
    sb_append_indent(sb, depth);
    sb_append_cstr(sb, f->name);
    if (f->kind == FIELD_STRUCT && f->type) {
        sb_append_char(sb, '\n');
        // The offset counts from the field's own address, so it is added to at and not to the
        // start of the record.
        return jxtext_write_fields(sb, f->type, f->reference ? at + nested_offset : at, depth + 1);
    }
    if (f->kind == FIELD_ARRAY && f->type) return jxtext__write_array(sb, f, (const BlobPtr *)value, depth);
    if (f->kind == FIELD_INLINE_ARRAY && f->type) return jxtext__write_inline_array(sb, f, at, depth);
    sb_append_char(sb, ' ');
    if (!jxtext_write_value(sb, f, value)) return false;
    sb_append_char(sb, '\n');
    return true;
}

bool jxtext_write_fields(StringBuilder *sb, const TypeDesc *type, const void *record, u32 depth) {
    i64 last_enum = -1;
    for (u64 i = 0; i < type->field_count; i++) {
        const FieldDesc *f = &type->fields[i];
        const u8 *value = (const u8 *)record + f->offset;
        // The enum read most recently serves as the tag of a union after it, so a union's enum
        // must be declared before it with no other enum between. This comes before the derived
        // check because an enum that is not written can still be the tag. With no enum so far the
        // tag is -1.
        if (f->kind == FIELD_ENUM) last_enum = (i64)reflect_load_integer(value, FIELD_ENUM);
        if (f->derived) continue;
        if (!jxtext_write_field(sb, f, value, depth, last_enum)) return false;
    }
    return true;
}

bool jxtext_write(StringBuilder *sb, const TypeDesc *root, const void *record, u32 version) {
    u64 start = sb->len;
    sb_format(sb, "type %\nversion %\n---\n", root->name, version);
    bool ok = jxtext_write_fields(sb, root, record, 0);
    // A fixed buffer that filled up has cut the document.
    if (ok && !sb->allocator && sb->len + 1 >= sb->capacity) {
        // Only a builder without an allocator can fill up like this; a full buffer counts as cut
        // even if the text happened to fit exactly.
        LOG_ERROR("lib", "jxtext: the '%' document does not fit its % buffer — document not written", root->name,
                  fmt_bytes(sb->capacity));
        ok = false;
    }
    if (!ok) {
        // Anything appended by this call is dropped and the terminator put back, so text already
        // in the builder is kept and no partial document remains.
        sb->len = start;
        if (sb->capacity) sb->buf[start] = 0;
    }
    return ok;
}
