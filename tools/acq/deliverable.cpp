// Loading and binding a deliverable.
#include "deliverable.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include "acqdrv.h"
#include "errors.h"

#ifndef ACQ_LIBDIR_FROM_BINDIR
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
    bool text;
};
constexpr Needed NEEDED[] = {
    {"EA", 1, false},  {"NEA", 1, true},  {"EAD", 1, false},    {"NEAD", 1, true},   {"SA", 2, false},
    {"NSA", 1, true},  {"SAD", 2, false}, {"NSAD", 1, true},    {"EB", 1, false},    {"NEB", 1, true},
    {"SB", 2, false},  {"NSB", 1, true},  {"DETAIL", 0, true},  {"TITRE", 0, true},  {"RSA", 1, false},
    {"RSAD", 1, false}, {"RSB", 1, false},
};

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool IsFile(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string LoadedPath(void* handle, const std::string& fallback) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
        map->l_name[0] == '\0') {
        return fallback;
    }
    char resolved[PATH_MAX];
    if (realpath(map->l_name, resolved) != nullptr) return resolved;
    return map->l_name;
}

}  // namespace

std::string ModuleFileName(std::string_view module) { return "lib" + Lower(module) + ".so"; }

std::string ProgramDirectory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string self(path, static_cast<std::size_t>(n));
    auto slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

Deliverable::Deliverable(const LoadRequest& request) {
    if (!request.path.empty()) {
        if (!IsFile(request.path)) throw Failure("library " + request.path + " does not exist");
        handle_ = dlopen(request.path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw Failure("cannot load library " + request.path + ": " + dlerror());
        foundBy_ = "--library";
    } else {
        std::string file = ModuleFileName(request.module);
        std::string here = ProgramDirectory();
        // next to acq, then the lib directory of the installation acq sits in
        const std::string candidates[] = {here + "/" + file, here + "/" ACQ_LIBDIR_FROM_BINDIR "/" + file};
        const char* why[] = {"next to acq", "in the installation's library directory"};
        for (std::size_t i = 0; i < std::size(candidates) && handle_ == nullptr; ++i) {
            if (!IsFile(candidates[i])) continue;
            handle_ = dlopen(candidates[i].c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle_ == nullptr) throw Failure("cannot load " + candidates[i] + ": " + dlerror());
            foundBy_ = why[i];
        }
        if (handle_ == nullptr) {
            // the system's own search: acq's run path, LD_LIBRARY_PATH, ld.so.cache
            handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle_ == nullptr) {
                throw Failure("library for module " + Upper(request.module) + " not found: no " + file + " in " +
                              here + ", in " + here + "/" ACQ_LIBDIR_FROM_BINDIR +
                              " or on the system's library path (name the file with --library PATH)");
            }
            foundBy_ = "on the library path";
        }
    }
    path_ = LoadedPath(handle_, request.path);
    try {
        Bind();
    } catch (...) {
        dlclose(handle_);
        throw;
    }
}

Deliverable::~Deliverable() {
    if (handle_ != nullptr) dlclose(handle_);
}

void Deliverable::Bind() {
    auto symbol = [this](const char* name) {
        void* address = dlsym(handle_, name);
        if (address == nullptr) throw Failure(path_ + " is not an Orphy GTS driver: it exports no " + name);
        return address;
    };
    using DirectoryFunction = AcqdrvDirectoryEntry* (*)(int16_t);
    auto directory = reinterpret_cast<DirectoryFunction>(symbol("DLLFUNCTIONDIRECTORY"));
    pead_ = reinterpret_cast<double* (*)(int16_t)>(symbol("PEAD"));
    psad_ = reinterpret_cast<double* (*)(int16_t, const double*)>(symbol("PSAD"));
    wep_ = reinterpret_cast<int16_t (*)(int16_t)>(symbol("WEP"));

    const AcqdrvDirectoryEntry* table = directory(0);
    if (table == nullptr) throw Failure(path_ + ": DLLFUNCTIONDIRECTORY gave no table");
    for (int k = 0; k < MOST_DIRECTORY_ROWS && (table[k].signature != nullptr || table[k].entry != nullptr); ++k) {
        DirectoryRow row;
        row.index = k;
        row.text = table[k].signature != nullptr ? table[k].signature : "";
        row.entry = table[k].entry;
        row.signature = ParseSignature(row.text, &row.parseError);
        Dl_info info{};
        if (row.entry != nullptr && dladdr(row.entry, &info) != 0 && info.dli_sname != nullptr) row.symbol = info.dli_sname;
        directory_.push_back(std::move(row));
    }

    for (const Needed& need : NEEDED) {
        const DirectoryRow* row = Row(need.name);
        if (row == nullptr) throw Failure(path_ + ": the function directory has no entry for " + need.name);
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

const DirectoryRow* Deliverable::Row(std::string_view name) const {
    std::string wanted = Upper(name);
    for (const DirectoryRow& row : directory_) {
        if (row.signature && Upper(row.signature->name) == wanted) return &row;
    }
    return nullptr;
}

Value Deliverable::Call(std::string_view name, std::initializer_list<double> arguments) const {
    const DirectoryRow* row = Row(name);
    if (row == nullptr) throw Failure("the library has no function " + std::string(name));
    auto value = CallEntry(row->entry, *row->signature, std::span<const double>(arguments.begin(), arguments.size()));
    if (!value) throw Failure("cannot call " + row->text + " with " + std::to_string(arguments.size()) + " arguments");
    return *value;
}

std::string Deliverable::Text(std::string_view name, std::initializer_list<double> arguments) const {
    Value value = Call(name, arguments);
    return value.type == ValueType::Text && value.text != nullptr ? std::string(value.text) : std::string();
}

int Deliverable::ComNumber() const {
    std::string title = Title();
    auto at = Upper(title).find("COM");
    if (at == std::string::npos || at + 3 >= title.size()) return 0;
    char digit = title[at + 3];
    return digit >= '1' && digit <= '9' ? digit - '0' : 0;
}

}  // namespace acq
