// jxtext (".jxt"): the line-based text form of a reflected record. A document
// is a line "type <name>", a line "version <n>", a line "---", then one field
// per line ("name value") in declared order; nested records follow their
// key's line, array elements are blocks separated by an empty line, and text
// is quoted with double quotes, or backquotes when it holds a double quote.
// The reader turns a document into a finished blob of the root type; the
// writer turns such a blob back into the same text.
#pragma once
#include "lib/blob_asset.h"

// One level of records being read; a key that belongs to an enclosing level
// ends the inner ones.
struct JxTextScope {
    const JxTextScope *parent;
    const TypeDesc *type;
};

struct JxTextReader {
    const char *text;
    u32 len;
    u32 pos;         // start of the next unread line
    u32 line_number; // of the current line
    String line;     // the current line, "\r\n" stripped
    b32 line_pending; // `line` was looked at but left for an enclosing level
    StrTokenizer rest; // the current line after its key
    u32 depth;
    b32 failed; // the document asked for more than it can hold (logged), or is damaged
    u32 failed_line;           // the damaged line, when the document is damaged
    const char *failed_reason; // what is wrong with it
};

// Why a document was refused: the line and what is wrong with it. Line 0
// when the refusal has no one line (no "---" line, a field out of order,
// which is logged where it is found).
struct JxTextFailure {
    u32 line;
    const char *reason;
};
#define JXTEXT_UNCLOSED_QUOTE "a quoted value has no closing quote"

// ---- reading ----
// Parses `text` against `root` (whose first field is its BlobAssetHeader) and
// returns the finished blob in a new allocation of `a`, its size in
// `out_size`. Null when the document has no "---" line, a field is out of
// declaration order, or the document is damaged (ERROR logged).
// A quoted value that is never closed on its line means the text was cut
// short: the whole document is refused (WARN with the line), never read up
// to the cut.
void *jxtext_load(String text, const TypeDesc *root, u32 *out_size, Allocator a);
// jxtext_load for a caller that names the file: a damaged document is not
// logged here but described in `failure`, for one line with the file's name.
void *jxtext_load_described(String text, const TypeDesc *root, u32 *out_size, Allocator a, JxTextFailure *failure);
// "line N: <reason>" of a damaged document, else `otherwise`.
void jxtext_failure_text(const JxTextFailure *f, const char *otherwise, char *out, u32 size);
// The line (1-based) of the first quoted value that is never closed, in the
// body of a document (after its "---" line; all of it when it has none);
// 0 when every quote closes. Readers that take values from a document's
// lines themselves refuse such a document as jxtext_load does.
u32 jxtext_unclosed_quote_line(String text);
// Header lines up to "---", then the body. True when the body parsed without error.
bool jxtext_parse_header(JxTextReader *r, const TypeDesc *root, void *record, u32 *out_version, BlobBuilder *b);
// Reads the lines of one record at `record`; returns the lines it consumed.
// `stop_after_last`: return as soon as the type's last field was read.
u32 jxtext_parse_struct(JxTextReader *r, const TypeDesc *type, void *record, const JxTextScope *enclosing,
                        BlobBuilder *b, b32 stop_after_last, b32 *error);
// One value of a non-record kind from the rest of the current line.
void jxtext_parse_value(JxTextReader *r, const FieldDesc *field, void *value, BlobBuilder *b);
// Next token; a token beginning with '"' or '`' runs to the next same quote
// (quotes excluded). 0 at the end; -1 for a quote that is never closed (the
// token then holds what follows it: a value cut short).
i32 str_tokenizer_next_quoted(StrTokenizer *t, String *token);
// Field kind of a built-in primitive type (u8 ... b32); 0 for any other type.
u32 jxtext_primitive_kind(const TypeDesc *type);
// Decimal text to a double: sign, digits, fraction, exponent; 0 for anything else.
f64 parse_f64(const char *text, u32 len);

// ---- writing ----
// Appends the whole document for the finished blob record `root`. False
// (logged, `sb` back to its old length) when a value cannot be written so
// that it reads back: a text holding both quote kinds or a line break, or a NaN.
bool jxtext_write(StringBuilder *sb, const TypeDesc *root, const void *record, u32 version);
bool jxtext_write_fields(StringBuilder *sb, const TypeDesc *type, const void *record, u32 depth);
bool jxtext_write_field(StringBuilder *sb, const FieldDesc *field, const void *value, u32 depth, i64 last_enum);
bool jxtext_write_union(StringBuilder *sb, const FieldDesc *field, const void *value, u32 depth, i64 tag);
bool jxtext_write_value(StringBuilder *sb, const FieldDesc *field, const void *value);
// Shortest fixed-decimal text (6 decimals at least) that reads back to the
// same bits; tiny and huge magnitudes fall back to more decimals or an
// exponent. False for NaN, which no text reads back as.
bool sb_append_f32_roundtrip(StringBuilder *sb, f32 v);
bool sb_append_f64_roundtrip(StringBuilder *sb, f64 v);
// |x| * 10^n rounded, with exactly n decimals and "-" for a negative sign;
// `out` must hold n + 24 bytes. Returns the length.
u32 jxtext_format_fixed(f64 x, u32 n, char *out);
void sb_append_indent(StringBuilder *sb, u32 depth);
// Quoted text; false (nothing appended) when no quoting reads it back.
bool sb_append_quoted(StringBuilder *sb, const char *bytes, u32 len);
// Whether a text survives a write and a read: not both quote kinds, no line break.
bool jxtext_text_writable(const char *bytes, u32 len);
