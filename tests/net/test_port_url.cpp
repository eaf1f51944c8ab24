// Network port names of the port map, every example of the header and the
// forms that must not pass.
#include <gtest/gtest.h>

#include <string>

#include "platform/port_url.h"

namespace acqdrv::platform {
namespace {

struct UrlCase {
    const char* why;
    const char* text;
    bool ok;
    NetKind kind;
    const char* host;
    uint16_t port;
};

const UrlCase URL_CASES[] = {
    {"telnet with com port control", "rfc2217://127.0.0.1:2217", true, NetKind::Rfc2217, "127.0.0.1", 2217},
    {"raw, a name and a trailing slash", "socket://bench4.lab:3001/", true, NetKind::Raw, "bench4.lab", 3001},
    {"IPv6 in brackets, scheme in capitals", "RFC2217://[::1]:2217", true, NetKind::Rfc2217, "::1", 2217},
    {"the highest port", "socket://localhost:65535", true, NetKind::Raw, "localhost", 65535},
    {"no port", "socket://host", false, NetKind::None, "", 0},
    {"port 0", "socket://host:0", false, NetKind::None, "", 0},
    {"port above 65535", "socket://host:65536", false, NetKind::None, "", 0},
    {"port with six digits", "socket://host:000080", false, NetKind::None, "", 0},
    {"no host", "socket://:2217", false, NetKind::None, "", 0},
    {"an unclosed bracket", "rfc2217://[::1:2217", false, NetKind::None, "", 0},
    {"something after the port", "rfc2217://h:2217?timeout=1", false, NetKind::None, "", 0},
    {"a path behind the slash", "rfc2217://h:2217/x", false, NetKind::None, "", 0},
    {"a user part", "socket://me@h:2217", false, NetKind::None, "", 0},
    {"a device path", "/dev/ttyUSB0", false, NetKind::None, "", 0},
    {"another scheme", "telnet://h:23", false, NetKind::None, "", 0},
};

TEST(PortUrl, Table) {
    for (const UrlCase& row : URL_CASES) {
        SCOPED_TRACE(row.why);
        PortUrl url;
        EXPECT_EQ(ParsePortUrl(row.text, &url), row.ok);
        EXPECT_EQ(url.kind, row.kind);
        if (row.ok) {
            EXPECT_STREQ(url.host, row.host);
            EXPECT_EQ(url.port, row.port);
        }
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
    const std::string longest(HOST_CAPACITY, 'a');
    PortUrl url;
    EXPECT_TRUE(ParsePortUrl(("socket://" + longest + ":1").c_str(), &url));
    EXPECT_EQ(std::string(url.host), longest);
    EXPECT_FALSE(ParsePortUrl(("socket://" + longest + "a:1").c_str(), &url));
}

}  // namespace
}  // namespace acqdrv::platform
