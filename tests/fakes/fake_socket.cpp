// The socket calls of the network line over a scripted server (fake_socket.h).
#include "fakes/fake_socket.h"

#include <cstring>

#include "platform/net/net_socket.h"

namespace acqdrv::fake_socket {

namespace {
// Plays one server on one connection: whatever address is asked for, connecting succeeds at once
// and yields the same socket number. Reads drain inbox, refilled from endless, sends pile up in
// sent, and waiting with nothing to read moves the clock that MonotonicNs reports.
Server server;
constexpr acqdrv::platform::SocketId FAKE_SOCKET = 7;
}  // namespace

Server& TheServer() { return server; }
void Reset() { server = Server{}; }

}  // namespace acqdrv::fake_socket

namespace acqdrv::platform {

using fake_socket::TheServer;

int64_t MonotonicNs() { return TheServer().nowNs; }

bool AddressAtOnce(const char* /*host*/, uint16_t /*port*/, NetAddress* address) {
    // Only the length is filled in, as SocketConnect ignores the address.
    address->length = 16;
    return true;
}

NameLookup* StartLookup(const char*, uint16_t) { return nullptr; }
LookupState CheckLookup(NameLookup*, NetAddress*, char*, std::size_t) { return LookupState::Failed; }
void AbandonLookup(NameLookup*) {}

int16_t SocketConnect(const NetAddress&, SocketId* socket) {
    TheServer().open = true;
    *socket = fake_socket::FAKE_SOCKET;
    return 0;
}

ConnectState SocketConnected(SocketId, int16_t*) { return ConnectState::Done; }

std::ptrdiff_t SocketReceive(SocketId, uint8_t* buffer, std::size_t count) {
    auto& s = TheServer();
    // Refilled before the read is sized, so an endless server never gives an empty read unless
    // count is 0.
    if (s.inbox.empty()) s.inbox = s.endless;
    std::size_t n = count < s.inbox.size() ? count : s.inbox.size();
    // With 10 bytes waiting, count 8 and readPiece 3, the read gives 3 and leaves 7.
    if (s.readPiece != 0 && n > s.readPiece) n = s.readPiece;
    std::memcpy(buffer, s.inbox.data(), n);
    s.inbox.erase(0, n);
    s.taken += n;
    return static_cast<std::ptrdiff_t>(n);
}

std::ptrdiff_t SocketSend(SocketId, const uint8_t* buffer, std::size_t count) {
    TheServer().sent.append(reinterpret_cast<const char*>(buffer), count);
    return static_cast<std::ptrdiff_t>(count);
}

// Ready at once when the server has bytes waiting; otherwise the time passes.
bool SocketWait(SocketId, bool forWrite, int64_t ns) {
    auto& s = TheServer();
    // A wait to write is ready at once because SocketSend takes everything.
    if (forWrite || !s.inbox.empty() || !s.endless.empty()) return true;
    if (ns > 0) s.nowNs += ns;
    return false;
}

void SocketFinishSending(SocketId) {}

void SocketClose(SocketId) { TheServer().open = false; }

}  // namespace acqdrv::platform
