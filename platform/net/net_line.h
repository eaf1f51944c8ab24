// A COM port whose device sits on another machine, behind a ser2net server:
// the line over a TCP socket, in Telnet with Com Port Control (rfc2217://)
// or raw (socket://). Each COM backend hands a port whose map entry is such a
// name to these calls; the port table's rules (ids, wanted ports, when a port
// that is down is tried again) stay its own. The same on every system: the
// socket itself is the backend's (net_socket.h).
//
// How the line behaves, to look like a local port:
// - Opening starts a connect that never blocks; a numeric address or
//   "localhost" is used at once, another name is resolved in the background.
//   Until the connection is up, reads find nothing (as on an unplugged
//   adapter), and writes are given up at once: only a connection that is
//   made and settling is waited for, as long as it settles.
// - A fresh connection settles for a moment before it carries data: a server
//   that refuses us (ser2net: "Port already in use") says so at once and
//   hangs up. Bytes from the server before our first write are its text, or
//   the device's answers to the host before us, and are dropped.
// - A server that hangs up or resets is down like an unplugged adapter, and is
//   connected again by the table's reopen rules; one that hung up after text
//   and before our first write refused us: COMM_ERR_OPEN, as for a held port.
// - TCP_NODELAY and keep-alive with short intervals are on; the library
//   connects only where the port map says and listens on nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net/net_socket.h"
#include "platform/net/port_url.h"
#include "platform/net/telnet_codec.h"
#include "platform/port_table.h"

namespace acqdrv::platform {

// Data bytes the line holds between the socket and ReadComm: one socket read
// decodes into it whole. The server and the kernel hold the rest.
inline constexpr std::size_t NET_QUEUE_CAPACITY = 1024;
// Raw bytes a read or a flush takes from the socket at most, in reads of
// NET_QUEUE_CAPACITY, when they hold no data byte (Telnet control bytes, or
// the server's text before our first write): more than a connection's
// receive buffers hold (Linux lets them grow to 6 MiB), so that whatever
// waited when the call began is read through; a server that sends control
// bytes without end still cannot hold the caller for long.
inline constexpr std::size_t NET_READ_LIMIT = std::size_t{8} << 20;

// What is kept of the server's own text (a banner, "Port already in use"),
// for a report: one line of it.
inline constexpr std::size_t NET_HEARD_CAPACITY = 80;

struct NetLine {
    enum class State : uint8_t { Down, Connecting, Settling, Up };

    PortUrl url;
    SocketId socket = NO_SOCKET;
    State state = State::Down;
    int64_t sinceNs = 0;     // when the connect or the settling began
    int64_t settleNs = 0;    // how long this connection settles
    bool wroteData = false;  // a data byte went out on this connection
    bool heardText = false;  // the server sent data before our first write
    bool resolved = false;   // address holds the server's address
    bool deferred = false;   // no socket touched yet: the first read or write connects
    NetAddress address;
    NameLookup* lookup = nullptr;  // the host name being resolved, if it is
    TelnetCodec codec;
    char heard[NET_HEARD_CAPACITY + 1] = {};  // the start of what the server said before our first write
    std::size_t heardLength = 0;
    uint8_t queue[NET_QUEUE_CAPACITY] = {};
    std::size_t queueHead = 0;
    std::size_t queueLength = 0;
    uint8_t unsent[UNSENT_CAPACITY] = {};  // the rest of a command the socket took only the start of, encoded
    std::size_t unsentLength = 0;
};

// When the first connect is made.
enum class NetStart {
    Now,         // at NetOpen
    AtFirstUse,  // at the first read or write: NetOpen and NetSetState touch no socket
};

// Fills line for the network port name (IsNetworkName is true for it) and,
// with NetStart::Now, starts connecting with port.settings. Returns 0
// (connecting, up, or to connect at first use) or why it cannot:
// COMM_ERR_NOT_OPEN for a name that cannot be read or a server that refuses
// the connection, or another COMM_ERR_*. Never waits on the network.
int16_t NetOpen(PortEntry& port, NetLine& line, const char* name, NetStart start);

// Records settings for this and every later connection; on rfc2217:// they
// go to the server, on socket:// nothing is sent. Returns 0 or why the
// settings cannot run (CheckSettings) or why the port is down.
int16_t NetSetState(PortEntry& port, NetLine& line, const DCB& settings);

// ReadComm on a network port: takes up to count data bytes that wait.
// Returns the count, 0, or why the port is down. Never waits. 0 means that
// the socket holds nothing more (or that NET_READ_LIMIT bytes of control
// were read through with no data behind them): a read that gave only
// Telnet control bytes reads on. A line whose server's name is still being
// looked up reads 0, as one whose connect is in progress does.
int16_t NetRead(PortEntry& port, NetLine& line, char* buffer, int16_t count);

// The backend's clock and timer for NetWait: nanoseconds since local
// midnight, the clock the time of day is read from, and a plain sleep.
struct NetWaitClock {
    int64_t (*localNs)();
    void (*sleepNs)(int64_t ns);
    int64_t overrunNs;  // how late the socket wait may wake
};

// WaitComm on a network port: until a data byte waits in the line or the
// time of day reads hundredth target, as WaitComm counts it. A connection
// being made, settling or due again is moved on meanwhile. Returns 1 when a
// byte waits, 0 when the time came, or why the port went down.
int16_t NetWait(PortEntry& port, NetLine& line, int32_t target, const NetWaitClock& clock);

// FlushComm on a network port: discards the data the line holds and what
// the socket holds now, reading until it is found empty (at most
// NET_READ_LIMIT bytes), decoded first, so the server's negotiation is
// still answered. Returns 0 or why the port is down. Never waits.
int16_t NetFlush(PortEntry& port, NetLine& line);

// WriteComm on a network port: sends all count bytes, as port_table.h's
// write rules say, after the settling of a connection that is made; one
// still being made, or none, gives COMM_ERR_TX_FULL at once. Returns count or
// a COMM_ERR_*.
int16_t NetWrite(PortEntry& port, NetLine& line, const char* buffer, int16_t count);

// Closes the connection and gives up a lookup in progress.
void NetClose(NetLine& line);

// In a forked child: the connection and a lookup in progress are the
// parent's. Closes the child's copy of the socket (the parent's connection
// goes on), forgets the lookup, and counts the port as held by another
// program until a connection of the child's own is made.
void NetForgetInChild(PortEntry& port, NetLine& line);

}  // namespace acqdrv::platform
