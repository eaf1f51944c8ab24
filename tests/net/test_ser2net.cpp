// The real deliverables with their port on another machine: the simulator's
// pty bridged by a real ser2net on 127.0.0.1, in telnet(rfc2217) and raw
// mode, the port map giving its URL. Covers readings and outputs with the
// exact bytes at the device, the line settings the pty gets, channel
// characters and replies with 0xFF and NUL, a server killed and started
// again mid-session, a server absent at load, and a second host.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "e2e/e2e_support.h"
#include "net/ser2net_support.h"

namespace acqdrv::net {
namespace {

using e2e::Hex;
using e2e::InFreshHost;
using e2e::Library;
using e2e::Simulator;
using EadFn = double(int16_t);
using IntFn = int16_t(int16_t);
using Int2Fn = int16_t(int16_t, int16_t);
using TextFn = const char*(int16_t);
using Clock = std::chrono::steady_clock;

// A reading that runs out its reply time, with room for a loaded machine.
constexpr double READING_BOUND_S = 1.6;
// Loading never waits on the network longer than this (the aim is 50 ms;
// the rest is room for a machine running the suite in parallel).
constexpr double LOAD_BOUND_S = 0.1;
// Readings are back this long after the server is, at most: one reading's
// reply time plus the reconnect interval and the settling of the connection.
constexpr double RESUME_BOUND_S = 1.5;
// The default value of analog input n: 16 n + 8. Channel 6 reads 0 to 1 V.
constexpr double CHANNEL6_VOLTS = 104.0 / 255.0;
// A reading of channel 6 that runs out its second: -700 / 255.
constexpr double CHANNEL6_TIMEOUT = -700.0 / 255.0;

const char* PortVariable(int deliverable) { return deliverable == 1 ? "ACQDRV_COM1" : "ACQDRV_COM2"; }

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const char* AccepterName(Accepter a) { return a == Accepter::Rfc2217 ? "rfc2217" : "raw"; }

// Lets a host process ask the test process to act (stop or start the server)
// and wait until it has: the host writes a step letter, the test's helper
// thread runs it and answers.
class Conductor {
public:
    explicit Conductor(std::function<void(char)> act) : act_(std::move(act)) {
        if (pipe(ask_) != 0 || pipe(done_) != 0) ADD_FAILURE() << "pipe";
        helper_ = std::thread([this] {
            char step = 0;
            while (read(ask_[0], &step, 1) == 1 && step != 'q') {
                act_(step);
                (void)!write(done_[1], &step, 1);
            }
        });
    }
    ~Conductor() {
        const char quit = 'q';
        (void)!write(ask_[1], &quit, 1);
        helper_.join();
        for (int fd : {ask_[0], ask_[1], done_[0], done_[1]}) close(fd);
    }
    // From the host process: runs step in the test process and waits for it.
    void Ask(char step) const {
        (void)!write(ask_[1], &step, 1);
        char answer = 0;
        (void)!read(done_[0], &answer, 1);
    }

private:
    std::function<void(char)> act_;
    int ask_[2] = {-1, -1};
    int done_[2] = {-1, -1};
    std::thread helper_;
};

// The seconds a fresh process takes to load deliverable n with the port map
// entry url.
double LoadSeconds(int deliverable, const std::string& url) {
    int result[2];
    if (pipe(result) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setenv(PortVariable(deliverable), url.c_str(), 1);
        auto start = Clock::now();
        void* handle = dlopen(e2e::LibraryPath(deliverable).c_str(), RTLD_NOW | RTLD_LOCAL);
        double took = handle == nullptr ? -1 : SecondsSince(start);
        (void)!write(result[1], &took, sizeof took);
        // leave at once: the unload is not what is timed
        _exit(0);
    }
    double took = -1;
    (void)!read(result[0], &took, sizeof took);
    waitpid(pid, nullptr, 0);
    close(result[0]);
    close(result[1]);
    return took;
}

class Ser2netTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Ser2netInstalled()) GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh installs it)";
    }
};

struct LineCase {
    int deliverable;
    Accepter accepter;
};

class NetLineTest : public Ser2netTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(NetLineTest, ReadingsOutputsAndBytesAtTheDevice) {
    const LineCase c = GetParam();
    Simulator sim({"--value", "0=255", "--value", "6=128", "--value", "3=51", "--bit", "2=1"});
    Ser2net server(sim.path(), {c.accepter});
    ASSERT_TRUE(server.Start());
    InFreshHost(c.deliverable, {{PortVariable(c.deliverable), server.Url()}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        auto ea = lib.Bind<IntFn>("EA");
        auto eb = lib.Bind<IntFn>("EB");
        auto nea = lib.Bind<TextFn>("NEA");
        auto sa = lib.Bind<Int2Fn>("SA");
        auto sb = lib.Bind<Int2Fn>("SB");
        auto sad = lib.Bind<double(int16_t, double)>("SAD");
        EXPECT_EQ(ead(0), 5.0);
        EXPECT_EQ(ead(6), 0.5019607843137255);
        EXPECT_EQ(ea(3), 51);
        EXPECT_STREQ(nea(0), "51\r");
        EXPECT_EQ(eb(2), 1);
        // channel characters 0xFF and NUL go on the line as they are
        EXPECT_EQ(ead(207), -777.0);
        EXPECT_EQ(eb(208), -777);
        EXPECT_EQ(sa(0, 128), 128);
        EXPECT_EQ(sb(3, 1), 1);
        EXPECT_EQ(sb(3, 0), 0);
        EXPECT_EQ(sad(0, 2.5), 2.5);
        EXPECT_EQ(ead(6), 0.5019607843137255) << "a reading after outputs";
        EXPECT_EQ(Hex(sim.Received()),
                  Hex(std::string("XEA 0\rXEA 6\rXEA 3\rXEBIT 2\rXEA \xFF\rXEBIT ") + '\0' +
                      "\rXSA 128\rXSBIT 3\rXRBIT 3\rXSA 128\rXEA 6\r"));
    });
}

TEST_P(NetLineTest, RepliesHoldingHighBytesAndNul) {
    const LineCase c = GetParam();
    Simulator sim({"--value", "6=128", "--fault", "highbytes"});
    Ser2net server(sim.path(), {c.accepter});
    ASSERT_TRUE(server.Start());
    InFreshHost(c.deliverable, {{PortVariable(c.deliverable), server.Url()}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        auto nea = lib.Bind<TextFn>("NEA");
        EXPECT_EQ(ead(6), 0.5019607843137255);
        EXPECT_EQ(Hex(nea(0)), Hex("\xE9" "1\xFF" "28\r")) << "the reply as the device sent it, 0xFF included";
        sim.Command("fault nul");
        EXPECT_EQ(ead(6), 0.5019607843137255) << "a NUL in the reply is skipped, as on a local port";
    });
}

INSTANTIATE_TEST_SUITE_P(BothDeliverablesBothModes, NetLineTest,
                         ::testing::Values(LineCase{1, Accepter::Rfc2217}, LineCase{2, Accepter::Rfc2217},
                                           LineCase{1, Accepter::Raw}, LineCase{2, Accepter::Raw}),
                         [](const auto& row) {
                             return std::string("ACQDRV") + std::to_string(row.param.deliverable) + "_" +
                                    AccepterName(row.param.accepter);
                         });

// The pty's line as a program on it sees it.
termios LineOf(const std::string& path) {
    termios t{};
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    return t;
}

TEST_F(Ser2netTest, Rfc2217SetsTheLineRawLeavesIt) {
    // A Linux pty keeps 8 data bits and no parity whatever it is told, so
    // the rate and the stop bits show what reached it.
    struct Row {
        const char* why;
        Accepter accepter;
        speed_t speed;
        bool twoStops;
    };
    const Row rows[] = {
        {"telnet: the library's 9600 8N1 reaches the pty", Accepter::Rfc2217, B9600, false},
        {"raw: nothing is sent, the connector's 4800 N82 stays", Accepter::Raw, B4800, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Simulator sim;
        Ser2netOptions options{row.accepter};
        options.line = "4800n82";
        Ser2net server(sim.path(), options);
        ASSERT_TRUE(server.Start());
        InFreshHost(1, {{"ACQDRV_COM1", server.Url()}}, [&](const Library& lib) {
            lib.Bind<Int2Fn>("SB")(1, 1);
            // the settings go before the command on the one stream: once the
            // command is at the device, the line is set
            EXPECT_EQ(Hex(sim.Received()), Hex("XSBIT 1\r"));
            termios t = LineOf(sim.path());
            EXPECT_EQ(cfgetospeed(&t), row.speed);
            EXPECT_EQ((t.c_cflag & CSTOPB) != 0, row.twoStops);
            EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << "no flow control";
        });
    }
}

TEST_F(Ser2netTest, ServerRestartedMidSession) {
    for (Accepter accepter : {Accepter::Rfc2217, Accepter::Raw}) {
        SCOPED_TRACE(AccepterName(accepter));
        Simulator sim({"--value", "6=128"});
        Ser2net server(sim.path(), {accepter});
        ASSERT_TRUE(server.Start());
        Clock::time_point restarted;
        Conductor conductor([&](char step) {
            if (step == 'k') server.Stop();
            if (step == 's') {
                EXPECT_TRUE(server.Start());
                restarted = Clock::now();
            }
        });
        InFreshHost(2, {{"ACQDRV_COM2", server.Url()}}, [&](const Library& lib) {
            auto ead = lib.Bind<EadFn>("EAD");
            EXPECT_EQ(ead(6), 0.5019607843137255);
            conductor.Ask('k');
            auto start = Clock::now();
            EXPECT_EQ(ead(6), CHANNEL6_TIMEOUT) << "no server: the reading times out";
            EXPECT_LT(SecondsSince(start), READING_BOUND_S);
            conductor.Ask('s');
            auto back = Clock::now();
            double value = -1;
            for (int i = 0; i < 5 && value != 0.5019607843137255; ++i) value = ead(6);
            double resumed = SecondsSince(back);
            EXPECT_EQ(value, 0.5019607843137255) << "readings resume without a reload";
            EXPECT_LT(resumed, RESUME_BOUND_S);
            std::printf("[ figures  ] %s: readings back %.0f ms after the server\n", AccepterName(accepter),
                        resumed * 1000);
        });
    }
}

TEST_F(Ser2netTest, ServerAbsentAtLoad) {
    Simulator sim({"--value", "6=104"});
    Ser2net server(sim.path(), {Accepter::Rfc2217});
    // nobody listens: loading is quick whatever the name
    struct Row {
        const char* why;
        std::string url;
    };
    const Row rows[] = {
        {"numeric address, refused at once", server.Url()},
        {"localhost", "rfc2217://localhost:" + std::to_string(server.port())},
        {"a name the resolver must look up", "socket://orphy-bench.invalid:2217"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        double took = LoadSeconds(1, row.url);
        EXPECT_GE(took, 0.0);
        EXPECT_LT(took, LOAD_BOUND_S);
        std::printf("[ figures  ] load with the server absent (%s): %.1f ms\n", row.why, took * 1000);
    }

    Conductor conductor([&](char step) {
        if (step == 's') {
            EXPECT_TRUE(server.Start());
        }
    });
    InFreshHost(1, {{"ACQDRV_COM1", server.Url()}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        auto start = Clock::now();
        EXPECT_EQ(ead(6), CHANNEL6_TIMEOUT) << "as for an unplugged adapter";
        EXPECT_LT(SecondsSince(start), READING_BOUND_S);
        conductor.Ask('s');
        auto back = Clock::now();
        double value = -1;
        for (int i = 0; i < 5 && value != CHANNEL6_VOLTS; ++i) value = ead(6);
        EXPECT_EQ(value, CHANNEL6_VOLTS) << "readings start once the server does";
        EXPECT_LT(SecondsSince(back), RESUME_BOUND_S);
    });
}

TEST_F(Ser2netTest, AForkedChildLeavesTheParentsConnectionAlone) {
    Simulator sim({"--value", "6=104"});
    Ser2net server(sim.path(), {Accepter::Rfc2217});
    ASSERT_TRUE(server.Start());
    InFreshHost(1, {{"ACQDRV_COM1", server.Url()}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        EXPECT_EQ(ead(6), CHANNEL6_VOLTS);
        pid_t child = fork();
        if (child == 0) {
            // the connection is the parent's: the child is another host, refused by the server
            bool ok = ead(6) == CHANNEL6_TIMEOUT && ead(6) == CHANNEL6_TIMEOUT;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's readings time out";
        EXPECT_EQ(ead(6), CHANNEL6_VOLTS) << "the parent reads on, on its own connection";
    });
    EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\rXEA 6\r")) << "no command of the child reached the device";
}

// Another host on the server: a plain TCP client of its own.
class OtherHost {
public:
    explicit OtherHost(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~OtherHost() { close(fd_); }
    void Send(const std::string& bytes) { EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // What arrives within ms, "<EOF>" appended when the server hung up.
    std::string Receive(int ms) {
        std::string got;
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
            char buffer[256];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return got + "<EOF>";
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // The data in what a telnet server sent: its negotiation left out.
    static std::string Data(const std::string& bytes) {
        std::string data;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (static_cast<uint8_t>(bytes[i]) == 0xFF && i + 2 < bytes.size()) {
                i += 2;
                continue;
            }
            data += bytes[i];
        }
        return data;
    }

private:
    int fd_ = -1;
};

TEST_F(Ser2netTest, SecondHostSeesAHeldPort) {
    for (Accepter accepter : {Accepter::Rfc2217, Accepter::Raw}) {
        SCOPED_TRACE(AccepterName(accepter));
        Simulator sim({"--value", "1=24"});
        Ser2net server(sim.path(), {accepter});
        ASSERT_TRUE(server.Start());
        OtherHost first(server.port());
        first.Send("XEA 1\r");
        EXPECT_EQ(OtherHost::Data(first.Receive(300)), "24\r");
        InFreshHost(1, {{"ACQDRV_COM1", server.Url()}}, [&](const Library& lib) {
            auto ead = lib.Bind<EadFn>("EAD");
            auto nea = lib.Bind<TextFn>("NEA");
            EXPECT_EQ(ead(6), CHANNEL6_TIMEOUT) << "the port is held: the refusal text is no reply";
            EXPECT_STREQ(nea(0), "");
            EXPECT_EQ(ead(6), CHANNEL6_TIMEOUT);
        });
        first.Send("XEA 1\r");
        EXPECT_EQ(OtherHost::Data(first.Receive(300)), "24\r") << "the first host keeps its port";
        EXPECT_EQ(Hex(sim.Received()), Hex("XEA 1\rXEA 1\r")) << "none of the second host's bytes reached the device";
    }
}

TEST_F(Ser2netTest, SecondHostTakesOverWhereTheServerKicks) {
    // replies come 50 ms late: the first host's is still on its way when the
    // second host connects, and lands before the second host's first command
    Simulator sim({"--value", "1=24", "--fault", "delay:50"});
    Ser2netOptions options{Accepter::Rfc2217};
    options.kickOldUser = true;
    Ser2net server(sim.path(), options);
    ASSERT_TRUE(server.Start());
    OtherHost first(server.port());
    first.Send("XEA 1\r");
    InFreshHost(1, {{"ACQDRV_COM1", server.Url()}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        auto nea = lib.Bind<TextFn>("NEA");
        EXPECT_EQ(ead(6), CHANNEL6_VOLTS);
        EXPECT_STREQ(nea(0), "104\r") << "its own reply, never the first host's";
    });
    EXPECT_NE(first.Receive(100).find("<EOF>"), std::string::npos) << "the first host was let go";
}

}  // namespace
}  // namespace acqdrv::net
