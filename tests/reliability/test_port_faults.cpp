// Faults of the port itself, over a real pseudo-terminal against the
// simulator: a hang-up in the middle of a session, an unplug and replug
// behind the same path, a path missing at load that appears later, and a
// port held by another program that lets it go. The library stays loaded
// through all of them and every call returns within its bound. The hang-up
// and the replug run over loopback TCP too (raw and RFC 2217), where the
// server drops the connection, resets new ones until the replug, and then
// serves on the same URL.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reliability/pty_support.h"

namespace acqdrv::reliability {
namespace {

using e2e::Hex;
using e2e::InFreshHost;
using e2e::Library;
using e2e::SimLine;
using e2e::Simulator;

// A host spinning on the CPU through its waits would use about all of its
// wall time; the library polls with pauses and must stay far below.
constexpr double MAX_CPU_SHARE = 0.25;
// An output command on a dead line gives up within this.
constexpr double OUTPUT_BOUND_S = 0.3;

class PortFaultLine : public ::testing::TestWithParam<SimLine> {};

TEST_P(PortFaultLine, HangUpMidSessionReadingsTimeOutInTheirBoundWithoutSpinning) {
    const bool pty = GetParam() == SimLine::Pty;
    Simulator sim({"--value", "6=128"}, GetParam());
    // On a pty the host finds the port through a name of this test's own:
    // once the line hangs up, the pty's number is free for the next pty
    // anyone opens, and a backend that tries the old path again could end up
    // on another test's device. Taking the name away with the line keeps it
    // off. A URL stays the simulator's own.
    ScratchDir dir;
    const std::string port = pty ? dir.Path("ttyOrphy") : sim.path();
    if (pty) {
        ASSERT_EQ(symlink(sim.path().c_str(), port.c_str()), 0);
    }
    InFreshHost(2, {{PortVariable(2), port}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        auto eb = lib.Bind<IntFn>("EB");
        auto sa = lib.Bind<Int2Fn>("SA");
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(128));
        // the cable comes out as the next command arrives, in the middle of its reading
        EXPECT_EQ(sim.Command("fault hangup"), "OK fault hangup");
        if (pty) {
            EXPECT_EQ(unlink(port.c_str()), 0);
        }
        double wall = WallSeconds();
        double cpu = CpuSeconds();
        for (int reading = 0; reading < 2; ++reading) {
            SCOPED_TRACE("reading " + std::to_string(reading) + " after the hang-up");
            double start = WallSeconds();
            EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(-700));
            EXPECT_LE(WallSeconds() - start, READING_BOUND_S);
            start = WallSeconds();
            EXPECT_EQ(sa(0, 9), 9) << "the output goes nowhere, its result is unchanged";
            EXPECT_LE(WallSeconds() - start, OUTPUT_BOUND_S);
        }
        double start = WallSeconds();
        EXPECT_EQ(eb(2), -700);
        EXPECT_LE(WallSeconds() - start, READING_BOUND_S);
        wall = WallSeconds() - wall;
        cpu = CpuSeconds() - cpu;
        EXPECT_LT(cpu, MAX_CPU_SHARE * wall) << "CPU " << cpu << " s in " << wall << " s of wall time";
        std::printf("hang-up: 3 readings and 2 outputs in %.2f s of wall time, %.3f s of CPU\n", wall, cpu);
    });
    EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\rXEA 6\r")) << "up to the command that met the hang-up";
}

TEST_P(PortFaultLine, UnplugAndReplugBehindTheSamePathResumesWithoutReloading) {
    const bool pty = GetParam() == SimLine::Pty;
    ScratchDir dir;
    const std::string link = dir.Path("ttyOrphy");
    Simulator sim(pty ? std::vector<std::string>{"--link", link, "--value", "6=128"}
                      : std::vector<std::string>{"--value", "6=128"},
                  GetParam());
    if (pty) LinkPath(sim);
    const std::string port = pty ? link : sim.path();
    InFreshHost(2, {{PortVariable(2), port}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        auto sa = lib.Bind<Int2Fn>("SA");
        auto rsa = lib.Bind<IntFn>("RSA");
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(128));
        EXPECT_EQ(sa(0, 77), 77);

        std::string answer = sim.Command("replug");
        if (pty) {
            ASSERT_EQ(answer.rfind("PTY ", 0), 0u) << answer;
            EXPECT_NE(answer.substr(4), sim.path()) << "a new pty behind the same symlink";
        } else {
            EXPECT_EQ(answer, "LISTEN " + sim.path()) << "the same URL, its connection dropped";
        }
        // the next command finds the old line hung up and goes to the new one
        const double replugged = WallSeconds();
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(128)) << "the first reading after the replug";
        const double resumedAfter = WallSeconds() - replugged;
        EXPECT_LE(resumedAfter, QUICK_READING_BOUND_S);
        EXPECT_EQ(rsa(0), 77) << "the library kept its state: it was not loaded again";
        std::printf("replug: the first reading after it ended %.2f s later with its reply\n", resumedAfter);
        EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\rXSA 77\rXEA 6\r")) << "no command lost across the replug";
    });
}

INSTANTIATE_TEST_SUITE_P(Lines, PortFaultLine, ::testing::Values(SimLine::Pty, SimLine::Socket, SimLine::Rfc2217),
                         [](const ::testing::TestParamInfo<SimLine>& p) { return std::string(e2e::SimLineName(p.param)); });

TEST(PortFault, PortMissingAtLoadOpensWhenItsPathAppears) {
    ScratchDir dir;
    const std::string link = dir.Path("ttyLater");
    InFreshHost(2, {{PortVariable(2), link}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        auto sb = lib.Bind<Int2Fn>("SB");
        auto rsb = lib.Bind<IntFn>("RSB");
        double start = WallSeconds();
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(-700));
        EXPECT_LE(WallSeconds() - start, READING_BOUND_S);
        EXPECT_EQ(sb(1, 1), 1);

        // the adapter is plugged in after the library loaded
        Simulator sim({"--link", link, "--value", "6=128"});
        LinkPath(sim);
        const double appeared = WallSeconds();
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(128)) << "the first reading after the path appears";
        EXPECT_LE(WallSeconds() - appeared, QUICK_READING_BOUND_S);
        EXPECT_EQ(rsb(1), 1);
        EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\r"));
    });
}

TEST(PortFault, PortHeldByAnotherProgramIsTakenOnceItIsLetGo) {
    Simulator sim({"--value", "6=128"});
    PortHolder holder(sim.path());
    ASSERT_TRUE(holder.held());
    InFreshHost(2, {{PortVariable(2), sim.path()}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        auto sa = lib.Bind<Int2Fn>("SA");
        double start = WallSeconds();
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(-700)) << "the library loaded all the same";
        EXPECT_LE(WallSeconds() - start, READING_BOUND_S);
        EXPECT_EQ(sa(0, 5), 5);
        EXPECT_EQ(sim.Received(), "") << "nothing goes to a port that another program holds";

        holder.ReleaseFromAnyProcess();
        start = WallSeconds();
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(128)) << "the first reading after the port is let go";
        EXPECT_LE(WallSeconds() - start, QUICK_READING_BOUND_S);
        EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\r"));
    });
}

}  // namespace
}  // namespace acqdrv::reliability
