// The device line on a TCP port, for clients that cannot reach a pty (other
// machines, Windows, systems without ptys): raw bytes for socket:// clients,
// or Telnet with Com Port Control for rfc2217:// clients, as ser2net serves a
// serial device. One client at a time, as ser2net does without kickolduser:
// a second connection gets REFUSAL and is closed. A client that hangs up
// frees the port for the next; the device keeps its state across clients.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "line.h"
#include "listen_address.h"
#include "tcp_socket.h"
#include "telnet_server.h"
#include "traffic_log.h"

namespace orphysim {

// What a second client reads before its connection is closed.
inline constexpr std::string_view REFUSAL = "Port already in use: orphysim serves one client at a time\r\n";
// Device bytes held for a client that reads slowly: a flood's 2000 bytes
// and more; beyond it the line counts as full, as a tty's queue does.
inline constexpr std::size_t TCP_SEND_CAPACITY = 16384;
// How long a refused client is given to read the refusal and hang up before
// its connection is closed under it (what it sent meanwhile is read and
// thrown away, so that the close sends no reset over the refusal).
inline constexpr auto REFUSED_LINGER = std::chrono::seconds(2);
// Refused connections seen out at once; more are closed at once.
inline constexpr std::size_t REFUSED_AT_ONCE = LINE_POLL_SLOTS - 2;

class TcpLine final : public Line {
  public:
    TcpLine(ListenAddress address, TrafficLog& log) : address_(std::move(address)), log_(log) {}

    bool Open(std::vector<std::string>& ready, std::string& error) override;
    bool Carries() const override { return client_ != NO_SOCKET; }
    std::size_t PollFds(Watch* fds, bool wantWrite) override;
    bool Handle(const Watch* fds, std::size_t count) override;
    LineIo Read(char* buffer, std::size_t size) override;
    LineIo Write(const char* bytes, std::size_t size) override;
    void Drop(const std::string& why) override;
    // Lets the client go; until Replug each new connection is reset at once,
    // as a server whose device is gone (the port stays ours meanwhile).
    void Unplug(const std::string& why) override;
    // Lets any client go and serves the next one, on the same port.
    bool Replug(std::string& answer, std::string& error) override;
    std::string Settings() const override;
    void Close() override;

  private:
    bool Listen(std::string& error);
    void Accept();
    void Refuse(SocketHandle socket, const std::string& peer);
    void SeeOutRefused(std::size_t index, short events);
    // Sends what waits in sending_; false when the client is gone (why says how).
    bool Flush(std::string& why);

    struct Refused {
        SocketHandle fd;
        std::chrono::steady_clock::time_point closeAt;
    };

    ListenAddress address_;
    TrafficLog& log_;
    uint16_t port_ = 0;  // the port really bound, kept across a replug
    SocketHandle listener_ = NO_SOCKET;
    bool unplugged_ = false;
    SocketHandle client_ = NO_SOCKET;
    std::string peer_;     // the client's address, for the log
    std::string sending_;  // encoded bytes not yet taken by the socket
    TelnetServer telnet_;
    bool deviceHearsNoise_ = false;  // the client set a line the device does not run
    std::vector<Refused> refused_;
};

}  // namespace orphysim
