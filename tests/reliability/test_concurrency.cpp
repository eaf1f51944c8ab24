// Calls at once through a real deliverable against the simulator: host
// threads mixing readings, outputs, read-backs and constant texts send every
// command whole and never interleaved, lose none, and get the results of a
// serial run; and a second process loading the same deliverable finds the
// port held by the first, loads all the same and reads time-out values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "reliability/pty_support.h"
#include "reliability/wire_commands.h"

namespace acqdrv::reliability {
namespace {

using e2e::Hex;
using e2e::InFreshHost;
using e2e::Library;
using e2e::Simulator;

// Reading threads, one binary output each (so that its read-backs do not
// depend on the others), and one thread that only sends outputs, as fast as
// the port takes them.
constexpr int READING_THREADS = 4;
constexpr int ROUNDS = 2;
constexpr int OUTPUT_BURST = 40;

struct Entry {
    EadFn* ead;
    IntFn* ea;
    IntFn* eb;
    Int2Fn* sa;
    double (*sad)(int16_t, double);
    Int2Fn* sb;
    IntFn* rsb;
    IntFn* rsa;
    TextFn* nsad;
    const char* (*titre)();

    explicit Entry(const Library& lib)
        : ead(lib.Bind<EadFn>("EAD")), ea(lib.Bind<IntFn>("EA")), eb(lib.Bind<IntFn>("EB")), sa(lib.Bind<Int2Fn>("SA")),
          sad(lib.Bind<double(int16_t, double)>("SAD")), sb(lib.Bind<Int2Fn>("SB")), rsb(lib.Bind<IntFn>("RSB")),
          rsa(lib.Bind<IntFn>("RSA")), nsad(lib.Bind<TextFn>("NSAD")), titre(lib.Bind<const char*()>("TITRE")) {}

    // One round of reading thread t; every result as a double.
    std::vector<double> Round(int t) const {
        const auto n = static_cast<int16_t>(t);
        std::vector<double> r;
        r.push_back(ead(static_cast<int16_t>(t + 2)));
        r.push_back(eb(n));
        r.push_back(sa(0, static_cast<int16_t>(20 + t)));
        r.push_back(sb(n, 1));
        r.push_back(rsb(n));
        r.push_back(sad(0, 1.0 + t));
        r.push_back(ead(9));  // refused, after its command went out
        r.push_back(sb(n, 0));
        r.push_back(rsb(n));
        r.push_back(rsa(3));
        r.push_back(std::string(nsad(0)) == "sortie 0-->5V");
        r.push_back(std::string(titre()) == "Orphy GTS, Com2:");
        if (t == 0) r.push_back(ea(7));
        return r;
    }

    std::vector<double> Burst() const {
        std::vector<double> r;
        for (int i = 0; i < OUTPUT_BURST; ++i) {
            r.push_back(sa(0, static_cast<int16_t>(-32768 + 997 * i)));
            r.push_back(sb(5, static_cast<int16_t>((i + 1) % 2)));  // ends reset
        }
        return r;
    }
};

TEST(Concurrency, HostThreadsThroughADeliverableSendWholeCommandsAndGetSerialResults) {
    Simulator sim({"--value", "2=40", "--value", "3=60", "--value", "4=200", "--value", "5=255", "--value", "7=13",
                   "--bit", "1=1", "--bit", "3=1"});
    InFreshHost(2, {{PortVariable(2), sim.path()}}, [&](const Library& lib) {
        const Entry entry(lib);
        std::vector<std::vector<double>> serial(READING_THREADS + 1);
        for (int t = 0; t < READING_THREADS; ++t) serial[t] = entry.Round(t);
        serial[READING_THREADS] = entry.Burst();
        const WireReading serialWire = ReadWire(sim.Received());
        ASSERT_TRUE(serialWire.strays.empty());

        std::vector<std::vector<double>> concurrent(READING_THREADS + 1);
        std::vector<std::thread> threads;
        for (int t = 0; t < READING_THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < ROUNDS; ++round) {
                    auto r = entry.Round(t);
                    concurrent[t].insert(concurrent[t].end(), r.begin(), r.end());
                }
            });
        }
        threads.emplace_back([&] {
            for (int round = 0; round < ROUNDS; ++round) {
                auto r = entry.Burst();
                concurrent[READING_THREADS].insert(concurrent[READING_THREADS].end(), r.begin(), r.end());
            }
        });
        for (auto& th : threads) th.join();

        for (int t = 0; t <= READING_THREADS; ++t) {
            SCOPED_TRACE("thread " + std::to_string(t));
            std::vector<double> expected;
            for (int round = 0; round < ROUNDS; ++round) expected.insert(expected.end(), serial[t].begin(), serial[t].end());
            EXPECT_EQ(concurrent[t], expected);
        }

        const WireReading wire = ReadWire(sim.Received());
        EXPECT_TRUE(wire.strays.empty()) << "first piece that is no whole command: "
                                         << (wire.strays.empty() ? "" : Hex(wire.strays.front()));
        auto expectedCommands = serialWire.commands;
        for (auto& [command, count] : expectedCommands) count *= ROUNDS;
        EXPECT_EQ(wire.commands, expectedCommands);
        const std::size_t issued = serialWire.wholeBytes * ROUNDS;
        const std::size_t lost = issued > wire.wholeBytes ? issued - wire.wholeBytes : 0;
        EXPECT_EQ(wire.wholeBytes, issued);
        EXPECT_EQ(lost, 0u);
        std::size_t count = 0;
        for (const auto& [command, n] : wire.commands) count += static_cast<std::size_t>(n);
        std::printf("deliverable, %d threads: %zu commands, %zu bytes issued, %zu in whole commands on the wire, "
                    "bytes lost %zu\n",
                    READING_THREADS + 1, count, issued, wire.wholeBytes, lost);
        const std::string outputs = sim.Command("outputs");
        EXPECT_EQ(outputs.substr(outputs.find("bits=")), "bits=000000") << "every output was reset last";
    });
}

// The first process loads the deliverable and holds its port; a second
// process loads the same deliverable meanwhile.
TEST(TwoProcesses, TheSecondSeesThePortHeldAndStillLoads) {
    Simulator sim({"--value", "6=128"});
    int loaded[2], secondDone[2];
    ASSERT_EQ(pipe(loaded), 0);
    ASSERT_EQ(pipe(secondDone), 0);
    const std::vector<std::pair<std::string, std::string>> env = {{PortVariable(2), sim.path()}};

    std::thread first([&] {
        InFreshHost(2, env, [&](const Library& lib) {
            auto ead = lib.Bind<EadFn>("EAD");
            EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(128));
            char c = 'l';
            EXPECT_EQ(write(loaded[1], &c, 1), 1);
            EXPECT_EQ(read(secondDone[0], &c, 1), 1);
            EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(128)) << "the first process keeps its port";
        });
    });
    char c = 0;
    ASSERT_EQ(read(loaded[0], &c, 1), 1);
    InFreshHost(2, env, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        auto eb = lib.Bind<IntFn>("EB");
        auto title = lib.Bind<const char*()>("TITRE");
        EXPECT_STREQ(title(), "Orphy GTS, Com2:");
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(-700));
        EXPECT_EQ(eb(0), -700);
    });
    c = 'd';
    ASSERT_EQ(write(secondDone[1], &c, 1), 1);
    first.join();
    EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\rXEA 6\r")) << "only the first process reached the device";
    for (int fd : {loaded[0], loaded[1], secondDone[0], secondDone[1]}) close(fd);
}

}  // namespace
}  // namespace acqdrv::reliability
