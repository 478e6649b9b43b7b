// Fixed-width types, the assertion macro and small helpers every module uses.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
typedef float f32;
typedef double f64;
typedef u32 b32;

#define JX_KIB(n) ((u64)(n) << 10)
#define JX_MIB(n) ((u64)(n) << 20)
#define JX_GIB(n) ((u64)(n) << 30)
#define JX_COUNT(a) ((u32)(sizeof(a) / sizeof((a)[0])))

// The trap every failed assertion ends in. int3 rather than __builtin_trap so
// the crash record names a breakpoint, not an illegal instruction.
#define JX_TRAP() __asm__ volatile("int3")

// Misuse by our own code: logs "assert triggered <condition>" at ERROR with
// the source place, then traps into the crash path.
#define JX_ASSERT(cond)                                                        \
    do {                                                                       \
        if (!(cond)) jx_assert_failed(#cond, __FILE__, __LINE__);              \
    } while (0)

// Logs "assert triggered <condition>" and traps. Never returns.
[[noreturn]] void jx_assert_failed(const char *condition, const char *file, u32 line);

inline bool is_power_of_two(u64 v) { return v != 0 && (v & (v - 1)) == 0; }
inline u64 align_up(u64 v, u64 align) { return (v + align - 1) & ~(align - 1); }
inline u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }
inline u64 max_u64(u64 a, u64 b) { return a > b ? a : b; }
inline u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }
inline u32 max_u32(u32 a, u32 b) { return a > b ? a : b; }
inline i64 min_i64(i64 a, i64 b) { return a < b ? a : b; }
inline i64 max_i64(i64 a, i64 b) { return a > b ? a : b; }

// Does nothing: stands wherever an operation slot or hook has nothing to do.
inline void noop(...) {}
