/*
 * Runs the HTTP client against a local TestServer and checks what a caller can observe: state,
 * status, body, files on disk, log lines and parked connections. Simple exchanges go through get()
 * and fetch(), which start a request, wait for its end and collect the answer, while tests of
 * cancelling, time limits and downloads drive the request handle themselves. The server's log and
 * the client's connection pool are shared by the tests, so those that count requests, connections
 * or live objects clear the pool, take a baseline or read the log from its end. The TLS tests at
 * the end repeat the main paths with good and bad certificates.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "os/os_files.h"
#include "os/os_http.h"
#include "os/os_net_internal.h"
#include "os/os_sync.h"
#include "test_server.h"

namespace {

// The server starts on the first call and then serves all later tests. `started` keeps the result,
// so if the start failed, every test that asks for the server reports it.
TestServer &plain_server() {
    static TestServer server;
    static bool started = server.start(false);
    EXPECT_TRUE(started);
    return server;
}

// The defaults are what fetch() returns for a request that could not even be started: state 0,
// status -1 and no body.
struct Response {
    i32 state = 0;
    i32 status = -1;
    std::string body;
};

// Runs one request to its end. The status is read before the body is taken, because after a
// successful os_http_body() the handle is not touched again; os_http_release() is for requests
// that did not get that far.
Response fetch(const HttpRequestDesc &desc) {
    Response out;
    HttpRequest *r = os_http_request(&desc);
    if (!r) return out;
    out.state = http_wait(r);
    out.status = os_http_status(r);
    if (out.state == HTTP_STATE_DONE) {
        Arena *arena = ARENA_CREATE(JX_MIB(512), JX_MIB(1));
        Allocator a = allocator_arena(arena);
        OsFileData data = {};
        EXPECT_TRUE(os_http_body(r, &data, &a));
        EXPECT_TRUE(data.ok);
        // The bytes lie in the arena, so they are copied out before it is destroyed.
        out.body.assign((const char *)data.data, data.size);
        arena_destroy(arena);
    } else {
        os_http_release(r);
    }
    return out;
}

Response get(const std::string &url) {
    HttpRequestDesc d = {};
    d.url = url.c_str();
    return fetch(d);
}

// Waits until no pool object beyond `baseline` is live (freeing may finish
// on a network thread a moment after release).
// A wall-clock budget: on a loaded two-core machine the network workers may
// take many seconds to let go of a cancelled request's objects.
bool objects_return_to(u32 baseline) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Fewer objects than the baseline also pass, since only a surplus would mean that something is
    // still held.
    while (os_object_live_count() > baseline) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Live pool objects once the network runs and nothing is parked.
u32 settled_object_count() {
    get(plain_server().url("/sized?n=1"));
    // The request above may have left its connection parked. Counted into the baseline, it would
    // hide a leak of the same size later.
    http_pool_clear();
    return os_object_live_count();
}

} // namespace

TEST(HttpClient, ReadsSizedChunkedAndCloseDelimitedBodies) {
    TestServer &s = plain_server();
    const char *paths[] = {"/sized?n=0",       "/sized?n=1",         "/sized?n=300000",
                           "/chunked?n=0",     "/chunked?n=70000&piece=1", "/chunked?n=300000&piece=65536",
                           "/until-close?n=0", "/until-close?n=200000",    "/http10?n=1000",
                           "/interim?n=5"};
    for (const char *p : paths) {
        Response r = get(s.url(p));
        ASSERT_EQ(r.state, HTTP_STATE_DONE) << p;
        EXPECT_EQ(r.status, 200) << p;
        // The expected length is read from the path itself: the search skips past "n=" and atoi()
        // stops at the next '&', so "/chunked?n=70000&piece=1" gives 70000.
        size_t n = (size_t)atoi(strstr(p, "n=") + 2);
        EXPECT_EQ(r.body, expected_pattern(n)) << p;
    }
}

TEST(HttpClient, SendsTheExactRequestBytes) {
    TestServer &s = plain_server();
    HttpHeader headers[] = {{"X-One", "1"}, {"Authorization", "Bearer abc"}};
    const char body[] = "payload";
    // The fragment belongs to the client alone, so the request line expected below ends at "x=1".
    std::string url = s.url("/echo?x=1#fragment");
    HttpRequestDesc d = {};
    d.method = HTTP_POST;
    d.url = url.c_str();
    d.headers = headers;
    d.header_count = 2;
    d.body = (const u8 *)body;
    d.body_size = 7;
    Response r = fetch(d);
    ASSERT_EQ(r.state, HTTP_STATE_DONE);
    // The answer's body is the request as the server received it. The comparison is on every byte,
    // so it also fixes the order: Host, then the caller's headers, then the client's own.
    EXPECT_EQ(r.body,
              "POST /echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-One: 1\r\nAuthorization: Bearer abc\r\n"
              "Content-Length: 7\r\nUser-Agent: ro-zevodu/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n"
              "payload");
    d.method = 42; // unknown methods send GET
    // The body pointer stays set, so it is the size of 0 alone that leaves the body out.
    d.body_size = 0;
    d.header_count = 0;
    r = fetch(d);
    // Nineteen characters reach just past "HTTP/", enough to see the method and the path.
    EXPECT_EQ(r.body.substr(0, 19), "GET /echo?x=1 HTTP/");
}

TEST(HttpClient, RefusesHeadersWithLineBreaks) {
    TestServer &s = plain_server();
    std::string url = s.url("/echo");
    // A line break inside a name or a value would start a new header line in the request. The
    // cases are a full break in the value, a lone LF in the name, an empty name and a lone CR in
    // the value.
    const HttpHeader bad[][1] = {{{"X-A", "v\r\nInjected: 1"}}, {{"X-A\n", "v"}}, {{"", "v"}}, {{"X-A", "v\r"}}};
    for (const auto &h : bad) {
        HttpRequestDesc d = {};
        d.url = url.c_str();
        d.headers = h;
        d.header_count = 1;
        // The refusal comes at the start: there is no handle, so nothing has to be waited for or
        // released.
        EXPECT_EQ(os_http_request(&d), nullptr) << h[0].name;
        HttpDownloadDesc dd = {url.c_str(), "/tmp/never-written", h, 1, 0, 0, 0};
        EXPECT_EQ(os_http_download(&dd), nullptr);
    }
}

TEST(HttpClient, StartRefusesBadArguments) {
    EXPECT_EQ(os_http_get(nullptr), nullptr);
    EXPECT_EQ(os_http_get(""), nullptr);
    // The URL is refused for the user name and password in it, and the next one because 70000 is
    // above the highest port, 65535.
    EXPECT_EQ(os_http_get("http://user:pw@127.0.0.1/"), nullptr);
    EXPECT_EQ(os_http_get("http://127.0.0.1:70000/"), nullptr);
    EXPECT_EQ(os_http_request(nullptr), nullptr);
    std::string url = plain_server().url("/sized?n=1");
    // With ".part" added, the 1019 characters become a path of 1024, so the length of the part
    // file's name counts and not just that of the target.
    std::string long_path(1019, 'a');
    HttpDownloadDesc d = {url.c_str(), long_path.c_str(), nullptr, 0, 0, 0, 0};
    EXPECT_EQ(os_http_download(&d), nullptr);
    d.path = "";
    EXPECT_EQ(os_http_download(&d), nullptr);
    EXPECT_EQ(os_http_download(nullptr), nullptr);
}

TEST(HttpClient, NullHandlesAreHarmless) {
    EXPECT_EQ(os_http_poll(nullptr), HTTP_STATE_FAILED);
    EXPECT_EQ(os_http_status(nullptr), -1);
    HttpProgress p = os_http_progress(nullptr);
    EXPECT_EQ(p.bytes, 0);
    // An expected size of -1 stands for unknown, the same value that a download without an
    // announced length reports.
    EXPECT_EQ(p.expected, -1);
    OsFileData data = {};
    Allocator a = {};
    EXPECT_FALSE(os_http_body(nullptr, &data, &a));
    os_http_cancel(nullptr);
    os_http_release(nullptr);
}

TEST(HttpClient, FollowsFiveRedirectsAndFailsOnTheSixth) {
    TestServer &s = plain_server();
    for (int code : {301, 302, 303, 307, 308}) {
        Response r = get(s.url("/redirect?left=5&code=" + std::to_string(code)));
        ASSERT_EQ(r.state, HTTP_STATE_DONE) << code;
        // The last answer echoes its request, so a body that begins with the request line for
        // left=0 proves that all five hops were followed.
        std::string line = "GET /redirect?left=0&code=" + std::to_string(code) + " ";
        EXPECT_EQ(r.body.substr(0, line.size()), line) << code;
    }
    Response r = get(s.url("/redirect?left=6&code=302"));
    EXPECT_EQ(r.state, HTTP_STATE_FAILED);
    // The client did receive redirect answers on the way, but a failed request reports no status
    // from any of them.
    EXPECT_EQ(r.status, -1);
    // A location of another scheme is not followed: the 3xx is the answer.
    r = get(s.url("/to?code=302&url=ftp%3A//127.0.0.1/x"));
    EXPECT_EQ(r.state, HTTP_STATE_DONE);
    EXPECT_EQ(r.status, 302);
}

TEST(HttpClient, RedirectsChangeTheMethodAsTheirCodeSays) {
    TestServer &s = plain_server();
    struct Case { int code; i32 method; const char *line; bool body; };
    // With 301, 302 and 303 the listed methods turn into GET, HEAD included, and the body is
    // dropped. With 307 and 308 both the method and the body are sent again.
    const Case cases[] = {
        {303, HTTP_POST, "GET ", false}, {303, HTTP_HEAD, "GET ", false}, {302, HTTP_POST, "GET ", false},
        {301, HTTP_PUT, "GET ", false},  {307, HTTP_POST, "POST ", true}, {308, HTTP_PATCH, "PATCH ", true},
    };
    for (const Case &c : cases) {
        std::string url = s.url("/redirect?left=1&code=" + std::to_string(c.code));
        HttpRequestDesc d = {};
        d.method = c.method;
        d.url = url.c_str();
        d.body = (const u8 *)"BODY";
        d.body_size = 4;
        Response r = fetch(d);
        ASSERT_EQ(r.state, HTTP_STATE_DONE) << c.code;
        EXPECT_EQ(r.body.substr(0, strlen(c.line)), c.line) << c.code;
        // Compares presence with expectation, so a leftover length on a request that lost its body
        // fails just like a missing one on a request that kept it.
        EXPECT_EQ(r.body.find("Content-Length: 4") != std::string::npos, c.body) << c.code;
        // The size is tested first, because size() - 4 would wrap around for a shorter body and
        // make substr() throw.
        EXPECT_EQ(r.body.size() >= 4 && r.body.substr(r.body.size() - 4) == "BODY", c.body) << c.code;
    }
}

TEST(HttpClient, DropsCredentialsOnceTheChainLeavesTheOrigin) {
    TestServer &s = plain_server();
    // 127.0.0.1 -> localhost (another host) -> 127.0.0.1 again: both later hops lose the credentials.
    std::string back = s.url("/echo", "plain", "127.0.0.1");
    // The chain is built from its end, as each address is carried inside the one before it.
    // Encoding keeps the inner '?' and '&' from being read as part of the outer query.
    std::string middle = s.url("/to?code=302&url=" + url_encode(back), "plain", "localhost");
    std::string first = s.url("/to?code=307&url=" + url_encode(middle));
    HttpHeader headers[] = {{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}, {"X-Keep", "yes"},
                            {"Proxy-Authorization", "p"}};
    HttpRequestDesc d = {};
    d.url = first.c_str();
    d.headers = headers;
    d.header_count = 4;
    Response r = fetch(d);
    ASSERT_EQ(r.state, HTTP_STATE_DONE);
    // The search would also find "Proxy-Authorization", so this one check covers both headers.
    EXPECT_EQ(r.body.find("Authorization"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("Cookie"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("X-Keep: yes"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Host: 127.0.0.1\r\n"), std::string::npos) << r.body;
    std::vector<std::string> log = s.log_lines();
    // The chain made three requests, so they are the last three entries: the first hop at size -
    // 3, localhost at size - 2 and the final echo at size - 1.
    ASSERT_GE(log.size(), 3u);
    EXPECT_NE(log[log.size() - 3].find("Bearer secret"), std::string::npos); // the origin got them
    EXPECT_EQ(log[log.size() - 2].find("Bearer secret"), std::string::npos);
    // Within the origin they stay.
    std::string same = s.url("/redirect?left=1&code=302");
    d.url = same.c_str();
    r = fetch(d);
    EXPECT_NE(r.body.find("Authorization: Bearer secret"), std::string::npos);
}

TEST(HttpClient, ReusesKeptAliveConnections) {
    TestServer &s = plain_server();
    http_pool_clear();
    // The log and the connection ids both grow by one entry per request, so `before` is the index
    // of the first request made below in either list.
    size_t before = s.log_lines().size();
    for (int i = 0; i < 3; i++) ASSERT_EQ(get(s.url("/sized?n=10")).state, HTTP_STATE_DONE);
    ASSERT_EQ(get(s.url("/chunked?n=10&piece=3")).state, HTTP_STATE_DONE);
    // Four requests in a row leave just one parked connection, since each of them took the one its
    // predecessor had put back.
    EXPECT_EQ(http_pool_count(), 1u);
    std::vector<int> ids = s.connection_ids();
    ASSERT_EQ(ids.size(), before + 4);
    // The first of the four may open a new connection; the other three must carry the same id.
    for (size_t i = before + 1; i < ids.size(); i++) EXPECT_EQ(ids[i], ids[before]);
    // Answers that cannot be kept alive are never parked.
    http_pool_clear();
    for (const char *p : {"/http10?n=3", "/until-close?n=3"}) {
        ASSERT_EQ(get(s.url(p)).state, HTTP_STATE_DONE) << p;
        EXPECT_EQ(http_pool_count(), 0u) << p;
    }
}

TEST(HttpClient, RetriesOnceWhenAParkedConnectionWentStale) {
    TestServer &s = plain_server();
    http_pool_clear();
    // The answer lets the client park the connection, and only then does the server close it, so
    // the pool is left holding a dead connection.
    ASSERT_EQ(get(s.url("/sized?n=5&close_after=1")).state, HTTP_STATE_DONE);
    ASSERT_EQ(http_pool_count(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the server has closed it by now
    size_t before = s.log_lines().size();
    Response r = get(s.url("/sized?n=7"));
    ASSERT_EQ(r.state, HTTP_STATE_DONE);
    EXPECT_EQ(r.body, expected_pattern(7));
    std::vector<int> ids = s.connection_ids();
    // The server logged one request only: the attempt on the dead connection never reached it, and
    // the retry did.
    ASSERT_EQ(ids.size(), before + 1);
    // Newer connections have higher ids. Entry before - 1 belongs to the request that left the
    // dead connection behind.
    EXPECT_GT(ids.back(), ids[before - 1]);
}

TEST(HttpClient, ARedirectFromAParkedConnectionGoesToAFreshOneThatIsNotRetried) {
    TestServer &s = plain_server();
    http_pool_clear();
    ASSERT_EQ(get(s.url("/sized?n=1")).state, HTTP_STATE_DONE);
    ASSERT_EQ(http_pool_count(), 1u);
    size_t before = s.log_lines().size();
    // Sent on the parked connection; the hop to /drop is a fresh connection
    // whose failure fails the request.
    Response r = get(s.url("/to?code=302&url=/drop"));
    EXPECT_EQ(r.state, HTTP_STATE_FAILED);
    std::vector<std::string> log = s.log_lines();
    // One entry for the redirect and one for /drop. A retry would have added a third.
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_NE(log[before].find("GET /to?"), std::string::npos) << log[before];
    EXPECT_NE(log[before + 1].find("GET /drop "), std::string::npos) << log[before + 1];
}

TEST(HttpClient, SkipsInterimAnswersAndHandlesBodilessStatuses) {
    TestServer &s = plain_server();
    Response r = get(s.url("/interim?n=3"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected_pattern(3));
    // An error status is still a complete answer, so all four end as done. 204 and 304 never carry
    // a body, and waiting for one would leave the request hanging.
    for (int code : {204, 304, 404, 500}) {
        r = get(s.url("/status?code=" + std::to_string(code)));
        EXPECT_EQ(r.state, HTTP_STATE_DONE) << code;
        EXPECT_EQ(r.status, code);
        EXPECT_EQ(r.body, code >= 400 ? "status" : "") << code;
    }
    // The answer to HEAD ends with its head. A client that waited for the 100 bytes of the
    // resource would stall here.
    std::string url = s.url("/sized?n=100");
    HttpRequestDesc d = {};
    d.method = HTTP_HEAD;
    d.url = url.c_str();
    r = fetch(d);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
}

TEST(HttpClient, FailsCutAndMalformedResponses) {
    TestServer &s = plain_server();
    // Here the body ends before it is complete, and in the next case its chunk framing is broken.
    // Neither may be passed off as a finished answer.
    EXPECT_EQ(get(s.url("/cut?n=1000")).state, HTTP_STATE_FAILED);
    EXPECT_EQ(get(s.url("/bad-chunk")).state, HTTP_STATE_FAILED);
}

// Lookups run side by side on the transport's resolver threads; a name
// that does not resolve fails only its own request, and every lookup gives
// its references back.
TEST(HttpClient, LooksUpManyNamesAtOnceAndFailsAnUnknownOne) {
    TestServer &s = plain_server();
    u32 baseline = settled_object_count();
    // A host name, unlike the numeric address used elsewhere, makes each of the requests go
    // through a lookup.
    std::string url = s.url("/sized?n=3", "plain", "localhost");
    std::vector<HttpRequest *> requests;
    // All requests are started before the first wait, so that their lookups can overlap.
    for (int i = 0; i < 12; i++) requests.push_back(os_http_get(url.c_str()));
    HttpRequestDesc d = {};
    // The .invalid domain is reserved and never resolves, so no outside machine is involved.
    d.url = "http://no-such-host.invalid/";
    d.connect_timeout_s = 3;
    HttpRequest *unknown = os_http_request(&d);
    ASSERT_NE(unknown, nullptr);
    for (HttpRequest *r : requests) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(http_wait(r), HTTP_STATE_DONE);
        EXPECT_EQ(os_http_status(r), 200);
        os_http_release(r);
    }
    EXPECT_EQ(http_wait(unknown), HTTP_STATE_FAILED);
    os_http_release(unknown);
    // Parked connections count as live objects, so they have to go before the count is compared
    // with the baseline.
    http_pool_clear();
    EXPECT_TRUE(objects_return_to(baseline));
}

// A length that is not a plain number, or two that disagree, leave the end
// of the body unknown: the answer is refused rather than read some other way.
TEST(HttpClient, FailsMalformedContentLengths) {
    TestServer &s = plain_server();
    struct Case {
        const char *head;
        bool ok;
        const char *body;
    };
    // In the first row the bytes after the third are not part of the body. Equal lengths given
    // twice pass whatever the case of their names, and blanks around the number are ignored. The
    // number in the last row has 20 digits and is larger than 64 bits can hold, so it must not
    // wrap into a small length.
    const Case cases[] = {
        {"Content-Length: 3\r\n\r\nabcdef", true, "abc"},
        {"Content-Length: 3\r\ncontent-length: 3\r\n\r\nabc", true, "abc"},
        {"Content-Length:   0  \r\n\r\n", true, ""},
        {"Content-Length: -1\r\n\r\nabc", false, ""},
        {"Content-Length: 3abc\r\n\r\nabc", false, ""},
        {"Content-Length: 3 4\r\n\r\nabc", false, ""},
        {"Content-Length: +3\r\n\r\nabc", false, ""},
        {"Content-Length:\r\n\r\nabc", false, ""},
        {"Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false, ""},
        {"Content-Length: 99999999999999999999\r\n\r\nabc", false, ""},
    };
    for (const Case &c : cases) {
        // Each head brings its own blank line and body bytes, so this is the complete answer,
        // which the server is handed in the query. Encoding keeps the line breaks intact on the
        // way.
        std::string answer = std::string("HTTP/1.1 200 OK\r\n") + c.head;
        Response r = get(s.url("/raw?head=" + url_encode(answer)));
        EXPECT_EQ(r.state, c.ok ? HTTP_STATE_DONE : HTTP_STATE_FAILED) << c.head;
        if (c.ok) {
            EXPECT_EQ(r.body, c.body) << c.head;
        }
    }
}

// The head is searched for its end once per byte however it trickles in,
// and one that does not end within the cap fails the request at once.
TEST(HttpClient, RefusesAResponseHeadLargerThanTheCap) {
    TestServer &s = plain_server();
    Response fits = get(s.url("/long-head?n=200000"));
    ASSERT_EQ(fits.state, HTTP_STATE_DONE);
    EXPECT_EQ(fits.body, "ok");
    // Created after the request that fits, so that the message can only come from the one that is
    // too large: 300000 bytes against a cap of 262144.
    LogSince log;
    EXPECT_EQ(get(s.url("/long-head?n=300000")).state, HTTP_STATE_FAILED);
    EXPECT_TRUE(log.has("is larger than 262144 bytes")) << log.text();
    // A head that never ends keeps the connection busy and never idle: only
    // the cap stops it.
    HttpRequest *r = os_http_get(s.url("/endless-head").c_str());
    ASSERT_NE(r, nullptr);
    // The wait is bounded, so a client that reads on without end is still in flight after 20
    // seconds and fails the check without hanging the run.
    EXPECT_EQ(http_wait(r, 20.0), HTTP_STATE_FAILED);
    os_http_release(r);
    // Interim answers count against the same cap, so endless ones stop too.
    LogSince interim_log;
    auto start = std::chrono::steady_clock::now();
    r = os_http_get(s.url("/endless-interim").c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(http_wait(r, 20.0), HTTP_STATE_FAILED);
    // Ending well before the 20 seconds of the wait shows that the cap stopped the request.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    EXPECT_TRUE(interim_log.has("is larger than 262144 bytes")) << interim_log.text();
    os_http_release(r);
}

TEST(HttpClient, IdleLimitFailsAStalledResponse) {
    TestServer &s = plain_server();
    std::string url = s.url("/stall-head");
    HttpRequestDesc d = {};
    d.url = url.c_str();
    // The server sends the head and a few bytes of the body and then falls silent, so this limit
    // is what has to end the request.
    d.idle_timeout_s = 1;
    auto start = std::chrono::steady_clock::now();
    HttpRequest *r = os_http_request(&d);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(http_wait(r, 20), HTTP_STATE_FAILED);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound shows that the limit was waited out and the request did not fail for another
    // reason; it is a little under a second to allow for timer rounding. The upper bound is wide
    // for the sake of busy machines.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 15);
    // The head had arrived, yet a failed request reports -1 and not the status it had read.
    EXPECT_EQ(os_http_status(r), -1);
    os_http_release(r);
}

namespace {

// A loopback listener whose accept queue is full, so the next connection
// attempt is never answered.
struct SilentListener {
    int fd = -1;
    std::vector<int> fillers;
    int port = 0;
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(fd, (sockaddr *)&sa, sizeof sa);
        // Linux still completes a connection or so with a backlog of 0, so the fillers below are
        // needed to use up the room.
        listen(fd, 0);
        // The port was left at 0, so the kernel picked a free one and it has to be asked which.
        getsockname(fd, (sockaddr *)&sa, &len);
        port = ntohs(sa.sin_port);
        for (int i = 0; i < 3; i++) {
            // The fillers must not block, because those that find the queue full would never
            // finish connecting. They stay open until the destructor, as closing them earlier
            // could make room again.
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, (sockaddr *)&sa, sizeof sa);
            fillers.push_back(c);
        }
        // Loopback handshakes run on their own, so the queue gets a moment to fill before a test
        // connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~SilentListener() {
        for (int c : fillers) close(c);
        close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

} // namespace

TEST(HttpClient, ConnectLimitFailsAnUnansweredConnect) {
    SilentListener silent;
    std::string url = silent.url();
    HttpRequestDesc d = {};
    d.url = url.c_str();
    d.connect_timeout_s = 1;
    auto start = std::chrono::steady_clock::now();
    HttpRequest *r = os_http_request(&d);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(http_wait(r, 20), HTTP_STATE_FAILED);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A refused connection would fail at once. Taking about as long as the limit shows that the
    // attempt really went unanswered.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 15);
    os_http_release(r);
}

TEST(HttpClient, CancelStopsRequestsInEveryStage) {
    TestServer &s = plain_server();
    u32 baseline = settled_object_count();
    SilentListener silent;
    struct Stage { std::string url; int wait_ms; };
    // The wait lets a request reach its stage before it is cancelled, and the poll below confirms
    // that it has not ended by itself. A wait of 0 aims at the moment before the lookup has
    // answered.
    const Stage stages[] = {
        {"http://localhost:" + std::to_string(s.ports.at("plain")) + "/sized?n=1", 0}, // still resolving
        {silent.url(), 100},                                                        // connecting
        {s.url("/stall"), 200},                                                     // reading
        {s.url("/stall-head"), 200},                                                // reading the body
    };
    for (const Stage &st : stages) {
        // The first stage's request is cancelled at once, but when the
        // calling thread loses its core it can resolve, connect and finish
        // before the cancel: a request that is done stays done, and its
        // release parks the connection for reuse. That is no leak, and no
        // cancel either, so the stage is tried again.
        const int tries = st.wait_ms ? 1 : 10;
        for (int attempt = 0; attempt < tries; attempt++) {
            HttpRequest *r = os_http_get(st.url.c_str());
            ASSERT_NE(r, nullptr) << st.url;
            std::this_thread::sleep_for(std::chrono::milliseconds(st.wait_ms));
            if (st.wait_ms) {
                ASSERT_EQ(os_http_poll(r), HTTP_STATE_IN_FLIGHT) << st.url;
            }
            os_http_cancel(r);
            // Only the stage without a wait can get this far, because the other servers never
            // finish their answers.
            bool finished_first = st.wait_ms == 0 && os_http_poll(r) == HTTP_STATE_DONE;
            if (finished_first) {
                EXPECT_EQ(os_http_status(r), 200) << st.url;
            } else {
                EXPECT_EQ(os_http_poll(r), HTTP_STATE_FAILED) << st.url;
                EXPECT_EQ(os_http_status(r), -1);
            }
            // A cancel on a request that has already ended must change nothing, whichever way it
            // ended.
            os_http_cancel(r);
            os_http_release(r);
            os_http_release(r); // a second release does nothing
            if (finished_first) {
                EXPECT_EQ(http_pool_count(), 1u) << st.url;
                // The parked connection is dropped here, or its objects would keep the count below
                // above the baseline.
                http_pool_clear();
            } else {
                EXPECT_EQ(http_pool_count(), 0u) << st.url; // a cancelled connection is never parked
            }
            EXPECT_TRUE(objects_return_to(baseline)) << st.url;
            // A real cancel has been seen, so this stage needs no further tries.
            if (!finished_first) break;
        }
    }
}

TEST(HttpClient, DoneRequestsStayDoneAndBodiesAreTakenOnce) {
    TestServer &s = plain_server();
    HttpRequest *r = os_http_get(s.url("/sized?n=4").c_str());
    ASSERT_EQ(http_wait(r), HTTP_STATE_DONE);
    // The cancel comes after the end, so the state and the status must both survive it.
    os_http_cancel(r);
    EXPECT_EQ(os_http_poll(r), HTTP_STATE_DONE);
    EXPECT_EQ(os_http_status(r), 200);
    OsFileData data = {};
    // A call without anywhere to put the body fails but does not use the body up: the proper call
    // below still gets all four bytes.
    EXPECT_FALSE(os_http_body(r, nullptr, nullptr));
    Arena *arena = ARENA_CREATE(JX_MIB(1), JX_KIB(64));
    Allocator a = allocator_arena(arena);
    EXPECT_TRUE(os_http_body(r, &data, &a));
    EXPECT_EQ(data.size, 4u);
    arena_destroy(arena);
}

TEST(HttpClient, DownloadsThroughAPartFile) {
    TestServer &s = plain_server();
    TempDir dir;
    struct Case { const char *path; bool target; size_t size; };
    // An error page ends as done but leaves no target, while an empty 204 answer creates an empty
    // one. The redirect ends in an echo of unknown length, so only the existence of its file is
    // checked.
    const Case cases[] = {
        {"/sized?n=300000", true, 300000},   {"/chunked?n=200000&piece=7000", true, 200000},
        {"/until-close?n=100000", true, 100000}, {"/status?code=204", true, 0},
        {"/status?code=404", false, 0},      {"/redirect?left=2&code=302", true, 0},
    };
    for (const Case &c : cases) {
        std::string target = dir.join("file.bin");
        // The cases share one target name, so a file left by the case before would pass for a
        // result of this one.
        unlink(target.c_str());
        std::string url = s.url(c.path);
        HttpDownloadDesc d = {url.c_str(), target.c_str(), nullptr, 0, 0, 0, 0};
        HttpRequest *r = os_http_download(&d);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(http_wait(r), HTTP_STATE_DONE) << c.path;
        // The progress has to be read while the handle is still held.
        HttpProgress p = os_http_progress(r);
        OsFileData data = {};
        Allocator a = {};
        EXPECT_FALSE(os_http_body(r, &data, &a)); // a download has no body to take
        os_http_release(r);
        EXPECT_EQ(file_exists(target), c.target) << c.path;
        EXPECT_FALSE(file_exists(target + ".part")) << c.path;
        if (!c.target || strstr(c.path, "redirect")) continue;
        EXPECT_EQ(read_file(target), expected_pattern(c.size)) << c.path;
        EXPECT_EQ(p.bytes, (i64)c.size) << c.path;
        // Only the sized answers announce a length. For the chunked and the close-delimited ones
        // the expected size stays at -1 even after the download has ended.
        EXPECT_EQ(p.expected, strstr(c.path, "sized") ? (i64)c.size : -1) << c.path;
    }
}

namespace {

// Guards the trace, since the steps can be recorded on a different thread from the one that reads
// them.
std::mutex g_move_trace_lock;
std::vector<std::string> g_move_trace;

void record_move_step(const char *step, const char *path) {
    std::lock_guard<std::mutex> hold(g_move_trace_lock);
    // Each entry is the step and its path with a space between, the form in which the test writes
    // its expected list.
    g_move_trace.push_back(std::string(step) + " " + path);
}

} // namespace

TEST(HttpClient, DownloadsReplaceTheTargetWriteThroughWithinThePathLimit) {
    TestServer &s = plain_server();
    TempDir dir;
    // Moves keep the 260-unit path limit, so a part path beyond it fails
    // before anything is written.
    std::string deep = dir.path;
    // Each round adds 61 characters and creates that level before going deeper. Starting from 20
    // characters, the path grows over 81, 142, 203 and 264 to 325, where the loop ends.
    while (deep.size() < 300) {
        deep += "/" + std::string(60, 'd');
        ASSERT_TRUE(os_directory_create(deep.c_str()));
    }
    struct Case { std::string target; bool done; };
    const Case cases[] = {
        {dir.join("short.bin"), true},
        {deep + "/long.bin", false},
    };
    std::string url = s.url("/sized?n=5000");
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> hold(g_move_trace_lock);
            g_move_trace.clear();
        }
        // The old content tells the outcomes apart: a finished download must replace it, and a
        // failed one must leave it alone.
        os_write_file(c.target.c_str(), "old", 3);
        // The hook goes in after the old file is written, so the trace holds only the steps of the
        // download.
        os_files_test_trace(record_move_step);
        HttpDownloadDesc d = {url.c_str(), c.target.c_str(), nullptr, 0, 0, 0, 0};
        HttpRequest *r = os_http_download(&d);
        ASSERT_NE(r, nullptr) << c.target;
        EXPECT_EQ(http_wait(r), c.done ? HTTP_STATE_DONE : HTTP_STATE_FAILED) << c.target;
        os_http_release(r);
        os_files_test_trace(nullptr);
        EXPECT_EQ(read_file(c.target), c.done ? expected_pattern(5000) : "old") << c.target;
        EXPECT_FALSE(file_exists(c.target + ".part")) << c.target;
        std::lock_guard<std::mutex> hold(g_move_trace_lock);
        std::vector<std::string> want;
        // The order is the point. The data is on disk before the rename gives it the target's
        // name, and syncing the directory then makes the rename itself last. For the path that is
        // too long the list stays empty, because no move was begun.
        if (c.done) want = {"fsync " + c.target + ".part", "rename " + c.target, "fsync-dir " + dir.path};
        EXPECT_EQ(g_move_trace, want) << c.target;
    }
}

TEST(HttpClient, FailedOrCancelledDownloadsLeaveNoPartFile) {
    TestServer &s = plain_server();
    TempDir dir;
    std::string target = dir.join("out.bin");
    for (const char *p : {"/bad-chunk", "/cut?n=100000"}) {
        std::string url = s.url(p);
        HttpDownloadDesc d = {url.c_str(), target.c_str(), nullptr, 0, 0, 0, 0};
        HttpRequest *r = os_http_download(&d);
        EXPECT_EQ(http_wait(r), HTTP_STATE_FAILED) << p;
        os_http_release(r);
        EXPECT_FALSE(file_exists(target)) << p;
        EXPECT_FALSE(file_exists(target + ".part")) << p;
    }
    std::string url = s.url("/stall-head");
    HttpDownloadDesc d = {url.c_str(), target.c_str(), nullptr, 0, 0, 0, 0};
    HttpRequest *r = os_http_download(&d);
    // Waits up to about four seconds for the first three bytes, so that the cancel hits a download
    // whose part file already exists.
    for (int i = 0; i < 2000 && os_http_progress(r).bytes < 3; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(os_http_progress(r).bytes, 3);
    // The server announced 10 bytes and sends only 3, so the download cannot end by itself before
    // the cancel.
    EXPECT_EQ(os_http_progress(r).expected, 10);
    EXPECT_TRUE(file_exists(target + ".part"));
    os_http_cancel(r);
    EXPECT_EQ(os_http_poll(r), HTTP_STATE_FAILED);
    // The request counts as failed at once, but the part file may be deleted a little later, so
    // its removal is waited for.
    EXPECT_TRUE(file_gone_within(target + ".part"));
    os_http_release(r);
    EXPECT_FALSE(file_exists(target));
}

TEST(HttpClient, ACancelledDownloadIsNeverAlsoMovedIntoPlace) {
    TestServer &s = plain_server();
    TempDir dir;
    std::string target = dir.join("raced.bin");
    // Cancels land at every stage, the head's arrival and the final move
    // included; whichever wins, the outcome must be whole. A cancel that
    // finds the move into place begun changes nothing: the download then
    // ends done by itself.
    for (int i = 0; i < 60; i++) {
        // Without this, a file from an earlier round could pass for the result of this one.
        unlink(target.c_str());
        std::string url = s.url(i % 2 ? "/sized?n=2000" : "/chunked?n=2000&piece=500");
        HttpDownloadDesc d = {url.c_str(), target.c_str(), nullptr, 0, 0, 0, 0};
        HttpRequest *r = os_http_download(&d);
        ASSERT_NE(r, nullptr);
        // Each round waits longer before its cancel: none at all for i = 0, and up to 177 polls of
        // 50 microseconds, about 9 ms, for i = 59.
        for (int spin = 0; spin < i * 3 && os_http_poll(r) == HTTP_STATE_IN_FLIGHT; spin++)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        os_http_cancel(r);
        // A wait and not a single poll, because a cancel that comes after the move has begun
        // leaves the request in flight until the move is over.
        i32 state = http_wait(r, 30);
        os_http_release(r);
        ASSERT_NE(state, HTTP_STATE_IN_FLIGHT) << i;
        EXPECT_TRUE(file_gone_within(target + ".part")) << i;
        // If the download won, the file must hold all 2000 bytes; if the cancel won, there must be
        // no file. Anything in between would be a half-made result.
        if (state == HTTP_STATE_DONE) EXPECT_EQ(read_file(target), expected_pattern(2000)) << i;
        else EXPECT_FALSE(file_exists(target)) << i;
    }
}

namespace {

// Waits for a download to end, or for its body to run 8 MiB past `limit`: a
// client that does not hold the limit must not fill the disk meanwhile.
i32 wait_at_most_past(HttpRequest *r, u64 limit) {
    // If the time or the allowance runs out, the result is still the in-flight state, which
    // matches neither of the outcomes the tests expect. For a limit of 100000 the wait ends once
    // more than 8488608 bytes have come in.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    i32 state = os_http_poll(r);
    while (state == HTTP_STATE_IN_FLIGHT && std::chrono::steady_clock::now() < end &&
           (u64)os_http_progress(r).bytes <= limit + (8u << 20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state = os_http_poll(r);
    }
    return state;
}

} // namespace

// A download is held to the size its caller declares: a longer or endless
// body is refused at the byte that passes it, its part file deleted, and the
// log names the address and both sizes.
TEST(HttpClient, DownloadsPastTheirDeclaredSizeAreRefusedThere) {
    TestServer &s = plain_server();
    TempDir dir;
    struct Case {
        const char *path;
        u64 declared;
        bool done;
        const char *logged; // a piece of the WARN line, or null for none
    };
    // An announced length that is too large is refused from the head alone. For the endless,
    // chunked and close-delimited bodies the excess shows only as the bytes arrive, hence the
    // other message.
    const Case cases[] = {
        {"/sized?n=300000", 1000, false, "announces a body of 300000 bytes, more than the 1000 bytes expected"},
        {"/endless", 100000, false, "passes the 100000 bytes expected"},
        {"/endless?chunked=1", 100000, false, "passes the 100000 bytes expected"},
        {"/until-close?n=100001", 100000, false, "passes the 100000 bytes expected"},
        {"/sized?n=1000", 1000, true, nullptr},          // exactly the declared size
        {"/chunked?n=1000&piece=100", 1000, true, nullptr},
        {"/until-close?n=999", 1000, true, nullptr},     // shorter is the caller's to judge
        {"/status?code=404", 1, true, nullptr},          // a thrown-away error page is not the file
    };
    for (const Case &c : cases) {
        std::string target = dir.join("pack.zip");
        unlink(target.c_str());
        std::string url = s.url(c.path);
        HttpDownloadDesc d = {};
        d.url = url.c_str();
        d.path = target.c_str();
        d.max_body_size = c.declared;
        LogSince log;
        HttpRequest *r = os_http_download(&d);
        ASSERT_NE(r, nullptr) << c.path;
        i32 state = wait_at_most_past(r, c.declared);
        // Read after the end but before the release, while the handle can still be asked.
        u64 taken = (u64)os_http_progress(r).bytes;
        // This matters only if the client did not hold the limit and is still loading; a request
        // that has ended is not changed by it.
        os_http_cancel(r);
        os_http_release(r);
        EXPECT_EQ(state, c.done ? HTTP_STATE_DONE : HTTP_STATE_FAILED) << c.path;
        if (!c.done) {
            EXPECT_LE(taken, c.declared) << c.path; // nothing kept past the declared size
        }
        EXPECT_FALSE(file_exists(target + ".part")) << c.path;
        EXPECT_EQ(file_exists(target), c.done && !strstr(c.path, "404")) << c.path;
        if (!c.logged) {
            // The downloads that end well must not log at all, so that a warning always points to
            // a refusal.
            EXPECT_FALSE(log.has("os_http:")) << c.path << log.text();
            continue;
        }
        std::string line = log.line_with(c.logged);
        EXPECT_NE(line.find("WARN"), std::string::npos) << c.path << log.text();
        // The address is compared only up to the '?', so the check holds whether or not the line
        // shows the query.
        EXPECT_NE(line.find(url.substr(0, url.find('?'))), std::string::npos) << c.path << line;
    }
}

// A body taken into memory has the same rule with the caller's cap.
TEST(HttpClient, InMemoryBodiesPastTheirCapAreRefused) {
    TestServer &s = plain_server();
    struct Case {
        const char *path;
        u64 cap;
        bool done;
    };
    // A body of exactly 4096 bytes passes a cap of 4096 and one of 4097 does not, so the cap
    // itself is still allowed.
    const Case cases[] = {
        {"/sized?n=4097", 4096, false},  {"/chunked?n=5000&piece=1000", 4096, false},
        {"/until-close?n=5000", 4096, false}, {"/endless?chunked=1", 65536, false},
        {"/endless", 65536, false},      {"/sized?n=4096", 4096, true},
        {"/chunked?n=4096&piece=1000", 4096, true},
    };
    for (const Case &c : cases) {
        std::string url = s.url(c.path);
        HttpRequestDesc d = {};
        d.url = url.c_str();
        d.max_body_size = c.cap;
        LogSince log;
        Response r = fetch(d);
        EXPECT_EQ(r.state, c.done ? HTTP_STATE_DONE : HTTP_STATE_FAILED) << c.path;
        // Every row that is meant to succeed has a body of exactly 4096 bytes, so one pattern
        // serves them all.
        if (c.done) EXPECT_EQ(r.body, expected_pattern(4096)) << c.path;
        else EXPECT_TRUE(log.has(std::to_string(c.cap) + " bytes expected")) << c.path << log.text();
    }
}

TEST(HttpClientTls, FetchesOverVerifiedTls) {
    TestServer &s = tls_test_server();
    // Starting without parked connections makes the first fetch do a full handshake.
    http_pool_clear();
    // The certificate has to match both the host name and the numeric address.
    for (const char *host : {"localhost", "127.0.0.1"}) {
        for (const char *p : {"/sized?n=200000", "/chunked?n=100000&piece=3000", "/until-close?n=50000"}) {
            Response r = get(s.url(p, "tls", host));
            ASSERT_EQ(r.state, HTTP_STATE_DONE) << host << p;
            EXPECT_EQ(r.body, expected_pattern((size_t)atoi(strstr(p, "n=") + 2))) << host << p;
        }
    }
    // Keep-alive over TLS: the session is reused, one connection for both.
    http_pool_clear();
    size_t before = s.log_lines().size();
    ASSERT_EQ(get(s.url("/sized?n=5", "tls", "localhost")).state, HTTP_STATE_DONE);
    ASSERT_EQ(get(s.url("/sized?n=5", "tls", "localhost")).state, HTTP_STATE_DONE);
    std::vector<int> ids = s.connection_ids();
    ASSERT_EQ(ids.size(), before + 2);
    // Equal ids show that the second request went over the first one's connection, with no new
    // handshake.
    EXPECT_EQ(ids[before], ids[before + 1]);
    // A download over TLS.
    TempDir dir;
    std::string target = dir.join("tls.bin");
    std::string url = s.url("/sized?n=1000000", "tls", "localhost");
    HttpDownloadDesc d = {url.c_str(), target.c_str(), nullptr, 0, 0, 0, 0};
    HttpRequest *r = os_http_download(&d);
    ASSERT_EQ(http_wait(r), HTTP_STATE_DONE);
    os_http_release(r);
    EXPECT_EQ(read_file(target), expected_pattern(1000000));
}

TEST(HttpClientTls, RetriesOnceWhenAParkedConnectionGotACloseNotice) {
    TestServer &s = tls_test_server();
    http_pool_clear();
    // The server ends the session with a TLS close notice after its answer, so the parked
    // connection has data waiting although no request is running. The client must take that for a
    // stale connection and not for an answer.
    ASSERT_EQ(get(s.url("/sized?n=5&close_after=notify", "tls", "localhost")).state, HTTP_STATE_DONE);
    ASSERT_EQ(http_pool_count(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the notice is on its way by now
    size_t before = s.log_lines().size();
    Response r = get(s.url("/sized?n=7", "tls", "localhost"));
    ASSERT_EQ(r.state, HTTP_STATE_DONE);
    EXPECT_EQ(r.body, expected_pattern(7));
    std::vector<int> ids = s.connection_ids();
    // As without TLS, the server sees a single new request, and its higher id shows that it came
    // over a new connection.
    ASSERT_EQ(ids.size(), before + 1);
    EXPECT_GT(ids.back(), ids[before - 1]);
}

TEST(HttpClientTls, RefusesWrongNameExpiredAndUnknownCertificates) {
    TestServer &s = tls_test_server();
    for (const char *which : {"wrongname", "expired", "unknownca"}) {
        Response r = get(s.url("/sized?n=5", which, "localhost"));
        EXPECT_EQ(r.state, HTTP_STATE_FAILED) << which;
        // The refusal comes during the handshake, before any answer could be read, so there is no
        // status to report.
        EXPECT_EQ(r.status, -1) << which;
    }
    // The good certificate does not name this address either.
    Response r = get(s.url("/sized?n=5", "tls", "127.0.0.2"));
    EXPECT_EQ(r.state, HTTP_STATE_FAILED);
}

TEST(HttpClientTls, RedirectFromPlainToTlsVerifiesTheNewHost) {
    TestServer &s = tls_test_server();
    std::string good = s.url("/echo", "tls", "localhost");
    // The first hop is plain, so the certificate is checked for the host named in the redirect and
    // not for the one the request began with.
    Response r = get(s.url("/to?code=302&url=" + url_encode(good), "plain", "127.0.0.1"));
    ASSERT_EQ(r.state, HTTP_STATE_DONE);
    EXPECT_NE(r.body.find("Host: localhost\r\n"), std::string::npos);
    std::string wrong = s.url("/echo", "wrongname", "localhost");
    r = get(s.url("/to?code=302&url=" + url_encode(wrong), "plain", "127.0.0.1"));
    // The plain hop is the same kind as the one that worked above, so the failure comes from the
    // certificate of the second host.
    EXPECT_EQ(r.state, HTTP_STATE_FAILED);
}
