// The demo's simulator on Windows: orphysim.exe, started with CreateProcess
// on a free loopback TCP port (Windows has no pseudo-terminals), its
// standard input and output pipes of acq's, its notes in a file deleted at
// its close. It runs in a job object that ends it when acq.exe ends, however
// acq.exe ends; and it has no console of its own, so that Ctrl-C is acq's
// to handle (acq then stops the simulator itself).
#include "simulator.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>

#include "errors.h"
#include "os.h"
#include "win32_error.h"

namespace acq {

namespace {

// How long the simulator gets to leave after "quit" before it is ended.
constexpr DWORD QUIT_WAIT_MS = 2000;
// How often a read that has nothing yet looks again (anonymous pipes have no
// time-outs): the wait is on the process, so its end is seen at once.
constexpr DWORD READ_POLL_MS = 5;
constexpr const char* PROGRAM = "orphysim.exe";

// One argument as the C run-time's parser reads it back (quotes, and the
// backslashes before them doubled).
std::string Quoted(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

void CloseHandleOf(void*& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = nullptr;
}

bool WriteAll(void* pipe, const std::string& bytes) {
    DWORD written = 0;
    // a simulator that has gone leaves a broken pipe: false, never a signal
    return pipe != nullptr && WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// A file for the child's standard error, deleted when its last handle closes.
HANDLE NotesFile() {
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "acq", 0, name) == 0) return nullptr;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

// A job that ends its processes when its last handle closes: acq.exe's, at
// its end, however it ends.
HANDLE EndingJob() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

}  // namespace

std::string FindSimulator(const std::string& given) {
    if (!given.empty()) {
        if (os::IsFile(given)) return given;
        // "--simulator C:\sim\orphysim" names orphysim.exe, as the command prompt would
        return os::IsFile(given + ".exe") ? given + ".exe" : std::string();
    }
    const std::string here = os::ProgramDirectory();
    for (const std::string& candidate :
         {os::JoinPath(here, PROGRAM), os::JoinPath(os::JoinPath(os::JoinPath(here, ".."), "orphysim"), PROGRAM)}) {
        if (os::IsFile(candidate)) return candidate;
    }
    const char* path = std::getenv("PATH");
    const std::string directories = path != nullptr ? path : "";
    for (std::size_t start = 0; start <= directories.size();) {
        const std::size_t end = directories.find(';', start);
        std::string directory = directories.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? directories.size() + 1 : end + 1;
        // PATH may quote a folder that holds a semicolon
        if (directory.size() >= 2 && directory.front() == '"' && directory.back() == '"') {
            directory = directory.substr(1, directory.size() - 2);
        }
        if (directory.empty()) continue;
        const std::string candidate = os::JoinPath(directory, PROGRAM);
        if (os::IsFile(candidate)) return candidate;
    }
    return {};
}

bool PtysAvailable() { return false; }

std::string InBackground(const std::string& program, const std::string& arguments) {
    // start takes a first quoted argument as the window's title: "" gives none
    return "start \"\" " + Quoted(program) + " " + arguments;
}

Simulator::Simulator(const std::string& program, const std::vector<std::string>& options, SimulatorLine)
    : line_(SimulatorLine::Tcp) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr, ours = nullptr;
    if (!CreatePipe(&childIn, &ours, &inherited, 0)) throw Failure("cannot start the simulator: no pipe");
    toSimulator_ = ours;
    if (!CreatePipe(&ours, &childOut, &inherited, 0)) {
        CloseHandle(childIn);
        Stop(false);
        throw Failure("cannot start the simulator: no pipe");
    }
    fromSimulator_ = ours;
    // acq's own ends stay acq's
    SetHandleInformation(toSimulator_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(fromSimulator_, HANDLE_FLAG_INHERIT, 0);
    errors_ = NotesFile();

    // a port the system picks, on loopback only: the demo's device is no one else's
    std::string commandLine = Quoted(program) + " --exit-on-eof --listen socket://127.0.0.1:0";
    for (const std::string& option : options) commandLine += " " + Quoted(option);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = errors_ != nullptr ? static_cast<HANDLE>(errors_) : childOut;
    PROCESS_INFORMATION started{};
    job_ = EndingJob();
    // started held, so that it is in the job before it runs a single instruction;
    // no console: Ctrl-C in acq's console is acq's alone
    const BOOL made = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                     CREATE_SUSPENDED | DETACHED_PROCESS, nullptr, nullptr, &startup, &started);
    const DWORD reason = made ? 0 : GetLastError();
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!made) {
        Stop(false);
        throw Failure("the simulator " + program + " did not start: " + os::WindowsReason(reason));
    }
    process_ = started.hProcess;
    // outside a job (one that allows no nested job, before Windows 8) the
    // pipes still end it: with acq gone its input ends, and --exit-on-eof ends it
    if (job_ != nullptr && !AssignProcessToJobObject(job_, process_)) CloseHandleOf(job_);
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);

    AwaitReady(program, "LISTEN");
}

Simulator::~Simulator() { Stop(true); }

void Simulator::Stop(bool gently) {
    if (toSimulator_ != nullptr) {
        if (gently) WriteAll(toSimulator_, "quit\n");
        // its input ends: with --exit-on-eof that too ends it
        CloseHandleOf(toSimulator_);
    }
    if (process_ != nullptr) {
        if (!gently || WaitForSingleObject(process_, QUIT_WAIT_MS) != WAIT_OBJECT_0) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, INFINITE);
        }
    }
    CloseHandleOf(process_);
    // the job ends anything of it that is left
    CloseHandleOf(job_);
    CloseHandleOf(fromSimulator_);
    CloseHandleOf(errors_);
}

Simulator::Ending Simulator::ReadLine(std::chrono::steady_clock::time_point deadline, std::string& line) {
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line = pending_.substr(0, newline);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending_.erase(0, newline + 1);
            return Ending::Line;
        }
        if (pending_.size() > MOST_LINE_BYTES) return Ending::TooLong;
        DWORD waiting = 0;
        if (!PeekNamedPipe(fromSimulator_, nullptr, 0, nullptr, &waiting, nullptr)) return Ending::Closed;
        if (waiting > 0) {
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(fromSimulator_, buffer, waiting < sizeof buffer ? waiting : sizeof buffer, &got, nullptr) ||
                got == 0) {
                return Ending::Closed;
            }
            pending_.append(buffer, got);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Ending::TimedOut;
        // woken at once when the simulator ends; what it wrote before is read next
        if (process_ != nullptr) {
            WaitForSingleObject(process_, left.count() < READ_POLL_MS ? static_cast<DWORD>(left.count()) : READ_POLL_MS);
        } else {
            Sleep(READ_POLL_MS);
        }
    }
}

std::string Simulator::Command(const std::string& line) {
    if (!WriteAll(toSimulator_, line + "\n")) return {};
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ANSWER_TIMEOUT_MS);
    return ReadLine(deadline, answer) == Ending::Line ? answer : std::string();
}

std::string Simulator::Errors() const {
    if (errors_ == nullptr) return {};
    std::string text;
    char buffer[1024];
    OVERLAPPED at{};
    DWORD got = 0;
    while (text.size() < 4096 && ReadFile(errors_, buffer, sizeof buffer, &got, &at) && got > 0) {
        text.append(buffer, got);
        at.Offset += got;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace acq
