// info, read, set and outputs.
#include "commands.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "acqdrv.h"
#include "cp1252.h"
#include "errors.h"
#include "format.h"
#include "os.h"
#include "platform/net/port_url.h"

namespace acq {

namespace {

// The buffer has room to spare: "0x", 16 digits of a 64-bit address and the final null take 19
// characters.
std::string Hex(const void* address) {
    char buffer[32];
    // the same form on every system (%p writes 0x7f... on Linux, 00007FF... on Windows)
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return buffer;
}

std::string Utf8(const std::string& bytes) { return Cp1252ToUtf8(bytes); }

// The count in a reply text such as "128\r", or nothing.
std::optional<int> CountInReply(const std::string& reply) {
    std::string digits = reply;
    while (!digits.empty() && (digits.back() == '\r' || digits.back() == '\n')) digits.pop_back();
    // Five digits at most keep the value at or below 99999, so the sum below cannot overflow an
    // int.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Each digit shifts the earlier ones up a place: "128" goes through 1, 12 and 128.
        value = value * 10 + (c - '0');
    }
    return value;
}

// One channel's result, held until all channels are read so that the three output formats work
// from the same data. For a binary input, unit and raw stay empty. With the counts option, raw
// repeats the value; for volts it comes from the reply text.
struct ReadRow {
    Channel channel;
    std::string name;  // UTF-8
    Reading reading;
    std::string unit;
    std::optional<int> raw;
    std::string reply;  // Windows-1252, as the library kept it
};

// Only for analog inputs, since the number indexes INPUT_RANGE_VOLTS directly.
std::string RangeText(int channel) {
    double top = INPUT_RANGE_VOLTS[channel];
    return "0-" + ShortestReal(top) + " V";
}

}  // namespace

void ShowInfo(Session& session) {
    // looked at before the library takes the port for itself
    session.Port();
    const Deliverable& library = session.Library(false);
    const PortTarget& target = session.Target();
    const PortStatus& port = session.Port();
    std::cout << "Module       " << target.module << "\n";
    std::cout << "Library      " << library.Path() << " (" << library.FoundBy() << ")\n";
    std::cout << "Title        " << Utf8(library.Title()) << "\n";
    std::cout << "Description  " << Utf8(library.Description()) << "\n";
    std::cout << "Port         COM" << target.com << " -> " << target.device << " (from "
              << MapSourceText(target) << "; " << target.variable
              << " maps it): " << PortStateWord(port.state) << (port.note.empty() ? "" : ", " + port.note) << "\n";
    if (port.state != PortState::Ready) std::cout << "             " << port.detail << "\n";

    const auto& rows = library.Directory();
    std::cout << "Directory    " << rows.size() << " entries from DLLFUNCTIONDIRECTORY, each bound from its text\n";
    // The widest text is measured first, because the address column can only line up once its
    // length is known.
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.text.size());
    for (const auto& row : rows) {
        std::cout << "  " << PadLeft(std::to_string(row.index), 2) << "  " << PadRight(row.text, width) << "  "
                  << Hex(row.entry) << " " << (row.symbol.empty() ? "?" : row.symbol);
        // An entry whose text could not be parsed is still listed, with the reason, so that the
        // rows agree with the entry count printed above them.
        if (!row.signature) std::cout << "  (unreadable: " << row.parseError << ")";
        std::cout << "\n";
    }
    std::cout << "By name      PEAD, PSAD, WEP (not in the directory)\n";
}

// Works from the session's target alone and does not ask for the library, unlike the other
// commands here.
void RunPorts(Session& session) { std::cout << PortsReport(session.Target()); }

// Reads all channels first and prints afterwards. A failed reading does not stop the run: it gets
// a row with its status, and the exit code tells the caller that at least one failed.
int RunRead(Session& session, const ReadOptions& options) {
    const Deliverable& library = session.Library(true);
    std::vector<ReadRow> rows;
    bool failed = false;
    for (const Channel& channel : options.channels) {
        // Checked before each reading, so a stop takes effect between channels. Nothing has been
        // printed to standard output yet, so a script never receives part of a table.
        if (StopRequested()) {
            std::cerr << "read: interrupted after " << rows.size() << " of "
                      << Counted(static_cast<long>(options.channels.size()), "reading", "readings") << "; nothing shown\n";
            // Follows the shell convention for a command ended by a signal: SIGINT, number 2,
            // gives 130.
            return 128 + StopSignal();
        }
        ReadRow row;
        row.channel = channel;
        row.name = ChannelName(library, channel);
        if (channel.kind == ChannelKind::BinaryInput) {
            row.reading = ReadBinary(library, channel.number);
        } else if (options.counts) {
            row.reading = ReadCounts(library, channel.number);
            row.unit = "counts";
            if (row.reading.Ok()) row.raw = static_cast<int>(row.reading.value);
        } else {
            row.reading = ReadVolts(library, channel.number);
            row.unit = "V";
        }
        session.CheckFirstReading(row.reading);
        row.reply = row.reading.reply;
        // Taken from the reply text rather than worked back from the volts, so it is the number
        // the device sent. If the text is anything but digits and a line end, raw stays empty.
        if (channel.kind == ChannelKind::AnalogInput && !options.counts && row.reading.Ok()) {
            row.raw = CountInReply(row.reply);
        }
        failed = failed || !row.reading.Ok();
        rows.push_back(row);
    }

    // A failed reading leaves its value and raw fields empty and keeps the same number of columns,
    // so it cannot be mistaken for a measured 0.
    if (options.format == ReadFormat::Csv) {
        std::cout << "channel,name,value,unit,raw,status\n";
        for (const ReadRow& row : rows) {
            std::cout << row.channel.Id() << "," << CsvField(row.name) << ","
                      << (row.reading.Ok() ? ShortestReal(row.reading.value) : "") << "," << row.unit << ","
                      << (row.raw ? std::to_string(*row.raw) : "") << "," << StatusWord(row.reading.status) << "\n";
        }
    } else if (options.format == ReadFormat::Json) {
        const PortTarget& target = session.Target();
        std::cout << "{\"module\": " << JsonString(target.module) << ", \"port\": \"COM" << target.com
                  << "\", \"device\": " << JsonString(target.device) << ", \"readings\": [";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const ReadRow& row = rows[i];
            // The comma comes before each object except the first, so the array never ends in one.
            // A value or raw count that is absent is written as null, not as a quoted string or 0.
            std::cout << (i == 0 ? "\n" : ",\n") << "  {\"channel\": " << JsonString(row.channel.Id())
                      << ", \"name\": " << JsonString(row.name) << ", \"value\": "
                      << (row.reading.Ok() ? ShortestReal(row.reading.value) : "null")
                      << ", \"unit\": " << JsonString(row.unit)
                      << ", \"raw\": " << (row.raw ? std::to_string(*row.raw) : "null")
                      << ", \"status\": " << JsonString(StatusWord(row.reading.status))
                      << ", \"reply\": " << JsonString(Utf8(row.reply)) << "}";
        }
        std::cout << "\n]}\n";
    } else {
        // Starts at 4, the length of the heading "name", so that shorter names do not push the
        // heading out of line.
        std::size_t width = 4;
        for (const ReadRow& row : rows) width = std::max(width, Utf8Length(row.name));
        // Each heading is printed once, before the first row of its kind. Rows keep the order of
        // options.channels and are not sorted into groups.
        bool analogHeader = false, binaryHeader = false;
        for (const ReadRow& row : rows) {
            std::string note;
            // The raw reply helps to explain a time-out or a bad reply. A refused channel is left
            // out, as its status word already says everything.
            if (!row.reading.Ok() && row.reading.status != ReadingStatus::Refused) {
                note = "  reply \"" + Cp1252ToDisplay(row.reply) + "\"";
            }
            if (row.channel.kind == ChannelKind::AnalogInput) {
                if (!analogHeader) {
                    std::cout << "Analog inputs, " << (options.counts ? "EA" : "EAD") << " on " << session.PortLabel()
                              << "\n  ch  " << PadRight("name", width) << "  range     "
                              << (options.counts ? "   counts" : "    volts  raw") << "\n";
                    analogHeader = true;
                }
                int c = row.channel.number;
                // Counts need no decimals, while volts take the number that suits the range: one
                // count is about 0.0196 V on a 5 V input but 0.0004 V on a 0.1 V input.
                std::cout << "  " << row.channel.Id() << "  " << PadRight(row.name, width) << "  "
                          << PadRight(RangeText(c), 8) << "  "
                          << PadLeft(ShowReading(row.reading, options.counts ? 0 : INPUT_DECIMALS[c]), 9);
                // Three places hold the largest count, 255. The dash marks a row without a usable
                // count.
                if (!options.counts) std::cout << "  " << PadLeft(row.raw ? std::to_string(*row.raw) : "-", 3);
                std::cout << note << "\n";
            } else {
                if (!binaryHeader) {
                    std::cout << "Binary inputs, EB on " << session.PortLabel() << "\n  ch  " << PadRight("name", width)
                              << "  state\n";
                    binaryHeader = true;
                }
                std::cout << "  " << row.channel.Id() << "  " << PadRight(row.name, width) << "  "
                          << PadLeft(ShowReading(row.reading, 0), 5) << note << "\n";
            }
        }
    }
    std::cout.flush();
    return failed ? EXIT_FAILURE_TO_RUN : 0;
}

// Sends up to three outputs in a fixed order: volts, raw, bit. A refusal of the volts or the bit
// throws, which skips whatever follows, but outputs already sent stay sent.
void RunSet(Session& session, const SetOptions& options) {
    const Deliverable& library = session.Library(true);
    const ChannelNames& names = library.Names();
    // The only check for a stop: it comes before the first send, and once sending has begun the
    // remaining outputs follow without another.
    if (StopRequested()) return;
    if (options.volts) {
        double result = library.Number("SAD", {0, *options.volts});
        if (result == ACQDRV_INVALID_VALUE) {
            throw Failure("the library refused the voltage " + ShortestReal(*options.volts) + " V (SAD gave -777)");
        }
        // The RSA and RSAD values are read after the send, so they show what the library recorded
        // for this call. They are no answer from the device.
        std::cout << Utf8(names.analogOutputVolts) << ": sent SAD(0, " << ShortestReal(*options.volts)
                  << ") = " << ShortestReal(result) << "; recorded RSA(0) = " << library.Number("RSA", {0})
                  << ", RSAD(0) = " << FixedReal(library.Number("RSAD", {0}), 4) << " V\n";
    }
    if (options.raw) {
        // Unlike SAD above, -777 is no reason to throw here, because the value has gone out
        // anyway. The result and the recorded values are printed first, then a note explains the
        // -777.
        double result = library.Number("SA", {0, double(*options.raw)});
        std::cout << Utf8(names.analogOutputRaw) << ": sent SA(0, " << *options.raw << ") = " << result
                  << "; recorded RSA(0) = " << library.Number("RSA", {0}) << ", RSAD(0) = "
                  << FixedReal(library.Number("RSAD", {0}), 4) << " V\n";
        if (result == ACQDRV_INVALID_VALUE) {
            std::cout << "  (SA answers -777 outside 1..254, but it sent and recorded the value all the same)\n";
        }
    }
    if (options.bit) {
        int bit = *options.bit;
        // options.state is read without a check, so whoever fills in the options must set it
        // whenever bit is set.
        double result = library.Number("SB", {double(bit), double(*options.state)});
        if (result == ACQDRV_INVALID_VALUE) throw Failure("the library refused SB(" + std::to_string(bit) + ")");
        // The name is looked up only after the refusal check, so a bit that the library refused is
        // never used as an index here.
        std::cout << Utf8(names.binaryOutputs[bit]) << ": sent SB(" << bit << ", " << *options.state << ") = " << result
                  << "; recorded RSB(" << bit << ") = " << library.Number("RSB", {double(bit)}) << "\n";
    }
    std::cout << "(the device does not acknowledge outputs: \"sent\" is all that is known)\n";
}

// Only reads the library's records and sends nothing. The figures therefore cover this run alone
// and may differ from what the device is putting out.
void RunOutputs(Session& session) {
    const Deliverable& library = session.Library(false);
    const ChannelNames& names = library.Names();
    // Widths are taken after the conversion to UTF-8 and with Utf8Length, not in bytes: a letter
    // such as "ü" takes two bytes there but one column.
    std::size_t width = std::max(Utf8Length(Utf8(names.analogOutputRaw)), Utf8Length(Utf8(names.analogOutputVolts)));
    for (const std::string& n : names.binaryOutputs) width = std::max(width, Utf8Length(Utf8(n)));
    std::cout << "Outputs as the library recorded them in this run (they start at 0 when it loads;\n"
                 "the device is not asked)\n";
    std::cout << "  " << PadRight(Utf8(names.analogOutputRaw), width) << "  RSA(0)  = " << library.Number("RSA", {0})
              << "\n";
    std::cout << "  " << PadRight(Utf8(names.analogOutputVolts), width)
              << "  RSAD(0) = " << FixedReal(library.Number("RSAD", {0}), 4) << " V\n";
    // Shows every line, including those never set in this run, which still have their starting
    // value of 0.
    for (int b = 0; b < BINARY_LINES; ++b) {
        std::cout << "  " << PadRight(Utf8(names.binaryOutputs[b]), width) << "  RSB(" << b
                  << ")  = " << library.Number("RSB", {double(b)}) << "\n";
    }
}

}  // namespace acq
