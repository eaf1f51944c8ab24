// demo: a short tour of every function of the library, on the simulated
// device (started on a pseudo-terminal, or on loopback TCP where there is
// none) or on a real one named with --port.
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>

#include "commands.h"
#include "cp1252.h"
#include "errors.h"
#include "format.h"
#include "os.h"
#include "simulator.h"

namespace acq {

namespace {

using Clock = std::chrono::steady_clock;

// The simulated inputs move at different paces, so that every column of the
// table changes from pass to pass; input 1 is left to the loopback.
const std::vector<std::string> SIMULATOR_OPTIONS = {
    "--signal", "0=sine:128:110:8",  "--signal", "2=ramp:0:255:9",    "--signal", "3=noise:128:60",
    "--signal", "4=sine:128:120:5",  "--signal", "5=ramp:20:235:7",   "--signal", "6=sine:160:90:4",
    "--signal", "7=sine:100:90:11",  "--seed",   "7",                 "--loopback",
};

// Decimals and widths of the input columns: one count of each range shows.
constexpr int COLUMN_DECIMALS[ANALOG_INPUTS] = {3, 3, 3, 3, 4, 4, 3, 3};
// Shared by the heading and the rows of the readings table, which keeps them in line.
constexpr std::size_t COLUMN_WIDTH = 7;

// Carries a Ctrl-C out of any depth of the tour to RunDemo. It is a type of its own so that an
// interruption is not mistaken for a Failure.
struct StopTour {};

// The analog output of each pass: 0.5 V, 1.5 V, ... 4.5 V, then again.
double PassVolts(int pass) { return 0.5 + std::fmod(1.0 * pass, 5.0); }

// Called between library calls, so a Ctrl-C takes effect once the call under way has returned and
// no exchange with the device is cut in two.
void Stop() {
    if (StopRequested()) throw StopTour{};
}

std::string Utf8(const std::string& bytes) { return Cp1252ToUtf8(bytes); }

std::string Quoted(const std::string& bytes) { return "\"" + Cp1252ToDisplay(bytes) + "\""; }

// One character a line, in channel order, with a failed reading as '?': {1, 0, -1} gives "10?".
// Other values must be single digits.
std::string BitsText(const std::vector<int>& bits) {
    std::string out;
    for (int b : bits) out += b < 0 ? '?' : static_cast<char>('0' + b);
    return out;
}

std::string Seconds(Clock::time_point from) {
    return FixedReal(std::chrono::duration<double>(Clock::now() - from).count(), 1) + " s";
}

// Walks through the library in a fixed order and prints as it goes. It owns neither the session,
// the library nor the simulator, so all three must outlive it. After an interruption the caller
// must still call Reset, because the exception skips the one in Run.
class Tour {
public:
    Tour(Session& session, Simulator* simulator, int passes, std::string simulatorProgram)
        : session_(session),
          library_(session.Library(true)),
          simulator_(simulator),
          passes_(passes),
          simulatorProgram_(std::move(simulatorProgram)) {}

    void Run() {
        start_ = Clock::now();
        Identity();
        Names();
        // One reading of input 0 goes through the session's own check before the table begins.
        session_.CheckFirstReading(ReadVolts(library_, 0));
        Readings();
        OtherForms();
        Refusals();
        // Faults are ordered from the simulator by command, which a real device has no part in.
        if (simulator_ != nullptr) Faults();
        // Closes the port, so everything that talks to the device comes before it; what follows
        // only prints.
        Reset();
        std::cout << "\nTour done in " << Seconds(start_) << ".\n";
        NextSteps();
    }

    // Leaves the device's outputs at zero, as the tour found a fresh one.
    void Reset() {
        // The outputs are zeroed before WEP closes the port they are reached through. There is no
        // Stop() in here: after a Ctrl-C the request may still stand, and a throw would leave
        // outputs on.
        library_.Call("SAD", {0, 0.0});
        for (int b = 0; b < BINARY_LINES; ++b) library_.Call("SB", {double(b), 0});
        std::cout << "\nOutputs back to 0 (SAD(0, 0), SB(0..5, 0)); WEP(0) = " << library_.Wep(0)
                  << ": the library has closed " << session_.PortLabel() << ".\n";
    }

private:
    void Identity() {
        const PortTarget& target = session_.Target();
        std::cout << "Library   " << library_.Path() << " (" << target.module << ", " << library_.FoundBy() << ")\n"
                  << "Port      COM" << target.com << " -> " << target.device << " (" << target.variable << ")\n"
                  << "TITRE     " << Utf8(library_.Title()) << "\n"
                  << "DETAIL    " << Utf8(library_.Description()) << "\n\n";
        const auto& rows = library_.Directory();
        std::cout << "DLLFUNCTIONDIRECTORY: " << rows.size()
                  << " functions, each bound from its signature text (PEAD, PSAD and WEP by name)\n";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // A row whose text did not parse is shown as the library gave it.
            std::string shown = rows[i].signature ? DescribeSignature(*rows[i].signature) : rows[i].text;
            // Three entries a line, the last one unpadded. With 17 rows the final line holds
            // entries 15 and 16, and the second test ends it although 16 % 3 is 1.
            bool lineEnds = i % 3 == 2 || i + 1 == rows.size();
            std::cout << (i % 3 == 0 ? "  " : "") << (lineEnds ? shown + "\n" : PadRight(shown, 26));
        }
    }

    void Names() {
        // The copies made at load, not fresh calls: a binary input's name carries the last reply
        // once that input has been read.
        const ChannelNames& names = library_.Names();
        std::cout << "\nNames\n  NEAD  ";
        for (int c = 0; c < ANALOG_INPUTS; ++c) std::cout << (c > 0 ? " | " : "") << Utf8(names.analogInputs[c]);
        std::cout << "\n  NSA   " << Utf8(names.analogOutputRaw) << "      NSAD  " << Utf8(names.analogOutputVolts)
                  << "\n  NEB   ";
        for (int c = 0; c < BINARY_LINES; ++c) std::cout << (c > 0 ? " | " : "") << Utf8(names.binaryInputs[c]);
        std::cout << "\n  NSB   ";
        for (int c = 0; c < BINARY_LINES; ++c) std::cout << (c > 0 ? " | " : "") << Utf8(names.binaryOutputs[c]);
        std::cout << "\n";
    }

    void Readings() {
        std::cout << "\nReadings, " << Counted(passes_, "pass", "passes")
                  << (passes_ == 1 ? ": SAD sets the analog output and SB lights binary output 0;\n"
                                   : ": each pass SAD steps the analog output and SB lights the next binary\n")
                  << "output; RSAD, RSA and RSB read back the library's record; EAD reads the eight\n"
                     "inputs in volts (in0-in3 0-5 V, in4 in5 0-0.1 V, in6 0-1 V, in7 0-2 V) and EB\n"
                     "the six binary inputs."
                  << (simulator_ != nullptr ? " Simulated: in1 is the output looped back, and each\n"
                                              "binary input follows its binary output.\n"
                                            : "\n");
        std::cout << "pass     t";
        for (int c = 0; c < ANALOG_INPUTS; ++c) std::cout << PadLeft("in" + std::to_string(c), COLUMN_WIDTH);
        std::cout << " | RSAD  RSA |    RSB  EB in\n";
        for (int pass = 0; pass < passes_; ++pass) {
            Stop();
            double volts = PassVolts(pass);
            // Set before the inputs are read, so that a looped-back input 1 shows this pass's
            // voltage and not that of the pass before.
            library_.Call("SAD", {0, volts});
            std::vector<int> lit(BINARY_LINES, 0);
            for (int b = 0; b < BINARY_LINES; ++b) {
                // Exactly one output is on in each pass: the eighth pass has index 7, and 7 % 6
                // lights output 1. All six are written every time, which also turns off the one
                // lit before.
                lit[b] = b == pass % BINARY_LINES ? 1 : 0;
                library_.Call("SB", {double(b), double(lit[b])});
            }
            // The row is gathered in a string and printed whole at the end, so an interruption
            // partway leaves no half row in the table.
            std::string row = PadLeft(std::to_string(pass + 1), 4) + PadLeft(FixedReal(Elapsed(), 1), 6);
            for (int c = 0; c < ANALOG_INPUTS; ++c) {
                // Asked before each input rather than once a pass, because a pass makes many calls
                // and Ctrl-C would otherwise seem to do nothing for a while.
                Stop();
                row += PadLeft(ShowReading(ReadVolts(library_, c), COLUMN_DECIMALS[c]), COLUMN_WIDTH);
            }
            std::vector<int> recorded, inputs;
            for (int b = 0; b < BINARY_LINES; ++b) {
                Stop();
                recorded.push_back(static_cast<int>(library_.Number("RSB", {double(b)})));
                Reading reading = ReadBinary(library_, b);
                // -1 marks a failed reading, which BitsText shows as '?'; a 0 would look like a
                // real low input.
                inputs.push_back(reading.Ok() ? static_cast<int>(reading.value) : -1);
            }
            row += " | " + PadLeft(FixedReal(library_.Number("RSAD", {0}), 2), 5) +
                   PadLeft(ShortestReal(library_.Number("RSA", {0})), 5) + " | " + BitsText(recorded) + "  " +
                   BitsText(inputs);
            std::cout << row << "\n" << std::flush;
        }
    }

    void OtherForms() {
        Stop();
        std::cout << "\nOther forms\n";
        std::cout << "  EA(0)   = " << ShowReading(ReadCounts(library_, 0), 0)
                  << " counts (raw reading, after its own 0.2 s pause)\n";
        Stop();
        // The pointer is read at once, before any other call into the library.
        double* p = library_.Pead(2);
        std::cout << "  PEAD(2) -> " << p << ", *p = " << FixedReal(*p, 4) << " V (EAD's result, by address)\n";
        std::cout << "  NEA(0)  = " << Quoted(library_.Text("NEA", {0})) << " (the raw text of the last reply)\n";
        // PSAD takes the voltage by address, so it needs a variable. RunDemo announces 3.3 V as
        // the least upper limit of the analog output: a higher value here, or a larger count for
        // SA below, needs that figure changed too.
        double wanted = 3.3;
        double* q = library_.Psad(0, &wanted);
        std::cout << "  PSAD(0, &3.3) -> *p = " << ShortestReal(*q) << "; RSA(0) = " << library_.Number("RSA", {0})
                  << ", RSAD(0) = " << FixedReal(library_.Number("RSAD", {0}), 4) << " V\n";
        double sent = library_.Number("SA", {0, 100});
        std::cout << "  SA(0, 100) = " << sent << "; RSA(0) = " << library_.Number("RSA", {0}) << ", RSAD(0) = "
                  << FixedReal(library_.Number("RSAD", {0}), 4) << " V";
        Stop();
        // Input 1 is known to follow the output only on the simulator, which is started with
        // --loopback; on a real device it may be wired to anything.
        if (simulator_ != nullptr) {
            std::cout << "; EAD(1) = " << ShowReading(ReadVolts(library_, 1), 4) << " V looped back";
        }
        std::cout << "\n";
        Stop();
        // The input is read before its name is asked for, because the name printed beside it is
        // meant to show this very reply.
        Reading bit = ReadBinary(library_, 2);
        std::cout << "  EB(2)   = " << ShowReading(bit, 0) << "; NEB(2) now = " << Quoted(library_.Text("NEB", {2}))
                  << " (a binary input's name carries the last reply)\n";
    }

    // Each call is out of range on purpose: inputs run from 0 to 7, binary outputs from 0 to 5,
    // and the one analog output is 0. The refusals come back as values, so nothing is thrown and
    // the tour goes on.
    void Refusals() {
        Stop();
        std::cout << "\nRefusals (-777, or an empty name)\n";
        std::cout << "  EAD(8)       = " << ShortestReal(library_.Number("EAD", {8})) << " (no input 8; "
                  << StatusWord(ReadingFromVolts(8, -777.0).status) << ")\n";
        std::cout << "  SAD(0, 6.0)  = " << ShortestReal(library_.Number("SAD", {0, 6.0})) << " (above 5 V, nothing sent)\n";
        std::cout << "  SB(6, 1)     = " << library_.Number("SB", {6, 1}) << " (no binary output 6)\n";
        std::cout << "  RSA(1)       = " << library_.Number("RSA", {1}) << " (the only output is 0)\n";
        std::cout << "  NEAD(9)      = " << Quoted(library_.Text("NEAD", {9})) << "\n";
    }

    void Faults() {
        std::cout << "\nFaults (the simulator misbehaves on purpose)\n";
        Fault("silent", "the device is silent");
        Fault("garbage", "the device answers \"ab?c\"");
        // Must stay last: it ends the faults, so that Reset talks to a device that answers.
        Fault("none", "the device is back");
    }

    void Fault(const std::string& mode, const std::string& what) {
        Stop();
        simulator_->Command("fault " + mode);
        // Started after the command, so the time shown is that of the reading, including any wait
        // for a silent device, and not that of switching the fault.
        auto before = Clock::now();
        // The plain number is fetched, not a Reading, because the line shows both what the library
        // returned and how acq judges it. The reply text is passed along for that judgement.
        double volts = library_.Number("EAD", {0});
        Reading reading = ReadingFromVolts(0, volts, library_.Text("NEA", {0}));
        std::cout << "  " << PadRight(what + ":", 30) << "EAD(0) = " << FixedReal(volts, 4) << " V -> "
                  << (reading.Ok() ? "a reading" : StatusWord(reading.status)) << " (" << Seconds(before)
                  << "); NEA(0) = " << Quoted(library_.Text("NEA", {0})) << "\n";
    }

    // Counts from start_, which Run sets first; before that it has no meaning.
    double Elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    // What a user would try next, with the port of this run.
    void NextSteps() {
        // the commands as they run here, whether or not acq is on PATH
        const std::string acq = os::JoinPath(ProgramDirectory(), "acq");
        // The advice depends on how this run was connected: a simulator on TCP, a simulator on a
        // pseudo-terminal, or a real device. Only the last can be given the very port of this run,
        // because a simulated one ends with the tour.
        std::cout << "\nNext steps\n";
        if (simulator_ != nullptr && simulator_->Line() == SimulatorLine::Tcp) {
            std::cout << "  The simulated device is gone with the tour. To keep one running, start it in the\n"
                         "  background on a TCP port (0.0.0.0 in place of 127.0.0.1 shares it with a class)\n"
                         "  and give its URL to acq:\n"
                      << "    " << InBackground(simulatorProgram_, "--listen 127.0.0.1:4000 --signal 0=sine:128:100:10 --loopback") << "\n"
                      << "    " << acq << " --port socket://127.0.0.1:4000 read\n"
                      << "    " << acq << " --port socket://127.0.0.1:4000 log 0 1 --interval 0.5 --count 20 --csv run.csv --plot run.svg\n"
                      << "  On the real interface: " << acq << " ports lists the serial ports, then\n"
                      << "    " << acq << " --port " << os::ExampleDevice() << " read\n";
        } else if (simulator_ != nullptr) {
            std::cout << "  The simulated device is gone with the tour. To keep one running, start it in the\n"
                         "  background (it prints its PTY line, e.g. PTY /dev/pts/5) and give that path to acq:\n"
                      << "    " << simulatorProgram_ << " --signal 0=sine:128:100:10 --loopback &\n"
                        << "    " << acq << " --port /dev/pts/N read\n"
                      << "    " << acq << " --port /dev/pts/N log 0 1 --interval 0.5 --count 20 --csv run.csv --plot run.svg\n"
                      << "  On the real interface: " << acq << " ports lists the serial ports, then\n"
                      << "    " << acq << " --port /dev/ttyUSB0 read\n";
        } else {
            // Comes from the session's settings, so it is still there although Reset has closed
            // the port.
            const std::string& port = session_.Target().device;
            std::cout << "  " << acq << " --port " << port << " read\n"
                      << "  " << acq << " --port " << port << " log 0 1 --interval 0.5 --count 20 --csv run.csv --plot run.svg\n"
                      << "  " << acq << " --port " << port << " set analog 2.5 bit 3 1 outputs\n";
        }
        std::cout << "  " << acq << " --help, and " << acq << " SUBCOMMAND --help, say the rest.\n";
    }

    Session& session_;
    const Deliverable& library_;
    // Null on a real device. It is also the test for what only the simulator can show: the
    // loopback, the faults and the advice on starting another one.
    Simulator* simulator_;
    int passes_;
    std::string simulatorProgram_;
    Clock::time_point start_;
};

}  // namespace

// Returns 0 after a whole tour and 130 after a Ctrl-C; errors leave as exceptions.
int RunDemo(const GlobalOptions& given, const DemoOptions& options) {
    // A copy, because the simulator's port is filled in below when the user named none.
    GlobalOptions global = given;
    // Declared before the session and the tour, so it is destroyed after them and the simulated
    // device is there for as long as they are.
    std::unique_ptr<Simulator> simulator;
    std::string simulatorProgram;
    std::cout << "acq demo: a tour of every function of the Orphy GTS driver\n";
    if (global.port.empty()) {
        std::string program = FindSimulator(options.simulator);
        if (program.empty()) {
            throw Failure(options.simulator.empty()
                              ? "the simulator orphysim was not found (next to acq, in the build tree or on PATH): "
                                "build it (cmake --build ... --target orphysim), give it with --simulator PATH, "
                                "or name a real device with --port DEVICE"
                              : "the simulator " + options.simulator + " does not exist or is not executable");
        }
        // TCP when asked for, and also wherever the system has no pseudo-terminals.
        const bool tcp = options.tcp || !PtysAvailable();
        simulator = std::make_unique<Simulator>(program, SIMULATOR_OPTIONS, tcp ? SimulatorLine::Tcp : SimulatorLine::Pty);
        global.port = simulator->Port();
        // From here on the simulated device is treated like one named with --port.
        global.portGiven = true;
        // Made absolute because NextSteps prints it in commands that may be run from another
        // directory.
        program = os::RealPath(program);
        simulatorProgram = program;
        std::cout << "Simulated Orphy GTS (" << program << ") on " << global.port << "\n";
    } else {
        // said before anything is driven: these are real outputs, wired to something
        double highest = 3.3;  // PSAD's value, and SA(0, 100) is below it
        // Looks at the passes that will really run: with 2 the table reaches 1.5 V and the limit
        // stays 3.3 V, with 5 or more it is 4.5 V.
        for (int pass = 0; pass < options.passes; ++pass) highest = std::max(highest, PassVolts(pass));
        // Each pass lights the next output, so 3 passes reach outputs 0 to 2, and more than six
        // passes only go round again.
        int lit = std::min(options.passes, BINARY_LINES);
        std::cout << "On the device at " << global.port << " the tour drives real outputs: the analog output up to "
                  << FixedReal(highest, 1) << " V, and binary output" << (lit == 1 ? " 0" : "s 0 to " + std::to_string(lit - 1))
                  << " one at a time; it leaves them all at 0 (0 V, every binary output off). Ctrl-C stops it\n"
                     "and still leaves them at 0.\n";
    }
    Session session(global);
    // Done before the tour drives any output. From here a Ctrl-C is a request that Stop() notices,
    // so the outputs can still be zeroed; ending the process at once would leave them on.
    CatchStopSignals();
    Tour tour(session, simulator.get(), options.passes, simulatorProgram);
    try {
        tour.Run();
    } catch (const StopTour&) {
        std::cout << "\nInterrupted.\n";
        tour.Reset();
        // The shell's usual status for a program ended by Ctrl-C: 128 plus 2, the number of
        // SIGINT.
        return 130;
    }
    return 0;
}

}  // namespace acq
