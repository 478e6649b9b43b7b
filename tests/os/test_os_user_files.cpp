/*
 * Exercises the queue of dropped-file batches: a push stores a set of paths and returns an id, or
 * 0 when it stores nothing, and a pop hands out the oldest unread batch. The queue outlives a
 * single test, so the fixture empties it before and after each one. The last test covers the drag
 * hover state, which is kept apart from the queue.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/thread_context.h"
#include "os/os_user_files.h"
#include "support/test_util.h"

namespace {

// Each test starts with an empty queue.
struct UserFilesTest : testing::Test {
    void SetUp() override { drain(); }
    void TearDown() override { drain(); }
    static void drain() {
        ScratchArena s;
        UserFilesBatch b;
        // A pop returns 0 once the queue is empty, which ends the loop; this relies on stored
        // batches having nonzero ids.
        while (os_user_files_pop(s.alloc(), &b)) {
        }
    }
};

// Passing a size lets the tests queue paths they never create, such as /some/file; with null sizes
// a missing file is skipped.
u32 push_one(const char *path, u64 size = 1) {
    const char *paths[] = {path};
    u64 sizes[] = {size};
    return os_user_files_push(0, 0, 0, paths, nullptr, sizes, 1);
}

} // namespace

TEST_F(UserFilesTest, BatchesGetRisingIdsAndSkipMissingFiles) {
    TempDir dir;
    std::string a = dir.join("a.bin"), b = dir.join("b.bin");
    std::ofstream(a) << "abc";
    std::ofstream(b) << "abcdef";
    std::string missing0 = dir.join("missing"), missing1 = dir.join("x"), missing2 = dir.join("y");
    const char *both[] = {a.c_str(), missing0.c_str(), b.c_str()};
    const char *none[] = {missing1.c_str(), missing2.c_str()};

    u32 first = os_user_files_push(0, 1, 2, both, nullptr, nullptr, 3);
    u32 second = push_one(a.c_str());
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(os_user_files_push(0, 0, 0, none, nullptr, nullptr, 2), 0u) << "every path missing";
    EXPECT_EQ(os_user_files_push(0, 0, 0, both, nullptr, nullptr, 0), 0u) << "nothing dropped";
    // The two refused pushes left nothing behind, so only the first two count.
    EXPECT_EQ(os_user_files_waiting(), 2u);

    ScratchArena s;
    UserFilesBatch batch;
    ASSERT_EQ(os_user_files_pop(s.alloc(), &batch), first) << "the oldest batch comes first";
    ASSERT_EQ(batch.count, 2u);
    EXPECT_EQ(std::string(batch.files[0].path), a);
    EXPECT_STREQ(batch.files[0].name, "a.bin");
    EXPECT_EQ(batch.files[0].size, 3u);
    EXPECT_EQ(batch.files[1].size, 6u);
    EXPECT_FLOAT_EQ(batch.x, 1);
    EXPECT_FLOAT_EQ(batch.y, 2);
    EXPECT_EQ(os_user_files_pop(s.alloc(), &batch), second);
    EXPECT_EQ(os_user_files_pop(s.alloc(), &batch), 0u);
    // The failed pop also resets the caller's batch, which still held one file from the pop
    // before.
    EXPECT_EQ(batch.count, 0u);
}

TEST_F(UserFilesTest, ReadingABatchFreesItsSlot) {
    for (u32 i = 0; i < USER_FILES_MAX_BATCHES; i++) ASSERT_NE(push_one("/some/file"), 0u) << i;
    EXPECT_EQ(push_one("/some/file"), 0u) << "a seventeenth unread batch is refused";

    ScratchArena s;
    UserFilesBatch b;
    ASSERT_NE(os_user_files_pop(s.alloc(), &b), 0u);
    EXPECT_NE(push_one("/after/reading"), 0u) << "the slot read is free again";
    EXPECT_EQ(push_one("/some/file"), 0u);

    // The slot was refilled: its batch is the newest, read last.
    u32 last = 0;
    // Copied out because the pop that ends the loop clears b. Pops run oldest first, so the values
    // left over belong to the newest batch.
    std::string path;
    while (u32 id = os_user_files_pop(s.alloc(), &b)) {
        last = id;
        path = b.files[0].path;
    }
    EXPECT_NE(last, 0u);
    EXPECT_EQ(path, "/after/reading");
}

TEST_F(UserFilesTest, FoldersKeepTheGivenFlagAndSize) {
    const char *paths[] = {"/data/folder", "/data/with\\backslash"};
    u32 flags[] = {1, 0};
    u64 sizes[] = {4096, 7};
    ASSERT_NE(os_user_files_push(0, 0, 0, paths, flags, sizes, 2), 0u);
    ScratchArena s;
    UserFilesBatch b;
    ASSERT_NE(os_user_files_pop(s.alloc(), &b), 0u);
    ASSERT_EQ(b.count, 2u);
    EXPECT_EQ(b.files[0].flags, 1u);
    EXPECT_EQ(b.files[0].size, 4096u);
    EXPECT_STREQ(b.files[0].name, "folder");
    // A backslash is part of a Linux file name, not a separator.
    EXPECT_STREQ(b.files[1].path, "/data/with\\backslash");
    EXPECT_STREQ(b.files[1].name, "with\\backslash");
}

TEST_F(UserFilesTest, HoverStateRoundTrips) {
    DragHover h = os_drag_hover_get();
    EXPECT_EQ(h.kind, 0u);
    EXPECT_EQ(h.file_count, 0u);
    os_drag_hover_set(1, 10.5f, 20, 3);
    h = os_drag_hover_get();
    EXPECT_EQ(h.kind, 1u);
    EXPECT_FLOAT_EQ(h.x, 10.5f);
    EXPECT_EQ(h.file_count, 3u);
    // Puts the hover state back to zero, which the checks at the top expect on entry; the fixture
    // only drains the queue.
    os_drag_hover_set(0, 0, 0, 0);
}
