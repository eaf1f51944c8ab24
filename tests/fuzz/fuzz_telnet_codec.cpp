// Fuzz target: the Telnet / Com Port Control codec fed whatever a hostile
// server may send, in chunks and into a data buffer of the sizes the first
// bytes of the input say. Checks that it never writes past the data buffer
// (which is exactly that size, so AddressSanitizer sees one byte too far) or
// its control buffer, always makes progress, hands out only whole control
// messages, and that a stream without IAC comes out as it went in (a NUL
// after CR dropped, as binary was never agreed). Then the rest of the input
// is sent as data through a codec with binary agreed and received by
// another: it must come back unchanged.
//
// Input: byte 0 is the data room (1 to 256), byte 1 the chunk size (1 to
// 256); the rest is what the server sends.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/net/telnet_codec.h"

namespace {

using acqdrv::fuzz::Require;
using acqdrv::platform::ACK_WAIT_NS;
using acqdrv::platform::CONTROL_CAPACITY;
using acqdrv::platform::DCB;
using acqdrv::platform::Decoded;
using acqdrv::platform::LINE_SETTING_COUNT;
using acqdrv::platform::LineSetting;
using acqdrv::platform::SettingState;
using acqdrv::platform::TelnetCodec;
namespace telnet = acqdrv::platform::telnet;

constexpr DCB LINE_9600_8N1 = {0, 9600, 8, acqdrv::platform::PARITY_NONE, acqdrv::platform::STOP_BITS_1};

// Takes the pending control bytes and checks that they are whole commands.
void DrainControl(TelnetCodec& codec) {
    std::size_t n = 0;
    const uint8_t* control = codec.PendingControl(&n);
    Require(n <= CONTROL_CAPACITY, "control within its buffer");
    Require(n == 0 || control[0] == telnet::IAC, "control starts with a command");
    codec.ControlSent(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t room = std::size_t{data[0]} + 1;
    const std::size_t chunk = std::size_t{data[1]} + 1;
    const uint8_t* stream = data + 2;
    const std::size_t length = size - 2;

    TelnetCodec codec;
    codec.Start();
    codec.GiveSettings(LINE_9600_8N1, 0);
    DrainControl(codec);
    std::vector<uint8_t> received;
    std::vector<uint8_t> buffer(room);
    for (std::size_t at = 0; at < length;) {
        const std::size_t n = length - at < chunk ? length - at : chunk;
        Decoded d = codec.Receive(stream + at, n, buffer.data(), buffer.size(), 1);
        Require(d.consumed <= n && d.produced <= room, "within input and room");
        Require(d.consumed > 0 || d.produced > 0, "progress");
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(d.produced));
        at += d.consumed;
        DrainControl(codec);
    }
    Require(received.size() <= length, "no more data than came");
    for (std::size_t i = 0; i < LINE_SETTING_COUNT; ++i) {
        SettingState s = codec.Report(static_cast<LineSetting>(i), ACK_WAIT_NS + 1).state;
        Require(s != SettingState::Pending, "after the bound a setting is answered, refused or missing");
    }

    if (std::memchr(stream, telnet::IAC, length) == nullptr) {
        std::vector<uint8_t> expected;
        for (std::size_t i = 0; i < length; ++i) {
            if (stream[i] == 0 && i > 0 && stream[i - 1] == '\r') continue;
            expected.push_back(stream[i]);
        }
        Require(received == expected, "a stream without IAC is data, padding NULs dropped");
    }

    // the input as data, through a binary line and back
    const uint8_t agree[] = {telnet::IAC, telnet::DO, telnet::OPT_BINARY, telnet::IAC, telnet::WILL, telnet::OPT_BINARY};
    TelnetCodec sender;
    TelnetCodec receiver;
    sender.Start();
    receiver.Start();
    uint8_t none[1];
    sender.Receive(agree, sizeof agree, none, 0, 0);
    receiver.Receive(agree, sizeof agree, none, 0, 0);
    std::vector<uint8_t> wire(2 * length + 1);
    std::size_t consumed = 0;
    const std::size_t sent = sender.Encode(stream, length, wire.data(), wire.size(), &consumed);
    Require(consumed == length, "all data encoded");
    std::vector<uint8_t> back(length + 1);
    Decoded d = receiver.Receive(wire.data(), sent, back.data(), back.size(), 0);
    Require(d.consumed == sent && d.produced == length && std::memcmp(back.data(), stream, length) == 0,
            "data comes back unchanged");
    return 0;
}
