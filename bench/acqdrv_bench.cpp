// acqdrv_bench: loads a built deliverable with dlopen, points its port at the
// simulator on a pseudo-terminal that paces reply bytes at 9600 baud (or, with
// --ser2net, at a real ser2net on loopback that bridges that pty), and
// prints per call the wall time next to the protocol's floor, the CPU share
// and wake-ups next to a script that sleeps its waits and a clock-spinning
// baseline, the heap allocations, and time and resident memory over long
// runs of calls.
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acqdrv.h"
#include "bench/alloc_hook.h"
#include "bench/clock_floor.h"
#include "bench/ser2net_process.h"
#include "bench/sim_process.h"
#include "bench/sleeping_script.h"
#include "link/extended.h"

using acqdrv::operator""_ext;

namespace bench {
namespace {

// The line rate the device runs at, and the simulator's pacing of reply bytes.
constexpr double LINE_BAUD = 9600;
// What the simulated inputs read, so that the reply lengths are known:
// analog input 0 answers "128\r", binary input 0 answers "1\r".
constexpr int ANALOG_READING = 128;
constexpr int BINARY_READING = 1;
// Commands on the wire: "XEA 0\r", "XEBIT 0\r", "XSA nnn\r" at most, "XSBIT 0\r".
constexpr int ANALOG_COMMAND_BYTES = 6;
constexpr int BINARY_COMMAND_BYTES = 8;
// NEB's name holds "Entr\xE9e binaire " and the input's digit before the last reply.
constexpr int BINARY_NAME_BEFORE_REPLY = 16;
// The library's pauses: before each reading command, and EA's before its reading.
constexpr acqdrv::Extended PAUSE_BEFORE_COMMAND = 0.1_ext;
constexpr acqdrv::Extended PAUSE_BEFORE_READING = 0.2_ext;
// Long runs are cut into this many blocks to show whether time or memory grow.
constexpr int BLOCKS = 10;
// Baseline spins per reading function.
constexpr int BASELINE_SPINS = 3;
// Targets: what the waits may cost beyond the protocol's floor, and next to
// a process that sleeps its waits (a sleeping script takes some 0.2 %).
constexpr double MAX_OVERHEAD_MS = 1.0;
constexpr double MAX_CPU_SHARE = 0.002;
constexpr double MAX_WAKEUPS_PER_READING = 30;
// Flat: the last block's time per call within this share of the first's, or
// this close in absolute terms, and resident memory grown by no more than this.
constexpr double FLAT_TIME_SHARE = 0.25;
constexpr double FLAT_TIME_SLACK_NS = 200;
constexpr double FLAT_READING_SLACK_MS = 0.5;
constexpr long FLAT_RSS_SLACK_KIB = 64;

struct Options {
    std::string library = ACQDRV_BENCH_LIBRARY;
    std::string simulator = ACQDRV_BENCH_SIMULATOR;
    const char* mode = "default";
    int readings = 30;          // calls of EAD, EA and EB each
    int writes = 2000;          // calls of SA and SB each
    int steadyCalls = 100'000;  // non-waiting calls in the long run
    int steadyReadings = 100;   // readings in the long run
    bool check = false;         // exit 1 when a target is missed
    std::string ser2net;        // "rfc2217" or "raw": the port over a ser2net on loopback
};

struct Library {
    void* handle = nullptr;
    decltype(&::DLLFUNCTIONDIRECTORY) directory = nullptr;
    decltype(&::EA) ea = nullptr;
    decltype(&::NEA) nea = nullptr;
    decltype(&::EAD) ead = nullptr;
    decltype(&::NEAD) nead = nullptr;
    decltype(&::SA) sa = nullptr;
    decltype(&::NSA) nsa = nullptr;
    decltype(&::SAD) sad = nullptr;
    decltype(&::NSAD) nsad = nullptr;
    decltype(&::EB) eb = nullptr;
    decltype(&::NEB) neb = nullptr;
    decltype(&::SB) sb = nullptr;
    decltype(&::NSB) nsb = nullptr;
    decltype(&::DETAIL) detail = nullptr;
    decltype(&::TITRE) titre = nullptr;
    decltype(&::PEAD) pead = nullptr;
    decltype(&::PSAD) psad = nullptr;
    decltype(&::RSA) rsa = nullptr;
    decltype(&::RSAD) rsad = nullptr;
    decltype(&::RSB) rsb = nullptr;
};

struct Sample {
    int64_t wallNs;
    int64_t floorNs;      // the floor on this line: a pty that delivers commands at once
    int64_t wireFloorNs;  // the floor on a real 9600-baud line
    int64_t cpuNs;
    uint64_t allocations;
    int64_t wakeups;      // context switches of the calling thread
};

struct Summary {
    const char* name;
    int calls;
    double wallP50Ms, wallP95Ms, floorP50Ms, wireFloorP50Ms, overP50Ms, overP95Ms;
    double cpuShare, spinShare;
    double wakeupsPerCall;
    double scriptShare, scriptWakeupsPerCall;  // the sleeping script's, for readings
    double scriptOverP50Ms;                     // and its time above its own floor
    double allocationsPerCall;
    int wrongResults;
    bool waits;
};

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "acqdrv_bench: %s\n", why.c_str());
    std::exit(2);
}

int64_t CpuNs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Times the calling thread gave the processor up or had it taken: each is a
// wake-up when it runs again.
int64_t ThreadSwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

long ResidentKiB() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    long size = 0, resident = 0;
    int got = std::fscanf(statm, "%ld %ld", &size, &resident);
    std::fclose(statm);
    return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

double Ms(double ns) { return ns / 1e6; }

// The q-quantile (0..1) of values, by the nearest rank.
double Quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[rank == 0 ? 0 : rank - 1];
}

void Usage() {
    std::printf(
        "usage: acqdrv_bench [--quick | --full] [--check] [--library PATH] [--simulator PATH]\n"
        "                    [--readings N] [--writes N] [--steady-calls N] [--steady-readings N]\n"
        "                    [--ser2net rfc2217|raw]\n"
        "  default: 30 readings of EAD, EA, EB each, 2000 of SA, SB; long runs of 100000\n"
        "           non-waiting calls and 100 readings (about 30 s)\n"
        "  --quick: 3 readings each, 200 writes, 10000 and 10 in the long runs (a few seconds)\n"
        "  --full:  100 readings each, 100000 non-waiting calls and 1000 readings (about 3 min)\n"
        "  --check: exit with 1 when a target is missed\n"
        "  --ser2net: the port over a real ser2net on 127.0.0.1 bridging the simulator's pty,\n"
        "             in telnet (rfc2217://) or raw (socket://) mode\n");
}

int Number(const char* text, const char* option) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 100'000'000) Fail(std::string(option) + " needs a count");
    return static_cast<int>(value);
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--quick") {
            o.mode = "quick";
            o.readings = 3;
            o.writes = 200;
            o.steadyCalls = 10'000;
            o.steadyReadings = 10;
        } else if (arg == "--full") {
            o.mode = "full";
            o.readings = 100;
            o.writes = 2000;
            o.steadyCalls = 100'000;
            o.steadyReadings = 1000;
        } else if (arg == "--check") {
            o.check = true;
        } else if (arg == "--ser2net") {
            o.ser2net = value();
        } else if (arg == "--library") {
            o.library = value();
        } else if (arg == "--simulator") {
            o.simulator = value();
        } else if (arg == "--readings") {
            o.readings = Number(value(), "--readings");
        } else if (arg == "--writes") {
            o.writes = Number(value(), "--writes");
        } else if (arg == "--steady-calls") {
            o.steadyCalls = Number(value(), "--steady-calls");
        } else if (arg == "--steady-readings") {
            o.steadyReadings = Number(value(), "--steady-readings");
        } else if (arg == "--help" || arg == "-h") {
            Usage();
            std::exit(0);
        } else {
            Usage();
            Fail("unknown option " + arg);
        }
    }
    return o;
}

template <class F>
F Symbol(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    if (address == nullptr) Fail(std::string("the library has no ") + name);
    return reinterpret_cast<F>(address);
}

Library Load(const std::string& path) {
    Library lib;
    lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) Fail(std::string("dlopen: ") + dlerror());
    lib.directory = Symbol<decltype(lib.directory)>(lib.handle, "DLLFUNCTIONDIRECTORY");
    lib.ea = Symbol<decltype(lib.ea)>(lib.handle, "EA");
    lib.nea = Symbol<decltype(lib.nea)>(lib.handle, "NEA");
    lib.ead = Symbol<decltype(lib.ead)>(lib.handle, "EAD");
    lib.nead = Symbol<decltype(lib.nead)>(lib.handle, "NEAD");
    lib.sa = Symbol<decltype(lib.sa)>(lib.handle, "SA");
    lib.nsa = Symbol<decltype(lib.nsa)>(lib.handle, "NSA");
    lib.sad = Symbol<decltype(lib.sad)>(lib.handle, "SAD");
    lib.nsad = Symbol<decltype(lib.nsad)>(lib.handle, "NSAD");
    lib.eb = Symbol<decltype(lib.eb)>(lib.handle, "EB");
    lib.neb = Symbol<decltype(lib.neb)>(lib.handle, "NEB");
    lib.sb = Symbol<decltype(lib.sb)>(lib.handle, "SB");
    lib.nsb = Symbol<decltype(lib.nsb)>(lib.handle, "NSB");
    lib.detail = Symbol<decltype(lib.detail)>(lib.handle, "DETAIL");
    lib.titre = Symbol<decltype(lib.titre)>(lib.handle, "TITRE");
    lib.pead = Symbol<decltype(lib.pead)>(lib.handle, "PEAD");
    lib.psad = Symbol<decltype(lib.psad)>(lib.handle, "PSAD");
    lib.rsa = Symbol<decltype(lib.rsa)>(lib.handle, "RSA");
    lib.rsad = Symbol<decltype(lib.rsad)>(lib.handle, "RSAD");
    lib.rsb = Symbol<decltype(lib.rsb)>(lib.handle, "RSB");
    return lib;
}

// What one call measured; its floor is filled in by the caller afterwards.
struct Timed {
    int64_t startNs, endNs, cpuNs;
    uint64_t allocations;
    int64_t wakeups;
};

template <class Call>
Timed TimeCall(Call&& call) {
    uint64_t a0 = AllocationsSoFar();
    int64_t w0 = ThreadSwitches();
    int64_t c0 = CpuNs();
    int64_t t0 = RealtimeNs();
    call();
    int64_t t1 = RealtimeNs();
    int64_t c1 = CpuNs();
    int64_t w1 = ThreadSwitches();
    uint64_t a1 = AllocationsSoFar();
    return {t0, t1, c1 - c0, a1 - a0, w1 - w0};
}

// The floors of a reading that pauses, sends command bytes and collects reply
// bytes. On the simulator's pty the command arrives at once and the first
// reply byte follows at once; on a real line each byte takes its time.
struct ReadingShape {
    bool secondPause;  // EA pauses again before it reads
    int commandBytes;
    int replyBytes;    // carriage return included
};

Sample WithFloor(const Timed& t, const ReadingShape& shape) {
    const double byte = ByteNs(LINE_BAUD);
    int64_t paused = WaitEndNs(t.startNs, PAUSE_BEFORE_COMMAND);
    int64_t floorEnd = 0;
    int64_t wireEnd = 0;
    auto onWire = static_cast<int64_t>(byte * (shape.commandBytes + shape.replyBytes));
    if (shape.secondPause) {
        int64_t read = WaitEndNs(paused, PAUSE_BEFORE_READING);
        floorEnd = read;
        wireEnd = std::max(read, paused + onWire);
    } else {
        floorEnd = paused + static_cast<int64_t>(byte * (shape.replyBytes - 1));
        wireEnd = paused + onWire;
    }
    return {t.endNs - t.startNs, floorEnd - t.startNs, wireEnd - t.startNs, t.cpuNs, t.allocations, t.wakeups};
}

// The sleeping script's floor: its pauses last exactly their time (they do
// not end on a hundredth), then the reply bytes as for the library.
int64_t ScriptFloorNs(const ReadingShape& shape) {
    const double byte = ByteNs(LINE_BAUD);
    const double pauses = static_cast<double>(PAUSE_BEFORE_COMMAND + (shape.secondPause ? PAUSE_BEFORE_READING : 0)) * 1e9;
    return static_cast<int64_t>(pauses + (shape.secondPause ? 0 : byte * (shape.replyBytes - 1)));
}

// CPU share of a wait that spins on the clock for durationNs, the way a
// busy-waiting driver for this device waits.
double SpinShare(int64_t durationNs, int spins) {
    int64_t cpu = 0, wall = 0;
    for (int i = 0; i < spins; ++i) {
        int64_t c0 = CpuNs();
        int64_t t0 = RealtimeNs();
        int64_t t = t0;
        while (t - t0 < durationNs) t = RealtimeNs();
        cpu += CpuNs() - c0;
        wall += t - t0;
    }
    return wall > 0 ? static_cast<double>(cpu) / static_cast<double>(wall) : 0;
}

Summary Summarize(const char* name, const std::vector<Sample>& samples, int wrong, bool waits) {
    std::vector<double> wall, floor, wire, over;
    int64_t cpu = 0, wallSum = 0, wakeups = 0;
    uint64_t allocations = 0;
    for (const Sample& s : samples) {
        wakeups += s.wakeups;
        wall.push_back(static_cast<double>(s.wallNs));
        floor.push_back(static_cast<double>(s.floorNs));
        wire.push_back(static_cast<double>(s.wireFloorNs));
        over.push_back(static_cast<double>(s.wallNs - s.floorNs));
        cpu += s.cpuNs;
        wallSum += s.wallNs;
        allocations += s.allocations;
    }
    Summary r{};
    r.name = name;
    r.calls = static_cast<int>(samples.size());
    r.wallP50Ms = Ms(Quantile(wall, 0.5));
    r.wallP95Ms = Ms(Quantile(wall, 0.95));
    r.floorP50Ms = Ms(Quantile(floor, 0.5));
    r.wireFloorP50Ms = Ms(Quantile(wire, 0.5));
    r.overP50Ms = Ms(Quantile(over, 0.5));
    r.overP95Ms = Ms(Quantile(over, 0.95));
    r.cpuShare = wallSum > 0 ? static_cast<double>(cpu) / static_cast<double>(wallSum) : 0;
    r.allocationsPerCall = samples.empty() ? 0 : static_cast<double>(allocations) / static_cast<double>(samples.size());
    r.wakeupsPerCall = samples.empty() ? 0 : static_cast<double>(wakeups) / static_cast<double>(samples.size());
    r.wrongResults = wrong;
    r.waits = waits;
    return r;
}

struct Block {
    double perCall;  // ns per call (non-waiting) or median overhead in ms (readings)
    long rssKiB;
    uint64_t allocations;
};

bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void PrintBlocks(const char* what, const std::vector<Block>& blocks, const char* unit, int decimals) {
    std::printf("  %-22s", what);
    for (const Block& b : blocks) std::printf(" %8.*f", decimals, b.perCall);
    std::printf("  %s\n", unit);
}

void PrintRss(const std::vector<Block>& blocks) {
    std::printf("  %-22s", "resident KiB");
    for (const Block& b : blocks) std::printf(" %8ld", b.rssKiB);
    std::printf("\n");
}

// What the phases of a run share: the peers on the line, the library, and
// what the simulator's inputs must read.
struct Bench {
    Options options;
    SimProcess sim;
    SimProcess scriptSim;  // the sleeping script's own simulator, set up alike
    Ser2netProcess server;
    std::string port;
    int scriptLine = -1;
    Library lib;
    long rssBeforeLoad = 0;
    double expectedVolts = 0;
    int analogReplyBytes = 0;
    int binaryReplyBytes = 0;
};

// The hook must see this program's allocations before it is trusted with the
// library's (through volatile pointers, which the compiler cannot prove unused
// and drop).
void CheckAllocationHook() {
    uint64_t before = AllocationsSoFar();
    void* volatile probe = ::operator new(16);
    ::operator delete(probe);
    void* volatile block = std::malloc(16);
    std::free(block);
    if (AllocationsSoFar() - before != 2) Fail("the allocation hook does not see allocations");
}

// The simulator (behind ser2net when asked), the port map pointing at it, and
// the sleeping script's line.
void StartPeers(Bench& b) {
    std::string error;
    // --exit-on-eof: the simulator goes with the benchmark, however the benchmark ends
    std::vector<std::string> simOptions{"--pace", "9600", "--value", "0=" + std::to_string(ANALOG_READING),
                                        "--bit", "0=" + std::to_string(BINARY_READING), "--exit-on-eof"};
    if (!StartSimulator(b.options.simulator, simOptions, b.sim, error)) Fail(error);
    b.port = b.sim.pty;
    if (!b.options.ser2net.empty()) {
        if (!StartSer2net(b.sim.pty, b.options.ser2net, b.server, error)) {
            StopSimulator(b.sim);
            Fail(error);
        }
        b.port = b.server.url;
    }
    setenv("ACQDRV_COM1", b.port.c_str(), 1);
    setenv("ACQDRV_COM2", b.port.c_str(), 1);
    if (!StartSimulator(b.options.simulator, simOptions, b.scriptSim, error)) Fail(error);
    b.scriptLine = OpenScriptLine(b.scriptSim.pty, error);
    if (b.scriptLine < 0) Fail(error);
}

void StopPeers(Bench& b) {
    StopSer2net(b.server);
    StopSimulator(b.sim);
    close(b.scriptLine);
    StopSimulator(b.scriptSim);
}

// Loads the library and calls each function once: what the library and the
// C library set up once (the time zone, the first port reads) is not counted
// per call. Prints the run's heading.
void LoadAndWarmUp(Bench& b) {
    b.rssBeforeLoad = ResidentKiB();
    uint64_t allocationsBeforeLoad = AllocationsSoFar();
    b.lib = Load(b.options.library);
    uint64_t loadAllocations = AllocationsSoFar() - allocationsBeforeLoad;

    b.expectedVolts = static_cast<double>(static_cast<acqdrv::Extended>(ANALOG_READING) * 5 / 255);
    const Library& lib = b.lib;
    uint64_t allocationsBeforeWarmUp = AllocationsSoFar();
    if (!SameDouble(lib.ead(0), b.expectedVolts)) Fail("EAD(0) did not read the simulator's input 0");
    b.analogReplyBytes = static_cast<int>(std::strlen(lib.nea(0)));
    if (lib.ea(0) != ANALOG_READING) Fail("EA(0) did not read the simulator's input 0");
    if (lib.eb(0) != BINARY_READING) Fail("EB(0) did not read the simulator's binary input 0");
    b.binaryReplyBytes = static_cast<int>(std::strlen(lib.neb(0))) - BINARY_NAME_BEFORE_REPLY;
    if (lib.sa(0, 100) != 100 || lib.sb(0, 1) != 1) Fail("SA or SB refused a valid output");
    lib.sb(0, 0);
    uint64_t warmUpAllocations = AllocationsSoFar() - allocationsBeforeWarmUp;

    std::printf("acqdrv_bench (%s run): %s\n", b.options.mode, b.options.library.c_str());
    std::printf("  simulator %s --pace 9600 on %s; inputs read %d and %d; replies of %d and %d bytes\n",
                b.options.simulator.c_str(), b.sim.pty.c_str(), ANALOG_READING, BINARY_READING, b.analogReplyBytes,
                b.binaryReplyBytes);
    if (b.server.pid > 0)
        std::printf("  port %s: ser2net on loopback bridging that pty (chardelay off)\n", b.port.c_str());
    std::printf("  %ld CPUs; heap allocations at load %llu, in the first call of each function %llu\n\n",
                sysconf(_SC_NPROCESSORS_ONLN), static_cast<unsigned long long>(loadAllocations),
                static_cast<unsigned long long>(warmUpAllocations));
    std::fflush(stdout);
}

enum class Reading { Volts, Raw, Binary };

struct ReadingCall {
    const char* name;
    Reading kind;
    ReadingShape shape;
    std::string command;  // what the sleeping script sends for the same reading
    std::string reply;    // and the reply it must get
};

std::vector<ReadingCall> ReadingCalls(const Bench& b) {
    const std::string analogReply = std::to_string(ANALOG_READING) + "\r";
    const std::string binaryReply = std::to_string(BINARY_READING) + "\r";
    return {
        {"EAD", Reading::Volts, {false, ANALOG_COMMAND_BYTES, b.analogReplyBytes}, "XEA 0\r", analogReply},
        {"EA", Reading::Raw, {true, ANALOG_COMMAND_BYTES, b.analogReplyBytes}, "XEA 0\r", analogReply},
        {"EB", Reading::Binary, {false, BINARY_COMMAND_BYTES, b.binaryReplyBytes}, "XEBIT 0\r", binaryReply},
    };
}

// One reading function at a time, then the same readings made by the
// sleeping script.
Summary MeasureReading(const Bench& b, const ReadingCall& rc) {
    const Library& lib = b.lib;
    const int readings = b.options.readings;
    std::vector<Sample> samples(static_cast<std::size_t>(readings));
    int wrong = 0;
    for (int i = 0; i < readings; ++i) {
        bool ok = true;
        Timed t{};
        switch (rc.kind) {
            case Reading::Volts: t = TimeCall([&] { ok = SameDouble(lib.ead(0), b.expectedVolts); }); break;
            case Reading::Raw: t = TimeCall([&] { ok = lib.ea(0) == ANALOG_READING; }); break;
            case Reading::Binary: t = TimeCall([&] { ok = lib.eb(0) == BINARY_READING; }); break;
        }
        if (!ok) ++wrong;
        samples[static_cast<std::size_t>(i)] = WithFloor(t, rc.shape);
    }
    Summary summary = Summarize(rc.name, samples, wrong, true);

    int64_t scriptCpu = 0, scriptWall = 0, scriptWakeups = 0;
    std::vector<double> scriptOver(static_cast<std::size_t>(readings));
    const int64_t scriptFloor = ScriptFloorNs(rc.shape);
    for (int i = 0; i < readings; ++i) {
        std::string reply;
        Timed t = TimeCall([&] { reply = ScriptReading(b.scriptLine, rc.command, rc.shape.secondPause); });
        if (reply != rc.reply) ++summary.wrongResults;
        scriptCpu += t.cpuNs;
        scriptWall += t.endNs - t.startNs;
        scriptWakeups += t.wakeups;
        scriptOver[static_cast<std::size_t>(i)] = static_cast<double>(t.endNs - t.startNs - scriptFloor);
    }
    summary.scriptOverP50Ms = Ms(Quantile(scriptOver, 0.5));
    summary.scriptShare = scriptWall > 0 ? static_cast<double>(scriptCpu) / static_cast<double>(scriptWall) : 0;
    summary.scriptWakeupsPerCall = static_cast<double>(scriptWakeups) / readings;
    return summary;
}

// Outputs: no pause and no reply; the command is queued, not awaited.
Summary MeasureOutput(const Bench& b, const char* name) {
    const Library& lib = b.lib;
    std::vector<Sample> samples(static_cast<std::size_t>(b.options.writes));
    int wrong = 0;
    bool analog = name[1] == 'A';
    for (int i = 0; i < b.options.writes; ++i) {
        auto value = static_cast<int16_t>(analog ? 1 + i % 254 : i % 2);
        bool ok = true;
        Timed t = TimeCall([&] { ok = (analog ? lib.sa(0, value) : lib.sb(0, value)) == value; });
        if (!ok) ++wrong;
        samples[static_cast<std::size_t>(i)] = {t.endNs - t.startNs, 0, 0, t.cpuNs, t.allocations, t.wakeups};
    }
    return Summarize(name, samples, wrong, false);
}

void PrintPerCall(const std::vector<Summary>& summaries) {
    std::printf("Per call (wall and floor in ms; floor = the pauses to the clock's next hundredth that ends\n"
                "them, by the library's own arithmetic, + reply bytes at 9600 baud; SA and SB only queue bytes)\n");
    std::printf("  call  calls  floor p50  wall p50  wall p95  over p50  over p95  wall/floor |"
                "  cpu/wall  wakeups  spin/wall  ratio | allocs/call  wrong\n");
    for (const Summary& s : summaries) {
        if (s.waits) {
            std::printf("  %-4s %6d  %9.2f %9.2f %9.2f %9.3f %9.3f  %10.4f | %8.3f%% %8.1f %9.1f%% %6.4f | %11.2f  %5d\n",
                        s.name, s.calls, s.floorP50Ms, s.wallP50Ms, s.wallP95Ms, s.overP50Ms, s.overP95Ms,
                        s.wallP50Ms / s.floorP50Ms, 100 * s.cpuShare, s.wakeupsPerCall, 100 * s.spinShare,
                        s.cpuShare / s.spinShare, s.allocationsPerCall, s.wrongResults);
        } else {
            std::printf("  %-4s %6d  %9.2f %9.4f %9.4f %9.4f %9.4f  %10s | %9s %8.1f %10s %6s | %11.2f  %5d\n", s.name,
                        s.calls, 0.0, s.wallP50Ms, s.wallP95Ms, s.overP50Ms, s.overP95Ms, "-", "(no wait)",
                        s.wakeupsPerCall, "-", "-", s.allocationsPerCall, s.wrongResults);
        }
    }
    std::printf("  On a real 9600-baud line the command and the first reply byte add their time to both wall\n"
                "  and floor; floor p50 there: ");
    for (const Summary& s : summaries)
        if (s.waits) std::printf("%s %.2f  ", s.name, s.wireFloorP50Ms);
    std::printf("\n\n");
}

void PrintSideBySide(const std::vector<Summary>& summaries) {
    std::printf("Side by side: CPU share of wall time and wake-ups (context switches of the calling thread)\n"
                "per reading, for acqdrv, a script that sleeps its pauses (one nanosleep each) and polls\n"
                "for each reply byte on its own simulator, and a loop that spins on the clock as long as\n"
                "the reading takes; over p50: the median ms above each one's own floor (the script's\n"
                "pauses last exactly 0.1 s and 0.2 s, not to a hundredth)\n");
    std::printf("  call  |  acqdrv cpu  wakeups  over p50  |  sleeping script cpu  wakeups  over p50  |  clock spin cpu\n");
    for (const Summary& s : summaries) {
        if (!s.waits) continue;
        std::printf("  %-4s  |  %9.3f%%  %7.1f  %8.3f  |  %18.3f%%  %7.1f  %8.3f  |  %13.1f%%\n", s.name,
                    100 * s.cpuShare, s.wakeupsPerCall, s.overP50Ms, 100 * s.scriptShare, s.scriptWakeupsPerCall,
                    s.scriptOverP50Ms, 100 * s.spinShare);
    }
    std::printf("\n");
    std::fflush(stdout);
}

struct LongRuns {
    std::vector<Block> callBlocks;
    std::vector<Block> readingBlocks;
    int perBlock = 0;
    int readingsPerBlock = 0;
    uint64_t callAllocations = 0;
    uint64_t readingAllocations = 0;
    int wrong = 0;
};

// The calls that never wait, round robin.
void RunNonWaitingCalls(const Bench& b, LongRuns& runs) {
    const Library& lib = b.lib;
    runs.callBlocks.assign(BLOCKS, Block{});
    runs.perBlock = std::max(1, b.options.steadyCalls / BLOCKS);
    volatile uintptr_t sink = 0;
    const double volts = 2.5;
    for (int block = 0; block < BLOCKS; ++block) {
        uint64_t a0 = AllocationsSoFar();
        int64_t t0 = RealtimeNs();
        for (int i = 0; i < runs.perBlock; ++i) {
            auto v = static_cast<int16_t>(1 + i % 254);
            auto line = static_cast<int16_t>(i % 6);
            auto input = static_cast<int16_t>(i % 8);
            auto state = static_cast<int16_t>(i / 16 % 2);
            switch (i % 16) {
                case 0: sink = sink + static_cast<uintptr_t>(lib.sa(0, v)); break;
                case 1: sink = sink + static_cast<uintptr_t>(lib.sad(0, volts)); break;
                case 2: sink = sink + reinterpret_cast<uintptr_t>(lib.psad(0, &volts)); break;
                case 3: sink = sink + static_cast<uintptr_t>(lib.sb(line, state)); break;
                case 4: sink = sink + static_cast<uintptr_t>(lib.rsa(0)); break;
                case 5: sink = sink + static_cast<uintptr_t>(lib.rsad(0) > 0); break;
                case 6: sink = sink + static_cast<uintptr_t>(lib.rsb(line)); break;
                case 7: sink = sink + reinterpret_cast<uintptr_t>(lib.nea(0)); break;
                case 8: sink = sink + reinterpret_cast<uintptr_t>(lib.nead(input)); break;
                case 9: sink = sink + reinterpret_cast<uintptr_t>(lib.nsa(0)); break;
                case 10: sink = sink + reinterpret_cast<uintptr_t>(lib.nsad(0)); break;
                case 11: sink = sink + reinterpret_cast<uintptr_t>(lib.neb(line)); break;
                case 12: sink = sink + reinterpret_cast<uintptr_t>(lib.nsb(line)); break;
                case 13: sink = sink + reinterpret_cast<uintptr_t>(lib.detail()); break;
                case 14: sink = sink + reinterpret_cast<uintptr_t>(lib.titre()); break;
                default: sink = sink + reinterpret_cast<uintptr_t>(lib.directory(0)); break;
            }
        }
        int64_t t1 = RealtimeNs();
        uint64_t a1 = AllocationsSoFar();
        runs.callAllocations += a1 - a0;
        runs.callBlocks[static_cast<std::size_t>(block)] = {static_cast<double>(t1 - t0) / runs.perBlock,
                                                            ResidentKiB(), a1 - a0};
    }
    (void)sink;
}

// Readings, EAD and EB in turn.
void RunReadings(const Bench& b, const std::vector<ReadingCall>& calls, LongRuns& runs) {
    const Library& lib = b.lib;
    runs.readingBlocks.assign(BLOCKS, Block{});
    runs.readingsPerBlock = std::max(1, b.options.steadyReadings / BLOCKS);
    std::vector<double> over(static_cast<std::size_t>(runs.readingsPerBlock));
    for (int block = 0; block < BLOCKS; ++block) {
        uint64_t allocations = 0;
        for (int i = 0; i < runs.readingsPerBlock; ++i) {
            bool ok = true;
            bool analog = (block * runs.readingsPerBlock + i) % 2 == 0;
            Timed t = analog ? TimeCall([&] { ok = SameDouble(lib.ead(0), b.expectedVolts); })
                             : TimeCall([&] { ok = lib.eb(0) == BINARY_READING; });
            if (!ok) ++runs.wrong;
            Sample s = analog ? WithFloor(t, calls[0].shape) : WithFloor(t, calls[2].shape);
            over[static_cast<std::size_t>(i)] = Ms(static_cast<double>(s.wallNs - s.floorNs));
            allocations += s.allocations;
        }
        runs.readingAllocations += allocations;
        runs.readingBlocks[static_cast<std::size_t>(block)] = {Quantile(over, 0.5), ResidentKiB(), allocations};
    }
}

void PrintLongRuns(const LongRuns& runs) {
    std::printf("Long runs, in %d blocks\n", BLOCKS);
    std::printf("  %d non-waiting calls (SA SAD PSAD SB RSA RSAD RSB NEA NEAD NSA NSAD NEB NSB DETAIL TITRE\n"
                "  DLLFUNCTIONDIRECTORY in turn), %d allocations\n",
                runs.perBlock * BLOCKS, static_cast<int>(runs.callAllocations));
    PrintBlocks("ns per call", runs.callBlocks, "", 0);
    PrintRss(runs.callBlocks);
    std::printf("  %d readings (EAD and EB in turn), %d allocations, %d wrong results\n", runs.readingsPerBlock * BLOCKS,
                static_cast<int>(runs.readingAllocations), runs.wrong);
    PrintBlocks("over floor p50", runs.readingBlocks, "ms", 3);
    PrintRss(runs.readingBlocks);
    std::printf("\n");
}

// Prints each target with its verdict; returns the number of wrong results
// and sets allMet.
int PrintTargets(const std::vector<Summary>& summaries, const LongRuns& runs, long rssBeforeLoad, bool& allMet) {
    double worstOver = 0, worstCpu = 0, worstAllocations = 0, worstWakeups = 0;
    int wrong = runs.wrong;
    for (const Summary& s : summaries) {
        worstOver = std::max(worstOver, s.overP50Ms);
        if (s.waits) worstCpu = std::max(worstCpu, s.cpuShare);
        if (s.waits) worstWakeups = std::max(worstWakeups, s.wakeupsPerCall);
        worstAllocations = std::max(worstAllocations, s.allocationsPerCall);
        wrong += s.wrongResults;
    }
    const Block& firstCalls = runs.callBlocks.front();
    const Block& lastCalls = runs.callBlocks.back();
    const Block& firstReadings = runs.readingBlocks.front();
    const Block& lastReadings = runs.readingBlocks.back();
    bool callsFlat = lastCalls.perCall <= std::max(firstCalls.perCall * (1 + FLAT_TIME_SHARE), firstCalls.perCall + FLAT_TIME_SLACK_NS);
    bool readingsFlat = lastReadings.perCall <= firstReadings.perCall + FLAT_READING_SLACK_MS;
    // the first block is the reference: pages touched once are not growth
    bool rssFlat = lastCalls.rssKiB - firstCalls.rssKiB <= FLAT_RSS_SLACK_KIB &&
                   lastReadings.rssKiB - firstReadings.rssKiB <= FLAT_RSS_SLACK_KIB;

    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    bool overMet = worstOver <= MAX_OVERHEAD_MS;
    bool cpuMet = worstCpu <= MAX_CPU_SHARE;
    bool wakeupsMet = worstWakeups <= MAX_WAKEUPS_PER_READING;
    uint64_t steadyAllocations = runs.callAllocations + runs.readingAllocations;
    bool allocationsMet = worstAllocations == 0 && steadyAllocations == 0;
    bool flatMet = callsFlat && readingsFlat && rssFlat;
    std::printf("Targets\n");
    std::printf("  overhead above the floor, p50, <= %.1f ms:   %-6s (worst %.3f ms)\n", MAX_OVERHEAD_MS, verdict(overMet), worstOver);
    std::printf("  CPU share of wall time in a reading <= %.1f%%: %-6s (worst %.3f%%)\n", 100 * MAX_CPU_SHARE, verdict(cpuMet), 100 * worstCpu);
    std::printf("  wake-ups per reading <= %.0f:                %-6s (worst %.1f)\n", MAX_WAKEUPS_PER_READING, verdict(wakeupsMet), worstWakeups);
    std::printf("  heap allocations per call = 0:             %-6s (worst %.2f per call; %llu in the long runs)\n",
                verdict(allocationsMet), worstAllocations, static_cast<unsigned long long>(steadyAllocations));
    std::printf("  flat time and memory:                      %-6s (ns/call %.0f -> %.0f, reading overhead %.3f -> %.3f ms,\n"
                "                                                     resident %+ld KiB and %+ld KiB)\n",
                verdict(flatMet), firstCalls.perCall, lastCalls.perCall, firstReadings.perCall, lastReadings.perCall,
                lastCalls.rssKiB - firstCalls.rssKiB, lastReadings.rssKiB - firstReadings.rssKiB);
    if (wrong != 0) std::printf("  %d calls returned something other than the simulated reading\n", wrong);
    std::printf("  resident memory before load %ld KiB\n", rssBeforeLoad);
    allMet = overMet && cpuMet && wakeupsMet && allocationsMet && flatMet;
    return wrong;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    Bench b;
    b.options = ParseOptions(argc, argv);
    // the simulator's control pipe must not end the benchmark if it goes first
    signal(SIGPIPE, SIG_IGN);
    CheckAllocationHook();
    StartPeers(b);
    LoadAndWarmUp(b);

    const std::vector<ReadingCall> calls = ReadingCalls(b);
    std::vector<Summary> summaries;
    for (const ReadingCall& rc : calls) summaries.push_back(MeasureReading(b, rc));
    for (const char* name : {"SA", "SB"}) summaries.push_back(MeasureOutput(b, name));
    // the baseline: the same waits spent spinning on the clock
    for (Summary& s : summaries) {
        if (s.waits) s.spinShare = SpinShare(static_cast<int64_t>(s.wallP50Ms * 1e6), BASELINE_SPINS);
    }
    PrintPerCall(summaries);
    PrintSideBySide(summaries);

    LongRuns runs;
    RunNonWaitingCalls(b, runs);
    RunReadings(b, calls, runs);
    PrintLongRuns(runs);
    bool allMet = false;
    const int wrong = PrintTargets(summaries, runs, b.rssBeforeLoad, allMet);

    dlclose(b.lib.handle);
    StopPeers(b);
    if (wrong != 0) return 2;
    if (b.options.check && !allMet) return 1;
    return 0;
}
