/*
 * Draws are summed into one static record, and a roll moves the sums to the last_ fields and
 * restarts them at zero. Whether a draw adds triangles depends on the pipeline applied before it,
 * looked up in a table of one topology byte per pipeline slot. A pipeline therefore has to be
 * reported as made before it is applied, and applied before its draws.
 */
#include "engine/gpu/gpu_frame_stats.h"

static GpuFrameStats g_stats;

const GpuFrameStats *gpu_frame_stats() { return &g_stats; }

void gpu_frame_stats_roll() {
    g_stats.last_draw_calls = g_stats.draw_calls;
    g_stats.last_triangles = g_stats.triangles;
    g_stats.last_instances = g_stats.instances;
    // Copied but not zeroed: this is a running count of pipelines, not a per-frame sum.
    g_stats.last_live_pipelines = g_stats.live_pipelines;
    g_stats.draw_calls = 0;
    g_stats.triangles = 0;
    g_stats.instances = 0;
}

static void stats__reserve(u32 needed) {
    if (needed <= g_stats.primitive_capacity) return;
    if (!g_stats.arena) {
        g_stats.arena = ARENA_CREATE(JX_MIB(1), JX_KIB(4));
        arena_set_name(g_stats.arena, "gpu: frame stats");
    }
    // Doubling from 256: slot 600 needs 601 bytes and gets 1024. Outgrown arrays stay in the
    // arena.
    u32 cap = g_stats.primitive_capacity ? g_stats.primitive_capacity : 256;
    while (cap < needed) cap *= 2;
    u8 *bytes = (u8 *)arena_alloc(g_stats.arena, cap, 16, 1);
    if (g_stats.primitives) memcpy(bytes, g_stats.primitives, g_stats.primitive_count);
    g_stats.primitives = bytes;
    g_stats.primitive_capacity = cap;
}

void gpu_frame_stats_pipeline_made(GpuPipeline pipeline, u8 primitive) {
    if ((pipeline.id >> 32) == 0) return;
    g_stats.live_pipelines++;
    u32 slot = (u32)pipeline.id;
    stats__reserve(slot + 1);
    if (slot >= g_stats.primitive_count) {
        // Slots skipped over are zeroed, so they read as triangles until a pipeline is made there.
        memset(g_stats.primitives + g_stats.primitive_count, 0, slot + 1 - g_stats.primitive_count);
        g_stats.primitive_count = slot + 1;
    }
    g_stats.primitives[slot] = primitive;
}

void gpu_frame_stats_pipeline_destroyed(GpuPipeline pipeline) {
    if ((pipeline.id >> 32) != 0 && g_stats.live_pipelines > 0) g_stats.live_pipelines--;
}

void gpu_frame_stats_pipeline_applied(GpuPipeline pipeline) {
    u32 slot = (u32)pipeline.id;
    g_stats.bound_primitive = slot < g_stats.primitive_count ? g_stats.primitives[slot] : 0;
}

void gpu_frame_stats_draw(u32 vertex_count, u32 instance_count) {
    g_stats.draw_calls++;
    g_stats.instances += instance_count;
    // 7 vertices in 10 instances add 2 * 10 = 20; the cast keeps the product from wrapping at 32
    // bits.
    if (g_stats.bound_primitive == 0) g_stats.triangles += (u64)(vertex_count / 3) * instance_count;
}
