// The dashboard's board fed messages as a broker hands them over, the unkind
// ones included: what it keeps, what it counts as malformed, and when a
// running bench shows as not answering.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "bench_board.h"
#include "json_check.h"

namespace acq {
namespace {

using namespace std::chrono_literals;

// The interval of 0.5 s counts in the test of the silent bench, where it sets how long a bench may
// go without rows.
const char* RUN = R"j({"module":"ACQDRV1","start":"2026-12-26T10:00:00.000+01:00","interval":0.5,"state":"running","channels":[{"id":"a0","name":"Voie 0 (V)"}],"rows":0})j";
const char* ROW = R"({"i":0,"time":"2026-12-26T10:00:00.000+01:00","elapsed":0.000,"values":[2.5]})";

TEST(JsonCheck, AcceptsOnlyOneWellFormedObject) {
    // Beyond the grammar there are two rules: the text is one object, so a lone array or string is
    // refused, and nesting has a limit, which lies between the 20 levels accepted and the 40
    // refused.
    const std::pair<std::string, bool> cases[] = {
        {R"({})", true},
        {R"( {"a" : [1, -2.5e+3, true, false, null, "x\"\u00e9"], "b": {"c": {}}} )", true},
        {R"({"a":1,})", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":-})", false},
        {R"({"a":"x)", false},
        {"{\"a\":\"\x01\"}", false},
        {R"({"a":"\x"})", false},
        {R"({"a":"\u12"})", false},
        {R"({"a":tru})", false},
        {R"({"a":[1,]})", false},
        {R"({"a":1}{"b":2})", false},
        {R"([1])", false},
        {R"("a")", false},
        {"", false},
        {std::string(40, '[') + std::string(40, ']'), false},
        {"{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}", false},
        {"{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}", true},
    };
    for (const auto& [text, good] : cases) {
        // The views own no characters, so the text they were cut from has to outlive them.
        std::vector<std::pair<std::string_view, std::string_view>> members;
        EXPECT_EQ(JsonObjectMembers(text, members), good) << text;
    }
    std::vector<std::pair<std::string_view, std::string_view>> members;
    ASSERT_TRUE(JsonObjectMembers(R"({"i":3, "values":[1,null] })", members));
    // Members come back as raw JSON text, not converted: the number as "3", the array with its
    // brackets and without the blank after it. A name that is not there gives an empty view.
    EXPECT_EQ(JsonMember(members, "i"), "3");
    EXPECT_EQ(JsonMember(members, "values"), "[1,null]");
    EXPECT_EQ(JsonMember(members, "x"), "");
}

TEST(BenchBoard, KeepsABenchsRunStateAndRows) {
    BenchBoard board("lab/salle");
    // The time is handed to the board with each call, so tests can move it without sleeping.
    auto t = BoardClock::now();
    EXPECT_TRUE(board.Take("lab/salle/b1/run", RUN, t));
    EXPECT_TRUE(board.Take("lab/salle/b1/state", R"({"state":"running","why":""})", t));
    EXPECT_TRUE(board.Take("lab/salle/b1/rows", ROW, t));
    std::string json = board.Json(0, t + 100ms);
    EXPECT_NE(json.find(R"("name":"b1","state":"running")"), std::string::npos) << json;
    // The run and the row are passed on as they were received, character for character; the board
    // adds only the bench's name around the row.
    EXPECT_NE(json.find(std::string("\"run\":") + RUN), std::string::npos) << json;
    EXPECT_NE(json.find(std::string(R"("rows":[{"bench":"b1","row":)") + ROW + "}]"), std::string::npos) << json;
    // One row was taken, number 0, so a reader goes on from 1.
    EXPECT_NE(json.find(R"("next":1)"), std::string::npos);
    // asked from the next row on, no row again
    EXPECT_NE(board.Json(1, t).find(R"("rows":[])"), std::string::npos);
    EXPECT_EQ(board.Malformed(), 0);
}

TEST(BenchBoard, ItsJsonIsOneWellFormedObjectWhateverTheBenchIsCalled) {
    BenchBoard board("lab");
    auto t = BoardClock::now();
    // a topic level may hold what JSON must escape
    const std::string name = "po\"ste\\3 \xC3\xA9";
    ASSERT_TRUE(board.Take("lab/" + name + "/run", RUN, t));
    ASSERT_TRUE(board.Take("lab/" + name + "/state", R"({"state":"failed","why":"a \"quoted\" why"})", t));
    ASSERT_TRUE(board.Take("lab/" + name + "/rows", ROW, t));
    ASSERT_TRUE(board.Take("lab/b2/state", R"({"state":"running"})", t));
    // The last argument decides whether each bench carries its run; the rest of the object must be
    // the same in both cases.
    for (bool runs : {true, false}) {
        SCOPED_TRACE(runs ? "with the runs" : "without the runs");
        std::string json = board.Json(0, t, runs);
        std::vector<std::pair<std::string_view, std::string_view>> members;
        ASSERT_TRUE(JsonObjectMembers(json, members)) << json;
        EXPECT_EQ(JsonMember(members, "next"), "1");
        // The quote and the backslash of the name come out escaped, while the two bytes of the
        // UTF-8 letter stay as they are.
        EXPECT_EQ(JsonMember(members, "rows"), R"([{"bench":"po\"ste\\3 )" "\xC3\xA9" R"(","row":)" + std::string(ROW) + "}]");
        // This bench's state message had no "why", and it is shown as an empty text.
        EXPECT_NE(json.find(R"({"name":"b2","state":"running","why":"")"), std::string::npos) << json;
        // The closing quote and colon keep the search from finding the state "running".
        EXPECT_EQ(json.find("\"run\":") != std::string::npos, runs) << json;
    }
}

TEST(BenchBoard, CountsAndDropsWhatIsNoBenchsMessage) {
    // Each case breaks one rule of the payload or of the topic. The row of 70000 digits is valid
    // JSON and still refused, and "lab/sallex" shows that the prefix has to end at a slash. A case
    // added here also changes the 20 expected below.
    const std::pair<std::string, std::string> cases[] = {
        {"lab/salle/b1/rows", R"({"i":0,"values":[1.5)"},
        {"lab/salle/b1/rows", "not json"},
        {"lab/salle/b1/rows", R"({"i":-1,"values":[1]})"},
        {"lab/salle/b1/rows", R"({"i":"0","values":[1]})"},
        {"lab/salle/b1/rows", R"({"i":0,"values":1})"},
        {"lab/salle/b1/rows", R"({"values":[1]})"},
        {"lab/salle/b1/rows", ""},
        {"lab/salle/b1/rows", std::string("{\"i\":0,\"values\":[") + std::string(70000, '1') + "]}"},
        {"lab/salle/b1/state", R"({"state":"exploded"})"},
        {"lab/salle/b1/state", R"({"state":1})"},
        {"lab/salle/b1/state", R"({"state":"running","why":3})"},
        {"lab/salle/b1/run", R"({"interval":0.5})"},
        {"lab/salle/b1/run", R"({"interval":"fast","channels":[]})"},
        {"lab/salle/b1/run", R"({"interval":-1,"channels":[]})"},
        {"lab/salle/b1/notes", R"({})"},
        {"lab/salle/b1", R"({})"},
        {"lab/salle/b1/rows/x", ROW},
        {"lab/other/b1/rows", ROW},
        {"lab/salle", ROW},
        {"lab/sallex/b1/rows", ROW},
    };
    BenchBoard board("lab/salle");
    auto t = BoardClock::now();
    long long count = 0;
    for (const auto& [topic, payload] : cases) {
        EXPECT_FALSE(board.Take(topic, payload, t)) << topic << " " << payload.substr(0, 60);
        // Exactly one more for each message, whatever was wrong with it.
        EXPECT_EQ(board.Malformed(), ++count);
    }
    // A refused message does not create the bench that its topic names.
    EXPECT_EQ(board.Benches(), 0u);
    EXPECT_NE(board.Json(0, t).find(R"("benches":[],"malformed":20,"next":0,"rows":[])"), std::string::npos)
        << board.Json(0, t);
}

TEST(BenchBoard, ARunningBenchWithoutRowsShowsAsNotAnsweringAndComesBack) {
    BenchBoard board("lab");
    auto t = BoardClock::now();
    board.Take("lab/b1/run", RUN, t);  // every 0.5 s: silent after 5 s at least
    board.Take("lab/b1/state", R"({"state":"running","why":""})", t);
    board.Take("lab/b1/rows", ROW, t);
    const std::pair<std::chrono::milliseconds, const char*> cases[] = {
        {1000ms, "running"}, {4900ms, "running"}, {5100ms, "not answering"}, {60000ms, "not answering"}};
    for (const auto& [after, state] : cases) {
        // No message arrives between these calls: the state is worked out for the time given to
        // Json. With the last row at t and a limit of 5 s, 4.9 s is still running and 5.1 s is
        // not.
        EXPECT_NE(board.Json(0, t + after).find(std::string(R"("state":")") + state), std::string::npos) << after.count();
    }
    board.Take("lab/b1/rows", R"({"i":1,"elapsed":60,"values":[2]})", t + 60s);
    // The row alone brings the bench back, without a new state message.
    EXPECT_NE(board.Json(0, t + 60s).find(R"("state":"running")"), std::string::npos);
    // the last will, then a row: the bench is back
    board.Take("lab/b1/state", R"({"state":"gone","why":"killed"})", t + 61s);
    EXPECT_NE(board.Json(0, t + 61s).find(R"("state":"gone","why":"killed")"), std::string::npos);
    board.Take("lab/b1/rows", R"({"i":2,"elapsed":62,"values":[2]})", t + 62s);
    EXPECT_NE(board.Json(0, t + 62s).find(R"("state":"running")"), std::string::npos);
    // a cleared retained state forgets the bench
    EXPECT_TRUE(board.Take("lab/b1/state", "", t + 63s));
    // An empty payload is how MQTT clears a retained message, so it is accepted on the state
    // topic, though an empty row is malformed.
    EXPECT_EQ(board.Benches(), 0u);
}

TEST(BenchBoard, KeepsTheNewestRowsWithinItsBound) {
    BenchBoard board("lab");
    auto t = BoardClock::now();
    // Ten rows more than the board keeps, so rows 0 to 9 have to go.
    const long long total = static_cast<long long>(BOARD_ROWS) + 10;
    for (long long i = 0; i < total; ++i) {
        // The rows go round 30 benches, each numbering its own: i = 61 is row 2 of bench b1.
        ASSERT_TRUE(board.Take("lab/b" + std::to_string(i % 30) + "/rows",
                               "{\"i\":" + std::to_string(i / 30) + ",\"values\":[1]}", t));
    }
    EXPECT_EQ(board.Benches(), 30u);
    // from 0: the oldest row kept is number 10, and a reply holds ROWS_PER_REPLY at most
    std::string json = board.Json(0, t);
    // "next" counts in the board's own numbering across all benches, not by the "i" of a row. The
    // reply starts at 10, the oldest kept, and ends ROWS_PER_REPLY rows later.
    EXPECT_NE(json.find("\"next\":" + std::to_string(10 + ROWS_PER_REPLY)), std::string::npos);
    std::size_t rows = 0;
    // Each row in the reply carries this key once; "benches" does not match, because of the quote
    // right after the word.
    for (std::size_t at = json.find("\"bench\":"); at != std::string::npos; at = json.find("\"bench\":", at + 1)) ++rows;
    EXPECT_EQ(rows, ROWS_PER_REPLY);
    EXPECT_NE(board.Json(total, t).find("\"next\":" + std::to_string(total) + ",\"rows\":[]"), std::string::npos);
}

TEST(BenchBoard, ALongPollWaitsForTheNextRowOnly) {
    BenchBoard board("lab");
    auto t = BoardClock::now();
    board.Take("lab/b1/state", R"({"state":"running"})", t);
    // a state is no row: the wait runs out
    EXPECT_FALSE(board.WaitForRow(0, 20ms));
    // The delay lets the wait below begin first, so that it is woken by the row instead of finding
    // it there.
    std::thread feeder([&] {
        std::this_thread::sleep_for(30ms);
        board.Take("lab/b1/rows", ROW, t);
        board.EndBatch();
    });
    // The ten seconds are only an upper bound: the wait ends when the batch does.
    EXPECT_TRUE(board.WaitForRow(0, 10s));
    // The thread uses board and t by reference and must be over before they are.
    feeder.join();
    EXPECT_TRUE(board.WaitForRow(0, 0ms));
    EXPECT_FALSE(board.WaitForRow(1, 20ms));
    // a row taken is for the long polls once its batch ends, the rows of a batch all at once
    board.Take("lab/b1/rows", ROW, t);
    // The same message twice makes two rows, numbers 1 and 2: the board numbers what it takes and
    // does not compare the "i".
    board.Take("lab/b1/rows", ROW, t);
    EXPECT_FALSE(board.WaitForRow(1, 20ms));
    // Json already shows both rows, hence 3 as next; only the waiting is held back until EndBatch.
    EXPECT_NE(board.Json(1, t).find("\"next\":3"), std::string::npos);
    board.EndBatch();
    EXPECT_TRUE(board.WaitForRow(1, 0ms));
    EXPECT_TRUE(board.WaitForRow(2, 0ms));
    EXPECT_FALSE(board.WaitForRow(3, 20ms));
}

}  // namespace
}  // namespace acq
