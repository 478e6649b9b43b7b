// The hub's file threads: a queue of work in the order it was handed over
// and the thread that runs it, one for the user's work and one for the
// periodic looks, and the references that let a piece of work
// outlive the frame that gave it up.
#include "hub/backend/hub_file_work.h"

#include <atomic>
#include <new>
#include <string.h>

#include "lib/log.h"
#include "lib/strings.h"
#include "os/os_files.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_sync.h"

struct HubFileWork {
    HubFileWorkFn run;
    HubFileWork *next;
    u64 block_size; // the whole allocation, this header included
    // A periodic look runs once the user's work handed over before it has
    // run (`after` of that queue's count), so it sees what that work saved.
    u64 after;
    b32 look;
    // FILE_WORK_OWNED while the owner holds it, FILE_WORK_QUEUED from being
    // handed over until it has run; the block goes when both are gone.
    std::atomic<u32> state;
    // the work's bytes follow, 16-aligned
};

enum : u32 { FILE_WORK_OWNED = 1, FILE_WORK_QUEUED = 2 };

static constexpr u64 HUB_FILE_WORK_HEADER = (sizeof(HubFileWork) + 15) & ~(u64)15;

// One queue and the thread that empties it, first come first served.
struct FileWorkQueue {
    OsLock lock = {}; // zero-filled: ready
    HubFileWork *head = nullptr, *tail = nullptr;
    OsSemaphore *wake = nullptr;
    OsThread *thread = nullptr;
    b32 started = 0;
    const char *name;
    // Work handed over and work run, so a wait knows when all before it ran.
    std::atomic<u64> handed{0}, ran{0};
};

// The user's work and the periodic looks have a queue and a thread each:
// a look that walks a slow folder for minutes holds no read, save or start
// the user asked for meanwhile.
static struct {
    FileWorkQueue user{.name = "hub-files"};
    FileWorkQueue looks{.name = "hub-looks"};
    // The user queue's count of work run, as a word a waiting look sleeps on.
    volatile u32 user_ran_word = 0;
} g_file_work;

static FileWorkQueue *file_work__queue_of(const HubFileWork *w) {
    return w->look ? &g_file_work.looks : &g_file_work.user;
}

static void file_work__free(HubFileWork *w) {
    u64 size = w->block_size;
    w->~HubFileWork();
    os_mem_free(w, size);
}

// Drops one of the two holds; the last one frees the block.
static void file_work__drop(HubFileWork *w, u32 hold) {
    u32 before = w->state.fetch_and(~hold, std::memory_order_acq_rel);
    if ((before & ~hold) == 0) file_work__free(w);
}

static void file_work__run(HubFileWork *w) {
    FileWorkQueue *q = file_work__queue_of(w);
    w->run((u8 *)w + HUB_FILE_WORK_HEADER);
    q->ran.fetch_add(1);
    if (q == &g_file_work.user) {
        __atomic_add_fetch(&g_file_work.user_ran_word, 1, __ATOMIC_RELEASE);
        os_wake_address(&g_file_work.user_ran_word);
    }
    file_work__drop(w, FILE_WORK_QUEUED);
}

// A look waits, off the user's thread, for the user's work handed over
// before it.
static void file_work__wait_user_before(const HubFileWork *w) {
    for (;;) {
        u32 seen = __atomic_load_n(&g_file_work.user_ran_word, __ATOMIC_ACQUIRE);
        if (g_file_work.user.ran.load() >= w->after) return;
        os_wait_address(&g_file_work.user_ran_word, seen, 100000);
    }
}

static void file_work__apart_main(void *user) {
    HubFileWork *w = (HubFileWork *)user;
    ThreadContext ctx;
    tctx_helper_begin(&ctx, JX_MIB(16));
    w->run((u8 *)w + HUB_FILE_WORK_HEADER);
    tctx_helper_end(&ctx);
    file_work__drop(w, FILE_WORK_QUEUED);
}

static HubFileWork *file_work__next(FileWorkQueue *q) {
    for (;;) {
        os_semaphore_wait(q->wake);
        os_lock_lock(&q->lock);
        HubFileWork *w = q->head;
        if (w) {
            q->head = w->next;
            if (!q->head) q->tail = nullptr;
        }
        os_lock_unlock(&q->lock);
        if (w) return w;
    }
}

static void file_work__thread_main(void *user) {
    FileWorkQueue *q = (FileWorkQueue *)user;
    ThreadContext ctx;
    tctx_helper_begin(&ctx, JX_MIB(16));
    for (;;) {
        HubFileWork *w = file_work__next(q);
        if (w->look) file_work__wait_user_before(w);
        file_work__run(w);
        tctx_reset_temp_arenas();
    }
}

// With the queue's lock held: its thread, started at its first work.
static bool file_work__thread_locked(FileWorkQueue *q) {
    if (!q->started) {
        q->started = 1;
        q->wake = os_semaphore_create(0);
        if (q->wake) q->thread = os_thread_start(file_work__thread_main, q);
        if (q->thread) os_thread_set_name(q->thread, q->name);
        else LOG_WARN("hub", "no % thread: the hub's file work runs in its frames", q->name);
    }
    return q->thread != nullptr;
}

// Puts the work at the end of its queue (or runs it here without a thread).
static void file_work__queue(HubFileWork *w) {
    FileWorkQueue *q = file_work__queue_of(w);
    if (w->look) w->after = g_file_work.user.handed.load();
    q->handed.fetch_add(1);
    w->state.fetch_or(FILE_WORK_QUEUED, std::memory_order_relaxed);
    os_lock_lock(&q->lock);
    bool queued = file_work__thread_locked(q);
    if (queued) {
        w->next = nullptr;
        if (q->tail) q->tail->next = w;
        else q->head = w;
        q->tail = w;
    }
    os_lock_unlock(&q->lock);
    if (queued) os_semaphore_post(q->wake);
    else file_work__run(w);
}

static HubFileWork *file_work__make(HubFileWorkFn run, const void *bytes, u64 size) {
    JX_ASSERT(run);
    u64 block = HUB_FILE_WORK_HEADER + size;
    HubFileWork *w = (HubFileWork *)os_mem_alloc(block);
    if (!w) {
        LOG_ERROR("hub", "no memory for the hub's file work (% bytes)", block);
        return nullptr;
    }
    new (w) HubFileWork();
    w->run = run;
    w->block_size = block;
    w->state.store(FILE_WORK_OWNED, std::memory_order_relaxed);
    u8 *body = (u8 *)w + HUB_FILE_WORK_HEADER;
    if (bytes) memcpy(body, bytes, size);
    else memset(body, 0, size);
    return w;
}

HubFileWork *hub_file_work_start(HubFileWorkFn run, const void *bytes, u64 size) {
    HubFileWork *w = file_work__make(run, bytes, size);
    if (w) file_work__queue(w);
    return w;
}

HubFileWork *hub_file_look_start(HubFileWorkFn run, const void *bytes, u64 size) {
    HubFileWork *w = file_work__make(run, bytes, size);
    if (!w) return nullptr;
    w->look = 1;
    file_work__queue(w);
    return w;
}

HubFileWork *hub_file_work_start_apart(HubFileWorkFn run, const void *bytes, u64 size, const char *thread_name) {
    HubFileWork *w = file_work__make(run, bytes, size);
    if (!w) return nullptr;
    w->state.fetch_or(FILE_WORK_QUEUED, std::memory_order_relaxed);
    OsThread *thread = os_thread_start(file_work__apart_main, w);
    if (!thread) {
        LOG_ERROR("hub", "no thread for the hub's % work", thread_name);
        file_work__free(w);
        return nullptr;
    }
    os_thread_set_name(thread, thread_name);
    os_thread_release(thread);
    return w;
}

void hub_file_work_again(HubFileWork *w) {
    JX_ASSERT(w && hub_file_work_done(w));
    file_work__queue(w);
}

bool hub_file_work_done(const HubFileWork *w) {
    return !w || !(w->state.load(std::memory_order_acquire) & FILE_WORK_QUEUED);
}

void *hub_file_work_bytes(HubFileWork *w) {
    JX_ASSERT(w);
    return (u8 *)w + HUB_FILE_WORK_HEADER;
}

void hub_file_work_release(HubFileWork *w) {
    if (w) file_work__drop(w, FILE_WORK_OWNED);
}

static bool file_work__wait(bool looks_too, u64 timeout_ms) {
    u64 user = g_file_work.user.handed.load(), looks = looks_too ? g_file_work.looks.handed.load() : 0;
    u64 until = os_now_ns() + timeout_ms * 1000000;
    while (g_file_work.user.ran.load() < user || g_file_work.looks.ran.load() < looks) {
        if (os_now_ns() >= until) return false;
        os_sleep_precise(1000);
    }
    return true;
}

bool hub_file_work_wait_all(u64 timeout_ms) { return file_work__wait(true, timeout_ms); }

bool hub_file_work_wait_user(u64 timeout_ms) { return file_work__wait(false, timeout_ms); }

// ---- saves ----

struct FileSave {
    char path[1024];
    u64 size;
    b32 ok;
    // the bytes follow
};

static void file_save__run(void *bytes) {
    FileSave *s = (FileSave *)bytes;
    const u8 *data = (const u8 *)(s + 1);
    ScratchArena scratch;
    String parent = str_parent_dir(str(s->path), scratch.alloc());
    if (parent.len) os_directory_create(parent.value);
    s->ok = os_keep_aside_if_unreadable(s->path) && os_replace_file(s->path, data, s->size, 0);
    if (!s->ok) LOG_ERROR("hub", "hub: failed to write %", (const char *)s->path);
}

HubFileWork *hub_file_save_start(const char *path, const void *bytes, u64 size) {
    JX_ASSERT(path && (bytes || !size));
    if (strlen(path) >= sizeof FileSave::path) {
        LOG_ERROR("hub", "hub: the path is too long to save: %", path);
        return nullptr;
    }
    u64 block = sizeof(FileSave) + size;
    void *request = os_mem_alloc(block);
    if (!request) return nullptr;
    FileSave *s = (FileSave *)request;
    cstr_copy(s->path, path, sizeof s->path);
    s->size = size;
    if (size) memcpy(s + 1, bytes, size);
    HubFileWork *w = hub_file_work_start(file_save__run, request, block);
    os_mem_free(request, block);
    return w;
}

bool hub_file_save_ok(HubFileWork *save) {
    JX_ASSERT(hub_file_work_done(save));
    return ((FileSave *)hub_file_work_bytes(save))->ok;
}

// ---- program starts ----

enum : u32 { PROGRAM_START_WAITING = 0, PROGRAM_START_RAN = 1, PROGRAM_START_DROPPED = 2 };

// The description's texts are copied after the record and named by their
// offsets in the block (0: none).
struct ProgramStart {
    u32 claim; // PROGRAM_START_*, exchanged by the file thread and the owner
    OsProcess process;
    u32 command_line, working_folder, progress_var;
    b32 detached, capture;
    u32 env_count;
    // u32 name and value offsets per variable, then the texts
};

static u32 *program_start__env(ProgramStart *p) { return (u32 *)(p + 1); }

static void program_start__run(void *bytes) {
    ProgramStart *p = (ProgramStart *)bytes;
    auto text = [&](u32 offset) { return offset ? (const char *)bytes + offset : nullptr; };
    ScratchArena scratch;
    OsEnvPair *env = alloc_array<OsEnvPair>(scratch.alloc(), p->env_count ? p->env_count : 1);
    const u32 *offsets = program_start__env(p);
    for (u32 i = 0; i < p->env_count; i++) env[i] = {text(offsets[2 * i]), text(offsets[2 * i + 1])};
    OsProcessDesc desc = {};
    desc.command_line = text(p->command_line);
    desc.working_folder = text(p->working_folder);
    desc.progress_var = text(p->progress_var);
    desc.env = env;
    desc.env_count = p->env_count;
    desc.detached = p->detached;
    desc.capture = p->capture;
    OsProcess process = os_process_start_ex(&desc);
    p->process = process;
    u32 before = std::atomic_ref<u32>(p->claim).exchange(PROGRAM_START_RAN, std::memory_order_acq_rel);
    if (before != PROGRAM_START_DROPPED) return;
    os_process_kill_tree(&process);
    os_process_close(&process);
}

static u64 program_start__text_size(const char *text) { return text ? strlen(text) + 1 : 0; }

// Copies a text to the block at `*at`; its offset, or 0 for none.
static u32 program_start__put(u8 *block, u64 *at, const char *text) {
    if (!text) return 0;
    u64 n = strlen(text) + 1;
    memcpy(block + *at, text, n);
    u32 offset = (u32)*at;
    *at += n;
    return offset;
}

HubFileWork *hub_program_start(const OsProcessDesc *desc) {
    JX_ASSERT(desc && desc->command_line);
    u64 size = sizeof(ProgramStart) + desc->env_count * 2 * sizeof(u32);
    size += program_start__text_size(desc->command_line) + program_start__text_size(desc->working_folder) +
            program_start__text_size(desc->progress_var);
    for (u32 i = 0; i < desc->env_count; i++)
        size += program_start__text_size(desc->env[i].name) + program_start__text_size(desc->env[i].value);
    u8 *block = (u8 *)os_mem_alloc(size);
    if (!block) return nullptr;
    memset(block, 0, size);
    ProgramStart *p = (ProgramStart *)block;
    p->detached = desc->detached;
    p->capture = desc->capture;
    p->env_count = desc->env_count;
    u64 at = sizeof(ProgramStart) + desc->env_count * 2 * sizeof(u32);
    p->command_line = program_start__put(block, &at, desc->command_line);
    p->working_folder = program_start__put(block, &at, desc->working_folder);
    p->progress_var = program_start__put(block, &at, desc->progress_var);
    u32 *offsets = program_start__env(p);
    for (u32 i = 0; i < desc->env_count; i++) {
        offsets[2 * i] = program_start__put(block, &at, desc->env[i].name);
        offsets[2 * i + 1] = program_start__put(block, &at, desc->env[i].value);
    }
    HubFileWork *w = hub_file_work_start(program_start__run, block, size);
    os_mem_free(block, size);
    return w;
}

OsProcess hub_program_started(HubFileWork *start) {
    JX_ASSERT(hub_file_work_done(start));
    OsProcess process = ((ProgramStart *)hub_file_work_bytes(start))->process;
    hub_file_work_release(start);
    return process;
}

void hub_program_start_drop(HubFileWork *start) {
    if (!start) return;
    ProgramStart *p = (ProgramStart *)hub_file_work_bytes(start);
    u32 before = std::atomic_ref<u32>(p->claim).exchange(PROGRAM_START_DROPPED, std::memory_order_acq_rel);
    if (before == PROGRAM_START_RAN) {
        os_process_kill_tree(&p->process);
        os_process_close(&p->process);
    }
    hub_file_work_release(start);
}
