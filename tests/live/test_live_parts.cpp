// The live view's own pieces: the --serve address, the page's language, the
// JSON texts and the file of rows. The examples in their headers are read
// from the headers themselves, so that the comments cannot rot.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "errors.h"
#include "live_json.h"
#include "page_language.h"
#include "page_routes.h"
#include "row_store.h"
#include "serve_address.h"

namespace acq {
namespace {

// The example lines of a header, "//   Call(args) -> result", as the
// captures of LINE: [0] the whole match, then each group.
std::vector<std::vector<std::string>> ExampleLines(const std::string& header, const std::regex& line) {
    // ACQ_LIVE_SOURCE_DIR is a string set by the build, so the header is read from the source tree
    // whatever folder the test runs in.
    std::ifstream in(std::string(ACQ_LIVE_SOURCE_DIR) + "/" + header);
    // An EXPECT, because gtest's fatal assertions need a function that returns void. A header that
    // does not open gives an empty list, and the caller's ASSERT_GE on its size then ends the
    // test.
    EXPECT_TRUE(in.good()) << header;
    std::vector<std::vector<std::string>> found;
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        // A search, not a full match: the comment marks before an example and the words after it
        // do not matter, and lines without one are passed over.
        if (!std::regex_search(text, match, line)) continue;
        // The captures point into text, which the next getline overwrites; building strings from
        // them here makes copies that last.
        found.emplace_back(match.begin(), match.end());
    }
    return found;
}

// One string for both outcomes, so that a refusal and an address are compared the same way. The
// host carries no brackets here: "[::]:0" parses to host "::" and port 0 and is shown as ":::0".
std::string Shown(const std::optional<ServeAddress>& address) {
    return address ? address->host + ":" + std::to_string(address->port) : "nullopt";
}

TEST(LiveServeAddress, HeaderExamples) {
    // Group 1 is the argument between the quotes, group 2 the result up to the next blank. The
    // header must therefore write its results just as Shown does, "host:port" or "nullopt".
    auto parse = ExampleLines("serve_address.h", std::regex(R"re(ParseServeAddress\("([^"]*)"\)\s+-> (\S+))re"));
    // Without a least count, a header whose examples were reworded past the pattern would give an
    // empty list, and the loop below would pass having checked nothing.
    ASSERT_GE(parse.size(), 7u);
    for (const auto& m : parse) {
        SCOPED_TRACE(m[0]);
        EXPECT_EQ(Shown(ParseServeAddress(m[1])), m[2]);
    }
    auto loopback = ExampleLines("serve_address.h", std::regex(R"re(IsLoopbackHost\("([^"]*)"\) -> (true|false))re"));
    ASSERT_GE(loopback.size(), 3u);
    for (const auto& m : loopback) {
        SCOPED_TRACE(m[0]);
        // The pattern lets through only "true" or "false", so comparing with "true" gives the
        // expected bool.
        EXPECT_EQ(IsLoopbackHost(m[1]), m[2] == "true");
    }
}

TEST(LivePageRoutes, HostHeaderExamples) {
    auto lines = ExampleLines("page_routes.h", std::regex(R"re(LoopbackHostHeader\("([^"]*)"\) -> (true|false))re"));
    ASSERT_GE(lines.size(), 5u);
    for (const auto& m : lines) {
        SCOPED_TRACE(m[0]);
        EXPECT_EQ(LoopbackHostHeader(m[1]), m[2] == "true");
    }
}

TEST(LiveServeAddress, TheEdgesOfAnAddress) {
    struct Row {
        const char* text;
        const char* shown;
        const char* why;
    };
    const Row rows[] = {
        {"65535", "127.0.0.1:65535", "the last port"},
        {"", "nullopt", "nothing at all"},
        {":8080", "nullopt", "a colon with no host"},
        {"-1", "nullopt", "a sign is no port"},
        {"08080", "nullopt", "a leading zero, which some read as octal"},
        {"123456", "nullopt", "more digits than a port has"},
        {"8080 ", "nullopt", "a trailing blank"},
        {"[::1]", "nullopt", "a bracketed host with no port"},
        {"[::1]8080", "nullopt", "no colon after the bracket"},
        {"[example]:80", "nullopt", "brackets hold an IPv6 address only"},
        {"[::]:0", ":::0", "every IPv6 interface, a free port"},
        {"lab-pc.local:80", "lab-pc.local:80", "a host name is the user's to give"},
        {"a:b:80", "nullopt", "an IPv6 address without brackets"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(Shown(ParseServeAddress(row.text)), row.shown) << row.text;
    }
    // The host comes without brackets, as the parser leaves it; ServeUrl puts them back around an
    // IPv6 address, whose own colons would otherwise run into the port's.
    EXPECT_EQ(ServeUrl("::1", 80), "http://[::1]:80/");
    EXPECT_EQ(ServeUrl("127.0.0.1", 8080), "http://127.0.0.1:8080/");
}

TEST(LivePageLanguage, HeaderExamplesAndRudeHeaders) {
    auto lines = ExampleLines("page_language.h", std::regex(R"re(PageLanguage\("([^"]*)"\)\s+-> "(\w+)")re"));
    ASSERT_GE(lines.size(), 5u);
    for (const auto& m : lines) {
        SCOPED_TRACE(m[0]);
        // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(PageLanguage(m[1]), m[2].c_str());
    }
    struct Row {
        const char* header;
        const char* language;
        const char* why;
    };
    // In "fry,en;q=0.1" a test of the first two letters alone would find French at full weight,
    // yet English must win with 0.1. In "fr;q=abc,en;q=0.2" the unreadable weight leaves French
    // below 0.2.
    const Row rows[] = {
        {"FR-be", "fr", "tags are not case-sensitive"},
        {"fry,en;q=0.1", "en", "Frisian is not French"},
        {"fr;q=abc,en;q=0.2", "en", "a weight that is no number counts for nothing"},
        {";;,,fr", "fr", "empty entries"},
        {"*", "en", "any language: the default"},
        {"en;q=0.5, fr;q=0.5", "en", "a tie goes to the first"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_STREQ(PageLanguage(row.header), row.language);
    }
}

TEST(LiveJson, HeaderExamples) {
    std::string row;
    // The last braces are empty volts: nothing was converted, so the JSON repeats the values as
    // the volts, the missing one as null in both lists.
    AppendRowJson(row, {3, "2026-12-26T10:00:00.000+01:00", 1.5, {2.5, std::nullopt}, {}});
    EXPECT_EQ(row, R"j({"i":3,"time":"2026-12-26T10:00:00.000+01:00","elapsed":1.500,"values":[2.5,null],"volts":[2.5,null]})j");
    // a converted channel: its value in the sensor's unit, its volts beside it, one outside the table
    std::string converted;
    AppendRowJson(converted, {4, "T", 2, {30, std::nullopt}, {2.5, 4.9}});
    EXPECT_EQ(converted, R"j({"i":4,"time":"T","elapsed":2.000,"values":[30,null],"volts":[2.5,4.9]})j");
    EXPECT_EQ(NoteJson({4, 2.25, "pH 7"}), R"j({"row":4,"elapsed":2.250,"text":"pH 7"})j");
    EXPECT_EQ(StateJson(RunState::DeviceNotAnswering, "no reply since 10:42:07"),
              R"j({"state":"not answering","why":"no reply since 10:42:07"})j");
}

TEST(LiveJson, TheRunBeforeAndAfterItStarts) {
    // No info is set, so the JSON has neither module, port nor start, and still carries every list
    // and count, empty or zero.
    RunSnapshot before;
    EXPECT_EQ(RunJson(before), R"j({"state":"starting","why":"","channels":[],"rows":0,"missing":0,"lost":0,"notes":[]})j");

    // The name's literal is cut in two after \xA9 because a hex escape takes every hex digit that
    // follows, and the "e" of "binaire"'s neighbour would be one.
    RunInfo info{"ACQDRV2", "COM2 (/dev/pts/3)", "2026-12-26T10:00:00.000+01:00", 1798275600.25, 0.5,
                 {{"a4", "Voie 4 (V)", "V", 0, 0.1, false}, {"b2", "Entr\xC3\xA9" "e binaire 2", "", 0, 1, true}}};
    std::vector<RunNote> notes{{2, 1.0, "quote \" and line\n"}};
    RunSnapshot s;
    // The snapshot holds pointers only, so info and notes must live until RunJson has returned.
    s.info = &info;
    s.started = true;
    s.state = RunState::Done;
    s.rows = 7;
    s.missing = 1;
    s.notes = &notes;
    // The decimals are not in RunInfo: RunJson derives them, here 6 for the channel from 0 to 0.1
    // and 0 for the binary one. Within the raw literals a backslash is a real character, so the
    // note's quote and line end are expected in escaped form.
    EXPECT_EQ(RunJson(s),
              R"j({"module":"ACQDRV2","port":"COM2 (/dev/pts/3)","start":"2026-12-26T10:00:00.000+01:00",)j"
              R"j("start_unix":1798275600.250,"interval":0.5,"state":"done","why":"","channels":[)j"
              R"j({"id":"a4","name":"Voie 4 (V)","unit":"V","low":0,"high":0.1,"binary":false,"decimals":6},)j"
              R"j({"id":"b2","name":"Entrée binaire 2","unit":"","low":0,"high":1,"binary":true,"decimals":0}],)j"
              R"j("rows":7,"missing":1,"lost":0,"notes":[{"row":2,"elapsed":1.000,"text":"quote \" and line\n"}]})j");
}

// ---- the file of rows ------------------------------------------------------

RunRow Row(long long index, std::vector<std::optional<double>> values) {
    // The seconds digit is the index modulo ten: row 12 has the time 10:00:02 and 6.0 s elapsed.
    // Times repeat every ten rows, but the index and the elapsed time do not.
    return {index, "2026-12-26T10:00:0" + std::to_string(index % 10) + ".000+01:00", 0.5 * static_cast<double>(index),
            std::move(values), {}};
}

TEST(LiveRowStore, EveryValueReadsBackAsTheSameDouble) {
    RowStore store(MOST_STORED_CHANNELS);
    // A fixed seed gives the same bits in each run, so a failure can be repeated.
    std::mt19937_64 random(20261226);
    std::vector<RunRow> rows;
    for (long long i = 0; i < 500; ++i) {
        std::vector<std::optional<double>> values;
        for (std::size_t c = 0; c < MOST_STORED_CHANNELS; ++c) {
            // Raw bits rather than round decimals: infinities, negative zero and the smallest
            // doubles can all come up. memcpy turns them into a double without breaking the
            // aliasing rules.
            std::uint64_t bits = random();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            // a failed reading now and then; a NaN pattern is never a reading
            if (c == i % MOST_STORED_CHANNELS || std::isnan(value)) values.emplace_back(std::nullopt);
            else values.emplace_back(value);
        }
        // values is copied, not moved, because the volts are made from it just below.
        rows.push_back(Row(i, values));
        // the volts before a conversion, other doubles than the values
        rows.back().volts.assign(values.rbegin(), values.rend());
    }
    // written out of order, as a lost row leaves a hole and its neighbours go on
    for (long long i = 499; i >= 0; --i) ASSERT_TRUE(store.Put(rows[i]));
    RunRow back;
    back.values.assign(3, 1.0);  // leftovers of a wider row must go
    for (const RunRow& row : rows) {
        ASSERT_TRUE(store.Get(row.index, back));
        EXPECT_EQ(back.index, row.index);
        EXPECT_EQ(back.timeIso, row.timeIso);
        EXPECT_EQ(back.elapsed, row.elapsed);
        ASSERT_EQ(back.values.size(), row.values.size());
        for (std::size_t c = 0; c < row.values.size(); ++c) {
            // Checked before the dereference below, which is undefined on an empty optional.
            ASSERT_EQ(back.values[c].has_value(), row.values[c].has_value()) << row.index << " " << c;
            if (row.values[c]) {
                // The bytes are compared because == would take -0.0 for 0.0.
                EXPECT_EQ(std::memcmp(&*back.values[c], &*row.values[c], sizeof(double)), 0);
            }
            ASSERT_EQ(back.volts[c].has_value(), row.volts[c].has_value()) << row.index << " " << c;
            if (row.volts[c]) {
                EXPECT_EQ(std::memcmp(&*back.volts[c], &*row.volts[c], sizeof(double)), 0);
            }
        }
    }
    EXPECT_FALSE(store.Get(500, back)) << "past the last row";
    EXPECT_FALSE(store.Get(-1, back));
}

TEST(LiveRowStore, AHoleReadsAsNoRowAndALongTimeIsCut) {
    RowStore store(2);
    RunRow far = Row(9, {1.0, 2.0});
    far.timeIso = std::string(60, '9');
    ASSERT_TRUE(store.Put(far));
    RunRow back;
    // Row 4 lies below the highest row written, 9, so Get succeeds. Its return value alone does
    // not tell a hole from a row: the caller has to look at the time.
    ASSERT_TRUE(store.Get(4, back));
    EXPECT_TRUE(back.timeIso.empty()) << "a row never written has no time: the view skips it";
    ASSERT_TRUE(store.Get(9, back));
    // Sixty characters went in and the first 39 come back; the row is shortened, not refused.
    EXPECT_EQ(back.timeIso, std::string(39, '9'));
}

TEST(LiveRowStore, NoFolderForTheFileIsAFailureThatSaysWhere) {
    const char* old = std::getenv("TMPDIR");
    // Copied at once, since the setenv below may invalidate the pointer that getenv gave.
    std::string saved = old != nullptr ? old : "";
    setenv("TMPDIR", "/nonexistent/acq-live-test", 1);
    try {
        RowStore store(2);
        ADD_FAILURE() << "a file was made where no folder is";
    } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/acq-live-test"), std::string::npos) << e.what();
    }
    // Put back for the rest of this process, where other tests make stores too. A variable that
    // was not set is removed, as an empty one is not the same thing.
    if (old != nullptr) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    // Comes after TMPDIR is restored, so that the count of channels is what makes the constructor
    // throw.
    EXPECT_THROW(RowStore(MOST_STORED_CHANNELS + 1), Failure);
}

// A full disk, as the kernel gives it to a process over its file size limit:
// the write fails with EFBIG, the store says so, and what it held stays.
TEST(LiveRowStore, AFileThatCannotGrowRefusesTheRowAndKeepsTheOthers) {
    // The limit is set in a child because it holds for a whole process, and a lowered hard limit
    // cannot be raised again without privilege.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal kills the process; ignored, it lets the write return its error.
        signal(SIGXFSZ, SIG_IGN);
        RowStore store(2);
        RunRow back;
        bool early = store.Put(Row(0, {1.0, std::nullopt}));
        // Row 0 is already in the file. Row 100000 would lie far beyond 4096 bytes even at one
        // byte a row.
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        bool late = store.Put(Row(100000, {3.0, 4.0}));
        bool kept = store.Get(0, back) && back.values[0] == 1.0 && !back.values[1];
        // The exit status is the child's only word to the parent, which never sees assertions made
        // here. _exit also skips the exit handlers and buffered output inherited from the parent.
        _exit(early && !late && kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace acq
