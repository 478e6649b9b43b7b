/*
 * Checks the `%` formatter and the StringBuilder built around it, mostly with tables of inputs and
 * the exact text expected. Single expansions run through expand(), which surrounds the call with
 * guard values and returns text, length and truncation flag together; one() is the short form for
 * a lone argument. The builder tests cover both kinds of storage: a caller's fixed buffer, which
 * truncates and reports -1, and an allocator-backed one, which grows. The printer for reflected
 * values is a setting that outlives a call, so tests install it through PrinterScope, which clears
 * it again at the end of the scope.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <string>
#include <thread>
#include <vector>
#include "lib/string_builder.h"
#include "support/test_util.h"

namespace {

// Owns an arena for one test. Whatever is allocated through alloc() is released with it at the end
// of the scope, so no string or builder buffer taken from it may be used later.
struct LocalArena {
    Arena *arena = ARENA_CREATE(JX_MIB(64), JX_KIB(64));
    ~LocalArena() { arena_destroy(arena); }
    Allocator alloc() const { return allocator_arena(arena); }
};

struct Expansion {
    std::string text;
    u32 returned;
    b32 cut;
};

// The buffer is one byte longer than the size passed on, and that last '#' must survive. The size
// has to be at least 1: with 0 nothing is written, so the terminator check would fail.
// TruncationIsFlagged calls the formatter directly for that case.
Expansion expand(const char *msg, std::vector<FormatArg> args, u32 size = 512) {
    std::vector<char> buf(size + 1, '#');
    FormatArgs fa = {args.data(), (u8)args.size()};
    // Neither 0 nor 1, so a flag that the formatter forgot to write shows up in the comparisons.
    b32 cut = 7;
    u32 n = format_to_buffer(buf.data(), size, msg, args.empty() ? nullptr : &fa, &cut);
    EXPECT_EQ(buf[n], '\0') << msg << ": the output is terminated right after the text";
    EXPECT_EQ(buf[size], '#') << msg << ": nothing is written past the size";
    return {std::string(buf.data(), n), n, cut};
}

std::string one(FormatArg arg) { return expand("%", {arg}).text; }

// Month, day, hour and minute have one digit and the seconds are 0, so every two-digit part shows
// its zero padding.
const DateTime kMarch7 = {2025, 3, 7, 9, 5, 0};

} // namespace

TEST(Format, Floats) {
    struct Case { FormatArg arg; const char *expected; };
    // fmt_arg rounds to at most two decimals and drops trailing zeros, while fmt_float keeps
    // exactly the decimals asked for: 2.5 gives "2.5" by the first and "2.500" with three. Halves
    // round away from zero, so 0.25 becomes "0.3". A value below zero keeps its sign even when it
    // rounds to nothing (-0.004 gives "-0"), but negative zero prints as "0".
    const Case cases[] = {
        {fmt_arg(3.14159), "3.14"},
        {fmt_arg(2.5), "2.5"},
        {fmt_arg(2.001), "2"},
        {fmt_arg(1e-9), "0"},
        {fmt_arg(3.0), "3"},
        {fmt_arg(-1.5), "-1.5"},
        {fmt_arg(-0.004), "-0"},
        {fmt_arg(-0.0), "0"},
        {fmt_arg(1.5f), "1.5"},
        {fmt_arg(1e19), "10000000000000000000"},
        {fmt_arg(9007199254740992.0), "9007199254740992"},
        {fmt_arg(NAN), "nan"},
        {fmt_arg(INFINITY), "inf"},
        {fmt_arg(-INFINITY), "-inf"},
        {fmt_float(2.5, 3), "2.500"},
        {fmt_float(3.0, 3), "3.000"},
        {fmt_float(3.0, 0), "3"},
        {fmt_float(2.7, 0), "3"},
        {fmt_float(0.25, 1), "0.3"},
        {fmt_float(-2.0, 1), "-2.0"},
        // Too big for two decimals inside 9e18: one decimal, then zero fill.
        {fmt_float(1e17, 2), "100000000000000000.00"},
        {fmt_float(1e19, 2), "10000000000000000000.00"},
        // Decimals are capped at 17.
        {fmt_float(0.5, 30), "0.50000000000000000"},
    };
    for (const Case &c : cases) {
        f64 v;
        // Takes the number back out of the argument's raw bytes, just for the failure message.
        memcpy(&v, &c.arg.value, 8);
        EXPECT_EQ(one(c.arg), c.expected) << "value " << v << " precision " << (int)c.arg.precision;
    }
    char out[64];
    EXPECT_EQ(format_f64(2.6, out, -3, 1), 1u) << "negative decimals mean none";
    EXPECT_STREQ(out, "3");
}

TEST(Format, IntegersHexAndCharacters) {
    struct Case { FormatArg arg; std::string expected; };
    // Widths are minimums: 1234 with width 2 keeps all its digits. The hex width stops at 48, so
    // asking for 200 gives 47 zeros and the digit. INT64_MIN is here because its magnitude does
    // not fit in a signed 64-bit integer, so plain negation would overflow.
    const Case cases[] = {
        {fmt_arg(-42), "-42"},
        {fmt_arg((long long)INT64_MIN), "-9223372036854775808"},
        {fmt_arg(0u), "0"},
        {fmt_arg((unsigned long long)UINT64_MAX), "18446744073709551615"},
        {fmt_arg(true), "1"},
        {fmt_unsigned(7, 3), "007"},
        {fmt_unsigned(1234, 2), "1234"},
        {fmt_hex(255), "ff"},
        {fmt_hex(255, 4), "00ff"},
        {fmt_hex(0), "0"},
        {fmt_hex(0xDEADBEEFCAFEF00Dull), "deadbeefcafef00d"},
        {fmt_hex(1, 200), std::string(47, '0') + "1"},
        {fmt_arg('x'), "x"},
    };
    for (const Case &c : cases) EXPECT_EQ(one(c.arg), c.expected);

    char out[8];
    memset(out, '#', sizeof out);
    // Padded to five digits the number is "00007"; with room for three, the front is kept and the
    // 7 itself is lost. The '#' behind shows that no terminator was added.
    EXPECT_EQ(format_u64_padded(out, 3, 7, 5), 3u);
    EXPECT_EQ(std::string(out, 4), "000#") << "bounded by the size, not terminated";
    EXPECT_EQ(format_u64_padded(out, 8, 123, 0), 3u);
    EXPECT_EQ(format_u64(90210, out), 5u);
    EXPECT_STREQ(out, "90210");
}

TEST(Format, ByteSizes) {
    struct Case { u64 bytes; const char *expected; };
    // The unit is chosen before rounding: 1048575 is still below one MB, so it is shown in KB and
    // rounds up to "1024 KB". GB is the largest unit seen here, which is why 5120 of them stay GB.
    const Case cases[] = {
        {0, "0 B"},
        {1000, "1000 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {65536, "64 KB"},
        {1048575, "1024 KB"},
        {JX_MIB(1), "1 MB"},
        {1153434, "1.1 MB"},
        {JX_GIB(1) + JX_MIB(512), "1.5 GB"},
        {JX_GIB(5120), "5120 GB"},
    };
    for (const Case &c : cases) EXPECT_EQ(one(fmt_bytes(c.bytes)), c.expected) << c.bytes;
}

TEST(Format, Dates) {
    struct Case { DateTime when; const char *pattern; const char *expected; };
    // Only whole tokens are replaced and the rest is copied as it stands, so "yyy" and a single
    // "M" pass through. "MMM" is read from the left as "MM" plus a literal M, giving "03M". Case
    // separates MM, the month, from mm, the minutes. Four digits are a minimum for the year: 99 is
    // padded and 12345 is kept whole.
    const Case cases[] = {
        {kMarch7, "yyyy-MM-dd_HH-mm-ss", "2025-03-07_09-05-00"},
        {kMarch7, "HH:mm:ss M", "09:05:00 M"},
        {kMarch7, "yyy dd", "yyy 07"},
        {kMarch7, "d/M/y", "d/M/y"},
        {kMarch7, "MMM", "03M"},
        {kMarch7, "", ""},
        {{99, 12, 31, 23, 59, 59}, "yyyy", "0099"},
        {{12345, 1, 1, 0, 0, 0}, "yyyy", "12345"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(one(fmt_date(c.when, c.pattern)), c.expected) << c.pattern;
        char out[64];
        EXPECT_EQ(format_datetime(c.when, c.pattern, out, sizeof out), strlen(c.expected)) << c.pattern;
        EXPECT_STREQ(out, c.expected) << c.pattern;
    }
    char out[8];
    // The full date needs ten characters; a buffer of 8 holds seven and the terminator, and the
    // length returned is what was written, not what was needed.
    EXPECT_EQ(format_datetime(kMarch7, "yyyy-MM-dd", out, sizeof out), 7u);
    EXPECT_STREQ(out, "2025-03");
    EXPECT_EQ(format_datetime(kMarch7, nullptr, out, sizeof out), 0u);
    EXPECT_EQ(format_datetime(kMarch7, "yyyy", out, 0), 0u);
    EXPECT_EQ(one(fmt_date(kMarch7, nullptr)), "");
}

TEST(Format, PlaceholdersHaveNoEscape) {
    std::string long_text(300, 'L');
    // Has no terminator, so the case below passes only if the given length of 3 is what ends the
    // reading.
    const char unterminated[] = {'a', 'b', 'c', 'd'};
    struct Case { const char *msg; std::vector<FormatArg> args; std::string expected; };
    // Placeholders take the arguments in order, and one with no argument left stays a plain '%'.
    // That is why "%%" with a single "x" gives "x%" and not an escaped percent sign.
    const Case cases[] = {
        {"a%b%c", {fmt_arg(7)}, "a7b%c"},
        {"%%", {fmt_arg("x")}, "x%"},
        {"100%", {}, "100%"},
        {"% and %", {fmt_arg((const char *)nullptr), fmt_sized(nullptr, 5)}, "(null) and (null)"},
        {"[%]", {fmt_sized(unterminated, 3)}, "[abc]"},
        {"<%>", {fmt_arg(str(""))}, "<>"},
        {"%:%", {fmt_arg("file.cpp"), fmt_arg(120u)}, "file.cpp:120"},
        // Text arguments are copied whole, never cut at the number work area.
        {"(%)", {fmt_arg(long_text.c_str())}, "(" + long_text + ")"},
        {"(%)", {fmt_arg(String{long_text.c_str(), 200})}, "(" + long_text.substr(0, 200) + ")"},
    };
    for (const Case &c : cases) {
        Expansion e = expand(c.msg, c.args);
        EXPECT_EQ(e.text, c.expected) << c.msg;
        EXPECT_EQ(e.returned, c.expected.size()) << c.msg;
        EXPECT_EQ(e.cut, 0u) << c.msg;
    }
    char buf[16];
    EXPECT_EQ(format_to_buffer_unchecked(buf, sizeof buf, "n=%", nullptr), 3u) << "null arguments";
    EXPECT_STREQ(buf, "n=%");
}

TEST(Format, TruncationIsFlagged) {
    std::string long_text(300, 'L');
    struct Case { const char *msg; std::vector<FormatArg> args; u32 size; std::string expected; b32 cut; };
    // Sizes include the terminator: "hello" fits in 6 and is cut to "hell" in 5. In the "ab%" case
    // the text fills the buffer before the placeholder is reached, so the flag is set although the
    // argument is empty.
    const Case cases[] = {
        {"hello", {}, 1, "", 1},
        {"", {}, 1, "", 0},
        {"hello", {}, 6, "hello", 0},
        {"hello", {}, 5, "hell", 1},
        {"ab%", {fmt_arg("")}, 3, "ab", 1},
        {"%", {fmt_arg("abcdef")}, 4, "abc", 1},
        {"%", {fmt_arg("abc")}, 4, "abc", 0},
        {"x%", {fmt_arg(12345)}, 4, "x12", 1},
        {"%", {fmt_arg(long_text.c_str())}, 100, long_text.substr(0, 99), 1},
        {"%", {fmt_date(kMarch7, "yyyy-MM-dd")}, 5, "2025", 1},
        {"%", {fmt_date(kMarch7, "yyyy")}, 5, "2025", 0},
        {"%", {fmt_bytes(1536)}, 4, "1.5", 1},
    };
    for (const Case &c : cases) {
        Expansion e = expand(c.msg, c.args, c.size);
        EXPECT_EQ(e.text, c.expected) << c.msg << " size " << c.size;
        EXPECT_EQ(e.cut, c.cut) << c.msg << " size " << c.size;
    }
    char buf[4] = {'#', '#', '#', '#'};
    b32 cut = 7;
    EXPECT_EQ(format_to_buffer(buf, 0, "x", nullptr, &cut), 0u);
    EXPECT_EQ(buf[0], '#') << "size 0 writes nothing";
    EXPECT_EQ(format_to_buffer(nullptr, 4, "x", nullptr, &cut), 0u);
    EXPECT_EQ(format_to_buffer(buf, 4, nullptr, nullptr, &cut), 0u);
    // After the three refused calls the flag has gone from 7 to 0: a refusal is not reported as
    // truncation.
    EXPECT_EQ(cut, 0u);
}

TEST(Format, AllocHoldsTheWholeExpansion) {
    LocalArena arena;
    std::string big(10000, 'b');
    String out = format_string(arena.alloc(), "<%|%>", big.c_str(), 42);
    // The five extra characters are "<", "|", "42" and ">"; the terminator checked below is not
    // part of the length.
    EXPECT_EQ(out.len, big.size() + 5);
    EXPECT_EQ(std::string(out.value, out.len), "<" + big + "|42>");
    EXPECT_EQ(out.value[out.len], '\0');
    EXPECT_EQ((uintptr_t)out.value % 16, 0u);

    String plain = format_string(arena.alloc(), "no placeholders");
    EXPECT_EQ(std::string(plain.value, plain.len), "no placeholders");
}

namespace {

// Formats again while an outer expansion is still running, so the formatter has to work when it is
// entered from its own printer.
u32 print_pair(char *out, u32 size, const void *value, const TypeDesc *) {
    return format_buf(out, size, "Vec2Pair { n: % }", *(const u32 *)value);
}

// Produces 3000 characters whatever the value is, to push a growing builder past a small first
// guess.
u32 print_wide(char *out, u32 size, const void *, const TypeDesc *) {
    std::string text(3000, 'w');
    return format_buf(out, size, "%", text.c_str());
}

struct PrinterScope {
    explicit PrinterScope(u32 (*p)(char *, u32, const void *, const TypeDesc *)) { format_set_value_printer(p); }
    // Resets to no printer, not to the previous one, so these scopes are not meant to be nested.
    ~PrinterScope() { format_set_value_printer(nullptr); }
};

} // namespace

TEST(Format, ReflectedValuesGoThroughThePrinter) {
    u32 n = 3;
    // Has to come before the scope below, which installs a printer for the rest of the test.
    EXPECT_EQ(one(fmt_value(&n, nullptr)), "(value)") << "no printer installed";

    PrinterScope scope(print_pair);
    EXPECT_EQ(expand("v=%;", {fmt_value(&n, nullptr)}).text, "v=Vec2Pair { n: 3 };");
    Expansion small = expand("v=%", {fmt_value(&n, nullptr)}, 8);
    EXPECT_EQ(small.text, "v=Vec2P");
    EXPECT_EQ(small.cut, 1u);
}

TEST(StringBuilder, FixedBufferTruncates) {
    char buf[8];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    EXPECT_EQ(sb_length(&sb), 0u);
    EXPECT_STREQ(sb_buffer(&sb), "");
    EXPECT_EQ(sb_append_cstr(&sb, "ab"), 0);
    // Seven characters fit beside the terminator and two are taken, so five of the ten digits go
    // in. The call returns -1 but keeps that partial text.
    EXPECT_EQ(sb_append_bytes(&sb, "0123456789", 10), -1);
    EXPECT_EQ(sb_length(&sb), 7u);
    EXPECT_STREQ(buf, "ab01234");
    // A zero character adds nothing and succeeds even in a full builder, as do null bytes further
    // down, whatever length is given with them.
    EXPECT_EQ(sb_append_char(&sb, 0), 0);
    EXPECT_EQ(sb_append_char(&sb, 'x'), -1);
    EXPECT_EQ(sb_append_space(&sb), -1);
    EXPECT_EQ(sb_append_bytes(&sb, nullptr, 5), 0);
    EXPECT_STREQ(buf, "ab01234");

    sb_init(&sb, buf, sizeof buf);
    sb_append_cstr(&sb, "abc");
    EXPECT_EQ(sb_append_u64(&sb, 123456789), -1);
    EXPECT_STREQ(buf, "abc1234");

    // A builder with no storage refuses appends with -1 instead of writing through the null
    // pointer.
    StringBuilder none;
    sb_init(&none, nullptr, 0);
    EXPECT_EQ(sb_append_cstr(&none, "x"), -1);
    EXPECT_EQ(sb_format(&none, "x"), -1);
    EXPECT_EQ(sb_length(&none), 0u);
}

TEST(StringBuilder, GrowingBufferDoublesFrom64) {
    LocalArena arena;
    Allocator a = arena.alloc();
    StringBuilder sb;
    sb_create(&sb, 0, &a);
    EXPECT_EQ(sb_buffer(&sb), nullptr);
    EXPECT_EQ(sb.capacity, 0u);
    EXPECT_EQ(sb_append_char(&sb, 'x'), 0);
    EXPECT_EQ(sb.capacity, 64u);
    std::string hundred(100, 'h');
    // 101 characters and the terminator need 102 bytes, so 64 doubles once to 128.
    EXPECT_EQ(sb_append_cstr(&sb, hundred.c_str()), 0);
    EXPECT_EQ(sb.capacity, 128u);
    sb_reserve(&sb, 600);
    EXPECT_EQ(sb.capacity, 1024u) << "doubled until it covers the need";
    EXPECT_EQ(std::string(sb_buffer(&sb)), "x" + hundred);

    StringBuilder sized;
    sb_create(&sized, 10, &a);
    EXPECT_EQ(sized.capacity, 10u);
    EXPECT_STREQ(sb_buffer(&sized), "");
    // Ten digits and the terminator need 11 bytes, so 10 doubles to 20; the next twenty digits
    // bring the need to 31 and the capacity to 40. Doubling starts from the size given, not from
    // 64.
    EXPECT_EQ(sb_append_u32(&sized, 4000000000u), 0);
    EXPECT_EQ(sb_append_u64(&sized, 18446744073709551615ull), 0);
    EXPECT_EQ(sized.capacity, 40u);
    EXPECT_STREQ(sb_buffer(&sized), "400000000018446744073709551615");
}

TEST(StringBuilder, Floats) {
    struct Case { f64 v; u32 decimals; const char *expected; };
    // The decimals are an upper limit here and trailing zeros are dropped: 2.0 with two gives "2",
    // unlike fmt_float.
    const Case cases[] = {
        {1.5, 2, "1.5"},   {2.0, 2, "2"},      {0.05, 2, "0.05"},    {-1.25, 1, "-1.3"},
        {0, 0, "0"},       {-0.0, 2, "0"},     {123.456, 0, "123"},  {0.001, 2, "0"},
        {-0.001, 2, "-0"}, {10.0625, 4, "10.0625"}, {NAN, 2, "nan"}, {INFINITY, 1, "inf"},
        {-INFINITY, 1, "-inf"},
    };
    LocalArena arena;
    Allocator a = arena.alloc();
    for (const Case &c : cases) {
        StringBuilder sb;
        sb_create(&sb, 0, &a);
        EXPECT_EQ(sb_append_float(&sb, c.v, c.decimals), 0);
        EXPECT_STREQ(sb_buffer(&sb), c.expected) << c.v << " at " << c.decimals;
    }
}

TEST(StringBuilder, FormattedAppends) {
    char buf[16];
    StringBuilder fixed;
    sb_init(&fixed, buf, sizeof buf);
    EXPECT_EQ(sb_format(&fixed, "n=%", 42), 0);
    // "n=42" and the 15 new characters make 19, but only 15 fit beside the terminator, so "here"
    // is lost.
    EXPECT_EQ(sb_format(&fixed, " %", "truncated here"), -1);
    EXPECT_EQ(sb_length(&fixed), 15u);
    EXPECT_STREQ(buf, "n=42 truncated ");

    // A long date pattern outruns the estimate; a growing builder still
    // keeps the whole expansion.
    LocalArena arena;
    Allocator a = arena.alloc();
    StringBuilder grow;
    sb_create(&grow, 0, &a);
    std::string pattern, expected;
    for (int i = 0; i < 60; i++) {
        pattern += "yyyy.";
        expected += "2025.";
    }
    EXPECT_EQ(sb_format(&grow, "[%]", fmt_date(kMarch7, pattern.c_str())), 0);
    EXPECT_EQ(std::string(sb_buffer(&grow), sb_length(&grow)), "[" + expected + "]");

    PrinterScope scope(print_wide);
    int dummy = 0;
    // Starts the same variable afresh, which is why the length below is 3000 with nothing of the
    // date in front. The old buffer stays with the arena.
    sb_create(&grow, 0, &a);
    EXPECT_EQ(sb_format(&grow, "%", fmt_value(&dummy, nullptr)), 0);
    EXPECT_EQ(sb_length(&grow), 3000u);
}

TEST(StringBuilder, FixedFormattedAppendNeedsNoScratchOnAThreadWithoutContext) {
    // Such a thread has only the small fallback arena; a long argument must
    // still land in a fixed builder that has room for it.
    std::string text(20000, 'x');
    std::vector<char> buf(40000);
    // Starts at a value that is neither success (0) nor truncation (-1), so a worker that never
    // stored its result is noticed.
    i32 result = 1;
    std::thread worker([&] {
        StringBuilder sb;
        sb_init(&sb, buf.data(), buf.size());
        result = sb_format(&sb, "[%]", text.c_str());
    });
    // Joined before the checks, so the result and the buffer are read only after the worker has
    // finished with them.
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(buf.data()), "[" + text + "]");
}

TEST(StringBuilder, CreateWithoutAllocatorStops) {
    std::string err;
    // The assert ends the process, so the call runs in a child; its stderr text comes back in
    // `err`. The expected code follows the shell convention of 128 plus the signal number.
    int rc = run_in_child(
        [](void *) {
            StringBuilder sb;
            sb_create(&sb, 16, nullptr);
        },
        nullptr, &err);
    EXPECT_EQ(rc, 128 + SIGTRAP);
    EXPECT_NE(err.find("assert triggered: sb_create needs an allocator; for a fixed caller-owned buffer use "
                       "sb_init(&sb, buf, cap) instead"),
              std::string::npos)
        << err;
}
