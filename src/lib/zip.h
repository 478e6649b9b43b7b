// Reads the central directory of a zip archive held in memory and extracts
// stored and deflate entries into caller buffers (plain single-disk archives
// only: no zip64, encryption or other methods; CRCs are not checked, packs
// are verified whole before). Also decompresses one zstd frame of known
// size. Failures are returned and logged at ERROR in module "lib".
#pragma once
#include "lib/memory.h"

struct ZipEntry {
    char *name; // NUL-terminated copy, every "\" turned into "/"
    u32 method; // 0 stored, 8 deflate
    u32 compressed_size;
    u32 uncompressed_size;
    u32 local_header_offset;
    // Upper 16 bits of the external attributes. Whatever kind of file it
    // names (a symbolic link included), an entry is only ever its bytes.
    u32 unix_mode;
    b32 is_directory; // the name is not empty and ends with "/"
};

struct ZipArchive {
    const u8 *data; // the caller's bytes, not copied: they must outlive this
    u32 size;
    ZipEntry *entries; // in the Allocator given to zip_open
    u32 entry_count;
};

enum : u32 {
    ZIP_METHOD_STORED = 0,
    ZIP_METHOD_DEFLATE = 8,
};

// Clears `out`, then fills it with the entry table (names and table from
// `a`). 0 on failure with `out` cleared; a null pointer or a size under 22
// bytes fails without a message.
b32 zip_open(const u8 *data, u32 size, ZipArchive *out, Allocator a);
// Writes exactly the entry's uncompressed size into `out`.
b32 zip_extract_entry(const ZipArchive *zip, const ZipEntry *entry, u8 *out);
// Whether a relative entry path stays inside the folder it is extracted to:
// no leading "/", no ":" anywhere, no ".." segment.
b32 zip_entry_name_is_safe(const char *name);

// Decompresses one zstd frame whose content size its header declares. The
// result and the decompression context come from `a`; null (without a
// message) when the size is unknown, implausible or the frame is damaged.
void *zstd_decompress_frame(const void *data, u32 size, Allocator a, u32 *out_size);
