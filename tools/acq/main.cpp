// acq: a command-line host for the Orphy GTS driver library. It loads a
// deliverable as a measurement program does and reads, drives, logs and
// demonstrates the interface.
#include <CLI/CLI.hpp>

#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>

#include "commands.h"
#include "errors.h"

namespace {

using namespace acq;

std::string Bound(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// A number within [low, high]; the message names what is out of range.
// shown replaces the range in the help and the messages.
CLI::Validator Within(double low, double high, const std::string& what, const std::string& unit = "",
                      const std::string& shown = "") {
    std::string range = shown.empty() ? Bound(low) + ".." + Bound(high) + unit : shown;
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double value = 0;
            std::size_t used = 0;
            try {
                value = std::stod(text, &used);
            } catch (const std::exception&) {
                return what + " \"" + text + "\" is not a number";
            }
            if (used != text.size()) return what + " \"" + text + "\" is not a number";
            if (!(value >= low && value <= high)) {
                return shown.empty() ? what + " " + text + " is outside " + range
                                     : what + " must be " + range + " (not " + text + ")";
            }
            return {};
        },
        range);
}

CLI::Validator Module() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::string upper = text;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (upper != "ACQDRV1" && upper != "ACQDRV2") {
                return "unknown module \"" + text + "\": ACQDRV1 (COM1) or ACQDRV2 (COM2)";
            }
            text = upper;
            return {};
        },
        "ACQDRV1|ACQDRV2");
}

const char* const FOOTER = R"(Examples:
  acq demo                                  tour on the built-in simulated device
  acq demo --port /dev/ttyUSB0              the same tour on the real interface
  acq --port /dev/ttyUSB0 read              all inputs in a table
  acq read 0 b2 --json --port /dev/ttyUSB0  analog input 0 and binary input 2
  acq set analog 2.5 bit 3 1 outputs        set, then show the library's record
  acq log 0,1 --interval 0.5 --duration 60 --csv run.csv --plot run.svg

Exit codes: 0 done, 1 library, port or device failure (or a failed reading
in read), 2 bad command line.)";

// The first word that is not an option of acq itself, when it names no
// subcommand: CLI11 would only say that a subcommand is required.
std::string UnknownSubcommand(int argc, char** argv, const CLI::App& app) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--module" || word == "--library" || word == "--port") {
            ++i;
            continue;
        }
        if (word.empty() || word[0] == '-') continue;
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->get_name() == word) return {};
        }
        return word;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Reads and drives an Orphy GTS laboratory interface through its driver library.", "acq"};
    app.footer(FOOTER);
    app.require_subcommand(1, 0);

    GlobalOptions global;
    auto* moduleOption = app.add_option("--module", global.module, "Deliverable to load: ACQDRV1 drives COM1, ACQDRV2 COM2")
                             ->type_name("MODULE")
                             ->check(Module())
                             ->capture_default_str();
    app.add_option("--library", global.library, "Load this library file instead of finding the module's")
        ->type_name("PATH");
    app.add_option("--port", global.port,
                   "Tty the module's COM port is mapped to (sets ACQDRV_COM1/ACQDRV_COM2 before the library loads), "
                   "e.g. /dev/ttyUSB0 or /dev/serial/by-id/...")
        ->type_name("DEVICE");

    auto* info = app.add_subcommand("info", "Title, description, function directory, port and device path");

    ReadOptions read;
    auto* readCommand = app.add_subcommand("read", "Read inputs once: volts with names and raw counts, binary states");
    readCommand->add_option("CHANNELS", read.words,
                            "Channels: 0..7 or a0..a7 (analog), b0..b5 (binary), ranges like 0-3, analog, binary, "
                            "all; default all")
        ->type_name("");
    bool csv = false, json = false;
    auto* csvFlag = readCommand->add_flag("--csv", csv, "CSV on standard output");
    readCommand->add_flag("--json", json, "JSON on standard output")->excludes(csvFlag);
    readCommand->add_flag("--counts,--raw", read.counts, "Analog inputs as raw counts through EA (0.3 s each)");

    SetOptions set;
    auto* setCommand = app.add_subcommand("set", "Set the analog output or a binary output");
    setCommand->require_subcommand(1, 0);
    auto* analog = setCommand->add_subcommand("analog", "Analog output 0: VOLTS (0..5, through SAD) or --raw N (SA)");
    double volts = 0;
    int raw = 0;
    auto* voltsOption = analog->add_option("VOLTS", volts, "Voltage, 0..5")->check(Within(0, 5, "voltage", " V"));
    auto* rawOption = analog->add_option("--raw", raw, "Raw value 0..255 through SA")->check(Within(0, 255, "raw value"));
    rawOption->excludes(voltsOption);
    auto* bit = setCommand->add_subcommand("bit", "Binary output N (0..5) to STATE (0 or 1), through SB");
    int bitNumber = 0, bitState = 0;
    bit->add_option("N", bitNumber, "Binary output, 0..5")->required()->check(Within(0, 5, "binary output"));
    bit->add_option("STATE", bitState, "0 or 1")->required()->check(Within(0, 1, "state"));

    auto* outputs = app.add_subcommand("outputs", "The outputs as the library recorded them (RSA, RSAD, RSB)");

    LogOptions log;
    auto* logCommand = app.add_subcommand("log", "Record channels every INTERVAL to CSV, optionally plotted to SVG");
    logCommand->add_option("CHANNELS", log.words, "Channels as for read; default the eight analog inputs")
        ->type_name("");
    logCommand->add_option("--interval", log.interval, "Seconds between rows")
        ->check(Within(0, 86400, "interval", "", "0 s or more"))
        ->capture_default_str();
    long count = 0;
    double duration = 0;
    auto* countOption = logCommand->add_option("--count", count, "Number of rows")->check(Within(1, 1e9, "count", "", "1 or more"));
    logCommand->add_option("--duration", duration, "Seconds to record")
        ->check(Within(1e-3, 1e7, "duration", "", "above 0 s"))
        ->excludes(countOption);
    logCommand->add_option("--csv", log.csv, "CSV file (- for standard output)")->type_name("FILE")->capture_default_str();
    logCommand->add_option("--plot", log.plot, "Also draw the channels against time into this SVG file")
        ->type_name("FILE.svg");

    DemoOptions demo;
    auto* demoCommand = app.add_subcommand("demo", "A tour of every function; on the simulator unless --port is given");
    demoCommand->add_option("--simulator", demo.simulator, "The orphysim program to start")->type_name("PATH");
    demoCommand->add_option("--passes", demo.passes, "Passes of readings")
        ->check(Within(1, 50, "passes"))
        ->capture_default_str();

    info->footer("Touches neither the port nor the device; shows whether the port could be taken.");
    readCommand->footer(
        "Examples:\n  acq read                  every input\n  acq read 0-3 b0 --csv     four analog inputs and one "
        "binary input as CSV\n  acq read 7 --counts       the raw count of input 7 through EA\n\n"
        "A reading that fails shows as \"no reply\" (no reply line within a second) or \"bad reply\"\n"
        "(a reply without a number), and read then exits with 1.");
    setCommand->footer(
        "Examples:\n  acq set analog 2.5            2.5 V through SAD (raw 128)\n"
        "  acq set analog --raw 100      raw value through SA\n  acq set bit 3 1               binary output 3 on\n"
        "  acq set analog 1 bit 0 1 outputs   several at once, then the library's record");
    outputs->footer(
        "The record lives in the library for as long as it is loaded, that is for one run of acq:\n"
        "put outputs after set on the same command line to see it.");
    logCommand->footer(
        "The CSV has a timestamp column (ISO 8601, local time) and one column per channel, named\n"
        "with the library's names; a failed reading leaves its cell empty. Without --count or\n"
        "--duration, log runs until Ctrl-C, which ends it cleanly with every row kept.\n\n"
        "Example:\n  acq log 0 1 b2 --interval 0.5 --duration 60 --csv run.csv --plot run.svg");
    demoCommand->footer(
        "Without --port the demo starts the simulator orphysim on a pseudo-terminal, with moving\n"
        "signals on the inputs and the outputs looped back, and maps the port to it.");

    for (CLI::App* sub : {info, readCommand, setCommand, analog, bit, outputs, logCommand, demoCommand}) {
        sub->fallthrough();
    }

    try {
        std::string unknown = UnknownSubcommand(argc, argv, app);
        if (!unknown.empty()) {
            std::cerr << "acq: unknown subcommand \"" << unknown
                      << "\": info, read, set, outputs, log or demo\n(acq --help shows the usage)\n";
            return EXIT_USAGE;
        }
        app.parse(argc, argv);
        global.moduleGiven = moduleOption->count() > 0;
        if (analog->parsed()) {
            if (voltsOption->count() > 0) {
                set.volts = volts;
            } else if (rawOption->count() > 0) {
                set.raw = raw;
            } else {
                throw CLI::ValidationError("set analog", "give VOLTS (0..5) or --raw N (0..255)");
            }
        }
        if (bit->parsed()) {
            set.bit = bitNumber;
            set.state = bitState;
        }
        read.format = csv ? ReadFormat::Csv : json ? ReadFormat::Json : ReadFormat::Table;
        if (logCommand->count_all() > 0 && countOption->count() > 0) log.count = count;
        if (logCommand->get_option("--duration")->count() > 0) log.duration = duration;
        if (demoCommand->parsed() && app.get_subcommands().size() > 1) {
            throw CLI::ValidationError("demo", "demo runs alone, without other subcommands");
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "acq: " << e.what() << "\n(acq --help, or acq SUBCOMMAND --help, shows the usage)\n";
        return EXIT_USAGE;
    }

    try {
        // every argument is checked before anything is loaded or sent
        if (readCommand->parsed()) read.channels = ParseChannels(read.words, AllChannels());
        if (logCommand->parsed()) log.channels = ParseChannels(log.words, AllAnalogInputs());
    } catch (const UsageError& e) {
        std::cerr << "acq: " << e.what() << "\n";
        return EXIT_USAGE;
    }

    int code = 0;
    try {
        if (demoCommand->parsed()) return RunDemo(global, demo);
        Session session(global);
        for (CLI::App* sub : app.get_subcommands()) {
            int result = 0;
            if (sub == info) RunInfo(session);
            if (sub == readCommand) result = RunRead(session, read);
            if (sub == setCommand) RunSet(session, set);
            if (sub == outputs) RunOutputs(session);
            if (sub == logCommand) result = RunLog(session, log);
            code = std::max(code, result);
        }
    } catch (const UsageError& e) {
        std::cerr << "acq: " << e.what() << "\n";
        return EXIT_USAGE;
    } catch (const Failure& e) {
        std::cout.flush();
        std::cerr << "acq: " << e.what() << "\n";
        return EXIT_FAILURE_TO_RUN;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "acq: unexpected failure: " << e.what() << "\n";
        return EXIT_FAILURE_TO_RUN;
    }
    return code;
}
