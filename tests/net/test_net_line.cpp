// The network line's read and flush over a scripted server: whatever mix of
// Telnet control bytes and data the socket holds, reading until a read gives
// nothing (as the drain before each command does) or flushing leaves nothing
// of it behind. Control runs longer than any buffer of the line stand in
// front of stale lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_socket.h"
#include "platform/net/net_line.h"

namespace acqdrv::platform {
namespace {

using fake_socket::TheServer;

constexpr char IAC = '\xFF';

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string NOP = {IAC, '\xF1'};

// A line that is up and has sent its first command, so that what comes is data.
struct UpLine {
    PortEntry port;
    NetLine line;
    explicit UpLine(const char* url) {
        fake_socket::Reset();
        port.settings = OPEN_SETTINGS;
        EXPECT_EQ(NetOpen(port, line, url, NetStart::Now), 0);
        EXPECT_EQ(NetWrite(port, line, "XEA 1\r", 6), 6);
        EXPECT_EQ(line.state, NetLine::State::Up);
    }
    ~UpLine() { NetClose(line); }
    // Reads a byte at a time until a read gives nothing, as the drain does.
    // Returns the data read.
    std::string Drain() {
        std::string got;
        for (int reads = 0; reads < 100000; ++reads) {
            char c = 0;
            int16_t n = NetRead(port, line, &c, 1);
            if (n <= 0) {
                EXPECT_EQ(n, 0) << "the line stays up";
                return got;
            }
            got += c;
        }
        ADD_FAILURE() << "the drain never ends";
        return got;
    }
    std::string ReadAll() {
        std::string got;
        char c = 0;
        while (NetRead(port, line, &c, 1) == 1) got += c;
        return got;
    }
};

struct Row {
    const char* why;
    const char* url;
    std::string waiting;    // what the server sent before the drain began
    std::size_t readPiece;  // the most one socket read gives (0: all asked for)
};

std::vector<Row> Rows() {
    const char* telnet = "rfc2217://127.0.0.1:2217";
    std::string storm;
    for (int i = 0; i < 3000; ++i) storm += std::string{IAC, '\xFD', static_cast<char>(100 + i % 100)};
    std::string signature = {IAC, '\xFA', 44, 0};
    signature += Repeat("ser2net v9 ", 1000) + std::string{IAC, '\xF0'};
    return {
        {"3000 NOPs (6000 bytes, six reads of control only) before a stale line", telnet,
         Repeat(NOP, 3000) + "201\r", 0},
        {"a 1024-byte read ends between IAC and NOP", telnet,
         std::string{IAC, '\xFB', 3} + Repeat(NOP, 1000) + "201\r", 0},
        {"a subnegotiation of 11000 bytes (a server's signature)", telnet, signature + "201\r", 0},
        {"an option storm: 3000 requests for options the line refuses", telnet, storm + "201\r", 0},
        {"the socket gives 7 bytes a read", telnet, Repeat(NOP, 3000) + "201\r", 7},
        {"stale data between two control runs", telnet, Repeat(NOP, 2000) + "2" + Repeat(NOP, 2000) + "01\r", 0},
        {"a doubled 0xFF behind the control", telnet, Repeat(NOP, 1500) + std::string{IAC, IAC} + "\r", 0},
        {"a raw line: 5000 stale data bytes", "socket://127.0.0.1:2217", Repeat("201\r", 1250), 0},
    };
}

TEST(NetLineReadTest, ReadingUntilNothingComesLeavesNothingBehind) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.why);
        UpLine l(row.url);
        TheServer().readPiece = row.readPiece;
        TheServer().inbox = row.waiting;
        std::string drained = l.Drain();
        EXPECT_EQ(TheServer().inbox.size(), 0u) << "bytes left in the socket";
        EXPECT_NE(drained.find('\r'), std::string::npos) << "the stale line was read";
        // the device's answer to the next command is the next thing read
        TheServer().inbox = "100\r";
        EXPECT_EQ(l.ReadAll(), "100\r");
    }
}

TEST(NetLineReadTest, FlushLeavesNothingBehind) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.why);
        UpLine l(row.url);
        TheServer().readPiece = row.readPiece;
        TheServer().inbox = row.waiting;
        EXPECT_EQ(NetFlush(l.port, l.line), 0);
        EXPECT_EQ(TheServer().inbox.size(), 0u) << "bytes left in the socket";
        TheServer().inbox = "100\r";
        EXPECT_EQ(l.ReadAll(), "100\r");
    }
}

TEST(NetLineReadTest, AServerSendingControlWithoutEndCannotHoldARead) {
    const std::string endless = Repeat(NOP, 4096);
    for (bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flush" : "read");
        UpLine l("rfc2217://127.0.0.1:2217");
        TheServer().endless = endless;
        char c = 0;
        EXPECT_EQ(flush ? NetFlush(l.port, l.line) : NetRead(l.port, l.line, &c, 1), 0);
        EXPECT_LE(TheServer().taken, NET_READ_LIMIT) << "read on past its limit";
        EXPECT_GE(TheServer().taken, NET_READ_LIMIT / 2) << "gave up early";
        EXPECT_EQ(l.line.state, NetLine::State::Up);
    }
}

}  // namespace
}  // namespace acqdrv::platform
