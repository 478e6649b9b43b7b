// The Vulkan backend's own records and functions: the one device record, the
// frame cycle's submissions and fences, the upload ring and copy batches,
// texture heaps and deferred releases. Only the backend's sources include
// this header (it brings in the Vulkan headers).
#pragma once
#include <vulkan/vulkan.h>

// Vulkan records are started as {sType} and filled field by field.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_debug.h"
#include "engine/gpu/gpu_vk_common.h"
#include "lib/handle_array.h"
#include "lib/offset_allocator.h"
#include "os/os_window_image.h"

enum : u32 {
    VK_FRAME_SLOTS = 3,
    VK_SWAP_IMAGES_MAX = 8,
    VK_DAMAGE_RING = 16,
    VK_CHANGED_RECTS_MAX = 64,
    VK_BATCH_RING = 64,
    VK_ALLOC_POOL_MAX = 64,
    VK_LANDING_MAX = 512,
    VK_PENDING_THROTTLE = 512,
    VK_HEAPS_PER_CLASS = 128,
    VK_TEXTURE_VIEW_SLOTS = 512,
    VK_LIST_DIRECT = 0,
    VK_LIST_COPY = 3,
};

enum : u32 { VK_RT_MIPS_MAX = 16, VK_RT_DEPTH_BIT = 0x100 };

constexpr u64 VK_TEXTURE_HEAP_BYTES = JX_MIB(64);
constexpr u64 VK_PLACED_TEXTURE_MAX = JX_MIB(32);
constexpr u64 VK_WAIT_DEADLINE_MS = 5000;
// The deadline in force: VK_WAIT_DEADLINE_MS unless JX_GPU_WAIT_DEADLINE_MS
// names a longer one (a software rasteriser on a crowded machine can take
// seconds over a frame without being stuck).
u64 gpu_vk_wait_deadline_ms();
// A CPU device (a software rasteriser) compiles shaders on the processor
// while it runs a frame, and a loaded machine stretches that far past the
// hardware deadline: a frame fence of a CPU device is lost only when it has
// not moved for this long, and a frame slower than VK_SLOW_FRAME_MS is
// logged as slow instead.
constexpr u64 VK_CPU_WAIT_DEADLINE_MS = 120000;
constexpr u64 VK_SLOW_FRAME_MS = 5000;
// A wait on a CPU device looks at it this often, and counts it as working
// when its fence moved or the device's own threads used at least
// 1/VK_PROGRESS_CPU_SHARE of the time on the processor (any other busy
// thread of the process says nothing about the device).
constexpr u64 VK_PROGRESS_SLICE_MS = 250;
constexpr u64 VK_PROGRESS_CPU_SHARE = 20;
// The most driver threads whose time is counted (a software rasteriser
// starts about two per processor).
constexpr u32 VK_DEVICE_THREADS_MAX = 256;

constexpr u64 VK_LANDING_OPEN = ~0ull; // an upload is open

// A device object with its memory: a buffer or an image, its view, and the
// memory it owns (null when placed in a texture heap).
struct VkResource {
    VkBuffer buffer;
    VkImage image;
    VkImageView view;
    VkDeviceMemory memory;
    u8 *mapped;
    u64 size;
};

// A command allocator: one pool with one command buffer.
struct VkCmdAlloc {
    VkCommandPool pool;
    VkCommandBuffer cmd;
};

struct GpuDescriptorPool {
    u32 *free_slots;
    u32 free_count;
    u32 capacity;
    u32 next;
};

struct GpuTexturePlacement {
    u32 heap_class; // 0 = own memory, 1 = small (4 KiB units), 2 = large (64 KiB units)
    u32 heap;
    u64 allocation;
};

struct GpuUploadStaging {
    VkBuffer buffer;     // the ring's buffer or the one-off buffer's
    VkResource one_off;  // empty for a ring piece
    u64 offset;
    u8 *cpu;
    u64 ring_position;   // 0 for a one-off buffer
};

struct VkTextureRecord {
    VkResource resource;
    u32 mip_count;
    u32 layer_count;
    u32 width, height, depth;
    u32 view_slot;
    u64 landing;        // 0 ready, all ones open upload, else the copy fence value
    u32 array;
    u32 volume;
    u32 upload_open;
    GpuUploadStaging staging;
    u32 *states;        // per subresource, GpuResourceState
    u32 whole_state;
    u32 dxgi_format;
    VkFormat format;
    u32 layout_defined; // 0 until the image's layout was first set
    GpuTexturePlacement placement;
    u32 borrowed;       // a render target's attachment: the target owns the image
    VkImageAspectFlags aspect;
};

struct VkPendingUpload {
    VkResource staging;  // one-off buffer, or empty for a ring piece
    u64 landing;
    GpuTexture texture;
    VkResource orphan;   // handed over by a destroy before the copy landed
    GpuTexturePlacement orphan_placement;
    u32 has_orphan;
};

struct VkSubmittedBatch {
    VkSemaphore fence;
    u64 value;
    u64 release_position;
    VkCmdAlloc alloc;
    u32 list_type;
    VkResource object;
};

struct VkUploadBatch {
    VkCmdAlloc alloc;
    u32 open;
    u64 ring_bytes;
    u32 holds_ring;
    u64 ring_start;
    u64 bytes_recorded;
};

enum VkDeferredKind : u32 {
    VK_DEFER_OBJECT = 0,
    VK_DEFER_GROWTH = 1,
    VK_DEFER_VIEW_SLOT = 2,
    VK_DEFER_SECOND_VIEW_SLOT = 3,
    VK_DEFER_COLOR_SLOT = 4,
    VK_DEFER_DEPTH_SLOT = 5,
    VK_DEFER_HEAP_RANGE = 6,
    VK_DEFER_PIPELINE = 7,
    VK_DEFER_BORROWED_TEXTURE = 8,
};

struct VkDeferredEntry {
    u32 kind;
    VkResource object;
    u32 slot;
    GpuTexturePlacement range;
    u64 fence_value;    // the frame fence's value that must pass first
    u64 init_value;     // likewise the buffer-initialisation fence's
    u64 copy_value;     // likewise the copy queue's
    VkPipeline pipeline;
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;
    VkImageView views[VK_RT_MIPS_MAX];
};

struct VkDeferredList {
    Arena *arena;
    VkDeferredEntry *entries;
    u32 count, capacity;
};

// A direct-queue list of its own with a fence, for buffers' initial contents.
struct VkUploadContext {
    VkDevice device;
    VkQueue queue;
    VkCmdAlloc alloc;
    VkSemaphore fence; // timeline
    u64 last_value;
};

struct VkTextureHeap {
    VkDeviceMemory memory;
    u32 memory_type;
    OffsetAllocator oa;
};

// ---- buffers ----
constexpr u64 VK_DYNAMIC_ARENA_BYTES = JX_MIB(16);  // per frame slot
constexpr u64 VK_STAGING_ARENA_BYTES = JX_MIB(4);   // per frame slot
constexpr u32 VK_GROWTH_UNIT = 65536;

// A growable buffer's record. Without sparse binding (lavapipe) the buffer
// is an ordinary one of its committed size and `fallback` is set; growing
// it makes a larger buffer, copies the contents over and retires the old
// one through the deferred release.
struct GpuBufferGrowth {
    u32 reserve;
    u32 fallback;
    u32 range_count;
    u32 region_count;
    i32 tracker_index;
};

struct GpuBufferRecord {
    VkResource resource;     // empty for CPU_WRITE buffers and unknown usages
    u32 type, usage;
    u32 size;
    u8 *mapped;
    // CPU_WRITE: this frame's region in the slot's dynamic arena.
    VkBuffer frame_buffer;
    u64 frame_offset;
    u64 frame_index;         // the frame the region belongs to; 0 = none yet
    u32 state;
    u32 storage_write_state;
    VkResource readback;
    u32 append_cursor;
    u64 cursor_frame;        // the frame begin (GpuDevice.begun_frames) the cursor counts from
    GpuBufferGrowth *growth;
    const char *label;
};

// A bump arena inside one mapped buffer, one third per frame slot.
struct VkFrameArena {
    VkResource resource;
    u64 slot_bytes;
    u64 used;
};

// ---- uniform chain ----
enum : u32 { VK_UNIFORM_BLOCKS_MAX = 16 };
constexpr u64 VK_UNIFORM_FIRST_BLOCK = JX_MIB(8);
constexpr u64 VK_UNIFORM_BLOCK_MAX = JX_GIB(1);
struct GpuUniformBlock {
    VkResource resource;
    u8 *cpu;
    u32 size;
};

// ---- pipelines ----
enum : u32 {
    VK_BIND_UNIFORM = 0,
    VK_BIND_BUFFER = 32,
    VK_BIND_TEXTURE = 64,
    VK_BIND_SAMPLER = 96,
    VK_NO_INDEX = 0xFFFFFFFFu,
    VK_COMPILE_SLOTS = 256,
};

struct GpuPipelineRecord {
    VkPipeline pso;
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;
    u32 primitive_topology;   // VkPrimitiveTopology
    u32 vertex_stride;
    const char *name;
    GpuVertexLayout vertex_layout;
    u32 uniform_stage[32];    // shader stage flags by binding, 0 = no block
    u32 uniform_name_hash[32];
    u32 buffer_readonly[32];  // 1 read-only, 2 writable, 0 none, by binding
    u32 buffer_slots[32];     // storage-buffer bindings in list order
    u32 buffer_count;
    u32 texture_slots[32];    // texture binding numbers in list order
    u32 texture_modes[32];
    u32 texture_count;
    u32 sampler_slots[16];    // sampler binding numbers, pushed with the bindings
    u32 sampler_types[16];
    u32 sampler_count;
    u32 has_textures, has_srv_heap;
    u32 push_constants_size, push_constants_stage, push_constants_binding, push_constants_base_instance;
    u32 compile_job;          // job slot + 1 while an asynchronous build runs
    u32 failed;
};

// A pipeline build: everything vkCreateGraphicsPipelines needs, as the
// layer's own description plus the layout it was made for.
struct GpuCompileJob {
    GpuPipelineDesc desc;
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;
    u32 pipeline_index, pipeline_generation;
    const char *name;
    VkPipeline result;
    u32 result_code;
    u64 key;
    u32 cache_save;
    void *data;
    u64 size;
};

struct ShaderCompileSlot {
    u32 (*callback)(u32 slot);
    void *argument;
    volatile u32 done; // 0 running, 1 succeeded, 2 failed
    u32 in_use;
    u32 cleared;
};

struct OsMutex;
struct OsSemaphore;
struct OsThread;
struct ShaderCompileQueue {
    ShaderCompileSlot slots[VK_COMPILE_SLOTS];
    u32 ring[VK_COMPILE_SLOTS];
    u32 read_index, write_index;
    u32 count;
    OsMutex *mutex;
    OsSemaphore *semaphore;
    OsThread *threads[2]; // joined when the queue stops
    u32 started;
    u32 stopped; // no job is taken any more: builds run on the caller
};

struct GpuPipelineCache {
    VkPipelineCache cache;
    OsMutex *lock;
    char *path;            // null: the cache is off
    u32 vendor_id, device_id;
    u64 driver_version;
    u64 uuid_lo, uuid_hi;
    u32 loaded_entries;
    u32 new_blobs;         // pipelines compiled without a cache hit
    u32 merged;            // new_blobs at the last write
    u32 merge_running;
};

// ---- render targets ----
constexpr u32 GPU_STATE_UNDEFINED = 0xFFFF0000u; // a fresh image: contents undefined

struct GpuRenderTargetRecord {
    VkResource color[8];         // attachment images; sampled views when single-sampled
    VkResource depth;
    VkResource resolve[8];
    VkResource depth_resolve;
    VkImageView color_views[8][VK_RT_MIPS_MAX];
    VkImageView depth_view;      // depth aspect, attachment use
    VkImageView depth_sample_view; // multisampled depth read by the depth resolve
    VkImageView depth_resolve_view; // the depth resolve's attachment
    u32 depth_resolve_pending;
    u32 width, height, color_count, mip_levels;
    VkFormat vk_formats[8];
    u32 color_formats[8];
    u32 sample_count;
    u32 color_states[8];
    u32 resolve_states[8];
    u32 depth_state;
    u32 depth_resolve_state;
    f32 clear_color[4];
    u32 depth_only;
    u32 depth_format;
    VkFormat vk_depth_format;
    u32 not_zeroed;
    u32 pending_discards;
    u32 logged_once;
    const char *name; // null when the desc gave none
    GpuTexture color_textures[8];
    GpuTexture depth_texture;
};

// The rendering a pass began, kept so that a barrier or copy recorded
// inside the pass can end it and begin it again with its contents loaded.
struct VkPassRendering {
    VkRenderingAttachmentInfo colors[8];
    VkRenderingAttachmentInfo depth;
    VkRenderingAttachmentInfo stencil;
    VkRenderingInfo info;
    VkViewport viewport;
    VkRect2D scissor;
    VkRect2D area; // the pass's render area: scissors never reach past it
    u32 active;
    u32 suspended;
};

// One frame's put: its fence value, the readback buffer that holds its
// pixels and the rectangles to put.
// A job of pixels painted on the CPU has one rectangle and its pixels here
// instead of a readback buffer.
struct VkPutJob {
    u64 value;
    u64 frame;
    u32 readback; // index into GpuDevice::readback
    u32 pitch;
    u32 rect_count;
    VkRect2D rects[VK_CHANGED_RECTS_MAX];
    u32 cpu_painted;
    u32 cpu_pixels[GPU_WINDOW_CPU_PIXELS_MAX];
};

// Pixels put into the window from the CPU that the canvas lacks: copied
// into it before a frame next draws on it or reads it.
struct VkCanvasOwed {
    u32 owed;
    VkRect2D rect;
    u32 pixels[GPU_WINDOW_CPU_PIXELS_MAX];
};

enum : u32 { VK_PUT_QUEUE = VK_FRAME_SLOTS + 1, VK_FINISHED_TIMES = 16 };

struct OsThread;
struct OsMutex;
struct OsCondVar;

// The newest few records of a kind, oldest first, for a reader that takes
// them now and then: a push to a full queue drops the oldest.
template <typename T> struct VkRecentQueue {
    T items[VK_FINISHED_TIMES];
    u32 count;
};
template <typename T> inline void vk_recent_push(VkRecentQueue<T> *q, const T &item) {
    if (q->count == VK_FINISHED_TIMES) {
        memmove(q->items, q->items + 1, sizeof q->items - sizeof q->items[0]);
        q->count--;
    }
    q->items[q->count++] = item;
}
// Hands out up to `max`, the oldest first; returns how many.
template <typename T> inline u32 vk_recent_take(VkRecentQueue<T> *q, T *out, u32 max) {
    u32 n = q->count < max ? q->count : max;
    memcpy(out, q->items, sizeof out[0] * n);
    memmove(q->items, q->items + n, sizeof q->items[0] * (q->count - n));
    q->count -= n;
    return n;
}

// The thread that puts frames into the window (gpu_vk_put.cpp); the queue
// and the flags are guarded by `mutex`.
struct VkPutter {
    OsThread *thread;
    OsMutex *mutex;
    OsCondVar *wake, *done;
    VkPutJob jobs[VK_PUT_QUEUE];
    u32 head, count;
    u32 cpu_jobs; // jobs of pixels painted on the CPU in the queue: at most one
    u32 stop, abandon;
    u32 thread_id;  // the putter's system id, once it runs
    u32 test_hold;  // JX_TEST_HANG: VK_PUT_TEST_HOLD_* (gpu_vk_put.cpp)
    u32 test_idle_seen; // ... it went a second without a put: the next one holds
    u64 puts_done;
    VkRecentQueue<GpuFrameShown> shown; // frames in the window
};

struct GpuDevice {
    // core
    VkInstance instance;
    VkDebugUtilsMessengerEXT messenger;
    VkPhysicalDevice physical;
    VkDevice device;
    VkQueue queue;
    u32 queue_family;
    VkQueue copy_queue;
    u32 copy_family;
    VkPhysicalDeviceMemoryProperties memory_props;
    u32 bc_supported;
    u32 independent_blend; // attachments of one pipeline may blend differently
    u32 headless;
    Allocator heap; // device heap (TLSF)

    // frame cycle
    VkSemaphore frame_fence;
    u64 fence_counter;
    u64 slot_values[VK_FRAME_SLOTS];
    u64 latency_ring[VK_FRAME_SLOTS];
    u32 ring_index;
    u32 latency;
    u32 slot;
    u64 frame_counter;
    u64 begun_frames;   // +1 at every frame begin: the append cursors' epoch
    u64 content_generation; // see gpu_content_generation
    u64 present_count;
    VkCmdAlloc direct[VK_FRAME_SLOTS];
    u32 in_frame;
    u32 lost;
    u32 lost_code;
    const char *lost_reason;
    u64 wait_deadline_ms;
    GpuDebugWaitRules wait_rules; // how the frame fence's waits end (tests may set them)
    GpuDebugFence fence_stand_in; // tests only: a frame fence that stalls on purpose
    // The threads the driver started while it made the device (system ids):
    // a CPU device draws on them, so their processor time is its progress.
    u32 device_threads[VK_DEVICE_THREADS_MAX];
    u32 device_thread_count;
    u32 loss_reported;  // a call returned VK_ERROR_DEVICE_LOST (or a test said so)
    u32 anisotropy;

    // frame timer
    VkQueryPool timer_pool;
    f64 tick_ns;
    u32 timer_written[VK_FRAME_SLOTS];
    u64 timer_frames[VK_FRAME_SLOTS];  // the frame index each slot's timer measures
    f64 gpu_time_ms;                   // of the latest frame whose timer was read
    VkRecentQueue<GpuFrameTime> finished_times;
    u64 wait_ns;                       // the main thread's waits in this frame's begin and end
    u32 test_draw_whole;               // JX_TEST_HANG=raster: every frame is drawn, so a rasteriser stopped from outside holds the next

    // allocator pools (copy, direct)
    VkCmdAlloc copy_pool[VK_ALLOC_POOL_MAX];
    u32 copy_pool_count;
    VkCmdAlloc direct_pool[VK_ALLOC_POOL_MAX];
    u32 direct_pool_count;

    // submitted batches
    VkSubmittedBatch batches[VK_BATCH_RING];
    u32 batch_head, batch_count;
    VkUploadBatch copy_batch;
    VkUploadBatch buffer_batch;

    VkUploadContext upload_context;

    // copy queue
    VkSemaphore copy_fence;
    u64 copy_value;

    // upload ring
    VkResource ring;
    GpuRingCursor ring_cursor;
    u64 *open_positions;
    u32 open_count, open_capacity;

    // pending uploads and landing
    Arena *pending_arena;
    VkPendingUpload *pending;
    u32 pending_count, pending_capacity, pending_max;
    Arena *landed_arena;
    GpuTexture *landed;
    u32 landed_count, landed_capacity, landed_max;

    // deferred releases
    VkDeferredList deferred[VK_FRAME_SLOTS];

    // textures
    Arena *texture_arena;
    HandleArray textures;
    GpuDescriptorPool view_pool;
    VkTextureHeap heaps[2][VK_HEAPS_PER_CLASS];
    u32 heap_count[2];

    // swapchain
    VkSurfaceKHR surface;
    VkSwapchainKHR swapchain;
    VkFormat swap_format;
    GpuRenderTarget swap_stand_in; // headless: the target passes on the swapchain draw into (tests)
    VkPresentModeKHR present_mode;
    u32 image_count;
    VkImage images[VK_SWAP_IMAGES_MAX];
    VkImageView image_views[VK_SWAP_IMAGES_MAX];
    VkImageLayout image_layouts[VK_SWAP_IMAGES_MAX];
    VkSemaphore present_ready[VK_SWAP_IMAGES_MAX];
    VkSemaphore acquired_sem[VK_FRAME_SLOTS];
    u32 acquired;        // an image is acquired this frame
    u32 image_index;
    u32 recreate;        // out of date or suboptimal: rebuild at the stored size
    u32 swapchain_failed; // the last attempt failed: wait for a resize
    u32 width, height;
    u32 vsync;
    u32 present_interval;
    u32 refreshes_per_present;
    VkResource depth;
    VkImageLayout depth_layout;

    // The window's canvas: passes on the swapchain draw into it, so it keeps
    // the last frame and a frame may redraw only what changed; a frame end
    // copies what the acquired image lacks into it and presents.
    GpuRenderTarget canvas;
    u32 canvas_failed;                         // not made for this swapchain
    u64 canvas_version;                        // +1 per frame that drew on it
    u64 image_versions[VK_SWAP_IMAGES_MAX];    // the canvas version each image holds; 0 = none
    VkRect2D damage_ring[VK_DAMAGE_RING];      // what each canvas version changed
    VkRect2D frame_damage;                     // this frame's, when set
    u32 frame_damage_set;
    u32 incremental_present;                   // VK_KHR_incremental_present is on
    u32 quiet_open;                            // opened early: a failure is reported by the open that follows
    u32 swap_presents;                         // presents since the swapchain was made
    VkRect2D present_rect;                     // what this frame's present changed

    // A CPU device presents by itself: the canvas's new pixels are read back
    // into host memory and put into the window, rectangle by rectangle (the
    // driver's own present would send the whole window every frame). The
    // window image stands for the swapchain, with one image (index 0).
    OsWindowImage *window_image;
    u32 window_image_ready;                    // sized for the window: the swapchain is made
    u32 window_image_width, window_image_height;
    // The window image's size, rows packed. A frame reads back into the first
    // one no queued put still reads, so with one frame in flight only the
    // first is ever made and written; the others are made when frames queue.
    VkResource readback[VK_FRAME_SLOTS];
    u32 readback_index; // the one this frame reads back into
    VkRect2D readback_rects[VK_CHANGED_RECTS_MAX]; // what this frame reads back and puts
    u32 readback_rect_count;
    VkPutter putter;
    VkCanvasOwed canvas_owed;
    VkRect2D changed_rects[VK_CHANGED_RECTS_MAX];  // inside frame_damage, what differs
    u32 changed_rect_count;                         // 0 = all of the damage
    u32 changed_rects_overflow;
    u64 last_present_pixels;                   // what the last present changed in the window

    // passes
    u32 pass_open;
    u32 pass_skipped;
    u32 swapchain_drawn; // a pass drew into the swapchain (or its stand-in) this frame
    u32 recorded;        // a command beyond the frame timer went into this frame's list
    u64 submitted_frames; // frames whose list went to the queue
    GpuRenderTarget pass_target;
    u32 pass_depth_read_only, pass_discard_msaa, pass_defer_resolve;
    u32 swapchain_logged_once;
    VkPassRendering rendering;
    u32 batching;
    VkImageMemoryBarrier2 barrier_batch[64];
    u32 barrier_count;

    // bindings
    GpuPipeline bound_pipeline;
    u32 draw_enabled;
    VkBuffer bound_vertex_buffer;

    // buffers and per-frame arenas
    Arena *buffer_arena;
    HandleArray buffers;
    VkFrameArena dynamic_arena;
    VkFrameArena staging_arena;
    u32 sparse_buffers;

    // uniform chain
    GpuUniformBlock uniform_blocks[VK_FRAME_SLOTS][VK_UNIFORM_BLOCKS_MAX];
    u32 uniform_block_count[VK_FRAME_SLOTS];
    u32 uniform_block;
    u32 uniform_cursor;

    // pipelines
    Arena *pipeline_arena;
    HandleArray pipelines;
    VkSampler samplers[GPU_SAMPLER_TYPE_COUNT];
    ShaderCompileQueue compile_queue;
    GpuCompileJob *compile_jobs; // VK_COMPILE_SLOTS
    GpuPipelineCache pipeline_cache;
    PFN_vkCmdPushDescriptorSetKHR push_descriptors;
    // Per slot: what pushed descriptors point at, kept until the slot's
    // frame has run (a driver may read them only when it executes).
    Arena *descriptor_arena[VK_FRAME_SLOTS];

    // render targets
    Arena *target_arena;
    HandleArray targets;
    GpuPipeline depth_resolve_pipelines[4];

    GpuDeviceInfo info;
};

extern GpuDevice *g_gpu;

// ---- buffers, uniforms, pipelines, render targets ----
void gpu_vk_buffers_init(const GpuInitDesc *desc);
void gpu_vk_frame_arenas_rewind();
// Writes size bytes into a buffer by its usage at byte `offset`.
void gpu_update_buffer(GpuBufferRecord *record, const void *data, u32 size, u32 offset);
// The buffer and offset a draw reads the buffer at; false when it has none.
b32 gpu_vk_buffer_binding(GpuBufferRecord *record, VkBuffer *buffer, u64 *offset, u64 *range);
GpuBufferRecord *gpu_vk_buffer(GpuBuffer b);
void gpu_vk_pipelines_init(const GpuInitDesc *desc);
// Memory for descriptor records that lives until this slot's frame has run.
void *gpu_vk_frame_memory(u64 size);
VkFormat gpu_vk_depth_format(u32 depth_format);
u64 gpu_vk_pipeline_key(const GpuPipelineDesc *desc, u64 seed);
VkResult gpu_vk_create_pso(const GpuPipelineDesc *desc, VkPipelineLayout layout, VkPipeline *out);
u32 shader_compile_job_alloc(ShaderCompileQueue *q);
void shader_compile_submit(ShaderCompileQueue *q, u32 slot, u32 (*callback)(u32), void *argument);
// Lets the threads finish every queued job, then joins them; once only.
void shader_compile_stop(ShaderCompileQueue *q);
void gpu_vk_poll_compile_jobs();
void gpu_pipeline_cache_load();
void gpu_pipeline_cache_merge();
GpuPipelineRecord *gpu_vk_pipeline(GpuPipeline p);
void gpu_vk_targets_init(const GpuInitDesc *desc);
GpuRenderTargetRecord *gpu_vk_target(GpuRenderTarget t);
void gpu_vk_msaa_depth_resolve(GpuRenderTargetRecord *rt);
// The frame's command list.
VkCommandBuffer gpu_vk_cmd();
// Records one barrier now, or into the batch while batching is on; inside
// a pass's rendering the rendering is suspended around it.
void gpu_submit_barrier(const VkImageMemoryBarrier2 *barrier);
void gpu_vk_flush_barriers();
void gpu_vk_suspend_rendering();
void gpu_vk_resume_rendering();
// Whole-texture and ranged transitions of a texture's tracked states.
void gpu_vk_transition_texture(VkTextureRecord *t, u32 state);
VkTextureRecord *gpu_vk_texture(GpuTexture t);
VkImageAspectFlags gpu_vk_aspect(VkFormat format);
// Adds a texture record for an image that someone else owns.
GpuTexture gpu_vk_add_borrowed_texture(const VkTextureRecord *t);
void gpu_vk_remove_borrowed_texture(GpuTexture t);

// ---- results ----
u32 gpu_vk_hresult(VkResult r);
// The result's own name, for what the user reads ("unknown" for the rest).
const char *gpu_vk_result_name(VkResult r);
// "Vulkan: <what> (HRESULT: <decimal>)"
void gpu_vk_log_failure(const char *what, VkResult r);
// Remembers a lost device reported by any call.
void gpu_vk_note_result(VkResult r);

// ---- frame cycle ----
void gpu_vk_begin_frame();
void gpu_vk_wait_fence(u64 value);
// Adds the time since `began` (os_now_ns) to the frame's waits.
void gpu_vk_add_wait_time(GpuDevice *d, u64 began);
// Watches a device some thread waits on: each step says whether it made
// progress since the last one and, when it did, tells the lane watchdog.
struct VkProgressWatch {
    u64 fence;          // the fence's completed value at the latest step
    u64 fence_moved_ns; // when the fence was last seen to move (or the watch began)
    u64 cpu_ns;         // the device's threads' processor time at the latest step
    u64 at_ns;
    u64 began_ns;
    u64 queued_ns;      // their time waiting for a processor, once read
    u64 queued_at_ns;   // when it was read
    b32 queued_marked;
    b32 reads_queue;    // the run queue counts too (read from /proc, so not early in a wait)
};
// `reads_queue`: a starved device (its threads waiting for a processor)
// counts as at work too, looked at once the wait has lasted a second, and
// then once a second.
void gpu_vk_progress_watch_start(GpuDevice *d, VkProgressWatch *w, b32 reads_queue);
b32 gpu_vk_progress_watch_step(GpuDevice *d, VkProgressWatch *w);
int gpu_vk_check_device_lost();
void gpu_vk_mark_device_lost(const char *reason);
b32 vk_acquire_allocator(u32 list_type, VkCmdAlloc *out);
void vk_release_allocator(u32 list_type, VkCmdAlloc a);
// Submits one command list that signals `fence` with `value`; false after
// logging a failed submission.
b32 gpu_vk_submit(VkQueue q, VkCommandBuffer cmd, VkSemaphore fence, u64 value);
void gpu_vk_batch_push(const VkSubmittedBatch *b);
void gpu_vk_flush_buffer_batch(const VkResource *object);
void gpu_vk_flush_copy_batch();
void gpu_vk_reap_batches();
// Blocks until the copy queue and the buffer initialisations have run
// everything submitted to them.
void gpu_vk_wait_side_fences();
void gpu_vk_throttle_pending_uploads();
// Moves a pending upload's texture into the ready state; returns the image
// barrier (from the copy's layout to shader reading), or false when it has none.
b32 gpu_vk_land_texture(GpuTexture t, VkImageMemoryBarrier2 *out);
void gpu_vk_retire_pending(u32 index);

// ---- swapchain ----
b32 gpu_vk_create_swapchain(u32 width, u32 height);
b32 gpu_vk_acquire_image();
void gpu_vk_present();
// Makes the swapchain when it is missing or out of date, and the window's
// canvas at its size and format (a new size loses the picture).
void gpu_vk_fit_canvas();
// A render target whose colour image has `format`, for the canvas.
GpuRenderTarget gpu_vk_make_canvas_target(u32 width, u32 height, VkFormat format);
// The window's picture, the target passes on the swapchain draw into: the
// stand-in or the canvas (gpu_vk_copy.cpp).
GpuRenderTarget gpu_vk_kept_target();
// A copy of one colour rectangle to the same place in another image.
VkImageCopy gpu_vk_color_copy_in_place(u32 x, u32 y, u32 width, u32 height);

// ---- resources ----
i32 gpu_vk_memory_type(u32 type_bits, VkMemoryPropertyFlags flags);
// A host-visible, mapped buffer of `size` bytes.
b32 gpu_vk_make_host_buffer(u64 size, VkBufferUsageFlags usage, VkResource *out);
void gpu_vk_release_resource(VkResource *r);
// A host-visible buffer, mapped, that transfers write into.
b32 gpu_vk_make_readback_buffer(u64 size, VkResource *out);
// The putter: started with a window image; the queue takes a frame's put
// after its submit, the wait returns once every put of a frame up to
// `value` is in the window (UINT64_MAX: all of them).
b32 gpu_vk_putter_start(GpuDevice *d);
void gpu_vk_putter_stop(GpuDevice *d);
void gpu_vk_put_queue(const VkPutJob *job);
void gpu_vk_put_wait(u64 value);
u32 gpu_vk_put_free_readback();
// Before a frame draws on the canvas or reads it: the pixels put into the
// window from the CPU since go into it first.
void gpu_vk_settle_canvas();
// Bytes of this frame slot's staging buffer (transfers read them); null when full.
u8 *gpu_vk_staging_take(u64 size, u64 *offset);
// Notes that `frame` is in the window now (any thread).
void gpu_vk_note_shown(GpuDevice *d, u64 frame);
// The window has a swapchain (or, presenting by itself, a sized window image).
b32 gpu_vk_has_swapchain();
VkFormat gpu_vk_format(u32 dxgi_format);
VkImageLayout gpu_vk_layout(u32 state);
void gpu_vk_image_barrier(VkImageMemoryBarrier2 *b, VkImage image, VkImageLayout from, VkImageLayout to,
                          VkImageAspectFlags aspect);

// ---- deferred release ----
void gpu_vk_defer_release(const VkDeferredEntry *e);
void gpu_vk_release_deferred(u32 slot);
void gpu_vk_wait_idle_release();

// ---- upload ring and textures ----
b32 vk_upload_context_init(VkUploadContext *c, VkDevice device, VkQueue queue, u32 family);
b32 gpu_vk_upload_staging_alloc(u64 size, GpuUploadStaging *out, u32 batch);
VkCommandBuffer gpu_vk_open_copy_list();
void gpu_vk_track_texture_upload(GpuTexture t, const GpuUploadStaging *s);
u64 gpu_vk_release_position(const VkUploadBatch *other);
// A heap placement is chosen for small images unless `own_memory` (images
// whose owner releases them without a placement: render targets).
VkImage gpu_vk_create_texture_resource(const VkImageCreateInfo *info, GpuTexturePlacement *placement,
                                       VkResource *out, b32 own_memory = 0);
b32 gpu_vk_texture_heap_alloc(u32 heap_class, u64 unit, u32 units, u32 type_bits, GpuTexturePlacement *out);
void gpu_vk_free_placement(const GpuTexturePlacement *p);
void gpu_vk_texture_state_init(VkTextureRecord *t, u32 mips, u32 layers, u32 state);
// Records a state for every subresource, without a barrier: the caller has
// recorded the work that changed it.
void gpu_vk_set_texture_state(VkTextureRecord *t, u32 state);
u64 gpu_vk_resource_size(const VkResource *r);
GpuTextureUpload *gpu_vk_make_texture_ktx(const u8 *bytes, u32 size, Allocator a);
