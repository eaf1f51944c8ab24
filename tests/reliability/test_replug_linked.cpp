// The library core and the real POSIX backend linked into the test itself,
// so that the test can look at PortId: the value OpenPort stored at start-up
// keeps naming the port through an unplug and replug, and through a path that
// was missing at start-up and appears later. Nothing opens the port again
// from the library's side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "acqdrv.h"
#include "link/runtime.h"
#include "link/port.h"
#include "platform/comm.h"
#include "reliability/pty_support.h"

namespace acqdrv::reliability {
namespace {

using e2e::Hex;
using e2e::Simulator;

// Readings of input 6 until one gives 128, for at most bound seconds;
// returns how many it took, or -1.
int ReadingsUntilTheyResume(double bound) {
    const double start = WallSeconds();
    for (int readings = 1; WallSeconds() - start < bound; ++readings) {
        if (::EAD(UNSCALED_CHANNEL) == UnscaledVolts(128)) return readings;
    }
    return -1;
}

class LinkedLibrary : public ::testing::Test {
protected:
    // The start-up that a load runs, with COM2 at path.
    void Load(const std::string& path) {
        setenv("ACQDRV_COM2", path.c_str(), 1);
        RuntimeStartup();
        LibraryStartup();
    }
    void TearDown() override {
        EXPECT_EQ(::WEP(0), 1);
        unsetenv("ACQDRV_COM2");
    }
    ScratchDir dir;
};

TEST_F(LinkedLibrary, PortIdStaysTheSameThroughAnUnplugAndReplug) {
    const std::string link = dir.Path("ttyOrphy");
    Simulator sim({"--link", link, "--value", "6=128"});
    LinkPath(sim);
    Load(link);
    const int16_t id = PortId;
    EXPECT_GE(id, 0) << "the port opened";
    EXPECT_EQ(::EAD(UNSCALED_CHANNEL), UnscaledVolts(128));

    ASSERT_EQ(sim.Command("replug").rfind("PTY ", 0), 0u);
    const int took = ReadingsUntilTheyResume(READING_BOUND_S + 1);
    EXPECT_GE(took, 0) << "readings never resumed";
    EXPECT_EQ(took, 1) << "the first reading after the replug gets through";
    EXPECT_EQ(PortId, id);
    EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\rXEA 6\r"));
}

TEST_F(LinkedLibrary, PortIdOfAPortMissingAtStartUpNamesItWhenItAppears) {
    const std::string link = dir.Path("ttyLater");
    Load(link);
    EXPECT_EQ(PortId, platform::COMM_ERR_NOT_OPEN);
    EXPECT_EQ(::EAD(UNSCALED_CHANNEL), UnscaledVolts(-700));

    Simulator sim({"--link", link, "--value", "6=128"});
    LinkPath(sim);
    const int took = ReadingsUntilTheyResume(READING_BOUND_S + 1);
    EXPECT_GE(took, 0) << "readings never began";
    EXPECT_EQ(took, 1) << "the first reading after the path appears gets through";
    EXPECT_EQ(PortId, platform::COMM_ERR_NOT_OPEN) << "the library never opens its port again";
    EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\r"));
}

}  // namespace
}  // namespace acqdrv::reliability
