// Text measurement, the word cache, wrapping and truncation.
#include "flow_fixture.h"

namespace {

// Checks how text is measured, cached, broken into lines and cut with an ellipsis. Many tests lay
// a string out in a parent of fixed width through lay_out_text and look at the text render
// commands, one for an emitted line; others call flow_measure_text_cached and follow the cached
// words through the context. The expected numbers rest on characters 10 wide and text 20 high with
// its baseline at 15. Commands point into the caller's string, so the string must outlive their
// use.
struct LineCase {
    const char *text;
    u32 wrapMode;
    f32 width; // the parent's fixed width
    std::vector<std::string> lines;
    std::vector<f32> widths;
    u8 truncated, ellipsisAtStart;
};

// Runs a whole layout on the current context and returns its text commands in order. The wrap
// modes used here are 0 for words, 3 for cutting the end and 4 for cutting the start.
std::vector<FlowRenderCommand> lay_out_text(const char *s, u32 wrapMode, f32 width) {
    flow_begin_layout();
    FlowElementDecl p = decl("P", fixed(width), fit());
    p.layoutDirection = FLOW_TOP_TO_BOTTOM;
    open(p);
    text(s, text_config(wrapMode));
    flow_close_element();
    return commands_of_type(flow_end_layout(), FLOW_RENDER_COMMAND_TYPE_TEXT);
}

} // namespace

// A word's trailing space counts when deciding whether it fits but is dropped from the end of a
// wrapped line. "one two " needs 80, so it stays together at 85 and splits at 75, although "one
// two" alone is 70. A first word too long for the line stays whole and keeps its space: "abcdefgh
// " is 90 wide in 50. An empty line gives no command.
TEST(FlowText, WrapsAndTruncatesIntoLines) {
    // A truncated line's width includes the ellipsis of 10, though its slice does not. At 60 there
    // is room for five characters, at 40 for three. The cut counts whole characters, so a two-byte
    // or three-byte one is kept or dropped entirely.
    const LineCase cases[] = {
        {"ab cd", 0, 100, {"ab cd"}, {50}, 0, 0},
        {"a b", 0, 25, {"a", "b"}, {10, 10}, 0, 0},
        {"one two three", 0, 85, {"one two", "three"}, {70, 50}, 0, 0},
        {"one two three", 0, 75, {"one", "two", "three"}, {30, 30, 50}, 0, 0},
        {"abcdefgh xy", 0, 50, {"abcdefgh ", "xy"}, {90, 20}, 0, 0},
        {"ab\ncd", 0, 200, {"ab", "cd"}, {20, 20}, 0, 0},
        {"ab\n\ncd", 1, 200, {"ab", "cd"}, {20, 20}, 0, 0},
        {"abcdefghij", 3, 60, {"abcde"}, {60}, 1, 0},
        {"abcdefghij", 4, 60, {"fghij"}, {60}, 1, 1},
        {"abc", 3, 60, {"abc"}, {30}, 0, 0},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, 40, {"\xC3\xA9\xC3\xA9\xC3\xA9"}, {40}, 1, 0},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, 40, {"\xC3\xA9\xC3\xA9\xC3\xA9"}, {40}, 1, 1},
        {"a\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC" "b", 4, 50, {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC" "b"}, {50}, 1, 1},
    };
    for (const LineCase &c : cases) {
        FlowFixture f;
        std::vector<FlowRenderCommand> cmds = lay_out_text(c.text, c.wrapMode, c.width);
        // Must stop the test on a mismatch, since the loop indexes both lines and widths by
        // command.
        ASSERT_EQ(cmds.size(), c.lines.size()) << c.text;
        for (size_t i = 0; i < cmds.size(); i++) {
            EXPECT_EQ(slice_text(cmds[i]), c.lines[i]) << c.text << " line " << i;
            EXPECT_FLOAT_EQ(cmds[i].boundingBox.width, c.widths[i]) << c.text << " line " << i;
            EXPECT_EQ(cmds[i].renderData.text.truncated, c.truncated) << c.text;
            EXPECT_EQ(cmds[i].renderData.text.ellipsisAtStart, c.ellipsisAtStart) << c.text;
            // Compares addresses, not contents: the command has to refer to the string that was
            // passed in.
            EXPECT_EQ(cmds[i].renderData.text.stringContents.baseChars, c.text) << c.text;
        }
    }
}

// One text in one context frame after frame: the cut it keeps for a width
// must follow the width and the end it truncates at.
TEST(FlowText, TruncationFollowsWidthAndEndAcrossFrames) {
    // The repeated first frame can reuse the kept cut. Then the width changes alone, then the end
    // alone at 40, and so on. At 200 the whole text fits, and the cut after it must be made anew:
    // 30 less the ellipsis leaves two characters.
    const struct {
        u32 wrapMode;
        f32 width;
        const char *line;
    } frames[] = {
        {3, 60, "abcde"}, {3, 60, "abcde"}, {3, 40, "abc"}, {4, 40, "hij"},
        {4, 60, "fghij"}, {3, 60, "abcde"}, {3, 200, "abcdefghij"}, {4, 30, "ij"},
    };
    FlowFixture f;
    static const char *shared = "abcdefghij";
    for (const auto &frame : frames) {
        std::vector<FlowRenderCommand> cmds = lay_out_text(shared, frame.wrapMode, frame.width);
        ASSERT_EQ(cmds.size(), 1u) << frame.line;
        EXPECT_EQ(slice_text(cmds[0]), frame.line) << frame.wrapMode << " at " << frame.width;
    }
}

TEST(FlowText, LinesStackByLineHeightAndAlign) {
    FlowFixture f;
    flow_begin_layout();
    FlowElementDecl p = decl("P", fixed(100), fit());
    open(p);
    FlowTextConfig cfg{};
    cfg.lineHeight = 30;
    cfg.textAlignment = FLOW_TEXT_ALIGN_RIGHT;
    text("aaaa bb", flow_store_text_config(cfg));
    flow_close_element();
    std::vector<FlowRenderCommand> cmds = commands_of_type(flow_end_layout(), FLOW_RENDER_COMMAND_TYPE_TEXT);
    // 70 wide text in 60 of room: two lines 30 apart, right-aligned.
    flow_begin_layout();
    open(decl("Q", fixed(60), fit()));
    text("aaaa bb", flow_store_text_config(cfg));
    flow_close_element();
    cmds = commands_of_type(flow_end_layout(), FLOW_RENDER_COMMAND_TYPE_TEXT);
    ASSERT_EQ(cmds.size(), 2u);
    // Each line aligns by its own width: 60 - 40 = 20 for "aaaa" and 60 - 20 = 40 for "bb".
    EXPECT_FLOAT_EQ(cmds[0].boundingBox.x, 20);
    EXPECT_FLOAT_EQ(cmds[0].boundingBox.y, 5); // (30 - 20) / 2
    EXPECT_FLOAT_EQ(cmds[1].boundingBox.x, 40);
    EXPECT_FLOAT_EQ(cmds[1].boundingBox.y, 35);
    // The ascent is the text's own 15 and does not grow with the line height of 30.
    EXPECT_FLOAT_EQ(cmds[1].renderData.text.ascent, 15);
    EXPECT_EQ(box_of("Q").height, 60);
}

TEST(FlowText, LinesBelowTheBottomEdgeAreNotEmitted) {
    FlowFixture f(800, 30);
    // At 25 no two words share a line, so there are three lines to emit.
    std::vector<FlowRenderCommand> cmds = lay_out_text("aa bb cc", 0, 25);
    EXPECT_EQ(cmds.size(), 2u); // the second line starts at 20, the third at 40
    FlowFixture g(800, 15);
    EXPECT_EQ(lay_out_text("aa bb cc", 0, 25).size(), 1u);
}

TEST(FlowText, MeasuresWordsOnceAndKeysByStyle) {
    FlowFixture f;
    flow_begin_layout();
    FlowTextConfig cfg{};
    cfg.fontSize = 16;
    std::string s = "ab cd\nef";
    FlowMeasureCacheItem *m = flow_measure_text_cached({0, (i32)s.size(), s.data()}, &cfg);
    EXPECT_TRUE(m->containsNewlines);
    // The width is that of the widest line, "ab cd", and not of all the bytes; the minimum below
    // is the widest word without its space.
    EXPECT_FLOAT_EQ(m->unwrappedDimensions.width, 50);
    EXPECT_FLOAT_EQ(m->minWidth, 20);
    struct Word {
        i32 start, length;
        f32 width;
    };
    std::vector<Word> words;
    // The words of a text form a list of indices into the context's shared array, ended by -1.
    for (i32 w = m->measuredWordsStartIndex; w != -1; w = f.ctx->measuredWords.items[w].next)
        words.push_back({f.ctx->measuredWords.items[w].startOffset, f.ctx->measuredWords.items[w].length,
                         f.ctx->measuredWords.items[w].width});
    // A word includes its trailing space, so "ab " is 3 long and 30 wide. The newline at byte 5
    // becomes an entry of length 0 that starts just after it, at 6, where "ef" starts too.
    const Word want[] = {{0, 3, 30}, {3, 2, 20}, {6, 0, 0}, {6, 2, 20}};
    ASSERT_EQ(words.size(), 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(words[i].start, want[i].start) << i;
        EXPECT_EQ(words[i].length, want[i].length) << i;
        EXPECT_FLOAT_EQ(words[i].width, want[i].width) << i;
    }
    // The same bytes elsewhere hit; another size misses.
    std::string copy = s;
    // Getting the same item back shows a hit, since the key comes from the bytes and the style,
    // not the address.
    EXPECT_EQ(flow_measure_text_cached({0, (i32)copy.size(), copy.data()}, &cfg), m);
    cfg.fontSize = 18;
    EXPECT_NE(flow_measure_text_cached({0, (i32)copy.size(), copy.data()}, &cfg), m);
}

// The data hash folds two lanes that start alike, so every text whose
// 16-byte blocks have equal halves hashes alike: the empty text, sixteen
// spaces, "abcdefghabcdefgh". Declared together, each must still wrap as it
// does alone, never along another's words (which ran past its end).
TEST(FlowText, TextsOfOneKeyEachWrapAsTheyDoAlone) {
    const std::vector<std::string> texts = {"                ", "", "ab cd efab cd ef", "abcdefghabcdefgh",
                                            "                "};
    std::vector<std::vector<std::string>> alone;
    for (const std::string &t : texts) {
        FlowFixture f;
        std::vector<std::string> lines;
        for (const FlowRenderCommand &c : lay_out_text(t.c_str(), 0, 45)) lines.push_back(slice_text(c));
        alone.push_back(lines);
    }
    // One context for all the texts, unlike the loop above, so that they meet in the same cache.
    FlowFixture f;
    flow_begin_layout();
    FlowElementDecl p = decl("P", fixed(45), fit());
    p.layoutDirection = FLOW_TOP_TO_BOTTOM;
    open(p);
    for (const std::string &t : texts) flow_text_element({0, (i32)t.size(), t.data()}, text_config());
    flow_close_element();
    std::vector<std::vector<std::string>> together(texts.size());
    for (const FlowRenderCommand &c : commands_of_type(flow_end_layout(), FLOW_RENDER_COMMAND_TYPE_TEXT)) {
        const FlowStringSlice &s = c.renderData.text.stringContents;
        // The owner is found by address, which tells even the two runs of sixteen spaces apart.
        size_t i = 0;
        while (i < texts.size() && s.baseChars != texts[i].data()) i++;
        ASSERT_LT(i, texts.size());
        // A slice must lie wholly inside its own text; these bounds are checked before its bytes
        // are read.
        ASSERT_GE(s.chars, texts[i].data());
        ASSERT_LE(s.chars + s.length, texts[i].data() + texts[i].size()) << '"' << texts[i] << '"';
        together[i].push_back(slice_text(c));
    }
    for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(together[i], alone[i]) << '"' << texts[i] << '"';
}

TEST(FlowText, EmptyWordsBetweenSeparatorsStillGiveTheLineItsHeight) {
    FlowFixture f;
    flow_begin_layout();
    FlowTextConfig cfg{};
    cfg.fontSize = 16;
    // A lone newline has no width but still one line of height, while the empty text measures 0 by
    // 0. Both spaces in "a  b" count, giving 40.
    const struct {
        const char *text;
        f32 width, height;
    } cases[] = {{" ", 10, 20}, {"\n", 0, 20}, {"a  b", 40, 20}, {"", 0, 0}};
    for (const auto &c : cases) {
        std::string s = c.text;
        FlowMeasureCacheItem *m = flow_measure_text_cached({0, (i32)s.size(), s.data()}, &cfg);
        EXPECT_FLOAT_EQ(m->unwrappedDimensions.width, c.width) << '"' << s << '"';
        EXPECT_FLOAT_EQ(m->unwrappedDimensions.height, c.height) << '"' << s << '"';
        EXPECT_FLOAT_EQ(m->unwrappedDimensions.baseline, c.height > 0 ? 15 : 0) << '"' << s << '"';
    }
}

TEST(FlowText, StaleItemsAreReclaimedAndWordStoreOverflowDegrades) {
    // 32 words make one bucket, so every text shares one chain.
    flow_set_context(nullptr);
    // Both limits are set before the memory size is asked for, so that the size and the context
    // agree on them.
    Flow_SetMaxElementCount(64);
    Flow_SetMaxMeasureTextCacheWordCount(32);
    std::vector<char> memory(flow_min_memory_size());
    std::vector<u32> kinds;
    FlowErrorHandler handler{[](FlowErrorData e) { ((std::vector<u32> *)e.userData)->push_back(e.errorType); }, &kinds};
    FlowContext *c = Flow_Initialize(flow_arena_create(memory.size(), memory.data()), {800, 600, 0}, handler);
    ASSERT_TRUE(c);
    Flow_SetMeasureTextFunction(fixed_advance_measure, nullptr);
    FlowTextConfig cfg{};
    std::string stale = "stale words here", other = "other text now";
    flow_begin_layout();
    flow_measure_text_cached({0, (i32)stale.size(), stale.data()}, &cfg);
    EXPECT_EQ(c->measuredWords.length, 3);
    // One text gives a length of 2, because one slot is in use before any text is measured.
    EXPECT_EQ(c->measureCacheItems.length, 2);
    // Beginning a layout is enough to age the item; nothing needs to be declared.
    for (int i = 0; i < 3; i++) flow_begin_layout();
    // Untouched for three layouts: freed on the walk, its slot and words reused.
    flow_measure_text_cached({0, (i32)other.size(), other.data()}, &cfg);
    // The second text also has three words, so it fits exactly into what was freed and neither
    // array grows.
    EXPECT_EQ(c->measuredWords.length, 3);
    EXPECT_EQ(c->measureCacheItems.length, 2);

    // A text with more words than the store holds reports kind 3 once and
    // measures as zero.
    std::string many;
    for (int i = 0; i < 40; i++) many += "w ";
    EXPECT_EQ(flow_measure_text_cached({0, (i32)many.size(), many.data()}, &cfg)->unwrappedDimensions.width, 0);
    // Two bytes fewer make another key, so this is a fresh attempt with 39 words, still above 32.
    // The error list must nevertheless hold a single entry.
    flow_measure_text_cached({0, (i32)many.size() - 2, many.data()}, &cfg);
    EXPECT_EQ(kinds, std::vector<u32>{FLOW_ERROR_TEXT_MEASUREMENT_CAPACITY_EXCEEDED});
    // The words and item it took were given back: a short text still fits.
    std::string few = "a b";
    EXPECT_FLOAT_EQ(flow_measure_text_cached({0, 3, few.data()}, &cfg)->unwrappedDimensions.width, 30);
    // The context lives in the local vector, so it must stop being current before the vector is
    // freed.
    flow_set_context(nullptr);
    Flow_SetMaxElementCount(8192);
}

TEST(FlowText, NoMeasureFunctionReportsOncePerLayout) {
    FlowFixture f;
    Flow_SetMeasureTextFunction(nullptr, nullptr);
    for (int frame = 0; frame < 2; frame++) {
        flow_begin_layout();
        text("a", text_config());
        text("b", text_config());
        flow_end_layout();
    }
    // Two texts in each of two layouts give 2 reports, not 4.
    EXPECT_EQ(f.count_errors(FLOW_ERROR_TEXT_MEASUREMENT_FUNCTION_NOT_PROVIDED), 2);
    Flow_SetMeasureTextFunction(fixed_advance_measure, nullptr);
}

TEST(FlowText, TruncatingTextHasTheEllipsisAsMinimumWidth) {
    FlowFixture f;
    flow_begin_layout();
    open(decl("P", fit(), fit()));
    text("abcdef", text_config(FLOW_TEXT_TRUNCATE_END));
    flow_close_element();
    // Elements are stored in order of declaration after the root: P is 1 and the text 2. Its
    // minimum is the ellipsis, 10, instead of the 60 of its one word.
    EXPECT_FLOAT_EQ(f.ctx->layoutElements.items[2].minDimensions.width, 10);
    flow_end_layout();
}
