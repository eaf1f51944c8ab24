// Starting and stopping ser2net for the benchmark through posix_spawn.
#include "bench/ser2net_process.h"

#include "loopback/loopback_port.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

extern char** environ;

namespace bench {

namespace {

constexpr const char* SER2NET = "/usr/sbin/ser2net";

}  // namespace

// On false, error holds the reason. The mode and the program are checked first, so those failures
// leave server untouched.
bool StartSer2net(const std::string& device, const std::string& mode, Ser2netProcess& server, std::string& error) {
    if (mode != "rfc2217" && mode != "raw") {
        error = "--ser2net needs rfc2217 or raw";
        return false;
    }
    if (access(SER2NET, X_OK) != 0) {
        error = "ser2net is not installed (scripts/deps.sh installs it)";
        return false;
    }
    // Chosen here because both the configuration and the URL must name it.
    const int port = acqdrv::net::FreeLoopbackPort();
    // ser2net reads a file as YAML only by its .yaml name
    char dir[] = "/tmp/acqdrv-bench-ser2net-XXXXXX";
    // mkdtemp writes the final name over the X's, so dir has to be a writable array.
    if (mkdtemp(dir) == nullptr || port == 0) {
        error = "no configuration folder or port for ser2net";
        return false;
    }
    // Stored before the spawn so that StopSer2net can remove both after a later failure.
    server.dir = dir;
    server.config = server.dir + "/ser2net.yaml";
    std::ofstream yaml(server.config);
    yaml << "connection: &orphy\n"
         << "  accepter: " << (mode == "rfc2217" ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << port << "\n"
         << "  connector: serialdev," << device << ",9600n81,local\n"
         << "  options:\n"
         << "    kickolduser: false\n"
         << "    chardelay: false\n";
    // Flushes the text to disk before the child opens the file.
    yaml.close();
    server.url = std::string(mode == "rfc2217" ? "rfc2217://" : "socket://") + "127.0.0.1:" + std::to_string(port);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // its chatter ("Unable to start mdns") is of no interest here
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // -n keeps ser2net from detaching, so the spawned pid remains the server that StopSer2net
    // kills.
    char* argv[] = {const_cast<char*>(SER2NET), const_cast<char*>("-n"), const_cast<char*>("-d"),
                    const_cast<char*>("-c"), server.config.data(), nullptr};
    int spawned = posix_spawn(&server.pid, SER2NET, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // The pid is unspecified after a failed spawn; -1 makes StopSer2net skip the kill and only
        // remove the files.
        server.pid = -1;
        error = "ser2net could not be started";
        StopSer2net(server);
        return false;
    }
    // A successful spawn says nothing about the socket, so callers get the URL only once the port
    // listens.
    if (!acqdrv::net::AwaitListening(port, server.pid)) {
        error = "ser2net did not listen";
        StopSer2net(server);
        return false;
    }
    return true;
}

// Works from any stage of a start, and a second call does nothing because the fields are reset.
void StopSer2net(Ser2netProcess& server) {
    if (server.pid > 0) {
        kill(server.pid, SIGKILL);
        // Reaps the child, which would otherwise stay a zombie; SIGKILL cannot be caught, so the
        // wait ends.
        waitpid(server.pid, nullptr, 0);
    }
    server.pid = -1;
    // The file goes first, as rmdir removes only an empty folder.
    if (!server.config.empty()) unlink(server.config.c_str());
    if (!server.dir.empty()) rmdir(server.dir.c_str());
    server.config.clear();
    server.dir.clear();
}

}  // namespace bench
