// Marks for records handed through an io_uring ring. The kernel orders the
// submission before its completion, but ThreadSanitizer cannot see that: in
// its builds, what a thread wrote before handing a record over is released
// on the record's address, and acquired by whichever thread takes the
// completion. Elsewhere the marks are empty.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define JX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define JX_THREAD_SANITIZER 1
#endif
#endif

#if defined(JX_THREAD_SANITIZER)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
inline void ring_handoff_release(void *record) { __tsan_release(record); }
inline void ring_handoff_acquire(void *record) { __tsan_acquire(record); }
#else
inline void ring_handoff_release(void *) {}
inline void ring_handoff_acquire(void *) {}
#endif
