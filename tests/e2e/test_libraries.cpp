// The real shared libraries, loaded by a host process, talking to the
// simulated device over a pseudo-terminal, and over loopback TCP (raw and
// RFC 2217) to the same simulator.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>

#include "acqdrv.h"
#include "e2e/e2e_support.h"
#include "link/extended.h"

using acqdrv::operator""_ext;

namespace acqdrv::e2e {
namespace {

using EadFn = double(int16_t);
using IntFn = int16_t(int16_t);
using Int2Fn = int16_t(int16_t, int16_t);
using TextFn = const char*(int16_t);
using IdFn = const char*();

const char* PortVariable(int deliverable) { return deliverable == 1 ? "ACQDRV_COM1" : "ACQDRV_COM2"; }

// Each case for each deliverable on each line the simulator serves: the
// wire bytes at the device and the results are the same on all three.
class LibraryTest : public ::testing::TestWithParam<std::tuple<int, SimLine>> {
protected:
    int Deliverable() const { return std::get<0>(GetParam()); }
    SimLine Line() const { return std::get<1>(GetParam()); }
};

// A reading is the device's byte scaled to the channel's range: channel 0 gives 255 * 5 / 255 =
// 5.0, channel 6 gives 128 * 1 / 255 = 0.50196. The order of calls matters, because NEA and NEB
// return text taken from the last reply.
TEST_P(LibraryTest, ReadingsNamesAndWireBytes) {
    const int n = Deliverable();
    Simulator sim({"--value", "0=255", "--value", "6=128", "--value", "3=51", "--bit", "2=1"}, Line());
    InFreshHost(n, {{PortVariable(n), sim.path()}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        auto ea = lib.Bind<IntFn>("EA");
        auto eb = lib.Bind<IntFn>("EB");
        auto nea = lib.Bind<TextFn>("NEA");
        auto neb = lib.Bind<TextFn>("NEB");
        auto nead = lib.Bind<TextFn>("NEAD");
        EXPECT_EQ(ead(0), 5.0);
        EXPECT_EQ(ead(6), 0.5019607843137255);
        EXPECT_EQ(ea(3), 51);
        EXPECT_STREQ(nea(0), "51\r") << "the raw reply of the last reading through the reply reader";
        EXPECT_EQ(eb(2), 1);
        // The text ends in the channel number 2 followed directly by the reply 1 and its carriage
        // return. The literal is split after \xE9 because the e that follows would otherwise be
        // read as another hex digit.
        EXPECT_STREQ(neb(2), "Entr\xE9" "e binaire 21\r");
        // The refusal value comes back unscaled, and the request still went out: XEA 8 is among
        // the bytes checked below.
        EXPECT_EQ(ead(8), -777.0);
        EXPECT_STREQ(nead(3), "Voie 3 (V)");
        EXPECT_STREQ(nead(8), "");
        EXPECT_EQ(Hex(sim.Received()), Hex("XEA 0\rXEA 6\rXEA 3\rXEBIT 2\rXEA 8\r"));
    });
}

// Volts become a byte as volts * 255 / 5, with ties going to the even number: 2.5 gives 127.5 and
// sends 128, 1.5 gives 76.5 and sends 76. The read-back functions answer from what the library
// recorded, so none of them shows up in the wire bytes.
TEST_P(LibraryTest, OutputsAndReadBacks) {
    const int n = Deliverable();
    Simulator sim({}, Line());
    InFreshHost(n, {{PortVariable(n), sim.path()}}, [&](const Library& lib) {
        auto sa = lib.Bind<Int2Fn>("SA");
        auto sad = lib.Bind<double(int16_t, double)>("SAD");
        auto psad = lib.Bind<double*(int16_t, const double*)>("PSAD");
        auto rsa = lib.Bind<IntFn>("RSA");
        auto rsad = lib.Bind<EadFn>("RSAD");
        auto sb = lib.Bind<Int2Fn>("SB");
        auto rsb = lib.Bind<IntFn>("RSB");
        auto nsa = lib.Bind<TextFn>("NSA");
        auto nsad = lib.Bind<TextFn>("NSAD");
        auto nsb = lib.Bind<TextFn>("NSB");
        EXPECT_EQ(rsa(0), 0);
        EXPECT_EQ(sa(0, 100), 100);
        EXPECT_EQ(sa(0, 255), -777);
        EXPECT_EQ(rsa(0), 255) << "recorded although refused";
        EXPECT_EQ(sad(0, 2.5), 2.5);
        // The recorded byte is converted back, 128 * 5 / 255, so the result differs from the 2.5
        // that SAD returned.
        EXPECT_EQ(rsad(0), 2.5098039215686274);
        const double volts = 1.5;
        double* r = psad(0, &volts);
        EXPECT_EQ(*r, 1.5);
        EXPECT_EQ(rsa(0), 76);
        // 6 V lies above the 5 V range, and the wire check below has no request for it.
        EXPECT_EQ(sad(0, 6.0), -777.0);
        EXPECT_EQ(sb(3, 1), 1);
        EXPECT_EQ(sb(6, 1), -777);
        EXPECT_EQ(rsb(3), 1);
        // 259 reads back the same output as 3, so only the low byte of the number counts here.
        EXPECT_EQ(rsb(256 + 3), 1);
        EXPECT_EQ(sb(3, 0), 0);
        EXPECT_EQ(rsb(3), 0);
        EXPECT_STREQ(nsa(0), "sortie analogique");
        EXPECT_STREQ(nsad(0), "sortie 0-->5V");
        EXPECT_STREQ(nsb(4), "sortie binaire 4");
        EXPECT_EQ(Hex(sim.Received()), Hex("XSA 100\rXSA 255\rXSA 128\rXSA 76\rXSBIT 3\rXRBIT 3\r"));
        EXPECT_EQ(sim.Command("outputs"), "OUTPUTS analog=76 bits=000000");
    });
}

// The argument of DLLFUNCTIONDIRECTORY selects nothing here: 0 and 99 give the same table. Entries
// are cast to a function type before a call, so each index has to go with the right signature.
TEST_P(LibraryTest, DirectoryAndIdentification) {
    const int n = Deliverable();
    Simulator sim({}, Line());
    InFreshHost(n, {{PortVariable(n), sim.path()}}, [&](const Library& lib) {
        auto directory = lib.Bind<AcqdrvDirectoryEntry*(int16_t)>("DLLFUNCTIONDIRECTORY");
        AcqdrvDirectoryEntry* table = directory(0);
        EXPECT_EQ(directory(99), table);
        const std::string port = "Com" + std::to_string(n) + ":";
        auto title = reinterpret_cast<IdFn*>(table[13].entry);
        auto detail = reinterpret_cast<IdFn*>(table[12].entry);
        EXPECT_EQ(std::string(title()), "Orphy GTS, " + port);
        EXPECT_EQ(std::string(detail()), "DLL pour Orphy GTS en " + port + ", par Vanterel, le 15 d\xE9" "cembre 99");
        EXPECT_EQ(table[13].entry, lib.Symbol("TITRE"));
        EXPECT_EQ(table[2].entry, lib.Symbol("EAD"));
        EXPECT_STREQ(table[4].signature, "PURE PASCAL int SA(int,int)");
        EXPECT_EQ(table[17].signature, nullptr);
        EXPECT_EQ(table[17].entry, nullptr);
        // call a reading through the table as a host that bound it there
        auto ead = reinterpret_cast<EadFn*>(table[2].entry);
        sim.Command("value 1 51");
        EXPECT_EQ(ead(1), 1.0);
        EXPECT_EQ(Hex(sim.Received()), Hex("XEA 1\r"));
    });
}

TEST(LibraryPorts, SecondDeliverableTalksOnlyOnCom2) {
    Simulator com1, com2;
    InFreshHost(2, {{"ACQDRV_COM1", com1.path()}, {"ACQDRV_COM2", com2.path()}}, [&](const Library& lib) {
        lib.Bind<Int2Fn>("SA")(0, 10);
        lib.Bind<EadFn>("EAD")(0);
        EXPECT_EQ(Hex(com2.Received()), Hex("XSA 10\rXEA 0\r"));
        EXPECT_EQ(com1.Received(), "");
    });
    InFreshHost(1, {{"ACQDRV_COM1", com1.path()}, {"ACQDRV_COM2", com2.path()}}, [&](const Library& lib) {
        lib.Bind<Int2Fn>("SA")(0, 11);
        EXPECT_EQ(Hex(com1.Received()), Hex("XSA 11\r"));
        EXPECT_EQ(com2.Received(), "");
    });
}

// Holds the device path locked from another process until released.
class PortHolder {
public:
    // The child opens the device, tries the lock without waiting and reports y or n through the
    // first pipe, then blocks on the second. The parent waits for that report, so the attempt is
    // over before the constructor returns.
    explicit PortHolder(const std::string& path) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release_), 0);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
            char c = held ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(release_[0], &c, 1);
            // _exit skips the exit handlers and stdio buffers the child inherited from the test
            // process.
            _exit(0);
        }
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y') << "the holder could not lock the port";
        close(ready[0]);
        close(ready[1]);
    }
    // One byte wakes the child; its exit closes the descriptor and with it drops the lock. waitpid
    // makes sure that has happened before the destructor returns.
    ~PortHolder() {
        char c = 'x';
        (void)!write(release_[1], &c, 1);
        waitpid(pid_, nullptr, 0);
        close(release_[0]);
        close(release_[1]);
    }

private:
    int pid_ = -1;
    int release_[2] = {-1, -1};
};

// A time-out counts as a raw reading of -700 and is scaled like any other: -700 * 5 / 255 =
// -13.7255 for EAD, plain -700 for EB. SA still returns its value, although nothing is sent.
TEST(LibraryPorts, HeldPortLoadsSendsNothingAndReadingsTimeOut) {
    Simulator sim;
    PortHolder holder(sim.path());
    InFreshHost(2, {{"ACQDRV_COM2", sim.path()}}, [&](const Library& lib) {
        EXPECT_EQ(lib.Bind<EadFn>("EAD")(0), -13.72549019607843);
        EXPECT_EQ(lib.Bind<IntFn>("EB")(0), -700);
        EXPECT_EQ(lib.Bind<Int2Fn>("SA")(0, 5), 5);
        EXPECT_STREQ(lib.Bind<IdFn>("TITRE")(), "Orphy GTS, Com2:");
    });
    // Checked after the host has finished, so bytes sent while loading would show too.
    EXPECT_EQ(sim.Received(), "");
}

TEST(LibraryPorts, MissingPortLoadsAndReadingsTimeOut) {
    InFreshHost(1, {{"ACQDRV_COM1", "/nonexistent/acqdrv-tty"}}, [&](const Library& lib) {
        // Channel 4 has a range of 0.1, so the time-out reads as about -0.2745. The arithmetic
        // runs in extended precision and is narrowed once, to match the exact double.
        EXPECT_EQ(lib.Bind<EadFn>("EAD")(4), static_cast<double>(-700.0_ext * 0.1_ext / 255));
        EXPECT_EQ(lib.Bind<Int2Fn>("SB")(1, 1), 1);
        EXPECT_EQ(lib.Bind<IntFn>("RSB")(1), 1);
    });
}

TEST(LibraryPorts, WepClosesThePortForOtherPrograms) {
    Simulator sim;
    InFreshHost(2, {{"ACQDRV_COM2", sim.path()}}, [&](const Library& lib) {
        // Probes with a descriptor of its own, which conflicts with a lock held through another
        // open of the device. Closing it drops the lock again, so the probe leaves nothing held.
        auto canLock = [&] {
            int fd = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0) close(fd);
            return ok;
        };
        EXPECT_FALSE(canLock()) << "the library holds its port";
        EXPECT_EQ(lib.Bind<IntFn>("WEP")(0), 1);
        EXPECT_TRUE(canLock()) << "WEP closed it";
        EXPECT_EQ(lib.Bind<IntFn>("WEP")(3), 1);
    });
}

INSTANTIATE_TEST_SUITE_P(BothDeliverablesEveryLine, LibraryTest,
                         ::testing::Combine(::testing::Values(1, 2),
                                            ::testing::Values(SimLine::Pty, SimLine::Socket, SimLine::Rfc2217)),
                         [](const ::testing::TestParamInfo<std::tuple<int, SimLine>>& p) {
                             // googletest accepts only letters, digits and underscores in these
                             // names, hence the underscore as separator.
                             return "ACQDRV" + std::to_string(std::get<0>(p.param)) + "_" +
                                    SimLineName(std::get<1>(p.param));
                         });

}  // namespace
}  // namespace acqdrv::e2e
