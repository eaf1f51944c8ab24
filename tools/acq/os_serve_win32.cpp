// What a served page asks of Windows: a temporary file deleted on close
// (FILE_FLAG_DELETE_ON_CLOSE) read and written at an offset, the system's
// random generator (BCryptGenRandom), and Winsock's options and errors.
#include "os_serve.h"
#include "win32_error.h"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <limits>

namespace acq::os {

namespace {

// The most one ReadFile or WriteFile moves.
constexpr std::size_t MOST_PER_CALL = 1u << 30;
// Tries at a new random name before the folder is given up on.
constexpr int NAME_TRIES = 8;

std::string Utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

OVERLAPPED At(long long at) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(static_cast<unsigned long long>(at) & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(at) >> 32);
    return where;
}

}  // namespace

Handle OpenScratchFile(const char* prefix, std::string& folder, std::string& error) {
    wchar_t path[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, path);
    if (n == 0 || n > MAX_PATH) {
        folder = "the folder for temporary files";
        error = WindowsReason(GetLastError());
        return NO_HANDLE;
    }
    folder = Utf8(path);
    for (int attempt = 0; attempt < NAME_TRIES; ++attempt) {
        unsigned char bytes[8];
        if (!RandomBytes(bytes, sizeof bytes, error)) return NO_HANDLE;
        std::wstring name = path;
        for (const char* c = prefix; *c != '\0'; ++c) name += static_cast<wchar_t>(*c);
        name += L'-';
        static const wchar_t HEX[] = L"0123456789abcdef";
        for (unsigned char b : bytes) {
            name += HEX[b >> 4];
            name += HEX[b & 15];
        }
        name += L".tmp";
        // a new name (never a file or link that is there), shared with nobody,
        // gone with its last handle, kept in memory by the cache where it can be
        HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE) return reinterpret_cast<Handle>(file);
        DWORD why = GetLastError();
        if (why != ERROR_FILE_EXISTS && why != ERROR_ALREADY_EXISTS) {
            error = WindowsReason(why);
            return NO_HANDLE;
        }
    }
    error = "every name tried was taken";
    return NO_HANDLE;
}

// A handle opened for synchronous I/O reads and writes at the offset its
// OVERLAPPED names, whatever another thread does with the same handle.
bool ReadAt(Handle file, void* data, std::size_t size, long long at) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        OVERLAPPED where = At(at);
        DWORD got = 0;
        DWORD ask = static_cast<DWORD>(size < MOST_PER_CALL ? size : MOST_PER_CALL);
        if (!ReadFile(reinterpret_cast<HANDLE>(file), bytes, ask, &got, &where) || got == 0) return false;
        bytes += got;
        size -= got;
        at += got;
    }
    return true;
}

bool WriteAt(Handle file, const void* data, std::size_t size, long long at) {
    auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        OVERLAPPED where = At(at);
        DWORD put = 0;
        DWORD ask = static_cast<DWORD>(size < MOST_PER_CALL ? size : MOST_PER_CALL);
        if (!WriteFile(reinterpret_cast<HANDLE>(file), bytes, ask, &put, &where) || put == 0) return false;
        bytes += put;
        size -= put;
        at += put;
    }
    return true;
}

void CloseScratchFile(Handle file) {
    if (file != NO_HANDLE) CloseHandle(reinterpret_cast<HANDLE>(file));
}

bool RandomBytes(unsigned char* data, std::size_t size, std::string& error) {
    if (size > std::numeric_limits<ULONG>::max()) {
        error = "too many bytes asked";
        return false;
    }
    NTSTATUS status = BCryptGenRandom(nullptr, data, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
        error = "BCryptGenRandom failed (NTSTATUS 0x" + [&] {
            static const char HEX[] = "0123456789ABCDEF";
            std::string text;
            for (int shift = 28; shift >= 0; shift -= 4) text += HEX[(static_cast<unsigned long>(status) >> shift) & 15];
            return text;
        }() + ")";
        return false;
    }
    return true;
}

void PrepareListener(Handle socket, int sendBuffer) {
    auto s = static_cast<SOCKET>(socket);
    // SO_REUSEADDR on Windows lets another program take the same port and
    // share its connections: the port is this view's alone
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer), sizeof sendBuffer);
}

void ClearSocketError() { WSASetLastError(0); }

std::string SocketError() {
    int code = WSAGetLastError();
    return code != 0 ? WindowsReason(static_cast<unsigned long>(code)) : std::string();
}

// Windows gives a program no list of its own sockets to look in (there is no
// /proc/self/fd), and cpp-httplib hands its handlers none: each stream is
// written by the thread that holds its connection.
Handle FindConnection(const std::string&, int, int) { return NO_HANDLE; }

// A blocking socket sends without waiting while it is set non-blocking: the
// thread that holds the connection does not use it meanwhile.
long long SendNow(Handle socket, const char* data, std::size_t size) {
    auto s = static_cast<SOCKET>(socket);
    u_long on = 1, off = 0;
    if (ioctlsocket(s, FIONBIO, &on) != 0) return -1;
    int ask = static_cast<int>(size < MOST_PER_CALL ? size : MOST_PER_CALL);
    int n = send(s, data, ask, 0);
    int why = n < 0 ? WSAGetLastError() : 0;
    ioctlsocket(s, FIONBIO, &off);
    if (n >= 0) return n;
    return why == WSAEWOULDBLOCK ? 0 : -1;
}

}  // namespace acq::os
