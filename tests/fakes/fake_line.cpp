// The test backend under the COM door: device_line.h, local_clock.h, clock.h
// and net_socket.h over the scripted devices and servers of fake_line.h.
#include "fakes/fake_line.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/device_line.h"
#include "platform/local_clock.h"
#include "platform/net/net_socket.h"
#include "platform/port_table.h"
#include "platform/wait_plan.h"

namespace acqdrv::fakeline {

namespace {
// Scripts the platform's clock, environment, device and socket calls against this single object,
// which each of them reaches through Fake(). A device call goes from slot to slotName to the
// devices map, a socket call from port number to the servers map, so a test sets up entries
// beforehand and reads the results in the same place. DeviceOpen binds a name to a slot and
// DeviceRelease unbinds it; applying, reading, writing and flushing expect a bound slot. Time
// passes only through Pass and GiveWay.
FakeLine fake;
}  // namespace

// The name is looked up afresh at every call, so two slots opened under one name share one Device.
Device* DeviceOnSlot(int slot) {
    auto found = fake.devices.find(fake.slotName[slot]);
    return found == fake.devices.end() ? nullptr : &found->second;
}

FakeLine& Fake() { return fake; }

// Assigns over the object in place: references from Fake() stay valid, but pointers to its devices
// and servers do not.
void Reset() { fake = FakeLine{}; }

void FakeLine::Pass(int64_t ns) {
    // A wait of no length is not counted, so sleeps tells how many waits really took time.
    if (ns <= 0) return;
    nowNs += ns;
    sleptNs += ns;
    ++sleeps;
}

}  // namespace acqdrv::fakeline

namespace acqdrv::platform {

using fakeline::Device;
using fakeline::Fake;
using fakeline::Server;

// --- clocks ------------------------------------------------------------------

int64_t MonotonicNs() { return Fake().nowNs; }
// nowNs is never wrapped, so the monotonic clock runs on through midnight: 13 hours after the noon
// start it stands at 25 hours, and this gives 1.
int64_t LocalNsOfDay() { return Fake().nowNs % NS_PER_DAY; }
// A longer request moves the clock by MAX_WAIT_NS only; the rest needs another call.
void SleepNs(int64_t ns) { Fake().Pass(ns < MAX_WAIT_NS ? ns : MAX_WAIT_NS); }
// a processor given up is a microsecond gone
void GiveWay() { Fake().nowNs += 1000; }

void GetTimeOfDay(uint16_t* hours, uint16_t* minutes, uint16_t* seconds, uint16_t* hundredths) {
    StoreTimeOfDay(LocalNsOfDay(), hours, minutes, seconds, hundredths);
}

void SleepUntilHundredth(int32_t hundredthOfDay) { SleepNs(NsUntilHundredth(LocalNsOfDay(), hundredthOfDay)); }

// --- the port map --------------------------------------------------------------

std::size_t EnvironmentValue(const char* variable, char* value, std::size_t capacity) {
    auto found = Fake().environment.find(variable);
    if (found == Fake().environment.end()) return 0;
    const std::string& text = found->second;
    if (text.size() <= capacity) std::memcpy(value, text.c_str(), text.size() + 1);
    // The full length comes back even when the text did not fit and nothing was copied; a result
    // above capacity means value is untouched.
    return text.size();
}

const char* DefaultDeviceName(int slot) { return slot == 0 ? "default1" : "default2"; }

bool ConnectsAtOpen() { return true; }

// --- the device line -------------------------------------------------------------

int16_t DeviceCheck(const DCB& settings) { return CheckSettings(settings); }

int16_t DeviceOpen(int slot, const char* name, const DCB& settings, uint16_t, uint16_t) {
    // Counted before any check, so refused openings are included.
    ++Fake().opens;
    auto found = Fake().devices.find(name);
    if (found == Fake().devices.end() || !found->second.present) return COMM_ERR_NOT_OPEN;
    Device& device = found->second;
    // A held device reports its own code even when the rate would be refused as well.
    if (device.heldCode != 0) return device.heldCode;
    if (device.refusedRate != 0 && settings.BaudRate == device.refusedRate) return COMM_ERR_BAUD_RATE;
    // Reached only by a successful opening, which also revives a device that had hung up. A failed
    // one leaves the slot's name as it was.
    device.openedWith.push_back(settings);
    device.hungUp = false;
    Fake().slotName[slot] = name;
    return 0;
}

int16_t DeviceApply(int slot, const DCB& settings) {
    Device* device = fakeline::DeviceOnSlot(slot);
    if (device->hungUp) return COMM_ERR_HARDWARE;
    if (device->refusedRate != 0 && settings.BaudRate == device->refusedRate) return COMM_ERR_BAUD_RATE;
    // Only accepted settings are recorded; a refused rate leaves no trace here.
    device->applied.push_back(settings);
    return 0;
}

int16_t DeviceTakeIn(int slot, char* buffer, int capacity) {
    Device* device = fakeline::DeviceOnSlot(slot);
    // Tested before the queue, so bytes still waiting at a hang-up are not delivered.
    if (device->hungUp) return COMM_ERR_HARDWARE;
    int n = 0;
    while (n < capacity && !device->input.empty()) {
        buffer[n++] = device->input.front();
        device->input.pop_front();
    }
    return static_cast<int16_t>(n);
}

DeviceWatch DeviceWatchOf(int slot) { return {slot, 0}; }

int16_t DeviceSleep(const DeviceWatch& watch, int64_t ns, char*) {
    Device* device = fakeline::DeviceOnSlot(static_cast<int>(watch.device));
    // An unbound slot counts as a failed line here, so a wait on it ends with an error and takes
    // no time.
    if (device == nullptr || device->hungUp) return COMM_ERR_HARDWARE;
    // Waiting input ends the sleep before the clock moves; otherwise the whole time passes, since
    // nothing can arrive during Pass.
    if (!device->input.empty()) return 0;
    Fake().Pass(ns);
    return 0;
}

int64_t DeviceWaitOverrunNs() { return 0; }

int16_t DeviceWrite(int slot, const char* buffer, int16_t count) {
    Device* device = fakeline::DeviceOnSlot(slot);
    if (device->hungUp) return COMM_ERR_HARDWARE;
    // With writeRoom 3 and count 5, three bytes are taken and the room falls to 0; the next write
    // returns 0, a short count and not an error. A negative room takes everything and stays
    // negative.
    int take = device->writeRoom < 0 || device->writeRoom >= count ? count : device->writeRoom;
    device->written.append(buffer, static_cast<std::size_t>(take));
    if (device->writeRoom >= 0) device->writeRoom -= take;
    return static_cast<int16_t>(take);
}

int16_t DeviceFlush(int slot) {
    Device* device = fakeline::DeviceOnSlot(slot);
    if (device->hungUp) return COMM_ERR_HARDWARE;
    device->input.clear();
    return 0;
}

void DeviceRelease(int slot) {
    // Counts only when the slot held a device, so releasing twice adds one.
    if (Device* device = fakeline::DeviceOnSlot(slot)) ++device->releases;
    Fake().slotName[slot].clear();
}

// Unbinds like DeviceRelease but leaves the device's releases count alone.
void DeviceForgetInChild(int slot) { Fake().slotName[slot].clear(); }

bool RunInForkedChild(void (*)()) { return true; }

// --- sockets: a socket is named by its server's port number --------------------------

int64_t SocketWaitOverrunNs() { return 0; }

bool AddressAtOnce(const char* host, uint16_t port, NetAddress* address) {
    if (std::strcmp(host, "127.0.0.1") != 0) return false;
    // The address is just the port's raw bytes, which SocketConnect copies out again in the same
    // form.
    std::memcpy(address->bytes, &port, sizeof port);
    address->length = sizeof port;
    return true;
}

NameLookup* StartLookup(const char*, uint16_t) { return nullptr; }
LookupState CheckLookup(NameLookup*, NetAddress*, char*, std::size_t) { return LookupState::Failed; }
void AbandonLookup(NameLookup*) {}

namespace {
Server* ServerOf(SocketId socket) {
    auto found = Fake().servers.find(static_cast<uint16_t>(socket));
    return found == Fake().servers.end() ? nullptr : &found->second;
}
}  // namespace

int16_t SocketConnect(const NetAddress& address, SocketId* socket) {
    uint16_t port = 0;
    std::memcpy(&port, address.bytes, sizeof port);
    Server* server = ServerOf(port);
    // A server that accepts Never still yields a socket here; SocketConnected then keeps it
    // Pending.
    if (server == nullptr || server->accepts == Server::Accepts::Refuses) return COMM_ERR_NOT_OPEN;
    *socket = port;
    return 0;
}

ConnectState SocketConnected(SocketId socket, int16_t*) {
    return ServerOf(socket)->accepts == Server::Accepts::Never ? ConnectState::Pending : ConnectState::Done;
}

std::ptrdiff_t SocketReceive(SocketId, uint8_t*, std::size_t) { return 0; }

std::ptrdiff_t SocketSend(SocketId socket, const uint8_t* buffer, std::size_t count) {
    Server* server = ServerOf(socket);
    if (!server->reads) return 0;
    // With room 10 and count 25, ten bytes go and the next send takes none.
    std::size_t take = server->room < 0 || static_cast<std::size_t>(server->room) >= count ? count : static_cast<std::size_t>(server->room);
    server->received.append(reinterpret_cast<const char*>(buffer), take);
    if (server->room >= 0) server->room -= static_cast<int>(take);
    return static_cast<std::ptrdiff_t>(take);
}

// nothing ever comes to read: every wait lasts its whole time
bool SocketWait(SocketId, bool, int64_t ns) {
    Fake().Pass(ns);
    return false;
}

void SocketFinishSending(SocketId) {}

void SocketClose(SocketId) {}

}  // namespace acqdrv::platform
