// Stand-in for the engine's build tool. It answers every command the hub
// gives it with the exit codes, progress records, console output and files
// the hub relies on, and can be told to fail in each way the hub must
// handle. The scenario comes from JXBUILD_SCENARIO, else from the file
// "jxbuild.scenario" beside the tool:
//   fail-stage:N[:TEXT]   a build or publish fails at stage N (record kind 8)
//   exit-early:CODE       exits with CODE before the first frame, no record
//   crash-after-frame     crashes after the first frame, leaving a crash record
//   hang                  reports nothing and never exits
//   grandchild            starts a grandchild that leaves the process group
//   spew:MIB              prints MIB mebibytes of output first
//   toolchain:CODE        "toolchain-check" exits with CODE
// A run keeps running after its first frame until it is stopped.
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
#include "os/os.h"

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

static std::string exe_dir() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : p.parent_path().string();
}

static Scenario read_scenario() {
    std::string line;
    if (const char *env = getenv("JXBUILD_SCENARIO")) line = env;
    else {
        std::ifstream f(exe_dir() + "/jxbuild.scenario");
        std::getline(f, line);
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

static std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

static void write_file(const std::string &path, const std::string &text) {
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    std::ofstream f(path, std::ios::binary);
    f << text;
}

static bool exists(const fs::path &p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

static bool is_folder(const fs::path &p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

static void pause_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// The value of one top-level key of a jxtext document, unquoted.
static std::string jxtext_value(const std::string &doc, const std::string &key, bool nested = false) {
    std::istringstream in(doc);
    std::string line;
    bool body = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!body) {
            body = line == "---";
            continue;
        }
        size_t lead = line.find_first_not_of(' ');
        if (lead == std::string::npos || (lead > 0) != nested) continue;
        std::string rest = line.substr(lead);
        if (rest.compare(0, key.size() + 1, key + " ") != 0) continue;
        std::string v = rest.substr(key.size() + 1);
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '`') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

static std::string project_file() {
    if (exists("jxproject.jxt")) return "jxproject.jxt";
    if (exists("app/jxproject.jxt")) return "app/jxproject.jxt";
    return "";
}

static void say(const char *fmt, const std::string &a = "") {
    printf(fmt, a.c_str());
    printf("\n");
    fflush(stdout);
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

static void leave_crash_record(const std::string &title) {
    const char *root = getenv("LOCALAPPDATA");
    if (!root || !root[0]) return;
    char id[33];
    unsigned char raw[16];
    os_random_bytes(raw, sizeof raw);
    for (int i = 0; i < 16; i++) snprintf(id + i * 2, 3, "%02x", raw[i]);
    std::string dir = std::string(root) + "/jx/crashes/pending";
    std::ostringstream r;
    r << "jxcrash 1\n"
      << "id " << id << "\n"
      << "platform linux\n"
      << "app_kind game_dev\n"
      << "game_title " << title << "\n"
      << "exe " << exe_dir() << "/" << title << "\n"
      << "signal SIGSEGV\n"
      << "project_hash 0\n"
      << "end\n";
    write_file(dir + "/" + id + ".jxcrash", r.str());
}

// Walks the build stages; false when the scenario fails the build.
static bool build_stages(ProgressWriter *w, const Scenario &s, const std::string &what) {
    struct { u32 stage; const char *text; } stages[] = {
        {STAGE_ASSETS, "Preparing assets"},
        {STAGE_COMPILE, "Compiling"},
        {STAGE_LINK, "Linking"},
        {STAGE_LAUNCH, "Launching"},
    };
    u32 fail_at = s.kind == "fail-stage" ? (u32)atoi(s.arg.c_str()) : 0;
    for (auto &st : stages) {
        if (s.kind == "exit-early" && st.stage == STAGE_LINK) exit(atoi(s.arg.c_str()) ? atoi(s.arg.c_str()) : 1);
        if (st.stage == fail_at) {
            std::string text = s.text.empty() ? std::string(st.text) + " failed" : s.text;
            fprintf(stderr, "error: %s\n", text.c_str());
            jx_progress_report(w, STAGE_FAILED, st.stage, 7, 0, 0, text.c_str());
            return false;
        }
        say("%s", std::string(st.text) + " " + what);
        jx_progress_report(w, st.stage, st.stage, 7, 0, 0, st.text);
        pause_ms(50);
    }
    return true;
}

static int cmd_new(int argc, char **argv) {
    std::string name, templ;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--template") == 0 && i + 1 < argc) templ = argv[++i];
        else if (name.empty()) name = argv[i];
        else name = "/"; // a second name: refused below
    }
    if (name.empty() || templ.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        fprintf(stderr, "usage: jxbuild new NAME --template TEMPLATE\n");
        return 2;
    }
    if (exists(name)) {
        fprintf(stderr, "error: %s already exists\n", name.c_str());
        return 1;
    }
    std::error_code ec;
    fs::path source = fs::path(exe_dir()) / "templates" / templ;
    fs::create_directories(name, ec);
    if (ec) {
        fprintf(stderr, "error: cannot create %s\n", name.c_str());
        return 1;
    }
    if (is_folder(source)) fs::copy(source, name, fs::copy_options::recursive, ec);
    std::string config = name + "/jxproject.jxt";
    if (!exists(config) && !exists(name + "/app/jxproject.jxt")) {
        write_file(config, "type JxProjectConfig\nversion 1\n---\nname \"" + name + "\"\ntemplate_name \"" + templ +
                               "\"\nsrc_roots\n  \"src\"\n");
    } else {
        std::string path = exists(config) ? config : name + "/app/jxproject.jxt";
        std::string doc = read_file(path);
        std::string old = jxtext_value(doc, "name");
        if (!old.empty()) {
            size_t at = doc.find("name \"" + old + "\"");
            if (at != std::string::npos) doc.replace(at, old.size() + 7, "name \"" + name + "\"");
            write_file(path, doc);
        }
    }
    say("created project %s", name);
    return 0;
}

static int cmd_run(int argc, char **argv, const Scenario &s) {
    std::string platform = argv[1];
    bool web = platform == "wasm";
    bool release = false;
    for (int i = 2; i < argc; i++) release |= strcmp(argv[i], "--release") == 0;
    ProgressWriter w = jx_progress_open();
    spew(s);
    start_grandchild(s);
    if (s.kind == "hang") for (;;) pause();
    std::string project = project_file();
    if (project.empty()) {
        fprintf(stderr, "error: no jxproject.jxt here\n");
        jx_progress_report(&w, STAGE_FAILED, 0, 7, 0, 0, "no jxproject.jxt in this folder");
        return 1;
    }
    std::string title = jxtext_value(read_file(project), "name");
    if (!build_stages(&w, s, (release ? "release " : "") + platform)) return 1;
    if (web) {
        write_file("out/.jx_serve_url", "http://127.0.0.1:8765/index.html");
        say("serving %s", "http://127.0.0.1:8765/index.html");
    }
    jx_progress_report(&w, STAGE_FIRST_FRAME, 6, 7, 0, 0, "Running");
    say("%s shows its first frame", title);
    if (s.kind == "crash-after-frame") {
        pause_ms(100);
        leave_crash_record(title);
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    for (;;) pause();
}

static int cmd_use(int argc, char **argv) {
    if (argc < 3) return 2;
    std::string project = project_file();
    if (project.empty()) return 1;
    std::string doc = read_file(project);
    std::string version = argv[2];
    std::string line = "engine_version \"" + version + "\"";
    size_t at = doc.find("\nengine_version ");
    if (at != std::string::npos) {
        size_t end = doc.find('\n', at + 1);
        doc.replace(at + 1, (end == std::string::npos ? doc.size() : end) - at - 1, line);
    } else {
        if (!doc.empty() && doc.back() != '\n') doc += '\n';
        doc += line + "\n";
    }
    write_file(project, doc);
    say("project now uses engine %s", version);
    return 0;
}

static int cmd_install(int argc, char **argv, const Scenario &s) {
    bool wasm_only = false, accepted = false;
    for (int i = 2; i < argc; i++) {
        wasm_only |= strcmp(argv[i], "--wasm-only") == 0;
        accepted |= strcmp(argv[i], "--accept-license") == 0;
    }
    if (!accepted) {
        fprintf(stderr, "error: the licence must be accepted\n");
        return 2;
    }
    ProgressWriter w = jx_progress_open();
    const char *steps[] = {"Downloading build tools", "Installing build tools", "Checking build tools"};
    for (u32 i = 0; i < 3; i++) {
        if (s.kind == "fail-stage" && (u32)atoi(s.arg.c_str()) == i + 1) {
            jx_progress_report(&w, STAGE_FAILED, i + 1, 3, 0, 0, s.text.empty() ? "install failed" : s.text.c_str());
            return 1;
        }
        jx_progress_report(&w, i + 1, i + 1, 3, 0, 0, steps[i]);
        say("%s", steps[i]);
        pause_ms(50);
    }
    jx_progress_report(&w, STAGE_FINISH, 3, 3, 0, 0, wasm_only ? "Web build tools installed" : "Build tools installed");
    return 0;
}

static int cmd_publish(const std::vector<std::string> &args, const Scenario &s) {
    struct Target { const char *words; const char *folder; } targets[] = {
        {"macos", "macos"}, {"ios", "ios"}, {"windows", "windows"}, {"wasm", "wasm"}, {"wasm --ios", "wasm-ios"},
    };
    std::string words;
    for (const std::string &a : args)
        if (a != "--publish") words += (words.empty() ? "" : " ") + a;
    const Target *t = nullptr;
    for (const Target &c : targets)
        if (words == c.words) t = &c;
    if (!t) {
        fprintf(stderr, "error: unknown publish target '%s'\n", words.c_str());
        return 2;
    }
    ProgressWriter w = jx_progress_open();
    std::string project = project_file();
    if (project.empty()) {
        jx_progress_report(&w, STAGE_FAILED, 0, 7, 0, 0, "no jxproject.jxt in this folder");
        return 1;
    }
    std::string doc = read_file(project);
    std::string product = jxtext_value(doc, "product_name", true);
    if (product.empty()) product = jxtext_value(doc, "name");
    if (product.empty()) product = "Game";
    if (!build_stages(&w, s, std::string("publish ") + t->folder)) return 1;
    std::string out = std::string("out/") + t->folder + "/publish/" + product;
    std::string folder = t->folder;
    if (folder == "macos") write_file(out + "/" + product + ".app/Contents/MacOS/" + product, "stand-in\n");
    else if (folder == "ios") write_file(out + "/" + product + "-ios.ipa", "stand-in\n");
    else if (folder == "windows") write_file(out + "/" + product + ".exe", "stand-in\n");
    else {
        std::string web = out + "/" + product + "-" + (folder == "wasm" ? "web" : "web-single");
        write_file(web + "/index.html", "<!doctype html><title>" + product + "</title>\n");
        write_file(web + "/game.wasm", std::string(1024, '\0'));
        write_file(web + "/game.js", "// stand-in\n");
    }
    jx_progress_report(&w, STAGE_FINISH, 7, 7, 0, 0, "Finishing");
    say("published to %s", out);
    return 0;
}

int main(int argc, char **argv) {
    os_init();
    Scenario s = read_scenario();
    if (argc < 2) {
        fprintf(stderr, "usage: jxbuild COMMAND ...\n");
        return 2;
    }
    std::string cmd = argv[1];
    std::vector<std::string> rest(argv + 1, argv + argc);
    bool publish = false;
    for (const std::string &a : rest) publish |= a == "--publish";
    if (publish) return cmd_publish(rest, s);
    if (cmd == "new") return cmd_new(argc, argv);
    if (cmd == "use") return cmd_use(argc, argv);
    if (cmd == "restore") {
        say("restored %s", project_file().empty() ? "nothing" : project_file());
        return 0;
    }
    if (cmd == "toolchain-check") {
        int code = s.kind == "toolchain" ? atoi(s.arg.c_str()) : 0;
        say("toolchain check: %s", code == 0 ? "everything present" : "something is missing");
        return code;
    }
    if (cmd == "install") return cmd_install(argc, argv, s);
    if (cmd == "signing") {
        printf("{\"macos_identities\": [\"Developer ID Application: Stand-in (ABCDE12345)\"], "
               "\"ios_teams\": [{\"id\": \"ABCDE12345\", \"name\": \"Stand-in Team\"}]}\n");
        return 0;
    }
    // "% run%": the platform is one or two words ("wasm ios") before "run".
    for (int i = 2; i < argc && i <= 3; i++) {
        if (strcmp(argv[i], "run") != 0) continue;
        std::vector<char *> args = {argv[0], argv[1]};
        for (int j = i + 1; j < argc; j++) args.push_back(argv[j]);
        return cmd_run((int)args.size(), args.data(), s);
    }
    fprintf(stderr, "jxbuild: unknown command '%s'\n", cmd.c_str());
    return 2;
}
