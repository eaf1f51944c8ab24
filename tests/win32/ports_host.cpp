// The port rules' DLL under test, built for 32-bit and for x64 hosts: loads
// acqdrv_ports.dll by name and binds its C interface by plain name, as the
// Python package does through ctypes, then runs the project's tables of port
// cases and COM port names through it. Run by wine_driver.py, which serves
// simulated devices behind COM5, COM12 and COM2 (and leaves COM1 without one).
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "acqdrv_ports.h"

namespace {

// The tables, read through Wine's drive for the host's file system.
const char* const PORT_CASES = "Z:" ACQDRV_PORT_CASES;
const char* const COM_NAMES = "Z:" ACQDRV_COM_NAMES;

using CheckFn = int (*)(const char*, AcqdrvPortStatus*);
using ComPathFn = std::size_t (*)(const char*, char*, std::size_t);
using ParseUrlFn = int (*)(const char*, char*, std::size_t, char*, std::size_t, int*, char*, std::size_t);
using MapFn = std::size_t (*)(int, const char*, const char*, char*, std::size_t, char*, std::size_t);
using ListFn = std::size_t (*)(char*, std::size_t);

// The test driver's services, asked on stdout and answered on stdin.
std::string AskDriver(const std::string& request) {
    std::printf("@@ %s\n", request.c_str());
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) return "ERR no driver";
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

// The DLL as a host in another language takes it: by file name, then each
// function by its plain name.
class PortRules : public ::testing::Test {
protected:
    static void SetUpTestSuite() { module_ = LoadLibraryA("acqdrv_ports.dll"); }
    static void TearDownTestSuite() {
        if (module_ != nullptr) FreeLibrary(module_);
        module_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(module_, nullptr) << "acqdrv_ports.dll: error " << GetLastError(); }
    template <typename F>
    static F Bind(const char* name) {
        FARPROC p = GetProcAddress(module_, name);
        EXPECT_NE(p, nullptr) << "no export " << name;
        return reinterpret_cast<F>(reinterpret_cast<void*>(p));
    }
    static HMODULE module_;
};
HMODULE PortRules::module_ = nullptr;

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

std::vector<std::vector<std::string>> Rows(const char* path) {
    std::ifstream table(path, std::ios::binary);
    EXPECT_TRUE(table.good()) << path;
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(table, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        rows.push_back(Fields(line));
    }
    return rows;
}

// "\x0a" in a table field is that byte.
std::string Decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A name as the messages show it: quoted, controls, quotes and backslashes
// as \xNN.
std::string Shown(const std::string& name) {
    std::string shown = "\"";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            shown += escape;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown + "\"";
}

// The COM port (5 in "COM5", 12 in "\\.\com12") of a name the table gives.
int PortNumber(const std::string& name) {
    std::size_t digits = name.find_first_of("0123456789");
    return digits == std::string::npos ? 0 : std::atoi(name.c_str() + digits);
}

// The rows every system shares (url: the text as it stands) and the
// Windows ones (win-*); the kinds of the POSIX tests name files and ttys
// that Windows has not.
//   win-device: a COM port with a simulated device behind it
//   win-none:   a COM port that Wine maps to no device (a number above any
//               that Wine gives the machine's own serial ports)
// (A port another program holds is not among them: Wine lets a second
// CreateFile of a COM port through where Windows refuses it.)
//   win-served: the simulator of COM2 on its own TCP port (rfc2217), the
//               text's {url} its URL
//   win-text:   the text as it stands
TEST_F(PortRules, EveryWindowsCaseOfTheSharedTable) {
    auto check = Bind<CheckFn>("acqdrv_ports_check");
    ASSERT_NE(check, nullptr);
    std::map<int, bool> served;
    std::string servedUrl;
    int rows = 0;
    for (const std::vector<std::string>& fields : Rows(PORT_CASES)) {
        ASSERT_EQ(fields.size(), 5u);
        const std::string& kind = fields[0];
        if (kind != "url" && kind.rfind("win-", 0) != 0) continue;
        SCOPED_TRACE(fields[4] + " (" + fields[1] + ")");
        std::string name = fields[1];
        if (kind == "win-device") {
            int port = PortNumber(name);
            if (!served[port]) {
                std::string answer = AskDriver("sim " + std::to_string(port));
                ASSERT_EQ(answer.rfind("OK", 0), 0u) << answer;
                served[port] = true;
            }
        }
        if (kind == "win-served") {
            if (servedUrl.empty()) {
                ASSERT_EQ(AskDriver("sim 2").rfind("OK", 0), 0u);
                std::string answer = AskDriver("ser2net 2 orphysim_rfc2217");
                ASSERT_EQ(answer.rfind("OK ", 0), 0u) << answer;
                servedUrl = answer.substr(3);
            }
            name = servedUrl;
        }
        AcqdrvPortStatus status{};
        int state = check(name.c_str(), &status);
        EXPECT_EQ(state, status.state);
        EXPECT_EQ(std::string(status.word), fields[2]) << status.detail;
        std::string sentence = fields[3];
        for (std::size_t at; (at = sentence.find("{shown}")) != std::string::npos;) sentence.replace(at, 7, Shown(name));
        EXPECT_NE(std::string(status.detail).find(sentence), std::string::npos) << status.detail;
        if (kind == "win-served") {
            EXPECT_NE(std::string(status.note), "") << "what the server agreed to";
        }
        ++rows;
    }
    EXPECT_GE(rows, 15);
    for (const auto& [port, on] : served) AskDriver("stop " + std::to_string(port));
    if (!servedUrl.empty()) {
        AskDriver("ser2net-stop 2");
        AskDriver("stop 2");
    }
}

// The COM name rule the DLLs open their port by, as the package asks it.
TEST_F(PortRules, TheComNamesTheLibraryTakes) {
    auto comPath = Bind<ComPathFn>("acqdrv_ports_com_path");
    ASSERT_NE(comPath, nullptr);
    int rows = 0;
    for (const std::vector<std::string>& fields : Rows(COM_NAMES)) {
        ASSERT_EQ(fields.size(), 3u);
        const std::string name = Decoded(fields[0]);
        SCOPED_TRACE(fields[2] + " (" + fields[0] + ")");
        char path[16] = "unchanged";
        std::size_t length = comPath(name.c_str(), path, sizeof path);
        const std::string want = fields[1] == "-" ? "" : fields[1];
        EXPECT_EQ(std::string(path), want);
        EXPECT_EQ(length, want.size());
        ++rows;
    }
    EXPECT_GE(rows, 20);
    // a buffer too small gets the start, the whole length comes back
    char small[5];
    EXPECT_EQ(comPath("com12", small, sizeof small), 9u);
    EXPECT_EQ(std::string(small), "\\\\.\\");
}

// The rest of the interface answers on Windows as on Linux, with the
// defaults of the DLLs' own port map.
TEST_F(PortRules, UrlsAndThePortMap) {
    auto parse = Bind<ParseUrlFn>("acqdrv_ports_parse_url");
    auto map = Bind<MapFn>("acqdrv_ports_map");
    auto list = Bind<ListFn>("acqdrv_ports_list");
    ASSERT_TRUE(parse != nullptr && map != nullptr && list != nullptr);
    char scheme[16], host[64], problem[256];
    int port = 0;
    EXPECT_EQ(parse("rfc2217://[::1]:2217", scheme, sizeof scheme, host, sizeof host, &port, problem, sizeof problem), 1);
    EXPECT_EQ(std::string(scheme) + " " + host + " " + std::to_string(port), "rfc2217 ::1 2217");
    EXPECT_EQ(parse("COM5", scheme, sizeof scheme, host, sizeof host, &port, problem, sizeof problem), 0);
    EXPECT_EQ(parse("socket://h:0", scheme, sizeof scheme, host, sizeof host, &port, problem, sizeof problem), -1);
    EXPECT_NE(std::string(problem).find("is not a port URL"), std::string::npos) << problem;

    struct Row {
        int com;
        const char* variable;  // nullptr: unset
        const char* given;
        const char* device;
        const char* source;
    };
    const Row rows[] = {
        {1, nullptr, nullptr, "COM1", "the default"},
        {2, nullptr, nullptr, "COM2", "the default"},
        {2, "", nullptr, "COM2", "the default, as ACQDRV_COM2 is empty"},
        {1, "com12", nullptr, "com12", "ACQDRV_COM1"},
        {1, "COM5", "COM7", "COM7", "port="},
    };
    for (const Row& row : rows) {
        const std::string variable = "ACQDRV_COM" + std::to_string(row.com);
        SetEnvironmentVariableA(variable.c_str(), row.variable);
        char device[64], source[128];
        std::size_t length = map(row.com, row.given, "port=", device, sizeof device, source, sizeof source);
        SetEnvironmentVariableA(variable.c_str(), nullptr);
        SCOPED_TRACE(variable + "=" + (row.variable ? row.variable : "(unset)"));
        EXPECT_EQ(std::string(device), row.device);
        EXPECT_EQ(length, std::string(row.device).size());
        EXPECT_EQ(std::string(source), row.source);
    }
    // the list opens no port; its length is asked with no room at all
    std::size_t whole = list(nullptr, 0);
    std::string text(whole + 1, '\0');
    EXPECT_EQ(list(text.data(), text.size()), whole);
}

}  // namespace
