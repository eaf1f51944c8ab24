// The Telnet side of a network serial line (a ser2net port in telnet mode):
// binary transmission both ways, the Com Port Control option that carries the
// line settings, and the escaping of 0xFF in data. Pure byte work over fixed
// buffers, with no socket and no clock of its own: the backends feed it what
// the socket gave and send what it hands them, and tell it the time.
//
// What it negotiates with the server:
// - at the start: WILL BINARY, DO BINARY, WILL COM-PORT-OPTION;
// - it agrees to BINARY and SUPPRESS-GO-AHEAD in both directions and to the
//   server's DO COM-PORT-OPTION; it refuses ECHO (the device's bytes only)
//   and every other option (WONT to a DO, DONT to a WILL);
// - it answers a request only when it changes an option's state, so that two
//   ends can never loop on the same option;
// - the line settings go out as SET-BAUDRATE, SET-DATASIZE, SET-PARITY,
//   SET-STOPSIZE and SET-CONTROL (no flow control) once the server has agreed
//   to COM-PORT-OPTION, and again on every new connection; the server's
//   answers are recorded, and nothing waits for them: a setting that is not
//   answered within ACK_WAIT_NS counts as missing, one answered with another
//   value as refused, and the line goes on either way.
// While binary is not agreed for a direction, that direction follows the
// network virtual terminal's rule: a bare CR goes out as CR NUL, and a NUL
// after a received CR is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/comm.h"

namespace acqdrv::platform {

namespace telnet {
inline constexpr uint8_t IAC = 255;
inline constexpr uint8_t DONT = 254;
inline constexpr uint8_t DO = 253;
inline constexpr uint8_t WONT = 252;
inline constexpr uint8_t WILL = 251;
inline constexpr uint8_t SB = 250;
inline constexpr uint8_t SE = 240;

inline constexpr uint8_t OPT_BINARY = 0;
inline constexpr uint8_t OPT_ECHO = 1;
inline constexpr uint8_t OPT_SGA = 3;
inline constexpr uint8_t OPT_COM_PORT = 44;

// Com Port Control requests; the server answers each with its code + 100.
inline constexpr uint8_t CPC_SET_BAUDRATE = 1;
inline constexpr uint8_t CPC_SET_DATASIZE = 2;
inline constexpr uint8_t CPC_SET_PARITY = 3;
inline constexpr uint8_t CPC_SET_STOPSIZE = 4;
inline constexpr uint8_t CPC_SET_CONTROL = 5;
inline constexpr uint8_t CPC_SERVER_OFFSET = 100;
// SET-CONTROL's value for no flow control.
inline constexpr uint8_t CPC_CONTROL_NO_FLOW = 1;
}  // namespace telnet

// A setting is reported missing when its answer has not come this long after
// it was sent: ser2net answers within milliseconds, and some servers never do.
inline constexpr int64_t ACK_WAIT_NS = 500'000'000;
// Negotiation and settings waiting to be sent: the opening negotiation (9
// bytes), the five settings (46 bytes at most, every value byte doubled) and
// room for the answers to a burst of requests. Answers that find it full are
// dropped: only a server that floods requests loses them.
inline constexpr std::size_t CONTROL_CAPACITY = 256;
// The longest subnegotiation kept: the option, the code and a 4-byte rate.
// Longer ones (a server's signature text) are read to their end and ignored.
inline constexpr std::size_t SUBNEG_CAPACITY = 8;

// The settings the line sends, in this order.
enum class LineSetting : uint8_t { BaudRate, DataSize, Parity, StopSize, Control, Count };
inline constexpr std::size_t LINE_SETTING_COUNT = static_cast<std::size_t>(LineSetting::Count);

// What became of a setting on the current connection.
enum class SettingState : uint8_t {
    NotSent,   // not yet sent: no settings given, or the option not agreed yet
    Pending,   // sent, its answer not in yet (within ACK_WAIT_NS)
    Accepted,  // answered with the value sent
    Refused,   // answered with another value, or the server refused the option
    Missing,   // no answer within ACK_WAIT_NS
};

struct SettingReport {
    SettingState state;
    uint32_t sent;      // the value sent (Com Port Control's coding)
    uint32_t answered;  // the server's value, when it answered
};

// What Receive did with its input.
struct Decoded {
    std::size_t consumed;  // input bytes taken
    std::size_t produced;  // data bytes stored
};

// One connection's Telnet state. Trivially copyable and destructible, with
// no allocation: it may live in a constant-initialised port table.
struct TelnetCodec {
    // The negotiation state of one option in one direction.
    enum class Side : uint8_t { No, Asked, Yes };

    enum class Parse : uint8_t { Data, Cr, Iac, Verb, Subneg, SubnegIac };

    Parse parse = Parse::Data;
    uint8_t verb = 0;  // the WILL, WONT, DO or DONT being read
    Side usBinary = Side::No;
    Side himBinary = Side::No;
    Side usSga = Side::No;
    Side himSga = Side::No;
    Side usComPort = Side::No;
    bool comPortRefused = false;
    uint8_t subneg[SUBNEG_CAPACITY] = {};
    std::size_t subnegLength = 0;
    bool subnegTooLong = false;

    uint8_t control[CONTROL_CAPACITY] = {};
    std::size_t controlLength = 0;
    std::size_t controlDropped = 0;  // answers lost to a full control buffer

    bool settingsGiven = false;
    DCB settings = {};
    bool settingsSent = false;
    int64_t settingsSentNs = 0;
    bool answered[LINE_SETTING_COUNT] = {};
    uint32_t answers[LINE_SETTING_COUNT] = {};

    // Starts a new connection: every option off, nothing parsed, the opening
    // negotiation queued as control bytes. Keeps the settings given, which go
    // out again once the server agrees to COM-PORT-OPTION.
    void Start();

    // Reads bytes from the server: data bytes (IAC IAC as one 0xFF) go to
    // data, negotiation and subnegotiations are handled, answers queued as
    // control bytes. Stops when data holds capacity bytes or the input ends;
    // never writes past data + capacity, whatever the input.
    //   "41 FF FF 42"          -> data 41 FF 42
    //   "FF FD 00 43"          -> data 43, queues FF FB 00 (WILL BINARY)
    //   "FF FA 2C 65 01 FF F0" -> no data; SET-PARITY answered with none
    Decoded Receive(const uint8_t* in, std::size_t count, uint8_t* data, std::size_t capacity, int64_t nowNs);

    // Encodes data to send into out: 0xFF doubled, and a CR followed by NUL
    // while binary is not agreed for sending. Stops before a byte whose
    // encoding does not fit; never writes past out + capacity. Returns the
    // bytes written, and the data bytes taken in *consumed.
    //   "58 FF 0D" (binary)     -> "58 FF FF 0D"
    //   "58 0D"    (not binary) -> "58 0D 00"
    std::size_t Encode(const uint8_t* in, std::size_t count, uint8_t* out, std::size_t capacity,
                       std::size_t* consumed) const;

    // Records the line settings and queues them when COM-PORT-OPTION is
    // agreed (else once it is). Settings given again replace those before.
    void GiveSettings(const DCB& dcb, int64_t nowNs);

    // The control bytes waiting to be sent, and how many of them went.
    const uint8_t* PendingControl(std::size_t* count) const {
        *count = controlLength;
        return control;
    }
    void ControlSent(std::size_t count);

    // What became of one setting, as of nowNs.
    SettingReport Report(LineSetting setting, int64_t nowNs) const;

    // True when binary transmission is agreed in both directions.
    bool Binary() const { return usBinary == Side::Yes && himBinary == Side::Yes; }

private:
    void Queue(const uint8_t* bytes, std::size_t count);
    void QueueVerb(uint8_t verb, uint8_t option);
    void QueueSettings(int64_t nowNs);
    void OnVerb(uint8_t verb, uint8_t option, int64_t nowNs);
    void OnSubnegotiation();
};

// The value a setting is sent with, in Com Port Control's coding: the rate in
// bits per second, the data bits, parity 1 none 2 odd 3 even 4 mark 5 space,
// stop bits 1 one 2 two 3 one and a half, control 1 no flow control.
//   PARITY_EVEN -> 3;  STOP_BITS_1_5 -> 3;  Control -> 1
uint32_t SettingValue(const DCB& dcb, LineSetting setting);

}  // namespace acqdrv::platform
