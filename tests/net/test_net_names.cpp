// The real deliverables with their port named by a host name that the
// resolver gives in the background: the first reading after the load goes
// through, in both modes of a real ser2net.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_support.h"
#include "net/loopback_name.h"
#include "net/ser2net_support.h"

namespace acqdrv::net {
namespace {

using EadFn = double(int16_t);

TEST(NetNames, TheFirstReadingAfterTheLoadGoesThroughANameResolvedMeanwhile) {
    if (!Ser2netInstalled()) GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh installs it)";
    const std::string name = LoopbackName();
    if (name.empty()) GTEST_SKIP() << "no name but localhost for 127.0.0.1 in /etc/hosts";
    for (Accepter accepter : {Accepter::Rfc2217, Accepter::Raw}) {
        SCOPED_TRACE(accepter == Accepter::Rfc2217 ? "rfc2217" : "raw");
        e2e::Simulator sim({"--value", "6=104"});
        Ser2net server(sim.path(), {accepter});
        ASSERT_TRUE(server.Start());
        std::string url = server.Url();
        url.replace(url.find("127.0.0.1"), 9, name);
        e2e::InFreshHost(1, {{"ACQDRV_COM1", url}}, [&](const e2e::Library& lib) {
            auto ead = lib.Bind<EadFn>("EAD");
            // at once: the lookup is done within the reading's own pause
            EXPECT_EQ(ead(6), 104.0 / 255.0) << url;
            EXPECT_EQ(ead(6), 104.0 / 255.0);
        });
        EXPECT_EQ(sim.Received(), "XEA 6\rXEA 6\r") << "each command reached the device once";
    }
}

}  // namespace
}  // namespace acqdrv::net
