// Backdrop filters: elements that show a blurred, optionally saturated copy of
// what was drawn behind them. While the frame is laid out one job per element
// is planned and packed into one atlas; while drawing, at each planned split
// the UI ends its pass, copies the regions behind the jobs, down-samples and
// blurs them into the atlas, and resumes; the element's quad samples the
// atlas through a backdrop paint. Also plans every element's paints.
#pragma once
#include "engine/ui/ui_draw.h"

struct UIBackdropJob {
    u32 command;
    u32 layer;
    u32 x, y, width, height;  // region on the target, pixels
    u32 atlas_x, atlas_y;
    u32 down_width, down_height;
    u32 factor;               // 1 .. 32, a power of two
    f32 sigma;                // in down-sampled pixels
    u32 captured;
};
static_assert(sizeof(UIBackdropJob) == 52, "64 jobs fill their arena");

constexpr u32 UI_BACKDROP_ATLAS_WIDTH = 2048;
constexpr u32 UI_BACKDROP_ATLAS_MAX_HEIGHT = 4096;

enum UIBackdropReason : u32 {
    UI_BACKDROP_OUTSIDE_PASS = 1,
    UI_BACKDROP_SWAPCHAIN_OFF = 4,
    UI_BACKDROP_FAILED = 8,
    UI_BACKDROP_TOO_MANY_JOBS = 16,
    UI_BACKDROP_TOO_MANY_LAYERS = 32,
    UI_BACKDROP_ATLAS_FULL = 64,
    UI_BACKDROP_DOWNSAMPLED_FURTHER = 128,
};

void ui_plan_backdrops(UISystem *ui);
// Captures, down-samples and blurs one layer; `restore` is the scissor to
// set again when called inside the UI's pass.
void ui_backdrop_layer_pass(UISystem *ui, u32 layer, b32 inside_pass, const UIScissor *restore);
b32 ui_backdrop_job_captured(const UISystem *ui, u32 job);
// Pipelines of the UI: the built-in descriptor of a shader program.
GpuPipelineDesc ui_pipeline_desc(const char *name, const char *program);
