// Nothing stale reaches a reading over the network: the real deliverables
// against a scripted Telnet server on 127.0.0.1 that puts long control runs
// in front of a late line, and a host killed in the middle of a reading
// behind a real ser2net, whose late answer the next host must not take.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "net/ser2net_support.h"

namespace acqdrv::net {
namespace {

using e2e::InFreshHost;
using e2e::Library;
using e2e::Simulator;
using EadFn = double(int16_t);
using Clock = std::chrono::steady_clock;

constexpr char IAC = '\xFF';
// Channel 6 reads 0 to 1 V: its volts are the reading / 255.
constexpr int16_t CHANNEL = 6;
// A reading that runs out its reply time, with room for a loaded machine.
constexpr double READING_BOUND_S = 1.6;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A Telnet server for one client on 127.0.0.1, on a port the kernel picks:
// it answers each "XEA n" at once with "100\r" and, lateAfter later, sends
// the control run and then the late line "201\r", as a server whose device
// answers twice would.
class LateLineServer {
public:
    LateLineServer(std::string controlRun, std::chrono::milliseconds lateAfter)
        : run_(std::move(controlRun)), lateAfter_(lateAfter) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        EXPECT_EQ(listen(listen_, 4), 0);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LateLineServer() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    int commands() const { return commands_; }

private:
    // Reads the client's data bytes, skipping its Telnet negotiation, and
    // answers; sends the late lines when their time comes.
    void Serve() {
        int client = -1;
        std::vector<Clock::time_point> lateDue;
        std::string line;
        enum { Data, Iac, Verb, Sub, SubIac } parse = Data;
        while (!stop_) {
            pollfd watch{client >= 0 ? client : listen_, POLLIN, 0};
            poll(&watch, 1, 5);
            if (client < 0) {
                if ((watch.revents & POLLIN) == 0) continue;
                client = accept(listen_, nullptr, nullptr);
                int on = 1;
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                continue;
            }
            if ((watch.revents & POLLIN) != 0) {
                char buffer[512];
                ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    close(client);
                    client = -1;
                    continue;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    const char c = buffer[i];
                    switch (parse) {
                        case Data:
                            if (c == IAC) {
                                parse = Iac;
                            } else if (c == '\r') {
                                if (line.rfind("XEA ", 0) == 0) {
                                    ++commands_;
                                    Send(client, "100\r");
                                    lateDue.push_back(Clock::now() + lateAfter_);
                                }
                                line.clear();
                            } else if (c != '\0') {
                                line += c;
                            }
                            break;
                        case Iac:
                            parse = c == '\xFA' ? Sub : (c >= '\xFB' && c <= '\xFE') ? Verb : Data;
                            if (c == IAC) line += c;
                            break;
                        case Verb: parse = Data; break;
                        case Sub: parse = c == IAC ? SubIac : Sub; break;
                        case SubIac: parse = c == '\xF0' ? Data : Sub; break;
                    }
                }
            }
            while (!lateDue.empty() && Clock::now() >= lateDue.front()) {
                lateDue.erase(lateDue.begin());
                Send(client, run_ + "201\r");
            }
        }
        if (client >= 0) close(client);
    }
    static void Send(int fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    std::string run_;
    std::chrono::milliseconds lateAfter_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> commands_{0};
};

struct RunRow {
    const char* why;
    std::string run;  // the Telnet control in front of the late line
};

std::vector<RunRow> RunRows() {
    const std::string nop = {IAC, '\xF1'};
    std::string storm;
    for (int i = 0; i < 4000; ++i) storm += std::string{IAC, '\xFD', static_cast<char>(100 + i % 100)};
    std::string signature = {IAC, '\xFA', 44, 0};
    signature += Repeat("a server's own text ", 2000) + std::string{IAC, '\xF0'};
    return {
        {"600 NOPs: more than one socket read", Repeat(nop, 600)},
        {"30000 NOPs, 60000 bytes", Repeat(nop, 30000)},
        {"a million NOPs, 2 MB: more than the connection holds until the drain reads", Repeat(nop, 1000000)},
        {"a subnegotiation of 40000 bytes", signature},
        {"an option storm of 4000 requests", storm},
    };
}

TEST(NetStaleLine, ReadingsNeverTakeALateLineBehindTelnetControl) {
    for (const RunRow& row : RunRows()) {
        SCOPED_TRACE(row.why);
        // the late line comes 1.3 s after each answer, before the next reading's drain
        LateLineServer server(row.run, std::chrono::milliseconds(1300));
        InFreshHost(1, {{"ACQDRV_COM1", server.Url()}}, [&](const Library& lib) {
            auto ead = lib.Bind<EadFn>("EAD");
            double longest = 0;
            for (int reading = 0; reading < 3; ++reading) {
                const auto start = Clock::now();
                EXPECT_EQ(ead(CHANNEL), 100.0 / 255.0) << "reading " << reading + 1 << " took a late line";
                const double took = SecondsSince(start);
                EXPECT_LE(took, READING_BOUND_S);
                // the first reading waits for a quiet line; the later ones drain a run each
                if (reading > 0 && took > longest) longest = took;
                // the next drain begins 0.2 s after the late line came
                std::this_thread::sleep_for(std::chrono::milliseconds(1400));
            }
            std::printf("control run: %s: the longest reading after one took %.3f s\n", row.why, longest);
        });
        EXPECT_EQ(server.commands(), 3);
    }
}

class NetKilledHost : public ::testing::TestWithParam<Accepter> {
protected:
    void SetUp() override {
        if (!Ser2netInstalled()) GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh installs it)";
    }
};

TEST_P(NetKilledHost, AKilledHostsLateAnswerNeverReachesTheNextHost) {
    constexpr int TRIES = 4;
    for (int attempt = 0; attempt < TRIES; ++attempt) {
        SCOPED_TRACE(::testing::Message() << "try " << attempt + 1);
        // the device answers 300 ms after each command; input 3 reads 56, input 6 reads 128
        Simulator sim({"--value", "3=56", "--value", "6=128", "--fault", "delay:300"});
        Ser2net server(sim.path(), {GetParam()});
        ASSERT_TRUE(server.Start());
        std::fflush(stdout);
        pid_t host = fork();
        if (host == 0) {
            setenv("ACQDRV_COM1", server.Url().c_str(), 1);
            void* handle = dlopen(e2e::LibraryPath(1).c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle != nullptr) reinterpret_cast<EadFn*>(dlsym(handle, "EAD"))(3);
            _exit(0);
        }
        // killed once its command has reached the device, before the answer
        const auto start = Clock::now();
        std::string got;
        while (got.find("XEA 3\r") == std::string::npos && SecondsSince(start) < 5) {
            got += sim.Received();
            usleep(1'000);
        }
        usleep(100'000);
        kill(host, SIGKILL);
        int status = 0;
        waitpid(host, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the host ended before it was killed: " << got;
        InFreshHost(1, {{"ACQDRV_COM1", server.Url()}}, [&](const Library& lib) {
            const auto begun = Clock::now();
            EXPECT_EQ(lib.Bind<EadFn>("EAD")(CHANNEL), 128.0 / 255.0) << "the dead host's answer";
            EXPECT_LE(SecondsSince(begun), READING_BOUND_S);
            std::printf("kill (%s): the next host's first reading took %.3f s\n",
                        GetParam() == Accepter::Rfc2217 ? "rfc2217" : "raw", SecondsSince(begun));
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Accepters, NetKilledHost, ::testing::Values(Accepter::Rfc2217, Accepter::Raw),
                         [](const ::testing::TestParamInfo<Accepter>& accepter) {
                             return accepter.param == Accepter::Rfc2217 ? "Telnet" : "Raw";
                         });

}  // namespace
}  // namespace acqdrv::net
