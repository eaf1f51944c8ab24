// Several host threads calling the exported entry points of the core at once,
// on the fake platform: every command reaches the port whole and never
// interleaved, none is lost, and each call's result is what a serial run of
// the same calls gives. Run under ThreadSanitizer by the sanitizer script.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "acqdrv.h"
#include "fakes/library_state.h"
#include "reliability/wire_commands.h"

namespace acqdrv {
namespace {

using fake::Fake;
using fake::Micros;

// One thread per binary output, so that each thread owns the output it sets
// and its read-backs do not depend on the order of the threads.
constexpr int THREADS = 6;
constexpr int ROUNDS = 200;
constexpr Micros CLOCK_STEP = 1'000;

// The calls of one thread's round, each result as a double.
std::vector<double> Round(int t) {
    const auto ch = static_cast<int16_t>(t);
    const double volts = 0.5 * t;
    std::vector<double> r;
    r.push_back(::EAD(static_cast<int16_t>(t + 2)));
    r.push_back(::EA(ch));
    r.push_back(::EB(ch));
    r.push_back(::SA(0, static_cast<int16_t>(10 + t)));
    r.push_back(::SAD(0, volts));
    r.push_back(::SB(ch, 1));
    r.push_back(::RSB(ch));
    r.push_back(::SB(ch, 0));
    r.push_back(::RSB(static_cast<int16_t>(256 + t)));
    r.push_back(::EAD(8));  // refused after its command went out
    r.push_back(::RSA(1));
    r.push_back(std::string(::NSA(0)) == "sortie analogique");
    r.push_back(std::string(::TITRE()) == "Orphy GTS, Com2:");
    return r;
}

void AttachDevice() {
    testing::ResetLibraryState();
    PortId = 1;
    Fake().stepPerReading = CLOCK_STEP;
    Fake().onWrite = [](const std::string& bytes) {
        Micros at = Fake().now + 3 * CLOCK_STEP;
        if (bytes.size() == 6 && bytes.rfind("XEA ", 0) == 0 && bytes[4] >= '0' && bytes[4] <= '7')
            Fake().Reply(std::to_string(30 * (bytes[4] - '0') + 1) + "\r", at, 1'040);
        if (bytes.size() == 8 && bytes.rfind("XEBIT ", 0) == 0 && bytes[6] >= '0' && bytes[6] <= '5')
            Fake().Reply(std::string(1, bytes[6] == '3' ? '1' : '0') + "\r", at, 1'040);
    };
}

TEST(Concurrency, ThreadsOnTheFakePlatformSendWholeCommandsAndGetSerialResults) {
    AttachDevice();
    std::vector<std::vector<double>> serial(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        for (int round = 0; round < ROUNDS; ++round) {
            auto r = Round(t);
            serial[t].insert(serial[t].end(), r.begin(), r.end());
        }
    }
    const reliability::WireReading serialWire = reliability::ReadWire(Fake().written);
    ASSERT_TRUE(serialWire.strays.empty());

    AttachDevice();
    std::vector<std::vector<double>> concurrent(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &concurrent] {
            for (int round = 0; round < ROUNDS; ++round) {
                auto r = Round(t);
                concurrent[t].insert(concurrent[t].end(), r.begin(), r.end());
            }
        });
    }
    for (auto& th : threads) th.join();

    for (int t = 0; t < THREADS; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(concurrent[t], serial[t]);
    }
    const reliability::WireReading wire = reliability::ReadWire(Fake().written);
    EXPECT_TRUE(wire.strays.empty()) << "first stray: " << (wire.strays.empty() ? "" : wire.strays.front());
    EXPECT_EQ(wire.commands, serialWire.commands);
    const std::size_t issued = serialWire.wholeBytes;
    EXPECT_EQ(wire.wholeBytes, issued);
    EXPECT_EQ(BinaryOutputBits, 0);
    std::cout << "fake platform, " << THREADS << " threads: " << issued << " bytes issued, " << wire.wholeBytes
              << " in whole commands, lost " << issued - std::min(issued, wire.wholeBytes) << "\n";
}

}  // namespace
}  // namespace acqdrv
