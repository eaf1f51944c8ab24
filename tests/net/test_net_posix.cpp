// The POSIX network line on its own, against a real ser2net bridging the
// simulator: what the server answers to the line settings (and what it
// leaves unanswered), a port held by another host, a server that is not
// there; and the probe a tool runs. The port entry and line are the test's
// own, so that what the backend recorded can be looked at.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "e2e/e2e_support.h"
#include "net/ser2net_support.h"
#include "platform/net/net_line.h"
#include "tools/ports/net_probe.h"

namespace acqdrv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using net::Accepter;
using net::Ser2net;

// How long a test reads the line for something that takes a fraction of it.
constexpr auto PATIENCE = std::chrono::milliseconds(1000);

// Turns a state into a word so that EXPECT_STREQ prints "missing" against "accepted" when a check
// fails, not two enum numbers. The switch has no default, which lets a compiler that warns on
// unhandled enumerators point here when a state is added.
const char* StateName(SettingState s) {
    switch (s) {
        case SettingState::NotSent: return "not sent";
        case SettingState::Pending: return "pending";
        case SettingState::Accepted: return "accepted";
        case SettingState::Refused: return "refused";
        case SettingState::Missing: return "missing";
    }
    return "?";
}

// Owns a port entry together with the line that runs on it. The destructor closes the line, so a
// test that leaves early through an ASSERT still lets go of the server. Tests that call NetClose
// themselves have it called a second time here, so NetClose must accept a line that is already
// closed.
struct Line {
    PortEntry port;
    NetLine line;
    ~Line() { NetClose(line); }
    int16_t Open(const std::string& url) {
        port.settings = OPEN_SETTINGS;
        return NetOpen(port, line, url.c_str(), NetStart::Now);
    }
    // Reads until a carriage return or PATIENCE; keeps the last error.
    std::string ReadLine(int16_t* error = nullptr) {
        std::string got;
        auto deadline = Clock::now() + PATIENCE;
        // An error does not end the loop: NetRead is called again until the deadline, which gives
        // a line that is down its chances to reopen. The carriage return is kept in the result, so
        // a reply compares as "104\r".
        while (Clock::now() < deadline && got.find('\r') == std::string::npos) {
            char c = 0;
            int16_t n = NetRead(port, line, &c, 1);
            if (n > 0) got += c;
            // Left untouched when no read fails, so the caller sets it to 0 beforehand.
            if (n < 0 && error != nullptr) *error = n;
        }
        return got;
    }
    // Keeps the line serviced for ms.
    void ReadFor(int ms) {
        // Whatever data comes in is thrown away, so this belongs after the reply has been read.
        // The reads are made for their side effects: taking in the server's answers, or trying a
        // lost connection again.
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        char c = 0;
        while (Clock::now() < deadline) NetRead(port, line, &c, 1);
    }
};

class NetPosixTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!net::Ser2netInstalled()) GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh installs it)";
    }
};

// Each row opens its own connection, sends the settings, takes one reading to show that the line
// works, and then asks the codec what became of each setting.
TEST_F(NetPosixTest, Ser2netAnswersTheSettingsItRuns) {
    e2e::Simulator sim({"--value", "6=104"});
    Ser2net server(sim.path(), {Accepter::Rfc2217});
    ASSERT_TRUE(server.Start());
    struct Row {
        const char* why;
        DCB dcb;
        SettingState stopSize;
    };
    const Row rows[] = {
        {"9600 8N1: all five answered as sent", {0, 9600, 8, PARITY_NONE, STOP_BITS_1}, SettingState::Accepted},
        {"1.5 stop bits: ser2net leaves it unanswered, the line goes on", {0, 9600, 8, PARITY_NONE, STOP_BITS_1_5},
         SettingState::Missing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Line l;
        ASSERT_EQ(l.Open(server.Url()), 0);
        // The result says nothing of the server's answers: it is 0 as well for the row whose stop
        // size is never answered. Report below tells the two apart.
        EXPECT_EQ(NetSetState(l.port, l.line, row.dcb), 0);
        ASSERT_EQ(NetWrite(l.port, l.line, "XEA 6\r", 6), 6);
        EXPECT_EQ(l.ReadLine(), "104\r");
        // Reads on past the whole answer wait, converted from nanoseconds to milliseconds, so that
        // answers arriving after the reply are still taken in.
        l.ReadFor(static_cast<int>(ACK_WAIT_NS / NS_PER_MS) + 50);
        // Report is given the time to judge by. This is the moment the answer wait runs out,
        // counted from the sending of the settings, at which an unanswered setting is expected to
        // be missing and no longer pending.
        const int64_t later = l.line.codec.settingsSentNs + ACK_WAIT_NS;
        for (std::size_t i = 0; i < LINE_SETTING_COUNT; ++i) {
            const auto setting = static_cast<LineSetting>(i);
            SettingReport r = l.line.codec.Report(setting, later);
            // Only the stop size differs between the rows. The other four must be accepted in
            // both, so one unanswered setting may not spoil the rest.
            SettingState expected = setting == LineSetting::StopSize ? row.stopSize : SettingState::Accepted;
            EXPECT_STREQ(StateName(r.state), StateName(expected)) << "setting " << i;
        }
        // Closed here and not left to the destructor, because the pause below has to come after
        // the hang-up and before the next row connects.
        NetClose(l.line);
        // ser2net takes the next client only once it has seen this one go
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST_F(NetPosixTest, APortHeldByAnotherHostIsHeld) {
    for (Accepter accepter : {Accepter::Rfc2217, Accepter::Raw}) {
        SCOPED_TRACE(accepter == Accepter::Rfc2217 ? "rfc2217" : "raw");
        e2e::Simulator sim;
        Ser2net server(sim.path(), {accepter});
        ASSERT_TRUE(server.Start());
        // A bare socket plays the other host, so that the port is held without any help from the
        // code under test.
        int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // connect returns once the kernel has completed the connection, which may be before
        // ser2net has accepted it. The pause lets the server give the port to this client first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        Line l;
        EXPECT_EQ(l.Open(server.Url()), 0) << "the connect itself succeeds";
        // Since the connect succeeded, the refusal can only be learned from what the server sends.
        // The write is where it becomes an error, and downCode keeps it.
        EXPECT_EQ(NetWrite(l.port, l.line, "XEA 1\r", 6), COMM_ERR_OPEN);
        EXPECT_EQ(l.port.downCode, COMM_ERR_OPEN);
        int16_t error = 0;
        EXPECT_EQ(l.ReadLine(&error), "") << "the server's text is no data";
        EXPECT_EQ(error, COMM_ERR_OPEN) << "tried again, still held";
        // Neither the failed write nor the later tries may let a byte through to the device, which
        // is serving the other host.
        EXPECT_EQ(e2e::Hex(sim.Received()), "");
        close(other);
    }
}

TEST_F(NetPosixTest, NoServerThere) {
    e2e::Simulator sim;
    // Start is never called, so the URL names a port on which this server does not listen.
    Ser2net server(sim.path(), {Accepter::Raw});
    Line l;
    EXPECT_EQ(l.Open(server.Url()), COMM_ERR_NOT_OPEN) << "loopback refuses at once";
    EXPECT_EQ(NetWrite(l.port, l.line, "X", 1), COMM_ERR_NOT_OPEN);
    Line bad;
    EXPECT_EQ(bad.Open("socket://127.0.0.1:0"), COMM_ERR_NOT_OPEN) << "a name that cannot be read";
}

// A server that accepts every connection and hangs up at once, counting them.
class HangingUpServer {
public:
    // The port is left at 0 for the kernel to pick a free one, and getsockname reads it back. The
    // thread starts last, when fd_ and port_ are both set.
    HangingUpServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int client = accept(fd_, nullptr, nullptr);
                // A failing accept is the way out of the loop; the destructor brings it about.
                if (client < 0) return;
                ++accepted_;
                close(client);
            }
        });
    }
    ~HangingUpServer() {
        // On Linux, closing a listening socket does not wake a thread blocked in accept, but
        // shutting it down does. Without this call the join below could wait for ever.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string Url() const { return "socket://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_; }

private:
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the server's thread counts while the test's thread reads.
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST_F(NetPosixTest, AServerThatHangsUpAtOnceIsTriedEveryIntervalAtMost) {
    HangingUpServer server;
    Line l;
    // the hang-up may come before the open is done: either way the port is down
    l.Open(server.Url());
    // a second of reads, as a reply read makes them
    auto start = Clock::now();
    l.ReadFor(1000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // One connection for the open, one for each full interval that passed, and one to spare for a
    // try on the boundary. With an interval of 250 ms, for example, 1.0 s would allow 1 + 4 + 1 =
    // 6. The measured time is used because a loaded machine may stretch the second.
    const int allowed = 1 + static_cast<int>(seconds * 1e9 / REOPEN_INTERVAL_NS) + 1;
    // The lower bound matters too: a line that never tried again would pass the upper one.
    EXPECT_GE(server.accepted(), 3) << "tried again while it is down";
    EXPECT_LE(server.accepted(), allowed) << "no faster than the reopen interval";
}

TEST_F(NetPosixTest, ANameIsResolvedInTheBackground) {
    // the resolver's own path, with a name every system knows
    NameLookup* lookup = StartLookup("localhost", 2217);
    ASSERT_NE(lookup, nullptr);
    NetAddress address;
    LookupState state = LookupState::Busy;
    auto deadline = Clock::now() + PATIENCE;
    while (state == LookupState::Busy && Clock::now() < deadline) {
        // Returns Busy while the resolver is still at work, so the loop polls and sleeps 1 ms
        // between looks. After any other state the lookup is not touched again.
        state = CheckLookup(lookup, &address);
        if (state == LookupState::Busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(state, LookupState::Found);
    EXPECT_GT(address.length, 0u);
    // Gives up a lookup straight after starting it, most likely while it still runs. Names under
    // .invalid are reserved and never resolve.
    AbandonLookup(StartLookup("orphy-bench.invalid", 2217));

    // a port named by a host name: /etc/hosts may give one more for 127.0.0.1
    std::string name;
    FILE* hosts = std::fopen("/etc/hosts", "r");
    char line[256];
    while (hosts != nullptr && name.empty() && std::fgets(line, sizeof line, hosts) != nullptr) {
        char address4[64] = {}, host[128] = {};
        if (std::sscanf(line, "%63s %127s", address4, host) == 2 && std::strcmp(address4, "127.0.0.1") == 0 &&
            std::strcmp(host, "localhost") != 0) {
            name = host;
        }
    }
    if (hosts != nullptr) std::fclose(hosts);
    if (name.empty()) GTEST_SKIP() << "no name but localhost for 127.0.0.1 in /etc/hosts";
    e2e::Simulator sim({"--value", "6=104"});
    Ser2net server(sim.path(), {Accepter::Raw});
    ASSERT_TRUE(server.Start());
    Line l;
    EXPECT_EQ(l.Open("socket://" + name + ":" + std::to_string(server.port())), COMM_ERR_NOT_OPEN)
        << "not resolved yet: this try fails, the port counts as unplugged";
    // Starts as a failure so that the loop runs at least once. Each write is also a new try at
    // opening the port, and the loop stops at the first that takes all 6 bytes, so the command is
    // not sent again after that.
    int16_t written = COMM_ERR_NOT_OPEN;
    deadline = Clock::now() + PATIENCE;
    while (written != 6 && Clock::now() < deadline) {
        written = NetWrite(l.port, l.line, "XEA 6\r", 6);
        if (written != 6) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(written, 6) << name << " resolved and connected";
    EXPECT_EQ(l.ReadLine(), "104\r");
}

TEST_F(NetPosixTest, ProbeSaysWhatAToolShows) {
    constexpr DCB LINE_9600_8N1 = {0, 9600, 8, PARITY_NONE, STOP_BITS_1};
    constexpr DCB LINE_ONE_AND_A_HALF = {0, 9600, 8, PARITY_NONE, STOP_BITS_1_5};
    constexpr int64_t TIMEOUT_NS = 1000 * NS_PER_MS;
    e2e::Simulator sim;
    Ser2net telnet(sim.path(), {Accepter::Rfc2217});
    ASSERT_TRUE(telnet.Start());

    NetProbeReport report;
    EXPECT_EQ(ProbeNetworkPort(telnet.Url().c_str(), LINE_9600_8N1, TIMEOUT_NS, &report), 0);
    EXPECT_EQ(report.kind, NetKind::Rfc2217);
    EXPECT_TRUE(report.binary);
    for (const SettingReport& r : report.settings) EXPECT_STREQ(StateName(r.state), "accepted");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto start = Clock::now();
    EXPECT_EQ(ProbeNetworkPort(telnet.Url().c_str(), LINE_ONE_AND_A_HALF, TIMEOUT_NS, &report), 0);
    // An unanswered setting does not fail the probe: it returns 0 and the report names the
    // setting.
    EXPECT_STREQ(StateName(report.settings[static_cast<int>(LineSetting::StopSize)].state), "missing");
    EXPECT_STREQ(StateName(report.settings[static_cast<int>(LineSetting::BaudRate)].state), "accepted");
    // The timeout is 1 s, so this leaves 0.2 s for everything else.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.2) << "bounded by the answer wait";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Line holder;
    ASSERT_EQ(holder.Open(telnet.Url()), 0);
    // An open can succeed on a port that is held, so it is the completed write that proves this
    // line has the port before the probe tries it.
    ASSERT_EQ(NetWrite(holder.port, holder.line, "XSBIT 1\r", 8), 8);
    EXPECT_EQ(ProbeNetworkPort(telnet.Url().c_str(), LINE_9600_8N1, TIMEOUT_NS, &report), COMM_ERR_OPEN);
    EXPECT_STREQ(report.heard, "Port already in use");
    NetClose(holder.line);

    Ser2net absent(sim.path(), {Accepter::Raw});
    EXPECT_EQ(ProbeNetworkPort(absent.Url().c_str(), LINE_9600_8N1, TIMEOUT_NS, &report), COMM_ERR_NOT_OPEN);
    // The kind is reported although nothing could be reached, so a tool can still say how the port
    // was named.
    EXPECT_EQ(report.kind, NetKind::Raw);
    EXPECT_EQ(ProbeNetworkPort("/dev/ttyS0", LINE_9600_8N1, TIMEOUT_NS, &report), COMM_ERR_NOT_OPEN);
}

}  // namespace
}  // namespace acqdrv::platform
