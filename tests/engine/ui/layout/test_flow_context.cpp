// Ids, capacities and memory of the layout context.
#include "flow_fixture.h"

TEST(FlowContext, IdsHashNamesIndexesAndSeeds) {
    FlowElementId a = flow_element_id(flow_string("a"));
    FlowElementId a0 = flow_element_id_indexed(flow_string("a"), 0, 0);
    FlowElementId a1 = flow_element_id_indexed(flow_string("a"), 1, 0);
    FlowElementId seeded = flow_element_id_indexed(flow_string("a"), 0, 0x9e3779b9);
    EXPECT_EQ(a.id, a0.id);
    EXPECT_EQ(a.baseId, a0.baseId);
    EXPECT_NE(a.id, a.baseId);
    EXPECT_NE(a1.id, a.id);
    EXPECT_EQ(a1.baseId, a.baseId);
    EXPECT_EQ(a1.offset, 1u);
    EXPECT_NE(seeded.id, a.id);
    // Bytes of 0x80 and above count as negative numbers.
    u32 h = flow__hash_step(0, (u32)-23); // 0xE9 as a signed byte
    EXPECT_EQ(flow_element_id(flow_string("\xE9")).baseId, flow__hash_finish(h) + 1);
    // The hash of "a" by hand: step(0, 97), then index 0, finish, + 1.
    u32 base = flow__hash_step(0, 97);
    EXPECT_EQ(a.id, flow__hash_finish(flow__hash_step(base, 0)) + 1);
    EXPECT_EQ(flow__number_id(5, 2), flow__hash_finish(flow__hash_step(5, 50)) + 1);
}

TEST(FlowContext, CapacitiesAndMemory) {
    flow_set_context(nullptr);
    Flow_SetMaxElementCount(4000);
    FlowFixture f(800, 600, 4000);
    EXPECT_EQ(f.ctx->maxMeasureTextCacheWordCount, 8000);
    Flow_SetMaxElementCount(100); // with a context: only the element capacity
    EXPECT_EQ(f.ctx->maxMeasureTextCacheWordCount, 8000);
    Flow_SetMaxElementCount(4000);

    const struct {
        i32 elements, clipNodes;
    } cases[] = {{1000, 64}, {2048, 128}, {1040, 65}};
    for (auto c : cases) {
        FlowFixture g(800, 600, c.elements);
        EXPECT_EQ(g.ctx->clipPathNodes.capacity, c.clipNodes) << c.elements;
        EXPECT_TRUE(g.errors.empty());
    }

    // Too small for the record: null, nothing reported. Big enough for the
    // record only: kind 1 for each array that does not fit.
    flow_set_context(nullptr);
    Flow_SetMaxElementCount(64);
    std::vector<char> memory(flow_min_memory_size());
    std::vector<u32> kinds;
    FlowErrorHandler handler{[](FlowErrorData e) { ((std::vector<u32> *)e.userData)->push_back(e.errorType); }, &kinds};
    EXPECT_EQ(Flow_Initialize(flow_arena_create(64, memory.data()), {800, 600, 0}, handler), nullptr);
    EXPECT_TRUE(kinds.empty());
    FlowContext *tiny =
        Flow_Initialize(flow_arena_create(sizeof(FlowContext) + 200, memory.data()), {800, 600, 0}, handler);
    ASSERT_NE(tiny, nullptr);
    EXPECT_GT(kinds.size(), 10u);
    for (u32 k : kinds) EXPECT_EQ(k, (u32)FLOW_ERROR_ARENA_CAPACITY_EXCEEDED);
    // A frame on it still runs without touching memory it does not have.
    flow_begin_layout();
    flow_open_element();
    flow_close_element();
    flow_end_layout();
    flow_set_pointer_state({1, 1}, true);
    flow_update_scroll_containers(true, {0, 1}, 0.1f);
    // The exact size is enough: nothing reported.
    kinds.clear();
    ASSERT_NE(Flow_Initialize(flow_arena_create(memory.size(), memory.data()), {800, 600, 0}, handler), nullptr);
    EXPECT_TRUE(kinds.empty());
    flow_set_context(nullptr);
    Flow_SetMaxElementCount(8192);
}
