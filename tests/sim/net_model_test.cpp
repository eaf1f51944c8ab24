// The simulator's network pieces on their own: the --listen address, read
// back from the examples in its header, and the Telnet / Com Port Control
// server fed client bytes whole and one byte at a time.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "tools/orphysim/listen_address.h"
#include "tools/orphysim/telnet_server.h"

#ifndef ORPHYSIM_SOURCE_DIR
#error "ORPHYSIM_SOURCE_DIR must name the simulator's sources"
#endif

namespace orphysim {
namespace {

// Upper-case pairs with one blank between them and none at the end, the same form as the tables
// below, so results compare as text and a failure prints readable bytes. An empty string gives "".
std::string Hex(const std::string& bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned char because they index DIGITS: 0xFF must give 15 and 15,
    // where a negative char would index before the array.
    for (const unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

// Bytes from hex pairs separated by blanks: "FF FB 03".
std::string Bytes(const std::string& hex) {
    // Each pair takes three characters with its blank. "FF FB 03" has size 8, so i runs over 0, 3
    // and 6. Writing the test as i + 1 < size keeps an empty string from wrapping below zero.
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The header itself is the test data: each of its lines is tried against the three patterns below,
// and a line that fits one is run as a check.
TEST(ListenAddress, EveryExampleInTheHeaderHolds) {
    std::ifstream header(ORPHYSIM_SOURCE_DIR "/listen_address.h");
    ASSERT_TRUE(header) << "cannot read listen_address.h";
    // //   "TEXT" -> raw|telnet, HOST, PORT     or     //   "TEXT" -> nothing (why)
    const std::regex parsed(R"re(^//\s+"([^"]*)"\s+-> (raw|telnet), ([^,]+), (\d+)\s*$)re");
    const std::regex refused(R"re(^//\s+"([^"]*)"\s+-> nothing.*$)re");
    const std::regex url(R"re(^//\s+\{(raw|telnet), "([^"]*)"\}, (\d+)\s+-> "([^"]*)"\s*$)re");
    int examples = 0;
    for (std::string line; std::getline(header, line);) {
        std::smatch m;
        if (std::regex_match(line, m, parsed)) {
            SCOPED_TRACE(line);
            const auto address = ParseListenAddress(m[1].str());
            ASSERT_TRUE(address);
            EXPECT_EQ(address->telnet, m[2] == "telnet");
            EXPECT_EQ(address->host, m[3].str());
            EXPECT_EQ(address->port, std::stoi(m[4].str()));
            ++examples;
        } else if (std::regex_match(line, m, refused)) {
            SCOPED_TRACE(line);
            EXPECT_FALSE(ParseListenAddress(m[1].str()));
            ++examples;
        } else if (std::regex_match(line, m, url)) {
            SCOPED_TRACE(line);
            ListenAddress address;
            address.telnet = m[1] == "telnet";
            address.host = m[2].str();
            // The port is an argument of its own, so address.port is left at its default here.
            EXPECT_EQ(ListenUrl(address, static_cast<uint16_t>(std::stoi(m[3].str()))), m[4].str());
            ++examples;
        }
    }
    // A line that fits no pattern is skipped silently, so a reworded example would drop out
    // unnoticed without this count. Adding an example to the header means raising the number.
    EXPECT_EQ(examples, 11) << "every example line of the header was read";
}

TEST(TelnetServer, GreetsAsSer2netDoes) {
    TelnetServer server;
    // the bytes ser2net's telnet(rfc2217) accepter sends on connect
    EXPECT_EQ(Hex(server.Start()), "FF FB 03 FF FD 03 FF FB 01 FF FE 01 FF FD 00 FF FB 00 FF FD 2C");
}

// The fields stay hex text and are compared with the output of Hex. An empty data or reply is
// checked as strictly as a filled one: the server must then produce nothing.
struct ClientRow {
    const char* client;  // hex of what the client sends after the greeting
    const char* data;    // hex of the data bytes for the device
    const char* reply;   // hex of what the server answers
    const char* why;
};

// Each row meets a fresh server, so nothing agreed in one row carries over to the next; a row that
// needs binary mode asks for it in its own bytes. In the first baud rate row the code 01 comes
// back as 1 + 100 = 101 = 0x65, with the rate 0x2580 = 9600 unchanged.
const ClientRow CLIENT_ROWS[] = {
    {"58 45 41 20 36 0D", "58 45 41 20 36 0D", "", "plain data passes as it is"},
    {"31 FF FF 32", "31 FF 32", "", "a doubled 0xFF is one data byte"},
    {"0D 00 41", "0D 41", "", "CR NUL is a CR while the client does not send binary"},
    {"FF FB 00 0D 00 41", "0D 00 41", "", "once the client sends binary, a NUL after CR is data"},
    {"FF FA 2C 01 00 00 25 80 FF F0", "", "FF FA 2C 65 00 00 25 80 FF F0", "a baud rate is answered with code + 100"},
    {"FF FA 2C 01 00 00 00 00 FF F0", "", "FF FA 2C 65 00 00 25 80 FF F0", "baud rate 0 asks for the rate in force"},
    {"FF FA 2C 01 00 01 00 FF FF FF F0", "", "FF FA 2C 65 00 01 00 FF FF FF F0",
     "a 0xFF inside a value is doubled both ways"},
    {"FF FA 2C 02 09 FF F0", "", "FF FA 2C 66 08 FF F0", "9 data bits cannot be: the answer keeps 8"},
    {"FF FA 2C 03 06 FF F0", "", "FF FA 2C 67 01 FF F0", "no parity code 6: the answer keeps none"},
    {"FF FA 2C 05 09 FF F0", "", "FF FA 2C 69 09 FF F0", "DTR off is taken and answered"},
    {"FF FA 2C 00 FF F0", "", "FF FA 2C 64 6F 72 70 68 79 73 69 6D FF F0", "the signature is asked"},
    {"FF FD 18", "", "FF FC 18", "terminal type is refused"},
    {"FF FB 01", "", "FF FE 01", "the client may not echo"},
    {"FF FD 01", "", "", "the server's echo, already offered, needs no answer"},
    {"FF FE 00", "", "", "a refusal of what the server offered is not answered"},
    {"FF FD 00 FF FE 00 FF FE 00", "", "FF FC 00", "binary agreed, then taken back: answered once, never looped"},
    {"FF F1 41", "41", "", "a NOP carries nothing for the device"},
};

// GoogleTest finds this overload through the row's namespace and prints the reason in place of the
// struct's raw bytes.
void PrintTo(const ClientRow& row, std::ostream* os) { *os << row.why; }

class TelnetClient : public ::testing::TestWithParam<ClientRow> {};

TEST_P(TelnetClient, DataAndAnswersWholeOrOneByteAtATime) {
    const ClientRow& row = GetParam();
    SCOPED_TRACE(row.why);
    const std::string client = Bytes(row.client);
    TelnetServer whole;
    // The greeting is thrown away so that reply holds only answers. It still has to be sent first,
    // because some rows depend on offers the server has already made.
    whole.Start();
    std::string reply;
    EXPECT_EQ(Hex(whole.Receive(client, reply)), row.data);
    EXPECT_EQ(Hex(reply), row.reply);
    // the network splits where it likes: byte by byte gives the same
    TelnetServer split;
    split.Start();
    std::string data, splitReply;
    // One splitReply is passed to every call, so Receive must append to it and not start it
    // afresh. In the row that takes binary back, the answer is complete after six bytes and three
    // more calls follow.
    for (const char c : client) data += split.Receive(std::string(1, c), splitReply);
    EXPECT_EQ(Hex(data), row.data);
    EXPECT_EQ(Hex(splitReply), row.reply);
    // The line settings are compared too, as a difference there need not show in the answers.
    EXPECT_EQ(split.line(), whole.line());
}

INSTANTIATE_TEST_SUITE_P(Rows, TelnetClient, ::testing::ValuesIn(CLIENT_ROWS));

TEST(TelnetServer, LongSubnegotiationIsSkippedAndDataResumes) {
    TelnetServer server;
    server.Start();
    // This opens like a baud rate setting but carries 300 value bytes before its end mark. The
    // final 41 is an "A" that must still reach the device.
    std::string client = Bytes("FF FA 2C 01");
    client += std::string(300, '\x25');
    client += Bytes("FF F0 41");
    std::string reply;
    EXPECT_EQ(server.Receive(client, reply), "A");
    EXPECT_EQ(reply, "") << "a subnegotiation too long to be a setting is not answered";
    // The line is unchanged, so the start of the long value was not taken as a rate.
    EXPECT_EQ(server.line(), DEVICE_LINE);
}

TEST(TelnetServer, EncodesDeviceBytesForTheClient) {
    TelnetServer server;
    server.Start();
    // 0xFF is doubled in both modes, while the NUL after a carriage return is added only before
    // binary is agreed. It is added even though the carriage return ends the chunk.
    EXPECT_EQ(Hex(server.Encode(Bytes("31 FF 0D"))), "31 FF FF 0D 00") << "before the client agrees to binary";
    std::string reply;
    server.Receive(Bytes("FF FD 00"), reply);
    EXPECT_EQ(Hex(server.Encode(Bytes("31 FF 0D"))), "31 FF FF 0D") << "once it has";
}

}  // namespace
}  // namespace orphysim
