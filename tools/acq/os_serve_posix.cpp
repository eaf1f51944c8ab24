// What a served page asks of a POSIX system: an unlinked temporary file read
// and written with pread and pwrite, /dev/urandom, and the process's own
// sockets found among its descriptors (/proc/self/fd).
#include "os_serve.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace acq::os {

namespace {

// The whole of size bytes at offset at through pread or pwrite, which may move
// fewer bytes than asked or be interrupted; false when the file ends or fails.
template <typename Byte, typename Transfer>
bool Whole(Transfer transfer, Handle file, Byte* data, std::size_t size, long long at) {
    int fd = static_cast<int>(file);
    while (size > 0) {
        ssize_t n = transfer(fd, data, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

}  // namespace

Handle OpenScratchFile(const char* prefix, std::string& folder, std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string name = folder + "/" + prefix + "-XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return NO_HANDLE;
    }
    // nobody else needs its name; it goes with the last descriptor
    unlink(name.c_str());
    return fd;
}

bool ReadAt(Handle file, void* data, std::size_t size, long long at) {
    return Whole(pread, file, static_cast<unsigned char*>(data), size, at);
}

bool WriteAt(Handle file, const void* data, std::size_t size, long long at) {
    return Whole(pwrite, file, static_cast<const unsigned char*>(data), size, at);
}

void CloseScratchFile(Handle file) {
    if (file >= 0) close(static_cast<int>(file));
}

bool RandomBytes(unsigned char* data, std::size_t size, std::string& error) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? std::strerror(errno) : "/dev/urandom ended";
            close(fd);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return true;
}

void PrepareListener(Handle socket, int sendBuffer) {
    int fd = static_cast<int>(socket);
    // a port in TIME_WAIT from the last run is taken again; a port that
    // another process listens on is not (no SO_REUSEPORT)
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
}

void ClearSocketError() { errno = 0; }

std::string SocketError() { return errno != 0 ? std::strerror(errno) : std::string(); }

Handle FindConnection(const std::string& peer, int peerPort, int localPort) {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return NO_HANDLE;
    Handle found = NO_HANDLE;
    while (dirent* entry = readdir(folder)) {
        int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == dirfd(folder)) continue;
        sockaddr_storage local{}, remote{};
        socklen_t localSize = sizeof local, remoteSize = sizeof remote;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) continue;
        char localHost[NI_MAXHOST], localPortText[NI_MAXSERV], host[NI_MAXHOST], portText[NI_MAXSERV];
        // the same form as cpp-httplib gives the peer's address in
        if (getnameinfo(reinterpret_cast<sockaddr*>(&local), localSize, localHost, sizeof localHost, localPortText,
                        sizeof localPortText, NI_NUMERICHOST | NI_NUMERICSERV) != 0 ||
            getnameinfo(reinterpret_cast<sockaddr*>(&remote), remoteSize, host, sizeof host, portText, sizeof portText,
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            continue;
        }
        if (std::atoi(localPortText) == localPort && std::atoi(portText) == peerPort && peer == host) {
            found = fd;
            break;
        }
    }
    closedir(folder);
    return found;
}

long long SendNow(Handle socket, const char* data, std::size_t size) {
    for (;;) {
        ssize_t n = send(static_cast<int>(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

}  // namespace acq::os
