// Telemetry batches on their way out: closing and validating batch files,
// the spool folder (or the four memory slots), and the one upload in flight.
#include "lib/diagnostics_identity.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/telemetry.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_http.h"


// Shifting makes the layout independent of the machine's byte order: put_le(p, 0x0102, 2) stores
// 02 01. Bits above the given width are dropped.
static void put_le(u8 *p, u64 v, u32 bytes) {
    for (u32 i = 0; i < bytes; i++) p[i] = (u8)(v >> (8 * i));
}

// The cast comes before the shift because a u8 widens only to int, too narrow for the shifts of
// the 8-byte fields.
static u64 get_le(const u8 *p, u32 bytes) {
    u64 v = 0;
    for (u32 i = 0; i < bytes; i++) v |= (u64)p[i] << (8 * i);
    return v;
}

// ---- batches ----

b32 telemetry_batch_begin(TelemetryBatchWriter *w, u8 *buffer, u32 capacity, const TelemetryBatchHeader *h) {
    *w = {};
    w->buffer = buffer;
    w->capacity = capacity;
    if (!buffer || capacity < TELEMETRY_BATCH_HEADER_SIZE) {
        // A writer with no room for the header is marked overflowed, so the close step drops the
        // batch instead of queueing it.
        w->overflow = 1;
        return 0;
    }
    // These offsets are the file format: telemetry_batch_validate reads the fields back from them,
    // and telemetry_spool_batch takes the session from 24 and the start time from 40. Change them
    // together.
    memcpy(buffer, "JXTL", 4);
    put_le(buffer + 4, h->version, 2);
    buffer[6] = h->build_kind;
    buffer[7] = h->second_code;
    put_le(buffer + 8, h->account_id, 8);
    put_le(buffer + 16, h->machine_id, 8);
    put_le(buffer + 24, h->session_id, 8);
    put_le(buffer + 32, h->engine_revision, 8);
    put_le(buffer + 40, h->batch_start_ms, 8);
    // The count is still unknown, so closing the batch patches the two bytes at 48. The two at 50
    // must stay zero to pass validation.
    put_le(buffer + 48, 0, 4); // count and reserved
    w->used = TELEMETRY_BATCH_HEADER_SIZE;
    return 1;
}

// The counter changes before the wake, so a waiter that compares it with the value it read before
// sleeping notices the call even if the wake came too early.
void telemetry_wake_pump(TelemetryClient *client) {
    client->pulse.fetch_add(1, std::memory_order_release);
    os_wake_address((volatile u32 *)&client->pulse);
}

// With the lock held: the open batch joins the closed ones waiting for the
// spool; a disk that has not taken four loses the oldest.
bool telemetry_batch_close_locked(TelemetryClient *client) {
    if (!client->batch_open) return false;
    // Cleared before the checks, so an empty or overflowed batch ends here too, but is not queued
    // and wakes nobody.
    client->batch_open = 0;
    TelemetryBatchWriter *w = &client->writer;
    if (w->record_count == 0 || w->overflow) return false;
    put_le(w->buffer + 48, w->record_count, 2);
    // The queue is a ring whose next free slot is head plus count: with four slots, head 3 and
    // count 2 give (3 + 2) % 4 = 1. When it is full, moving the head on frees the slot written
    // next.
    if (client->closed_count == TELEMETRY_CLOSED_SLOTS) {
        client->closed_head = (client->closed_head + 1) % TELEMETRY_CLOSED_SLOTS;
        client->closed_count--;
        client->closed_lost++;
    }
    TelemetryMemorySlot *slot =
        &client->closed[(client->closed_head + client->closed_count) % TELEMETRY_CLOSED_SLOTS];
    memcpy(slot->buffer, w->buffer, w->used);
    slot->size = w->used;
    client->closed_count++;
    return true;
}

void telemetry_batch_close(TelemetryClient *client) {
    if (!client || !client->enabled) return;
    os_lock_lock(&client->lock);
    bool closed = telemetry_batch_close_locked(client);
    os_lock_unlock(&client->lock);
    if (closed) telemetry_wake_pump(client);
}

// Takes the oldest closed batch into the spool buffer; 0 when none waits.
static u32 telemetry__take_closed(TelemetryClient *client, u32 *lost) {
    // Only the copy happens under the lock; the disk write follows after it. The loss count is
    // zeroed in the same hold, so each loss is reported once.
    os_lock_lock(&client->lock);
    u32 length = 0;
    if (client->closed_count) {
        TelemetryMemorySlot *slot = &client->closed[client->closed_head];
        memcpy(client->spool_buffer, slot->buffer, slot->size);
        length = slot->size;
        client->closed_head = (client->closed_head + 1) % TELEMETRY_CLOSED_SLOTS;
        client->closed_count--;
    }
    *lost = client->closed_lost;
    client->closed_lost = 0;
    os_lock_unlock(&client->lock);
    return length;
}

void telemetry_spool_closed(TelemetryClient *client) {
    if (!client || !client->enabled) return;
    // Drains oldest first until a take returns 0. Every round reuses the one spool_buffer, so two
    // threads must not run this together.
    for (;;) {
        u32 lost = 0;
        u32 length = telemetry__take_closed(client, &lost);
        if (lost) LOG_WARN("lib", "telemetry: % closed batches were dropped: the spool did not take them in time", lost);
        if (!length) return;
        telemetry_spool_batch(client, client->spool_buffer, length);
    }
}

b32 telemetry_batch_validate(const u8 *bytes, u32 length, TelemetryBatchHeader *header, u32 *records_start,
                             u32 *records_length) {
    if (!bytes || length < TELEMETRY_BATCH_HEADER_SIZE || length > TELEMETRY_MAX_BATCH_FILE) return 0;
    if (memcmp(bytes, "JXTL", 4) != 0) return 0;
    TelemetryBatchHeader h = {};
    h.version = (u16)get_le(bytes + 4, 2);
    h.build_kind = bytes[6];
    h.second_code = bytes[7];
    h.account_id = get_le(bytes + 8, 8);
    h.machine_id = get_le(bytes + 16, 8);
    h.session_id = get_le(bytes + 24, 8);
    h.engine_revision = get_le(bytes + 32, 8);
    h.batch_start_ms = get_le(bytes + 40, 8);
    h.record_count = (u16)get_le(bytes + 48, 2);
    h.reserved = (u16)get_le(bytes + 50, 2);
    if (h.version != 1 || h.build_kind > 2) return 0;
    if (h.second_code > 4 || h.reserved != 0) return 0;
    if (h.record_count > TELEMETRY_MAX_RECORDS) return 0;
    u64 pos = TELEMETRY_BATCH_HEADER_SIZE;
    // Checks that each head fits before reading the payload size in it, then that the payload fits
    // before stepping over it. Two records with payloads of 10 and 0 bytes need exactly the
    // header, two record heads and 10 bytes; leftover bytes fail the batch.
    for (u32 i = 0; i < h.record_count; i++) {
        if (pos + TELEMETRY_RECORD_HEAD_SIZE > length) return 0;
        u32 payload = (u32)get_le(bytes + pos + 2, 2);
        if (payload > TELEMETRY_MAX_PAYLOAD) return 0;
        if (pos + TELEMETRY_RECORD_HEAD_SIZE + payload > length) return 0;
        pos += TELEMETRY_RECORD_HEAD_SIZE + payload;
    }
    if (pos != length) return 0;
    if (header) *header = h;
    if (records_start) *records_start = TELEMETRY_BATCH_HEADER_SIZE;
    if (records_length) *records_length = length - TELEMETRY_BATCH_HEADER_SIZE;
    return 1;
}

// ---- the spool folder ----

void telemetry_dirs(const char *data_root, Allocator a, char **spool, char **sent) {
    *spool = (char *)format_string(a, "%/telemetry/spool", data_root).value;
    *sent = (char *)format_string(a, "%/telemetry/sent", data_root).value;
}

// The decimal digits at the start of `text` (none read as 0).
static u64 leading_number(const char *text) {
    u64 v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++) v = v * 10 + (u64)(*p - '0');
    return v;
}

// Byte order, which is batch start order for our names. Spools are small.
static void sort_paths(char **paths, u32 count) {
    for (u32 i = 1; i < count; i++) {
        char *p = paths[i];
        u32 j = i;
        while (j > 0 && strcmp(paths[j - 1], p) > 0) {
            paths[j] = paths[j - 1];
            j--;
        }
        paths[j] = p;
    }
}

// Deletes the oldest files until both limits hold: for files of 10, 20 and 30 bytes, limits of 5
// files and 50 bytes remove only the first. A null folder does nothing.
void telemetry_prune(const char *folder, u32 max_files, u64 max_bytes) {
    if (!folder) return;
    ScratchArena scratch;
    OsDirList list = os_list_files(folder, ".tlm", scratch.alloc());
    sort_paths(list.paths, list.count);
    u64 *sizes = alloc_array<u64>(scratch.alloc(), list.count ? list.count : 1);
    u64 total = 0;
    for (u32 i = 0; i < list.count; i++) {
        sizes[i] = os_file_size(list.paths[i]);
        total += sizes[i];
    }
    u32 left = list.count;
    for (u32 i = 0; i < list.count && (left > max_files || total > max_bytes); i++) {
        os_delete_file(list.paths[i]);
        total -= sizes[i];
        left--;
    }
}

void telemetry_spool_batch(TelemetryClient *client, const u8 *bytes, u32 length) {
    // In memory-only mode a full ring loses its oldest batch. No lock is taken here, so calls that
    // touch this ring must not overlap, and length must not exceed TELEMETRY_BATCH_CAPACITY.
    if (client->memory_only) {
        if (client->ring_count == TELEMETRY_MEMORY_SLOTS) {
            client->ring_head = (client->ring_head + 1) % TELEMETRY_MEMORY_SLOTS;
            client->ring_count--;
        }
        TelemetryMemorySlot *slot = &client->slots[(client->ring_head + client->ring_count) % TELEMETRY_MEMORY_SLOTS];
        memcpy(slot->buffer, bytes, length);
        slot->size = length;
        client->ring_count++;
        return;
    }
    if (!client->spool_folder) return;
    // Pruning first leaves a place for this batch: one file under the count limit, and its length
    // under the byte limit. A batch at or over the byte limit leaves room 0, not a wrapped number.
    u64 room = length < TELEMETRY_SPOOL_MAX_BYTES ? TELEMETRY_SPOOL_MAX_BYTES - length : 0;
    telemetry_prune(client->spool_folder, TELEMETRY_SPOOL_MAX_FILES - 1, room);

    // The batch's own start and session, not the open batch's: it may have
    // waited in memory while another began.
    u64 start_ms = length >= TELEMETRY_BATCH_HEADER_SIZE ? get_le(bytes + 40, 8) : client->batch_start_ms;
    u64 session = length >= TELEMETRY_BATCH_HEADER_SIZE ? get_le(bytes + 24, 8) : client->session_id;
    ScratchArena scratch;
    // Padding the start time to 13 digits makes byte order equal time order: 0000000000999 sorts
    // before 0000000001000. telemetry_spool_name_ours counts on that width. The sequence number
    // separates batches of the same start and session.
    String path = format_string(scratch.alloc(), "%/%%%-%.tlm", (const char *)client->spool_folder,
                                fmt_unsigned(start_ms, 13), (const char *)client->spool_name_part,
                                fmt_hex(session, 16), fmt_unsigned(client->spool_sequence, 6));
    client->spool_sequence++;
    if (!os_replace_file(path.value, bytes, length, OS_REPLACE_PRIVATE)) {
        LOG_WARN("lib", "telemetry: could not spool a batch into %", (const char *)client->spool_folder);
    }
}

void telemetry_spool_scan(TelemetryClient *client) {
    if (!client->spool_folder) return;
    ScratchArena scratch;
    OsDirList list = os_list_files(client->spool_folder, nullptr, scratch.alloc());
    u64 now = os_unix_time_ms();
    for (u32 i = 0; i < list.count; i++) {
        char *path = list.paths[i];
        if (diagnostics_return_stale_claim(path, now)) continue;
        bool batch = cstr_ends_with(path, ".tlm");
        if (!batch && !cstr_ends_with(path, ".tmp")) continue;
        // Age comes from the file name, not the file's own times. A name without leading digits
        // reads as 0 and so counts as very old.
        u64 start = leading_number(diagnostics_file_name(path));
        // After the clock was set back, a start later than now would wrap the unsigned subtraction
        // and delete a fresh batch.
        if (start > now) continue;
        u64 age = now - start;
        if (batch ? age >= TELEMETRY_SPOOL_MAX_AGE_MS : age >= TELEMETRY_STALE_CLAIM_MS) os_delete_file(path);
    }
}

b32 telemetry_spool_name_ours(const TelemetryClient *client, const char *path) {
    if (!client->spool_name_part || !path) return 0;
    const char *name = diagnostics_file_name(path);
    u32 part = (u32)strlen(client->spool_name_part);
    u32 len = (u32)strlen(name);
    // The length test runs first to keep memcmp inside the name, and it wants at least one byte
    // after the name part.
    return len > 13 + part && memcmp(name + 13, client->spool_name_part, part) == 0;
}

void telemetry_memory_only(TelemetryClient *client) {
    client->memory_only = 1;
    // The slots are allocated once and then reused; the ring restarts empty, so call this before
    // any batch is stored in it.
    for (TelemetryMemorySlot &slot : client->slots) {
        slot.buffer = (u8 *)alloc_bytes(client->allocator, TELEMETRY_BATCH_CAPACITY, 16, 0);
        slot.size = 0;
    }
    client->ring_head = 0;
    client->ring_count = 0;
}

// ---- sending ----

// Claims the file and copies it into the send buffer; false (the claim
// deleted when the file is no good batch) when it cannot be taken.
static bool telemetry__take_file(TelemetryClient *c, const char *path) {
    b32 truncated = 0;
    const FormatArg items[] = {fmt_arg(path), fmt_unsigned(os_unix_time_ms(), 13)};
    FormatArgs args = {items, 2};
    // A claim name that does not fit the buffer whole is never used.
    format_to_buffer(c->claimed_buffer, TELEMETRY_PATH_SIZE, "%.claim-%", &args, &truncated);
    if (truncated) return false;
    // The rename is the claim: of two processes sharing the folder only one can move the file off
    // its old name, and the other fails here and tries the next. The new name does not end in
    // .tlm, so telemetry_send_next no longer lists it.
    if (!os_move_file(path, c->claimed_buffer)) return false;
    u64 size = os_file_size(c->claimed_buffer);
    bool good = false;
    if (size >= 1 && size <= TELEMETRY_MAX_BATCH_FILE) {
        ScratchArena scratch;
        OsFileData data = os_read_file(c->claimed_buffer, scratch.alloc());
        if (data.ok && data.size == size && telemetry_batch_validate(data.data, data.size, nullptr, nullptr, nullptr)) {
            memcpy(c->send_buffer, data.data, data.size);
            c->send_length = data.size;
            good = true;
        }
    }
    if (!good) {
        os_delete_file(c->claimed_buffer);
        return false;
    }
    // The original path is kept because a retry moves the file back to it and the sent folder uses
    // its file name.
    cstr_copy(c->spool_path_buffer, path, TELEMETRY_PATH_SIZE);
    c->claimed_path = c->claimed_buffer;
    return true;
}

b32 telemetry_send_next(TelemetryClient *client) {
    if (client->memory_only) {
        if (client->ring_count == 0) return 0;
        TelemetryMemorySlot *slot = &client->slots[client->ring_head];
        // The batch leaves the ring now, so send_buffer holds the only copy until
        // telemetry_send_finish decides whether it goes back.
        memcpy(client->send_buffer, slot->buffer, slot->size);
        client->send_length = slot->size;
        client->ring_head = (client->ring_head + 1) % TELEMETRY_MEMORY_SLOTS;
        client->ring_count--;
        return 1;
    }
    if (!client->spool_folder) return 0;
    ScratchArena scratch;
    OsDirList list = os_list_files(client->spool_folder, ".tlm", scratch.alloc());
    sort_paths(list.paths, list.count);
    for (u32 i = 0; i < list.count; i++) {
        // Batches of another account wait for it, or for the 30-day sweep.
        if (!telemetry_spool_name_ours(client, list.paths[i])) continue;
        if (telemetry__take_file(client, list.paths[i])) return 1;
    }
    return 0;
}

static void telemetry__reset_wait(TelemetryClient *c) {
    c->next_backoff_ms = TELEMETRY_FIRST_BACKOFF_MS;
    c->last_attempt_ns = os_now_ns();
    c->current_wait_ms = 0;
}

static void telemetry__back_off(TelemetryClient *c) {
    // The wait in force is the step before doubling: from a first step F the waits begin F, 2F,
    // 4F, until the doubling limit switches to the longest one.
    c->current_wait_ms = c->next_backoff_ms;
    c->last_attempt_ns = os_now_ns();
    c->next_backoff_ms = c->next_backoff_ms < TELEMETRY_BACKOFF_DOUBLING_LIMIT_MS ? c->next_backoff_ms * 2
                                                                                  : TELEMETRY_LONGEST_BACKOFF_MS;
}

static void telemetry__finish_memory(TelemetryClient *c, u32 outcome) {
    if (outcome != TELEMETRY_RETRY) {
        telemetry__reset_wait(c);
        return;
    }
    // A retry goes back before the head, keeping its place as the oldest: with four slots, head 0
    // becomes (0 + 4 - 1) % 4 = 3. If newer batches filled the ring meanwhile, this one is
    // dropped.
    if (c->ring_count < TELEMETRY_MEMORY_SLOTS) {
        c->ring_head = (c->ring_head + TELEMETRY_MEMORY_SLOTS - 1) % TELEMETRY_MEMORY_SLOTS;
        memcpy(c->slots[c->ring_head].buffer, c->send_buffer, c->send_length);
        c->slots[c->ring_head].size = c->send_length;
        c->ring_count++;
    }
    telemetry__back_off(c);
}

// Settles the batch taken by telemetry_send_next and sets the wait to match. Call it before the
// next take, which would overwrite the claim and the send buffer.
void telemetry_send_finish(TelemetryClient *client, u32 outcome) {
    if (client->memory_only) {
        telemetry__finish_memory(client, outcome);
        client->claimed_path = nullptr;
        return;
    }
    const char *claimed = client->claimed_path;
    if (outcome == TELEMETRY_SENT) {
        if (claimed) {
            ScratchArena scratch;
            String target = format_string(scratch.alloc(), "%/%", (const char *)client->sent_folder,
                                          diagnostics_file_name(client->spool_path_buffer));
            // When the move fails the claim is deleted, so a delivered batch does not stay in the
            // spool folder.
            if (!os_move_file(claimed, target.value)) os_delete_file(claimed);
        }
        telemetry_prune(client->sent_folder, TELEMETRY_SENT_MAX_FILES, TELEMETRY_SENT_MAX_BYTES);
        telemetry__reset_wait(client);
    } else if (outcome == TELEMETRY_REJECTED) {
        if (claimed) os_delete_file(claimed);
        telemetry__reset_wait(client);
    } else {
        if (claimed) os_move_file(claimed, client->spool_path_buffer);
        telemetry__back_off(client);
    }
    client->claimed_path = nullptr;
}

// A client error such as 400 would fail the same way again, so the batch is given up. 408 (request
// timeout) and 429 (too many requests) can pass with time and are retried, as are 503 and
// redirects.
static u32 telemetry__outcome_of(i32 status) {
    if (status >= 200 && status <= 299) return TELEMETRY_SENT;
    if (status >= 400 && status <= 499 && status != 408 && status != 429) return TELEMETRY_REJECTED;
    return TELEMETRY_RETRY;
}

// Polls the upload in flight; true when the pump may go on this frame.
static bool telemetry__poll_upload(TelemetryClient *c) {
    i32 state = os_http_poll(c->upload);
    if (state == HTTP_STATE_IN_FLIGHT) return false;
    i32 status = state == HTTP_STATE_DONE ? os_http_status(c->upload) : -1;
    os_http_release(c->upload);
    c->upload = nullptr;
    u32 outcome = state == HTTP_STATE_DONE ? telemetry__outcome_of(status) : TELEMETRY_RETRY;
    telemetry_send_finish(c, outcome);
    // False after a retry too: the batch is back in store and the pump must sit out the new wait.
    return outcome != TELEMETRY_RETRY;
}

static u64 telemetry__ms_since(u64 then_ns) { return os_ns_between(os_now_ns(), then_ns) / 1000000ull; }

static void telemetry__close_if_old(TelemetryClient *client) {
    os_lock_lock(&client->lock);
    // Test and close share one hold of the lock, so the batch tested is the batch closed. No wake
    // is needed: telemetry_pump spools it next.
    if (client->batch_open && telemetry__ms_since(client->batch_start_ns) >= TELEMETRY_BATCH_MAX_AGE_MS)
        telemetry_batch_close_locked(client);
    os_lock_unlock(&client->lock);
}

// Milliseconds until the pump has work, 0 for now and ~0 when telemetry is off. The nearer
// deadline wins: an open batch due in 4000 ms with 1500 ms of send wait left gives 1500.
u64 telemetry_pump_due_ms(TelemetryClient *client) {
    if (!client || !client->enabled) return ~0ull;
    os_lock_lock(&client->lock);
    u32 closed = client->closed_count;
    b32 open = client->batch_open;
    u64 open_ms = open ? telemetry__ms_since(client->batch_start_ns) : 0;
    os_lock_unlock(&client->lock);
    if (closed) return 0;
    if (client->upload) return TELEMETRY_UPLOAD_POLL_MS;
    u64 due = ~0ull;
    if (open) due = open_ms >= TELEMETRY_BATCH_MAX_AGE_MS ? 0 : TELEMETRY_BATCH_MAX_AGE_MS - open_ms;
    u64 since_ms = telemetry__ms_since(client->last_attempt_ns);
    u64 send = since_ms >= client->current_wait_ms ? 0 : client->current_wait_ms - since_ms;
    return min_u64(due, send);
}

// Closed batches are spooled before the upload is looked at, so a slow server does not hold them
// in the closed queue.
void telemetry_pump(TelemetryClient *client) {
    if (!client || !client->enabled) return;
    telemetry__close_if_old(client);
    telemetry_spool_closed(client);
    if (client->upload && !telemetry__poll_upload(client)) return;

    u64 since_ms = os_ns_between(os_now_ns(), client->last_attempt_ns) / 1000000ull;
    if (client->current_wait_ms && since_ms < client->current_wait_ms) return;
    if (!telemetry_send_next(client)) {
        // With nothing to send, the store is looked at again after the first backoff time, not on
        // every call. next_backoff_ms stays, since nothing failed.
        client->last_attempt_ns = os_now_ns();
        client->current_wait_ms = TELEMETRY_FIRST_BACKOFF_MS;
        return;
    }
    HttpHeader headers[] = {
        {"Authorization", client->bearer},
        {"Content-Type", "application/octet-stream"},
    };
    HttpRequestDesc desc = {};
    desc.method = HTTP_POST;
    desc.url = client->events_url;
    desc.headers = headers;
    desc.header_count = JX_COUNT(headers);
    desc.body = client->send_buffer;
    desc.body_size = client->send_length;
    desc.connect_timeout_s = TELEMETRY_REQUEST_TIMEOUT_S;
    desc.idle_timeout_s = TELEMETRY_REQUEST_TIMEOUT_S;
    client->upload = os_http_request(&desc);
    // A request that did not start counts as a failed try, which puts the claimed batch back where
    // the next send finds it.
    if (!client->upload) telemetry_send_finish(client, TELEMETRY_RETRY);
}
