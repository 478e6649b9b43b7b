// Opens installed fonts for the UI off the frame. Finding the font that
// covers a missing character, or opening the system UI font in another
// style, means reading and indexing a whole font file: tens to hundreds of
// milliseconds, too long for a frame. One request at a time runs on a thread of its own; lane 0
// starts it and collects the answer in a later frame.
#pragma once
#include "lib/base.h"

struct FontRuntime;

constexpr u32 UI_FONT_FIND_KNOWN_MAX = 9;

struct UIFontFind {
    u32 codepoint; // the character the font must cover; 0: the system UI font itself in the style
    u16 weight;    // 100 to 900
    u8 italic;
    u8 width; // width class, 5 normal
    // Identities (font-file hashes) of fonts the UI holds already: for a
    // character, the style's fonts, passed over for the next font that covers
    // it; for the UI font in a style, loaded fonts that are answered by
    // identity alone, without building the font again.
    u64 known[UI_FONT_FIND_KNOWN_MAX];
    u32 known_count;
    void *target; // the caller's, handed back with the answer
};

struct UIFontFound {
    UIFontFind request;
    FontRuntime *runtime; // null: no installed font answers, or `loaded`
    u64 tag;              // the font file's hash
    b32 loaded;           // the answer is the known font `tag`
    u32 rank;             // the font's place among those that cover the character (0 = first)
    f64 ms;               // how long the opening took
};

struct UIFontFinder;

// The finder, made once; fonts it builds keep their cache files in
// `cache_dir` (null or empty: no cache). Its record comes from the OS and is
// never freed: a request's thread may still run when its UI is gone. Null
// when no memory is left.
UIFontFinder *ui_font_finder_create(const char *cache_dir);
// Starts a request; false (nothing started) while another one runs.
bool ui_font_finder_start(UIFontFinder *finder, const UIFontFind *request);
bool ui_font_finder_busy(const UIFontFinder *finder);
// No request thread of any finder is running (none is inside fontconfig).
bool ui_font_finders_idle();
// True, once, with the answer of a request that has finished.
bool ui_font_finder_collect(UIFontFinder *finder, UIFontFound *out);
