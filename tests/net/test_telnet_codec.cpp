// The Telnet / Com Port Control codec over a fake socket: tables of what a
// server sends and what must come out as data and as answers, every input
// also fed split at each byte and one byte at a time, and the line settings
// with their answers, refusals and silence.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/telnet_codec.h"

namespace acqdrv::platform {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes are separated by white space, and a token that is not hex makes stoul throw. A token above
// FF would lose its high bits in the cast, so the tables keep to two digits.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    std::istringstream in(hex);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// Upper case, one space between bytes and none at the end. Results are compared as text, so
// expected strings in the tables must be written in exactly this form.
std::string ToHex(const Bytes& bytes) {
    std::string out;
    static const char digits[] = "0123456789ABCDEF";
    for (uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The client end of a connection to a fake server: what the server sends is
// fed to the codec in the chunks given; the data and the answers it hands out
// are collected as a backend would send and deliver them.
struct FakeSocket {
    TelnetCodec codec;
    Bytes data;
    Bytes sent;  // control bytes the client sent, after the opening negotiation
    // Handed to the codec as the time of each Receive. It stays 0 in these tests, so the times
    // given to Report count from the moment the settings went out.
    int64_t now = 0;

    // Start queues the opening negotiation; it is taken and thrown away so that a test sees just
    // what the codec says in answer to the server.
    FakeSocket() {
        codec.Start();
        TakeControl();
        sent.clear();
    }
    // The pointer is lent by the codec, so the bytes are copied before ControlSent tells it that
    // they are gone. Without that call the same bytes would be collected again.
    void TakeControl() {
        std::size_t n = 0;
        const uint8_t* control = codec.PendingControl(&n);
        sent.insert(sent.end(), control, control + n);
        codec.ControlSent(n);
    }
    // Feeds bytes in chunks of at most chunk bytes, into a data buffer of room bytes.
    void Serve(const Bytes& bytes, std::size_t chunk = 4096, std::size_t room = 4096) {
        // Receive may stop before the end of a chunk when the data buffer is full, so the inner
        // loop offers the rest of the chunk again from where consumed left off. room must not
        // exceed the 4096 bytes of buffer.
        for (std::size_t at = 0; at < bytes.size();) {
            std::size_t n = std::min(chunk, bytes.size() - at);
            while (n > 0) {
                uint8_t buffer[4096];
                Decoded d = codec.Receive(bytes.data() + at, n, buffer, room, now);
                data.insert(data.end(), buffer, buffer + d.produced);
                at += d.consumed;
                n -= d.consumed;
                TakeControl();
                // Consuming without producing is normal, as for a command. Neither of the two
                // would repeat the same call forever, so the test fails and leaves the loop.
                if (d.consumed == 0 && d.produced == 0) ADD_FAILURE() << "no progress";
                if (d.consumed == 0 && d.produced == 0) return;
            }
        }
    }
};

// ser2net 4.3's greeting in telnet(rfc2217) mode, seen on loopback.
const char* const SER2NET_GREETING = "FF FB 03 FF FD 03 FF FB 01 FF FE 01 FF FD 00 FF FB 00 FF FD 2C";

// Uses a bare codec, because the constructor of FakeSocket discards the very bytes checked here.
TEST(TelnetCodec, OpeningNegotiation) {
    TelnetCodec codec;
    codec.Start();
    std::size_t n = 0;
    const uint8_t* control = codec.PendingControl(&n);
    EXPECT_EQ(ToHex(Bytes(control, control + n)), "FF FB 00 FF FD 00 FF FB 2C") << "WILL BINARY, DO BINARY, WILL COM-PORT";
}

struct ReceiveCase {
    const char* why;
    const char* server;
    const char* data;
    const char* answers;
};

// In the greeting row, WILL 03 gets DO 03, DO 03 gets WILL 03 and WILL 01 gets DONT 01. DONT 01
// changes nothing, and DO 00, WILL 00 and DO 2C reply to the client's own opening offers, so these
// four draw no answer. No settings were given, so the agreement to 2C sends none.
const ReceiveCase RECEIVE_CASES[] = {
    {"plain data passes", "31 32 0D", "31 32 0D", ""},
    {"a doubled IAC is one 0xFF", "32 FF FF 0D", "32 FF 0D", ""},
    {"ser2net's greeting: answered, none of it is data", SER2NET_GREETING, "", "FF FD 03 FF FB 03 FF FE 01"},
    {"greeting, then a reply holding 0xFF and NUL", "FF FD 00 FF FB 00 FF FD 2C 31 FF FF 00 0D", "31 FF 00 0D", ""},
    {"an unknown option offered is refused", "FF FB 18 41", "41", "FF FE 18"},
    {"an unknown option asked for is refused", "FF FD 1F 41", "41", "FF FC 1F"},
    {"echo asked for is refused", "FF FD 01", "", "FF FC 01"},
    {"an option turned off that was never on needs no answer", "FF FC 05 FF FE 05", "", ""},
    {"the same offer twice is answered once", "FF FB 03 FF FB 03", "", "FF FD 03"},
    {"binary turned off after it was on is acknowledged", "FF FB 00 FF FC 00", "", "FF FE 00"},
    {"NOP, go-ahead, data mark and a stray SE carry nothing", "41 FF F1 FF F9 FF F2 FF F0 42", "41 42", ""},
    {"a subnegotiation is no data", "41 FF FA 2C 6B 00 FF F0 42", "41 42", ""},
    {"a long subnegotiation is read to its end", "FF FA 2C 64 41 42 43 44 45 46 47 48 49 4A FF F0 43", "43", ""},
    {"IAC IAC inside a subnegotiation does not end it", "FF FA 2C 69 FF FF 41 FF F0 42", "42", ""},
    {"a command breaking into a subnegotiation ends it and counts", "FF FA 2C 65 FF FB 03 41", "41", "FF FD 03"},
    {"before binary is agreed a NUL after CR is padding", "31 0D 00 32 0D 0A", "31 0D 32 0D 0A", ""},
    {"once binary is agreed a NUL after CR is data", "FF FB 00 31 0D 00 0D", "31 0D 00 0D", ""},
};

TEST(TelnetCodec, ReceiveTable) {
    for (const ReceiveCase& row : RECEIVE_CASES) {
        SCOPED_TRACE(row.why);
        const Bytes server = FromHex(row.server);
        // whole, one byte at a time, and split at every position
        std::vector<std::size_t> chunks = {4096, 1};
        // A chunk size of c puts the first cut after byte c, so the sizes from 1 to the length
        // less one cut every command and escape at each of its bytes. The output must be the same
        // each time, which means the codec has to keep its parsing state between calls.
        for (std::size_t c = 2; c < server.size(); ++c) chunks.push_back(c);
        for (std::size_t chunk : chunks) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            // A fresh socket for each size: the codec remembers agreed options, and an offer
            // repeated on the same connection would go unanswered.
            FakeSocket socket;
            socket.Serve(server, chunk);
            EXPECT_EQ(ToHex(socket.data), row.data);
            EXPECT_EQ(ToHex(socket.sent), row.answers);
        }
    }
}

TEST(TelnetCodec, DataNeverPastItsRoom) {
    // a room of one byte: everything still arrives, one byte per call
    const Bytes server = FromHex("31 FF FF 32 FF FD 00 33 FF FF FF FF 0D");
    for (std::size_t room : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE("room " + std::to_string(room));
        FakeSocket socket;
        socket.Serve(server, 4096, room);
        // The 13 bytes fed hold 7 of data: each of the three FF FF pairs gives one FF, and FF FD
        // 00 gives nothing.
        EXPECT_EQ(ToHex(socket.data), "31 FF 32 33 FF FF 0D");
    }
    // a full data buffer stops the codec before the byte, untouched behind it
    TelnetCodec codec;
    codec.Start();
    // The 0xAB filling shows whether a byte behind the room was written.
    uint8_t out[4] = {0xAB, 0xAB, 0xAB, 0xAB};
    const uint8_t in[] = {0x41, 0xFF, 0xFF, 0x42};
    // 41 fills the room of one. The first FF yields no data yet and can be taken; the second would
    // yield an FF and has to stay in the input.
    Decoded d = codec.Receive(in, sizeof in, out, 1, 0);
    EXPECT_EQ(d.consumed, 2u) << "the first IAC is taken, the second waits for room";
    EXPECT_EQ(d.produced, 1u);
    EXPECT_EQ(out[1], 0xAB);
    // With no room at all the waiting FF stays unread, and the escape begun in the call before is
    // not forgotten: the next call completes it and gives FF, then 42.
    d = codec.Receive(in + 2, 2, out, 0, 0);
    EXPECT_EQ(d.consumed, 0u);
    d = codec.Receive(in + 2, 2, out, sizeof out, 0);
    EXPECT_EQ(d.consumed, 2u);
    EXPECT_EQ(ToHex(Bytes(out, out + d.produced)), "FF 42");
}

// binary says whether the server agrees to BINARY before the data is encoded; data and wire are
// the bytes before and after.
struct EncodeCase {
    const char* why;
    bool binary;
    const char* data;
    const char* wire;
};

const EncodeCase ENCODE_CASES[] = {
    {"a command as it is", true, "58 45 41 20 33 0D", "58 45 41 20 33 0D"},
    {"0xFF doubled", true, "58 53 42 49 54 20 FF 0D", "58 53 42 49 54 20 FF FF 0D"},
    {"NUL and CR pass in binary", true, "58 00 0D", "58 00 0D"},
    {"before binary a bare CR is CR NUL", false, "58 0D", "58 0D 00"},
    {"before binary 0xFF is still doubled", false, "FF", "FF FF"},
};

TEST(TelnetCodec, EncodeTable) {
    for (const EncodeCase& row : ENCODE_CASES) {
        SCOPED_TRACE(row.why);
        FakeSocket socket;
        // DO 00 and WILL 00 accept both BINARY offers of the opening. Without them the codec stays
        // in the state of a new connection, where a CR must be followed by a NUL.
        if (row.binary) socket.Serve(FromHex("FF FD 00 FF FB 00"));
        // Checks the mode first, since a row run in the wrong mode would say nothing about its
        // case.
        ASSERT_EQ(socket.codec.usBinary == TelnetCodec::Side::Yes, row.binary);
        const Bytes data = FromHex(row.data);
        // Twice the length is the worst case: a byte grows to two at most, FF to FF FF or, before
        // binary, CR to CR NUL.
        Bytes wire(2 * data.size());
        std::size_t consumed = 0;
        std::size_t n = socket.codec.Encode(data.data(), data.size(), wire.data(), wire.size(), &consumed);
        wire.resize(n);
        EXPECT_EQ(consumed, data.size());
        EXPECT_EQ(ToHex(wire), row.wire);
    }
}

TEST(TelnetCodec, EncodeStopsBeforeAByteThatDoesNotFit) {
    FakeSocket socket;
    socket.Serve(FromHex("FF FD 00"));
    const uint8_t data[] = {0x41, 0xFF, 0x42};
    uint8_t out[4] = {0xAB, 0xAB, 0xAB, 0xAB};
    std::size_t consumed = 0;
    // 41 takes the first of the two places, which leaves one for a pair. Encode stops there
    // instead of sending half an escape, and consumed tells the caller to start again at the FF.
    EXPECT_EQ(socket.codec.Encode(data, 3, out, 2, &consumed), 1u) << "the doubled 0xFF needs two bytes";
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(out[1], 0xAB);
}

// The line settings of "com1:96,n,8,1", and what goes out for them.
constexpr DCB LINE_9600_8N1 = {0, 9600, 8, PARITY_NONE, STOP_BITS_1};
// Five subnegotiations in a fixed order, each FF FA 2C, a code, the value and FF F0. Code 01
// carries the rate in four bytes, high byte first: 9600 is 0x2580, so 00 00 25 80. Codes 02 to 05
// carry data size, parity, stop size and control in one byte. The server's answer to a code has
// 0x64 added, so 01 is answered by 65.
const char* const SETTINGS_9600_8N1 =
    "FF FA 2C 01 00 00 25 80 FF F0 FF FA 2C 02 08 FF F0 FF FA 2C 03 01 FF F0 FF FA 2C 04 01 FF F0 FF FA 2C 05 01 FF F0";
// ser2net's answers to them.
const char* const ANSWERS_9600_8N1 =
    "FF FA 2C 65 00 00 25 80 FF F0 FF FA 2C 66 08 FF F0 FF FA 2C 67 01 FF F0 FF FA 2C 68 01 FF F0 FF FA 2C 69 01 FF F0";

TEST(TelnetCodec, SettingsWaitForTheOptionThenGoOut) {
    FakeSocket socket;
    // The settings are given before the server has said anything. The codec has to hold them and
    // report NotSent until DO 2C arrives.
    socket.codec.GiveSettings(LINE_9600_8N1, 0);
    socket.TakeControl();
    EXPECT_EQ(ToHex(socket.sent), "") << "not before the server agrees to COM-PORT-OPTION";
    EXPECT_EQ(socket.codec.Report(LineSetting::BaudRate, 0).state, SettingState::NotSent);
    socket.Serve(FromHex(SER2NET_GREETING));
    // DO 2C is the last command of the greeting, so the answers to the earlier ones come out
    // before the settings.
    EXPECT_EQ(ToHex(socket.sent), std::string("FF FD 03 FF FB 03 FF FE 01 ") + SETTINGS_9600_8N1);
    EXPECT_EQ(socket.codec.Report(LineSetting::Parity, 0).state, SettingState::Pending);
    socket.Serve(FromHex(ANSWERS_9600_8N1));
    // The cast relies on the settings being numbered from 0 without gaps. The late time shows that
    // an accepted setting does not turn Missing once the wait is over.
    for (std::size_t i = 0; i < LINE_SETTING_COUNT; ++i) {
        SettingReport r = socket.codec.Report(static_cast<LineSetting>(i), ACK_WAIT_NS * 10);
        EXPECT_EQ(r.state, SettingState::Accepted) << i;
        EXPECT_EQ(r.answered, r.sent) << i;
    }
    EXPECT_TRUE(socket.data.empty());
    EXPECT_TRUE(socket.codec.Binary());
}

struct SettingCase {
    const char* why;
    DCB dcb;
    const char* wire;
};

// In the last row 0x0001FFFF is 00 01 FF FF, and each FF is doubled to 00 01 FF FF FF FF; a single
// FF would be read as the start of a command. The other rates are 19200 = 0x4B00 and 110 = 0x6E.
const SettingCase SETTING_CASES[] = {
    {"19200 7E2", {0, 19200, 7, PARITY_EVEN, STOP_BITS_2},
     "FF FA 2C 01 00 00 4B 00 FF F0 FF FA 2C 02 07 FF F0 FF FA 2C 03 03 FF F0 FF FA 2C 04 02 FF F0 FF FA 2C 05 01 FF F0"},
    {"110 5M1.5", {0, 110, 5, PARITY_MARK, STOP_BITS_1_5},
     "FF FA 2C 01 00 00 00 6E FF F0 FF FA 2C 02 05 FF F0 FF FA 2C 03 04 FF F0 FF FA 2C 04 03 FF F0 FF FA 2C 05 01 FF F0"},
    {"a rate with a 0xFF byte is doubled in the subnegotiation", {0, 0x0001FFFF, 8, PARITY_ODD, STOP_BITS_1},
     "FF FA 2C 01 00 01 FF FF FF FF FF F0 FF FA 2C 02 08 FF F0 FF FA 2C 03 02 FF F0 FF FA 2C 04 01 FF F0 FF FA 2C 05 01 FF F0"},
};

TEST(TelnetCodec, SettingsOnTheWire) {
    for (const SettingCase& row : SETTING_CASES) {
        SCOPED_TRACE(row.why);
        FakeSocket socket;
        // Here the server agrees before the settings are given, so GiveSettings must queue them
        // itself, with no further input from the server to set them off.
        socket.Serve(FromHex("FF FD 2C"));
        socket.sent.clear();
        socket.codec.GiveSettings(row.dcb, 0);
        socket.TakeControl();
        EXPECT_EQ(ToHex(socket.sent), row.wire);
    }
}

TEST(TelnetCodec, RefusedMissingAndRefusedOption) {
    // the server answers the parity with another value and never the rest
    FakeSocket socket;
    socket.codec.GiveSettings(LINE_9600_8N1, 0);
    // In one piece: DO 2C sends the settings, 67 answers parity with 3 where 1 was sent, and 65
    // confirms 9600. The answers come in another order than the settings went out, so they have to
    // be matched by code and not by position.
    socket.Serve(FromHex("FF FD 2C FF FA 2C 67 03 FF F0 FF FA 2C 65 00 00 25 80 FF F0"));
    SettingReport parity = socket.codec.Report(LineSetting::Parity, 1);
    EXPECT_EQ(parity.state, SettingState::Refused);
    EXPECT_EQ(parity.sent, 1u);
    EXPECT_EQ(parity.answered, 3u);
    EXPECT_EQ(socket.codec.Report(LineSetting::BaudRate, 1).state, SettingState::Accepted);
    // The wait ends exactly at ACK_WAIT_NS after sending: one nanosecond less is still Pending.
    EXPECT_EQ(socket.codec.Report(LineSetting::DataSize, ACK_WAIT_NS - 1).state, SettingState::Pending);
    EXPECT_EQ(socket.codec.Report(LineSetting::DataSize, ACK_WAIT_NS).state, SettingState::Missing);

    // a server that will not have COM-PORT-OPTION: every setting refused, data flows
    FakeSocket plain;
    plain.codec.GiveSettings(LINE_9600_8N1, 0);
    // DONT 2C turns the option down, so the settings cannot be sent. They must count as Refused at
    // once, without waiting for the time limit.
    plain.Serve(FromHex("FF FE 2C 31 0D"));
    EXPECT_EQ(ToHex(plain.sent), "") << "a refusal of our own offer needs no answer";
    EXPECT_EQ(plain.codec.Report(LineSetting::Control, 0).state, SettingState::Refused);
    EXPECT_EQ(ToHex(plain.data), "31 0D");

    // answers nobody asked for are not taken as acknowledgements
    FakeSocket early;
    // The value is the right one, but it arrives before anything was sent. Were it kept, the rate
    // would show as Accepted on the strength of an answer to nothing.
    early.Serve(FromHex("FF FA 2C 65 00 00 25 80 FF F0"));
    early.codec.GiveSettings(LINE_9600_8N1, 0);
    early.Serve(FromHex("FF FD 2C"));
    EXPECT_EQ(early.codec.Report(LineSetting::BaudRate, 0).state, SettingState::Pending);
}

// Start forgets what was negotiated and answered but keeps the settings, so a reconnecting caller
// need not call GiveSettings again.
TEST(TelnetCodec, NewConnectionSendsTheSettingsAgain) {
    FakeSocket socket;
    socket.codec.GiveSettings(LINE_9600_8N1, 0);
    socket.Serve(FromHex(std::string("FF FD 2C ") + ANSWERS_9600_8N1));
    EXPECT_EQ(socket.codec.Report(LineSetting::BaudRate, 0).state, SettingState::Accepted);
    // the server restarted: a fresh connection negotiates from the start
    socket.codec.Start();
    // Drops what the first connection sent, so that the next check sees the new opening alone.
    socket.sent.clear();
    socket.TakeControl();
    EXPECT_EQ(ToHex(socket.sent), "FF FB 00 FF FD 00 FF FB 2C");
    EXPECT_EQ(socket.codec.Report(LineSetting::BaudRate, 0).state, SettingState::NotSent);
    socket.sent.clear();
    socket.Serve(FromHex("FF FD 2C"));
    EXPECT_EQ(ToHex(socket.sent), SETTINGS_9600_8N1);
}

// The codec gets 1000 requests in one call, with no chance to send between them. Answered in full
// they would take 3000 bytes, so some answers have to be dropped and counted.
TEST(TelnetCodec, AFloodOfRequestsFillsNothingPastTheControlBuffer) {
    TelnetCodec codec;
    codec.Start();
    Bytes flood;
    for (int i = 0; i < 1000; ++i) {
        // The options run from 100 to 199, ten rounds of them, and stay below 0xFF so that none is
        // taken for the start of a command.
        flood.insert(flood.end(), {0xFF, 0xFD, static_cast<uint8_t>(100 + i % 100)});
    }
    uint8_t data[16];
    Decoded d = codec.Receive(flood.data(), flood.size(), data, sizeof data, 0);
    // All input is consumed even when answers are dropped; stopping here would hold up the data
    // behind the requests.
    EXPECT_EQ(d.consumed, flood.size());
    EXPECT_EQ(d.produced, 0u);
    std::size_t n = 0;
    codec.PendingControl(&n);
    EXPECT_LE(n, CONTROL_CAPACITY);
    // An answer is three bytes long. A cut one would make the server take the next byte sent for
    // its option.
    EXPECT_EQ(n % 3, 0u) << "only whole answers are kept";
    EXPECT_GT(codec.controlDropped, 0u);
}

// These are the values that go on the wire. Control has no field of its own in the DCB, and the
// expected settings strings above all carry 1 for it.
TEST(TelnetCodec, SettingValuesFromTheHeader) {
    EXPECT_EQ(SettingValue({0, 9600, 8, PARITY_EVEN, STOP_BITS_1}, LineSetting::Parity), 3u);
    EXPECT_EQ(SettingValue({0, 9600, 8, PARITY_NONE, STOP_BITS_1_5}, LineSetting::StopSize), 3u);
    EXPECT_EQ(SettingValue({0, 9600, 8, PARITY_NONE, STOP_BITS_1}, LineSetting::Control), 1u);
}

}  // namespace
}  // namespace acqdrv::platform
