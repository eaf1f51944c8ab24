// The drain over a real pseudo-terminal, with the library core and the real
// POSIX backend linked into the test: the test plays the device on the
// master side. Whatever the tty holds when a reading begins is gone before
// its command goes out, however much it is, and a line that keeps flooding
// still lets the reading end in its time.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "acqdrv.h"
#include "link/exchange.h"
#include "link/port.h"
#include "link/runtime.h"
#include "reliability/pty_support.h"

namespace acqdrv::reliability {
namespace {

// The device's end of a pseudo-terminal, never blocking.
class DeviceEnd {
public:
    DeviceEnd() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) ADD_FAILURE() << "no pseudo-terminal";
        else path_ = ptsname(master_);
    }
    ~DeviceEnd() {
        if (master_ >= 0) close(master_);
    }
    DeviceEnd(const DeviceEnd&) = delete;
    DeviceEnd& operator=(const DeviceEnd&) = delete;
    const std::string& path() const { return path_; }

    // Sends replies until the tty holds all it can. Returns the bytes it holds.
    std::size_t Fill(const std::string& reply) {
        std::string block;
        while (block.size() < 4096) block += reply;
        block.resize(block.size() - block.size() % reply.size());
        std::size_t total = 0;
        for (int full = 0; full < 3;) {
            ssize_t n = write(master_, block.data(), block.size());
            if (n == static_cast<ssize_t>(block.size())) {
                total += block.size();
                full = 0;
            } else {
                // a part went in: the rest goes with the next try, so the replies stay whole
                if (n > 0) {
                    total += static_cast<std::size_t>(n);
                    Send(block.substr(static_cast<std::size_t>(n)), std::chrono::milliseconds(200));
                    total += block.size() - static_cast<std::size_t>(n);
                }
                ++full;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return total;
    }

    // Writes bytes whole, waiting for room for at most patience.
    void Send(const std::string& bytes, std::chrono::milliseconds patience) {
        std::size_t done = 0;
        auto start = std::chrono::steady_clock::now();
        while (done < bytes.size() && std::chrono::steady_clock::now() - start < patience) {
            ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) done += static_cast<std::size_t>(n);
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Waits up to patience for a command line from the host; returns it.
    std::string Command(std::chrono::milliseconds patience) {
        std::string line;
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < patience) {
            char c = 0;
            if (read(master_, &c, 1) == 1) {
                line += c;
                if (c == '\r') return line;
                continue;
            }
            pollfd watch{master_, POLLIN, 0};
            poll(&watch, 1, 5);
        }
        return line;
    }

    int fd() const { return master_; }

private:
    int master_ = -1;
    std::string path_;
};

class DrainLinked : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ACQDRV_COM2", device.path().c_str(), 1);
        RuntimeStartup();
        LibraryStartup();
        ASSERT_GE(PortId, 0) << "the port opened";
    }
    void TearDown() override {
        EXPECT_EQ(::WEP(0), 1);
        unsetenv("ACQDRV_COM2");
    }
    DeviceEnd device;
};

TEST_F(DrainLinked, ASilentDeviceAfterAFullTtyGivesTheTimeOut) {
    std::size_t held = device.Fill("999\r");
    RecordProperty("bytes_held", std::to_string(held));
    EXPECT_GE(held, 8192u) << "a pty holds more than a 4 KiB read";
    EXPECT_EQ(::EAD(UNSCALED_CHANNEL), UnscaledVolts(-700)) << "a stale reply was read";
    EXPECT_STREQ(::NEA(0), "");
}

TEST_F(DrainLinked, ALiveDeviceAfterAFullTtyGivesItsOwnReply) {
    std::size_t held = device.Fill("999\r");
    EXPECT_GE(held, 8192u);
    std::thread answer([&] {
        if (device.Command(std::chrono::milliseconds(2000)) == "XEA 6\r") device.Send("128\r", std::chrono::milliseconds(200));
    });
    EXPECT_EQ(::EAD(UNSCALED_CHANNEL), UnscaledVolts(128));
    answer.join();
    EXPECT_STREQ(::NEA(0), "128\r");
}

TEST_F(DrainLinked, ALineThatKeepsFloodingStillEndsTheDrainInItsTime) {
    // the device sends as fast as the tty takes bytes, for longer than any drain
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        const std::string block(4096, 'z');
        while (!stop) {
            ssize_t n = write(device.fd(), block.data(), block.size());
            if (n > 0) sent += n;
            else std::this_thread::yield();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // the first drain after the port was taken waits for a quiet line, which
    // never comes: its own bound cuts it off
    double first = WallSeconds();
    DrainInput();
    first = WallSeconds() - first;
    double worst = 0;
    for (int i = 0; i < 5; ++i) {
        double start = WallSeconds();
        DrainInput();
        worst = std::max(worst, WallSeconds() - start);
    }
    stop = true;
    flood.join();
    RecordProperty("flood_bytes", std::to_string(sent.load()));
    // its time bound, a hundredth of the clock, and room for a loaded machine
    EXPECT_LE(worst, static_cast<double>(DRAIN_MAX_SECONDS) + 0.01 + 0.2);
    EXPECT_GE(first, static_cast<double>(TAKEN_DRAIN_MAX_SECONDS) - 0.01);
    EXPECT_LE(first, static_cast<double>(TAKEN_DRAIN_MAX_SECONDS) + 0.01 + 0.2);
}

}  // namespace
}  // namespace acqdrv::reliability
