// Problem reports and the report uploader against the stand-in web service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/diagnostics/diagnostics_test_util.h"
#include "lib/report.h"
#include "os/os.h"
#include "os/os_files.h"

namespace fs = std::filesystem;

namespace {

// Head lines and attachments keep their order in the file. The flag ends is true only if the end
// line is the last thing in it, so a bundle that was cut short or has bytes after it is told
// apart.
struct Bundle {
    std::vector<std::string> head;
    std::vector<std::pair<std::string, std::string>> attachments;
    bool ends = false;
};

// Reads a bundle the way the service does; an empty head on a bad layout.
Bundle parse_bundle(const std::string &b) {
    Bundle out;
    size_t pos = 0;
    while (pos < b.size()) {
        size_t nl = b.find('\n', pos);
        if (nl == std::string::npos) return {};
        std::string line = b.substr(pos, nl - pos);
        pos = nl + 1;
        if (line == "end") {
            out.ends = pos == b.size();
            return out;
        }
        // The line is "attach name length". The last blank separates the two, so a name may
        // contain blanks: "attach description 4" has it at 18, which gives the 11 characters from
        // 7 on and a length of 4.
        if (line.rfind("attach ", 0) == 0) {
            size_t blank = line.rfind(' ');
            size_t n = std::stoul(line.substr(blank + 1));
            // The bytes are taken by count and not by line, so an attachment may hold newlines or
            // even a line that says end.
            out.attachments.push_back({line.substr(7, blank - 7), b.substr(pos, n)});
            pos += n;
            // A newline follows the bytes and is not part of the length.
            if (b[pos] != '\n') return {};
            pos++;
        } else {
            // Head lines must all come before the first attachment.
            if (!out.attachments.empty()) return {};
            out.head.push_back(line);
        }
    }
    return out;
}

void set_age(const std::string &path, u64 age_ms) {
    os_set_file_time(path.c_str(), (os_unix_time_ms() - age_ms) * 1000);
}

// Polls until the report is no longer busy. On a timeout the expectation fails and busy is
// returned, which no caller expects.
u32 finish(Report *r) {
    u32 result = REPORT_BUSY;
    EXPECT_TRUE(pump_until_done([&] { return (result = report_poll(r)) == REPORT_BUSY; }));
    return result;
}

struct ReportFixture {
    TempDir data, files;
    ReportFixture() { fs::create_directories(pending()); }
    std::string pending() const { return data.join("reports/pending"); }
    std::string sent() const { return data.join("reports/sent"); }
    // Without a token nothing is uploaded and the report ends as saved. The request points into
    // the fixture, so the fixture has to outlive it, and header texts bring their own newline.
    ReportRequest request(const char *base = "http://127.0.0.1:9", const char *token = nullptr) const {
        ReportRequest r = {};
        r.description = "It broke when I clicked /home/alice/project";
        r.source = "studio";
        r.header_text_1 = "license 0000000000000abc\n";
        r.base_url = base;
        r.access_token = token;
        r.data_folder = data.path.c_str();
        return r;
    }
    // This finds the bundle only while it is in pending; once sent it has moved to the other
    // folder.
    std::string bundle(const Report *r) const { return read_file(pending() + "/" + r->id + ".jxreport"); }
};

} // namespace

TEST(Report, RefusesNoDescriptionAndNamesItself) {
    ReportFixture f;
    ReportRequest req = f.request();
    // A null request, an empty description and a null description are all refused with null, and
    // polling a null report counts as failed.
    EXPECT_EQ(report_create(nullptr), nullptr);
    req.description = "";
    EXPECT_EQ(report_create(&req), nullptr);
    req.description = nullptr;
    EXPECT_EQ(report_create(&req), nullptr);
    EXPECT_STREQ(report_display_id(nullptr), "");
    EXPECT_EQ(report_poll(nullptr), REPORT_FAILED);
    // Blanks alone are accepted, so the description is not trimmed before the check.
    req.description = "   ";
    Report *r = report_create(&req);
    ASSERT_NE(r, nullptr);
    std::string id = r->id;
    ASSERT_EQ(id.size(), 32u);
    std::string display = report_display_id(r);
    std::string upper = id.substr(0, 8);
    for (char &c : upper) c = (char)toupper(c);
    // The display id is made of the first eight hex digits in upper case: an id that starts with
    // 0123abcd shows as TR-0123-ABCD.
    EXPECT_EQ(display, "TR-" + upper.substr(0, 4) + "-" + upper.substr(4, 4));
    report_free(r);
}

TEST(Report, SavedBundleHoldsItsHeadAttachmentsAndEnd) {
    ReportFixture f;
    std::string config = f.files.join("jxproject.jxt");
    write_file(config, "name demo\npath /home/alice/demo\n");
    std::string crash = f.files.join("x.jxcrash");
    std::string crash_text = "jxcrash 1\nid 0123456789abcdef0123456789abcdef\nexe /home/alice/bin/app\nend\n";
    write_file(crash, crash_text);
    std::string shot = "\x89PNG fake";
    ReportRequest req = f.request();
    req.header_text_2 = "display 1180x772\ndpr_x100 100\n";
    req.project_config_path = config.c_str();
    req.crash_record_path = crash.c_str();
    req.screenshot = (const u8 *)shot.data();
    req.screenshot_length = (u32)shot.size();
    u64 before = os_unix_time_ms();
    Report *r = report_create(&req);
    EXPECT_EQ(finish(r), REPORT_SAVED);
    Bundle b = parse_bundle(f.bundle(r));
    ASSERT_TRUE(b.ends);
    // The eight lines are the format line, id, time, source, one line from the first header text,
    // two from the second and the crash id.
    ASSERT_EQ(b.head.size(), 8u);
    EXPECT_EQ(b.head[0], "jxreport 1");
    EXPECT_EQ(b.head[1], std::string("id ") + r->id);
    // The number starts after the eight characters of "time_ms ".
    EXPECT_GE(std::stoull(b.head[2].substr(8)), before);
    EXPECT_EQ(b.head[3], "source studio");
    EXPECT_EQ(b.head[4], "license 0000000000000abc");
    EXPECT_EQ(b.head[5], "display 1180x772");
    // The crash id is not part of the request: it is read from the id line of the attached crash
    // record.
    EXPECT_EQ(b.head[7], "crash_id 0123456789abcdef0123456789abcdef");
    ASSERT_EQ(b.attachments.size(), 4u);
    EXPECT_EQ(b.attachments[0].first, "description");
    // The home folder is replaced in the description, the project config and the crash record,
    // while the screenshot's bytes must arrive unchanged.
    EXPECT_EQ(b.attachments[0].second, "It broke when I clicked ~/project");
    EXPECT_EQ(b.attachments[1].first, "project_config");
    EXPECT_EQ(b.attachments[1].second, "name demo\npath ~/demo\n");
    EXPECT_EQ(b.attachments[2].first, "crash");
    EXPECT_EQ(b.attachments[2].second.find("/home/alice"), std::string::npos);
    EXPECT_EQ(b.attachments[3], std::make_pair(std::string("screenshot.png"), shot));
    struct stat st;
    ASSERT_EQ(stat((f.pending() + "/" + r->id + ".jxreport").c_str(), &st), 0);
    // Only the owner may read the file, as it holds what the user wrote and parts of their logs.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(list_names(f.pending()).size(), 1u) << "no temporary file is left";
    report_free(r);
}

TEST(Report, NewestThreeSessionLogsAndTheEightAttachmentLimit) {
    ReportFixture f;
    std::string a = f.files.join("a"), b = f.files.join("b");
    fs::create_directories(a);
    fs::create_directories(b);
    // By age the order is session_2, session_4, session_3, session_1, across both folders, so the
    // last is left out. app.log and session.log are the newest files of all but lack the session_
    // start, so they must not take a place.
    struct LogFile { std::string path; u64 age; } logs[] = {
        {a + "/session_1.log", 40000}, {a + "/session_2.log", 10000}, {b + "/session_3.log", 30000},
        {b + "/session_4.log", 20000}, {a + "/app.log", 0},           {b + "/session.log", 0},
    };
    for (const LogFile &l : logs) {
        write_file(l.path, "log " + l.path + "\n");
        set_age(l.path, l.age);
    }
    // A folder that does not exist is passed over and does not fail the report.
    const char *folders[] = {a.c_str(), b.c_str(), "/nonexistent/folder"};
    std::string config = f.files.join("config.jxt");
    write_file(config, "c\n");
    ReportRequest req = f.request();
    req.log_folders = folders;
    req.log_folder_count = 3;
    req.project_config_path = config.c_str();
    Report *r = report_create(&req);
    // The four are the project config and three logs. The description is not counted, which is why
    // the full list of eight gives nine attachments in the bundle.
    ASSERT_EQ(r->attachment_count, 4u);
    EXPECT_STREQ(r->attachments[1].name, "log:session_2.log");
    EXPECT_STREQ(r->attachments[2].name, "log:session_4.log");
    EXPECT_STREQ(r->attachments[3].name, "log:session_3.log");
    // Four and six would be ten, so the last two calls find the list full and add nothing.
    for (u32 i = 0; i < 6; i++) report_attach_file(r, "extra", config.c_str(), 100);
    EXPECT_EQ(r->attachment_count, 8u);
    report_attach_file(r, "missing", f.files.join("none").c_str(), 100);
    EXPECT_EQ(r->attachment_count, 8u);
    EXPECT_EQ(finish(r), REPORT_SAVED);
    EXPECT_EQ(parse_bundle(f.bundle(r)).attachments.size(), 9u);
    report_free(r);
}

TEST(Report, TailsAreCutAtALineAndCrashTailsScrubbedAsText) {
    ReportFixture f;
    fs::create_directories(f.files.join("logs"));
    std::string log = f.files.join("logs/session_big.log");
    std::string text;
    // The log is 3 MiB and the limit for a session log is 2097152 bytes, so the tail begins inside
    // the file and its first partial line is dropped.
    for (u32 i = 0; text.size() < 3u * 1024 * 1024; i++) text += "entry " + std::to_string(i) + "\n";
    write_file(log, text);
    std::string crash = f.files.join("big.jxcrash");
    // The long middle line is 6 MiB. The cut falls inside it, so dropping the partial line leaves
    // just the last line, and the id at the top is lost with the rest.
    std::string crash_text = "jxcrash 1\nid 0123456789abcdef0123456789abcdef\n" + std::string(6u << 20, 'c') +
                             "\n/home/alice/end\n";
    write_file(crash, crash_text);
    std::string folder = f.files.join("logs");
    const char *folders[] = {folder.c_str()};
    ReportRequest req = f.request();
    req.log_folders = folders;
    req.log_folder_count = 1;
    req.crash_record_path = crash.c_str();
    Report *r = report_create(&req);
    EXPECT_EQ(finish(r), REPORT_SAVED);
    Bundle b = parse_bundle(f.bundle(r));
    ASSERT_EQ(b.attachments.size(), 3u);
    std::string tail = text.substr(text.size() - 2097152);
    EXPECT_EQ(b.attachments[1].second, tail.substr(tail.find('\n') + 1));
    EXPECT_EQ(b.attachments[2].second, "~/end\n") << "a crash tail loses its partial first line";
    for (const std::string &h : b.head) EXPECT_NE(h.rfind("crash_id", 0), 0u) << "its id was cut away";
    report_free(r);
}

TEST(Report, AttachmentsPastThirtyTwoMebibytesAreLeftOut) {
    ReportFixture f;
    // The screenshot alone is as large as a whole bundle may be, so it cannot fit beside the head.
    // It is left out and the report is still saved.
    std::string shot(REPORT_MAX_BUNDLE, 's');
    ReportRequest req = f.request();
    req.screenshot = (const u8 *)shot.data();
    req.screenshot_length = (u32)shot.size();
    Report *r = report_create(&req);
    EXPECT_EQ(finish(r), REPORT_SAVED);
    Bundle b = parse_bundle(f.bundle(r));
    ASSERT_TRUE(b.ends);
    ASSERT_EQ(b.attachments.size(), 1u);
    EXPECT_EQ(b.attachments[0].first, "description");
    report_free(r);
}

class ReportUpload : public StandInSuite {
protected:
    static void fault(const std::string &spec) { fault_on("/v1/reports", spec); }
};

TEST_F(ReportUpload, EveryAnswerLeavesTheBundleSentOrPending) {
    // The upload counts as sent with the service's normal answer or a 200. Other success codes
    // such as 202 and 204 do not count, and even a 400 leaves the bundle in pending for the
    // uploader to try later.
    struct Case { std::string fault; const char *token; u32 result; } cases[] = {
        {"", kDevToken, REPORT_SENT},
        {R"("status": 200)", kDevToken, REPORT_SENT},
        {R"("status": 202)", kDevToken, REPORT_SAVED},
        {R"("status": 204)", kDevToken, REPORT_SAVED},
        {R"("status": 400)", kDevToken, REPORT_SAVED},
        {R"("status": 500)", kDevToken, REPORT_SAVED},
        {R"("close": true)", kDevToken, REPORT_SAVED},
        {R"("truncate": 0.5, "body": "report stored, and more")", kDevToken, REPORT_SAVED},
        {"", "63-characters-0123456789abcdef0123456789abcdef0123456789abcdef0", REPORT_SAVED},
    };
    for (const Case &k : cases) {
        ReportFixture f;
        // The service is shared by the cases, so a fault from the one before has to be cleared.
        if (k.fault.empty()) ASSERT_TRUE(service->set_faults("[]"));
        else fault(k.fault);
        ReportRequest req = f.request(service->base.c_str(), k.token);
        Report *r = report_create(&req);
        EXPECT_EQ(finish(r), k.result) << k.fault;
        std::string name = std::string(r->id) + ".jxreport";
        bool sent = fs::exists(f.sent() + "/" + name), pending = fs::exists(f.pending() + "/" + name);
        // With the check below this demands exactly one place: a sent bundle has left pending, and
        // a saved one has not been copied to sent.
        EXPECT_EQ(sent, k.result == REPORT_SENT) << k.fault;
        EXPECT_EQ(pending, k.result == REPORT_SAVED) << k.fault;
        // The bytes are compared only where no fault stands in for the service's own answer.
        if (k.fault.empty() && k.result == REPORT_SENT) {
            EXPECT_EQ(service->received_bytes("reports", name), read_file(f.sent() + "/" + name));
        }
        if (k.token != kDevToken) {
            // A token of the wrong length means no upload is prepared at all, but the bundle is
            // still written.
            EXPECT_EQ(r->upload_url, nullptr);
        }
        report_free(r);
    }
    EXPECT_EQ(service->request_log().find(kDevToken), std::string::npos);
}

TEST_F(ReportUpload, FreeDuringSilenceKeepsTheBundle) {
    fault(R"("delay": 5)");
    ReportFixture f;
    ReportRequest req = f.request(service->base.c_str(), kDevToken);
    Report *r = report_create(&req);
    // Polling stops once the upload is under way. The delayed answer keeps it there, so the free
    // below happens in the middle of a request.
    ASSERT_TRUE(pump_until_done([&] { return report_poll(r) == REPORT_BUSY && r->state != REPORT_UPLOADING; }));
    ASSERT_EQ(r->state, REPORT_UPLOADING);
    std::string name = std::string(r->id) + ".jxreport";
    report_free(r);
    // The bundle is still in pending under its plain name, where the uploader can find it on a
    // later run.
    EXPECT_EQ(list_names(f.pending()), std::vector<std::string>{name});
}

TEST_F(ReportUpload, SentFolderKeepsTwenty) {
    ReportFixture f;
    fs::create_directories(f.sent());
    for (u32 i = 0; i < 20; i++) {
        // Both endings are used in turn because rejected bundles count towards the limit of twenty
        // as well.
        std::string p = f.sent() + "/old" + std::to_string(10 + i) + (i % 2 ? ".jxreport" : ".jxreport.rejected");
        write_file(p, "x");
        // old10 is the oldest at 100 seconds. The new bundle makes 21, so it is the one that goes.
        set_age(p, 100000 - i * 1000);
    }
    ReportRequest req = f.request(service->base.c_str(), kDevToken);
    Report *r = report_create(&req);
    EXPECT_EQ(finish(r), REPORT_SENT);
    std::vector<std::string> sent = list_names(f.sent());
    EXPECT_EQ(sent.size(), 20u);
    EXPECT_FALSE(fs::exists(f.sent() + "/old10.jxreport.rejected"));
    report_free(r);
}

// ---- the uploader ----

namespace {

// The license line brings its own newline, and an empty string leaves the line out. The 4 is the
// length of "text".
std::string bundle_text(const std::string &id, const char *license_line) {
    return "jxreport 1\nid " + id + "\ntime_ms 1\nsource studio\n" + license_line +
           "attach description 4\ntext\nend\n";
}

std::string hex_id(u32 n) {
    char id[33];
    snprintf(id, sizeof id, "%032x", n + 0x500);
    return id;
}

ReportUploader *make_uploader(const ReportFixture &f, const std::string &base, const char *token = kDevToken) {
    return report_uploader_create(base.c_str(), token, 0xabc, f.data.path.c_str());
}

// This pump returns zero when it is finished, unlike the crash uploader's, which returns a result
// code.
void run_uploader(ReportUploader *u) {
    EXPECT_TRUE(pump_until_done([&] { return report_uploader_pump(u) != 0; }));
}

} // namespace

TEST_F(ReportUpload, UploaderSendsOwnBundlesAndLeavesOthers) {
    ReportFixture f;
    EXPECT_EQ(make_uploader(f, service->base, std::string(63, 't').c_str()), nullptr);
    ReportUploader *empty = make_uploader(f, service->base);
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(report_uploader_pump(empty)) << "an empty pending folder stops at once";
    report_uploader_destroy(empty);

    u64 now = os_unix_time_ms();
    // A bundle without a license line is sent like one of the account's own, while one with
    // another license stays. An empty file stays too and is not rejected. Of the two claims only
    // the one 15 minutes old is given back and sent; the one 5 minutes old may still be in use.
    struct Case { std::string name, bytes; const char *after; } cases[] = {
        {hex_id(1) + ".jxreport", bundle_text(hex_id(1), "license 0000000000000abc\n"), "sent"},
        {hex_id(2) + ".jxreport", bundle_text(hex_id(2), ""), "sent"},
        {hex_id(3) + ".jxreport", bundle_text(hex_id(3), "license 0000000000000def\n"), "pending"},
        {hex_id(4) + ".jxreport", "", "pending"},
        {hex_id(5) + ".jxreport.claim-" + std::to_string(now - 5 * 60000), bundle_text(hex_id(5), ""), "pending"},
        {hex_id(6) + ".jxreport.claim-" + std::to_string(now - 15 * 60000), bundle_text(hex_id(6), ""), "sent"},
    };
    for (const Case &k : cases) {
        write_file(f.pending() + "/" + k.name, k.bytes);
        set_age(f.pending() + "/" + k.name, 20 * 60000); // the file's own age does not matter
    }
    // The list of pending bundles is made at creation, so the files have to be in place before
    // this call.
    ReportUploader *u = make_uploader(f, service->base);
    run_uploader(u);
    report_uploader_destroy(u);
    for (const Case &k : cases) {
        // A returned claim is filed under its plain name, so the mark and the time are cut off for
        // the lookup in sent. A name without a mark is kept whole.
        std::string base_name = k.name.substr(0, k.name.find(".claim-"));
        bool sent = fs::exists(f.sent() + "/" + base_name);
        // The full name is used here, so a fresh claim must still carry its mark.
        bool pending = fs::exists(f.pending() + "/" + k.name);
        EXPECT_EQ(sent, std::string(k.after) == "sent") << k.name;
        if (!sent) {
            EXPECT_TRUE(pending) << k.name;
        }
    }
    EXPECT_EQ(service->received_bytes("reports", hex_id(1) + ".jxreport"), cases[0].bytes);
}

TEST_F(ReportUpload, UploaderRejectsAndStopsOnFailures) {
    ReportFixture f;
    std::string a = hex_id(10) + ".jxreport", b = hex_id(11) + ".jxreport";
    write_file(f.pending() + "/" + a, bundle_text(hex_id(10), ""));
    write_file(f.pending() + "/" + b, bundle_text(hex_id(11), ""));
    // Only the first request gets this answer. A 409 rejects a report, whereas a crash record with
    // the same answer is filed as sent.
    fault(R"("status": 409, "times": 1)");
    ReportUploader *u = make_uploader(f, service->base);
    // The two files are written moments apart, so the test takes the order from the uploader. The
    // names are copied out because the uploader is destroyed before they are used.
    std::string first = fs::path(u->pending[0]).filename().string();
    std::string second = fs::path(u->pending[1]).filename().string();
    run_uploader(u);
    report_uploader_destroy(u);
    EXPECT_TRUE(fs::exists(f.sent() + "/" + first + ".rejected"));
    EXPECT_TRUE(fs::exists(f.sent() + "/" + second));

    ReportFixture g;
    write_file(g.pending() + "/" + a, bundle_text(hex_id(10), ""));
    write_file(g.pending() + "/" + b, bundle_text(hex_id(11), ""));
    fault(R"("status": 500)");
    u = make_uploader(g, service->base);
    run_uploader(u);
    // The index still points at the first bundle, so the second was never tried. Both must be back
    // under their plain names below, without a claim.
    EXPECT_EQ(u->index, 0u) << "nothing more is sent in this run";
    report_uploader_destroy(u);
    EXPECT_EQ(list_names(g.pending()), (std::vector<std::string>{a, b}));
    EXPECT_TRUE(list_names(g.sent()).empty());
}

TEST_F(ReportUpload, UploaderDestroyedMidUploadRestoresTheName) {
    ReportFixture f;
    std::string a = hex_id(20) + ".jxreport";
    write_file(f.pending() + "/" + a, bundle_text(hex_id(20), ""));
    fault(R"("delay": 5)");
    ReportUploader *u = make_uploader(f, service->base);
    // Pumping stops once the request is being sent, and the delay keeps it unanswered while the
    // claim is checked.
    ASSERT_TRUE(pump_until_done([&] { return report_uploader_pump(u) && u->state != REPORT_UPLOAD_SENDING; }));
    ASSERT_EQ(u->state, REPORT_UPLOAD_SENDING);
    EXPECT_NE(list_names(f.pending())[0].find(".claim-"), std::string::npos);
    // Destroying the uploader gives the claim back at once, so the next run need not wait for it
    // to become stale.
    report_uploader_destroy(u);
    EXPECT_EQ(list_names(f.pending()), std::vector<std::string>{a});
}
