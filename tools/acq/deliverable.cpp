// Loading and binding a deliverable.
#include "deliverable.h"

#include <cctype>

#include "acqdrv.h"
#include "errors.h"
#include "os.h"

#ifndef ACQ_LIBDIR_FROM_BINDIR
// Relative to the directory of the running program, so an installation can be moved as a whole. A
// build with another layout defines its own value.
#define ACQ_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace acq {

namespace {

// The table ends with a null row after 17 entries; a library that gave no
// end would be read no further than this.
constexpr int MOST_DIRECTORY_ROWS = 64;

// The channel functions that acq calls, with the argument count and the
// kind of result it needs from each.
struct Needed {
    const char* name;
    std::size_t arguments;
    // True when the result must be text, false when it must be anything but text; Bind refuses a
    // mismatch either way.
    bool text;
};
// Bind checks every row here while loading, so a library with a missing or different function is
// refused before any reading rather than halfway through a run.
constexpr Needed NEEDED[] = {
    {"EA", 1, false},  {"NEA", 1, true},  {"EAD", 1, false},    {"NEAD", 1, true},   {"SA", 2, false},
    {"NSA", 1, true},  {"SAD", 2, false}, {"NSAD", 1, true},    {"EB", 1, false},    {"NEB", 1, true},
    {"SB", 2, false},  {"NSB", 1, true},  {"DETAIL", 0, true},  {"TITRE", 0, true},  {"RSA", 1, false},
    {"RSAD", 1, false}, {"RSB", 1, false},
};

// Changes bytes in place and keeps the length, so an offset found in the result also fits the
// original text; ComNumber relies on that. The unsigned cast is needed because toupper is
// undefined for negative values, which Windows-1252 letters can give.
std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string ModuleFileName(std::string_view module) { return os::ModuleFileName(std::string(module)); }

std::string ProgramDirectory() { return os::ProgramDirectory(); }

// A given path is final, with no search after it. A module name is looked for in two directories
// and then left to the system's search.
Deliverable::Deliverable(const LoadRequest& request) {
    std::string error;
    if (!request.path.empty()) {
        if (!os::IsFile(request.path)) throw Failure("library " + request.path + " does not exist");
        handle_ = os::OpenLibrary(request.path, error);
        if (handle_ == nullptr) throw Failure("cannot load library " + request.path + ": " + error);
        foundBy_ = "--library";
    } else {
        std::string file = ModuleFileName(request.module);
        std::string here = ProgramDirectory();
        std::string installed = os::JoinPath(here, ACQ_LIBDIR_FROM_BINDIR);
        // next to acq, then the lib directory of the installation acq sits in
        const std::string candidates[] = {os::JoinPath(here, file), os::JoinPath(installed, file)};
        const char* why[] = {"next to acq", "in the installation's library directory"};
        for (std::size_t i = 0; i < std::size(candidates) && handle_ == nullptr; ++i) {
            if (!os::IsFile(candidates[i])) continue;
            handle_ = os::OpenLibrary(candidates[i], error);
            // A file that exists but does not load ends the search here. Going on could pick up
            // another copy and hide the reason this one failed.
            if (handle_ == nullptr) throw Failure("cannot load " + candidates[i] + ": " + error);
            foundBy_ = why[i];
        }
        if (handle_ == nullptr) {
            // the system's own search (on Linux acq's run path, LD_LIBRARY_PATH, ld.so.cache)
            handle_ = os::OpenLibrary(file, error);
            if (handle_ == nullptr) {
                throw Failure("library for module " + Upper(request.module) + " not found: no " + file + " in " +
                              here + ", in " + installed + " or on " + os::LibrarySearchName() +
                              " (name the file with --library PATH)");
            }
            foundBy_ = "on the library path";
        }
    }
    // Set before Bind, whose error messages all begin with it.
    path_ = os::LibraryPath(handle_, request.path);
    try {
        Bind();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the library has to be closed
        // here.
        os::CloseLibrary(handle_);
        throw;
    }
}

Deliverable::~Deliverable() {
    if (handle_ != nullptr) os::CloseLibrary(handle_);
}

// Runs in a fixed order: the named exports, the directory rows, the check against NEEDED, and last
// the channel names, which are fetched through the rows just checked.
void Deliverable::Bind() {
    auto symbol = [this](const char* name) {
        void* address = os::LibrarySymbol(handle_, name);
        if (address == nullptr) throw Failure(path_ + " is not an Orphy GTS driver: it exports no " + name);
        return address;
    };
    using DirectoryFunction = AcqdrvDirectoryEntry*(ACQDRV_CALL*)(int16_t);
    auto directory = reinterpret_cast<DirectoryFunction>(symbol("DLLFUNCTIONDIRECTORY"));
    pead_ = symbol("PEAD");
    psad_ = symbol("PSAD");
    wep_ = symbol("WEP");

    const AcqdrvDirectoryEntry* table = directory(0);
    if (table == nullptr) throw Failure(path_ + ": DLLFUNCTIONDIRECTORY gave no table");
    // Only a row with both fields null ends the table. A row with one of them null is kept, so
    // Directory() can still show it.
    for (int k = 0; k < MOST_DIRECTORY_ROWS && (table[k].signature != nullptr || table[k].entry != nullptr); ++k) {
        DirectoryRow row;
        row.index = k;
        row.text = table[k].signature != nullptr ? table[k].signature : "";
        row.entry = table[k].entry;
        // A text that does not parse is no error yet: the row stays with its parseError, Row
        // passes over it, and loading fails only if a needed function is missing as a result.
        row.signature = ParseSignature(row.text, &row.parseError);
        if (row.entry != nullptr) row.symbol = os::SymbolAt(handle_, row.entry);
        directory_.push_back(std::move(row));
    }

    for (const Needed& need : NEEDED) {
        const DirectoryRow* row = Row(need.name);
        if (row == nullptr) throw Failure(path_ + ": the function directory has no entry for " + need.name);
        // Row returns only rows whose signature parsed, so the optional holds a value here.
        const Signature& s = *row->signature;
        if (row->entry == nullptr || !CanCall(s) || s.arguments.size() != need.arguments ||
            (s.result == ValueType::Text) != need.text) {
            throw Failure(path_ + ": directory entry " + std::to_string(row->index) + " \"" + row->text +
                          "\" is not a form acq can call for " + need.name);
        }
    }

    names_.analogOutputRaw = Text("NSA", {0});
    names_.analogOutputVolts = Text("NSAD", {0});
    for (int c = 0; c < ANALOG_INPUTS; ++c) names_.analogInputs[c] = Text("NEAD", {double(c)});
    for (int c = 0; c < BINARY_LINES; ++c) {
        names_.binaryInputs[c] = Text("NEB", {double(c)});
        names_.binaryOutputs[c] = Text("NSB", {double(c)});
    }
}

double* Deliverable::Pead(int16_t channel) const {
    // The cast must repeat the exported function's exact form, calling convention included,
    // because the stored pointer is untyped and the compiler cannot check it. The same goes for
    // Psad and Wep.
    return reinterpret_cast<double*(ACQDRV_CALL*)(int16_t)>(pead_)(channel);
}

double* Deliverable::Psad(int16_t channel, const double* volts) const {
    return reinterpret_cast<double*(ACQDRV_CALL*)(int16_t, const double*)>(psad_)(channel, volts);
}

int16_t Deliverable::Wep(int16_t reason) const { return reinterpret_cast<int16_t(ACQDRV_CALL*)(int16_t)>(wep_)(reason); }

// Ignores case on both sides and gives the first match. The pointer goes into directory_, which
// does not change after Bind, so it lasts as long as this object.
const DirectoryRow* Deliverable::Row(std::string_view name) const {
    std::string wanted = Upper(name);
    for (const DirectoryRow& row : directory_) {
        if (row.signature && Upper(row.signature->name) == wanted) return &row;
    }
    return nullptr;
}

// Throws for an unknown name or arguments that do not fit the signature. What the library itself
// answers, a refusal such as -777 included, comes back as an ordinary value for the caller to
// judge.
Value Deliverable::Call(std::string_view name, std::initializer_list<double> arguments) const {
    const DirectoryRow* row = Row(name);
    if (row == nullptr) throw Failure("the library has no function " + std::string(name));
    auto value = CallEntry(row->entry, *row->signature, std::span<const double>(arguments.begin(), arguments.size()));
    if (!value) throw Failure("cannot call " + row->text + " with " + std::to_string(arguments.size()) + " arguments");
    return *value;
}

std::string Deliverable::Text(std::string_view name, std::initializer_list<double> arguments) const {
    Value value = Call(name, arguments);
    // A null text becomes an empty string, since building a std::string from a null pointer is
    // undefined.
    return value.type == ValueType::Text && value.text != nullptr ? std::string(value.text) : std::string();
}

// Finds COM in any case and reads the one character after it: in "Orphy GTS, Com2:" COM is at 11
// and title[14] is '2', giving 2. A title that ends right after COM, or goes on with anything but
// 1 to 9, gives 0.
int Deliverable::ComNumber() const {
    std::string title = Title();
    auto at = Upper(title).find("COM");
    if (at == std::string::npos || at + 3 >= title.size()) return 0;
    char digit = title[at + 3];
    return digit >= '1' && digit <= '9' ? digit - '0' : 0;
}

}  // namespace acq
