// The server side of a Telnet serial port with the Com Port Control option,
// as ser2net's telnet(rfc2217) accepter plays it: the simulator's device line
// for rfc2217:// clients. Pure byte work: the caller feeds it what the socket
// gave and sends what it returns.
//
// At the start it offers what ser2net offers, in ser2net's order:
//   WILL SGA, DO SGA, WILL ECHO, DONT ECHO, DO BINARY, WILL BINARY, DO COM-PORT-OPTION
// It agrees to BINARY and SGA both ways, to ECHO from its side (sending
// nothing back, as the device echoes nothing) and to the client's
// COM-PORT-OPTION; it refuses every other option. A request is answered only
// when it changes the option's state, so that two ends never loop.
// Com Port Control requests are answered with their code + 100 and the value
// now in force: a value the line cannot take leaves the old one, and its
// answer says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orphysim {

// The serial line as the client set it, in Com Port Control's coding.
struct LineSettings {
    uint32_t baud = 9600;
    uint8_t dataBits = 8;
    uint8_t parity = 1;  // 1 none, 2 odd, 3 even, 4 mark, 5 space
    uint8_t stopBits = 1;  // 1 one, 2 two, 3 one and a half
    uint8_t flow = 1;  // 1 none, 2 XON/XOFF, 3 hardware
    bool dtr = true;
    bool rts = true;
    bool operator==(const LineSettings&) const = default;
};

// The device's own line: 9600 baud, 8 data bits, no parity, 1 stop bit, no flow control.
inline constexpr LineSettings DEVICE_LINE{};

// "baud=9600 data=8 parity=none stop=1 flow=none dtr=1 rts=1"
std::string LineText(const LineSettings& line);

class TelnetServer {
  public:
    // The opening negotiation, to send as the connection is accepted.
    std::string Start();

    // Takes bytes from the client: returns the data bytes for the device
    // (IAC IAC as one 0xFF; CR NUL as CR while the client does not send
    // binary) and appends to reply the negotiation answers to send.
    std::string Receive(std::string_view bytes, std::string& reply);

    // Encodes device bytes for the client: 0xFF doubled, and a CR followed by
    // NUL while binary is not agreed for sending.
    std::string Encode(std::string_view bytes) const;

    const LineSettings& line() const { return line_; }
    // Each Com Port Control request taken, as "code=value" words
    // ("1=9600 2=8 3=1 4=1 5=1"), for the log.
    const std::string& requests() const { return requests_; }

  private:
    enum class Side : uint8_t { No, Asked, Yes };
    enum class Parse : uint8_t { Data, Cr, Iac, Verb, Subneg, SubnegIac };
    // which options each side has: [0] binary, [1] echo, [2] sga, [3] com port
    static int Slot(uint8_t option);

    void OnVerb(uint8_t verb, uint8_t option, std::string& reply);
    void OnSubnegotiation(std::string& reply);

    Parse parse_ = Parse::Data;
    uint8_t verb_ = 0;
    Side us_[4] = {};
    Side him_[4] = {};
    std::string subneg_;
    LineSettings line_{};
    std::string requests_;
};

}  // namespace orphysim
