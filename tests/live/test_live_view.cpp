// The live view's server in this process on 127.0.0.1, fed rows directly,
// asked by cpp-httplib's own client and by raw sockets that behave as badly
// as a browser on a dying phone: requests too large, paths that try to leave
// the page, controls without the token, and a viewer that never reads.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "errors.h"
#include "loopback/loopback_port.h"
#include "live_view.h"

namespace acq {
namespace {

using Clock = std::chrono::steady_clock;

// One analogue channel and one binary one, which matches the two values that Row gives.
RunInfo TwoChannels() {
    return {"ACQDRV1", "COM1 (/dev/pts/9)", "2026-12-26T10:00:00.000+01:00", 1798275600.0, 0.1,
            {{"a0", "Voie 0 (V)", "V", 0, 5, false}, {"b1", "Entr\xC3\xA9" "e binaire 1", "", 0, 1, true}}};
}

RunRow Row(long long index) {
    // Everything follows from the index, so a test can rebuild the text it expects without keeping
    // the rows it fed. Rows 0, 3, 6 and so on miss their first value; row 1 has 2.5 + 1/1024,
    // which a double holds exactly.
    return {index, "2026-12-26T10:00:00.000+01:00", 0.1 * static_cast<double>(index),
            {index % 3 == 0 ? std::nullopt : std::optional<double>(2.5 + static_cast<double>(index) / 1024), 1.0}, {}};
}

class LiveViewTest : public ::testing::Test {
protected:
    // The view starts first, as Port() is asked for once it listens, and then learns of the run,
    // whose channels the rows belong to. Each test has a fixture, and so a view, of its own.
    void SetUp() override {
        view.Start();
        view.OnStart(TwoChannels());
    }
    // until is not fed itself: Feed(0, 10) gives rows 0 to 9.
    void Feed(long long from, long long until) {
        for (long long i = from; i < until; ++i) view.OnRow(Row(i));
    }
    // Rows are stored on another thread, so the count is polled for up to five seconds. The
    // closing ASSERT marks the test as failed, but returns only from this helper and not from the
    // test that called it.
    void WaitStored(long long rows) {
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (view.StoredRows() < rows && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(view.StoredRows(), rows);
    }
    httplib::Client Client() {
        httplib::Client client("127.0.0.1", view.Port());
        // A server that never answers fails the request after five seconds instead of hanging the
        // test.
        client.set_read_timeout(5, 0);
        return client;
    }

    // Port 0 lets the system choose a free port, which view.Port() then tells, so that runs side
    // by side do not meet on one number.
    LiveView view{ServeAddress{"127.0.0.1", 0}, CSV_PLAIN};
};

// Raw TCP connections to the view, for the requests a polite client never sends.
using acqdrv::net::ConnectToLoopback;

// What the server answers to the raw request, until it closes or it stays
// silent for longer than it may read a request.
std::string Exchange(int port, const std::string& request) {
    int fd = ConnectToLoopback(port);
    if (fd < 0) return "";
    // The server may close before it has read everything; with MSG_NOSIGNAL that is an error from
    // send, not a SIGPIPE that would end the test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    // The wait starts anew after each read, so it limits the silence and not the whole exchange.
    // It is one second longer than STALLED_VIEWER_S, which leaves the server time to give up first
    // and still send its refusal.
    while (poll(&p, 1, (STALLED_VIEWER_S + 1) * 1000) > 0) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // Zero is the server's close and a negative number an error; either way what came before
        // is returned.
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return got;
}

// A reply without a line end is returned whole, an empty one as "", so a failed comparison shows
// what did arrive.
std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST_F(LiveViewTest, ControlsWithoutTheRightTokenChangeNothing) {
    struct Row {
        const char* path;
        httplib::Headers headers;
        int status;
        const char* why;
    };
    // As long as the token but one letter repeated, chosen to differ from the token's first
    // character: a token starting with "a" gets all "b", any other all "a". It can therefore never
    // be the right one by chance.
    const std::string wrong(view.Token().size(), view.Token()[0] == 'a' ? 'b' : 'a');
    // 401 is for a request that presents no token in a form the view takes, 403 for one that
    // presents a token that does not match. The right token under "Basic" therefore counts as
    // none.
    const Row rows[] = {
        {"/api/stop", {}, 401, "no token at all"},
        {"/api/note", {}, 401, "a note without a token"},
        {"/api/stop", {{"X-Acq-Token", wrong}}, 403, "a token of the right length, wrong"},
        {"/api/note", {{"X-Acq-Token", view.Token().substr(1)}}, 403, "the token less one digit"},
        {"/api/stop", {{"Authorization", "Bearer " + wrong}}, 403, "a wrong bearer token"},
        {"/api/stop", {{"Authorization", "Basic " + view.Token()}}, 401, "the token in another scheme"},
        {"/api/note", {{"X-Acq-Token", view.Token() + "0"}}, 403, "the token and one digit more"},
    };
    httplib::Client client = Client();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        auto reply = client.Post(row.path, row.headers, "a note", "text/plain");
        // The result is empty when the exchange itself failed, and must not be dereferenced then.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, row.status);
    }
    // A refusal has to be without effect too: no stop is recorded, and the run below still has an
    // empty list of notes.
    EXPECT_FALSE(view.StopAsked());
    auto run = client.Get("/api/run");
    ASSERT_TRUE(run);
    EXPECT_NE(run->body.find("\"notes\":[]"), std::string::npos) << run->body;

    // and with it, each does what it says
    auto note = client.Post("/api/note", {{"X-Acq-Token", view.Token()}}, "pH 7 \xC3\xA0 10 h\nsecond line", "text/plain");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->status, 201);
    // The line break in the posted body has become a space, so the note is one line of text.
    EXPECT_NE(client.Get("/api/run")->body.find("\"text\":\"pH 7 \xC3\xA0 10 h second line\""), std::string::npos);
    EXPECT_FALSE(view.StopAsked()) << "a note is no stop";
    // The token is taken as a bearer token as well as in X-Acq-Token, which the note used.
    auto stop = client.Post("/api/stop", {{"Authorization", "Bearer " + view.Token()}}, "", "text/plain");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 202);
    EXPECT_TRUE(view.StopAsked());
}

TEST_F(LiveViewTest, NotesThatAreNoTextOrTooLongAreRefused) {
    struct Row {
        std::string body;
        int status;
        const char* why;
    };
    // The one note to be accepted comes last, after the refusals. The bytes C0 AF would decode to
    // 2F, the slash, in two bytes where one is enough, which UTF-8 forbids; E9 opens a sequence of
    // three bytes that never follows.
    const Row rows[] = {
        {"", 400, "an empty note"},
        {std::string(MOST_NOTE_BYTES + 1, 'x'), 400, "one byte over the note's limit"},
        {std::string(MOST_REQUEST_BYTES + 1, 'x'), 413, "over the request's limit"},
        {"caf\xE9", 400, "Windows-1252, not UTF-8"},
        {"\xC3", 400, "a sequence cut short"},
        {"\xC0\xAF", 400, "an overlong slash"},
        {std::string(MOST_NOTE_BYTES, 'x'), 201, "exactly the limit"},
    };
    httplib::Client client = Client();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        auto reply = client.Post("/api/note", {{"X-Acq-Token", view.Token()}}, row.body, "text/plain");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, row.status);
    }
    std::string run = client.Get("/api/run")->body;
    EXPECT_EQ(run.find("caf"), std::string::npos);
    // The first and the last place of the key are the same when it occurs once; the 201 above
    // shows that a note was taken.
    EXPECT_EQ(run.find("\"text\":"), run.rfind("\"text\":")) << "one note only: " << run;
}

TEST_F(LiveViewTest, OnlyThePagesOwnFilesAreServed) {
    struct Row {
        const char* target;
        const char* status;
        const char* why;
    };
    // The targets are sent over a raw socket so that they reach the server exactly as written
    // here, dots, escapes and double slash included.
    const Row rows[] = {
        {"/", "HTTP/1.1 200 OK", "the page"},
        {"/app.js", "HTTP/1.1 200 OK", "its script"},
        {"/dygraph.min.js", "HTTP/1.1 200 OK", "the chart library, built in"},
        {"/../../../../etc/passwd", "HTTP/1.1 404 Not Found", "a climb out"},
        {"/%2e%2e/%2e%2e/etc/passwd", "HTTP/1.1 404 Not Found", "a climb out, escaped"},
        {"//etc/passwd", "HTTP/1.1 404 Not Found", "an absolute path"},
        {"/app.js/", "HTTP/1.1 404 Not Found", "a file as a folder"},
        {"/page/", "HTTP/1.1 404 Not Found", "the page's folder in the sources: no listing"},
        {"/index.html", "HTTP/1.1 404 Not Found", "the file's own name is not its path"},
        {"/app.js%00.html", "HTTP/1.1 404 Not Found", "a NUL in the path"},
        {"/tmp", "HTTP/1.1 404 Not Found", "the folder of the file of rows"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // "Connection: close" has the server close after its reply, so Exchange returns at once
        // instead of waiting out the silence.
        std::string reply = Exchange(view.Port(), std::string("GET ") + row.target +
                                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(StatusLine(reply), row.status) << row.target;
        // The start of a usual passwd file, looked for in the whole reply, body included, and not
        // only judged by the status.
        EXPECT_EQ(reply.find("root:"), std::string::npos);
    }
}

TEST_F(LiveViewTest, RequestsBeyondTheirLimitsAreRefusedAndTheViewGoesOn) {
    struct Row {
        std::string request;
        const char* status;
        const char* why;
    };
    // The two bad queries come with the hosts "localhost:1" and "[::1]:1". Both pass the check of
    // the host, although the port is not the view's, so their 400 is about the row asked for.
    const Row rows[] = {
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 414 URI Too Long",
         "a path longer than any of the page's"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "a header line beyond its limit"},
        {"POST /api/note HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", "a body that says it is huge, and never comes: refused after the read time-out"},
        {"GET / HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 403 Forbidden",
         "a page elsewhere whose name was pointed at this machine"},
        {"GET /api/rows?from=-3 HTTP/1.1\r\nHost: localhost:1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request", "a negative row"},
        {"GET /api/rows?from=1e3 HTTP/1.1\r\nHost: [::1]:1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request", "a row that is no whole number"},
        {"DELETE /api/run HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found", "nothing is deleted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(StatusLine(Exchange(view.Port(), row.request)), row.status);
    }
    // A new connection after all the refusals shows that the server still answers.
    auto run = Client().Get("/api/run");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 200);
}

TEST_F(LiveViewTest, RowsComeBackExactlyFromMemoryAndFromTheFile) {
    // more rows than memory keeps: the first ones come from the file
    const long long rows = static_cast<long long>(RECENT_ROWS) * 2 + 7;
    // in two halves, each within what the hand-over holds: a store thread
    // slowed by a loaded machine must not have a full hand-over drop rows
    // (which it does by design, counting them as lost) before this test reads
    Feed(0, rows / 2);
    // The second half is fed only once the first is stored, so the hand-over starts empty again.
    WaitStored(rows / 2);
    Feed(rows / 2, rows);
    WaitStored(rows);
    httplib::Client client = Client();
    // Only the opening of the reply is compared, as it goes on after these three rows.
    std::string expected = "{\"rows\":[";
    for (long long i = 0; i < 3; ++i) {
        if (i > 0) expected += ',';
        AppendRowJson(expected, Row(i));
    }
    EXPECT_EQ(client.Get("/api/rows?from=0")->body.substr(0, expected.size()), expected);

    std::string last;
    AppendRowJson(last, Row(rows - 1));
    std::string tail = client.Get("/api/rows?from=" + std::to_string(rows - 1))->body;
    // "next" is the row to ask for next: after the last row, rows - 1, it is rows.
    EXPECT_EQ(tail, "{\"rows\":[" + last + "],\"next\":" + std::to_string(rows) + "}");
    // Asking beyond the end is no error: the list is empty and "next" repeats the number asked
    // for.
    EXPECT_EQ(client.Get("/api/rows?from=999999")->body, "{\"rows\":[],\"next\":999999}");

    auto csv = client.Get("/run.csv");
    ASSERT_TRUE(csv);
    std::string lines = CsvHeader({"Voie 0 (V)", "Entr\xC3\xA9" "e binaire 1"}, CSV_PLAIN) + "\n";
    // Each line is compared over the whole run, so a row lost, doubled or out of place between
    // file and memory would show.
    for (long long i = 0; i < rows; ++i) lines += CsvLine(Row(i), CSV_PLAIN) + "\n";
    EXPECT_EQ(csv->body, lines);
}

// Reads a stream until it has the event of row `until` or a few seconds pass.
std::string ReadStream(int fd, long long until) {
    std::string got;
    // The line end belongs to the search: without it "id: 1" would already be found in "id: 10".
    std::string wanted = "id: " + std::to_string(until) + "\n";
    char buffer[8192];
    pollfd p{fd, POLLIN, 0};
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Each poll lasts 200 ms at most, so the deadline is looked at again even when nothing
    // arrives.
    while (got.find(wanted) == std::string::npos && Clock::now() < deadline && poll(&p, 1, 200) >= 0) {
        if ((p.revents & POLLIN) == 0) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST_F(LiveViewTest, AStreamResumesAfterTheLastEventItHad) {
    struct Row {
        std::string headers;
        long long first;  // -1: the rows from the moment it connects
        const char* why;
    };
    const Row rows[] = {
        {"Last-Event-ID: 5\r\n", 6, "a browser coming back after row 5"},
        {"", -1, "a new viewer gets the rows from now on"},
        {"Last-Event-ID: junk\r\n", -1, "an id that is no row"},
        {"Last-Event-ID: 3\r\n", 4, "an old row, from the file or memory"},
    };
    // Grows by two with each case. The second case starts at 12, so its -1 stands for a first
    // event of 12.
    long long fed = 10;
    Feed(0, fed);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // The rows fed so far are settled before the viewer connects, so none of them can pass for
        // a new one.
        WaitStored(fed);
        long long first = row.first >= 0 ? row.first : fed;
        int fd = ConnectToLoopback(view.Port());
        std::string request = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" + row.headers + "\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Gives the server time to take the viewer in. Without the pause, rows 12 and 13 could be
        // fed before the second case's stream begins, and it would then have neither.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Feed(fed, fed + 2);
        fed += 2;
        std::string got = ReadStream(fd, first);
        close(fd);
        EXPECT_NE(got.find("text/event-stream"), std::string::npos);
        // The first id in the stream tells where it began: after "Last-Event-ID: 5" it must be 6,
        // not 5 again.
        std::size_t at = got.find("id: ");
        ASSERT_NE(at, std::string::npos) << got;
        EXPECT_EQ(got.substr(at, got.find('\n', at) - at), "id: " + std::to_string(first));
        EXPECT_NE(got.find("event: state\ndata: {\"state\":\"running\""), std::string::npos) << got;
    }
}

// A viewer whose window stays full: its stream fills the socket, the server
// drops it within the write time-out, and the rows go on taking no longer.
TEST_F(LiveViewTest, AViewerThatNeverReadsIsDroppedAndNeverSlowsTheRows) {
    int fd = ConnectToLoopback(view.Port(), 4096);
    ASSERT_GE(fd, 0);
    std::string request = "GET /api/stream?from=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (view.Viewers() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The viewer has to be counted before the feed, whose loop runs only while there is one and
    // would otherwise end at once.
    ASSERT_EQ(view.Viewers(), 1);

    // rows as fast as the log could ever give them, far more than the socket
    // holds, but never more than the hand-over holds ahead of the store: a
    // pump slowed by the machine drops rows by design, a pump held up by the
    // stalled viewer stops the feed here
    Clock::duration longest{};
    long long fed = 0;
    // Ends the loop even if the viewer is never dropped; the check on Viewers() then reports it.
    auto dropBy = Clock::now() + std::chrono::seconds(STALLED_VIEWER_S + 5);
    while (view.Viewers() > 0 && Clock::now() < dropBy) {
        // fed minus the stored rows is what still waits in the hand-over. A batch of 200 is added
        // only if it fits: with HANDOFF_ROWS - 200 waiting, it fills the hand-over exactly.
        if (fed - view.StoredRows() > static_cast<long long>(HANDOFF_ROWS) - 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        for (int k = 0; k < 200; ++k, ++fed) {
            // Each call is timed by itself and the longest kept, because an average would hide a
            // single long wait.
            auto before = Clock::now();
            view.OnRow(Row(fed));
            longest = std::max(longest, Clock::now() - before);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
    EXPECT_EQ(view.Viewers(), 0) << "the stalled viewer was never dropped";
    EXPECT_GT(fed, 20000) << "the socket should have been full long before";
    // a handing over takes a lock the pump holds for a copy: far below a row's time
    EXPECT_LT(std::chrono::duration<double>(longest).count(), 0.05);
    // Every row handed over has to be stored, so the stalled viewer has cost none of them.
    WaitStored(fed);
    auto run = Client().Get("/api/run");
    ASSERT_TRUE(run);
    EXPECT_NE(run->body.find("\"rows\":" + std::to_string(fed)), std::string::npos);
}

TEST_F(LiveViewTest, ViewersBeyondTheLimitAreToldToComeBackLater) {
    std::vector<int> streams;
    for (int i = 0; i < MOST_STREAMS; ++i) {
        int fd = ConnectToLoopback(view.Port());
        std::string request = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        streams.push_back(fd);
    }
    // The streams are counted once the server has taken them in. Asking for one more before that
    // could find a free place and get a stream instead of the refusal.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (view.Viewers() < MOST_STREAMS && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(view.Viewers(), MOST_STREAMS);
    std::string reply = Exchange(view.Port(), "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 503 Service Unavailable");
    // the page and the API still answer beside the full streams
    auto run = Client().Get("/api/run");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 200);
    for (int fd : streams) close(fd);
}

TEST(LiveViewPage, TheBrowsersLanguagePicksThePagesTexts) {
    // A view of its own, without the fixture, because OnStart must not have been called for the
    // last checks here.
    LiveView view(ServeAddress{"127.0.0.1", 0}, CSV_PLAIN);
    view.Start();
    httplib::Client client("127.0.0.1", view.Port());
    struct Row {
        const char* acceptLanguage;
        const char* lang;
    };
    // German is not among the page's languages and gets the English page.
    for (const Row& row : {Row{"fr-FR,fr;q=0.9", "<html lang=\"fr\">"}, Row{"en-GB", "<html lang=\"en\">"},
                           Row{"de", "<html lang=\"en\">"}}) {
        SCOPED_TRACE(row.acceptLanguage);
        auto page = client.Get("/", {{"Accept-Language", row.acceptLanguage}});
        ASSERT_TRUE(page);
        EXPECT_NE(page->body.find(row.lang), std::string::npos);
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    }
    // before the run starts, its CSV is nothing yet
    EXPECT_EQ(client.Get("/run.csv")->status, 409);
    EXPECT_NE(client.Get("/api/run")->body.find("\"state\":\"starting\""), std::string::npos);
}

TEST(LiveViewServe, AnAddressThatCannotBeServedSaysWhy) {
    // The first view takes a port that the system picks, and the second then asks for that very
    // number, which is sure to be in use.
    LiveView first(ServeAddress{"127.0.0.1", 0}, CSV_PLAIN);
    first.Start();
    LiveView second(ServeAddress{"127.0.0.1", first.Port()}, CSV_PLAIN);
    try {
        // The address is taken in Start, not in the constructor, so it is Start that throws.
        second.Start();
        ADD_FAILURE() << "two views on one port";
    } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(first.Port())), std::string::npos) << e.what();
    }
    LiveView nowhere(ServeAddress{"192.0.2.1", 0}, CSV_PLAIN);  // a documentation address, on no machine
    // Port 0 is free anywhere, so the failure can come only from the host.
    EXPECT_THROW(nowhere.Start(), Failure);
}

}  // namespace
}  // namespace acq
