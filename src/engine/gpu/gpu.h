// The GPU device layer as the engine host, the hub backend and the UI call
// it: the device and its swapchain, the frame cycle, device loss, frame
// pacing hooks, device facts, textures, buffers, the uniform chain,
// pipelines and their cache, render targets, passes, bindings and draws. One device per process,
// created on the main thread at start-up and only when there is a window.
#pragma once
#include "lib/memory.h"

struct GpuDevice;

// Zero fields take the layer's defaults.
struct GpuInitDesc {
    void *window;                  // the native window; null = headless (no swapchain)
    void *platform;                // a second native handle; the layer does not read it
    u32 width, height;             // swapchain size in pixels
    u32 vsync;                     // flag
    u8 thread_count;               // threads of the lane plan; the layer does not read it
    u32 max_buffers;               // 0 = 2048
    u32 max_textures;              // 0 = 512
    u32 max_pipelines;             // 0 = 256
    u32 max_render_targets;        // 0 = 256
    u32 max_compute_pipelines;     // 0 = 256
    u32 max_pending_uploads;       // 0 = 512
    u32 max_frame_staging;         // 0 = 512
    u64 upload_ring_size;          // 0 = 64 MiB
    u32 max_anisotropy;            // 0 = 8; above 16 = 16
    u32 frame_latency;             // 1 .. 3 kept; anything else = 3
    u64 host_memory_hint;          // the host sets 2^31; the layer does not read it
};

enum GpuAdapterKind : u32 {
    GPU_ADAPTER_UNKNOWN = 0,
    GPU_ADAPTER_DISCRETE = 1,
    GPU_ADAPTER_INTEGRATED = 2,
    GPU_ADAPTER_SOFTWARE = 3,
};

// 200 bytes of device facts; all zero without a device.
struct GpuDeviceInfo {
    char backend[16];
    char vendor[32];
    char adapter[64];
    char driver[64];
    u32 vendor_id;
    u32 device_id;
    u32 adapter_kind; // GpuAdapterKind
    u64 video_memory;
};
static_assert(sizeof(GpuDeviceInfo) == 200, "GpuDeviceInfo is 200 bytes");

// Handles: slot index in the low 32 bits of `id`, generation in the high
// 32 bits; ids below 2^32 are no handle and {} (id 0) is none. One record
// per kind, so that one kind cannot pass as another.
struct GpuTexture {
    u64 id;
    friend bool operator==(GpuTexture, GpuTexture) = default;
};
struct GpuRenderTarget {
    u64 id;
    friend bool operator==(GpuRenderTarget, GpuRenderTarget) = default;
};
struct GpuBuffer {
    u64 id;
    friend bool operator==(GpuBuffer, GpuBuffer) = default;
};
struct GpuPipeline {
    u64 id;
    friend bool operator==(GpuPipeline, GpuPipeline) = default;
};

enum GpuTextureKind : u32 {
    GPU_TEXTURE_KIND_ENCODED = 0, // KTX 1 or an image file; also every value above 5
    GPU_TEXTURE_KIND_RGBA8 = 1,
    GPU_TEXTURE_KIND_RGBA16F = 2, // four f32 per pixel, stored as half floats
    GPU_TEXTURE_KIND_RGBA32F = 3,
    GPU_TEXTURE_KIND_R16 = 4,
    GPU_TEXTURE_KIND_RGBA8_LINEAR = 5,
};

enum GpuTextureFormat : u32 {
    GPU_TEXTURE_FORMAT_RGBA8 = 0,
    GPU_TEXTURE_FORMAT_RGBA8_SRGB = 1,
    GPU_TEXTURE_FORMAT_RGBA16F = 2,
    GPU_TEXTURE_FORMAT_RG16F = 3,
    GPU_TEXTURE_FORMAT_R16F = 4,
    GPU_TEXTURE_FORMAT_RGB10A2 = 5,
    GPU_TEXTURE_FORMAT_R32F = 6,
    GPU_TEXTURE_FORMAT_RGBA32F = 7,
    GPU_TEXTURE_FORMAT_RG32F = 8,
    GPU_TEXTURE_FORMAT_R8 = 9,
    GPU_TEXTURE_FORMAT_R16U = 10,
    GPU_TEXTURE_FORMAT_R16_UNORM = 11,
    GPU_TEXTURE_FORMAT_RGBA16_UNORM = 12,
    GPU_TEXTURE_FORMAT_R32U = 13,
    GPU_TEXTURE_FORMAT_R11G11B10F = 14,
    GPU_TEXTURE_FORMAT_RG8 = 15,
    GPU_TEXTURE_FORMAT_COUNT = 16,
};

// The cooked texture's format in its asset.
enum TextureFormat : u32 {
    TEX_FORMAT_RAW = 0,
    TEX_FORMAT_RAW_R16 = 1,
    TEX_FORMAT_BC1 = 2,
    TEX_FORMAT_BC3 = 3,
    TEX_FORMAT_BC5 = 4,
    TEX_FORMAT_BC7 = 5,
    TEX_FORMAT_ETC2 = 6,
    TEX_FORMAT_ASTC = 7,
    TEX_FORMAT_RGBA8 = 8,
};

enum GpuTextureCompression : u32 {
    GPU_TEXTURE_COMPRESSION_UNKNOWN = 0,
    GPU_TEXTURE_COMPRESSION_BC1 = 1,
    GPU_TEXTURE_COMPRESSION_BC2 = 2,
    GPU_TEXTURE_COMPRESSION_BC3 = 3,
    GPU_TEXTURE_COMPRESSION_BC5 = 4,
    GPU_TEXTURE_COMPRESSION_BC7 = 5,
    GPU_TEXTURE_COMPRESSION_ETC2 = 6,
    GPU_TEXTURE_COMPRESSION_ASTC = 7,
};

// Zero fields take the defaults written beside them.
struct GpuTextureDesc {
    const void *data; // the bytes or pixels; the caller keeps them
    u32 size;         // bytes at `data` (encoded images only)
    u32 kind;         // GpuTextureKind; 0 = encoded image bytes (KTX 1, PNG, JPEG; BMP, HDR only from the program's own files)
    u32 width;        // pixels; 0 for an encoded image (its own size)
    u32 height;       // pixels; 0 for an encoded image
    u32 srgb;         // flag: colour in sRGB; 0 = linear
    u32 flip_y;       // flag: decode bottom row first; 0 = as stored
};
static_assert(sizeof(GpuTextureDesc) == 32, "GpuTextureDesc is 32 bytes");

// One pass. Zero fields take the defaults written beside them: a pass on
// the swapchain that clears colour and depth. Clear colours are linear.
struct GpuPassDesc {
    f32 clear_color[4];            // all zero = the target's own clear colour (black on the swapchain)
    f32 clear_depth;               // 0 (depth is reversed)
    u32 load_color;                // flag; 0 = clear
    u32 load_depth;                // flag; 0 = clear
    u32 per_attachment_clear;      // flag; 0 = clear_color for every attachment
    f32 clear_colors[8][4];        // per attachment, with per_attachment_clear
    GpuRenderTarget render_target; // {} = the swapchain
    GpuRenderTarget depth_target;  // {} = the target's own depth
    u32 mip_level;                 // 0; clamped to the target's mips
    u32 viewport_x, viewport_y, viewport_width, viewport_height; // width or height 0 = the whole target
    u32 depth_read_only;           // flag; 0 = depth writable
    u32 discard_msaa;              // flag; 0 = keep the samples
    u32 defer_resolve;             // flag; 0 = resolve at the pass end
    // Width or height 0 = the whole target. Else only this rectangle is
    // cleared, loaded and drawn; the rest of the target keeps its pixels.
    u32 area_x, area_y, area_width, area_height;
};

// One subresource of an open texture upload. The source fields are the
// caller's; the staging fields follow the copy layout of the device.
struct GpuTextureUploadRegion {
    u64 staging_offset;
    u64 staging_slice_size;
    u64 source_offset;
    u64 source_slice_pitch;
    u32 staging_row_pitch; // multiple of 256
    u32 source_row_pitch;
    u32 row_bytes;
    u32 rows;              // pixel rows, or 4x4 block rows when compressed
    u32 depth;
};

// A texture being filled: write every region into staging, then end it.
struct GpuTextureUpload {
    GpuTexture texture;
    u8 *staging;
    u32 region_count; // mips x layers, mip fastest
    GpuTextureUploadRegion *regions;
};

// What an open upload creates: a 2D (or 3D) texture of a DXGI format number.
struct GpuTextureUploadDesc {
    u32 width, height, depth; // pixels; depth 0 or 1 = 2D
    u32 mip_count;            // 0 = 1
    u32 format;               // DXGI format number; no default
};

// ---- device and frame ----
// The device (and with a window its swapchain); null when none can be made.
GpuDevice *gpu_device_init(const GpuInitDesc *desc);
// Starts opening a window's device (instance, adapter, device) on a thread
// of its own before the window exists, so the two costs overlap;
// gpu_device_init with a window waits for it and takes it. Main thread, once.
void gpu_device_open_early();
// Waits for a device gpu_device_open_early opened and destroys it: for a
// start that ends before gpu_device_init took it.
void gpu_device_drop_early();
// Before the process ends: lets the queued pipeline builds (and a background
// cache write) finish, joins the compile threads and waits for the GPU, so no
// driver thread runs while the process tears down. The device record stays;
// later asynchronous builds run at once. Does nothing without a device.
void gpu_device_shutdown();
b32 gpu_is_initialized();
// Nothing when headless, zero-sized or unchanged.
void gpu_resize_swapchain(u32 width, u32 height);
void gpu_begin_frame();
void gpu_end_frame();
// 1 when the device exists and has been marked lost.
int gpu_is_device_lost();
// Why the device was lost (the driver's code name, or what the layer saw);
// empty while it is not.
const char *gpu_device_lost_reason();
// The GPU time of the latest frame whose timer has been read.
f64 gpu_frame_gpu_time_ms();
// Frames whose GPU time became known since the last call, oldest first
// (frame index as gpu_frame_index gave it while the frame was recorded).
struct GpuFrameTime {
    u64 frame;
    f64 gpu_ms;
};
u32 gpu_take_frame_gpu_times(GpuFrameTime *out, u32 max);
// Frames that reached the window since the last call, oldest first, with
// the os_now_ns time their put was done or their present returned.
struct GpuFrameShown {
    u64 frame;
    u64 shown_ns;
};
u32 gpu_take_shown_frames(GpuFrameShown *out, u32 max);
// Where the device puts its frames into the window itself (a CPU device):
// returns once every frame handed over is in the window, or dropped with a
// lost device; counted in gpu_frame_wait_ms. Called after a frame's end,
// it keeps one frame in flight. Nothing elsewhere.
void gpu_wait_frame_shown();
// What the calling thread waited on the device in the last frame's begin
// and end (fences, the present, a put's slot).
f64 gpu_frame_wait_ms();
// Starts at 1; +1 at every completed frame end.
u64 gpu_frame_index();
// Advances whenever the picture on screen may differ from what the same
// draws would give now: a texture's contents changed or landed, a texture
// went away, the swapchain (or the window's stand-in) was made again, or the
// window was uncovered (gpu_invalidate_presented). A frame whose draws equal
// the last presented ones at the same generation need not be drawn again.
u64 gpu_content_generation();
void gpu_invalidate_presented();
// 1 when frames are presented to a window, whose picture stays until the
// next present, or drawn on a window's stand-in (gpu_debug.h), which keeps
// its picture the same way; other headless devices draw every frame.
b32 gpu_presents_to_window();
// 1 when passes on the swapchain draw into an image that keeps the last
// drawn frame (the window's canvas or its stand-in), so a frame may redraw
// only what changed (GpuPassDesc area) when gpu_content_generation has not
// moved since.
b32 gpu_swapchain_keeps_picture();
// This frame changed only this rectangle of the swapchain's picture; the
// default (not called) is all of it. Only those pixels go to the window.
void gpu_set_swapchain_damage(u32 x, u32 y, u32 width, u32 height);
// Within this frame's damage only these rectangles differ from the frame
// before (the rest was drawn again as it was); up to 64 a frame, more are
// taken as the whole damage. A window the device puts frames into itself
// receives only these.
void gpu_add_swapchain_changed_rect(u32 x, u32 y, u32 width, u32 height);
// Clears the window's own image to one colour (linear RGBA) for the frame
// to present, without a pass or the canvas: the cheapest picture a new
// window can show. Inside a frame, outside a pass, on a frame that draws
// nothing else. 0 (nothing recorded) without a swapchain image to clear,
// as on a window's stand-in: a pass does it there.
b32 gpu_clear_window_image(const f32 rgba[4]);
// A CPU device puts its frames into the window from host memory: there a
// change of a few pixels (a caret's step) can be painted on the processor
// and put as it is, with no GPU frame and none of the rasteriser's threads
// woken. 1 when the window takes such pixels now: it is sized and holds the
// last frame drawn on its canvas.
b32 gpu_window_takes_cpu_pixels();
// At most this many pixels go in one put.
constexpr u32 GPU_WINDOW_CPU_PIXELS_MAX = 2048;
// The byte order of the window's pixels: 1 BGRA, 2 RGBA; 0 when it takes none.
u32 gpu_window_cpu_pixel_order();
// What the window shows in the rectangle once every queued frame is in it,
// rows packed, 8-bit sRGB in the window's byte order; 0 when it takes none.
b32 gpu_window_read_pixels(u32 x, u32 y, u32 width, u32 height, u8 *out);
// Puts packed pixels (as gpu_window_read_pixels gives them) into the window
// after every queued frame, counted as a present. The canvas takes them too
// before the next frame draws on it or reads it, so the window and the
// kept picture stay alike. 0 (nothing put) when the window takes none now,
// the rectangle holds more than GPU_WINDOW_CPU_PIXELS_MAX, or the canvas
// still owes another rectangle.
b32 gpu_window_put_pixels(u32 x, u32 y, u32 width, u32 height, const u8 *pixels);
// Frames presented so far; a frame that drew on the window's stand-in
// counts as presented at its end.
u64 gpu_present_count();
// Where frames are put into the window by a thread of their own: how many
// were handed to it so far, and whether all that were handed over when a
// mark was taken are in the window now (always so where frames are
// presented otherwise). Any thread.
u64 gpu_window_put_mark();
b32 gpu_window_put_reached(u64 mark);
// 1 while the device has work that only frames move on: uploads to land,
// pipelines compiling, submitted lists or releases waiting on their fences,
// a swapchain to make. An application may skip whole frames (no begin or
// end) only while this reads 0.
b32 gpu_has_pending_work();

// ---- frame pacing ----
// Display refreshes per presented frame; 0 until measured.
u32 gpu_refreshes_per_present();
// 1 when applied (vsync on and a swapchain); the interval is clamped to 1 .. 4.
int gpu_set_swap_interval(u32 interval);

// ---- facts and textures ----
GpuDeviceInfo *gpu_device_info(GpuDeviceInfo *out);
// The handle, or 0 on failure. The caller keeps its buffer.
GpuTexture gpu_make_texture(const GpuTextureDesc *desc);
// Released once no frame in flight uses it; a stale or zero handle is refused.
void gpu_destroy_texture(GpuTexture texture);
// 4 bytes a pixel in a DXGI format; null pixels make a texture ready at once
// with undefined contents.
GpuTexture gpu_make_texture_from_pixels(u32 width, u32 height, const void *pixels, u32 dxgi_format);
GpuTexture gpu_make_texture_r16(u32 width, u32 height, const u16 *pixels);
GpuTexture gpu_make_texture_rgba_float(u32 width, u32 height, const f32 *pixels, b32 keep_32bit);
// 1 when the handle is live and its contents have arrived.
int gpu_texture_ready(GpuTexture texture);
// Writes tightly packed RGBA8 pixels into a rectangle; main thread, inside a frame.
void gpu_update_texture_region(GpuTexture texture, u32 x, u32 y, u32 w, u32 h, const void *pixels);

// ---- open texture uploads ----
// The upload record comes from `a`; null after logging when the texture or
// its staging cannot be made.
GpuTextureUpload *gpu_texture_upload_begin(const GpuTextureUploadDesc *desc, u32 mip_count, u32 layer_count,
                                           b32 array, b32 volume, const char *label, Allocator a);
// Copies every region from `source` as the regions' source fields describe.
void gpu_texture_upload_fill(GpuTextureUpload *upload, const void *source);
void gpu_texture_upload_end(GpuTextureUpload *upload);

// ---- passes ----
// Inside a frame, with no pass open. Render target 0 is the swapchain.
void gpu_begin_pass(const GpuPassDesc *desc);
void gpu_end_pass();

// ---- buffers ----
enum GpuBufferType : u32 {
    GPU_BUFFER_TYPE_VERTEX = 0,
    GPU_BUFFER_TYPE_INDEX = 1,
    GPU_BUFFER_TYPE_STORAGE = 3, // also every value but 0 and 1
};

enum GpuBufferUsage : u32 {
    GPU_BUFFER_USAGE_STATIC = 0,    // GPU memory, filled once at creation
    GPU_BUFFER_USAGE_CPU_WRITE = 1, // rewritten every frame into the frame slot's dynamic arena
    GPU_BUFFER_USAGE_MAPPED = 2,    // host memory mapped for the buffer's life
    GPU_BUFFER_USAGE_GPU_WRITE = 3, // GPU memory with shader writes, filled through copies
};

enum GpuIndexFormat : u32 {
    GPU_INDEX_FORMAT_U16 = 0,
    GPU_INDEX_FORMAT_U32 = 1,
};

// Zero fields take the defaults written beside them.
struct GpuBufferDesc {
    u32 type;          // GpuBufferType; 0 = vertex
    u32 usage;         // GpuBufferUsage; 0 = static
    u32 size;          // bytes; no default
    u32 _unused0;
    const void *data;  // size bytes of initial contents; null = none (undefined)
    u32 readback;      // flag, GPU_WRITE only: also a readback buffer of the same size
    const char *label; // for messages and the memory tracker; null = "buffer"
    u32 _unused1;
    u32 reserve_size;  // bytes the buffer may grow to; 0 = not growable
};

// A mapped buffer of fixed-stride elements with dirty ranges.
struct GpuStagedBufferRange {
    u32 first, end; // elements, end exclusive
};
struct OffsetAllocator;
struct GpuStagedBuffer {
    GpuBuffer buffer; // MAPPED
    u32 stride;
    GpuStagedBufferRange dirty[17]; // sorted by first; at most 16 between calls
    u32 dirty_count;
    OffsetAllocator *allocator;     // null: append-only
};

// 0 on any failure, after logging it.
GpuBuffer gpu_make_buffer(const GpuBufferDesc *desc);
// Released once no frame in flight uses it.
void gpu_destroy_buffer(GpuBuffer buffer);
// 0 for a stale handle; a live buffer without a CPU pointer is fatal.
void *gpu_buffer_mapped_ptr(GpuBuffer buffer);
// True when appending `size` bytes (rounded up to 4) at this frame's cursor
// would pass the buffer's size; false for a stale handle.
b32 gpu_buffer_would_overflow(GpuBuffer buffer, u32 size);
// Writes `size` bytes at the buffer's per-frame cursor and returns the byte
// offset they landed at (the first instance of a draw is that offset over
// the stride). The cursor starts at 0 every frame and advances by the size
// rounded up to 4. GPU_BUFFER_APPEND_FAILED for a stale handle, a static
// buffer or a write that would pass the buffer's end.
constexpr u32 GPU_BUFFER_APPEND_FAILED = 0xFFFFFFFFu;
u32 gpu_append_buffer(GpuBuffer buffer, const void *data, u32 size);
// Grows a growable buffer to at least new_size (rounded up to 64 KiB, at
// most its reserve), keeping its handle and contents; the old memory goes
// once no frame in flight uses it.
b32 gpu_buffer_grow(GpuBuffer buffer, u32 new_size);
// Bytes a live buffer holds now; 0 for a stale handle.
u32 gpu_buffer_size(GpuBuffer buffer);
// Returns the token's element range to the staged buffer's allocator.
void gpu_staged_buffer_free(GpuStagedBuffer *staged, u32 token);
// Records that elements [first, first + count) changed.
void gpu_staged_buffer_mark_dirty(GpuStagedBuffer *staged, u32 first, u32 count);
void *gpu_staged_buffer_mapped_ptr(GpuStagedBuffer *staged);

// ---- the uniform chain ----
struct GpuUniformAlloc {
    u32 offset; // a multiple of 256 in the block
    u32 size;   // 0 = nothing to bind
    u64 frame;  // valid only in this frame
    u32 block;
};
// n bytes of this frame's uniform memory, or null (logged) when none can be
// had. Main thread, inside a frame.
void *gpu_upload_uniforms(u32 n, u32 *out_block, u32 *out_offset);

// ---- pipelines ----
enum GpuShaderStage : u32 {
    GPU_STAGE_NONE = 0,
    GPU_STAGE_VERTEX = 1,
    GPU_STAGE_FRAGMENT = 2,
    GPU_STAGE_VERTEX_FRAGMENT = 3,
    GPU_STAGE_COMPUTE = 4,
};
enum GpuTexBindMode : u32 {
    GPU_TEX_BIND_SINGLE = 0,
    GPU_TEX_BIND_ARRAY = 1,
    GPU_TEX_BIND_BINDLESS = 2,
    GPU_TEX_BIND_3D = 3,
    GPU_TEX_BIND_CUBE = 4,
    GPU_TEX_BIND_BINDLESS_ARRAY = 5,
    GPU_TEX_BIND_BINDLESS_3D = 6,
};
enum GpuSamplerType : u32 {
    GPU_SAMPLER_LINEAR = 0,
    GPU_SAMPLER_NEAREST = 1,
    GPU_SAMPLER_DEPTH = 2,
    GPU_SAMPLER_LINEAR_CLAMP = 3,
    GPU_SAMPLER_ANISO = 4,
    GPU_SAMPLER_TYPE_COUNT = 5,
};
enum GpuVertexFormat : u32 {
    GPU_VERTEX_FORMAT_FLOAT2 = 0,
    GPU_VERTEX_FORMAT_FLOAT3 = 1,
    GPU_VERTEX_FORMAT_FLOAT4 = 2,
    GPU_VERTEX_FORMAT_UINT = 3,
    GPU_VERTEX_FORMAT_UBYTE4 = 4,
};
enum GpuPrimitiveTopology : u32 { GPU_PRIMITIVE_TRIANGLES = 0, GPU_PRIMITIVE_LINES = 1, GPU_PRIMITIVE_POINTS = 2 };
enum GpuCullMode : u32 { GPU_CULL_NONE = 0, GPU_CULL_BACK = 1, GPU_CULL_FRONT = 2 };
enum GpuFaceWinding : u32 { GPU_FACE_CCW = 0, GPU_FACE_CW = 1 };
// GREATER is the zero value: depth is reversed and cleared to 0.
enum GpuCompareFunc : u32 {
    GPU_COMPARE_GREATER = 0,
    GPU_COMPARE_NEVER = 1,
    GPU_COMPARE_EQUAL = 2,
    GPU_COMPARE_GREATER_EQUAL = 3,
    GPU_COMPARE_LESS = 4,
    GPU_COMPARE_NOT_EQUAL = 5,
    GPU_COMPARE_LESS_EQUAL = 6,
    GPU_COMPARE_ALWAYS = 7,
};
enum GpuBlendFactor : u32 {
    GPU_BLEND_ZERO = 0,
    GPU_BLEND_ONE = 1,
    GPU_BLEND_SRC_COLOR = 2,
    GPU_BLEND_ONE_MINUS_SRC_COLOR = 3,
    GPU_BLEND_SRC_ALPHA = 4,
    GPU_BLEND_ONE_MINUS_SRC_ALPHA = 5,
    GPU_BLEND_DST_COLOR = 6,
    GPU_BLEND_ONE_MINUS_DST_COLOR = 7,
    GPU_BLEND_DST_ALPHA = 8,
    GPU_BLEND_ONE_MINUS_DST_ALPHA = 9,
};
enum GpuBlendOp : u32 { GPU_BLEND_OP_ADD = 0, GPU_BLEND_OP_SUBTRACT = 1, GPU_BLEND_OP_REVERSE_SUBTRACT = 2 };
enum GpuDepthFormat : u32 {
    GPU_DEPTH_FORMAT_D32_FLOAT = 0,
    GPU_DEPTH_FORMAT_D16_UNORM = 1,
    GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT = 2,
    GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT = 3,
};

struct GpuUniformBlockDesc {
    u32 stage; // GpuShaderStage
    u32 size;
    u32 binding; // below 32
    u32 per_pass;
    u32 name_hash;
};
struct GpuStructuredBufferDesc {
    u32 stage;
    u32 binding; // below 32
    u32 readonly;
    u32 element_stride;
    u32 name_hash;
};
struct GpuTextureBindingDesc {
    u32 stage;
    u32 texture_binding;
    u32 register_space;
    u32 array_size;
    u32 bind_mode; // GpuTexBindMode
    u32 is_depth;
    u32 wgsl_sample_type;
    u32 name_hash;
};
struct GpuSamplerBindingDesc {
    u32 stage;
    u32 sampler_type; // GpuSamplerType
    u32 binding;
    u32 register_space;
};
struct GpuVertexAttr {
    u32 format; // GpuVertexFormat
    u32 offset;
    u32 shader_location;
};
struct GpuVertexLayout {
    u32 stride;
    u32 attr_count;
    GpuVertexAttr attrs[8];
};
struct GpuBlendState {
    u32 enabled;
    u32 src_factor, dst_factor; // GpuBlendFactor
    u32 op;                     // GpuBlendOp
    u32 src_factor_alpha, dst_factor_alpha;
    u32 op_alpha;
};

// Shader code is SPIR-V (the cooked shader assets' byte code); the layer
// keeps a pointer to it, not a copy. Zero fields take the defaults written
// beside them; a count above its array's size is a misuse (asserted).
struct GpuPipelineDesc {
    const char *name;                           // for messages; null = "unnamed"
    const void *vs_code;                        // required
    u32 vs_code_len;                            // bytes; required
    const void *fs_code;                        // null = no fragment stage
    u32 fs_code_len;                            // bytes; required with fs_code
    u32 uniform_block_count;                    // 0 .. 32
    GpuUniformBlockDesc uniform_blocks[32];
    u32 srv_buffer_count;                       // 0 .. 32
    GpuStructuredBufferDesc srv_buffers[32];
    u32 texture_binding_count;                  // 0 .. 32
    GpuTextureBindingDesc texture_bindings[32];
    u32 sampler_binding_count;                  // 0 .. 16
    GpuSamplerBindingDesc sampler_bindings[16];
    GpuVertexLayout vertex_layout;              // attr_count 0 .. 8; 0 = no vertex input
    u32 primitive;                              // GpuPrimitiveTopology; 0 = triangles
    u32 cull_mode;                              // GpuCullMode; 0 = none
    u32 face_winding;                           // GpuFaceWinding; 0 = counter-clockwise
    u32 depth_compare;                          // GpuCompareFunc; 0 = greater (reversed depth)
    GpuBlendState blend;                        // every attachment's; zero = blending off
    u32 independent_blend;                      // flag: blend_attachments instead; 0 = off
    GpuBlendState blend_attachments[8];         // per attachment, with independent_blend
    u8 color_write_mask[8];                     // 0 all channels, 0x10 none, else bits 1 R, 2 G, 4 B, 8 A
    u32 color_attachment_count;                 // 0 .. 8; 0 = one attachment in the swapchain's format
    u32 color_formats[8];                       // GpuTextureFormat; 0 = RGBA8
    u32 sample_count;                           // 0 = 1
    u32 alpha_to_coverage;                      // flag; 0 = off
    u32 depth_test;                             // flag; 0 = off
    u32 depth_write;                            // flag; 0 = off
    u32 depth_clip_disable;                     // flag; 0 = depth clip on
    u32 depth_format;                           // GpuDepthFormat; 0 = D32 float
    u32 no_depth;                               // flag; 0 = a depth attachment
    f32 depth_bias;                             // 0 = none
    f32 slope_scaled_depth_bias;                // 0 = none
    u32 wireframe;                              // flag; 0 = solid
    u32 color_write_disabled;                   // flag; 0 = colour written
    u32 push_constants_size;                    // bytes; 0 = none
    u32 push_constants_stage;                   // GpuShaderStage; 0 = vertex and fragment
    u32 push_constants_binding;                 // 0
    u32 push_constants_base_instance;           // flag; 0 = off
    u32 has_srv_heap;                           // flag: bindless texture tables; 0 = off
    u32 vs_uses_bindless;                       // flag; 0 = off
    u32 fs_output_mask;                         // attachments the fragment shader writes; 0 = all
    u32 compile_async;                          // flag: build on a "gpu-compile" thread; 0 = at once
};

// The handle at once (0 after a logged failure); with compile_async the
// pipeline may still be building. The desc's write masks may be adjusted.
GpuPipeline gpu_make_pipeline(GpuPipelineDesc *desc);
// What every make does first: attachments the fragment shader does not
// write, or whose blending keeps the target, get the write mask 0x10.
void gpu_pipeline_desc_adjust_write_masks(GpuPipelineDesc *desc);
// 0 building, 1 ready, 2 failed or not a live handle.
u8 gpu_pipeline_status(GpuPipeline pipeline);
// A stale handle is refused with a WARN line.
void gpu_destroy_pipeline(GpuPipeline pipeline);
// Writes the pipeline cache file; called once at exit.
void gpu_pipeline_cache_save();

// ---- render targets ----
// Zero fields take the defaults written beside them.
struct GpuRenderTargetDesc {
    const char *name;       // null = "unnamed" in messages, "render_target" in the memory tracker
    u32 width, height;      // pixels; 0 = 1
    u32 color_count;        // 1 .. 8; 0 = 1; above 8 is a misuse (asserted)
    u32 mip_levels;         // 0 = 1; at most 16
    u32 color_formats[8];   // GpuTextureFormat; 0 = RGBA8
    u32 sample_count;       // 0 = 1; a count the device lacks fails the creation
    f32 clear_color[4];     // linear; 0 = transparent black
    u32 depth_only;         // flag: no colour attachments; 0 = colour and depth
    u32 depth_format;       // GpuDepthFormat; 0 = D32 float
    u32 not_zeroed;         // flag: skip clearing the memory at creation; 0 = cleared
};
struct GpuSize2 {
    f32 width, height;
};
GpuRenderTarget gpu_make_render_target(const GpuRenderTargetDesc *desc);
void gpu_resize_render_target(GpuRenderTarget target, u32 width, u32 height);
void gpu_destroy_render_target(GpuRenderTarget target);
// The attachment's texture (its resolve texture when multisampled); 0 for a
// stale handle or an index not below the colour count.
GpuTexture gpu_render_target_texture(GpuRenderTarget target, u32 attachment);
GpuSize2 gpu_render_target_size(GpuRenderTarget target, u32 attachment);
u32 gpu_render_target_format(GpuRenderTarget target, u32 attachment);
// An empty texture that can receive gpu_copy_to_texture from the target.
GpuTexture gpu_make_target_copy_texture(GpuRenderTarget target, u32 width, u32 height);

// ---- bindings, uniforms and draws ----
// Zero fields bind nothing; a count above its array's size is a misuse (asserted).
struct GpuBindings {
    GpuBuffer vertex_buffer;       // {} = none
    GpuBuffer index_buffer;        // {} = none
    u32 index_format;              // GpuIndexFormat; 0 = u16
    u32 storage_buffer_count;      // 0 .. 32
    GpuBuffer storage_buffers[32]; // by the pipeline's storage-buffer order
    u32 texture_count;             // 0 .. 32
    GpuTexture textures[32];       // by the pipeline's texture-binding order
};
struct GpuTextureInfo {
    u32 width, height, mip_levels, array_layers;
};
// A stale handle is refused with a WARN line; the bound pipeline stays.
void gpu_apply_pipeline(GpuPipeline pipeline);
// 1 when the draw may go ahead, 0 when it must be skipped.
int gpu_apply_bindings(const GpuBindings *bindings);
void gpu_apply_uniform_data(u32 slot, const void *data, u32 size);
void gpu_apply_uniforms(u32 slot, const GpuUniformAlloc *alloc);
void gpu_draw(u32 vertex_count, u32 instance_count);
void gpu_apply_scissor(u32 x, u32 y, u32 width, u32 height);
// Inside a frame and outside a pass; 1 when the copy was recorded.
int gpu_copy_to_texture(GpuTexture destination, GpuRenderTarget source, u32 x, u32 y, u32 width, u32 height);
// Inside a frame and outside a pass: moves the rectangle's pixels by (dx,
// dy) within the target (0 = the window's kept picture) through `scratch`,
// a texture of the target's size (gpu_make_target_copy_texture); 1 when
// the copies were recorded, 0 (nothing done) when the move leaves the target.
int gpu_shift_target_rect(GpuRenderTarget target, GpuTexture scratch, u32 x, u32 y, u32 width, u32 height, i32 dx, i32 dy);
int gpu_texture_info(GpuTexture texture, GpuTextureInfo *out);

// ---- tables ----
// A constant text, "" for an unknown PCI vendor id.
const char *gpu_vendor_name(u32 vendor_id);
// The DXGI format number of a GpuTextureFormat (R8G8B8A8_UNORM from 16 up).
u32 gpu_vk_dxgi_format(u32 format);
GpuTextureCompression gpu_compression_for_texture_format(u32 texture_format);
