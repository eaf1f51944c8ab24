// The COM ports over real pseudo-terminals: the test plays the device on the
// master side, the backend opens the slave through ACQDRV_COM1/ACQDRV_COM2.
// Covers the line settings on the tty, the bytes both ways, the wait for a
// byte and the flush of a full tty, what cannot be opened, ports held
// elsewhere, hang-ups, and ports that come back.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/comm.h"

namespace acqdrv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a test waits for something that takes a fraction of that.
constexpr milliseconds PATIENCE{1000};
// A port that comes back must answer within this: two reopen intervals and
// some room for a busy machine.
constexpr milliseconds RECOVERY_BOUND{300};
constexpr uint16_t QUEUE_SIZE = 1024;

long long MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// One pseudo-terminal: the master is the device's end. The test keeps a slave
// descriptor of its own to look at the line settings the backend gave the tty.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        slavePath_ = ptsname(master_);
        observer_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(observer_, 0);
    }
    ~Pty() {
        if (observer_ >= 0) close(observer_);
        HangUp();
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slavePath() const { return slavePath_; }

    // the device goes away: the slave side hangs up
    void HangUp() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    // The device sends pattern over and over until the tty holds all it can
    // (the writes find it full). Returns the bytes it holds.
    std::size_t Fill(const std::string& pattern) {
        std::string block;
        while (block.size() < 4096) block += pattern;
        std::size_t total = 0;
        for (int full = 0; full < 3;) {
            ssize_t n = write(master_, block.data(), block.size());
            if (n > 0) {
                total += static_cast<std::size_t>(n);
                // keep the pattern whole across writes
                std::size_t cut = static_cast<std::size_t>(n) % pattern.size();
                if (cut != 0) std::rotate(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut), block.end());
                full = 0;
                continue;
            }
            // full: give the tty a moment to move its buffers, and look again
            ++full;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return total;
    }

    void Send(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the device received: up to n bytes, waiting at most PATIENCE for them.
    std::string Receive(std::size_t n, milliseconds patience = PATIENCE) {
        std::string got;
        auto start = Clock::now();
        while (got.size() < n && Clock::now() - start < patience) {
            char chunk[4096];
            std::size_t want = std::min(sizeof chunk, n - got.size());
            ssize_t r = read(master_, chunk, want);
            if (r > 0) {
                got.append(chunk, static_cast<std::size_t>(r));
                continue;
            }
            pollfd watch{master_, POLLIN, 0};
            poll(&watch, 1, 10);
        }
        return got;
    }

    termios SlaveTermios() const {
        termios t{};
        EXPECT_EQ(tcgetattr(observer_, &t), 0);
        return t;
    }

    // Gives the tty the settings of a terminal in use: cooked, echoing, at speed.
    termios MakeTerminalLine(speed_t speed) {
        termios t = SlaveTermios();
        t.c_lflag |= ICANON | ECHO | ISIG;
        t.c_iflag |= ICRNL | IXON;
        t.c_oflag |= OPOST;
        t.c_cc[VMIN] = 1;
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        EXPECT_EQ(tcsetattr(observer_, TCSANOW, &t), 0);
        return SlaveTermios();
    }

private:
    int master_ = -1;
    int observer_ = -1;
    std::string slavePath_;
};

class PtyPort : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/acqdrv-posix-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        links_[0] = dir_ + "/com1";
        links_[1] = dir_ + "/com2";
        setenv("ACQDRV_COM1", links_[0].c_str(), 1);
        setenv("ACQDRV_COM2", links_[1].c_str(), 1);
    }
    void TearDown() override {
        for (int16_t id : opened_) CloseComm(id);
        unlink(links_[0].c_str());
        unlink(links_[1].c_str());
        rmdir(dir_.c_str());
        unsetenv("ACQDRV_COM1");
        unsetenv("ACQDRV_COM2");
    }

    int16_t Open(const char* name) {
        int16_t id = OpenComm(name, QUEUE_SIZE, QUEUE_SIZE);
        opened_.push_back(id);
        return id;
    }

    // Points COMn's path at target in one step, as a replugged adapter's
    // stable name is.
    void PointAt(int port, const std::string& target) {
        std::string fresh = links_[port] + ".new";
        ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0);
        ASSERT_EQ(rename(fresh.c_str(), links_[port].c_str()), 0);
    }

    static int16_t Apply(int16_t id, const char* settings) {
        DCB dcb{};
        EXPECT_EQ(BuildCommDCB(settings, &dcb), 0);
        dcb.Id = static_cast<uint8_t>(id);
        return SetCommState(&dcb);
    }

    // Reads until n bytes came, each call asking for one.
    static std::string ReadOneByOne(int16_t id, std::size_t n) {
        std::string got;
        auto start = Clock::now();
        while (got.size() < n && Clock::now() - start < PATIENCE) {
            char byte = 0;
            int16_t r = ReadComm(id, &byte, 1);
            EXPECT_GE(r, 0);
            EXPECT_LE(r, 1);
            if (r == 1) got.push_back(byte);
        }
        return got;
    }

    // Repeats a call until it succeeds; the time it took, or -1.
    template <class Call>
    static long long MillisUntil(Call call) {
        auto start = Clock::now();
        while (Clock::now() - start < PATIENCE) {
            if (call() >= 0) return MillisSince(start);
        }
        return -1;
    }

    std::string dir_;
    std::string links_[2];
    std::vector<int16_t> opened_;
};

void ExpectDevicesLine(const termios& t, speed_t speed, bool twoStopBits) {
    EXPECT_EQ(cfgetospeed(&t), speed);
    EXPECT_EQ(cfgetispeed(&t), speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, twoStopBits);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(PtyPort, GivesTheTtyTheSettingsTextsLine) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    ASSERT_EQ(id, 0);
    {
        SCOPED_TRACE("just opened: raw at the device's 9600 8N1 already");
        ExpectDevicesLine(pty.SlaveTermios(), B9600, false);
    }
    {
        SCOPED_TRACE("com1:96,n,8,1 as the library sets it");
        ASSERT_EQ(Apply(id, "com1:96,n,8,1"), 0);
        ExpectDevicesLine(pty.SlaveTermios(), B9600, false);
    }
    {
        SCOPED_TRACE("another rate and stop bits reach the tty");
        ASSERT_EQ(Apply(id, "com1:19,n,8,2"), 0);
        ExpectDevicesLine(pty.SlaveTermios(), B19200, true);
    }
    {
        SCOPED_TRACE("a block BuildCommDCB did not fill changes nothing");
        DCB unfilled{};
        unfilled.Id = static_cast<uint8_t>(id);
        EXPECT_EQ(SetCommState(&unfilled), COMM_ERR_BAUD_RATE);
        ExpectDevicesLine(pty.SlaveTermios(), B19200, true);
    }
}

TEST_F(PtyPort, SendsExactlyTheBytesGiven) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    ASSERT_EQ(Apply(id, "com1:96,n,8,1"), 0);

    const std::string command = "XEA 2\r";
    EXPECT_EQ(WriteComm(id, command.data(), 6), 6);
    EXPECT_EQ(pty.Receive(6), "\x58\x45\x41\x20\x32\x0D");

    // bytes a cooked line would change or act on: NUL, LF, CR, ^C, XON, XOFF, 0xE9, 0xFF
    const std::string raw("\x00\x0A\x0D\x03\x11\x13\xE9\xFF", 8);
    EXPECT_EQ(WriteComm(id, raw.data(), 8), 8);
    EXPECT_EQ(pty.Receive(9, milliseconds(100)), raw) << "a byte was changed, added or lost";

    EXPECT_EQ(WriteComm(id, command.data(), 0), 0);
}

TEST_F(PtyPort, WritesAllOfALongTextWhileTheLineDrains) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    // more than the pseudo-terminal holds, so the system queue fills on the way
    std::string text(20000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 251);
    std::string received;
    std::thread device([&] { received = pty.Receive(text.size(), milliseconds(3000)); });
    EXPECT_EQ(WriteComm(id, text.data(), static_cast<int16_t>(text.size())), static_cast<int16_t>(text.size()));
    device.join();
    EXPECT_TRUE(received == text) << "received " << received.size() << " bytes, not the text";
}

TEST_F(PtyPort, GivesUpWritingToALineThatTakesNothing) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    std::string text(16000, 'x');
    auto start = Clock::now();
    EXPECT_EQ(WriteComm(id, text.data(), static_cast<int16_t>(text.size())), COMM_ERR_TX_FULL);
    EXPECT_LT(MillisSince(start), 1000) << "the write waited on and on";
    // the port stays usable once the device reads again
    std::string sent = pty.Receive(text.size(), milliseconds(200));
    EXPECT_GT(sent.size(), 0u);
    EXPECT_EQ(WriteComm(id, "B", 1), 1);
    EXPECT_EQ(pty.Receive(1), "B");
}

TEST_F(PtyPort, HandsBackReceivedBytesOneAtATime) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    ASSERT_EQ(Apply(id, "com1:96,n,8,1"), 0);

    const std::string reply("123\r\x00\x0A\x03\x11\x13\xE9", 10);
    pty.Send(reply);
    EXPECT_EQ(ReadOneByOne(id, reply.size()), reply);
    char byte = 0;
    EXPECT_EQ(ReadComm(id, &byte, 1), 0) << "more came than was sent";

    pty.Send("abc");
    std::string several;
    auto start = Clock::now();
    while (several.size() < 3 && Clock::now() - start < PATIENCE) {
        char chunk[8];
        int16_t r = ReadComm(id, chunk, 8);
        ASSERT_GE(r, 0);
        several.append(chunk, static_cast<std::size_t>(r));
    }
    EXPECT_EQ(several, "abc");
}

TEST_F(PtyPort, ReadsNeverWait) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    ASSERT_EQ(Apply(id, "com1:96,n,8,1"), 0);
    auto start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
        char byte = 0;
        ASSERT_EQ(ReadComm(id, &byte, 1), 0);
    }
    // a read that waited even a tenth of a millisecond would take 100 ms here
    EXPECT_LT(MillisSince(start), 100);
}

// The time of day as hundredths since midnight.
int32_t HundredthNow() {
    uint16_t h = 0, m = 0, s = 0, c = 0;
    GetTimeOfDay(&h, &m, &s, &c);
    return ((h * 60 + m) * 60 + s) * 100 + c;
}

int32_t HundredthsAhead(int32_t from, int32_t to) { return (to - from + HUNDREDTHS_PER_DAY) % HUNDREDTHS_PER_DAY; }

TEST_F(PtyPort, AWaitEndsOnItsHundredthWhenNothingComes) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    ASSERT_EQ(Apply(id, "com1:96,n,8,1"), 0);
    for (int32_t ahead : {1, 5, 20}) {
        SCOPED_TRACE(ahead);
        int32_t target = (HundredthNow() + ahead) % HUNDREDTHS_PER_DAY;
        EXPECT_EQ(WaitComm(id, target), 0);
        // woken inside its hundredth; a loaded machine may wake it a little late
        int32_t late = HundredthsAhead(target, HundredthNow());
        EXPECT_LE(late, 10) << "woke before its hundredth or long after it";
    }
    auto start = Clock::now();
    EXPECT_EQ(WaitComm(id, (HundredthNow() + HUNDREDTHS_PER_DAY - 3) % HUNDREDTHS_PER_DAY), 0);
    // far less than the day it would be if the passed hundredth were waited for
    EXPECT_LT(MillisSince(start), 100) << "a hundredth the clock has passed ends the wait at once";
}

TEST_F(PtyPort, AByteEndsTheWaitWhenItArrivesAndIsLeftForTheRead) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    ASSERT_EQ(Apply(id, "com1:96,n,8,1"), 0);
    pty.Send("7");
    auto start = Clock::now();
    EXPECT_EQ(WaitComm(id, (HundredthNow() + 50) % HUNDREDTHS_PER_DAY), 1);
    // the pty hands the byte over on its own schedule, slower on a loaded machine;
    // the wait would otherwise have lasted its 0.5 s
    EXPECT_LT(MillisSince(start), 250) << "a byte that waits already";
    EXPECT_EQ(ReadOneByOne(id, 1), "7");

    // the device answers 30 ms into the wait
    std::thread device([&] {
        std::this_thread::sleep_for(milliseconds(30));
        pty.Send("8");
    });
    start = Clock::now();
    EXPECT_EQ(WaitComm(id, (HundredthNow() + 100) % HUNDREDTHS_PER_DAY), 1);
    long long took = MillisSince(start);
    device.join();
    EXPECT_GE(took, 25);
    EXPECT_LT(took, 200) << "the byte did not end the wait";
    char byte = 0;
    EXPECT_EQ(ReadComm(id, &byte, 1), 1);
    EXPECT_EQ(byte, '8');
}

TEST_F(PtyPort, AWaitSeesTheHangUp) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    ASSERT_EQ(Apply(id, "com1:96,n,8,1"), 0);
    std::thread device([&] {
        std::this_thread::sleep_for(milliseconds(20));
        pty.HangUp();
    });
    EXPECT_EQ(WaitComm(id, (HundredthNow() + 100) % HUNDREDTHS_PER_DAY), COMM_ERR_HARDWARE);
    device.join();
    // a port that is down, and an id of no port, sleep to the hundredth and say why
    auto start = Clock::now();
    EXPECT_LT(WaitComm(id, (HundredthNow() + 5) % HUNDREDTHS_PER_DAY), 0);
    EXPECT_GE(MillisSince(start), 30);
    start = Clock::now();
    EXPECT_EQ(WaitComm(77, (HundredthNow() + 5) % HUNDREDTHS_PER_DAY), COMM_ERR_BAD_ID);
    EXPECT_GE(MillisSince(start), 30);
}

TEST_F(PtyPort, AFullTtyIsHandedOutWholeInOrder) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    ASSERT_EQ(Apply(id, "com1:96,n,8,1"), 0);
    std::size_t held = pty.Fill("0123456789abcdef");
    EXPECT_GE(held, 8192u) << "a pty holds more than a 4 KiB read";
    std::string got = ReadOneByOne(id, held);
    ASSERT_EQ(got.size(), held);
    for (std::size_t i = 0; i < held; ++i) ASSERT_EQ(got[i], "0123456789abcdef"[i % 16]) << i;
    char byte = 0;
    EXPECT_EQ(ReadComm(id, &byte, 1), 0);
}

TEST_F(PtyPort, FlushDiscardsAllTheTtyHolds) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    ASSERT_EQ(Apply(id, "com1:96,n,8,1"), 0);
    std::size_t held = pty.Fill("999\r");
    RecordProperty("pty_bytes_held", std::to_string(held));
    char byte = 0;
    // one byte read: the rest of what was taken in is held by the backend
    EXPECT_EQ(ReadComm(id, &byte, 1), 1);
    EXPECT_EQ(FlushComm(id, COMM_RECEIVE_QUEUE), 0);
    EXPECT_EQ(ReadComm(id, &byte, 1), 0) << "bytes left after the flush";
    EXPECT_EQ(FlushComm(id, 0), COMM_ERR_DEFAULT) << "only the receive queue is flushed";
    EXPECT_EQ(FlushComm(77, COMM_RECEIVE_QUEUE), COMM_ERR_BAD_ID);
    // the line still works
    pty.Send("5\r");
    EXPECT_EQ(ReadOneByOne(id, 2), "5\r");
}

struct OpenRow {
    const char* name;
    const char* path;  // what ACQDRV_COM1 names; nullptr leaves the link dangling
    uint16_t queueSize;
    int16_t result;
    bool kept;  // the code names the port afterwards (it is tried again)
    const char* why;
};

const OpenRow OPEN_ROWS[] = {
    {"COM3", "/dev/null", QUEUE_SIZE, COMM_ERR_NOT_OPEN, false, "no such COM port"},
    {"LPT1", "/dev/null", QUEUE_SIZE, COMM_ERR_NOT_OPEN, false, "not a COM port"},
    {nullptr, "/dev/null", QUEUE_SIZE, COMM_ERR_NOT_OPEN, false, "no name"},
    {"COM1", "/dev/null", 0, COMM_ERR_MEMORY, false, "queues of no size"},
    {"COM1", nullptr, QUEUE_SIZE, COMM_ERR_NOT_OPEN, true, "the path is missing: it may appear later"},
    {"COM1", "/dev/null", QUEUE_SIZE, COMM_ERR_NOT_OPEN, true, "not a terminal"},
    {"COM1", "/tmp", QUEUE_SIZE, COMM_ERR_NOT_OPEN, true, "a directory"},
};

TEST_F(PtyPort, RefusesWhatItCannotOpen) {
    for (const OpenRow& row : OPEN_ROWS) {
        SCOPED_TRACE(row.why);
        unlink(links_[0].c_str());
        if (row.path != nullptr) PointAt(0, row.path);
        int16_t code = OpenComm(row.name, row.queueSize, row.queueSize);
        EXPECT_EQ(code, row.result);
        char byte = 0;
        EXPECT_EQ(ReadComm(code, &byte, 1), row.kept ? row.result : COMM_ERR_BAD_ID);
        EXPECT_EQ(CloseComm(code), row.kept ? 0 : COMM_ERR_BAD_ID);
    }
}

struct LongPathRow {
    std::size_t length;
    int16_t result;
    const char* why;
};

TEST_F(PtyPort, APathLongerThanTheSystemOpensHasItsOwnCode) {
    const LongPathRow rows[] = {
        {PATH_MAX - 1, COMM_ERR_NOT_OPEN, "the longest path the system takes: tried, and refused by it"},
        {PATH_MAX, COMM_ERR_PATH_TOO_LONG, "one more: never tried, and told apart from a missing tty"},
        {3 * PATH_MAX, COMM_ERR_PATH_TOO_LONG, "far longer"},
    };
    for (const LongPathRow& row : rows) {
        SCOPED_TRACE(row.why);
        std::string path = "/" + std::string(row.length - 1, 'a');
        setenv("ACQDRV_COM1", path.c_str(), 1);
        int16_t code = OpenComm("COM1", QUEUE_SIZE, QUEUE_SIZE);
        EXPECT_EQ(code, row.result);
        // the port is known under its code until CloseComm, like any port that did not open
        char byte = 0;
        EXPECT_EQ(ReadComm(code, &byte, 1), row.result);
        EXPECT_EQ(WriteComm(code, "A", 1), row.result);
        EXPECT_EQ(Apply(code, "com1:96,n,8,1"), row.result);
        EXPECT_EQ(CloseComm(code), 0);
    }
}

bool SameLine(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

TEST_F(PtyPort, GivesBackTheSettingsItFoundWhenItLetsThePortGo) {
    Pty pty;
    PointAt(0, pty.slavePath());
    const termios found = pty.MakeTerminalLine(B38400);
    int16_t id = Open("COM1");
    ASSERT_EQ(id, 0);
    ASSERT_EQ(Apply(id, "com1:96,n,8,1"), 0);
    ASSERT_FALSE(SameLine(pty.SlaveTermios(), found)) << "the port did not run raw";
    EXPECT_EQ(WriteComm(id, "XSA 5\r", 6), 6);
    EXPECT_EQ(CloseComm(id), 0);
    EXPECT_TRUE(SameLine(pty.SlaveTermios(), found)) << "CloseComm left the tty raw";
    EXPECT_EQ(pty.Receive(6), "XSA 5\r") << "the last command went out before the settings changed";
}

TEST_F(PtyPort, AReplugGivesTheNewTtyItsOwnSettingsBack) {
    auto first = std::make_unique<Pty>();
    PointAt(0, first->slavePath());
    first->MakeTerminalLine(B38400);
    int16_t id = Open("COM1");
    ASSERT_EQ(id, 0);
    first->HangUp();
    char byte = 0;
    EXPECT_EQ(ReadComm(id, &byte, 1), COMM_ERR_HARDWARE) << "a hung-up tty gives nothing back, and no crash";

    Pty second;
    PointAt(0, second.slavePath());
    const termios found = second.MakeTerminalLine(B4800);
    EXPECT_GE(MillisUntil([&] { return WriteComm(id, "A", 1); }), 0) << "never came back";
    ASSERT_FALSE(SameLine(second.SlaveTermios(), found));
    EXPECT_EQ(CloseComm(id), 0);
    EXPECT_TRUE(SameLine(second.SlaveTermios(), found)) << "the second tty's own settings, not the first's";
}

TEST_F(PtyPort, RefusesATtyItMayNotUse) {
    if (geteuid() == 0) GTEST_SKIP() << "root may open any tty";
    Pty pty;
    ASSERT_EQ(chmod(pty.slavePath().c_str(), 0), 0);
    PointAt(0, pty.slavePath());
    EXPECT_EQ(Open("COM1"), COMM_ERR_ACCESS);
}

TEST_F(PtyPort, AnIdNeverHandedOutIsBad) {
    Pty pty;
    PointAt(0, pty.slavePath());
    ASSERT_EQ(Open("COM1"), 0);
    char byte = 0;
    DCB dcb{};
    ASSERT_EQ(BuildCommDCB("com2:96,n,8,1", &dcb), 0);
    dcb.Id = 1;
    EXPECT_EQ(SetCommState(&dcb), COMM_ERR_BAD_ID) << "COM2 was never opened";
    EXPECT_EQ(ReadComm(1, &byte, 1), COMM_ERR_BAD_ID);
    EXPECT_EQ(WriteComm(1, "x", 1), COMM_ERR_BAD_ID);
    EXPECT_EQ(CloseComm(1), COMM_ERR_BAD_ID);
    EXPECT_EQ(ReadComm(COMM_ERR_NOT_OPEN, &byte, 1), COMM_ERR_BAD_ID) << "no port was missing";
    EXPECT_EQ(ReadComm(256, &byte, 1), COMM_ERR_BAD_ID) << "only the whole id names a port";
}

TEST_F(PtyPort, NamingAPortTwiceLeavesTheFirstAlone) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    ASSERT_EQ(id, 0);
    EXPECT_EQ(OpenComm("com1", QUEUE_SIZE, QUEUE_SIZE), COMM_ERR_OPEN);
    EXPECT_EQ(WriteComm(id, "A", 1), 1);
    EXPECT_EQ(pty.Receive(1), "A");

    EXPECT_EQ(CloseComm(id), 0);
    EXPECT_EQ(CloseComm(id), COMM_ERR_BAD_ID) << "closed twice";
    EXPECT_EQ(WriteComm(id, "A", 1), COMM_ERR_BAD_ID);
    // the lock went with the port: it opens again at once
    EXPECT_EQ(Open("COM1"), 0);
}

TEST_F(PtyPort, TwoPortsPointingAtOneTtyGiveOpen) {
    Pty pty;
    PointAt(0, pty.slavePath());
    PointAt(1, pty.slavePath());
    EXPECT_EQ(Open("COM1"), 0);
    EXPECT_EQ(Open("COM2"), COMM_ERR_OPEN);
}

// Another program that holds the tty until told to let go.
class Holder {
public:
    Holder(const std::string& path, bool useFlock) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) ADD_FAILURE() << "no pipes";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            bool held = fd >= 0 && (useFlock ? flock(fd, LOCK_EX | LOCK_NB) == 0 : ioctl(fd, TIOCEXCL) == 0);
            char answer = held ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            char go = 0;
            (void)!read(release[0], &go, 1);
            // letting go: exclusive mode is the tty's, it would outlive this descriptor
            if (!useFlock) ioctl(fd, TIOCNXCL);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char answer = 0;
        held_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~Holder() { LetGo(); }
    bool held() const { return held_; }
    void LetGo() {
        if (pid_ <= 0) return;
        (void)!write(release_, "g", 1);
        close(release_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// Whether the kernel interface answers TIOCGEXCL on the tty at path.
bool ExclusiveModeReadable(const std::string& path) {
#ifdef TIOCGEXCL
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    int exclusive = 0;
    bool answered = ioctl(fd, TIOCGEXCL, &exclusive) == 0;
    close(fd);
    return answered;
#else
    (void)path;
    return false;
#endif
}

struct HeldRow {
    bool useFlock;
    const char* why;
};

TEST_F(PtyPort, APortHeldElsewhereGivesOpenUntilItIsLetGo) {
    const HeldRow rows[] = {{true, "held by flock"}, {false, "held in exclusive mode (TIOCEXCL)"}};
    for (const HeldRow& row : rows) {
        SCOPED_TRACE(row.why);
        Pty pty;
        PointAt(0, pty.slavePath());
        // asked before anyone holds the tty, which an ordinary user could then not open
        const bool exclusiveReadable = ExclusiveModeReadable(pty.slavePath());
        Holder holder(pty.slavePath(), row.useFlock);
        ASSERT_TRUE(holder.held());
        if (!row.useFlock && !exclusiveReadable) {
            // qemu-user passes TIOCEXCL on but not the TIOCGEXCL that sees it
            GTEST_SKIP() << "TIOCGEXCL is not answered here, so exclusive mode cannot be seen";
        }

        int16_t code = OpenComm("COM1", QUEUE_SIZE, QUEUE_SIZE);
        EXPECT_EQ(code, COMM_ERR_OPEN);
        // tries come and go while it is held: none takes it
        auto start = Clock::now();
        while (MillisSince(start) < 250) {
            EXPECT_EQ(WriteComm(code, "A", 1), COMM_ERR_OPEN);
        }

        holder.LetGo();
        long long took = MillisUntil([&] { return WriteComm(code, "B", 1); });
        EXPECT_GE(took, 0) << "never taken after it was let go";
        EXPECT_LE(took, RECOVERY_BOUND.count());
        EXPECT_EQ(pty.Receive(2, milliseconds(100)), "B");
        EXPECT_EQ(CloseComm(code), 0);
    }
}

TEST_F(PtyPort, AHangUpGivesErrorsNotACrash) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    ASSERT_EQ(Apply(id, "com1:96,n,8,1"), 0);
    pty.HangUp();

    char byte = 0;
    EXPECT_EQ(ReadComm(id, &byte, 1), COMM_ERR_HARDWARE);
    // the line stays down: the tty is gone and nothing stands at its path
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(ReadComm(id, &byte, 1), 0);
        EXPECT_LT(WriteComm(id, "A", 1), 0);
        EXPECT_LT(Apply(id, "com1:96,n,8,1"), 0);
    }
    EXPECT_EQ(CloseComm(id), 0);
}

TEST_F(PtyPort, AWriteSeesTheHangUpToo) {
    Pty pty;
    PointAt(0, pty.slavePath());
    int16_t id = Open("COM1");
    pty.HangUp();
    EXPECT_EQ(WriteComm(id, "A", 1), COMM_ERR_HARDWARE);
}

TEST_F(PtyPort, AMissingPortOpensWhenItsPathAppears) {
    auto openedAt = Clock::now();
    int16_t code = Open("COM1");
    ASSERT_EQ(code, COMM_ERR_NOT_OPEN);
    // the library applies its settings to the port that did not open
    EXPECT_EQ(Apply(code, "com1:19,n,8,1"), COMM_ERR_NOT_OPEN);

    Pty pty;
    PointAt(0, pty.slavePath());
    char byte = 0;
    EXPECT_EQ(ReadComm(code, &byte, 1), COMM_ERR_NOT_OPEN) << "tried again before its time";
    long long took = MillisUntil([&] { return ReadComm(code, &byte, 1); });
    EXPECT_GE(took, 0) << "never opened";
    EXPECT_LE(took, RECOVERY_BOUND.count());
    // a busy loop of reads must not open the device at every call
    EXPECT_GE(MillisSince(openedAt), 99) << "tries come closer than the reopen interval";
    ExpectDevicesLine(pty.SlaveTermios(), B19200, false);

    EXPECT_EQ(WriteComm(code, "XSA 128\r", 8), 8);
    EXPECT_EQ(pty.Receive(8), "XSA 128\r");
    pty.Send("7");
    EXPECT_EQ(ReadOneByOne(code, 1), "7");
}

TEST_F(PtyPort, AHungUpPortComesBackBehindTheSamePath) {
    auto first = std::make_unique<Pty>();
    PointAt(0, first->slavePath());
    int16_t id = Open("COM1");
    ASSERT_EQ(id, 0);
    ASSERT_EQ(Apply(id, "com1:19,n,8,2"), 0);
    first->HangUp();
    char byte = 0;
    EXPECT_EQ(ReadComm(id, &byte, 1), COMM_ERR_HARDWARE);

    // the adapter is plugged in again: a new tty behind the same name
    Pty second;
    PointAt(0, second.slavePath());
    long long took = MillisUntil([&] { return WriteComm(id, "A", 1); });
    EXPECT_GE(took, 0) << "never came back";
    EXPECT_LE(took, RECOVERY_BOUND.count());
    EXPECT_EQ(second.Receive(2, milliseconds(100)), "A");
    {
        SCOPED_TRACE("the last settings are applied again");
        ExpectDevicesLine(second.SlaveTermios(), B19200, true);
    }
    second.Send("5\r");
    EXPECT_EQ(ReadOneByOne(id, 2), "5\r");
}

TEST_F(PtyPort, AnErrorCodeNamesOnePortOnly) {
    int16_t first = Open("COM1");
    int16_t second = Open("COM2");
    ASSERT_EQ(first, COMM_ERR_NOT_OPEN);
    ASSERT_EQ(second, COMM_ERR_NOT_OPEN);

    Pty com1, com2;
    PointAt(0, com1.slavePath());
    PointAt(1, com2.slavePath());
    long long took = MillisUntil([&] { return WriteComm(first, "1", 1); });
    EXPECT_GE(took, 0);
    EXPECT_EQ(com1.Receive(1), "1") << "the code names COM1, which got it first";
    EXPECT_EQ(com2.Receive(1, milliseconds(50)), "");

    EXPECT_EQ(CloseComm(first), 0);
    EXPECT_EQ(CloseComm(first), COMM_ERR_BAD_ID) << "COM2 was not kept under the same code";
    EXPECT_EQ(Open("COM2"), 1);
}

}  // namespace
}  // namespace acqdrv::platform
