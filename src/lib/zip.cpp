/*
 * Reads a zip archive from its tail: zip_open finds the end record, follows it to the central
 * directory and turns each record there into a ZipEntry. zip_extract_entry takes such an entry,
 * goes through its local header to the data and copies or inflates it. Offsets and lengths from
 * the archive are widened to 64 bits before they are added, so a sum cannot wrap past a bounds
 * test. The zstd part shares no state with this; it weighs the declared size against the block
 * headers before it allocates.
 */
#include "lib/zip.h"
#include "lib/log.h"
#include <libdeflate.h>
#define ZSTD_STATIC_LINKING_ONLY // custom allocation callbacks and the frame header
#include <zstd.h>

// Signatures as little-endian numbers: this one is the bytes 50 4B 05 06 in the file.
static constexpr u32 ZIP_EOCD_SIGNATURE = 0x06054b50;
static constexpr u32 ZIP_CENTRAL_SIGNATURE = 0x02014b50;
static constexpr u32 ZIP_LOCAL_SIGNATURE = 0x04034b50;
// Sizes of the fixed parts only; names, extra fields and comments of variable length follow them.
static constexpr u32 ZIP_EOCD_SIZE = 22;
static constexpr u32 ZIP_CENTRAL_SIZE = 46;
static constexpr u32 ZIP_LOCAL_SIZE = 30;
static constexpr u32 ZIP_MAX_COMMENT = 65535;

static u16 zip__u16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, since p[3] << 24 in plain int could overflow. Reading
// bytewise also lets p be unaligned.
static u32 zip__u32(const u8 *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

// Offset of the end record, searched backwards over the longest possible
// comment; -1 when none.
static i64 zip__find_end_record(const u8 *data, u32 size) {
    // The caller has checked that size is at least 22, so last is not negative. A 100-byte archive
    // is searched from 78 down to 0.
    i64 last = (i64)size - ZIP_EOCD_SIZE;
    i64 first = last - ZIP_MAX_COMMENT;
    if (first < 0) first = 0;
    // The position is signed so that the loop can end at -1 when first is 0. The match nearest the
    // end wins.
    for (i64 p = last; p >= first; p--) {
        if (zip__u32(data + p) == ZIP_EOCD_SIGNATURE) return p;
    }
    return -1;
}

static char *zip__copy_name(Allocator a, const u8 *bytes, u32 len) {
    char *name = alloc_array<char>(a, (u64)len + 1);
    if (!name) return nullptr;
    for (u32 i = 0; i < len; i++) name[i] = bytes[i] == '\\' ? '/' : (char)bytes[i];
    name[len] = 0;
    return name;
}

b32 zip_open(const u8 *data, u32 size, ZipArchive *out, Allocator a) {
    *out = {};
    if (!data || size < ZIP_EOCD_SIZE) return 0;
    i64 eocd = zip__find_end_record(data, size);
    if (eocd < 0) {
        LOG_ERROR("lib", "zip: end of central directory not found");
        return 0;
    }
    const u8 *end_record = data + eocd;
    // This disk's number and the number of the disk where the directory starts; both are 0 in a
    // single-disk archive.
    if (zip__u16(end_record + 4) != 0 || zip__u16(end_record + 6) != 0) {
        LOG_ERROR("lib", "zip: multi-disk archives are not supported");
        return 0;
    }
    u32 count = zip__u16(end_record + 10);
    u32 dir_size = zip__u32(end_record + 12);
    u32 dir_offset = zip__u32(end_record + 16);
    // All-ones fields are how zip64 says that the real value is stored elsewhere, so they must not
    // be used as numbers.
    if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
        LOG_ERROR("lib", "zip: zip64 archives are not supported");
        return 0;
    }
    // In 32 bits, offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 and pass the test below.
    u64 dir_end = (u64)dir_offset + dir_size;
    if (dir_end > size) {
        LOG_ERROR("lib", "zip: central directory out of bounds");
        return 0;
    }

    // An archive without entries is valid and still asks for one element, so the null test does
    // not depend on what a zero-length allocation returns.
    ZipEntry *entries = alloc_array<ZipEntry>(a, count ? count : 1);
    if (!entries) return 0;
    u64 pos = dir_offset;
    for (u32 i = 0; i < count; i++) {
        const u8 *h = data + pos;
        // The previous record's extra and comment lengths may have carried pos past the end, so
        // the bounds test must come before the signature is read.
        if (pos + ZIP_CENTRAL_SIZE > dir_end || zip__u32(h) != ZIP_CENTRAL_SIGNATURE) {
            LOG_ERROR("lib", "zip: corrupt central directory entry %", i);
            return 0;
        }
        u32 name_len = zip__u16(h + 28);
        u32 extra_len = zip__u16(h + 30);
        u32 comment_len = zip__u16(h + 32);
        if (pos + ZIP_CENTRAL_SIZE + name_len > dir_end) {
            LOG_ERROR("lib", "zip: entry name out of bounds");
            return 0;
        }
        // Bit 0 of the general purpose flags marks an encrypted entry.
        if (zip__u16(h + 8) & 1) {
            LOG_ERROR("lib", "zip: encrypted archives are not supported");
            return 0;
        }
        ZipEntry e = {};
        e.method = zip__u16(h + 10);
        e.compressed_size = zip__u32(h + 20);
        e.uncompressed_size = zip__u32(h + 24);
        e.local_header_offset = zip__u32(h + 42);
        if (e.compressed_size == 0xFFFFFFFF || e.uncompressed_size == 0xFFFFFFFF ||
            e.local_header_offset == 0xFFFFFFFF) {
            LOG_ERROR("lib", "zip: zip64 entry sizes are not supported");
            return 0;
        }
        if (e.method != ZIP_METHOD_STORED && e.method != ZIP_METHOD_DEFLATE) {
            LOG_ERROR("lib", "zip: unsupported compression method %", e.method);
            return 0;
        }
        e.unix_mode = zip__u32(h + 38) >> 16;
        e.name = zip__copy_name(a, h + ZIP_CENTRAL_SIZE, name_len);
        if (!e.name) return 0;
        // Without the length test an empty name would wrap name_len - 1 to 0xFFFFFFFF.
        e.is_directory = name_len > 0 && e.name[name_len - 1] == '/';
        entries[i] = e;
        pos += (u64)ZIP_CENTRAL_SIZE + name_len + extra_len + comment_len;
    }
    *out = {data, size, entries, count};
    return 1;
}

// The caller has checked that compressed_size bytes at src lie inside the archive. The
// decompressor lives for one call, so calls share no state.
static b32 zip__inflate(const ZipEntry *entry, const u8 *src, u8 *out) {
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (!d) {
        LOG_ERROR("lib", "zip: deflate failed for % (decoded %, expected %)", entry->name, -1,
                  entry->uncompressed_size);
        return 0;
    }
    // Gives the library a real address when out is null, which fits only an entry of uncompressed
    // size 0.
    u8 none = 0;
    size_t produced = 0;
    libdeflate_result r = libdeflate_deflate_decompress(d, src, entry->compressed_size, out ? out : &none,
                                                        entry->uncompressed_size, &produced);
    libdeflate_free_decompressor(d);
    // -1 equals no u32 size, so the one comparison below catches both a decoding error and output
    // that came out short.
    i64 decoded = r == LIBDEFLATE_SUCCESS ? (i64)produced : -1;
    if (decoded != (i64)entry->uncompressed_size) {
        LOG_ERROR("lib", "zip: deflate failed for % (decoded %, expected %)", entry->name, decoded,
                  entry->uncompressed_size);
        return 0;
    }
    return 1;
}

b32 zip_extract_entry(const ZipArchive *zip, const ZipEntry *entry, u8 *out) {
    u64 local = entry->local_header_offset;
    if (local + ZIP_LOCAL_SIZE > zip->size || zip__u32(zip->data + local) != ZIP_LOCAL_SIGNATURE) {
        LOG_ERROR("lib", "zip: corrupt local header for %", entry->name);
        return 0;
    }
    // The local lengths may differ from the central directory's.
    const u8 *h = zip->data + local;
    // With the local header at 100, a name of 8 bytes and an extra field of 4, the data starts at
    // 100 + 30 + 8 + 4 = 142.
    u64 start = local + ZIP_LOCAL_SIZE + zip__u16(h + 26) + zip__u16(h + 28);
    if (start + entry->compressed_size > zip->size) {
        LOG_ERROR("lib", "zip: entry data out of bounds for %", entry->name);
        return 0;
    }
    const u8 *src = zip->data + start;
    if (entry->method == ZIP_METHOD_DEFLATE) return zip__inflate(entry, src, out);
    if (entry->method != ZIP_METHOD_STORED) {
        LOG_ERROR("lib", "zip: unsupported compression method %", entry->method);
        return 0;
    }
    // The bounds test covered compressed_size bytes but the copy reads uncompressed_size, so the
    // two must agree.
    if (entry->compressed_size != entry->uncompressed_size) {
        LOG_ERROR("lib", "zip: stored entry size mismatch for %", entry->name);
        return 0;
    }
    if (entry->uncompressed_size) memcpy(out, src, entry->uncompressed_size);
    return 1;
}

// Neither zip_open nor zip_extract_entry calls this; whoever turns names into paths has to. It
// looks for "/" only and relies on zip__copy_name having replaced each backslash.
b32 zip_entry_name_is_safe(const char *name) {
    if (name[0] == '/') return 0;
    for (const char *p = name; *p; p++) {
        if (*p == ':') return 0;
        bool segment_start = p == name || p[-1] == '/';
        // Refuses "a/../b" and a final ".." but lets "a..b" and "..." through. p[2] is read only
        // after two dots matched, so never beyond the terminator.
        if (segment_start && p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == 0)) return 0;
    }
    return 1;
}

// ---- zstd ----

// The most bytes the frame's blocks can produce, read from their headers;
// 0 for a damaged or truncated frame. A header that declares more than this
// is a lie, and believing it would allocate for it.
static u64 zstd__output_bound(const u8 *src, u32 size) {
    ZSTD_frameHeader header;
    // Zero means a complete header; an error code and a count of bytes still needed are both
    // nonzero.
    if (ZSTD_getFrameHeader(&header, src, size) != 0) return 0;
    if (header.frameType == ZSTD_skippableFrame) return 0;
    u64 pos = header.headerSize;
    u64 bound = 0;
    for (;;) {
        if (pos + 3 > size) return 0;
        // Bit 0 marks the last block, bits 1 and 2 give the type, the rest is the length. Bytes 23
        // 00 00 give 0x23: last block, type 1, length 4.
        u32 block = (u32)src[pos] | ((u32)src[pos + 1] << 8) | ((u32)src[pos + 2] << 16);
        pos += 3;
        u32 length = block >> 3;
        switch ((block >> 1) & 3) {
        case 0: bound += length; pos += length; break;                 // raw
        case 1: bound += length; pos += 1; break;                      // run of one byte
        // Here the length counts input bytes and the output size is not in the header, so the
        // frame's largest block size stands in for it.
        case 2: bound += header.blockSizeMax; pos += length; break;    // compressed
        default: return 0;                                             // reserved
        }
        if (block & 1) return bound;
    }
}

void *zstd_decompress_frame(const void *data, u32 size, Allocator a, u32 *out_size) {
    unsigned long long declared = ZSTD_getFrameContentSize(data, size);
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return nullptr;
    if (declared > 0xFFFFFFFFull) return nullptr;
    // A frame with one raw block of 5 bytes that declares 3 GB has a bound of 5 and is refused
    // before any allocation.
    if (declared > 0 && declared > zstd__output_bound((const u8 *)data, size)) return nullptr;

    // At least one byte, so that empty content is not taken for a failure.
    void *buffer = alloc_bytes(a, declared ? declared : 1, 16, 1);
    if (!buffer) return nullptr;
    // The callbacks receive the address of the parameter a, so the context must be freed before
    // this function returns.
    ZSTD_customMem mem = {allocator_alloc, allocator_free, &a};
    ZSTD_DCtx *dctx = ZSTD_createDCtx_advanced(mem);
    if (!dctx) return nullptr;
    size_t r = ZSTD_decompressDCtx(dctx, buffer, declared, data, size);
    ZSTD_freeDCtx(dctx);
    if (ZSTD_isError(r) || r != declared) return nullptr;
    *out_size = (u32)declared;
    return buffer;
}
