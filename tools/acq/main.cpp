// acq: a command-line host for the Orphy GTS driver library. It loads a
// deliverable as a measurement program does and reads, drives, logs and
// demonstrates the interface.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>

#include "commands.h"
#include "errors.h"
#include "log_limits.h"
#include "os.h"
#include "output_file.h"
#include "dashboard.h"
#include "publish_log.h"
#include "run_experiment.h"
#include "serve.h"
#include "serve_address.h"

#ifndef ACQ_VERSION
// This value stands in when the build does not define ACQ_VERSION; it ends up in the text that
// --version prints.
#define ACQ_VERSION "unknown"
#endif

namespace {

using namespace acq;

// 1e9 as "1000000000", 0.001 as "0.001".
std::string Bound(double value) {
    // 32 bytes are enough for a sign, 15 digits, a point, an exponent and the closing zero. With
    // 15 significant digits 0.001 prints without the tail of its binary form, and %g keeps 1e9 in
    // plain digits because it turns to an exponent only from 1e15 on.
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// Whole makes Within refuse fractions and rewrite forms such as 1e3 into plain digits; Real leaves
// the text as it was typed.
enum class Kind { Real, Whole };

// A number within [low, high]; the message names what is out of range and
// the real bounds. A whole number is checked as such before CLI11 converts it.
CLI::Validator Within(double low, double high, const std::string& what, const std::string& unit = "",
                      Kind kind = Kind::Real) {
    // The range text is built once and serves three times: in both range messages and as the
    // validator's description, which CLI11 shows in the help. The lambda copies it, with the
    // bounds and names, because the validator outlives this call.
    std::string range = Bound(low) + ".." + Bound(high) + unit;
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double value = 0;
            std::size_t used = 0;
            try {
                // stod throws when the text holds no number and when the number overflows a
                // double, so "abc", an empty text and 1e999 all end in the catch. It stops quietly
                // at the first character it cannot use, and the count it leaves in used shows
                // that.
                value = std::stod(text, &used);
            } catch (const std::exception&) {
                return what + " \"" + text + "\" is not a number";
            }
            // "5V" gives the value 5 with used = 1 against a size of 2, so trailing characters are
            // refused rather than dropped.
            if (used != text.size()) return what + " \"" + text + "\" is not a number";
            // Infinity and NaN skip this test and fall to the range check. Without isfinite, NaN
            // would differ from its own floor and be reported as not whole instead of as out of
            // range.
            if (kind == Kind::Whole && std::isfinite(value) && value != std::floor(value)) {
                return what + " " + text + " is not a whole number (" + range + ")";
            }
            // The condition is written as the negation of "inside" because NaN compares false with
            // everything: it fails both comparisons and is refused, where value < low || value >
            // high would let it through.
            if (!(value >= low && value <= high)) return what + " " + text + " is outside " + range;
            // CLI11 hands the validator a reference, so a change to text reaches the conversion
            // that follows. A count of "1e3" becomes "1000" and "5.0" becomes "5". The cast cannot
            // overflow, since the range check above has already bounded the value, at most by 1e9
            // for the options here.
            if (kind == Kind::Whole && text.find_first_of(".eE") != std::string::npos) {
                // CLI11 converts whole numbers from their digits alone
                text = std::to_string(static_cast<long long>(value));
            }
            // An empty string is how a CLI11 validator says that the value is accepted.
            return {};
        },
        range);
}

// Accepts the module's name in any letter case and stores it in capitals, so the rest of the
// program compares and loads one spelling: "acqdrv2" reaches global.module as "ACQDRV2". The
// message quotes the word as it was typed.
CLI::Validator Module() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::string upper = text;
            // toupper takes the value of an unsigned char; a plain char may be negative for a
            // non-ASCII byte, for which its behaviour is undefined.
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (upper != "ACQDRV1" && upper != "ACQDRV2") {
                return "unknown module \"" + text + "\": ACQDRV1 (COM1) or ACQDRV2 (COM2)";
            }
            // Writing back through the reference is what puts the capitals into the option's
            // variable.
            text = upper;
            return {};
        },
        "ACQDRV1|ACQDRV2");
}

// A raw string, printed with its spaces and line breaks as they stand here. The exit codes it
// lists are a promise to scripts: main's return values have to agree with them. 130 is 128 plus 2,
// the number of SIGINT.
const char* const FOOTER = R"(Examples:
  acq demo                                  tour on the built-in simulated device
  acq ports                                 the serial ports of this computer
  acq demo --port /dev/ttyUSB0              the same tour on the real interface
  acq --port /dev/ttyUSB0 read              all inputs in a table
  acq read 0 b2 --json --port /dev/ttyUSB0  analog input 0 and binary input 2
  acq set analog 2.5 bit 3 1 outputs        set, then show the library's record
  acq log 0,1 --interval 0.5 --duration 60 --csv run.csv --plot run.svg
  acq run cooling_curve.toml --port /dev/ttyUSB0   a lab practical from its file

Exit codes: 0 done, 1 library, port, device or write failure (or a failed
reading in read), 2 bad command line or experiment file, 3 the device stopped
answering during a log, 130 interrupted by Ctrl-C.)";

// Shown under every subcommand's own help: the options that acq takes
// before or after any subcommand.
const char* const GLOBAL_OPTIONS = R"(

Global options (before or after the subcommand):
  --module MODULE   ACQDRV1 drives COM1 (the default), ACQDRV2 drives COM2
  --library PATH    load this library file instead of finding the module's
  --port DEVICE     the tty that the module's COM port is mapped to, e.g.
                    /dev/ttyUSB0 or /dev/serial/by-id/... (acq ports lists them);
                    without it ACQDRV_COM1 / ACQDRV_COM2, else /dev/ttyS0 / /dev/ttyS1
  --version         acq's version
  -h, --help        this help)";

// rfind with position 0 can match only at the very start, so this tests the prefix without
// searching the rest of the text. An empty start matches any text.
bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// CLI11's own wording of a bad command line, said as acq says things.
std::string ParserText(const std::string& raw, bool setWithoutWhat) {
    // The match holds iterators into raw rather than copies, so raw has to stay alive and
    // unchanged while found is read; str() makes the copies that go into the result.
    std::smatch found;
    // These patterns follow the wording of CLI11's messages and are compiled once, at the first
    // bad command line. A message that fits none of them is still shown, only in CLI11's own
    // words. "--csv: At Most 1 required but received 2" becomes "--csv is given more than once:
    // give it once".
    static const std::regex twice("^(\\S+): At Most \\d+ required but received \\d+$");
    static const std::regex valueMissing("^(\\S+): \\d+ required (.+) missing$");
    static const std::regex excludes("^(\\S+) excludes (\\S+)$");
    static const std::regex required("^(\\S+) is required$");
    static const std::regex conversion("^Could not convert: (\\S+) = (.*)$");
    static const std::regex member("^(\\S+): (.*) not in \\{(.*)\\}$");
    if (std::regex_match(raw, found, twice)) return found[1].str() + " is given more than once: give it once";
    if (std::regex_match(raw, found, valueMissing)) {
        // CLI11 writes an option's type as NAME:DESCRIPTION when a validator is attached.
        // "MODULE:ACQDRV1|ACQDRV2" has its colon at 6, so the message ends in "(ACQDRV1|ACQDRV2)";
        // "DEVICE" has no colon and the message stops at "needs a value".
        std::string type = found[2].str();
        auto colon = type.find(':');
        return found[1].str() + " needs a value" + (colon == std::string::npos ? "" : " (" + type.substr(colon + 1) + ")");
    }
    if (std::regex_match(raw, found, excludes)) return found[1].str() + " and " + found[2].str() + " cannot be given together";
    // "FILE is required" becomes "missing FILE". The pattern wants one word without spaces before
    // "is required", so "A subcommand is required" does not match here and goes on to its own test
    // below.
    if (std::regex_match(raw, found, required)) return "missing " + found[1].str();
    if (std::regex_match(raw, found, conversion)) return found[1].str() + ": \"" + found[2].str() + "\" is not a valid value";
    if (std::regex_match(raw, found, member)) {
        // The choices come joined by commas: "--lang: de not in {fr,en}" turns into "--lang is fr
        // or en, not "de"". This needs the option's name still in front of the message, so main
        // must not strip it from such errors beforehand.
        std::string choices = std::regex_replace(found[3].str(), std::regex(","), " or ");
        return found[1].str() + " is " + choices + ", not \"" + found[2].str() + "\"";
    }
    // CLI11 words this differently for one and for several leftovers. What follows the lead may
    // hold several words; the first character alone decides whether they are called an option or
    // an argument.
    for (const char* lead : {"The following argument was not expected: ", "The following arguments were not expected: "}) {
        if (!StartsWith(raw, lead)) continue;
        std::string rest = raw.substr(std::strlen(lead));
        return (StartsWith(rest, "-") ? "unknown option " : "unexpected argument ") + rest;
    }
    // CLI11 uses the same sentence whether acq or set lacks its subcommand, so the caller has to
    // say which through setWithoutWhat.
    if (raw == "A subcommand is required") {
        return setWithoutWhat ? "set needs what to set: set analog VOLTS, set analog --raw N or set bit N STATE"
                              : "give a subcommand: info, ports, read, set, outputs, log, calibrate, run, check, dashboard or demo";
    }
    return raw;
}

// The first word that is not an option of acq itself, when it names no
// subcommand: CLI11 would only say that a subcommand is required.
std::string UnknownSubcommand(int argc, char** argv, const CLI::App& app) {
    // Starts at 1 because argv[0] is the program itself.
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // These options take their value from the next word, which must not be mistaken for a
        // subcommand: in "acq --port /dev/ttyUSB0 read" the path is skipped and read is judged.
        // The form --port=DEVICE is a single word and is passed over by the dash test below.
        if (word == "--module" || word == "--library" || word == "--port") {
            ++i;
            continue;
        }
        if (word.empty() || word[0] == '-') continue;
        // An empty filter makes CLI11 return the subcommands that are defined. Called without an
        // argument, as main does later, the function returns those found on the command line, and
        // before the parse there are none.
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->get_name() == word) return {};
        }
        // Only the first plain word is judged. Those after it may be channels, numbers or files,
        // which belong to the subcommand.
        return word;
    }
    // No plain word at all: the parse itself then deals with the help, the version or a subcommand
    // left out.
    return {};
}

}  // namespace

// Runs in stages, each of which must pass before the next: declare the options, parse them, check
// what CLI11 cannot, resolve channels and the experiment file, then run the subcommands, and last
// account for standard output and signals. A command line or experiment file refused in the early
// stages returns EXIT_USAGE before any Session exists, so nothing has been loaded or sent.
int main(int argc, char** argv) {
    // from the start: a Ctrl-C while the library loads is seen too
    os::PrepareConsole();
    CatchStopSignals();
    CheckStandardOutput();
    CLI::App app{"Reads and drives an Orphy GTS laboratory interface through its driver library.", "acq"};
    app.footer(FOOTER);
    // At least one subcommand, and 0 for no upper limit: this is what allows "acq set analog 2.5
    // outputs" on one line.
    app.require_subcommand(1, 0);
    app.set_version_flag("--version", std::string("acq ") + ACQ_VERSION + " (acqdrv, the Orphy GTS driver library)");

    // CLI11 keeps references to the variables given to add_option and add_flag and fills them
    // during app.parse. They therefore live in main, next to app, and hold just their defaults
    // until the parse.
    GlobalOptions global;
    // The option's pointer is kept because global.module holds a default: the value alone cannot
    // tell whether the user named the module, while the option's count can.
    auto* moduleOption = app.add_option("--module", global.module, "Deliverable to load: ACQDRV1 drives COM1, ACQDRV2 COM2")
                             ->type_name("MODULE")
                             ->check(Module())
                             ->capture_default_str();
    app.add_option("--library", global.library, "Load this library file instead of finding the module's")
        ->type_name("PATH");
    auto* portOption =
        app.add_option("--port", global.port,
                       "Tty the module's COM port is mapped to (sets ACQDRV_COM1/ACQDRV_COM2 before the library loads), "
                       "e.g. /dev/ttyUSB0 or /dev/serial/by-id/... (see acq ports), or a ser2net port: "
                       "rfc2217://HOST:PORT, socket://HOST:PORT")
            ->type_name("DEVICE");

    auto* info = app.add_subcommand("info", "Title, description, function directory, port and device path");
    auto* ports = app.add_subcommand("ports", "The serial ports of this computer, and where COM1 and COM2 point");

    ReadOptions read;
    auto* readCommand = app.add_subcommand("read", "Read inputs once: volts with names and raw counts, binary states");
    readCommand->add_option("CHANNELS", read.words,
                            "Channels: 0..7 or a0..a7 (analog), b0..b5 (binary), ranges like 0-3, analog, binary, "
                            "all; default all")
        ->type_name("");
    // Two flags that become one ReadFormat after the parse. Since --json excludes --csv, at most
    // one of them is true by then.
    bool csv = false, json = false;
    auto* csvFlag = readCommand->add_flag("--csv", csv, "CSV on standard output");
    readCommand->add_flag("--json", json, "JSON on standard output")->excludes(csvFlag);
    // --raw is here a second name of the flag --counts and takes no value, unlike set analog --raw
    // N.
    readCommand->add_flag("--counts,--raw", read.counts, "Analog inputs as raw counts through EA (0.3 s each)");

    SetOptions set;
    auto* setCommand = app.add_subcommand("set", "Set the analog output or a binary output");
    // set needs analog or bit and may have both, so one set can send an analog and a binary output
    // together.
    setCommand->require_subcommand(1, 0);
    auto* analog = setCommand->add_subcommand("analog", "Analog output 0: VOLTS (0..5, through SAD) or --raw N (SA)");
    // volts and raw are way stations: 0 is a valid setting for either, so 0 cannot mean "not
    // given". They are copied into set only when their option was counted.
    double volts = 0;
    int raw = 0;
    auto* voltsOption = analog->add_option("VOLTS", volts, "Voltage, 0..5")->check(Within(0, 5, "voltage", " V"));
    auto* rawOption = analog->add_option("--raw", raw, "Raw value 0..255 through SA")
                          ->type_name("N")
                          ->check(Within(0, 255, "raw value", "", Kind::Whole));
    // With this exclusion at most one of the two forms can be present after the parse, so the
    // order in which main tests them does not matter.
    rawOption->excludes(voltsOption);
    auto* bit = setCommand->add_subcommand("bit", "Binary output N (0..5) to STATE (0 or 1), through SB");
    int bitNumber = 0, bitState = 0;
    // Both words of bit are required, so a bit that parsed has its number and its state, and main
    // copies them without counting options.
    bit->add_option("N", bitNumber, "Binary output, 0..5")->required()->check(Within(0, 5, "binary output", "", Kind::Whole));
    bit->add_option("STATE", bitState, "0 or 1")->required()->check(Within(0, 1, "state", "", Kind::Whole));

    auto* outputs = app.add_subcommand("outputs", "The outputs as the library recorded them (RSA, RSAD, RSB)");

    LogOptions log;
    auto* logCommand = app.add_subcommand("log", "Record channels every INTERVAL to CSV, optionally plotted to SVG");
    logCommand->add_option("CHANNELS", log.words, "Channels as for read; default the eight analog inputs")
        ->type_name("");
    // The upper bound comes from log_limits.h, the bounds shared with experiment files. The
    // figures in the help text are typed by hand and have to follow a change there.
    logCommand->add_option("--interval", log.interval, "Seconds between rows, 0..86400")
        ->type_name("S")
        ->check(Within(0, MOST_INTERVAL_S, "interval", " s"))
        ->capture_default_str();
    // Like volts and raw, these hold the parsed numbers until main knows whether the option was
    // given; their initial 0 lies outside the accepted ranges and is not copied into log.
    long count = 0;
    double duration = 0;
    auto* countOption = logCommand->add_option("--count", count, "Number of rows, 1..1000000000")
                            ->type_name("N")
                            ->check(Within(1, MOST_COUNT, "count", "", Kind::Whole));
    logCommand->add_option("--duration", duration, "Seconds to record, 0.001..10000000")
        ->type_name("S")
        ->check(Within(LEAST_DURATION_S, MOST_DURATION_S, "duration", " s"))
        ->excludes(countOption);
    logCommand->add_option("--csv", log.csv, "CSV file (- for standard output)")->type_name("FILE")->capture_default_str();
    logCommand->add_option("--plot", log.plot, "Also draw the channels against time into this SVG file")
        ->type_name("FILE.svg");
    // Both flags end in one Existing value, and their exclusion leaves no case in which a file
    // would be both replaced and appended to.
    bool force = false, append = false;
    auto* forceFlag = logCommand->add_flag("--force", force, "Replace a CSV or plot file that exists");
    auto* appendFlag = logCommand->add_flag("--append", append, "Add the rows to a CSV file that exists (same channels)")
                           ->excludes(forceFlag);
    // Excluding both other flags means that log.existing stays at Refuse in a resumed run;
    // log.resume alone carries the wish to go on in the file.
    logCommand->add_flag("--resume", log.resume,
                         "Continue the interrupted run that the CSV file holds: its torn last line cut, a gap row, "
                         "then rows on the run's own time grid (the same channels and options as the run)")
        ->excludes(forceFlag)
        ->excludes(appendFlag);
    // Kept as text because the option takes either a word or a number. The validator admits only
    // what the later conversion to log.syncEvery can read, so that conversion needs no error
    // handling of its own.
    std::string sync = "1";
    logCommand->add_option("--sync", sync,
                           "How often the CSV is made to reach the disk (fsync), so that a power cut loses at most "
                           "that: every-row, or SECONDS (0..86400)")
        ->type_name("every-row|S")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                if (text == "every-row") return {};
                std::size_t used = 0;
                // These starting values make a failed conversion fall into the refusal below,
                // which is why the catch can stay empty. For an empty text used and the size are
                // both 0, and it is the -1 that gets it refused.
                double value = -1;
                try {
                    value = std::stod(text, &used);
                } catch (const std::exception&) {
                }
                // Refuses trailing characters, as in "1s", and values outside the range; NaN fails
                // the negated comparison, as in Within.
                if (used != text.size() || !(value >= 0 && value <= 86400)) {
                    return "--sync is every-row or seconds 0..86400, not \"" + text + "\"";
                }
                return {};
            },
            ""))
        ->capture_default_str();
    std::string onWriteError = "stop";
    logCommand->add_option("--on-write-error", onWriteError,
                           "stop: end the run when a row cannot be written (full disk); continue: go on reading, "
                           "try each later row again, and exit with 1 at the end")
        ->type_name("stop|continue")
        ->check(CLI::IsMember({"stop", "continue"}))
        ->capture_default_str();
    // Stays empty when the live view is not wanted, and that is the test by which the run is
    // served or not.
    std::string serve;
    logCommand->add_option("--serve", serve,
                           "Show the run live in a browser at http://HOST:PORT/ (HOST 127.0.0.1 unless given; "
                           "PORT 0 picks a free one)")
        ->type_name("[HOST:]PORT")
        ->check([](const std::string& text) {
            // The address is parsed here only to refuse a bad one along with the other
            // command-line errors; the text itself is what is passed on to RunLogServed.
            return ParseServeAddress(text) ? std::string() : "give [HOST:]PORT, such as 8080, 0 or 0.0.0.0:8080";
        });

    // An empty publish.url means that the run is not published. The options that go with it are
    // refused after the parse when the URL is absent.
    PublishRequest publish;
    logCommand->add_option("--publish", publish.url,
                           "Also publish the run to an MQTT broker under PREFIX/BENCH/ (run, rows, state); the "
                           "password may come from --password-file or ACQ_MQTT_PASSWORD instead of the URL")
        ->type_name("mqtt[s]://[USER[:PASSWORD]@]BROKER[:PORT]/PREFIX");
    logCommand->add_option("--bench", publish.bench, "The bench's name in the published topics (default the host's name)")
        ->type_name("NAME");
    logCommand->add_option("--password-file", publish.passwordFile, "The broker's password: the first line of FILE")
        ->type_name("FILE");
    logCommand->add_option("--publish-queue", publish.queueRows,
                           "Rows kept for the broker while it is away; beyond them rows are counted as not published")
        ->type_name("ROWS")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    logCommand->add_option("--ca-file", publish.caFile, "For mqtts://: the CA certificate(s) instead of the system's store")
        ->type_name("FILE");

    // The choice is kept as a word, and IsMember refuses any other. The translation after the
    // parse can then test for "french" and take everything else as plain.
    std::string dialect = "plain";
    logCommand->add_option("--csv-dialect", dialect,
                           "plain: \",\" between fields and a decimal point; french: \";\" and a decimal comma, "
                           "which a spreadsheet in a French locale reads as numbers")
        ->type_name("plain|french")
        ->check(CLI::IsMember({"plain", "french"}))
        ->capture_default_str();
    std::string layout = "auto";
    logCommand->add_option("--plot-layout", layout,
                           "stacked: a panel per analog input; by-range: the inputs of one range share a panel; "
                           "one-axis: every analog input on one axis; auto: stacked up to 4 analog inputs, else "
                           "by-range. Binary inputs are steps in lanes below")
        ->type_name("auto|stacked|by-range|one-axis")
        ->check(CLI::IsMember({"auto", "stacked", "by-range", "one-axis"}))
        ->capture_default_str();
    logCommand->add_flag("--wait-device", log.waitDevice,
                         "When the device stops answering, keep the rows going (empty cells; each row asks only "
                         "its first channel while the device is away) and wait for it instead of ending the log");
    logCommand->add_option("--sensor", log.sensors,
                           "CH=SENSOR: the analog input's values in the sensor's unit; SENSOR is temperature, light, "
                           "pressure, linear:V1,X1:V2,X2:UNIT[:NAME], poly:C0,C1[,...]:UNIT[:NAME] or "
                           "table:V1,X1:V2,X2[:...]:UNIT[:NAME]")
        ->type_name("CH=SENSOR");
    logCommand->add_flag("--csv-volts", log.csvVolts, "Also write each converted channel's volts, in a column after it");
    logCommand->add_option("--start-on", log.startOn,
                           "Start on: now, rise:CH:LEVEL[:HYST], fall:CH:LEVEL[:HYST], up:bN, down:bN, after:SECONDS")
        ->type_name("CONDITION")
        ->capture_default_str();
    logCommand->add_option("--stop-on", log.stopOn, "Stop on a condition of the same kinds (the row that meets it is kept)")
        ->type_name("CONDITION");
    // The 0L is needed: CLI::Range takes one type for both bounds, and MOST_PRE_ROWS is a long, so
    // a plain 0 would not compile. The bound limits memory, since these rows are held there until
    // the start condition is met.
    logCommand->add_option("--pre", log.preRows, "Rows kept from before the start condition, 0..100000")
        ->check(CLI::Range(0L, MOST_PRE_ROWS))
        ->type_name("N");

    CalibrateOptions calibrate;
    auto* calibrateCommand = app.add_subcommand(
        "calibrate", "Read an analog input at two known conditions; print its sensor for log --sensor");
    calibrateCommand->add_option("INPUT", calibrate.input, "Analog input, 0..7")->required()->check(CLI::Range(0, 7));
    // Positional arguments are filled in the order in which they are added, so the order of these
    // calls fixes which number goes with the first condition and which with the second.
    calibrateCommand->add_option("VALUE1", calibrate.values[0], "The first condition's value, in UNIT")->required();
    calibrateCommand->add_option("VALUE2", calibrate.values[1], "The second condition's value, in UNIT")->required();
    calibrateCommand->add_option("--unit", calibrate.unit, "The values' unit, as \"°C\"")->required();
    calibrateCommand->add_option("--name", calibrate.name, "The quantity's name, as \"Temperature\"");
    calibrateCommand->add_option("--samples", calibrate.samples, "Readings averaged at each condition, 1..1000")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    calibrateCommand->footer(
        "For each value it asks on stderr for the sensor to be brought there, waits for Enter, and\n"
        "averages the readings; then it prints INPUT=linear:V1,X1:V2,X2:UNIT[:NAME] on standard\n"
        "output, the text that log --sensor takes.\n\n"
        "Examples:\n  acq calibrate 0 0 100 --unit \"°C\" --name Temperature   ice, then boiling water\n"
        "  acq log 0 --sensor \"$(acq calibrate 0 0 100 --unit °C)\"");

    RunExperimentOptions experimentRun;
    auto* runCommand = app.add_subcommand("run", "Run the lab practical that an experiment file describes");
    runCommand->add_option("FILE", experimentRun.file, "The experiment file (TOML)")->required()->type_name("");
    runCommand->add_option("--output", experimentRun.output, "CSV file instead of the file's output (- for standard output)")
        ->type_name("FILE");
    runCommand->add_flag("--force", experimentRun.force, "Replace a CSV or plot file that exists");
    runCommand->add_option("--serve", experimentRun.serve,
                           "Serve the live view at http://HOST:PORT/ (HOST 127.0.0.1 unless given; PORT 0 picks a free one)")
        ->type_name("[HOST:]PORT");
    runCommand->add_option("--lang", experimentRun.lang, "The texts' language: fr or en (default: the environment's)")
        ->check(CLI::IsMember({"fr", "en"}));
    // check has its own variables beside those of run. As the two commands cannot be given
    // together, main later picks the file of whichever one was parsed.
    std::string checkFile, checkLang;
    auto* checkCommand = app.add_subcommand("check", "Check an experiment file: each wrong field with its line and column");
    checkCommand->add_option("FILE", checkFile, "The experiment file (TOML)")->required()->type_name("");
    checkCommand->add_option("--lang", checkLang, "The summary's language: fr or en (default: the environment's)")
        ->check(CLI::IsMember({"fr", "en"}));
    runCommand->footer(
        "Shows the file's title, description and instructions on stderr, in French or in English\n"
        "(--lang, else LANGUAGE, LC_ALL, LC_MESSAGES or LANG), then records as log does. The file\n"
        "may fix the module and the port; --module and --port on the command line win, as --output\n"
        "wins over the file's output. A file with a wrong field is refused before anything is\n"
        "loaded, with the field's line and column (exit 2). The format: docs/acq.md.\n\n"
        "Examples:\n  acq run cooling.toml --port /dev/ttyUSB0\n"
        "  acq run capacitor_discharge.toml --output group3.csv --serve 8080\n"
        "  acq run /usr/share/acqdrv/experiments/light_survey.toml --lang fr");
    checkCommand->footer(
        "Prints FILE: and a one-line summary when the file is right (exit 0); else FILE:LINE:COLUMN:,\n"
        "the field and why (exit 2). Touches neither the port nor the library.\n\n"
        "Examples:\n  acq check cooling.toml");

    DashboardOptions dashboard;
    auto* dashboardCommand = app.add_subcommand("dashboard", "Every bench publishing under a broker's topic prefix, on one page");
    dashboardCommand->add_option("URL", dashboard.url, "The broker and the benches' topic prefix")
        ->type_name("mqtt[s]://[USER[:PASSWORD]@]BROKER[:PORT]/PREFIX")
        ->required();
    dashboardCommand->add_option("--serve", dashboard.serve,
                                 "Serve the page at http://HOST:PORT/ (HOST 127.0.0.1 unless given; PORT 0 picks a free one)")
        ->type_name("[HOST:]PORT")
        ->capture_default_str();
    dashboardCommand->add_option("--password-file", dashboard.passwordFile, "The broker's password: the first line of FILE")
        ->type_name("FILE");
    dashboardCommand->add_option("--ca-file", dashboard.caFile, "For mqtts://: the CA certificate(s) instead of the system's store")
        ->type_name("FILE");
    dashboardCommand->footer(
        "Subscribes to PREFIX/+/run, rows and state, and serves a card per bench (its state,\n"
        "current values and a small plot; a click opens it large) and GET /api/benches.\n"
        "Runs until Ctrl-C. The password may also come from ACQ_MQTT_PASSWORD.\n\n"
        "Examples:\n  acq dashboard mqtt://broker.lab/lab --serve 8080\n"
        "  acq dashboard mqtts://prof@broker.lab/lab --password-file ~/.acq-broker --serve 0.0.0.0:8080");

    DemoOptions demo;
    auto* demoCommand = app.add_subcommand("demo", "A tour of every function; on the simulator unless --port is given");
    demoCommand->add_option("--simulator", demo.simulator, "The orphysim program to start")->type_name("PATH");
    demoCommand->add_flag("--tcp", demo.tcp,
                          "Serve the simulator on a free loopback TCP port (socket://) rather than a pty");
    // Whole numbers only: "2.5" is refused, while "2.0" and "2e0" are rewritten to "2" before the
    // conversion.
    demoCommand->add_option("--passes", demo.passes, "Passes of readings, 1..50")
        ->type_name("N")
        ->check(Within(1, 50, "passes", "", Kind::Whole))
        ->capture_default_str();

    info->footer(
        "Touches neither the port nor the device; shows whether the port could be taken.\n"
        "A network port (rfc2217://HOST:PORT, socket://HOST:PORT) has its server asked\n"
        "first, for up to 1 s and with no data sent: its state, the settings it took.\n\n"
        "Examples:\n  acq info                          the default module, ACQDRV1 on COM1\n"
        "  acq --port /dev/ttyUSB0 info      COM1 mapped to a USB adapter\n"
        "  acq --module ACQDRV2 info         the second module, on COM2");
    ports->footer(
        "Lists /dev/serial/by-id names and what they point to, USB serial adapters, the\n"
        "built-in ports that have hardware behind them, and the program that holds each\n"
        "held port. Touches no device; a COM port mapped to a network URL has its server\n"
        "asked (for up to 1 s, no data sent).\n\n"
        "Examples:\n  acq ports\n  acq --port /dev/ttyUSB0 ports     also shows COM1 mapped there\n"
        "  acq --port rfc2217://bench4.lab:2217 ports   COM1 on ser2net, with its state");
    readCommand->footer(
        "Examples:\n  acq read                  every input\n  acq read 0-3 b0 --csv     four analog inputs and one "
        "binary input as CSV\n  acq read 7 --counts       the raw count of input 7 through EA\n\n"
        "A reading that fails shows as \"no reply\" (no reply line within a second) or \"bad reply\"\n"
        "(a reply without a number, or outside the input's range), and read then exits with 1.");
    setCommand->footer(
        "Examples:\n  acq set analog 2.5            2.5 V through SAD (raw 128)\n"
        "  acq set analog --raw 100      raw value through SA\n  acq set bit 3 1               binary output 3 on\n"
        "  acq set analog 1 bit 0 1 outputs   several at once, then the library's record\n\n"
        "The device does not acknowledge outputs: set says what it sent.");
    analog->footer("Examples:\n  acq set analog 2.5\n  acq set analog --raw 100");
    bit->footer("Examples:\n  acq set bit 3 1               binary output 3 on\n  acq set bit 3 0               and off");
    outputs->footer(
        "The record lives in the library for as long as it is loaded, that is for one run of acq:\n"
        "put outputs after set on the same command line to see it.\n\n"
        "Examples:\n  acq set analog 1.5 bit 0 1 outputs\n  acq outputs               a fresh record: all 0");
    logCommand->footer(
        "The CSV has a timestamp column (ISO 8601, local time), an elapsed_s column (seconds since\n"
        "the start) and one column per channel, named with the library's names; a failed reading\n"
        "leaves its cell empty. Without --count or --duration, log runs until Ctrl-C, which ends it\n"
        "cleanly with every row kept (exit 130).\n"
        "When not one reading has brought a character for 2 rows in a row and 5 s, the device\n"
        "is taken as gone: log says when it stopped answering, keeps every row and exits with 3,\n"
        "or with --wait-device goes on and says when it answers again. A first reading without\n"
        "any reply ends the run at once and leaves no file; a run in which not one reading\n"
        "succeeded exits with 1.\n"
        "An existing file is never overwritten unless --force (or --append) says so, and a\n"
        "symlink is never written through. --resume continues an interrupted run in its file,\n"
        "on its own time grid, after a gap row (\"# gap from ... to ...\"). Beside FILE.csv,\n"
        "FILE.events.csv records the run's start, stop, triggers, device lost and back, and\n"
        "resumes, each with its wall-clock, elapsed and monotonic times. The files reach the\n"
        "disk every --sync seconds (1 by default) or with every row.\n"
        "The progress line shows on a terminal, unless the\n"
        "rows go to that same terminal; into a file it writes a plain line every 10 s.\n\n"
        "Examples:\n  acq log 0 1 b2 --interval 0.5 --duration 60 --csv run.csv --plot run.svg\n"
        "  acq log 0 --count 100 --csv run.csv --append\n"
        "  acq log 0 --interval 60 --duration 86400 --csv night.csv --resume   after a power cut\n  acq log 0,1 --count 5              rows on standard output\n"
        "  acq log all --interval 60 --wait-device --csv night.csv --csv-dialect french --plot night.svg\n"
        "  acq log 0 1 --sensor 0=temperature --sensor 1=linear:0.5,0:4.5,100:kPa:Pression --csv-volts\n"
        "  acq log 0 --interval 0.1 --start-on rise:0:2.5:0.1 --pre 20 --stop-on fall:0:1 --csv drop.csv");
    demoCommand->footer(
        "Without --port the demo starts the simulator orphysim on a pseudo-terminal, with moving\n"
        "signals on the inputs and the outputs looped back, and maps the port to it; where the\n"
        "system has no pseudo-terminals (or with --tcp) on a free loopback TCP port, mapped as\n"
        "socket://127.0.0.1:PORT. With --port it drives the real outputs, says so first, and\n"
        "leaves them at 0.\n\n"
        "Examples:\n  acq demo\n  acq demo --passes 2\n  acq demo --tcp\n  acq demo --port /dev/ttyUSB0");

    // This loop has to come after the footers above, because it reads each one and adds the global
    // options to its end; a footer set later would replace the combined text.
    for (CLI::App* sub : {info, ports, readCommand, setCommand, analog, bit, outputs, logCommand, calibrateCommand,
                          runCommand, checkCommand, demoCommand}) {
        // Lets a listed subcommand pass an option it does not know up to its parent, so "acq read
        // --port /dev/ttyUSB0" works like "acq --port /dev/ttyUSB0 read". For analog and bit it
        // climbs two levels, through set to acq.
        sub->fallthrough();
        sub->footer(sub->get_footer() + GLOBAL_OPTIONS);
    }

    try {
        // Comes before the parse so that a mistyped subcommand is named in the message: "acq raed
        // 0" reports "raed".
        std::string unknown = UnknownSubcommand(argc, argv, app);
        if (!unknown.empty()) {
            std::cerr << "acq: unknown subcommand \"" << unknown
                      << "\": info, ports, read, set, outputs, log, calibrate, run, check, dashboard or demo\n(acq --help shows the usage)\n";
            return EXIT_USAGE;
        }
        // Throws for a bad command line, and also for --help and --version, which CLI11 signals as
        // exceptions; what follows in this block runs only after a parse that succeeded.
        app.parse(argc, argv);
        // Both facts must be recorded before ApplyExperimentTarget receives global: an experiment
        // file may fix the module and the port, and the command line is to win over it.
        global.moduleGiven = moduleOption->count() > 0;
        global.portGiven = portOption->count() > 0;
        // --port "$PORT" with an unset shell variable arrives here as an option that was given
        // with nothing in it. Refusing it keeps that apart from leaving --port out, which selects
        // the default mapping.
        if (global.portGiven && global.port.empty()) {
            throw CLI::ValidationError("--port", std::string("--port is empty: name the tty, e.g. --port ") + os::ExampleDevice() + " (acq ports lists them)");
        }
        if (analog->parsed()) {
            if (voltsOption->count() > 0) {
                set.volts = volts;
            } else if (rawOption->count() > 0) {
                set.raw = raw;
            } else {
                // CLI11 has no objection to analog without any argument, since neither form is
                // required by itself; the demand for one of the two is made here.
                throw CLI::ValidationError("set analog", "give VOLTS (0..5) or --raw N (0..255)");
            }
        }
        if (bit->parsed()) {
            set.bit = bitNumber;
            set.state = bitState;
        }
        read.format = csv ? ReadFormat::Csv : json ? ReadFormat::Json : ReadFormat::Table;
        // The condition on the option's own count keeps the initial 0 out of log: without --count
        // or --duration, log.count and log.duration stay as LogOptions sets them up.
        if (logCommand->count_all() > 0 && countOption->count() > 0) log.count = count;
        if (logCommand->get_option("--duration")->count() > 0) log.duration = duration;
        // Without either flag the result is Refuse, so overwriting a file or adding to it takes an
        // explicit word on the command line.
        log.existing = force ? Existing::Replace : append ? Existing::Append : Existing::Refuse;
        // every-row and a plain 0 end in the same value, 0.0. The validator has already read any
        // other text as a number, so stod does not throw here.
        log.syncEvery = sync == "every-row" ? 0.0 : std::stod(sync);
        log.keepGoing = onWriteError == "continue";
        log.dialect = dialect == "french" ? CSV_FRENCH : CSV_PLAIN;
        // The last branch is reached only by "auto", since IsMember has refused every word outside
        // the four.
        log.layout = layout == "stacked"    ? PlotLayout::Stacked
                     : layout == "by-range" ? PlotLayout::ByRange
                     : layout == "one-axis" ? PlotLayout::OneAxis
                                            : PlotLayout::Auto;
        // Counts the options rather than looking at their variables, because --publish-queue shows
        // a default: its variable would look filled even when the user did not give it.
        for (const char* option : {"--bench", "--password-file", "--ca-file", "--publish-queue"}) {
            if (publish.url.empty() && logCommand->get_option(option)->count() > 0) {
                throw CLI::ValidationError(option, std::string(option) + " goes with --publish");
            }
        }
        if (!log.plot.empty()) {
            // The length test must come first: for a name of 3 characters size() - 4 would wrap
            // round to a huge position and substr would throw. Such a name gives an empty ending
            // and is refused like any other that is not SVG.
            std::string ending = log.plot.size() >= 4 ? log.plot.substr(log.plot.size() - 4) : "";
            // Lower-casing only this copy accepts RUN.SVG and leaves the file's name as the user
            // wrote it.
            for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (ending != ".svg") {
                throw CLI::ValidationError("--plot", "--plot " + log.plot +
                                                         ": acq draws SVG only; name the file with .svg (e.g. run.svg)");
            }
        }
        // Without an argument get_subcommands returns the ones present on this command line.
        // Beside demo any other would go unexecuted, since the run below takes the demo branch and
        // does not enter the loop over subcommands.
        if (demoCommand->parsed() && app.get_subcommands().size() > 1) {
            throw CLI::ValidationError("demo", "demo runs alone, without other subcommands");
        }
        // run may change the module and port in global from its experiment file, and the
        // subcommands in the loop share one Session built from global; alone, it cannot redirect
        // another subcommand. A check beside others would leave them unexecuted.
        for (CLI::App* alone : {runCommand, checkCommand}) {
            if (alone->parsed() && app.get_subcommands().size() > 1) {
                throw CLI::ValidationError(alone->get_name(), alone->get_name() + " runs alone, without other subcommands");
            }
        }
    } catch (const CLI::CallForHelp& e) {
        // Help and version count as successes: app.exit prints the text and returns 0. These
        // handlers and the one for ValidationError must stand before the one for ParseError, their
        // base class, which would otherwise catch them first.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ValidationError& e) {
        // our own checks already say what is wrong; CLI11 puts the option's name before
        std::string text = e.what();
        // A validation error arrives as NAME: MESSAGE. "acq set analog 7" gives "VOLTS: voltage 7
        // is outside 0..5 V", and the user sees it without "VOLTS: ". The list holds only names
        // whose messages read well alone; --lang, for one, must keep its name for ParserText.
        for (const char* option : {"--port: ", "--plot: ", "--sync: ", "set analog: ", "demo: ", "run: ", "check: ", "VOLTS: ", "N: ", "STATE: "}) {
            if (StartsWith(text, option)) text = text.substr(std::strlen(option));
        }
        std::cerr << "acq: " << ParserText(text, false) << "\n(acq --help, or acq SUBCOMMAND --help, shows the usage)\n";
        return EXIT_USAGE;
    } catch (const CLI::ParseError& e) {
        // True for a bare "acq set": set was entered, but neither of its subcommands. The parsed
        // marks can be read even though the parse ended in an exception.
        bool setWithoutWhat = setCommand->parsed() && !analog->parsed() && !bit->parsed();
        std::cerr << "acq: " << ParserText(e.what(), setWithoutWhat)
                  << "\n(acq --help, or acq SUBCOMMAND --help, shows the usage)\n";
        return EXIT_USAGE;
    }

    try {
        // every argument is checked before anything is loaded or sent
        if (readCommand->parsed()) read.channels = ParseChannels(read.words, AllChannels());
        if (logCommand->parsed()) {
            // The channels are filled in before the check, because CheckLogOptions receives the
            // whole of log and should see it as the run will.
            log.channels = ParseChannels(log.words, AllAnalogInputs());
            CheckLogOptions(log);
        }
    } catch (const UsageError& e) {
        std::cerr << "acq: " << e.what() << "\n";
        return EXIT_USAGE;
    }
    // an experiment file is read and judged whole before anything is loaded
    Experiment experiment;
    // Separate from the block above because the errors are printed differently: a fault in the
    // experiment file is shown by its place in that file, without the "acq: " in front.
    try {
        if (runCommand->parsed() || checkCommand->parsed()) {
            experiment = LoadExperiment(runCommand->parsed() ? experimentRun.file : checkFile);
            if (runCommand->parsed()) {
                // Called here for its errors alone, and nothing is kept from it: options that
                // cannot make a run raise UsageError now, before a Session is built, and not
                // halfway through.
                ExperimentRunOptions(experiment, experimentRun);
                // Has to run before Session is constructed, as the session takes its module and
                // port from global.
                ApplyExperimentTarget(experiment, global);
            }
        }
    } catch (const ExperimentError& e) {
        // Printed as it stands: the message is expected to begin with the file, line and column,
        // in the form that the help of check describes.
        std::cerr << e.what() << "\n";
        return EXIT_USAGE;
    } catch (const UsageError& e) {
        // A UsageError does not say which file it concerns, so the file's name is put in front
        // here.
        std::cerr << experimentRun.file << ": " << e.what() << "\n";
        return EXIT_USAGE;
    }

    // Collects the highest result of the subcommands, which then passes through the checks on
    // output and signals below.
    int code = 0;
    try {
        // These three branches do not build the Session below: demo receives global and makes its
        // own arrangements, the dashboard gets only its own options, and check needs just the
        // experiment already loaded.
        if (demoCommand->parsed()) {
            code = RunDemo(global, demo);
        } else if (dashboardCommand->parsed()) {
            code = RunDashboard(dashboard);
        } else if (checkCommand->parsed()) {
            code = CheckExperiment(experiment, checkLang);
        } else {
            // One session serves the whole command line. The library's record of the outputs lasts
            // only while it is loaded, so "set analog 1.5 outputs" shows the 1.5 V only because
            // both use this object. It is destroyed at the end of this branch, before the final
            // check of standard output.
            Session session(global);
            for (CLI::App* sub : app.get_subcommands()) {
                // Looked at between subcommands, so a Ctrl-C during one keeps the next from
                // starting; the exit code for it is set at the end of main.
                if (StopRequested()) break;
                // Subcommands that return nothing leave this at 0 and report trouble by throwing.
                int result = 0;
                if (sub == info) ShowInfo(session);
                if (sub == ports) RunPorts(session);
                if (sub == readCommand) result = RunRead(session, read);
                if (sub == setCommand) RunSet(session, set);
                if (sub == outputs) RunOutputs(session);
                if (sub == logCommand) {
                    // Chooses between a plain and a served run in one place, so that publishing
                    // can wrap either. It takes the options as a parameter because RunLogPublished
                    // is handed the lambda and calls it with options of its own choosing; its
                    // references stay valid, as the call ends within this block.
                    auto runLog = [&](const LogOptions& o) { return serve.empty() ? RunLog(session, o) : RunLogServed(session, o, serve); };
                    result = publish.url.empty() ? runLog(log) : RunLogPublished(log, publish, runLog);
                }
                if (sub == calibrateCommand) result = RunCalibrate(session, calibrate);
                if (sub == runCommand) result = RunExperiment(session, experiment, experimentRun);
                // The maximum keeps a failure from being hidden by a later success: a read that
                // gives 1 followed by outputs with 0 ends in 1, and a log that gives 3 still shows
                // after it.
                code = std::max(code, result);
            }
        }
    } catch (const UsageError& e) {
        std::cerr << "acq: " << e.what() << "\n";
        return EXIT_USAGE;
    } catch (const Failure& e) {
        // Sends out what was already printed, so that on a shared terminal the results come before
        // the error that ended them.
        std::cout.flush();
        std::cerr << "acq: " << e.what() << "\n";
        code = EXIT_FAILURE_TO_RUN;
    } catch (const std::exception& e) {
        // The last resort, for exceptions that are neither of acq's own two kinds. The wording
        // differs from the handler above, while the exit code is the same.
        std::cout.flush();
        std::cerr << "acq: unexpected failure: " << e.what() << "\n";
        code = EXIT_FAILURE_TO_RUN;
    }
    // Comes after everything that prints there, since output may sit in a buffer and fail only
    // when it is written. The text returned is the reason for a failure, and empty if there was
    // none.
    std::string lost = FinishStandardOutput();
    if (!lost.empty()) {
        std::cerr << "acq: cannot write to standard output (" << lost << "): what it shows is incomplete\n";
        // A full disk behind "acq read > file" thus gives a failure even if each reading
        // succeeded, while a higher code, such as 3 from a log, is kept.
        code = std::max(code, EXIT_FAILURE_TO_RUN);
    }
    // A code of 128 or more means that the subcommand has already reported the interruption, as
    // log does with 130, so it is not announced twice. Otherwise the signal outranks the code so
    // far: a 1 followed by Ctrl-C, signal 2, ends in 130.
    if (StopRequested() && code < 128) {
        std::cerr << "acq: interrupted (" << os::SignalName(StopSignal()) << ")\n";
        code = 128 + StopSignal();
    }
    return code;
}
