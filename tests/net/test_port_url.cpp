// Network port names of the port map, every example of the header and the
// forms that must not pass.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/net/port_url.h"

namespace acqdrv::platform {
namespace {

// One row of the table that the Python package's tests read too.
struct UrlCase {
    // The members are not in column order: a row of the file has the port as its fifth field and
    // the reason as its sixth, so why is filled from fields[5].
    std::string text, form, kind, host, why;
    unsigned port = 0;
};

// A file that cannot be opened gives no rows and no error here; the row count checked in the Table
// test catches that. A malformed row is reported and skipped, so the rows after it are still
// tested.
std::vector<UrlCase> ReadUrlCases() {
    std::vector<UrlCase> rows;
    std::ifstream in(PORT_URL_CASES);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::size_t from = 0;
        // Each field ends at a tab, and what follows the last tab is added after the loop. A row
        // ending in a tab therefore still has its last field, an empty one.
        for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
            fields.push_back(line.substr(from, tab - from));
        }
        fields.push_back(line.substr(from));
        if (fields.size() != 6) {
            ADD_FAILURE() << "a row of " << fields.size() << " fields: " << line;
            continue;
        }
        rows.push_back({fields[0], fields[1], fields[2], fields[3], fields[5],
                        fields[4].empty() ? 0u : static_cast<unsigned>(std::stoul(fields[4]))});
    }
    return rows;
}

TEST(PortUrl, Table) {
    const std::vector<UrlCase> rows = ReadUrlCases();
    ASSERT_GE(rows.size(), 30u) << PORT_URL_CASES;
    for (const UrlCase& row : rows) {
        SCOPED_TRACE(row.why + ": " + row.text);
        PortUrl url;
        const bool parsed = ParsePortUrl(row.text.c_str(), &url);
        EXPECT_EQ(parsed, row.form == "port");
        // A "bad" row is a name meant for the network that does not parse, so the two functions
        // must differ on it. On rows of other forms they agree.
        EXPECT_EQ(MeantAsNetworkName(row.text.c_str()), row.form == "port" || row.form == "bad");
        if (row.form != "port") {
            EXPECT_EQ(url.kind, NetKind::None);
            continue;
        }
        EXPECT_EQ(url.kind, row.kind == "rfc2217" ? NetKind::Rfc2217 : NetKind::Raw);
        EXPECT_EQ(std::string(url.host), row.host);
        EXPECT_EQ(url.port, row.port);
    }
}

TEST(PortUrl, SchemeAloneMakesANetworkName) {
    EXPECT_TRUE(IsNetworkName("rfc2217://"));
    EXPECT_TRUE(IsNetworkName("Socket://x"));
    EXPECT_FALSE(IsNetworkName("/dev/ttyS0"));
    EXPECT_FALSE(IsNetworkName("socket:/x"));
    EXPECT_FALSE(IsNetworkName(nullptr));
}

TEST(PortUrl, AHostOfTheLongestLength) {
    // The limit is inclusive: HOST_CAPACITY characters parse and come back whole, one more is
    // rejected rather than cut.
    const std::string longest(HOST_CAPACITY, 'a');
    PortUrl url;
    EXPECT_TRUE(ParsePortUrl(("socket://" + longest + ":1").c_str(), &url));
    EXPECT_EQ(std::string(url.host), longest);
    EXPECT_FALSE(ParsePortUrl(("socket://" + longest + "a:1").c_str(), &url));
}

}  // namespace
}  // namespace acqdrv::platform
