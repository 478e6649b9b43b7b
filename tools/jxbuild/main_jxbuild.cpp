// Stand-in for the engine's build tool. It lives in an engine folder (the
// folder of the program path it was started by) and answers every command
// the hub gives it with the exit codes, progress records, console output and
// files the hub relies on:
//   new NAME --template TEMPLATE      copies "templates/TEMPLATE" of the engine
//                                     folder into NAME (the template "empty"
//                                     may also be missing), names and pins the
//                                     project, links "jx" to the engine folder
//   PLATFORM run [--release]          PLATFORM: windows, linux, wasm, wasm ios
//   use VERSION, restore              pin the project / re-link its engine
//   toolchain-check                   exit code names what is missing (0 none)
//   install --accept-license [--wasm-only]
//   signing --json
//   macos|ios|windows|linux|wasm|wasm --ios --publish
// Project commands work in the folder holding "jxproject.jxt" (or its "app"
// subfolder). The scenario comes from JXBUILD_SCENARIO, else from the file
// "jxbuild.scenario" beside the tool, and makes it fail on purpose:
//   fail-stage:N[:TEXT]   a build, publish or install fails at stage N (record kind 8)
//   exit-early:CODE       a build or publish exits with CODE before linking, no failure record
//   exit-after-frame:CODE a run exits with CODE after its first frame
//   crash-after-frame     a run crashes after its first frame, leaving a crash record
//   hang                  every command reports nothing and never exits
//   grandchild            a run starts a grandchild that leaves the process group
//   spew:MIB              a run prints MIB mebibytes of output first
//   toolchain:CODE        "toolchain-check" exits with CODE
//   signing-empty         "signing --json" lists no identities and no teams
// A run keeps running after its first frame until it is stopped. JXBUILD_STAGE_MS
// sets how long each build stage takes (50 ms by default), with any scenario.
// JXBUILD_STAGE_GATE names a folder instead: each build stage then lasts until
// a file named by its number (1 assets .. 4 launch) is there, or the folder
// is gone, so a test decides when the build moves on.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/proc_progress.h"
#include "lib/telemetry.h"
#include "os/os.h"
#include "os/os_files.h"

namespace fs = std::filesystem;

enum Stage : u32 {
    STAGE_ASSETS = 1,
    STAGE_COMPILE = 2,
    STAGE_LINK = 3,
    STAGE_LAUNCH = 4,
    STAGE_FIRST_FRAME = 6,
    STAGE_FINISH = 7,
    STAGE_FAILED = 8,
};

struct Scenario {
    std::string kind;
    std::string arg;
    std::string text;
};

static const char PROJECT_FILE[] = "jxproject.jxt";

// The engine folder: where the tool was started from. The program path is
// kept as given (not resolved through links), so a link to the tool placed in
// an engine folder serves that folder.
static std::string g_engine_dir;

static void find_engine_dir(const char *argv0) {
    std::error_code ec;
    if (argv0 && strchr(argv0, '/')) {
        g_engine_dir = fs::absolute(fs::path(argv0), ec).lexically_normal().parent_path().string();
        if (!ec) return;
    }
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    g_engine_dir = ec ? fs::current_path(ec).string() : p.parent_path().string();
}

static Scenario read_scenario() {
    std::string line;
    if (const char *env = getenv("JXBUILD_SCENARIO")) line = env;
    else {
        std::ifstream f(g_engine_dir + "/jxbuild.scenario");
        std::getline(f, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    Scenario s;
    size_t a = line.find(':');
    s.kind = line.substr(0, a);
    if (a != std::string::npos) {
        size_t b = line.find(':', a + 1);
        s.arg = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        if (b != std::string::npos) s.text = line.substr(b + 1);
    }
    return s;
}

static bool read_file(const std::string &path, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return true;
}

// Writes through a temporary file and a rename, so a reader never sees half
// a file.
static bool write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    std::string tmp = path + ".tmp-jxbuild";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f << text;
        if (!f.flush()) return false;
    }
    chmod(tmp.c_str(), mode);
    return rename(tmp.c_str(), path.c_str()) == 0;
}

static bool path_exists(const fs::path &p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

static void pause_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// The end of a build stage: its time, or its file in the gate folder.
static void stage_end(u32 stage, int stage_ms) {
    const char *gate = getenv("JXBUILD_STAGE_GATE");
    if (!gate || !*gate) {
        pause_ms(stage_ms);
        return;
    }
    std::string file = std::string(gate) + "/" + std::to_string(stage);
    std::error_code ec;
    while (!fs::exists(file, ec) && fs::exists(gate, ec)) pause_ms(10);
}

static void say(const std::string &text) {
    printf("%s\n", text.c_str());
    fflush(stdout);
}

static int fail(int code, const std::string &text) {
    fprintf(stderr, "jxbuild: %s\n", text.c_str());
    return code;
}

// ---- the project file, edited line by line ----

// Top-level keys of JxProjectConfig in declared order, and the keys of its
// publish block.
static const char *const k_key_order[] = {
    "name", "id", "template_name", "engine", "src_roots", "asset_roots", "shader_roots", "test_roots",
    "defines", "include_dirs", "windows_defines", "windows_link_libs", "windows_compile_flags",
    "windows_subsystem", "macos_defines", "macos_frameworks", "macos_bundle_name", "macos_bundle_id",
    "macos_signing_identity", "macos_notary_profile", "ios_defines", "ios_frameworks", "ios_bundle_name",
    "ios_bundle_id", "ios_team_id", "ios_signing_identity", "ios_provisioning_profile", "ios_simulator_id",
    "ios_public_headers", "wasm_defines", "linux_defines", "engine_version", "publish", "modules",
    "runtime_model_import", "orientation",
};
static const char *const k_publish_order[] = {
    "product_name", "version", "company", "copyright", "icon", "windows_icon", "macos_icon",
    "windows_signing_identity", "telemetry",
};

template <size_t N>
static int order_index(const char *const (&order)[N], const std::string &key) {
    for (size_t i = 0; i < N; i++)
        if (key == order[i]) return (int)i;
    return -1;
}

struct ProjectFile {
    std::string header; // through the line end of the "---" line
    std::vector<std::string> lines;
    std::vector<bool> publish; // the line is a key of the publish block
    bool crlf = false;
};

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

static std::string line_key(const std::string &line) {
    size_t a = 0;
    while (a < line.size() && is_blank(line[a])) a++;
    size_t b = a;
    while (b < line.size() && !is_blank(line[b])) b++;
    return line.substr(a, b - a);
}

// A publish key counts as one only while it follows the "publish" line in
// strictly increasing publish order; indentation plays no part.
static void pf_reindex(ProjectFile *pf) {
    pf->publish.assign(pf->lines.size(), false);
    bool in_publish = false;
    int last = -1;
    for (size_t i = 0; i < pf->lines.size(); i++) {
        std::string key = line_key(pf->lines[i]);
        if (key.empty()) continue;
        int index = in_publish ? order_index(k_publish_order, key) : -1;
        if (index > last) {
            pf->publish[i] = true;
            last = index;
        } else {
            last = -1;
            in_publish = key == "publish";
        }
    }
}

static bool pf_parse(const std::string &text, ProjectFile *pf) {
    *pf = ProjectFile();
    pf->crlf = text.find("\r\n") != std::string::npos;
    bool found = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t next = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, (nl == std::string::npos ? text.size() : nl) - pos);
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        if (found) pf->lines.push_back(line);
        else if (line == "---") {
            found = true;
            pf->header = text.substr(0, next);
        }
        pos = next;
    }
    pf_reindex(pf);
    return found;
}

static std::string pf_text(const ProjectFile &pf) {
    const char *eol = pf.crlf ? "\r\n" : "\n";
    std::string out = pf.header;
    if (out.empty() || out.back() != '\n') out += eol;
    for (const std::string &line : pf.lines) out += line + eol;
    return out;
}

// The value of the first line of the key (in the publish block or not): a
// value that begins with a double quote or a backtick runs to the next one of
// the same kind, any other to the next blank.
static std::string pf_get(const ProjectFile &pf, const std::string &key, bool publish = false) {
    for (size_t i = 0; i < pf.lines.size(); i++) {
        if (pf.publish[i] != publish || line_key(pf.lines[i]) != key) continue;
        const std::string &line = pf.lines[i];
        size_t p = line.find(key) + key.size();
        while (p < line.size() && is_blank(line[p])) p++;
        if (p == line.size()) return "";
        if (line[p] == '"' || line[p] == '`') {
            size_t end = line.find(line[p], p + 1);
            return line.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
        }
        size_t end = p;
        while (end < line.size() && !is_blank(line[end])) end++;
        return line.substr(p, end - p);
    }
    return "";
}

// A plain token is written bare, so a reader that takes the rest of the line
// as it stands (the hub's reading of name, id and engine_version) sees the
// value itself; anything else is quoted.
static std::string format_value(const std::string &value) {
    bool plain = !value.empty();
    for (char c : value)
        plain &= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-' || c == '_';
    if (plain) return value;
    char q = value.find('"') == std::string::npos ? '"' : '`';
    return q + value + q;
}

// Sets a top-level key: its line is replaced (keeping the indentation), or a
// new line goes before the first top-level key that comes later in the
// declared order (at the end when none does). Every other line keeps its bytes.
static void pf_set(ProjectFile *pf, const std::string &key, const std::string &value) {
    std::string text = key + " " + format_value(value);
    for (size_t i = 0; i < pf->lines.size(); i++) {
        if (pf->publish[i] || line_key(pf->lines[i]) != key) continue;
        const std::string &line = pf->lines[i];
        size_t indent = 0;
        while (indent < line.size() && is_blank(line[indent])) indent++;
        pf->lines[i] = line.substr(0, indent) + text;
        return;
    }
    int index = order_index(k_key_order, key);
    size_t at = pf->lines.size();
    for (size_t i = 0; i < pf->lines.size(); i++) {
        if (pf->publish[i]) continue;
        if (order_index(k_key_order, line_key(pf->lines[i])) > index) {
            at = i;
            break;
        }
    }
    pf->lines.insert(pf->lines.begin() + (long)at, text);
    pf_reindex(pf);
}

// The folder holding the project file: "." or "app"; empty when neither does.
static std::string project_dir() {
    if (path_exists(PROJECT_FILE)) return ".";
    if (path_exists(std::string("app/") + PROJECT_FILE)) return "app";
    return "";
}

static bool load_project(const std::string &dir, ProjectFile *pf) {
    std::string text;
    return !dir.empty() && read_file(dir + "/" + PROJECT_FILE, &text) && pf_parse(text, pf);
}

// ---- the engine this tool belongs to ----

// The engine's folder name as the hub pins it: the version of "jxsdk.jxt"
// beside the tool, with "-source" for the source edition; empty without one.
static std::string engine_folder_name() {
    std::string text;
    ProjectFile sdk;
    if (!read_file(g_engine_dir + "/jxsdk.jxt", &text) || !pf_parse(text, &sdk)) return "";
    std::string version = pf_get(sdk, "version");
    const std::string suffix = "-source";
    bool has_suffix = version.size() >= suffix.size() &&
                      version.compare(version.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (!version.empty() && pf_get(sdk, "mode") == "source" && !has_suffix) version += suffix;
    return version;
}

// Points the project's "jx" link at this engine folder. A project that names
// its engine itself (an `engine` key) or carries a real "jx" folder is left
// alone.
static bool link_engine(const std::string &dir, const ProjectFile &pf) {
    if (!pf_get(pf, "engine").empty()) return true;
    fs::path link = fs::path(dir) / "jx";
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(link, ec))) fs::remove(link, ec);
    else if (path_exists(link)) return true;
    fs::create_directory_symlink(g_engine_dir, link, ec);
    return !ec;
}

// ---- commands ----

static bool name_chars_ok(const std::string &name) {
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// The hub's project name rule: letters, digits, '-' and '_', not beginning with '-'.
static bool project_name_valid(const std::string &name) {
    return !name.empty() && name[0] != '-' && name_chars_ok(name);
}

// The store's template name rule: 1 to 63 of the same characters, not beginning with '_'.
static bool template_name_valid(const std::string &name) {
    return !name.empty() && name.size() <= 63 && name[0] != '_' && name_chars_ok(name);
}

static std::string random_id() {
    unsigned char raw[16] = {};
    os_random_bytes(raw, sizeof raw);
    char id[33];
    for (int i = 0; i < 16; i++) snprintf(id + i * 2, 3, "%02x", raw[i]);
    return id;
}

static void spew(const Scenario &s) {
    if (s.kind != "spew") return;
    long mib = atol(s.arg.c_str());
    std::string line(99, 'o');
    line += '\n';
    for (long i = 0; i < mib * 1024 * 1024 / 100; i++) fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

static void start_grandchild(const Scenario &s) {
    if (s.kind != "grandchild") return;
    pid_t pid = fork();
    if (pid == 0) {
        setsid(); // leaves the build tool's process group
        for (;;) pause();
    }
    printf("started helper process %d\n", (int)pid);
    fflush(stdout);
}

// The project's id hash as the hub works it out from the project file (the
// first line "id <value>", its value read as a jxtext text: a quoted value
// without its quotes, a bare one up to the first blank; hashed as telemetry
// hashes ids), so that a crash record names the project the hub lists.
static u64 project_id_hash(const std::string &dir) {
    std::string text;
    if (!read_file(dir + "/" + PROJECT_FILE, &text)) return 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() <= 2 || line.compare(0, 2, "id") != 0 || !is_blank(line[2])) continue;
        size_t start = 3;
        while (start < line.size() && is_blank(line[start])) start++;
        std::string value;
        if (start < line.size() && (line[start] == '"' || line[start] == '`')) {
            size_t close = line.find(line[start], start + 1);
            value = line.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1);
        } else {
            size_t end = start;
            while (end < line.size() && !is_blank(line[end]) && line[end] != '\r') end++;
            value = line.substr(start, end - start);
        }
        return telemetry_hash_id(value.substr(0, 63).c_str());
    }
    return 0;
}

static void leave_crash_record(const std::string &title, u64 project_hash) {
    char root[512];
    if (!os_data_root(root, sizeof root)) return;
    char hash[17];
    snprintf(hash, sizeof hash, "%016llx", (unsigned long long)project_hash);
    std::string id = random_id();
    std::ostringstream r;
    r << "jxcrash 1\n"
      << "id " << id << "\n"
      << "platform linux\n"
      << "app_kind game_dev\n"
      << "game_title " << title << "\n"
      << "exe " << g_engine_dir << "/" << title << "\n"
      << "signal SIGSEGV\n"
      << "project_hash " << hash << "\n"
      << "end\n";
    write_file(std::string(root) + "/crashes/pending/" + id + ".jxcrash", r.str(), 0600);
}

// Reports the failed stage with its text (what the hub shows) and fails.
static int fail_build(ProgressWriter *w, u32 stage, const std::string &text) {
    jx_progress_report(w, STAGE_FAILED, stage, STAGE_FINISH, 0, 0, text.c_str());
    return fail(1, text);
}

// Walks the build stages up to `last`; false when the scenario fails the build.
static bool build_stages(ProgressWriter *w, const Scenario &s, const std::string &what, u32 last) {
    struct { u32 stage; const char *text; } stages[] = {
        {STAGE_ASSETS, "Preparing assets"},
        {STAGE_COMPILE, "Compiling"},
        {STAGE_LINK, "Linking"},
        {STAGE_LAUNCH, "Launching"},
    };
    u32 fail_at = s.kind == "fail-stage" ? (u32)atoi(s.arg.c_str()) : 0;
    const char *stage_env = getenv("JXBUILD_STAGE_MS");
    int stage_ms = stage_env && atoi(stage_env) > 0 ? atoi(stage_env) : 50;
    for (auto &st : stages) {
        if (st.stage > last) break;
        if (s.kind == "exit-early" && st.stage == STAGE_LINK) exit(atoi(s.arg.c_str()) ? atoi(s.arg.c_str()) : 1);
        if (st.stage == fail_at) {
            fail_build(w, st.stage, s.text.empty() ? std::string(st.text) + " failed" : s.text);
            return false;
        }
        say(std::string(st.text) + " " + what);
        jx_progress_report(w, st.stage, st.stage, STAGE_FINISH, 0, 0, st.text);
        stage_end(st.stage, stage_ms);
    }
    return true;
}

// Template files that describe the template rather than belong to a project:
// the store's download receipt and the gallery's description.
static bool template_only(const fs::path &rel) { return rel == "download.jxt" || rel == "template.jxt"; }

static bool copy_template(const fs::path &source, const fs::path &target) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        fs::path rel = it->path().lexically_relative(source);
        if (template_only(rel)) continue;
        fs::path to = target / rel;
        if (it->is_directory(ec)) fs::create_directories(to, ec);
        else fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
        if (ec) return false;
    }
    return !ec;
}

static int cmd_new(const std::vector<std::string> &args) {
    std::string name, templ;
    bool extra = false;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--template" && i + 1 < args.size()) templ = args[++i];
        else if (name.empty()) name = args[i];
        else extra = true;
    }
    if (extra || !project_name_valid(name) || !template_name_valid(templ))
        return fail(2, "usage: jxbuild new NAME --template TEMPLATE (NAME: letters, digits, - and _)");
    if (path_exists(name)) return fail(1, name + " already exists");
    // The template's project file lies at its root or in its "app" folder; it
    // is read before anything is made.
    fs::path source = fs::path(g_engine_dir) / "templates" / templ;
    std::string sub = path_exists(source / "app" / PROJECT_FILE) && !path_exists(source / PROJECT_FILE) ? "/app" : "";
    bool have_template = path_exists(source / PROJECT_FILE) || !sub.empty();
    if (!have_template && templ != "empty") return fail(1, "the engine has no template " + templ);
    ProjectFile pf;
    if (!have_template) pf_parse("type JxProjectConfig\nversion 1\n---\nsrc_roots 1 \"src\"\n", &pf);
    else if (!load_project(source.string() + sub, &pf)) return fail(1, "the template's project file is unreadable");
    std::error_code ec;
    if (!fs::create_directory(name, ec)) return fail(1, "cannot create " + name);
    if (have_template && !copy_template(source, name)) return fail(1, "cannot copy the template " + templ);
    std::string dir = name + sub;
    pf_set(&pf, "name", name);
    pf_set(&pf, "id", random_id());
    pf_set(&pf, "template_name", templ);
    std::string pin = engine_folder_name();
    if (!pin.empty()) pf_set(&pf, "engine_version", pin);
    if (!write_file(dir + "/" + PROJECT_FILE, pf_text(pf))) return fail(1, "cannot write the project file");
    if (!link_engine(dir, pf)) return fail(1, "cannot link the engine into " + dir);
    say("created project " + name + " from template " + templ);
    return 0;
}

static int cmd_run(const std::string &platform, bool release, const Scenario &s) {
    bool web = platform == "wasm" || platform == "wasm ios";
    ProgressWriter w = jx_progress_open();
    spew(s);
    start_grandchild(s);
    std::string dir = project_dir();
    ProjectFile pf;
    if (!load_project(dir, &pf)) return fail_build(&w, 0, "no readable jxproject.jxt in this folder");
    std::string title = pf_get(pf, "name");
    if (!build_stages(&w, s, (release ? "release " : "") + platform, STAGE_LAUNCH)) return 1;
    if (web) {
        // The address alone, without a line end: the hub opens the text as it stands.
        const char *url = "http://127.0.0.1:8765/index.html";
        write_file(dir + "/out/.jx_serve_url", url);
        say(std::string("serving ") + url);
    }
    jx_progress_report(&w, STAGE_FIRST_FRAME, STAGE_FIRST_FRAME, STAGE_FINISH, 0, 0, "Running");
    say(title + " shows its first frame");
    if (s.kind == "exit-after-frame") return atoi(s.arg.c_str());
    if (s.kind == "crash-after-frame") {
        pause_ms(100);
        leave_crash_record(title, project_id_hash(dir));
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    for (;;) pause();
}

static int cmd_use(const std::vector<std::string> &args) {
    if (args.size() != 2 || args[1].empty()) return fail(2, "usage: jxbuild use VERSION");
    std::string dir = project_dir();
    ProjectFile pf;
    if (!load_project(dir, &pf)) return fail(1, "no readable jxproject.jxt in this folder");
    pf_set(&pf, "engine_version", args[1]);
    if (!write_file(dir + "/" + PROJECT_FILE, pf_text(pf))) return fail(1, "cannot write the project file");
    if (!link_engine(dir, pf)) return fail(1, "cannot link the engine");
    say("project now uses engine " + args[1]);
    return 0;
}

static int cmd_restore() {
    std::string dir = project_dir();
    ProjectFile pf;
    if (!load_project(dir, &pf)) return fail(1, "no readable jxproject.jxt in this folder");
    std::string pin = pf_get(pf, "engine_version");
    if (pin.empty()) return fail(1, "the project is not version-pinned");
    if (!link_engine(dir, pf)) return fail(1, "cannot link the engine");
    say("restored engine " + pin);
    return 0;
}

static int cmd_install(const std::vector<std::string> &args, const Scenario &s) {
    bool wasm_only = false, accepted = false;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--wasm-only") wasm_only = true;
        else if (args[i] == "--accept-license") accepted = true;
        else return fail(2, "install: unknown option " + args[i]);
    }
    if (!accepted) return fail(2, "install: the licence must be accepted (--accept-license)");
    ProgressWriter w = jx_progress_open();
    const char *steps[] = {"Downloading build tools", "Installing build tools", "Checking build tools"};
    for (u32 i = 0; i < 3; i++) {
        if (s.kind == "fail-stage" && (u32)atoi(s.arg.c_str()) == i + 1) {
            jx_progress_report(&w, STAGE_FAILED, i + 1, 3, 0, 0, s.text.empty() ? "install failed" : s.text.c_str());
            return 1;
        }
        jx_progress_report(&w, i + 1, i + 1, 3, 0, 0, steps[i]);
        say(steps[i]);
        pause_ms(50);
    }
    jx_progress_report(&w, STAGE_FINISH, 3, 3, 0, 0, wasm_only ? "Web build tools installed" : "Build tools installed");
    return 0;
}

// The publish targets: the words before "--publish", the platform folder
// under "out", and the outputs made from the product name P (a trailing '/'
// marks a folder).
struct PublishTarget {
    const char *words;
    const char *folder;
    const char *outputs[3];
};
static const PublishTarget k_publish_targets[] = {
    {"macos", "macos", {"%.app/", "%-macos.dmg", "%-macos.zip"}},
    {"ios", "ios", {"%-ios.ipa"}},
    {"windows", "windows", {"%.exe", "%-windows.zip"}},
    {"linux", "linux", {"%", "%-linux.zip"}},
    {"wasm", "wasm", {"%-web/"}},
    {"wasm --ios", "wasm-ios", {"%-web-single/"}},
};

static bool path_name_ok(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

static void write_output(const std::string &path, const std::string &product) {
    if (path.back() != '/') {
        write_file(path, "stand-in build of " + product + "\n", 0755);
        return;
    }
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".app/") == 0) {
        write_file(path + "Contents/MacOS/" + product, "stand-in\n", 0755);
        write_file(path + "Contents/Info.plist", "<plist/>\n");
        return;
    }
    write_file(path + "index.html", "<!doctype html><title>" + product + "</title>\n");
    write_file(path + "game.wasm", std::string(1024, '\0'));
    write_file(path + "game.js", "// stand-in\n");
}

static int cmd_publish(const std::vector<std::string> &args, const Scenario &s) {
    std::string words;
    for (const std::string &a : args)
        if (a != "--publish") words += (words.empty() ? "" : " ") + a;
    const PublishTarget *t = nullptr;
    for (const PublishTarget &c : k_publish_targets)
        if (words == c.words) t = &c;
    if (!t) return fail(2, "unknown publish target '" + words + "'");
    ProgressWriter w = jx_progress_open();
    std::string dir = project_dir();
    ProjectFile pf;
    if (!load_project(dir, &pf)) return fail_build(&w, 0, "no readable jxproject.jxt in this folder");
    // The display name is the project file's name, else the project folder's
    // own name (the project-file folder, or its parent when that is "app").
    std::string display = pf_get(pf, "name");
    if (display.empty()) {
        std::error_code ec;
        fs::path here = fs::absolute(dir, ec).lexically_normal();
        if (here.filename().empty()) here = here.parent_path();
        if (here.filename() == "app" && !path_exists(here.parent_path() / PROJECT_FILE)) here = here.parent_path();
        display = here.filename().string();
    }
    std::string product = pf_get(pf, "product_name", true);
    if (product.empty()) product = display;
    if (!path_name_ok(display) || !path_name_ok(product))
        return fail_build(&w, 0, "the product name cannot name a file");
    if (!build_stages(&w, s, std::string("publish ") + t->folder, STAGE_LINK)) return 1;
    std::string out = dir + "/out/" + t->folder + "/publish/" + display;
    std::error_code ec;
    fs::remove_all(out, ec);
    for (const char *pattern : t->outputs) {
        if (!pattern) break;
        std::string name = pattern;
        name.replace(name.find('%'), 1, product);
        write_output(out + "/" + name, product);
    }
    jx_progress_report(&w, STAGE_FINISH, STAGE_FINISH, STAGE_FINISH, 0, 0, "Published");
    say("published to " + out);
    return 0;
}

static int cmd_signing(const std::vector<std::string> &args, const Scenario &s) {
    if (args.size() != 2 || args[1] != "--json") return fail(2, "usage: jxbuild signing --json");
    if (s.kind == "signing-empty") say("{\"macos_identities\": [], \"ios_teams\": []}");
    else
        say("{\"macos_identities\": [\"Developer ID Application: Stand-in (ABCDE12345)\", "
            "\"Apple Development: Stand-in (FGHIJ67890)\"], "
            "\"ios_teams\": [{\"id\": \"ABCDE12345\", \"name\": \"Stand-in Team\"}]}");
    return 0;
}

// "PLATFORM run [--release]" with a platform of one or two words.
static int cmd_run_line(const std::vector<std::string> &args, const Scenario &s) {
    size_t at = 0;
    while (at < args.size() && at < 3 && args[at] != "run") at++;
    if (at == args.size() || args[at] != "run") return fail(2, "unknown command '" + args[0] + "'");
    std::string platform;
    for (size_t i = 0; i < at; i++) platform += (i ? " " : "") + args[i];
    if (platform != "windows" && platform != "linux" && platform != "wasm" && platform != "wasm ios")
        return fail(2, "unknown run platform '" + platform + "'");
    bool release = false;
    for (size_t i = at + 1; i < args.size(); i++) {
        if (args[i] == "--release") release = true;
        else return fail(2, "run: unknown option " + args[i]);
    }
    return cmd_run(platform, release, s);
}

int main(int argc, char **argv) {
    // A parent that stops reading its pipes must not kill the tool.
    signal(SIGPIPE, SIG_IGN);
    find_engine_dir(argc > 0 ? argv[0] : nullptr);
    Scenario s = read_scenario();
    if (argc < 2) return fail(2, "usage: jxbuild COMMAND ...");
    if (s.kind == "hang")
        for (;;) pause();
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string &cmd = args[0];
    for (const std::string &a : args)
        if (a == "--publish") return cmd_publish(args, s);
    if (cmd == "--version") {
        std::string pin = engine_folder_name();
        say("jxbuild (stand-in) " + (pin.empty() ? std::string("without an engine") : pin));
        return 0;
    }
    if (cmd == "new") return cmd_new(args);
    if (cmd == "use") return cmd_use(args);
    if (cmd == "restore") return args.size() == 1 ? cmd_restore() : fail(2, "usage: jxbuild restore");
    if (cmd == "toolchain-check") {
        int code = s.kind == "toolchain" ? atoi(s.arg.c_str()) : 0;
        say(code == 0 ? "toolchain check: everything present" : "toolchain check: something is missing");
        return code;
    }
    if (cmd == "install") return cmd_install(args, s);
    if (cmd == "signing") return cmd_signing(args, s);
    return cmd_run_line(args, s);
}
