// orphysim: plays an Orphy GTS laboratory interface on a pseudo-terminal or a
// TCP port, for the end-to-end tests, the command-line host and fault drills.
// One poll loop serves the device line and the line-based control interface
// on stdin.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "device.h"
#include "input_signal.h"
#include "listen_address.h"
#include "pty_line.h"
#include "system.h"
#include "tcp_line.h"
#include "traffic_log.h"

namespace orphysim {
namespace {

// Before "received" and "outputs" answer, the line must have been quiet this
// long, so that bytes a client wrote just before asking are counted: the
// kernel hands them to the master a moment after the client's write returns.
constexpr auto SETTLE_QUIET = std::chrono::milliseconds(20);
// ...but a client that never stops sending does not hold the answer longer than this.
constexpr auto SETTLE_LIMIT = std::chrono::milliseconds(250);
// Fastest pacing accepted; beyond it pacing is below the poll loop's resolution.
constexpr long MAX_PACE_BAUD = 1'000'000;
// How often a stdin terminal is looked at again while orphysim is in the
// background, and a stale exclusive flag on the slave looked for: a client
// sees either within a moment.
constexpr auto HOUSEKEEPING_EVERY = std::chrono::milliseconds(200);

// The figures here are written out by hand: 20 ms, 250 ms and 0.2 s repeat SETTLE_QUIET,
// SETTLE_LIMIT and HOUSEKEEPING_EVERY, so a changed constant needs a changed text.
constexpr const char* HELP = R"(usage: orphysim [options]

Plays an Orphy GTS laboratory interface on a pseudo-terminal. When ready it
prints "PTY <slave path>" (and "LINK <path>" with --link) on stdout. Clients
open the slave path; closing and reopening it is fine.
With --listen it serves the device on a TCP port instead and prints
"LISTEN <url>", the URL to give the library (ACQDRV_COM1=socket://...).

Device commands (ASCII lines ending in CR; LF is ignored):
  XEA n     analog input n = 0..7   -> reading 0..255 in decimal, then CR ("128\r")
  XEBIT n   binary input n = 0..5   -> "0\r" or "1\r"
  XSA v     analog output raw value, a signed decimal integer; no reply
  XSBIT n   set binary output n = 0..5; no reply
  XRBIT n   reset binary output n = 0..5; no reply
  Anything else, or a channel out of range, gets no reply and is logged.

Options (each also as --option=VALUE):
  --value CH=N        analog input CH reads the constant N
  --signal CH=SHAPE   analog input CH plays SHAPE:
                        const:N
                        sine:MID:AMP:PERIOD_S
                        ramp:MIN:MAX:PERIOD_S     (MIN at time 0, back to MIN each period)
                        exp:FROM:TO:TAU_S         (FROM at time 0, then towards TO with the
                                                   time constant TAU: TO + (FROM-TO) e^(-t/TAU))
                        noise:MID:AMP             (uniform in MID-AMP..MID+AMP, --seed)
                        csv:FILE                  (one value per line, or "t,value" rows
                                                   with t ignored; one value per reading,
                                                   looping; '#' lines and headers skipped;
                                                   a file of at most 16 MiB, or a pipe
                                                   that ends within 5 s)
                      Readings are rounded and clamped to 0..255. The time of a
                      sine, ramp or exp starts when the signal is set.
  --bit N=0|1         binary input N reads 0 or 1
  --seed N            seed of the noise (default 1)
  --loopback          the analog output raw value (clamped to 0..255) is the
                      reading of input 1 unless input 1 has an explicit value or
                      signal; binary output n is the reading of binary input n
  --fault MODE        start with a fault (see below)
  --pace BAUD         write reply bytes one at a time, 10 bits / BAUD apart
                      (1.04 ms at 9600); default: no pacing
  --log FILE          log traffic and notes (time, RX/TX, hex, printable); "-" = stderr.
                      Without it, notes (ignored lines, faults) still go to stderr.
  --link PATH         create the symlink PATH -> slave path, removed at exit; it
                      replaces only a symlink into /dev/pts (an earlier simulator's),
                      never a file, a folder or another symlink
  --listen ADDRESS    serve the device on TCP instead of a pty; ADDRESS is
                      [socket://|rfc2217://][HOST:]PORT: socket:// (the
                      default) passes raw bytes, rfc2217:// is a Telnet server
                      with Com Port Control, as ser2net serves a port. HOST
                      defaults to 127.0.0.1 (0.0.0.0 or :: for every
                      interface, to share the device with a class); PORT 0
                      takes a free port. One client at a time: a second one
                      reads "Port already in use..." and is closed. A client
                      that sets another line than 9600 8N1 over rfc2217://
                      is not heard by the device.
  --exit-on-eof       exit when stdin reaches end of file (default: keep running)
  --help              this text
Defaults: analog input ch reads 16*ch+8 (8, 24, ..., 120); binary inputs read 0.

Fault modes:
  none        normal replies
  silent      no replies at all (commands still take effect)
  no-cr       reply without its CR ("128")
  garbage     reply "ab?c\r" instead of the reading
  nul         a NUL after the first character ("1" NUL "28\r")
  delay:MS    reply MS milliseconds late
  extra       extra bytes after the CR ("128\r999\r")
  long        300 digits (the reading repeated) without CR, then CR
  highbytes   bytes above 127 inside the reply (E9 "1" FF "28\r")
  flood       after each command line (and its reply) 2000 bytes of printable
  flood:N     junk with a CR every 32 bytes (N bytes), at the --pace rate or
              9600 baud; the next reply cuts the junk short
  hangup      the next command line closes the pty (the client sees POLLHUP and
              EIO) or, with --listen, the client's connection (new ones are
              reset); the mode then returns to none. Use "replug" to plug back in.

Control commands on stdin, one per line; each answered by one line on stdout.
When stdin is a terminal, it is read only while orphysim runs in the
foreground: started with "&" in an interactive shell, it serves its device
and leaves the terminal to the shell (fg brings the control lines back).
  value CH N          -> OK ...      analog input CH reads N
  signal CH SHAPE     -> OK ...      SHAPE as for --signal, or "default"
  bit N 0|1           -> OK ...
  fault MODE          -> OK ...
  loopback on|off     -> OK ...
  pace BAUD|off       -> OK ...
  received            -> RECEIVED <hex of every byte received since the last
                         received or clear, e.g. 58454120330D; empty after the space>
  clear               -> OK clear    forget the received bytes
  outputs             -> OUTPUTS analog=<raw> bits=<outputs 0..5 as 0/1, e.g. 000100>
  hangup              -> OK hangup   close the pty now (the client sees hang-up);
                                     with --listen, close the connection and
                                     reset new ones
  replug              -> PTY <path>  hang up, open a new pty (a different path),
                                     move the --link symlink to it atomically;
                         LISTEN <url> with --listen: the same port, the next
                                     client served
  line                -> LINE baud=9600 data=8 parity=none stop=1 flow=none ...
                                     the line as the client set it (the pty's
                                     settings, or the rfc2217:// client's with
                                     dtr, rts and its requests); "LINE raw"
                                     for socket://
  quit                -> OK quit     and exit
  Errors answer "ERR <reason>". "received" and "outputs" first wait until the
  line has been quiet for 20 ms (250 ms at most), so that bytes a client has
  just written are counted.
SIGTERM, SIGINT and SIGHUP exit cleanly, removing the symlink.
On Windows (orphysim.exe) the device is served with --listen only, as there
are no pseudo-terminals; Ctrl-C, Ctrl-Break and closing the console exit
cleanly, and a csv: signal reads a file (not a pipe).
A client that dies holding the slave in exclusive mode (TIOCEXCL) leaves the
flag set; once no client holds the slave's lock (flock) and no other process
has the slave open, orphysim clears it within 0.2 s, so that the next client
can open the port.
)";

// Flushes after each line, because stdout into a pipe is block-buffered and a program waiting for
// the "PTY" line or an answer would not see it.
void Say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string hex;
    for (const char c : bytes) {
        // A plain char may be signed; without the cast a byte above 127 would give a negative
        // index. E9 gives DIGITS[14] and DIGITS[9].
        const auto u = static_cast<unsigned char>(c);
        hex += DIGITS[u >> 4];
        hex += DIGITS[u & 15];
    }
    return hex;
}

// Splits at any run of whitespace, so the original spacing is lost; whoever needs it has to go
// back to the line itself.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Accepts 0..count-1. The range is checked on the wide integer, before the cast to int could cut
// it.
std::optional<int> ChannelNumber(std::string_view text, int count) {
    const auto number = ParseInteger(text);
    if (!number || *number < 0 || *number >= count) return std::nullopt;
    return static_cast<int>(*number);
}

// A zero duration is a valid answer and means no pacing, which FlushPending tests for; an empty
// result means the text was wrong.
std::optional<Clock::duration> PaceByteTime(std::string_view text) {
    if (text == "off" || text == "0") return Clock::duration::zero();
    const auto baud = ParseInteger(text);
    if (!baud || *baud < 1 || *baud > MAX_PACE_BAUD) return std::nullopt;
    return ByteTime(static_cast<long>(*baud));
}

// Joins the device model, its line and the control input in one thread. Client bytes go from
// ReadLine through the device to Deliver, which queues the replies in pending_ for FlushPending to
// write. Control lines go from ReadControl into controlLines_, and ProcessControlLines runs them
// in order. Configure comes before Run: line_ is null until Run creates it, and the methods that
// use it do not check.
class Simulator {
  public:
    explicit Simulator(Clock::time_point start) : start_(start), device_(1, start), log_(start) {}

    // Reads the command line; returns an exit status to stop with, or nothing to run.
    std::optional<int> Configure(int argc, char** argv);
    int Run();

  private:
    bool SetInput(int channel, const std::string& shape, std::string& error);
    void HandleControl(const std::string& line, Clock::time_point now);
    void AnswerQuery(const std::string& line);
    void ProcessControlLines(Clock::time_point now);
    void ReadControl();
    void ReadLine(Clock::time_point now);
    void Deliver(DeviceEvents& events);
    void FlushPending();
    void Unplug(const std::string& why);
    void Dropped(const std::string& why);
    std::optional<Clock::time_point> NextDeadline() const;

    Clock::time_point start_;
    Device device_;
    TrafficLog log_;
    std::string link_;
    std::optional<ListenAddress> listen_;
    std::unique_ptr<Line> line_;
    bool exitOnEof_ = false;

    // Replies in the order they go out. The front one may be partly written; its sent field says
    // how far.
    std::deque<Transmission> pending_;
    Clock::time_point lineFreeAt_{};  // a paced byte may not go before this
    bool waitWritable_ = false;       // the master is full: write again on POLLOUT

    // Raw client bytes since the last "received" or "clear"; a hang-up or a replug leaves them in
    // place.
    std::string received_;
    // The start of a control line whose newline has not come yet, kept between reads.
    std::string controlBuffer_;
    std::deque<std::string> controlLines_;
    // A "received" or "outputs" query waiting for the line to go quiet. While one waits, later
    // control lines stay queued.
    struct Settle {
        std::string line;
        // Moves on with each read from the client, but not past giveUpAt.
        Clock::time_point quietUntil;
        Clock::time_point giveUpAt;
    };
    std::optional<Settle> settling_;
    // False once the control input has ended, so that the loop stops waiting on it.
    bool stdinOpen_ = true;
    // Starts at the clock's epoch, so the first pass of the loop does the housekeeping at once.
    Clock::time_point nextHousekeeping_{};
    bool quit_ = false;
};

// Takes the time on each call, so a sine, ramp or exponential starts when it is set. The device is
// touched only after the shape has parsed: on an error the channel keeps the signal it had.
bool Simulator::SetInput(int channel, const std::string& shape, std::string& error) {
    const auto now = Clock::now();
    if (shape == "default") {
        device_.ResetSignal(channel);
        return true;
    }
    auto signal = ParseSignal(shape, now, error);
    if (!signal) return false;
    device_.SetSignal(channel, std::move(*signal));
    return true;
}

std::optional<int> Simulator::Configure(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Inputs are collected here and applied after the loop, so no csv file is read before the
    // whole command line has been accepted.
    std::vector<std::pair<int, std::string>> inputs;
    uint32_t seed = 1;
    std::optional<std::string> logPath;

    // Returns 2, so that a caller can report the mistake and stop with its status in one
    // statement.
    const auto usage = [](const std::string& message) {
        std::fprintf(stderr, "orphysim: %s (see --help)\n", message.c_str());
        return 2;
    };
    // "CH=VALUE" of --value, --signal and --bit
    const auto assignment = [](const std::string& text, int count) -> std::optional<std::pair<int, std::string>> {
        // Splits at the first '=' only, so the value may hold others: "3=csv:a=b.txt" is channel 3
        // with "csv:a=b.txt".
        const auto equals = text.find('=');
        if (equals == std::string::npos) return std::nullopt;
        const auto channel = ChannelNumber(std::string_view(text).substr(0, equals), count);
        if (!channel) return std::nullopt;
        return std::pair{*channel, text.substr(equals + 1)};
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::optional<std::string> inlineValue;
        // The first '=' ends the option's name, so "--value=3=128" gives "--value" with the inline
        // value "3=128". Arguments that do not begin with "--" are left whole.
        if (const auto equals = option.find('='); option.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue = option.substr(equals + 1);
            option.resize(equals);
        }
        // Moves i past the argument it takes, so an option may call this only once. The argument
        // is taken whatever it looks like, even with leading dashes.
        const auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        // An option that takes no value must not have one: "--loopback=on" fails this test,
        // matches no later branch and ends as an unknown option.
        const auto flag = [&]() { return !inlineValue; };

        if (option == "--help" && flag()) {
            std::fputs(HELP, stdout);
            return 0;
        } else if (option == "--loopback" && flag()) {
            device_.SetLoopback(true);
        } else if (option == "--exit-on-eof" && flag()) {
            exitOnEof_ = true;
        } else if (option == "--value" || option == "--signal") {
            const auto text = value();
            // A missing value and a malformed one both end up empty here and share one message.
            const auto set = text ? assignment(*text, ANALOG_INPUTS) : std::nullopt;
            if (!set) return usage(option + " needs CH=" + (option == "--value" ? "N" : "SHAPE") + " with CH 0..7");
            // "--value 3=128" is stored as "const:128", so both options go through the same parser
            // later, in command-line order.
            inputs.emplace_back(set->first, option == "--value" ? "const:" + set->second : set->second);
        } else if (option == "--bit") {
            const auto text = value();
            const auto set = text ? assignment(*text, BINARY_CHANNELS) : std::nullopt;
            if (!set || (set->second != "0" && set->second != "1")) return usage("--bit needs N=0|1 with N 0..5");
            device_.SetInputBit(set->first, set->second == "1");
        } else if (option == "--seed") {
            const auto text = value();
            const auto number = text ? ParseInteger(*text) : std::nullopt;
            // The upper limit is the largest uint32_t, so the cast below keeps the value.
            if (!number || *number < 0 || *number > 0xFFFFFFFFLL) return usage("--seed needs 0..4294967295");
            seed = static_cast<uint32_t>(*number);
        } else if (option == "--fault") {
            const auto text = value();
            const auto fault = text ? ParseFault(*text) : std::nullopt;
            if (!fault) return usage("--fault needs a mode");
            device_.SetFault(*fault);
        } else if (option == "--pace") {
            const auto text = value();
            const auto byteTime = text ? PaceByteTime(*text) : std::nullopt;
            if (!byteTime) return usage("--pace needs a baud rate 1.." + std::to_string(MAX_PACE_BAUD));
            device_.SetPace(*byteTime);
        } else if (option == "--log") {
            logPath = value();
            if (!logPath) return usage("--log needs a file or -");
        } else if (option == "--link") {
            const auto text = value();
            if (!text || text->empty()) return usage("--link needs a path");
            link_ = *text;
        } else if (option == "--listen") {
            const auto text = value();
            listen_ = text ? ParseListenAddress(*text) : std::nullopt;
            if (!listen_) return usage("--listen needs [socket://|rfc2217://][HOST:]PORT with PORT 0..65535");
        } else {
            return usage("unknown option " + args[i]);
        }
    }

    // Checked after the loop, so the order of the two options does not matter.
    if (listen_ && !link_.empty()) return usage("--link names a pty: it does not go with --listen");
    std::string error;
    if (logPath && !log_.Open(*logPath, error)) return usage(error);
    device_.Reseed(seed);
    for (const auto& [channel, shape] : inputs) {
        if (!SetInput(channel, shape, error)) {
            // A stop signal during a csv read makes SetInput fail as well. It is told apart here
            // and gives the shell's usual status, 128 plus the signal number (130 for SIGINT),
            // instead of a usage message.
            if (StopRequest() != 0) return 128 + StopRequest();
            return usage("input " + std::to_string(channel) + ": " + error);
        }
    }
    return std::nullopt;
}

// The queue goes with the plug: the rest of a half-sent reply must not turn up at whoever connects
// next. The wait for room belonged to the old connection too.
void Simulator::Unplug(const std::string& why) {
    line_->Unplug(why);
    pending_.clear();
    waitWritable_ = false;
}

// The client left by itself, whereas Unplug pulls the cable from this side. Drop lets a TCP line
// go on to its next client, so waitWritable_ must not carry over and hold back that client's
// replies.
void Simulator::Dropped(const std::string& why) {
    // what was on its way to the client that went has nowhere to go
    line_->Drop(why);
    pending_.clear();
    waitWritable_ = false;
}

// Takes any text but "received" as "outputs"; HandleControl passes only these two.
void Simulator::AnswerQuery(const std::string& line) {
    if (line == "received") {
        Say("RECEIVED " + Hex(received_));
        // Cleared as soon as it is reported, so no byte appears in two answers.
        received_.clear();
        return;
    }
    std::string bits;
    // Output 0 comes first: with only output 3 set the text is "000100".
    for (int bit = 0; bit < BINARY_CHANNELS; ++bit) bits += device_.OutputBit(bit) ? '1' : '0';
    Say("OUTPUTS analog=" + std::to_string(device_.AnalogOutput()) + " bits=" + bits);
}

// Runs one control line. A blank line gets no answer; the queries may get theirs later, from
// ProcessControlLines; the other commands answer before this returns.
void Simulator::HandleControl(const std::string& line, Clock::time_point now) {
    const auto words = Words(line);
    if (words.empty()) return;
    const std::string& command = words[0];
    const auto ok = [&]() { Say("OK " + line); };
    // Returns nothing, so "return err(...)" answers and leaves the method in one statement.
    const auto err = [](const std::string& why) { Say("ERR " + why); };
    log_.Event("control: " + line);

    if ((command == "received" || command == "outputs") && words.size() == 1) {
        // With no client on the line there is nothing to wait for, so the answer goes out at once.
        if (!line_->Carries()) {
            AnswerQuery(command);
        } else {
            // Only notes the query. A quiet line answers after 20 ms; a client that keeps sending
            // pushes that on, up to 250 ms from now.
            settling_ = Settle{command, now + SETTLE_QUIET, now + SETTLE_LIMIT};
        }
    } else if (command == "value" && words.size() == 3) {
        const auto channel = ChannelNumber(words[1], ANALOG_INPUTS);
        std::string error;
        if (!channel) return err("value: channel must be 0..7");
        if (!ParseNumber(words[2])) return err("value: N must be a number");
        if (!SetInput(*channel, "const:" + words[2], error)) return err("value: " + error);
        ok();
    } else if (command == "signal" && words.size() >= 3) {
        const auto channel = ChannelNumber(words[1], ANALOG_INPUTS);
        if (!channel) return err("signal: channel must be 0..7");
        // the shape is the rest of the line, so that a csv file name may hold blanks
        const auto shapeAt = line.find(words[2], line.find(words[1]) + words[1].size());
        std::string error;
        // For "signal 2 csv:my file.txt" the search starts after the "2" and finds "csv:my", so
        // the shape is "csv:my file.txt". Going through words would have lost the blanks.
        if (!SetInput(*channel, line.substr(shapeAt), error)) return err("signal: " + error);
        ok();
    } else if (command == "bit" && words.size() == 3) {
        const auto bit = ChannelNumber(words[1], BINARY_CHANNELS);
        if (!bit || (words[2] != "0" && words[2] != "1")) return err("bit: expected bit 0..5 0|1");
        device_.SetInputBit(*bit, words[2] == "1");
        ok();
    } else if (command == "fault" && words.size() == 2) {
        const auto fault = ParseFault(words[1]);
        if (!fault) return err("fault: unknown mode " + words[1]);
        device_.SetFault(*fault);
        // Answers with the mode as it was understood, not with the words as typed.
        Say("OK fault " + FaultText(*fault));
    } else if (command == "loopback" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
        device_.SetLoopback(words[1] == "on");
        ok();
    } else if (command == "pace" && words.size() == 2) {
        const auto byteTime = PaceByteTime(words[1]);
        if (!byteTime) return err("pace: expected off or a baud rate 1.." + std::to_string(MAX_PACE_BAUD));
        device_.SetPace(*byteTime);
        ok();
    } else if (command == "clear" && words.size() == 1) {
        received_.clear();
        ok();
    } else if (command == "hangup" && words.size() == 1) {
        Unplug("hangup command");
        ok();
    } else if (command == "replug" && words.size() == 1) {
        std::string answer, error;
        // Emptied before the attempt, so old replies are gone even when Replug fails.
        pending_.clear();
        waitWritable_ = false;
        if (!line_->Replug(answer, error)) return err("replug: " + error);
        // Half a command from the old connection must not join the first bytes of the new one.
        device_.DropPartialLine();
        // Back to the epoch: the first paced byte on the new line need not wait for the last one
        // on the old.
        lineFreeAt_ = {};
        Say(answer);
    } else if (command == "line" && words.size() == 1) {
        Say(line_->Settings());
    } else if (command == "quit" && words.size() == 1) {
        ok();
        // Only sets a flag, so that Run leaves its loop and closes the line in the usual way.
        // Control lines still queued are not run.
        quit_ = true;
    } else {
        err("unknown control command: " + line);
    }
}

// Runs the queued lines strictly in order and stops at a query that is still waiting. If "clear"
// follows "received", it must not empty the bytes before they are reported.
void Simulator::ProcessControlLines(Clock::time_point now) {
    for (;;) {
        if (settling_) {
            // One test covers both limits, since quietUntil is kept from passing giveUpAt.
            if (now < settling_->quietUntil) return;
            AnswerQuery(settling_->line);
            // Reset only after the answer: AnswerQuery holds a reference to the text inside
            // settling_.
            settling_.reset();
        }
        if (controlLines_.empty() || quit_) return;
        const std::string line = controlLines_.front();
        controlLines_.pop_front();
        HandleControl(line, now);
    }
}

void Simulator::ReadControl() {
    // Complete lines are cut off controlBuffer_ below; a read may bring several, or only part of
    // one.
    const ControlRead read = ReadControlInput(controlBuffer_);
    if (read == ControlRead::Nothing) return;
    if (read == ControlRead::Ended) {
        // end of the control stream: a last line without its newline still counts
        if (!controlBuffer_.empty()) controlLines_.push_back(controlBuffer_);
        controlBuffer_.clear();
        // The lines already queued still run. Whether the program then ends is decided in Run, by
        // exitOnEof_.
        stdinOpen_ = false;
        return;
    }
    for (std::size_t end; (end = controlBuffer_.find('\n')) != std::string::npos;) {
        std::string line = controlBuffer_.substr(0, end);
        // Drops the CR of a CRLF ending, which would otherwise stay in the line and in its echoed
        // answer.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        controlLines_.push_back(line);
        controlBuffer_.erase(0, end + 1);
    }
}

// Carries out what the device decided. The notes are logged first, so they are kept even when a
// hang-up discards everything else in the batch.
void Simulator::Deliver(DeviceEvents& events) {
    for (const auto& note : events.notes) log_.Note(note);
    if (events.hangUp) {
        Unplug("hangup fault");
        return;
    }
    // Input that brings no reply leaves junk from an earlier flood flowing.
    if (events.sends.empty()) return;
    // a new reply interrupts the junk still flowing from the last flood
    std::erase_if(pending_, [](const Transmission& t) { return t.junk; });
    // Queued after the purge, so junk that belongs to this batch stays and follows its own reply.
    for (auto& send : events.sends) pending_.push_back(std::move(send));
}

// Reads until nothing waits. Carries is asked again before each read, because Deliver may have
// unplugged the line for a hang-up fault.
void Simulator::ReadLine(Clock::time_point now) {
    char buffer[4096];
    while (line_->Carries()) {
        const LineIo io = line_->Read(buffer, sizeof buffer);
        if (io.ended) {
            // Also throws away replies queued from bytes read earlier in this same loop, since
            // their reader has gone.
            Dropped(io.why);
            return;
        }
        if (io.count == 0) return;
        const std::string_view bytes(buffer, io.count);
        log_.Bytes("RX", bytes);
        // Kept before the device interprets anything, so ignored characters such as LF show up in
        // "received" too.
        received_.append(bytes);
        // Each read restarts the 20 ms of quiet, up to the limit: bytes that come 240 ms after the
        // query would move it to 260 ms, and the cap makes that 250.
        if (settling_) settling_->quietUntil = std::min(now + SETTLE_QUIET, settling_->giveUpAt);
        DeviceEvents events;
        device_.Receive(bytes, now, events);
        Deliver(events);
    }
}

// Writes what is due and returns when the next byte has to wait, the line is full or the client
// has gone. NextDeadline and Handle then see to it that the loop comes back here.
void Simulator::FlushPending() {
    while (line_->Carries() && !pending_.empty() && !waitWritable_) {
        Transmission& next = pending_.front();
        // Read afresh on each round, since the writes themselves take time and a paced byte may
        // have fallen due meanwhile.
        const auto now = Clock::now();
        // when this byte's time on the line begins
        const auto start = std::max(next.due, lineFreeAt_);
        // Only the front is looked at, so a delayed reply also holds back those behind it, and
        // replies keep their order.
        if (start > now) return;
        // An example for the timing below, at 1 ms per byte with a slot that began at 10 ms: a
        // write done at 10.3 ms frees the line at 11 ms, while one done at 15 ms frees it at 15
        // ms, so the slots missed are not made up.
        const bool paced = next.byteTime != Clock::duration::zero();
        // An unpaced reply is offered whole, but Write may take only a part; sent remembers where
        // to go on.
        const std::size_t count = paced ? 1 : next.bytes.size() - next.sent;
        const LineIo io = line_->Write(next.bytes.data() + next.sent, count);
        if (io.ended) {
            Dropped(io.why);
            return;
        }
        // Nothing taken means the line is full. The flag ends this loop and asks PollFds to watch
        // for room; Handle reports when there is some.
        if (io.count == 0) {
            waitWritable_ = true;
            return;
        }
        log_.Bytes("TX", std::string_view(next.bytes).substr(next.sent, io.count));
        next.sent += io.count;
        // the next byte follows this one's time on the line, as a UART sends
        // them back to back: waking up late does not stretch every byte; after
        // a stall of more than a byte the line starts again from now, not in a burst
        if (paced) lineFreeAt_ = std::max(start, Clock::now() - next.byteTime) + next.byteTime;
        // From here next no longer refers to anything; the loop takes the new front.
        if (next.sent == next.bytes.size()) pending_.pop_front();
    }
}

// Says when the loop has to wake even if no descriptor has anything to report.
std::optional<Clock::time_point> Simulator::NextDeadline() const {
    std::optional<Clock::time_point> deadline;
    // The same conditions as in FlushPending. Without them, a reply already due but stuck behind a
    // full line would give a deadline in the past, and the loop would spin.
    if (line_->Carries() && !pending_.empty() && !waitWritable_) {
        deadline = std::max(pending_.front().due, lineFreeAt_);
    }
    if (settling_ && (!deadline || settling_->quietUntil < *deadline)) deadline = settling_->quietUntil;
    // There is always a housekeeping time, so the result is never empty and bounds each wait.
    if (!deadline || nextHousekeeping_ < *deadline) deadline = nextHousekeeping_;
    return deadline;
}

// Opens the line, then repeats one pass until a stop signal, "quit", the end of the input with
// --exit-on-eof, or a failed wait. Settings it cannot make a line from give status 2, a line that
// does not open gives 1.
int Simulator::Run() {
    std::string error;
    if (listen_) {
        line_ = std::make_unique<TcpLine>(*listen_, log_);
    } else {
        line_ = MakePtyLine(link_, log_, error);
        if (!line_) {
            std::fprintf(stderr, "orphysim: %s (see --help)\n", error.c_str());
            return 2;
        }
    }
    std::vector<std::string> announce;
    if (!line_->Open(announce, error)) {
        std::fprintf(stderr, "orphysim: %s\n", error.c_str());
        return 1;
    }
    // Announced only once Open has succeeded, so a client may connect as soon as it reads the
    // line.
    for (const std::string& line : announce) Say(line);

    StartServing();
    while (StopRequest() == 0) {
        // Comes before the flush, so a "hangup" or "fault" takes effect before more replies go
        // out. It runs on every pass because a waiting query becomes ready through time alone.
        ProcessControlLines(Clock::now());
        if (quit_) break;
        // The end of the input does not cut off a query that is still settling or the lines queued
        // behind it.
        if (!stdinOpen_ && exitOnEof_ && controlLines_.empty() && !settling_) break;
        FlushPending();
        if (const auto now = Clock::now(); now >= nextHousekeeping_) {
            line_->Housekeeping();
            nextHousekeeping_ = now + HOUSEKEEPING_EVERY;
        }

        Watch watches[LINE_POLL_SLOTS];
        // The array has exactly the number of slots that PollFds is allowed to fill.
        const std::size_t lineCount = line_->PollFds(watches, waitWritable_);
        bool controlReady = false;
        // Whether stdin may be read is asked on each pass, since a shell can move the program
        // between foreground and background at any time. The housekeeping deadline makes sure a
        // change is noticed even on an idle line.
        if (!Wait(watches, lineCount, stdinOpen_ && ControlInputOurs(), NextDeadline(), controlReady, error)) {
            std::fprintf(stderr, "orphysim: %s\n", error.c_str());
            break;
        }
        // One time for the whole wake-up, so that every byte read in it counts as arriving at the
        // same moment.
        const auto now = Clock::now();
        bool lineEvents = false;
        for (std::size_t i = 0; i < lineCount; ++i) lineEvents = lineEvents || watches[i].revents != 0;
        // the data first, so that a client that left is gone before the
        // next one is taken (and is not refused); then the line's own events
        if (lineEvents) ReadLine(now);
        // Only lifts the block; the waiting bytes go out in FlushPending on the next pass.
        if (line_->Handle(watches, lineCount)) waitWritable_ = false;
        // The new lines run at the top of the next pass, after client bytes from the same wake-up
        // have reached the device and received_.
        if (controlReady) ReadControl();
    }

    if (StopRequest() != 0) log_.Event("stopped by signal " + std::to_string(StopRequest()));
    // Every way out of the loop comes through here, so the line is closed after a signal just as
    // after "quit".
    line_->Close();
    return 0;
}

}  // namespace
}  // namespace orphysim

int main(int argc, char** argv) {
    // Has to come before Configure, which may read a csv source: a stop signal during that read is
    // then noticed and ends it.
    orphysim::CatchStopRequests();
    orphysim::Simulator simulator(orphysim::Clock::now());
    // A status means stop here, with 0 after --help or 2 after a usage error; an empty result
    // means run.
    if (const auto status = simulator.Configure(argc, argv)) return *status;
    return simulator.Run();
}
