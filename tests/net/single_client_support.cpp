// Starting and ending the one-client-at-a-time RFC 2217 server and its relay.
#include "net/single_client_support.h"

#include "loopback/loopback_port.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace acqdrv::net {

namespace {

constexpr const char* SOCAT = "/usr/bin/socat";
constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";
constexpr const char* EXAMPLE = "/usr/share/doc/python3-serial/examples/rfc2217_server.py";
// The example binds every interface; the tests' copy binds loopback only.
constexpr const char* EVERY_INTERFACE = "srv.bind(('', args.localport))";
constexpr const char* LOOPBACK_ONLY = "srv.bind(('127.0.0.1', args.localport))";

// Runs program in a child with its output discarded and returns the child's pid, or -1 when fork
// fails. argv must begin with the program's name and end with a null pointer, as execv expects.
int Spawn(const char* program, const char* const* argv) {
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execv(program, const_cast<char* const*>(argv));
        _exit(127);
    }
    return pid;
}

// Resets the caller's pid, so a second call does nothing. The guard matters because kill takes 0
// as the caller's process group and -1 as every process it may signal.
void End(int& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

bool SingleClientServerInstalled() {
    if (access(SOCAT, X_OK) != 0 || access(SYSTEM_PYTHON, X_OK) != 0 || access(EXAMPLE, R_OK) != 0) return false;
    // python3 can be there without the serial module, so importing it is tried; system gives 0
    // only when that exits with 0.
    std::string check = std::string(SYSTEM_PYTHON) + " -c 'import serial' >/dev/null 2>&1";
    return std::system(check.c_str()) == 0;
}

SingleClientServer::SingleClientServer(const std::string& device) : device_(device) {}

// Also clears up after a Start that failed halfway: a pid still -1 or an empty dir_ is passed
// over.
SingleClientServer::~SingleClientServer() {
    End(serverPid_);
    End(relayPid_);
    if (!dir_.empty()) {
        unlink((dir_ + "/rfc2217_server.py").c_str());
        rmdir(dir_.c_str());
    }
}

std::string SingleClientServer::Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

bool SingleClientServer::Start(std::string* why) {
    std::ifstream in(EXAMPLE);
    std::string source((std::istreambuf_iterator<char>(in)), {});
    // The exact text must be found, or the copy would still bind every interface.
    std::size_t at = source.find(EVERY_INTERFACE);
    if (at == std::string::npos) {
        *why = "the example server binds in a way this test does not know";
        return false;
    }
    source.replace(at, std::string(EVERY_INTERFACE).size(), LOOPBACK_ONLY);
    char folder[] = "/tmp/acqdrv-rfc2217-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        *why = "no temporary folder";
        return false;
    }
    dir_ = folder;
    const std::string script = dir_ + "/rfc2217_server.py";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // python3 reads it.
    std::ofstream(script) << source;

    const int relayPort = FreeLoopbackPort();
    const std::string listen = "TCP-LISTEN:" + std::to_string(relayPort) + ",bind=127.0.0.1,reuseaddr,fork";
    const std::string file = "FILE:" + device_ + ",raw,echo=0";
    const char* relayArgs[] = {SOCAT, listen.c_str(), file.c_str(), nullptr};
    relayPid_ = Spawn(SOCAT, relayArgs);
    if (!AwaitListening(relayPort, relayPid_)) {
        *why = "socat did not listen";
        return false;
    }
    // Picked while the relay already listens on its own port, so the kernel does not hand out the
    // same one again.
    port_ = FreeLoopbackPort();
    const std::string portText = std::to_string(port_);
    const std::string relayUrl = "socket://127.0.0.1:" + std::to_string(relayPort);
    const char* serverArgs[] = {SYSTEM_PYTHON, script.c_str(), "-p", portText.c_str(), relayUrl.c_str(), nullptr};
    serverPid_ = Spawn(SYSTEM_PYTHON, serverArgs);
    if (!AwaitListening(port_, serverPid_)) {
        *why = "the example server did not listen";
        return false;
    }
    return true;
}

int ConnectAndWaitForGreeting(int port) {
    int fd = ConnectToLoopback(port);
    if (fd < 0) return -1;
    pollfd watch{fd, POLLIN, 0};
    char greeting[64];
    // A connect succeeds once the kernel queues it, so only received bytes show that the server
    // took the connection. A peer that closes makes poll return 1 but recv 0, which counts as
    // failure.
    if (poll(&watch, 1, 5000) != 1 || recv(fd, greeting, sizeof greeting, 0) <= 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace acqdrv::net
