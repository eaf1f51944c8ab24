// Starting and stopping a real ser2net on loopback for the tests.
#include "net/ser2net_support.h"

#include "loopback/loopback_port.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace acqdrv::net {

namespace {

constexpr const char* SER2NET = "/usr/sbin/ser2net";

}  // namespace

bool Ser2netInstalled() { return access(SER2NET, X_OK) == 0; }

// The port is picked and written to the configuration once, so a Start after a Stop listens on the
// same one. The stream closes when the constructor ends, so the file is written out before Start
// can run.
Ser2net::Ser2net(const std::string& device, const Ser2netOptions& options) : accepter_(options.accepter) {
    char dir[] = "/tmp/acqdrv-ser2net-XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = dir;
    config_ = dir_ + "/ser2net.yaml";
    port_ = FreeLoopbackPort();
    std::ofstream yaml(config_);
    yaml << "connection: &orphy\n"
         << "  accepter: " << (accepter_ == Accepter::Rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << port_
         << "\n"
         << "  connector: serialdev," << device << "," << options.line << ",local\n"
         << "  options:\n"
         << "    kickolduser: " << (options.kickOldUser ? "true" : "false") << "\n"
         << "    chardelay: false\n";
}

Ser2net::~Ser2net() {
    Stop();
    if (!dir_.empty()) {
        // The file goes first, as rmdir takes only an empty folder.
        unlink(config_.c_str());
        rmdir(dir_.c_str());
    }
}

bool Ser2net::Start() {
    if (pid_ > 0) return true;
    pid_ = fork();
    if (pid_ == 0) {
        // its chatter ("Unable to start mdns") is of no interest to the test
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        // -n keeps ser2net from detaching, so pid_ remains the server's own pid for Stop to kill.
        execl(SER2NET, SER2NET, "-n", "-d", "-c", config_.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit skips the exit handlers and stdio buffers the child
        // copied from the test.
        _exit(127);
    }
    return AwaitListening(port_, pid_);
}

// waitpid reaps the child, and -1 makes a second Stop, such as the destructor's, do nothing.
void Ser2net::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string Ser2net::Url() const {
    return std::string(accepter_ == Accepter::Rfc2217 ? "rfc2217://" : "socket://") + "127.0.0.1:" + std::to_string(port_);
}

}  // namespace acqdrv::net
