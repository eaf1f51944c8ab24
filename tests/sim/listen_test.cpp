// orphysim --listen as its clients meet it over loopback TCP: one client at a
// time and a clear refusal for the next, a client that leaves freeing the
// port, a hang-up that resets connections until the replug, an RFC 2217
// line the device does not run, the start-up refusals, and the library's
// own settings arriving at the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace acqdrv::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

// What an RFC 2217 server of ser2net's kind sends on connect.
const std::string GREETING = "\xFF\xFB\x03\xFF\xFD\x03\xFF\xFB\x01\xFF\xFE\x01\xFF\xFD\x00\xFF\xFB\x00\xFF\xFD\x2C"s;
// The client's DO BINARY: device bytes then come as they are, a CR without its NUL.
const std::string DO_BINARY = "\xFF\xFD\x00"s;

constexpr std::string_view REFUSAL = "Port already in use: orphysim serves one client at a time\r\n";
// A reply crosses loopback in well under this.
constexpr auto REPLY_WAIT = 1000ms;
// Long enough for a reply that is not coming to have come.
constexpr auto SILENCE = 300ms;

uint16_t PortOf(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

// A TCP client of the simulator, as rude as need be.
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void Send(std::string_view bytes) { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

    // What arrives until `until` bytes have come, the peer ends, or the wait runs out.
    std::string Receive(std::size_t until, std::chrono::milliseconds wait = REPLY_WAIT) {
        std::string got;
        const auto deadline = Clock::now() + wait;
        while (got.size() < until && !ended_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buffer[512];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ended_ = true;
                error_ = n < 0 ? errno : 0;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Whether the peer ended the connection (read to its end), and with which error (0: end of file).
    bool ended() const { return ended_; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    int error_ = 0;
};

TEST(ListenRaw, OneClientAtATimeTheNextRefusedWithATextTheFirstUndisturbed) {
    Simulator sim({"--value", "6=128"}, SimLine::Socket);
    const uint16_t port = PortOf(sim.path());
    Client first(port);
    ASSERT_TRUE(first.connected());
    first.Send("XEA 6\r");
    EXPECT_EQ(first.Receive(4), "128\r");
    {
        Client second(port);
        ASSERT_TRUE(second.connected()) << "the kernel accepts; the simulator refuses";
        EXPECT_EQ(second.Receive(REFUSAL.size() + 1), REFUSAL);
        EXPECT_TRUE(second.ended());
        EXPECT_EQ(second.error(), 0) << "an end of file after the text, not a reset";
    }
    first.Send("XEA 6\r");
    EXPECT_EQ(first.Receive(4), "128\r") << "the first client kept its line";
    EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\rXEA 6\r")) << "nothing of the refused client reached the device";
}

TEST(ListenRaw, ARefusedClientThatSpeaksFirstStillReadsTheRefusal) {
    Simulator sim({}, SimLine::Socket);
    const uint16_t port = PortOf(sim.path());
    Client first(port);
    ASSERT_TRUE(first.connected());
    ASSERT_EQ(first.Receive(1, SILENCE), "") << "a raw line greets with nothing";
    Client second(port);
    // a client that sends its settings at once, as an RFC 2217 client does:
    // unread bytes at a close would reset the connection over the text
    second.Send(std::string(2000, 'X'));
    EXPECT_EQ(second.Receive(REFUSAL.size() + 1, 3000ms), REFUSAL);
    EXPECT_TRUE(second.ended());
    EXPECT_EQ(second.error(), 0);
    EXPECT_EQ(sim.Received(), "");
}

TEST(ListenRaw, AClientThatLeavesFreesThePortAndTheDeviceKeepsItsState) {
    Simulator sim({}, SimLine::Socket);
    const uint16_t port = PortOf(sim.path());
    {
        Client first(port);
        ASSERT_TRUE(first.connected());
        first.Send("XSA 77\rXSBIT 4\r");
        EXPECT_EQ(sim.Command("outputs"), "OUTPUTS analog=77 bits=000010");
    }
    Client next(port);
    ASSERT_TRUE(next.connected());
    next.Send("XEBIT 0\r");
    EXPECT_EQ(next.Receive(2), "0\r") << "served, not refused: the first client is gone";
    EXPECT_EQ(sim.Command("outputs"), "OUTPUTS analog=77 bits=000010");
}

// Whether process pid is stopped, within a second.
bool Stopped(int pid) {
    for (int i = 0; i < 1000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') return true;
        usleep(1000);
    }
    return false;
}

// The leaving client's end of file and the next client's connection reach
// the simulator in one wake-up when it was busy (here: stopped) meanwhile:
// the one that left must be gone before the next is taken.
TEST(ListenRaw, AClientThatLeftWhileTheSimulatorWasBusyIsGoneBeforeTheNextIsTaken) {
    Simulator sim({"--bit", "0=1"}, SimLine::Socket);
    const uint16_t port = PortOf(sim.path());
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto first = std::make_unique<Client>(port);
        ASSERT_TRUE(first->connected());
        first->Send("XEBIT 0\r");
        ASSERT_EQ(first->Receive(2), "1\r") << "the first client is being served";
        ASSERT_EQ(kill(sim.pid(), SIGSTOP), 0);
        ASSERT_TRUE(Stopped(sim.pid()));
        first.reset();
        Client next(port);
        next.Send("XEBIT 0\r");
        // the end of file and the connection are both in the kernel by now
        usleep(20'000);
        ASSERT_EQ(kill(sim.pid(), SIGCONT), 0);
        EXPECT_EQ(next.Receive(2), "1\r") << "served, not refused";
    }
}

TEST(ListenRaw, HangUpEndsTheConnectionAndResetsNewOnesUntilTheReplug) {
    for (const SimLine line : {SimLine::Socket, SimLine::Rfc2217}) {
        SCOPED_TRACE(SimLineName(line));
        Simulator sim({"--value", "6=128"}, line);
        const uint16_t port = PortOf(sim.path());
        Client client(port);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(sim.Command("hangup"), "OK hangup");
        client.Receive(1000);
        EXPECT_TRUE(client.ended()) << "the connection ends with the hang-up";
        {
            Client meanwhile(port);
            EXPECT_TRUE(meanwhile.connected()) << "the port stays the simulator's";
            EXPECT_EQ(meanwhile.Receive(1), "");
            EXPECT_TRUE(meanwhile.ended());
            EXPECT_EQ(meanwhile.error(), ECONNRESET) << "nothing is there to talk to";
        }
        EXPECT_EQ(sim.Command("replug"), "LISTEN " + sim.path()) << "the same URL";
        Client after(port);
        ASSERT_TRUE(after.connected());
        if (line == SimLine::Rfc2217) {
            EXPECT_EQ(Hex(after.Receive(GREETING.size())), Hex(GREETING));
            after.Send(DO_BINARY);
        }
        after.Send("XEA 6\r");
        EXPECT_EQ(after.Receive(4), "128\r");
    }
}

TEST(ListenRfc2217, ALineTheDeviceDoesNotRunIsNotHeard) {
    Simulator sim({"--value", "6=128"}, SimLine::Rfc2217);
    Client client(PortOf(sim.path()));
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(Hex(client.Receive(GREETING.size())), Hex(GREETING));
    client.Send(DO_BINARY);
    // 4800 baud, as a program set for another interface would ask
    client.Send("\xFF\xFA\x2C\x01\x00\x00\x12\xC0\xFF\xF0"s);
    EXPECT_EQ(Hex(client.Receive(10)), Hex("\xFF\xFA\x2C\x65\x00\x00\x12\xC0\xFF\xF0"s));
    client.Send("XEA 6\r");
    EXPECT_EQ(client.Receive(1, SILENCE), "") << "the device hears noise at 4800 baud";
    EXPECT_EQ(sim.Received(), "");
    EXPECT_EQ(sim.Command("line").rfind("LINE baud=4800 data=8 parity=none stop=1", 0), 0u);
    client.Send("\xFF\xFA\x2C\x01\x00\x00\x25\x80\xFF\xF0"s);
    EXPECT_EQ(Hex(client.Receive(10)), Hex("\xFF\xFA\x2C\x65\x00\x00\x25\x80\xFF\xF0"s));
    client.Send("XEA 6\r");
    EXPECT_EQ(client.Receive(4), "128\r") << "at 9600 baud it answers again";
}

TEST(ListenRfc2217, TheLibrarySetsTheDevicesLineAtTheServer) {
    for (const int n : {1, 2}) {
        SCOPED_TRACE("ACQDRV" + std::to_string(n));
        Simulator sim({"--value", "6=128"}, SimLine::Rfc2217);
        InFreshHost(n, {{n == 1 ? "ACQDRV_COM1" : "ACQDRV_COM2", sim.path()}}, [&](const Library& lib) {
            EXPECT_EQ(lib.Bind<double(int16_t)>("EAD")(6), 128.0 / 255);
            const std::string line = sim.Command("line");
            const std::string settings = "LINE baud=9600 data=8 parity=none stop=1 flow=none dtr=1 rts=1 requests=";
            ASSERT_EQ(line.substr(0, settings.size()), settings) << line;
            // the five settings, in this order; a slow host may see them sent
            // twice (at the open and again at SetCommState, once the option
            // is agreed), never anything else
            std::string requests = line.substr(settings.size());
            const std::string five = "1=9600 2=8 3=1 4=1 5=1";
            int sets = 0;
            while (requests.rfind(five, 0) == 0) {
                requests.erase(0, five.size() + (requests.size() > five.size() ? 1 : 0));
                ++sets;
            }
            EXPECT_GE(sets, 1) << line;
            EXPECT_EQ(requests, "") << line;
        });
    }
}

// The simulator's exit status and the first line of what it said on stderr.
std::pair<int, std::string> RunSimulator(const std::vector<std::string>& options) {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        std::vector<std::string> args = {ORPHYSIM_PATH, "--exit-on-eof"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::freopen("/dev/null", "r", stdin);
        std::freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(err[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said.substr(0, said.find('\n'))};
}

TEST(ListenStart, AddressesThatCannotBeServedStopWithTheReason) {
    Simulator holder({}, SimLine::Socket);
    struct Row {
        std::vector<std::string> options;
        int status;
        std::string says;
        const char* why;
    };
    const Row rows[] = {
        {{"--listen", "telnet://127.0.0.1:0"}, 2, "--listen needs [socket://|rfc2217://][HOST:]PORT", "not a scheme served"},
        {{"--listen", "127.0.0.1:65536"}, 2, "--listen needs", "a port out of range"},
        {{"--listen", "0", "--link", "/tmp/orphysim-never"}, 2, "--link names a pty: it does not go with --listen",
         "a link names a pty"},
        {{"--listen", holder.path()}, 1, "orphysim: cannot listen on " + holder.path() + ": Address already in use",
         "the port is another server's"},
        {{"--listen", "no-such-host.invalid:0"}, 1, "orphysim: cannot listen on no-such-host.invalid", "a host that is not"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const auto [status, said] = RunSimulator(row.options);
        EXPECT_EQ(status, row.status);
        EXPECT_NE(said.find(row.says), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace acqdrv::e2e
