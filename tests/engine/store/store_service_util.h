// Driving store work against the stand-in web service: catalogs, tickets,
// component tables and polling loops as the hub does it, frame by frame.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "engine/store/download_mint.h"
#include "lib/signature.h"
#include "os/os_files.h"
#include "os/os_http.h"
#include "store_test_util.h"

constexpr const char *DEV_TOKEN = "tolvar-studio-development-token-0123456789abcdef0123456789abcdef";
constexpr const char *MACHINE_ID = "0123456789abcdef";

struct PackSpec {
    std::string name, url, sha512;
    uint64_t size;
    bool required;
};

// A component table laid out as a catalog's, in `arena`.
inline const JxReleaseComponent *make_components(Arena *arena, const std::vector<PackSpec> &packs) {
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    JxRelease *r = (JxRelease *)blob_builder_alloc(&b, sizeof(JxRelease), 8);
    JxReleaseComponent *c = (JxReleaseComponent *)blob_builder_array(
        &b, &r->components, (u32)packs.size(), sizeof(JxReleaseComponent), 8, reflect_typehash("JxReleaseComponent"));
    for (size_t i = 0; i < packs.size(); i++) {
        engine_store_blob_string(&b, &c[i].name, packs[i].name.c_str());
        engine_store_blob_string(&b, &c[i].url, packs[i].url.c_str());
        engine_store_blob_string(&b, &c[i].sha512, packs[i].sha512.c_str());
        c[i].size_bytes = packs[i].size;
        c[i].required = packs[i].required;
    }
    r = (JxRelease *)blob_builder_finish(&b);
    u32 n = 0;
    return blob_array<JxReleaseComponent>(&r->components, "JxReleaseComponent", &n);
}

// Polls like a frame loop until the work ends or `seconds` pass.
template <typename F> inline i32 poll_until_done(F poll, double seconds = 60.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    i32 r = poll();
    while (r == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        r = poll();
    }
    return r;
}

inline i32 run_job(StoreInstallJob *job, double seconds = 60.0) {
    return poll_until_done([&] { return engine_store_install_poll(job); }, seconds);
}

inline std::string sha512_hex_of(const std::string &data) {
    u8 d[64];
    crypto_sha512(d, data.data(), data.size());
    char hex[129];
    engine_store_sha512_hex(d, hex);
    return hex;
}

// The stand-in's signed release catalog (binary or source), parsed.
inline JxReleasesManifest *fetch_catalog(const WebService &ws, const char *name, Allocator *a,
                                         const char *token = nullptr) {
    u8 key[32];
    if (!signature_catalog_public_key(key)) return nullptr;
    std::string url = ws.url(name), sig = url + ".sig";
    StoreSignedFetch *f = engine_store_signed_fetch_start(url.c_str(), sig.c_str(), key, token);
    if (!f) return nullptr;
    poll_until_done([&] { return (i32)engine_store_signed_fetch_poll(f); });
    JxReleasesManifest *m = engine_store_signed_fetch_manifest(f, a);
    engine_store_signed_fetch_free(f);
    return m;
}

// The release of a version for Linux in a catalog, or null.
inline const JxRelease *find_release(const JxReleasesManifest *m, const std::string &version) {
    u32 n = 0;
    const JxRelease *r = blob_array<JxRelease>(&m->releases, "JxRelease", &n);
    for (u32 i = 0; i < n; i++) {
        String v = blob_string_get(&r[i].version), p = blob_string_get(&r[i].platform);
        if (std::string(v.value, v.len) == version && std::string(p.value, p.len) == "linux") return &r[i];
    }
    return nullptr;
}

inline std::string text_of(const StringBlob &s) {
    String t = blob_string_get(&s);
    return std::string(t.value, t.len);
}

// A download URL for one component from the ticket endpoint ("" on failure).
inline std::string mint_component(const WebService &ws, const std::string &version, const std::string &component,
                                  const char *edition = nullptr, const char *token = DEV_TOKEN, u32 *result = nullptr) {
    std::string endpoint = ws.url("v1/download");
    DownloadMintRequest *r = download_mint_component(endpoint.c_str(), token, MACHINE_ID, version.c_str(),
                                                     component.c_str(), "linux", edition);
    poll_until_done([&] { return (i32)download_mint_poll(r); });
    if (result) *result = download_mint_result(r);
    ScratchArena s;
    Allocator a = s.alloc();
    String url;
    download_mint_url(&url, r, &a);
    std::string out = url.value ? std::string(url.value, url.len) : "";
    download_mint_free(r);
    return out;
}

// The release's components with ticket URLs in place of the catalog's.
inline std::vector<PackSpec> minted_packs(const WebService &ws, const JxRelease *release, const std::string &version) {
    std::vector<PackSpec> out;
    u32 n = 0;
    const JxReleaseComponent *c = blob_array<JxReleaseComponent>(&release->components, "JxReleaseComponent", &n);
    for (u32 i = 0; i < n; i++) {
        PackSpec p{text_of(c[i].name), "", text_of(c[i].sha512), c[i].size_bytes, c[i].required != 0};
        p.url = mint_component(ws, version, p.name);
        out.push_back(p);
    }
    return out;
}

// Holds the flushes of a download's move into place in `folder` on the
// thread that makes them, as a disk under write-back does: the part file's
// and then the folder's, each for `ms`; with 0 ms the part file's until
// release() (a disk that never answers). One at a time.
class FlushHold {
public:
    FlushHold(const std::string &folder, uint64_t ms) {
        std::lock_guard<std::mutex> lock(state().m);
        state().folder = folder;
        state().ms = ms;
        state().released = false;
        state().held = 0;
        os_files_test_trace(&FlushHold::trace);
    }
    ~FlushHold() {
        release();
        os_files_test_trace(nullptr);
    }
    void release() {
        std::lock_guard<std::mutex> lock(state().m);
        state().released = true;
        state().cv.notify_all();
    }
    // Flushes held so far.
    uint32_t held() {
        std::lock_guard<std::mutex> lock(state().m);
        return state().held;
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::string folder;
        uint64_t ms = 0;
        bool released = true;
        uint32_t held = 0;
    };
    static State &state() {
        static State s;
        return s;
    }
    static bool ends_with(const std::string &s, const std::string &end) {
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    }
    static void trace(const char *step, const char *path) {
        State &s = state();
        std::unique_lock<std::mutex> lock(s.m);
        std::string p = path, want = step;
        // The folder's flush that follows a held part file's on its thread.
        static thread_local bool after_part = false;
        bool part = want == "fsync" && p.rfind(s.folder + "/", 0) == 0 && ends_with(p, ".part");
        bool dir = want == "fsync-dir" && p == s.folder && s.ms && after_part;
        if (want == "fsync" || want == "fsync-dir") after_part = part;
        if (s.released || (!part && !dir)) return;
        s.held++;
        if (s.ms) s.cv.wait_for(lock, std::chrono::milliseconds(s.ms), [&] { return s.released; });
        else s.cv.wait(lock, [&] { return s.released; });
    }
};

// Every file call of a download (its part file's delete, creation, writes,
// close and move) held until the record goes: a disk that never answers.
struct DownloadDiskHeld {
    DownloadDiskHeld() { os_http_test_set_file_delay_ms(3600ull * 1000); }
    ~DownloadDiskHeld() { os_http_test_set_file_delay_ms(0); }
};
