// Per-frame counts of draw calls, their instances, drawn triangles and
// live graphics pipelines, kept beside the backend by the public entries
// that draw, bind and make pipelines. Process-wide; main thread only.
#pragma once
#include "engine/gpu/gpu.h"

struct GpuFrameStats {
    u32 draw_calls;
    u64 triangles;
    u64 instances;
    u32 last_draw_calls;
    u64 last_triangles;
    u64 last_instances;
    u32 last_live_pipelines;
    u32 live_pipelines;
    u8 bound_primitive;   // topology of the pipeline last applied; 0 = triangles
    u8 *primitives;       // by pipeline slot index
    u32 primitive_count;
    u32 primitive_capacity;
    Arena *arena;         // "gpu: frame stats", made with the first pipeline
};

// At frame begin: this frame's counts become the last frame's, then zero.
void gpu_frame_stats_roll();
// A pipeline was made in the handle's slot with this topology (generation 0 = failed).
void gpu_frame_stats_pipeline_made(GpuPipeline pipeline, u8 primitive);
void gpu_frame_stats_pipeline_destroyed(GpuPipeline pipeline);
void gpu_frame_stats_pipeline_applied(GpuPipeline pipeline);
// Counted even when the draw itself is then skipped.
void gpu_frame_stats_draw(u32 vertex_count, u32 instance_count);
const GpuFrameStats *gpu_frame_stats();
