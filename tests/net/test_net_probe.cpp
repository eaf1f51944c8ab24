// The look at a network port that tools take, against real servers: ser2net
// in both modes, and python3-serial's RFC 2217 example server, which serves
// one client at a time and takes up to about 3 s to let one go.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/e2e_support.h"
#include "net/loopback_name.h"
#include "net/ser2net_support.h"
#include "net/single_client_support.h"
#include "tools/ports/net_probe.h"

namespace acqdrv::platform {
namespace {

using net::Accepter;
using net::Ser2net;
using net::SingleClientServer;
using Clock = std::chrono::steady_clock;

constexpr DCB LINE_9600_8N1 = {0, 9600, 8, PARITY_NONE, STOP_BITS_1};
constexpr int64_t TIMEOUT_NS = 1000 * NS_PER_MS;
// Room for a loaded machine on top of a bound.
constexpr double SLACK_S = 1.0;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double Seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

// What the system's resolver says of a name it cannot resolve.
std::string ResolverReason(const char* name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The expected text is asked for at run time, since its wording differs between systems. A
    // status of 0 gives an empty string, which then stands for a name that did resolve.
    int status = getaddrinfo(name, "2217", &hints, &found);
    if (found != nullptr) freeaddrinfo(found);
    return status == 0 ? std::string() : gai_strerror(status);
}

// A listening socket of the test's own on 127.0.0.1, to show that no connection was made.
struct Listener {
    // Takes a free port from the kernel and never accepts. The kernel completes connections into
    // the backlog by itself, so even a client that came and went quickly leaves a trace.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Listener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd, 4);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
    bool SomeoneConnected() const {
        // A listening socket polls as readable while a connection waits to be accepted. The
        // timeout of 0 makes this a look, not a wait.
        pollfd watch{fd, POLLIN, 0};
        return poll(&watch, 1, 0) == 1;
    }
};

TEST(NetProbe, NamesAndMalformedUrlsSayWhatTheyAre) {
    Listener listener;
    const std::string p = std::to_string(listener.port);
    struct Row {
        std::string url;
        ProbeFinding finding;
        std::string why;
    };
    const Row rows[] = {
        {"rfc2217://orphy-bench.invalid:2217", ProbeFinding::UnknownHost, "a name no resolver knows"},
        {"rfc2217://[127.0.0.1]:" + p, ProbeFinding::BadName, "brackets hold IPv6 only: no IPv4 connection"},
        {"rfc2217:/127.0.0.1:" + p, ProbeFinding::BadName, "one slash"},
        {"socket://[::ffff:127.0.0.2]:" + p, ProbeFinding::NoServer, "an IPv6 address, refused by the system"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        NetProbeReport report;
        const auto start = Clock::now();
        ProbeNetworkPort(row.url.c_str(), LINE_9600_8N1, TIMEOUT_NS, &report);
        EXPECT_EQ(report.finding, row.finding);
        // With a timeout of 1 s and 1 s of slack, each row has to be done in under 2 s, the name
        // lookup included.
        EXPECT_LT(SecondsSince(start), Seconds(TIMEOUT_NS) + SLACK_S);
        EXPECT_FALSE(listener.SomeoneConnected()) << "no connection was made";
        // Only a failed lookup has a reason from the resolver, and the report has to pass it on
        // word for word.
        if (row.finding == ProbeFinding::UnknownHost) {
            EXPECT_EQ(std::string(report.why), ResolverReason("orphy-bench.invalid"));
            EXPECT_EQ(report.code, COMM_ERR_NOT_OPEN);
        }
    }
}

class NetProbeSer2net : public ::testing::Test {
protected:
    void SetUp() override {
        if (!net::Ser2netInstalled()) GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh installs it)";
    }
};

TEST_F(NetProbeSer2net, ANameOfThisMachineIsLookedAtAsItsAddressIs) {
    const std::string name = net::LoopbackName();
    if (name.empty()) GTEST_SKIP() << "no name but localhost for 127.0.0.1 in /etc/hosts";
    e2e::Simulator sim;
    Ser2net server(sim.path(), {Accepter::Rfc2217});
    ASSERT_TRUE(server.Start());
    NetProbeReport report;
    EXPECT_EQ(ProbeNetworkPort(("rfc2217://" + name + ":" + std::to_string(server.port())).c_str(), LINE_9600_8N1,
                               TIMEOUT_NS, &report),
              0);
    EXPECT_EQ(report.finding, ProbeFinding::Up);
    EXPECT_TRUE(report.binary);
    for (const SettingReport& r : report.settings) EXPECT_EQ(r.state, SettingState::Accepted);
    EXPECT_TRUE(report.released);
    EXPECT_LT(Seconds(report.releaseNs), 0.2) << "ser2net lets go at once";
}

TEST_F(NetProbeSer2net, Rfc2217AtARawServerIsToldAndGetsNoByte) {
    e2e::Simulator sim;
    Ser2net server(sim.path(), {Accepter::Raw});
    ASSERT_TRUE(server.Start());
    NetProbeReport report;
    const auto start = Clock::now();
    // Built by hand because the server's own Url names the raw mode it runs in, and the mismatch
    // is the point of this test.
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(ProbeNetworkPort(url.c_str(), LINE_9600_8N1, TIMEOUT_NS, &report), COMM_ERR_NOT_OPEN);
    EXPECT_EQ(report.finding, ProbeFinding::NotTelnet);
    // The probe may first wait for the server to speak and then for an answer to its hang-up; the
    // bound is the sum of the two.
    EXPECT_LT(SecondsSince(start), Seconds(SERVE_WAIT_NS + HANG_UP_ANSWER_NS) + SLACK_S);
    // A raw server hands every byte it gets to the device, so Telnet negotiation sent on a guess
    // would arrive there as a command.
    EXPECT_EQ(sim.Received(), "") << "no Telnet negotiation, no setting reached the device";
}

class NetProbeSingleClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (!net::SingleClientServerInstalled()) GTEST_SKIP() << "socat or python3-serial is not installed";
        std::string why;
        // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
        // server that did not start.
        ASSERT_TRUE(server_.Start(&why)) << why;
    }
    // Has to stay above server_, which is built from its path. Members are destroyed in reverse
    // order, so the server also goes before the simulator it is attached to.
    e2e::Simulator sim_{{"--value", "6=104"}};
    SingleClientServer server_{sim_.path()};
};

// The library's network line on a port entry of the test's own: one reading.
std::string OneReading(const std::string& url) {
    // Gives the reply with its carriage return, or whatever came within a second, or an empty
    // string when the command was not written in full. The result of NetOpen is not looked at,
    // because the write fails too if the line is not up.
    PortEntry port;
    port.settings = LINE_9600_8N1;
    NetLine line;
    NetOpen(port, line, url.c_str(), NetStart::Now);
    std::string reply;
    if (NetWrite(port, line, "XEA 6\r", 6) == 6) {
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < deadline && reply.find('\r') == std::string::npos) {
            char c = 0;
            if (NetRead(port, line, &c, 1) == 1) {
                reply += c;
            } else {
                // Nothing came or the read failed; either way the loop tries again until the
                // deadline, and the pause keeps it from spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    NetClose(line);
    return reply;
}

TEST_F(NetProbeSingleClient, TheLookWaitsForItsTurnAndLeavesTheServerFree) {
    const std::string url = server_.Url();
    NetProbeReport report;
    // The order of the steps is the test: a look, a reading, a look, a reading. Each one finds the
    // server in the state the one before left it in, so they cannot be split up or swapped.
    EXPECT_EQ(ProbeNetworkPort(url.c_str(), LINE_9600_8N1, TIMEOUT_NS, &report), 0);
    EXPECT_EQ(report.finding, ProbeFinding::Up);
    for (const SettingReport& r : report.settings) EXPECT_EQ(r.state, SettingState::Accepted);
    EXPECT_TRUE(report.released) << "the server closed its end within " << Seconds(RELEASE_WAIT_NS) << " s";

    // the look cost nothing to the client after it: its first reading comes back
    EXPECT_EQ(OneReading(url), "104\r");

    // that client hung up without waiting: the next look waits for its turn, never "no server"
    const auto start = Clock::now();
    EXPECT_EQ(ProbeNetworkPort(url.c_str(), LINE_9600_8N1, TIMEOUT_NS, &report), 0);
    EXPECT_EQ(report.finding, ProbeFinding::Up);
    // The lower bound proves that the server was still occupied when this look began; without it
    // the test could pass without any waiting.
    EXPECT_GT(Seconds(report.servedAfterNs), 0.3) << "it waited while the server let the last client go";
    EXPECT_LT(Seconds(report.servedAfterNs), Seconds(SERVE_WAIT_NS));
    EXPECT_TRUE(report.released);
    // The three stages a look can go through, added up: waiting to be served, the exchange itself,
    // and waiting for the server to close its end.
    EXPECT_LT(SecondsSince(start), Seconds(SERVE_WAIT_NS + TIMEOUT_NS + RELEASE_WAIT_NS) + SLACK_S);
    EXPECT_EQ(OneReading(url), "104\r");
}

TEST_F(NetProbeSingleClient, AServerServingAnotherClientIsBusy) {
    // Waiting for the greeting makes sure that the server is serving this client. A bare connect
    // might only have put it in the queue, and the probe could then be served first.
    const int other = net::ConnectAndWaitForGreeting(server_.port());
    ASSERT_GE(other, 0);
    NetProbeReport report;
    const auto start = Clock::now();
    EXPECT_EQ(ProbeNetworkPort(server_.Url().c_str(), LINE_9600_8N1, TIMEOUT_NS, &report), COMM_ERR_OPEN);
    EXPECT_EQ(report.finding, ProbeFinding::Busy);
    // Busy may be reported only after the full wait, since a server that is just letting its last
    // client go looks the same at first.
    EXPECT_GE(SecondsSince(start), Seconds(SERVE_WAIT_NS)) << "it waited for its turn";
    EXPECT_LT(SecondsSince(start), Seconds(SERVE_WAIT_NS + HANG_UP_ANSWER_NS) + SLACK_S);
    // Held open until the checks are done, as an earlier close would free the server and let the
    // probe through.
    close(other);
}

}  // namespace
}  // namespace acqdrv::platform
