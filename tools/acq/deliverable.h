// A deliverable loaded the way a host loads it: found by module name or
// path, its channel functions bound through the function directory from
// their signature texts, PEAD, PSAD and WEP bound by name.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signature.h"

namespace acq {

constexpr int ANALOG_INPUTS = 8;
constexpr int BINARY_LINES = 6;

// What to load: a module name (ACQDRV1, ACQDRV2), or a file when path is set.
struct LoadRequest {
    std::string module = "ACQDRV1";
    std::string path;
};

// One row of the directory as the library gave it.
struct DirectoryRow {
    int index = 0;
    std::string text;                    // the signature text, as given
    std::optional<Signature> signature;  // empty when the text does not parse
    std::string parseError;
    void* entry = nullptr;
    std::string symbol;  // the exported name at entry, from the dynamic symbols
};

// The channel names, copied at load before any reading, when the input names
// do not yet carry a reply text. Windows-1252 bytes.
struct ChannelNames {
    std::array<std::string, ANALOG_INPUTS> analogInputs;
    std::string analogOutputRaw;
    std::string analogOutputVolts;
    std::array<std::string, BINARY_LINES> binaryInputs;
    std::array<std::string, BINARY_LINES> binaryOutputs;
};

class Deliverable {
public:
    // Loads the library and binds it; throws Failure with a message for the
    // user when the file is missing, does not load, or is no deliverable.
    explicit Deliverable(const LoadRequest& request);
    ~Deliverable();
    Deliverable(const Deliverable&) = delete;
    Deliverable& operator=(const Deliverable&) = delete;

    // Where the file was found, and how.
    const std::string& Path() const { return path_; }
    const std::string& FoundBy() const { return foundBy_; }
    const std::vector<DirectoryRow>& Directory() const { return directory_; }
    const ChannelNames& Names() const { return names_; }

    // Calls a directory function by name (case ignored, so "DETAIL" finds
    // "Detail"); the arguments are converted to the types its text gives.
    Value Call(std::string_view name, std::initializer_list<double> arguments) const;
    double Number(std::string_view name, std::initializer_list<double> arguments) const {
        return Call(name, arguments).Number();
    }
    // A text result copied out of the library (Windows-1252 bytes).
    std::string Text(std::string_view name, std::initializer_list<double> arguments) const;

    double* Pead(int16_t channel) const;
    double* Psad(int16_t channel, const double* volts) const;
    // Closes the port now; the library stays loaded.
    int16_t Wep(int16_t reason) const;

    std::string Title() const { return Text("TITRE", {}); }
    std::string Description() const { return Text("DETAIL", {}); }
    // The COM port named in the title ("Orphy GTS, Com2:" -> 2), 0 when none.
    int ComNumber() const;

    // The row bound for a name, or nullptr.
    const DirectoryRow* Row(std::string_view name) const;

private:
    void Bind();

    void* handle_ = nullptr;
    std::string path_;
    std::string foundBy_;
    std::vector<DirectoryRow> directory_;
    ChannelNames names_;
    // called in the library's own convention (__stdcall on 32-bit Windows)
    void* pead_ = nullptr;
    void* psad_ = nullptr;
    void* wep_ = nullptr;
};

// The file name of a module on this system: ACQDRV1 -> "libacqdrv1.so".
std::string ModuleFileName(std::string_view module);

// The directory that holds the running acq.
std::string ProgramDirectory();

}  // namespace acq
