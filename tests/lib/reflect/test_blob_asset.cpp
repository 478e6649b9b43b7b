/*
 * Pins the byte layout of blob assets and tests the code that builds, reads and validates them. A
 * builder hands out memory from an arena, turns links into relative offsets, and must be ended
 * before the arena is destroyed. Misuse that stops the program runs in a child process, and the
 * parent checks its result and message. The damage cases each spoil a fresh copy of a good
 * document and compare log counts before and after, so a refusal must log its reason exactly once.
 * The type table is global state, reset around the test that fills it.
 */
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>
#include "lib/blob_asset.h"
#include "support/test_util.h"
#include "fixtures/reflect_types.h"

// The header is checked as raw bytes, not through its members, so a reordered or resized field
// fails here even if the code that writes and reads it still agrees with itself.
TEST(BlobAsset, HeaderBytesArePinned) {
    BlobAssetHeader h{};
    blob_asset_header_fill(&h, 0x1234, reflect_typehash("TDoc"));
    u8 bytes[56];
    memcpy(bytes, &h, 56);
    const u8 magic[8] = {0x00, 0x4A, 0x41, 0x53, 0x53, 0x45, 0x54, 0x00};
    EXPECT_EQ(memcmp(bytes, magic, 8), 0);
    EXPECT_EQ(memcmp(bytes, "\0JASSET\0", 8), 0);
    // The size takes eight bytes with the low byte first, so 0x1234 must appear as 34 12 followed
    // by six zeros.
    const u8 size[8] = {0x34, 0x12, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(bytes + 8, size, 8), 0);
    u32 hash = reflect_typehash("TDoc");
    EXPECT_EQ(memcmp(bytes + 16, &hash, 4), 0);
    EXPECT_EQ(memcmp(bytes + 20, "\0\0\0\0", 4), 0);
    const u8 version[4] = {23, 0, 0, 0};
    EXPECT_EQ(memcmp(bytes + 24, version, 4), 0);
    // The array reference at offset 40 is 16 bytes long and ends the header at 56. With no
    // dependencies set, it must be zero like the bytes before it.
    for (u32 i = 28; i < 56; i++) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(offsetof(BlobAssetHeader, dependencies), 40u);
    EXPECT_EQ(offsetof(BlobAssetRef, handle), 16u);
}

TEST(BlobBuilder, SmallBlobStaysOneBlockAndIsNotCopied) {
    Arena *arena = ARENA_CREATE(JX_MIB(64), 0);
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    u8 *root = (u8 *)blob_builder_alloc(&b, 100, 8);
    u8 *more = (u8 *)blob_builder_alloc(&b, 3000, 16);
    // The first 100 bytes end at 100, and the next multiple of 16 is 112. Adding 3000 gives the
    // size of 3112 expected below, padding included, which still fits one 4096-byte block.
    EXPECT_EQ(more - root, 112);
    EXPECT_EQ(blob_builder_size(&b), 3112u);
    // Getting the root pointer back unchanged shows that a single block is returned in place, so
    // pointers taken while building stay usable.
    EXPECT_EQ(blob_builder_finish(&b), root);
    EXPECT_EQ(b.block_count, 1u);
    EXPECT_FALSE(b.linearized);
    blob_builder_end(&b);
    EXPECT_EQ(arena_position(arena), 0u) << "ending the builder gives its memory back";
    arena_destroy(arena);
}

TEST(BlobBuilder, RelocationsAcrossBlocksHoldAfterJoining) {
    Arena *arena = ARENA_CREATE(JX_MIB(64), 0);
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    BlobPtr *root = (BlobPtr *)blob_builder_alloc(&b, 64, 16);
    // The text field sits at logical offset 16, right behind the 16-byte BlobPtr. The distance
    // check at the end of the test relies on that 16.
    StringBlob *text_field = (StringBlob *)(root + 1);
    // 5000 bytes do not fit the first 4096-byte block: a second block begins
    // at logical 64, the first block's logical end.
    u32 logical = 0;
    u32 *items = (u32 *)blob_builder_array(&b, root, 1250, 4, 4, reflect_typehash("u32"));
    for (u32 i = 0; i < 1250; i++) items[i] = i * 3;
    // A request for zero bytes at alignment 1 adds nothing and only reports the current logical
    // end: 64 + 5000 = 5064. That is already a multiple of 4, so the field allocated next starts
    // exactly there.
    blob_builder_alloc(&b, 0, 1, &logical);
    EXPECT_EQ(b.block_count, 2u);
    // A field inside the second block pointing back into the first.
    StringBlob *late = (StringBlob *)blob_builder_alloc(&b, sizeof(StringBlob), 4);
    // The two fields lie in different blocks, so their distance in memory now is not their
    // distance in the finished blob. The link has to come out right once the blocks are joined.
    blob_builder_link(&b, &late->offset, text_field);
    late->len = 0;
    blob_builder_string(&b, text_field, "joined", 6);

    std::vector<u8> copy(blob_builder_size(&b) + 64, 0xEE);
    std::fill(copy.begin(), copy.begin() + blob_builder_size(&b), 0);
    // Writing into a foreign buffer comes first because it leaves the builder unjoined. The later
    // finish then still has two blocks to join, and both ways of finishing are checked on the same
    // content.
    blob_builder_finish_into(&b, copy.data());
    const BlobPtr *root_copy = (const BlobPtr *)copy.data();
    u32 count = 0;
    const u32 *got = blob_array<u32>(root_copy, "u32", &count);
    // This must stop the test on failure, because the next check reads element 1249.
    ASSERT_EQ(count, 1250u);
    EXPECT_EQ(got[1249], 1249u * 3);
    EXPECT_EQ(blob_string_get((const StringBlob *)(root_copy + 1)).value, std::string("joined"));

    const BlobPtr *joined = (const BlobPtr *)blob_builder_finish(&b);
    EXPECT_TRUE(b.linearized);
    EXPECT_EQ(b.block_count, 1u);
    got = blob_array<u32>(joined, "u32", &count);
    EXPECT_EQ(got[0], 0u);
    EXPECT_EQ(got[1249], 1249u * 3);
    i32 late_offset;
    memcpy(&late_offset, (const u8 *)joined + (logical), 4);
    // With the late field at 5064 and the text field at 16, the stored offset must be 16 - 5064 =
    // -5048, whatever the blocks' addresses were.
    EXPECT_EQ(late_offset, 16 - (i32)logical) << "logical distance from the late field to the text field";
    blob_builder_end(&b);
    arena_destroy(arena);
}

TEST(BlobBuilder, FirstBlockSizeHintAndGrowth) {
    Arena *arena = ARENA_CREATE(JX_MIB(64), 0);
    BlobBuilder b;
    blob_builder_begin(&b, arena, 10000);
    blob_builder_alloc(&b, 9000, 8);
    EXPECT_EQ(b.block_count, 1u);
    // 10000 / 64 is 156.25, so the block takes 157 units of 64 bytes, which is 10048. The 9000
    // bytes fit without a second block.
    EXPECT_EQ(b.inline_blocks[0].size, 10048u) << "the hint, rounded up to 64";
    // Each request larger than the blob so far needs a block of its own.
    for (u32 i = 0; i < 10; i++) blob_builder_alloc(&b, blob_builder_size(&b) + 1, 64);
    // Each round slightly more than doubles the blob, from 9000 bytes to roughly nine million
    // after ten rounds. The 64 MiB arena has to hold these blocks and the joined copy as well.
    EXPECT_GT(b.block_count, 8u) << "the block list moved out of the builder";
    EXPECT_NE(b.blocks, nullptr);
    u8 *whole = (u8 *)blob_builder_finish(&b);
    EXPECT_NE(whole, nullptr);
    blob_builder_end(&b);
    arena_destroy(arena);
}

// Body for a child process, with the signature run_in_child takes. The arena is not destroyed
// because the last call is expected to stop the program. The fatal functions below follow the same
// pattern.
static void fatal_alignment_128(void *) {
    Arena *arena = ARENA_CREATE(JX_MIB(1), 0);
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    blob_builder_alloc(&b, 16, 128);
}
static void fatal_alloc_after_finish(void *) {
    Arena *arena = ARENA_CREATE(JX_MIB(1), 0);
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    blob_builder_alloc(&b, 16, 8);
    blob_builder_finish(&b);
    blob_builder_alloc(&b, 16, 8);
}
// Only the field is foreign: it lives on the stack, while the target comes from the builder. The
// failure can therefore only come from the check on the field's address.
static void fatal_foreign_link(void *) {
    Arena *arena = ARENA_CREATE(JX_MIB(1), 0);
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    i32 outside = 0;
    void *inside = blob_builder_alloc(&b, 16, 8);
    blob_builder_link(&b, &outside, inside);
}
// Carries the pointer under test into fatal_ptr_items, whose argument is not used. It has to be
// set before the child is started.
static BlobPtr g_ptr;
static void fatal_ptr_items(void *) {
    u32 count;
    blob_ptr_items(&g_ptr, "TInner", 16, &count);
}

TEST(BlobBuilder, MisuseStopsTheProgramWithItsMessage) {
    struct Case {
        void (*fn)(void *);
        const char *message;
    };
    const Case cases[] = {
        {fatal_alignment_128, "assert triggered: blob builder: alignment 128 exceeds the block alignment 64"},
        {fatal_alloc_after_finish, "assert triggered: blob builder: allocating after the blob was finished"},
        {fatal_foreign_link, "assert triggered: blob builder: pointer does not belong to this blob"},
    };
    for (const Case &c : cases) {
        std::string err;
        // Both checks are needed: a nonzero result alone could come from some other crash, and the
        // message alone would not show that the program stopped.
        EXPECT_NE(run_in_child(c.fn, nullptr, &err), 0) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(BlobPtrAccess, CountsElementsAndRefusesWrongLayouts) {
    type_table_reset();
    // Only TBox is registered, so a mismatch message can name TBox but has to print '<unknown>'
    // for the hash 1234. The expected name comes from the caller, so TInner needs no entry.
    const TypeDesc *const tables[] = {&TYPE_TBOX};
    type_table_register(tables, 1);
    type_table_finalize();
    u8 blob[128] = {};
    BlobPtr *p = (BlobPtr *)blob;
    *p = {32, 48, 16, reflect_typehash("TInner")};
    u32 count = 0;
    const u8 *first = (const u8 *)blob_ptr_items(p, "TInner", 16, &count);
    EXPECT_EQ(count, 3u);
    // The offset counts from the BlobPtr itself, which lies at the start of the buffer, so 32
    // leads to blob + 32. The count is 48 / 16 = 3.
    EXPECT_EQ(first, blob + 32);
    BlobPtr empty{};
    // An all-zero pointer has neither the right hash nor the right size, yet it is accepted as an
    // empty array. The count still holds 3 from the call above, so reading 0 proves that it was
    // written.
    EXPECT_EQ(blob_ptr_items(&empty, "TInner", 16, &count), nullptr);
    EXPECT_EQ(count, 0u);

    struct Case {
        BlobPtr p;
        std::string message;
    };
    // 50 leaves a remainder of 2 when divided by 16, which triggers the first message. 48 divides
    // evenly by both 16 and 12, so the last three cases get past that check and reach the ones for
    // type and element size.
    const Case cases[] = {
        {{0, 50, 16, reflect_typehash("TInner")},
         "assert triggered: BlobPtr size not aligned to type_size. Total 50, Type Size 16, Remained 2"},
        // A type_size of 0 must be refused before the remainder is taken.
        {{0, 50, 0, reflect_typehash("TInner")},
         "assert triggered: BlobPtr size not aligned to type_size. Total 50, Type Size 0, Remained 50"},
        {{0, 48, 16, 1234},
         "assert triggered: BlobPtr type mismatch. Expected 'TInner' (hash=" + std::to_string(reflect_typehash("TInner")) +
             ", size=16), Got '<unknown>' (hash=1234, size=16)"},
        {{0, 48, 16, reflect_typehash("TBox")},
         "assert triggered: BlobPtr type mismatch. Expected 'TInner' (hash=" + std::to_string(reflect_typehash("TInner")) +
             ", size=16), Got 'TBox' (hash=" + std::to_string(reflect_typehash("TBox")) + ", size=16)"},
        {{0, 48, 12, reflect_typehash("TInner")}, "assert triggered: BlobPtr type_size mismatch for 'TInner'. Expected 16, Got 12"},
    };
    for (const Case &c : cases) {
        g_ptr = c.p;
        std::string err;
        EXPECT_NE(run_in_child(fatal_ptr_items, nullptr, &err), 0) << c.message << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // Empties the global table again so that tests running later do not depend on the entry made
    // here.
    type_table_reset();
}

TEST(BlobPtrAccess, EmptyStringReadsAsEmptyText) {
    StringBlob s{1000000, 0};
    // The offset leads far beyond the object, but a length of 0 alone makes the text empty. The
    // returned pointer must still be non-null.
    String t = blob_string_get(&s);
    EXPECT_EQ(t.len, 0u);
    EXPECT_NE(t.value, nullptr);
}

// ---- validation of blobs from outside ----

struct DocBytes {
    // Resizing may move the storage, so typed pointers into it must be fetched again afterwards.
    // doc() computes its pointer on each call for that reason.
    std::vector<u8> bytes;
    TDoc *doc() { return (TDoc *)bytes.data(); }
    template <typename T> T *at(u64 offset) { return (T *)(bytes.data() + offset); }
    // Address of a field given as a relative target of another field.
    template <typename T> T *target(const void *field, i32 offset) { return (T *)((u8 *)field + offset); }
};

static DocBytes good_doc() {
    // The thread context has to exist before the ScratchArena below is opened.
    test_thread_context();
    ScratchArena s;
    u32 size = 0;
    TDoc *d = make_test_doc(allocator_as_arena(&s.allocator), &size);
    DocBytes out;
    // The blob is copied out before the scratch scope ends and takes its memory back. A plain byte
    // copy is enough because the references inside are relative offsets, not addresses.
    out.bytes.assign((u8 *)d, (u8 *)d + size);
    return out;
}

TEST(BlobValidate, AcceptsWellFormedBlobs) {
    DocBytes d = good_doc();
    EXPECT_TRUE(blob_asset_validate(d.bytes.data(), d.bytes.size(), &TYPE_TDOC));
    // Trailing bytes beyond asset_size are not part of the blob.
    d.bytes.resize(d.bytes.size() + 100, 0xAB);
    EXPECT_TRUE(blob_asset_validate(d.bytes.data(), d.bytes.size(), &TYPE_TDOC));
}

TEST(BlobValidate, RefusesDamageWithALogLine) {
    struct Case {
        const char *what;
        std::function<void(DocBytes &)> damage;
        std::string log;
    };
    // Where one change would trip an earlier check, a second field is adjusted to reach the
    // intended one. For the misaligned array, the size shrinks from two elements to one, so that
    // moving it by one byte keeps it inside the blob. An element size of 8 with a total of 24
    // divides evenly and fails only on the type.
    const Case cases[] = {
        {"short file", [](DocBytes &d) { d.bytes.resize(40); }, "bytes are too few"},
        {"truncated", [](DocBytes &d) { d.bytes.resize(d.bytes.size() - 1); }, "asset_size"},
        {"magic", [](DocBytes &d) { d.bytes[1] = 'X'; }, "no blob header"},
        {"version", [](DocBytes &d) { d.doc()->header.version = 22; }, "no blob header (version 22)"},
        {"root type", [](DocBytes &d) { d.doc()->header.asset_type_hash = reflect_typehash("TInner"); },
         "where 'TDoc' was expected"},
        {"size beyond file", [](DocBytes &d) { d.doc()->header.asset_size += 1; }, "does not fit"},
        {"dependencies outside", [](DocBytes &d) { d.doc()->header.dependencies = {1 << 20, 8, 8, 0}; },
         "field 'dependencies' of 'TDoc' is an array outside the blob"},
        {"text far away", [](DocBytes &d) { d.doc()->text.offset = 1 << 30; },
         "field 'text' of 'TDoc' holds a text outside the blob"},
        {"text before the blob", [](DocBytes &d) { d.doc()->text.offset = -100000; }, "field 'text' of 'TDoc' holds a text outside"},
        {"text too long", [](DocBytes &d) { d.doc()->text.len = 0xFFFFFFFFu; }, "field 'text' of 'TDoc' holds a text outside"},
        {"text unterminated",
         [](DocBytes &d) {
             StringBlob *t = &d.doc()->text;
             *d.target<char>(t, t->offset + (i32)t->len) = 'x';
         },
         "field 'text' of 'TDoc' holds a text without its terminator"},
        {"type_size 0", [](DocBytes &d) { d.doc()->items.type_size = 0; }, "field 'items' of 'TDoc' is an array with type_size 0"},
        {"size not a multiple", [](DocBytes &d) { d.doc()->items.size = 50; }, "is an array whose size is not a multiple"},
        {"element typehash", [](DocBytes &d) { d.doc()->items.typehash ^= 1; }, "field 'items' of 'TDoc' is an array of another type"},
        {"element size", [](DocBytes &d) { d.doc()->items.size = 24; d.doc()->items.type_size = 8; },
         "is an array of another type"},
        {"array outside", [](DocBytes &d) { d.doc()->items.offset = 0x7FFFFFF0; }, "field 'items' of 'TDoc' is an array outside"},
        {"array misaligned", [](DocBytes &d) { d.doc()->inners.offset += 1; d.doc()->inners.size = 8; },
         "is a misaligned array"},
        {"text inside an element",
         [](DocBytes &d) {
             // Damage below the root shows that the validator descends into array elements. The
             // offset set next is relative to the label inside the third element, not to the
             // document.
             TItem *items = d.target<TItem>(&d.doc()->items, d.doc()->items.offset);
             items[2].label.offset = 1 << 24;
         },
         "field 'label' of 'TItem' holds a text outside"},
        {"asset ref path",
         [](DocBytes &d) {
             BlobAssetRef *refs = d.target<BlobAssetRef>(&d.doc()->refs, d.doc()->refs.offset);
             refs[1].path.offset = -1 << 24;
         },
         "field 'refs' of 'TDoc' holds a text outside"},
        {"nested asset outside", [](DocBytes &d) { d.doc()->nested = 1 << 28; }, "field 'nested' of 'TDoc' is a nested asset outside"},
        {"nested asset header",
         [](DocBytes &d) { d.target<TNested>(&d.doc()->nested, d.doc()->nested)->header.magic = 0; }, "no blob header"},
        {"nested asset text",
         [](DocBytes &d) { d.target<TNested>(&d.doc()->nested, d.doc()->nested)->note.len = 1 << 30; },
         "field 'note' of 'TNested' holds a text outside"},
        {"fixed string length", [](DocBytes &d) { d.doc()->fixed.len = 16; }, "field 'fixed' of 'TDoc' is a fixed string longer"},
        {"union by tag field",
         [](DocBytes &d) {
             // The union's bytes stay in place while the tag changes, so the validator must follow
             // the tag to see a text here at all.
             d.doc()->shape_kind = 3; // the label variant, over the box's floats
             d.doc()->shape.label = {1 << 29, 4};
         },
         "field 'label' of 'TDoc' holds a text outside"},
    };
    for (const Case &c : cases) {
        DocBytes d = good_doc();
        c.damage(d);
        int before = count_in_log(c.log);
        EXPECT_FALSE(blob_asset_validate(d.bytes.data(), d.bytes.size(), &TYPE_TDOC)) << c.what;
        // Exactly one new line is required, so neither a silent refusal nor a reason logged again
        // by an outer level would pass.
        EXPECT_EQ(count_in_log(c.log), before + 1) << c.what << ": " << c.log;
    }
}

// A chain of `depth` nodes below the root, each the only kid of the one before.
static std::vector<u8> chain_blob(u32 depth) {
    // The tree comes first and its nodes follow without gaps. Zero filling matters: the last
    // node's kids stay an empty array, which ends the chain.
    std::vector<u8> bytes(sizeof(TTree) + depth * sizeof(TNode), 0);
    TTree *t = (TTree *)bytes.data();
    blob_asset_header_fill(&t->header, bytes.size(), reflect_typehash("TTree"));
    TNode *parent = &t->root;
    TNode *nodes = (TNode *)(t + 1);
    for (u32 i = 0; i < depth; i++) {
        // The offset counts from the kids field that holds it. Total size and element size are
        // both one node, so the array has one element.
        parent->kids = {(i32)((u8 *)&nodes[i] - (u8 *)&parent->kids), sizeof(TNode), sizeof(TNode), reflect_typehash("TNode")};
        nodes[i].value = i;
        parent = &nodes[i];
    }
    return bytes;
}

TEST(BlobValidate, CyclesAndDeepChainsAreRefused) {
    std::vector<u8> ok = chain_blob(40);
    EXPECT_TRUE(blob_asset_validate(ok.data(), ok.size(), &TYPE_TTREE));

    std::vector<u8> deep = chain_blob(200);
    // The log is counted around the call because the message must come once, although the walk has
    // to unwind through many levels.
    int before = count_in_log("nests too deep");
    EXPECT_FALSE(blob_asset_validate(deep.data(), deep.size(), &TYPE_TTREE));
    EXPECT_EQ(count_in_log("nests too deep"), before + 1);

    // The last node's kids point back at the first: a cycle.
    std::vector<u8> cycle = chain_blob(3);
    TNode *nodes = (TNode *)(cycle.data() + sizeof(TTree));
    // Taken alone, this array is inside the blob and has the right type, and its offset is merely
    // negative. Only a limit on the data reached in total catches the loop.
    nodes[2].kids = {(i32)((u8 *)&nodes[0] - (u8 *)&nodes[2].kids), sizeof(TNode), sizeof(TNode), reflect_typehash("TNode")};
    before = count_in_log("reaches more data than the blob holds");
    EXPECT_FALSE(blob_asset_validate(cycle.data(), cycle.size(), &TYPE_TTREE));
    EXPECT_EQ(count_in_log("reaches more data than the blob holds"), before + 1);

    // Many arrays over the same bytes: each alone fits, together they cannot.
    std::vector<u8> fan(sizeof(TTree) + 64 * sizeof(TNode), 0);
    TTree *t = (TTree *)fan.data();
    blob_asset_header_fill(&t->header, fan.size(), reflect_typehash("TTree"));
    TNode *level = (TNode *)(t + 1);
    t->root.kids = {(i32)((u8 *)level - (u8 *)&t->root.kids), 64 * sizeof(TNode), sizeof(TNode), reflect_typehash("TNode")};
    for (u32 i = 0; i < 64; i++) {
        // Each of the 64 nodes claims all 64 nodes, itself included. Already the second step would
        // visit 64 * 64 = 4096 nodes in a blob that holds 64.
        level[i].kids = {(i32)((u8 *)level - (u8 *)&level[i].kids), 64 * sizeof(TNode), sizeof(TNode), reflect_typehash("TNode")};
    }
    EXPECT_FALSE(blob_asset_validate(fan.data(), fan.size(), &TYPE_TTREE));
}
