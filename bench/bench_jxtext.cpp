// jxtext speed on a project registry of 256 projects (the hub's registry
// cap): loading "projects.jxt" against validating the same registry in its
// binary form, and writing it back against copying the finished text.
#include <stddef.h>
#include <string.h>

#include <string>

#include "bench_util.h"
#include "lib/blob_asset.h"
#include "lib/jxtext.h"
#include "lib/thread_context.h"
#include "os/os.h"

// Shaped like the hub's registry: one record array and six parallel text arrays.
struct BenchProject {
    // The field table below repeats this layout as plain numbers: name at 0, path at 8, 16 bytes
    // in all. A field added or moved here has to be changed there too, along with the size and the
    // field count in TYPE_BENCH_PROJECT.
    StringBlob name;
    StringBlob path;
};
static const FieldDesc BENCH_PROJECT_FIELDS[] = {
    {.name = "name", .kind = FIELD_TEXT, .offset = 0, .size = 8, .blob_string = 1},
    {.name = "path", .kind = FIELD_TEXT, .offset = 8, .size = 8, .blob_string = 1},
};
static const TypeDesc TYPE_BENCH_PROJECT = {"BenchProject", 16, 4, 2, BENCH_PROJECT_FIELDS,
                                            reflect_name_hash("BenchProject")};

// The descriptors take the header as 56 bytes and a BlobPtr as 16, so projects sits at 56 and side
// at 72.
struct BenchRegistry {
    BlobAssetHeader header;
    BlobPtr projects;
    BlobPtr side[6];
};
// In the order of BenchRegistry::side: the index of a name is the index of its array.
static const char *const SIDE_NAMES[6] = {"run_targets",       "device_udids",    "run_builds",
                                          "publish_platforms", "publish_threads", "ai_tools"};
// Derives the offset from the struct, so entry 2 ("run_builds") lands at 72 + 2 * 16 = 104.
static FieldDesc side_field(u32 i) {
    return FieldDesc{.name = SIDE_NAMES[i], .kind = FIELD_ARRAY, .offset = (u32)(offsetof(BenchRegistry, side) + sizeof(BlobPtr) * i),
                     .size = 16, .type = &TYPE_DESC_STRING_BLOB, .element_kind = FIELD_TEXT, .blob_array = 1};
}
static const FieldDesc BENCH_REGISTRY_FIELDS[] = {
    {.name = "header", .kind = FIELD_ASSET_HEADER, .offset = 0, .size = 56},
    {.name = "projects", .kind = FIELD_ARRAY, .offset = 56, .size = 16, .type = &TYPE_BENCH_PROJECT, .blob_array = 1},
    side_field(0), side_field(1), side_field(2), side_field(3), side_field(4), side_field(5),
};
// The two 8s are the alignment and the number of fields: header, projects and the six side arrays.
static const TypeDesc TYPE_BENCH_REGISTRY = {"BenchRegistry", sizeof(BenchRegistry), 8, 8, BENCH_REGISTRY_FIELDS,
                                             reflect_name_hash("BenchRegistry")};

enum { BENCH_PROJECTS = 256 };

static void bench_text(BlobBuilder *b, StringBlob *field, const std::string &text) {
    blob_builder_string(b, field, text.data(), (u32)text.size());
}

// Builds the registry as one blob in the arena. The code keeps writing through r, p and side after
// further allocations, so it relies on the builder leaving earlier blocks where they are.
static const BenchRegistry *bench_registry(Arena *arena) {
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    BenchRegistry *r = (BenchRegistry *)blob_builder_alloc(&b, sizeof(BenchRegistry), 8);
    BenchProject *p = (BenchProject *)blob_builder_array(&b, &r->projects, BENCH_PROJECTS, sizeof(BenchProject), 4,
                                                         reflect_typehash("BenchProject"));
    StringBlob *side[6];
    for (u32 s = 0; s < 6; s++) {
        // Each side array gets one entry per project, so index i means the same project
        // everywhere, even where few or no entries receive a text.
        side[s] = (StringBlob *)blob_builder_array(&b, &r->side[s], BENCH_PROJECTS, 8, 4, reflect_typehash("StringBlob"));
    }
    for (u32 i = 0; i < BENCH_PROJECTS; i++) {
        bench_text(&b, &p[i].name, "Project number " + std::to_string(i));
        bench_text(&b, &p[i].path, "/home/someone/TolvarProjects/project-" + std::to_string(i) + "/app");
        // The differing steps leave the arrays unevenly filled: 86 of the 256 projects get "wasm",
        // 52 "release", 37 "web" and "multi", and 128 "claude". side[1] gets no texts at all.
        if (i % 3 == 0) bench_text(&b, &side[0][i], "wasm");
        if (i % 5 == 0) bench_text(&b, &side[2][i], "release");
        if (i % 7 == 0) bench_text(&b, &side[3][i], "web");
        if (i % 7 == 0) bench_text(&b, &side[4][i], "multi");
        if (i % 2 == 0) bench_text(&b, &side[5][i], "claude");
    }
    // Comes after the last string, because the header records the size the builder has reached by
    // now.
    blob_asset_header_fill(&r->header, blob_builder_size(&b), reflect_typehash("BenchRegistry"));
    return (const BenchRegistry *)blob_builder_finish(&b);
}

// Builds a registry of its own and returns the text as a std::string, so the document does not
// depend on the arena being left alone.
static std::string bench_document(Arena *arena) {
    Allocator a = allocator_arena(arena);
    StringBuilder sb;
    sb_create(&sb, 1 << 16, &a);
    jxtext_write(&sb, &TYPE_BENCH_REGISTRY, bench_registry(arena), 1);
    return std::string(sb.buf, sb.len);
}

int main() {
    os_init();
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(1), JX_KIB(256));
    tctx_set_current(&ctx);
    Arena *arena = ARENA_CREATE(JX_GIB(1), 0);
    Allocator a = allocator_arena(arena);
    const BenchRegistry *registry = bench_registry(arena);
    u32 blob_size = (u32)registry->header.asset_size;
    std::string doc = bench_document(arena);
    // Taken once the registry and the document exist. Every timed operation goes back to this
    // point, which drops its own allocations and keeps the registry below it; an earlier mark
    // would let the loads overwrite it.
    u64 mark = arena_position(arena);
    const long long loads = 200;

    // Loading the text against taking the same registry in its binary form,
    // which a load validates before use.
    PairedResult load = bench_paired(
        "bench_jxtext", 7,
        [&] {
            return bench_ops(loads, [&](long long) {
                u32 size = 0;
                void *blob = jxtext_load(String{doc.data(), (u32)doc.size()}, &TYPE_BENCH_REGISTRY, &size, a);
                // A failed load ends the program, so a quick failure can't pass for a fast load.
                if (!blob) exit(1);
                bench_keep(blob);
                // Part of the timed operation. Without it the blobs of all the loads would pile up
                // in the arena.
                arena_temp_end(ArenaTemp{arena, mark, 0});
            });
        },
        [&] {
            return bench_ops(loads, [&](long long) {
                if (!blob_asset_validate(registry, blob_size, &TYPE_BENCH_REGISTRY)) exit(1);
            });
        });
    // Writing the text against copying the finished text: the floor for
    // producing those bytes.
    std::string copy(doc.size(), '\0');
    PairedResult write = bench_paired(
        "bench_jxtext", 7,
        [&] {
            return bench_ops(loads, [&](long long) {
                StringBuilder sb;
                // Created anew for each write, so setting up and growing the buffer counts towards
                // the time.
                sb_create(&sb, 1 << 16, &a);
                jxtext_write(&sb, &TYPE_BENCH_REGISTRY, registry, 1);
                bench_keep(sb.buf);
                arena_temp_end(ArenaTemp{arena, mark, 0});
            });
        },
        [&] {
            return bench_ops(loads, [&](long long) {
                // copy already has the full size, so this side is timed without any allocation.
                memcpy(copy.data(), doc.data(), doc.size());
                bench_keep(copy);
            });
        });
    printf("project registry of 256 projects, %zu bytes of text:\n", doc.size());
    bench_print_per_op("  load the text", "blob-validate", load, (double)loads);
    bench_print_per_op("  write the text", "memcpy", write, (double)loads);
    arena_destroy(arena);
    return 0;
}
