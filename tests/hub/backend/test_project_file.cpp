// The line editor of "jxproject.jxt" and the publish settings written
// through it: every untouched line keeps its bytes, new keys land in the
// declared order, and edits the editor cannot verify are refused.
#include <gtest/gtest.h>

#include "hub/hub_test_util.h"

using namespace hub_test;

// Ends right after the separator line, so whatever a case appends is the first line the editor
// works on. Expected texts repeat the head, which also checks that its bytes come back unchanged.
// Cases about line ends spell out their own head instead.
static const char *const k_head = "type JxProjectConfig\nversion 1\n---\n";

// Splits `text`, applies one set and joins it again.
static std::string set_one(const std::string &text, bool publish, const char *key, const char *value) {
    ScratchArena s;
    HubProjectFileLines lines;
    EXPECT_TRUE(hub_project_file_split_lines(str_bytes(text.data(), (u32)text.size()), 9, s.alloc(), &lines));
    hub_project_file_set(&lines, publish, key, value, s.alloc());
    // The joined text is allocated through the scratch arena, so it is copied into a std::string
    // before the arena goes out of scope.
    String out = hub_project_file_join(&lines, s.alloc());
    return std::string(out.value, out.len);
}

// Leaves the split's result unchecked, so a test can ask for a value in a text the split refuses
// and expect "". The buffer starts without a value: a missing key reads as "" because
// hub_project_file_get terminates the buffer even when it finds nothing.
static std::string get_one(const std::string &text, bool publish, const char *key) {
    ScratchArena s;
    HubProjectFileLines lines;
    hub_project_file_split_lines(str_bytes(text.data(), (u32)text.size()), 0, s.alloc(), &lines);
    char out[256];
    hub_project_file_get(&lines, publish, key, out, sizeof out);
    return out;
}

TEST(ProjectFile, SplitNeedsAnExactSeparator) {
    setup();
    struct Case {
        const char *text;
        bool ok;
        u32 lines;
    };
    // The count covers the lines after the separator. A blank line counts, so "name a", "" and "id
    // b" make 3, and the final line end adds no fourth. A separator may end the text without a
    // line end, but a space after it makes the split fail.
    const Case cases[] = {
        {"type T\n---\nname a\n\nid b\n", true, 3},
        {"type T\n---", true, 0},
        {"type T\n--- \nname a\n", false, 0},
        {"type T\nname a\n", false, 0},
        {"type T\r\n---\r\nname a\r\n", true, 1},
    };
    for (const Case &c : cases) {
        ScratchArena s;
        HubProjectFileLines lines;
        EXPECT_EQ(hub_project_file_split_lines(str(c.text), 0, s.alloc(), &lines), c.ok) << c.text;
        // Checked for refused texts too: a failed split has to leave 0 lines, which get_one
        // depends on when it looks up a key afterwards.
        EXPECT_EQ(lines.count, c.lines) << c.text;
    }
}

TEST(ProjectFile, ReadsValues) {
    setup();
    std::string text = std::string(k_head) +
                       "name \"two words\"\nid two words\n  engine `say \"hi\"` # x\n"
                       "publish\n  version 1.2\n  product_name late\n";
    EXPECT_EQ(get_one(text, false, "name"), "two words");
    // Without quotes a value ends at the first space, so the rest of the line is dropped.
    EXPECT_EQ(get_one(text, false, "id"), "two");
    // Backticks quote as well, which keeps the inner double quotes in the value, and the remark
    // after the closing backtick stays out of it. The indentation does not make this a publish
    // key, since the line stands before "publish".
    EXPECT_EQ(get_one(text, false, "engine"), "say \"hi\"");
    EXPECT_EQ(get_one(text, true, "version"), "1.2");
    // Out of publish order: a top-level line, not a publish key.
    EXPECT_EQ(get_one(text, true, "product_name"), "");
    // Found at the top level despite its indentation: key order ends the publish block here, not
    // the indent.
    EXPECT_EQ(get_one(text, false, "product_name"), "late");
    EXPECT_EQ(get_one(text, false, "missing"), "");

    // A quote that never closes: the file was cut short, and no line of it
    // is taken (or edited and saved back).
    std::string cut = std::string(k_head) + "name \"two words\"\ntemplate_name \"open quote\nid two\n";
    ScratchArena s;
    HubProjectFileLines lines;
    EXPECT_FALSE(hub_project_file_split_lines(String{cut.data(), (u32)cut.size()}, 0, s.alloc(), &lines));
    EXPECT_EQ(get_one(cut, false, "name"), "");
}

TEST(ProjectFile, SetsKeysInTheirPlace) {
    setup();
    const std::string h = k_head;
    struct Case {
        std::string before;
        bool publish;
        // An empty value asks for the key's line to be removed, and changes nothing when there is
        // no such line.
        const char *key, *value;
        std::string after;
    };
    // Written values are quoted, with backticks when they contain a double quote, while other
    // lines keep their unquoted form. A new key goes before the first key declared after it, as
    // macos_bundle_id does between engine and engine_version. Inside a publish block it takes the
    // indentation of its neighbours and goes above the blank line, not below it. Line ends follow
    // the file's own, LF or CRLF.
    const Case cases[] = {
        // An existing key keeps its indentation and loses a trailing remark.
        {h + "name a\n\t engine \"1.0\" # pinned\n", false, "engine", "2.0", h + "name a\n\t engine \"2.0\"\n"},
        {h + "name a\nengine x\n", false, "engine", "", h + "name a\n"},
        {h + "name a\n", false, "engine", "", h + "name a\n"},
        {h + "name a\nengine e\nengine_version v\n", false, "macos_bundle_id", "com.x",
         h + "name a\nengine e\nmacos_bundle_id \"com.x\"\nengine_version v\n"},
        {h + "name a\n", false, "name", "say \"hi\"", h + "name `say \"hi\"`\n"},
        // A new publish block goes before the first key that follows it.
        {h + "name a\nmodules m\norientation o\n", true, "icon", "i.png",
         h + "name a\npublish\n  icon \"i.png\"\nmodules m\norientation o\n"},
        {h + "name a\n", true, "icon", "i.png", h + "name a\npublish\n  icon \"i.png\"\n"},
        {h + "publish\n    product_name p\n\n    telemetry t\n", true, "version", "1",
         h + "publish\n    product_name p\n    version \"1\"\n\n    telemetry t\n"},
        {h + "publish\n  product_name p\n\nmodules m\n", true, "icon", "i",
         h + "publish\n  product_name p\n  icon \"i\"\n\nmodules m\n"},
        // No line end after the separator: one is added.
        {"type T\n---", false, "name", "a", "type T\n---\nname \"a\"\n"},
        {"type T\r\n---\r\nname a\r\nid b", false, "id", "c", "type T\r\n---\r\nname a\r\nid \"c\"\r\n"},
    };
    // Whole texts are compared, so a case also fails when a line other than the edited one
    // changes.
    for (const Case &c : cases)
        EXPECT_EQ(set_one(c.before, c.publish, c.key, c.value), c.after) << c.before << " + " << c.key;
}

TEST(ProjectFile, OrderRule) {
    setup();
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {std::string(k_head) + "name a\n\nengine e\npublish\n  product_name p\n  version v\nmodules m\n", true},
        {std::string(k_head) + "engine e\nname a\n", false},
        {std::string(k_head) + "name a\n# remark\n", false},
        {std::string(k_head) + "publish\n  version v\n  product_name p\n", false},
    };
    for (const Case &c : cases) {
        ScratchArena s;
        HubProjectFileLines lines;
        // The split has to accept all four texts, the misordered ones and the remark included:
        // order is a separate check made on the lines afterwards.
        ASSERT_TRUE(hub_project_file_split_lines(str_bytes(c.text.data(), (u32)c.text.size()), 0, s.alloc(), &lines));
        EXPECT_EQ(hub_project_file_order_ok(&lines), c.ok) << c.text;
    }
}

// ---- publish settings ----

static HubPublishSettings read_form(const std::string &text) {
    HubPublishSettings s;
    EXPECT_TRUE(hub_publish_form_read(str_bytes(text.data(), (u32)text.size()), &s));
    return s;
}

// Reads the current settings from the same text and hands both to the editor with the wanted ones,
// so a field counts as changed only where the two settings differ. A refused edit leaves `out` as
// it was.
static bool apply(const std::string &text, const HubPublishSettings &next, std::string *out) {
    ScratchArena s;
    HubPublishSettings current = read_form(text);
    String edited = {};
    bool ok = hub_publish_form_apply(str_bytes(text.data(), (u32)text.size()), &current, &next, s.alloc(), &edited);
    if (ok) *out = std::string(edited.value, edited.len);
    return ok;
}

TEST(PublishSettings, UnchangedValuesKeepEveryLine) {
    setup();
    std::string text = "type JxProjectConfig\r\nversion 1\r\n---\r\nname a\r\n\r\n  macos_bundle_id `com.a`  # mine\r\n"
                       "publish\r\n\tproduct_name \"A\"\r\nmodules m";
    std::string out;
    ASSERT_TRUE(apply(text, read_form(text), &out));
    // The text mixes indents, quote styles, a remark and a blank line, and all of it survives. The
    // one addition is the line end its last line lacked, in the file's CRLF style.
    EXPECT_EQ(out, text + "\r\n");
}

TEST(PublishSettings, EditsAndRefusals) {
    setup();
    std::string text = std::string(k_head) + "name a\nengine e\nengine_version v\n";
    HubPublishSettings next = read_form(text);
    // One field stands for two lines: the file has neither macos_bundle_id nor ios_bundle_id, so
    // both are added, between engine and engine_version.
    hub_copy(next.bundle_id, "com.b");
    hub_copy(next.product_name, "Say \"Hi\"");
    hub_copy(next.version, "1.0");
    std::string out;
    ASSERT_TRUE(apply(text, next, &out));
    EXPECT_EQ(out, std::string(k_head) +
                       "name a\nengine e\nmacos_bundle_id \"com.b\"\nios_bundle_id \"com.b\"\nengine_version v\n"
                       "publish\n  product_name `Say \"Hi\"`\n  version \"1.0\"\n");
    EXPECT_STREQ(read_form(out).product_name, "Say \"Hi\"");

    // Clearing the bundle id removes both lines.
    HubPublishSettings cleared = read_form(out);
    // An empty field removes lines just as an empty value does in hub_project_file_set.
    cleared.bundle_id[0] = 0;
    std::string back;
    ASSERT_TRUE(apply(out, cleared, &back));
    EXPECT_EQ(back.find("bundle_id"), std::string::npos) << back;

    // Each refusal starts from `next`, which was accepted above, so the one field changed here is
    // what gets refused. A value holding both quote characters has no quote left to enclose it.
    HubPublishSettings both = next;
    hub_copy(both.product_name, "a\"b`c");
    EXPECT_FALSE(apply(text, both, &out));
    HubPublishSettings control = next;
    hub_copy(control.ios_team_id, "a\tb");
    EXPECT_FALSE(apply(text, control, &out));
    // A remark line breaks the order rule: nothing is written.
    EXPECT_FALSE(apply(text + "# remark\n", next, &out));
}

// A value the file already holds is kept even when the editor could not
// write it, so an untouched field never blocks saving the others.
TEST(PublishSettings, UnchangedUnwritableValueKept) {
    setup();
    std::string text = std::string(k_head) + "name a\nmacos_bundle_id \"com\ta\"\nmacos_notary_profile `a\"b`\n";
    HubPublishSettings next = read_form(text);
    // Reading accepts the tab that writing refuses, which is how the form comes to hold such a
    // value.
    ASSERT_STREQ(next.bundle_id, "com\ta");
    hub_copy(next.product_name, "Game");
    std::string out;
    ASSERT_TRUE(apply(text, next, &out));
    EXPECT_NE(out.find("macos_bundle_id \"com\ta\"\n"), std::string::npos) << out;
    EXPECT_STREQ(read_form(out).product_name, "Game");
    // Now the field differs from the file and would have to be written, so its tab refuses the
    // whole edit, the product name included.
    hub_copy(next.bundle_id, "com\tb");
    EXPECT_FALSE(apply(text, next, &out));
}

TEST(PublishSettings, FormChecks) {
    setup();
    struct Case {
        const char *(*check)(const char *);
        const char *text;
        const char *message; // null: accepted
    };
    // One character over the limit of 64. The last case skips the first character with `+ 1` and
    // so passes exactly 64. The string has to outlive `cases`, which keeps pointers into it.
    std::string long_version(65, '1');
    // Where a text breaks two rules, the control character is reported first: "com\tbad" gets that
    // message, not the one about letters. Product names accept UTF-8 text that versions and bundle
    // IDs refuse, and an underscore is fine in a version but not in a bundle ID. A hex escape
    // swallows any hex digit after it, so the next character in these strings must not be one.
    const Case cases[] = {
        {hub_publish_product_name_error, "", nullptr},
        {hub_publish_product_name_error, "My Game 2", nullptr},
        {hub_publish_product_name_error, "a|b", "Product name can\xE2\x80\x99t contain \xE2\x80\x9C|\xE2\x80\x9D"},
        {hub_publish_product_name_error, "a\x01:", "Product name can\xE2\x80\x99t contain control characters"},
        {hub_publish_text_error, "say \"hi\"", nullptr},
        {hub_publish_text_error, "\"`", "Can\xE2\x80\x99t contain both \" and `"},
        {hub_publish_text_error, "a\x7f", "Can\xE2\x80\x99t contain control characters"},
        {hub_publish_version_error, "", nullptr},
        {hub_publish_version_error, "1.0-beta_2", nullptr},
        {hub_publish_version_error, "1 0", "Version can only use letters A\xE2\x80\x93Z, digits, . - and _"},
        {hub_publish_version_error, "1.0-b\xC3\xA9ta", "Version can only use letters A\xE2\x80\x93Z, digits, . - and _"},
        {hub_publish_product_name_error, "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", nullptr},
        {hub_publish_bundle_id_error, "", nullptr},
        {hub_publish_bundle_id_error, "com.my-studio.Game2", nullptr},
        {hub_publish_bundle_id_error, "com.caf\xC3\xA9.game", "Bundle ID can only use letters A\xE2\x80\x93Z, digits, . and -"},
        {hub_publish_bundle_id_error, "com.my_game", "Bundle ID can only use letters A\xE2\x80\x93Z, digits, . and -"},
        {hub_publish_bundle_id_error, "com\tbad", "Can\xE2\x80\x99t contain control characters"},
        {hub_publish_version_error, long_version.c_str(), "Version can be at most 64 characters"},
        {hub_publish_version_error, long_version.c_str() + 1, nullptr},
    };
    for (const Case &c : cases) {
        const char *got = c.check(c.text);
        if (!c.message) EXPECT_EQ(got, nullptr) << c.text;
        else EXPECT_STREQ(got ? got : "(null)", c.message) << c.text;
    }
}

TEST(PublishSettings, SigningAnswers) {
    setup();
    static HubSigningInfo s;
    // The answer sits between other output, and the parser has to find it there.
    std::string many = "noise {\"macos_identities\": [";
    // Twenty identities for a list that keeps 16: id0 to id15 stay, the rest are dropped, and the
    // parse still succeeds.
    for (int i = 0; i < 20; i++) many += (i ? ", \"id" : "\"id") + std::to_string(i) + "\"";
    many += "], \"ios_teams\": [{\"id\": \"0123456789ABCDEFGH\", \"name\": \"Team\"}, {\"id\":\"B\",\"name\":\"Two\"}]} tail";
    ASSERT_TRUE(hub_publish_signing_parse(&s, many.c_str()));
    EXPECT_EQ(s.identity_count, 16u);
    EXPECT_STREQ(s.identities[15], "id15");
    ASSERT_EQ(s.team_count, 2u);
    // The 18-character id is cut to the 15 characters the field holds, and the team is kept.
    EXPECT_STREQ(s.teams[0].id, "0123456789ABCDE");
    EXPECT_STREQ(s.teams[1].name, "Two");

    // The first text is complete JSON but puts a team's name before its id, the reverse of the
    // accepted answer, and is refused. The next two have no ios_teams list.
    const char *bad[] = {
        "{\"macos_identities\": [\"a\"], \"ios_teams\": [{\"name\": \"T\", \"id\": \"X\"}]}",
        "{ \"macos_identities\": []}",
        "{\"macos_identities\": [\"a\"]}",
        "",
    };
    for (const char *text : bad) {
        EXPECT_FALSE(hub_publish_signing_parse(&s, text)) << text;
        // `s` still holds 16 identities and 2 teams when the first of these is parsed, so the zero
        // shows that a failed parse clears an earlier answer.
        EXPECT_EQ(s.identity_count + s.team_count, 0u) << text;
    }
}
