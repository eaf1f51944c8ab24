// orphysim driven as the end-to-end tests drive it: started as a child
// process, talked to over its pseudo-terminal, steered through its stdin.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef ORPHYSIM_PATH
#error "ORPHYSIM_PATH must name the simulator executable"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Whatever waits in fd within timeout, one poll at a time; 0 on time-out.
int WaitReadable(int fd, Clock::time_point deadline, short* events = nullptr) {
    // The time left is worked out anew from a fixed deadline, so a caller that loops over this
    // function shares one limit between its calls. Once the deadline has passed the value is
    // clamped to 0, because poll takes a negative time-out as waiting forever; bytes already there
    // are still found.
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    // poll reports POLLHUP and POLLERR without being asked, so a result of 1 does not prove that
    // there are bytes to read.
    if (events != nullptr) *events = p.revents;
    return ready;
}

// The simulator as a child process: stdin and stdout on pipes.
class Simulator {
  public:
    // Starts the child and blocks until its first line arrives, so path() can be opened as soon as
    // the constructor returns.
    explicit Simulator(std::vector<std::string> args, bool exitOnEof = true) {
        int toChild[2];
        int fromChild[2];
        // O_CLOEXEC keeps the raw pipe ends out of the executed program. Otherwise the simulator
        // would hold the write end of its own stdin and never see end of file. The copies made by
        // dup2 lose the flag and survive the exec.
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        if (exitOnEof) args.insert(args.begin(), "--exit-on-eof");
        // Inserted last and at the front, so the path becomes argv[0], followed by --exit-on-eof
        // and then the caller's options.
        args.insert(args.begin(), ORPHYSIM_PATH);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            // argv points into the strings of args, which must stay unchanged until execv. The
            // closing null pointer marks the end of the list.
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit leaves out the exit handlers and output buffers
            // that the child copied from the test process. The parent then finds no PTY line and
            // throws.
            _exit(127);
        }
        // The parent gives up the child's ends. If it kept the write end of the stdout pipe, a
        // dead simulator would look like a silent one, because read would never report end of
        // file.
        close(toChild[0]);
        close(fromChild[1]);
        toSim_ = toChild[1];
        fromSim_ = fromChild[0];
        if (pid_ < 0) throw std::runtime_error("fork");
        const std::string first = ReadLine();
        // rfind with position 0 tests for a prefix. From "PTY /dev/pts/5" the path is what follows
        // the first four characters.
        if (first.rfind("PTY ", 0) != 0) throw std::runtime_error("no PTY line but '" + first + "'");
        path_ = first.substr(4);
    }

    ~Simulator() {
        // Closing stdin is the polite request to stop, which --exit-on-eof turns into an exit.
        // SIGKILL follows only after two seconds, and the blocking waitpid then leaves no zombie.
        // The stdout pipe is closed last, so the simulator still has a reader while it shuts down.
        if (toSim_ >= 0) close(toSim_);
        if (pid_ > 0 && Wait(2000ms) == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fromSim_ >= 0) close(fromSim_);
    }

    const std::string& path() const { return path_; }
    pid_t pid() const { return pid_; }

    // One line from the simulator's stdout, without its newline; "" on time-out.
    std::string ReadLine(Ms timeout = 3000ms) {
        // One read may bring several lines, such as PTY and LINK together. The surplus stays in
        // stdout_, which is therefore searched before any waiting.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (const auto end = stdout_.find('\n'); end != std::string::npos) {
                std::string line = stdout_.substr(0, end);
                stdout_.erase(0, end + 1);
                return line;
            }
            if (WaitReadable(fromSim_, deadline) <= 0) return "";
            char buffer[512];
            const ssize_t count = read(fromSim_, buffer, sizeof buffer);
            // End of file and read errors also give "", so the caller cannot tell them from a
            // time-out or an empty line. A line begun but not ended stays in stdout_ for the next
            // call.
            if (count <= 0) return "";
            stdout_.append(buffer, static_cast<std::size_t>(count));
        }
    }

    // Sends one command and takes the next line as its answer. The two are paired by order alone,
    // so earlier output such as the LINK line has to be read first, or it would be returned as the
    // answer.
    std::string Control(const std::string& command, Ms timeout = 3000ms) {
        const std::string line = command + "\n";
        if (write(toSim_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "(write failed)";
        return ReadLine(timeout);
    }

    // For a test that must write a command without waiting for its answer.
    int stdinFd() const { return toSim_; }

    void CloseStdin() {
        close(toSim_);
        // Marks the descriptor as gone, so that the destructor does not close a number that may
        // since belong to another file.
        toSim_ = -1;
    }

    // The exit status once the simulator has exited, -1 if it is still running after timeout.
    int Wait(Ms timeout) {
        // waitpid has no time limit of its own, so it is asked without blocking every 5 ms until
        // the deadline.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process has been reaped and its number may be reused. With -1 the destructor
                // neither waits for it nor kills it.
                pid_ = -1;
                // A death by signal is given as 128 plus its number, as shells do: SIGKILL, 9,
                // reads as 137. It thus cannot pass for the clean exit 0 that the tests expect.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() > deadline) return -1;
            usleep(5000);
        }
    }

  private:
    pid_t pid_ = -1;
    int toSim_ = -1;
    int fromSim_ = -1;
    std::string stdout_;
    std::string path_;
};

// A client on the slave side, raw, as the library opens it.
class Client {
  public:
    explicit Client(const std::string& path) {
        // O_NOCTTY keeps the simulator's terminal from becoming the controlling terminal of the
        // test process. With O_NONBLOCK, reads return at once and all waiting is left to
        // WaitReadable.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios settings{};
        tcgetattr(fd_, &settings);
        // Raw mode turns off echo, line buffering and the translation of carriage returns. Without
        // it a reply ending in "\r" would not arrive as the bytes the simulator sent.
        cfmakeraw(&settings);
        tcsetattr(fd_, TCSANOW, &settings);
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    // Each object owns its descriptor, and a copy would close it a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }

    void Send(std::string_view bytes) {
        // A short write counts as a failure. A failed ASSERT leaves only Send, so the calling test
        // goes on after it.
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Bytes up to and including the first carriage return, or what came before timeout.
    std::string ReadReply(Ms timeout = 1000ms) {
        // The deadline covers the whole reply, however slowly its bytes come. They are read one at
        // a time, so whatever follows the carriage return stays in the terminal for the next read.
        const auto deadline = Clock::now() + timeout;
        std::string reply;
        while (reply.find('\r') == std::string::npos && WaitReadable(fd_, deadline) > 0) {
            char c;
            if (read(fd_, &c, 1) != 1) break;
            reply += c;
        }
        return reply;
    }

    // Everything that arrives once the first byte came (within firstByte)
    // until the line has been quiet for quiet.
    std::string ReadUntilQuiet(Ms firstByte, Ms quiet = 150ms) {
        std::string bytes;
        char buffer[4096];
        // The first wait is firstByte; after each chunk a new wait of quiet begins. A steady
        // stream may therefore take longer than either, while a silent line gives "" after
        // firstByte. Unlike ReadReply this also catches bytes after a carriage return.
        for (auto wait = firstByte; WaitReadable(fd_, Clock::now() + wait) > 0; wait = quiet) {
            const ssize_t count = read(fd_, buffer, sizeof buffer);
            if (count <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
        return bytes;
    }

  private:
    int fd_ = -1;
};

std::string MakeTempDir() {
    // mkdtemp writes the unique name over the six X characters in place, hence the modifiable
    // string. The caller removes the directory.
    std::string pattern = ::testing::TempDir() + "orphysim.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
}

std::string LinkTarget(const std::string& link) {
    char target[256];
    // readlink adds no terminating NUL, so the string is built from the returned length. A failure
    // gives "", which the tests read as the link being gone.
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    return length < 0 ? "" : std::string(target, static_cast<std::size_t>(length));
}

TEST(OrphySim, AnswersEachCommandAsTheDeviceDoes) {
    struct Row {
        std::string_view command;
        std::string_view reply;
        const char* why;
    };
    const Row rows[] = {
        {"XEA 3\r", "200\r", "an input set with --value"},
        {"XEA 0\r", "8\r", "default reading 16 * channel + 8"},
        {"XEA 7\r", "120\r", "default reading of the last input"},
        {"XEBIT 2\r", "1\r", "a binary input set with --bit"},
        {"XEBIT 5\r", "0\r", "binary inputs default to 0"},
        {"\nXEA 3\r\n", "200\r", "line feeds are ignored"},
        {"XEA 8\r", "", "analog input out of range: no reply"},
        {"XEA /\r", "", "the character below the digits: no reply"},
        {"XEBIT 6\r", "", "binary input out of range: no reply"},
        {"XEA  3\r", "", "a second space is no command"},
        {"xea 3\r", "", "command words are upper case"},
        {"\r", "", "an empty line"},
        {"XSA 100\r", "", "setting the output has no reply"},
        {"XSBIT 1\r", "", "setting a binary output has no reply"},
    };
    // The two options are written in both accepted forms, with a blank and with an equals sign.
    // Input 3 then reads 200 in place of its default 16 * 3 + 8 = 56.
    Simulator sim({"--value", "3=200", "--bit=2=1"});
    Client client(sim.path());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        client.Send(row.command);
        // A row without a reply waits just 100 ms for the silence. Reading until quiet also shows
        // surplus bytes, which ReadReply would leave for the next row.
        EXPECT_EQ(client.ReadUntilQuiet(row.reply.empty() ? 100ms : 1000ms), row.reply);
    }
}

TEST(OrphySim, ReportsReceivedBytesInHexAndForgetsThemOnClear) {
    Simulator sim({});
    Client client(sim.path());
    client.Send("XEA 3\r");
    EXPECT_EQ(client.ReadReply(), "56\r");
    // The hex is the command byte for byte, with 0D for its carriage return. Answering empties the
    // record, so the second query finds nothing.
    EXPECT_EQ(sim.Control("received"), "RECEIVED 58454120330D");
    EXPECT_EQ(sim.Control("received"), "RECEIVED ");

    // a command with no reply is counted all the same: the query waits for the line to settle
    client.Send("XSBIT 4\r");
    EXPECT_EQ(sim.Control("received"), "RECEIVED 585342495420340D");
    client.Send("XRBIT 4\r");
    EXPECT_EQ(sim.Control("outputs"), "OUTPUTS analog=0 bits=000000");
    // The bytes of XRBIT 4 have not been reported yet, so the empty answer that follows shows that
    // clear dropped them.
    EXPECT_EQ(sim.Control("clear"), "OK clear");
    EXPECT_EQ(sim.Control("received"), "RECEIVED ");
}

TEST(OrphySim, LoopbackWiresTheOutputsOntoTheInputs) {
    Simulator sim({"--loopback"});
    Client client(sim.path());
    struct Row {
        std::string_view command;
        std::string_view query;
        std::string_view reply;
        const char* why;
    };
    const Row rows[] = {
        {"XSA 77\r", "XEA 1\r", "77\r", "the output raw value reads on input 1"},
        {"XSA 300\r", "XEA 1\r", "255\r", "clamped to the byte range"},
        {"XSA -32768\r", "XEA 1\r", "0\r", "the most negative output clamps to 0"},
        {"XSA 12\r", "XEA 2\r", "40\r", "other inputs keep their own value"},
        {"XSBIT 4\r", "XEBIT 4\r", "1\r", "a set output reads on the same input"},
        {"XSBIT 0\r", "XEBIT 1\r", "0\r", "outputs mirror only onto their own input"},
        {"XRBIT 4\r", "XEBIT 4\r", "0\r", "a reset output reads 0"},
    };
    // The rows build on each other: an output keeps its value until a later row changes it. The
    // command has no reply, so the first line to arrive belongs to the query.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        client.Send(row.command);
        client.Send(row.query);
        EXPECT_EQ(client.ReadReply(), row.reply);
    }
    // The bits are listed from output 0 on the left. The rows set 4 and 0 and then reset 4, which
    // leaves 100000. The analog value is the 12 of the last XSA.
    EXPECT_EQ(sim.Control("outputs"), "OUTPUTS analog=12 bits=100000");

    // an explicit value on input 1 wins over the loopback
    EXPECT_EQ(sim.Control("value 1 9"), "OK value 1 9");
    // Both commands go out in one write, so the simulator has to split them at the carriage
    // return.
    client.Send("XSA 50\rXEA 1\r");
    EXPECT_EQ(client.ReadReply(), "9\r");
    // Dropping the explicit value brings the loopback back, and the output still stands at 50.
    // With loopback off, input 1 returns to its default, 16 * 1 + 8 = 24.
    EXPECT_EQ(sim.Control("signal 1 default"), "OK signal 1 default");
    client.Send("XEA 1\r");
    EXPECT_EQ(client.ReadReply(), "50\r");
    EXPECT_EQ(sim.Control("loopback off"), "OK loopback off");
    client.Send("XEA 1\r");
    EXPECT_EQ(client.ReadReply(), "24\r");
}

TEST(OrphySim, FaultModesShapeTheReply) {
    struct Row {
        const char* mode;
        std::string reply;
        const char* why;
    };
    // The nul row gives its length, 5, because a string built from a plain literal would end at
    // the NUL. The literals are split so that the digits after \0, \xE9 and \xFF are not read as
    // part of the escape.
    const Row rows[] = {
        {"none", "128\r", "the normal reply"},
        {"silent", "", "nothing at all"},
        {"no-cr", "128", "the digits without their carriage return"},
        {"garbage", "ab?c\r", "a line that holds no number"},
        {"nul", std::string("1\0" "28\r", 5), "a NUL after the first digit"},
        {"extra", "128\r999\r", "a second line after the reply"},
        {"highbytes", "\xE9" "1\xFF" "28\r", "bytes above 127 inside the reply"},
        {"long", [] {
             std::string digits;
             for (int i = 0; i < 100; ++i) digits += "128";
             return digits + "\r";
         }(), "300 digits before the carriage return"},
    };
    Simulator sim({"--value", "7=128"});
    Client client(sim.path());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Each mode replaces the one before it in the same simulator. Waiting for the OK makes
        // sure that the mode is in force before the client's command arrives.
        ASSERT_EQ(sim.Control(std::string("fault ") + row.mode), std::string("OK fault ") + row.mode);
        client.Send("XEA 7\r");
        // ReadReply would not do here: the no-cr reply never ends in a carriage return, and extra
        // sends a second line after the first.
        EXPECT_EQ(client.ReadUntilQuiet(row.reply.empty() ? 150ms : 1000ms), row.reply);
    }

    ASSERT_EQ(sim.Control("fault flood:64"), "OK fault flood:64");
    client.Send("XSA 3\r");
    const std::string junk = client.ReadUntilQuiet(1000ms);
    ASSERT_EQ(junk.size(), 64u) << "a command without a reply still sets off the junk";
    // The first carriage return is the 32nd byte, so the junk also contains line ends.
    EXPECT_EQ(junk.find_first_of("\r"), 31u);
    client.Send("XEA 7\r");
    EXPECT_EQ(client.ReadUntilQuiet(1000ms).substr(0, 4), "128\r") << "the reply goes out before the junk";

    ASSERT_EQ(sim.Control("fault delay:300"), "OK fault delay:300");
    const auto sent = Clock::now();
    client.Send("XEA 7\r");
    EXPECT_EQ(client.ReadReply(2000ms), "128\r");
    // The clock starts before the command is sent, and the bound sits 50 ms below the delay asked
    // for.
    EXPECT_GE(Clock::now() - sent, 250ms);
}

TEST(OrphySim, PacedReplySpreadsOverTheLine) {
    Simulator sim({"--pace", "9600", "--value", "2=128"});
    Client client(sim.path());
    const auto sent = Clock::now();
    client.Send("XEA 2\r");
    EXPECT_EQ(client.ReadReply(), "128\r");
    // three gaps of 1.04 ms between four bytes; generous below, no bound above
    EXPECT_GE(Clock::now() - sent, 2800us);
}

TEST(OrphySim, PacedBytesKeepTheLineRateOverALongRun) {
    // a UART sends its bytes back to back: the simulator's own late wake-ups
    // must not stretch every byte, nor may it send faster than the line
    Simulator sim({"--pace", "9600"});
    Client client(sim.path());
    // The run is long enough for small delays to add up: 0.1 ms lost on each byte would come to
    // about 48 ms, well past the 20 ms allowed below.
    constexpr std::size_t JUNK = 480;
    ASSERT_EQ(sim.Control("fault flood:" + std::to_string(JUNK)), "OK fault flood:" + std::to_string(JUNK));
    client.Send("XSA 3\r");
    std::size_t got = 0;
    Clock::time_point first{}, last{};
    char buffer[4096];
    const auto deadline = Clock::now() + 3000ms;
    // One read may bring several bytes, so the loop counts bytes and not reads. first is stamped
    // after the first chunk and last after the latest.
    while (got < JUNK && WaitReadable(client.fd(), deadline) > 0) {
        const ssize_t count = read(client.fd(), buffer, sizeof buffer);
        if (count <= 0) break;
        if (got == 0) first = Clock::now();
        got += static_cast<std::size_t>(count);
        last = Clock::now();
    }
    ASSERT_EQ(got, JUNK);
    // 10 bits a byte at 9600 baud, from the first byte's arrival to the last's
    const auto line = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(1'000'000 * 10 * (JUNK - 1) / 9600));
    // If the first chunk already holds more than one byte, the measured span comes out shorter
    // than the line time. 2 ms allows for nearly two bytes.
    EXPECT_GE(last - first, line - 2ms) << "faster than the line";
    // a late wake-up of the simulator may delay the last byte, not each one
    EXPECT_LE(last - first, line + 20ms) << "slower than the line";
}

TEST(OrphySim, ClientMayCloseAndReopen) {
    Simulator sim({});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The client is closed at the end of each round, which leaves the terminal with no user.
        // The simulator must live through that and serve the next open at the same path.
        Client client(sim.path());
        client.Send("XEA 5\r");
        EXPECT_EQ(client.ReadReply(), "88\r");
    }
}

TEST(OrphySim, HangsUpAndPlugsBackInUnderTheLink) {
    struct Row {
        const char* how;
        bool byCommand;  // the fault fires on the client's next command line
        const char* why;
    };
    const Row rows[] = {
        {"fault hangup", true, "the fault drops the line as a command arrives"},
        {"hangup", false, "the control command drops the line at once"},
    };
    const std::string dir = MakeTempDir();
    const std::string link = dir + "/ttyORPHY";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Simulator sim({"--link", link});
        // Takes the LINK line out of the way, so that the next line read is the answer to the
        // control command.
        EXPECT_EQ(sim.ReadLine(), "LINK " + link);
        EXPECT_EQ(LinkTarget(link), sim.path());
        Client client(link);
        EXPECT_EQ(sim.Control(row.how), std::string("OK ") + row.how);
        if (row.byCommand) client.Send("XEA 0\r");

        short events = 0;
        ASSERT_EQ(WaitReadable(client.fd(), Clock::now() + 1000ms, &events), 1);
        // The hang-up reaches the client as POLLHUP. After it a read gives end of file or EIO, and
        // a write fails with EIO.
        EXPECT_TRUE(events & POLLHUP);
        char c;
        const ssize_t got = read(client.fd(), &c, 1);
        EXPECT_TRUE(got == 0 || (got < 0 && errno == EIO)) << "read gave " << got;
        EXPECT_EQ(write(client.fd(), "XEA 0\r", 6), -1);
        EXPECT_EQ(errno, EIO);

        // replug answers with a PTY line, not with OK. sim.path() still holds the first device, so
        // the new path is taken from this answer.
        const std::string replug = sim.Control("replug");
        ASSERT_EQ(replug.rfind("PTY ", 0), 0u) << replug;
        const std::string fresh = replug.substr(4);
        EXPECT_NE(fresh, sim.path());
        EXPECT_EQ(LinkTarget(link), fresh);
        // Opened through the link, as a program would that never learns the new device's name.
        Client again(link);
        again.Send("XEA 0\r");
        EXPECT_EQ(again.ReadReply(), "8\r") << "the fault has passed with the hang-up";
    }
    rmdir(dir.c_str());
}

TEST(OrphySim, CsvSeriesReplaysOneValuePerReadingInALoop) {
    const std::string dir = MakeTempDir();
    const std::string file = dir + "/series.csv";
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before the simulator starts. The heading and the comment line yield no readings. 20.4 rounds
    // to 20, 300 clamps to 255, and the fourth query starts again at 10.
    std::ofstream(file) << "t,value\n0,10\n0.5,20.4\n# a comment\n1.0,300\n";
    Simulator sim({"--signal", "4=csv:" + file});
    Client client(sim.path());
    for (const char* reading : {"10\r", "20\r", "255\r", "10\r"}) {
        client.Send("XEA 4\r");
        EXPECT_EQ(client.ReadReply(), reading);
    }
    unlink(file.c_str());
    rmdir(dir.c_str());
}

TEST(OrphySim, StopsCleanlyAndRemovesItsLink) {
    enum class Stop { Quit, Terminate, EndOfInput };
    struct Row {
        Stop stop;
        const char* why;
    };
    const Row rows[] = {
        {Stop::Quit, "the quit control command"},
        {Stop::Terminate, "SIGTERM"},
        {Stop::EndOfInput, "end of stdin with --exit-on-eof"},
    };
    const std::string dir = MakeTempDir();
    const std::string link = dir + "/ttyORPHY";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Simulator sim({"--link", link});
        // The constructor returns on the PTY line and the LINK line has not been read yet, so the
        // link must already be in place when the PTY line comes out.
        ASSERT_EQ(LinkTarget(link), sim.path());
        switch (row.stop) {
            case Stop::Quit:
                // Only this case reads an answer through Control, so only here must the LINK line
                // be taken first.
                EXPECT_EQ(sim.ReadLine(), "LINK " + link);
                EXPECT_EQ(sim.Control("quit"), "OK quit");
                break;
            case Stop::Terminate:
                kill(sim.pid(), SIGTERM);
                break;
            case Stop::EndOfInput:
                sim.CloseStdin();
                break;
        }
        // SIGTERM must lead to an orderly exit as well: a process killed by the signal would give
        // 128 + 15 = 143.
        EXPECT_EQ(sim.Wait(2000ms), 0);
        EXPECT_EQ(LinkTarget(link), "");
    }
    rmdir(dir.c_str());
}

// The exit status of orphysim run with args and stdin at /dev/null, or -1
// when it still runs after timeout (it is then killed).
int RunToEnd(std::vector<std::string> args, Ms timeout) {
    // The child sees end of file on stdin at once and its output is dropped. The result is an exit
    // status, 128 plus the signal number, or -1 for a run that had to be killed.
    args.insert(args.begin(), ORPHYSIM_PATH);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    // With WNOHANG a return of 0 means that the child is still running.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        usleep(5000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    // The empty braces stand for the end iterator, so the whole file is read. A file that cannot
    // be opened gives "".
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OrphySim, LinkReplacesOnlyASymlinkIntoDevPts) {
    struct Row {
        const char* what;  // what sits at the link's path before the start
        bool refused;
        const char* why;
    };
    const Row rows[] = {
        {"file", true, "a user's file is never renamed over"},
        {"folder", true, "nor a folder"},
        {"foreign", true, "nor a symlink that points elsewhere"},
        {"stale", false, "a link left by a simulator that was killed is taken over"},
    };
    const std::string dir = MakeTempDir();
    const std::string link = dir + "/thesis.txt";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string what = row.what;
        if (what == "file") std::ofstream(link) << "data\n";
        if (what == "folder") mkdir(link.c_str(), 0700);
        if (what == "foreign") symlink("/etc/hostname", link.c_str());
        if (what == "stale") symlink("/dev/pts/9999", link.c_str());
        if (row.refused) {
            // A refused link ends with status 1, unlike bad options, which end with 2.
            // --exit-on-eof makes a start that wrongly succeeds end at once with another status.
            EXPECT_EQ(RunToEnd({"--exit-on-eof", "--link", link}, 3000ms), 1);
            struct stat info{};
            // lstat looks at the symlink itself, where stat would follow it to its target.
            ASSERT_EQ(lstat(link.c_str(), &info), 0) << "the path is gone";
            if (what == "file") {
                EXPECT_EQ(FileText(link), "data\n");
            } else if (what == "folder") {
                EXPECT_TRUE(S_ISDIR(info.st_mode));
            } else {
                EXPECT_EQ(LinkTarget(link), "/etc/hostname");
            }
        } else {
            Simulator sim({"--link", link});
            EXPECT_EQ(LinkTarget(link), sim.path());
            // Stopped and awaited here, so the simulator has finished with the link before the
            // path is cleaned for the next row.
            sim.CloseStdin();
            EXPECT_EQ(sim.Wait(2000ms), 0);
        }
        // The path must be free before the next row puts its own thing there. The results are
        // ignored, since the path may already be empty.
        if (what == "folder") rmdir(link.c_str());
        unlink(link.c_str());
    }
    rmdir(dir.c_str());
}

TEST(OrphySim, EndlessAndStalledSourcesAreBoundedAndStoppable) {
    const std::string dir = MakeTempDir();
    const std::string fifo = dir + "/series.fifo";
    // Opening a FIFO for reading normally waits until somebody opens it for writing, which makes
    // it a source that stalls.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // devices that never end are refused at once, not read at full speed
    for (const char* device : {"/dev/urandom", "/dev/zero"}) {
        SCOPED_TRACE(device);
        // Status 2 is that of any bad option. A simulator still reading after two seconds would be
        // killed and give -1.
        EXPECT_EQ(RunToEnd({"--exit-on-eof", "--signal", std::string("0=csv:") + device}, 2000ms), 2);
    }

    // a FIFO that nobody writes: SIGTERM still ends the start-up at once
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        // The test needs the process number while the child runs, so RunToEnd does not fit. The
        // null pointer is cast because a variadic call does not convert it by itself.
        execl(ORPHYSIM_PATH, ORPHYSIM_PATH, "--signal", ("0=csv:" + fifo).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Gives the child time to get as far as the stalled read before the signal arrives.
    usleep(300'000);
    const auto killedAt = Clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_LT(Clock::now() - killedAt, 1000ms);
    // During start-up SIGTERM ends in a normal exit with 128 + 15 = 143, while a simulator already
    // serving exits with 0, as checked at the end of this test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;

    // the same FIFO given while running: the device is back within the bound
    // and a stop signal is not held up by the read
    {
        Simulator sim({});
        const auto askedAt = Clock::now();
        // The command is allowed 8 s, more than the upper bound below. An answer between 4 and 7 s
        // shows that the read was given up after a wait, not refused at once.
        EXPECT_EQ(sim.Control("signal 0 csv:" + fifo, 8000ms).rfind("ERR signal: ", 0), 0u);
        const auto took = Clock::now() - askedAt;
        EXPECT_GT(took, 4000ms);
        EXPECT_LT(took, 7000ms);
        Client client(sim.path());
        client.Send("XEA 0\r");
        // The failed command has left input 0 at its default reading of 8.
        EXPECT_EQ(client.ReadReply(), "8\r");

        const std::string line = "signal 0 csv:" + fifo + "\n";
        // Written directly because Control would wait for the answer, and the signal has to arrive
        // while the read is still going on.
        ASSERT_EQ(write(sim.stdinFd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        usleep(300'000);
        kill(sim.pid(), SIGTERM);
        // One second is far less than the four or more that the read takes, so a simulator that
        // finished it first would fail here.
        EXPECT_EQ(sim.Wait(1000ms), 0);
    }
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

TEST(OrphySim, ClearsTheExclusiveModeThatAKilledClientLeft) {
    Simulator sim({});
    const pid_t client = fork();
    if (client == 0) {
        // as the library takes a port: its lock, then exclusive mode; then killed
        const int fd = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) _exit(1);
        // Keeps the descriptor, and with it the lock and the exclusive mode, until the process is
        // killed.
        for (;;) pause();
    }
    // looked at through a descriptor of a moment: one held open would be a
    // client that still uses the port
    const auto exclusive = [&]() {
        const int watch = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        int flag = 0;
        ioctl(watch, TIOCGEXCL, &flag);
        close(watch);
        return flag != 0;
    };
    const auto waitFor = [&](bool wanted, Ms limit) {
        // Looks every 10 ms and returns as soon as the wanted state is seen, so limit is spent in
        // full only on a failure.
        for (const auto end = Clock::now() + limit; Clock::now() < end; usleep(10'000)) {
            if (exclusive() == wanted) return true;
        }
        return false;
    };
    ASSERT_TRUE(waitFor(true, 2000ms));
    // a live client keeps its exclusive mode
    usleep(500'000);
    EXPECT_TRUE(exclusive());
    // SIGKILL leaves the client no chance to undo its exclusive mode. Once waitpid has returned,
    // its descriptors are closed.
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    EXPECT_TRUE(waitFor(false, 1000ms)) << "the dead client's exclusive mode stays";

    // a program that takes exclusive mode without the lock keeps it while it has the slave open
    const int alone = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_EQ(ioctl(alone, TIOCEXCL), 0);
    usleep(600'000);
    int flag = 0;
    ioctl(alone, TIOCGEXCL, &flag);
    EXPECT_NE(flag, 0) << "a live holder lost its exclusive mode";
    // Taken back before the close, so that the mode is not left behind.
    ioctl(alone, TIOCNXCL);
    close(alone);
}

// orphysim as a job of an interactive shell: its stdin, stdout and stderr
// are the session's terminal, and it runs in a process group of its own,
// in the background or brought to the foreground.
TEST(OrphySim, BackgroundJobOnATerminalServesAndLeavesTheTerminalAlone) {
    for (const bool foreground : {false, true}) {
        SCOPED_TRACE(foreground ? "in the foreground it takes the lines typed" : "started with & in a shell");
        // The test plays the user at the terminal: what it writes to master is typed and what it
        // reads is the screen. O_NOCTTY keeps the terminal from becoming the test's own.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string terminal = ptsname(master);
        // The job is a grandchild, so the shell sends its process number through this pipe; the
        // test needs it to stop the background job.
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t shell = fork();
        if (shell == 0) {
            // the shell: a session leader with the terminal as its controlling tty
            setsid();
            // After setsid the process has no controlling terminal, so this open without O_NOCTTY
            // gives it one. The order of the two calls matters.
            const int tty = open(terminal.c_str(), O_RDWR);
            const pid_t job = fork();
            if (job == 0) {
                // Set by the job and by the shell alike, so the group exists before either goes
                // on, whichever runs first.
                setpgid(0, 0);
                dup2(tty, STDIN_FILENO);
                dup2(tty, STDOUT_FILENO);
                dup2(tty, STDERR_FILENO);
                execl(ORPHYSIM_PATH, ORPHYSIM_PATH, static_cast<char*>(nullptr));
                _exit(127);
            }
            setpgid(job, job);
            if (foreground) {
                // Ignored only after the fork, so the job keeps its own handling of the signal.
                // The next call puts the shell itself in the background.
                signal(SIGTTOU, SIG_IGN);
                tcsetpgrp(tty, job);
            }
            (void)!write(report[1], &job, sizeof job);
            int status = 0;
            // WUNTRACED also returns when the job is stopped, which happens to a background job
            // that reads from its terminal. The shell turns that into status 3 and kills the job,
            // which would otherwise stay stopped.
            waitpid(job, &status, WUNTRACED);
            if (WIFSTOPPED(status)) {
                kill(job, SIGKILL);
                _exit(3);
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
        }
        // Without this close, the read below would hang if the shell died before it reported.
        close(report[1]);
        pid_t job = -1;
        ASSERT_EQ(read(report[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
        close(report[0]);

        // the PTY line comes out on the terminal, with its line end translated
        std::string said;
        const auto deadline = Clock::now() + 3000ms;
        while (said.find('\n') == std::string::npos && WaitReadable(master, deadline) > 0) {
            char buffer[256];
            const ssize_t count = read(master, buffer, sizeof buffer);
            if (count <= 0) break;
            said.append(buffer, static_cast<std::size_t>(count));
        }
        ASSERT_EQ(said.rfind("PTY ", 0), 0u) << said;
        // The path ends at the first carriage return or line feed. For "PTY /dev/pts/7\r\n" that
        // is position 14, which leaves 14 - 4 = 10 characters.
        const std::string device = said.substr(4, said.find_first_of("\r\n") - 4);

        // what the user types next is the shell's, unless the job is in the foreground
        ASSERT_EQ(write(master, "quit\n", 5), 5);
        // Time for the job to act on the line, or to be stopped for trying to read it.
        usleep(400'000);
        int status = 0;
        if (foreground) {
            // In the foreground the job gets the quit line and exits with 0, which the shell
            // passes on.
            ASSERT_EQ(waitpid(shell, &status, 0), shell);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            Client client(device);
            client.Send("XEA 0\r");
            EXPECT_EQ(client.ReadReply(), "8\r");
            // 0 means that the shell is still waiting for its job, so the job has neither stopped
            // nor ended. The SIGTERM that follows brings the orderly exit with 0.
            EXPECT_EQ(waitpid(shell, &status, WNOHANG), 0) << "the job has stopped or ended";
            kill(job, SIGTERM);
            ASSERT_EQ(waitpid(shell, &status, 0), shell);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "3 = stopped (tty input): " << status;
        }
        close(master);
    }
}

TEST(OrphySim, RefusesBadOptionsAndControlCommands) {
    struct Row {
        std::vector<std::string> args;
        const char* why;
    };
    const Row rows[] = {
        {{"--value", "8=3"}, "analog inputs stop at 7"},
        {{"--signal", "1=ramp:0:255"}, "a ramp without its period"},
        {{"--bit", "2=5"}, "a bit is 0 or 1"},
        {{"--fault", "sometimes"}, "an unknown fault mode"},
        {{"--pace", "fast"}, "pacing needs a baud rate"},
        {{"--frobnicate"}, "an unknown option"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Status 2 stands for refused arguments. A simulator that accepted them and went on
        // running would be killed at the time limit and give -1.
        EXPECT_EQ(RunToEnd(row.args, 3000ms), 2);
    }

    // One simulator takes all the bad commands in turn, so each answer also shows that it outlived
    // the command before.
    Simulator sim({});
    for (const char* command : {"value 8 1", "value 1 x", "signal 0 sine:1:2", "bit 6 1", "bit 1 2",
                                "fault sometimes", "loopback maybe", "pace 0.5", "frobnicate"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(sim.Control(command).rfind("ERR ", 0), 0u);
    }
}

}  // namespace
