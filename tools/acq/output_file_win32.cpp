// Checked output files on Windows: created with CREATE_NEW so that an
// existing file is never overwritten unasked, opened with
// FILE_FLAG_OPEN_REPARSE_POINT so that a symbolic link or junction planted at
// the name is the thing opened (and refused), never what it points to.
#include "output_file.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "errors.h"
#include "win32_error.h"

namespace acq {

namespace {

bool Missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The volume and file index of an open file: which file it is.
bool Identity(HANDLE file, unsigned long long& volume, unsigned long long& index, DWORD* attributes) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return false;
    volume = info.dwVolumeSerialNumber;
    index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (attributes != nullptr) *attributes = info.dwFileAttributes;
    return true;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, Existing existing, const std::string& what, bool appendAllowed) {
    if (path == "-" || path == "/dev/stdout") {
        // whatever acq printed before goes first
        std::cout.flush();
        fd_ = 1;
        return;
    }
    path_ = path;
    const std::string named = what + " " + path;
    DWORD before = GetFileAttributesA(path.c_str());
    bool exists = before != INVALID_FILE_ATTRIBUTES;
    if (!exists && !Missing(GetLastError()))
        throw Failure("cannot write " + named + ": " + os::WindowsReason(GetLastError()));
    if (exists && (before & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw Failure(named + " is a symlink: acq does not write through symlinks (name the file itself)");
    }
    if (exists && (before & FILE_ATTRIBUTE_DIRECTORY) != 0) throw Failure(named + " is a folder");

    DWORD access = GENERIC_WRITE;
    DWORD disposition = CREATE_NEW;
    if (exists) {
        switch (existing) {
            case Existing::Refuse:
                throw Failure(named + " exists: add --force to replace it" +
                              std::string(appendAllowed ? ", or --append to add to it" : ""));
            case Existing::Replace: disposition = TRUNCATE_EXISTING; break;
            case Existing::Append:
                if (!appendAllowed) throw Failure(named + " exists: --append adds only to the CSV; add --force to replace it");
                // read back for the header
                access = GENERIC_READ | GENERIC_WRITE;
                disposition = OPEN_EXISTING;
                break;
        }
    }
    // a device (NUL, a COM port) is written as it is; TRUNCATE_EXISTING would refuse it
    HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE && exists && disposition == TRUNCATE_EXISTING) {
        file = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE && GetFileType(file) == FILE_TYPE_DISK) {
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
            SetLastError(ERROR_ACCESS_DENIED);
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            // a name that is taken but cannot be looked at is a link to nothing
            if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
                throw Failure(named + " is a symlink: acq does not write through symlinks (name the file itself)");
            }
            throw Failure(named + " appeared meanwhile: add --force to replace it");
        }
        throw Failure("cannot write " + named + ": " + os::WindowsReason(error));
    }
    created_ = !exists;
    bool regular = GetFileType(file) == FILE_TYPE_DISK;
    DWORD attributes = 0;
    if (regular && !Identity(file, device_, inode_, &attributes)) {
        DWORD error = GetLastError();
        CloseHandle(file);
        throw Failure("cannot write " + named + ": " + os::WindowsReason(error));
    }
    // what was looked at is what was opened: a link or a folder swapped in is not written through
    if (regular && ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (exists && (before & FILE_ATTRIBUTE_DEVICE) != 0))) {
        CloseHandle(file);
        if (created_) DeleteFileA(path.c_str());
        throw Failure(named + " changed while acq opened it");
    }
    const bool append = regular && existing == Existing::Append && exists;
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(file), append ? _O_APPEND : 0);
    if (fd_ < 0) {
        CloseHandle(file);
        throw Failure("cannot write " + named + ": no file descriptor left");
    }
    if (!regular) return;
    seekable_ = true;
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    recordEnd_ = append ? size.QuadPart : 0;
    heldData_ = append && size.QuadPart > 0;
    if (heldData_) {
        char buffer[MOST_HEADER_BYTES];
        _lseeki64(fd_, 0, SEEK_SET);
        int got = _read(fd_, buffer, sizeof buffer);
        TakeFirstLine(std::string_view(buffer, got > 0 ? static_cast<std::size_t>(got) : 0));
    }
}

OutputFile::~OutputFile() {
    if (fd_ > 2) _close(fd_);
}

long long OutputFile::WriteSome(const char* data, std::size_t size) {
    // _write takes an unsigned int count: a record is far smaller
    int n = _write(fd_, data, static_cast<unsigned>(size));
    if (n < 0) {
        DWORD error = GetLastError();
        error_ = os::WindowsReason(error == 0 ? ERROR_WRITE_FAULT : error);
    }
    return n;
}

bool OutputFile::CutToRecordEnd() {
    bool cut = _chsize_s(fd_, recordEnd_) == 0;
    _lseeki64(fd_, recordEnd_, SEEK_SET);
    return cut;
}

bool OutputFile::Sync() {
    if (fd_ < 0) {
        error_ = "the file is closed";
        return false;
    }
    if (!seekable_) return true;
    // the folder's entry is the file system's own journal's on Windows
    if (FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd_))) == 0) {
        error_ = os::WindowsReason(GetLastError());
        return false;
    }
    folderSynced_ = true;
    return true;
}

bool OutputFile::Size(std::uint64_t& size) {
    LARGE_INTEGER now{};
    if (fd_ < 0 || GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), &now) == 0) {
        error_ = fd_ < 0 ? "the file is closed" : os::WindowsReason(GetLastError());
        return false;
    }
    size = static_cast<std::uint64_t>(now.QuadPart);
    return true;
}

bool OutputFile::ReadAt(std::uint64_t offset, std::size_t count, std::string& bytes) {
    bytes.resize(count);
    std::size_t done = 0;
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    while (done < count) {
        OVERLAPPED at{};
        const std::uint64_t from = offset + done;
        at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD got = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 20));
        if (ReadFile(file, bytes.data() + done, ask, &got, &at) == 0) {
            DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) break;
            error_ = os::WindowsReason(error);
            bytes.clear();
            return false;
        }
        if (got == 0) break;
        done += got;
    }
    bytes.resize(done);
    // the writes go on at the end, where the CRT's descriptor keeps them
    _lseeki64(fd_, 0, SEEK_END);
    return true;
}

bool OutputFile::CutTo(std::uint64_t length) {
    if (!seekable_ || _chsize_s(fd_, static_cast<long long>(length)) != 0) {
        error_ = seekable_ ? os::WindowsReason(GetLastError()) : "only a file can be cut";
        return false;
    }
    _lseeki64(fd_, static_cast<long long>(length), SEEK_SET);
    recordEnd_ = static_cast<long long>(length);
    return true;
}

bool OutputFile::Close() {
    if (fd_ < 0) return error_.empty();
    if (fd_ <= 2) {
        fd_ = -1;
        return true;
    }
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    // what the system still holds in its cache reaches the file, or its failure is told
    bool flushed = !seekable_ || FlushFileBuffers(file) != 0;
    DWORD error = flushed ? 0 : GetLastError();
    int result = _close(fd_);
    fd_ = -1;
    if (!flushed) {
        error_ = os::WindowsReason(error);
        return false;
    }
    if (result != 0) {
        error_ = "the system could not close the file";
        return false;
    }
    return true;
}

void OutputFile::RemoveIfCreated() {
    if (!created_ || path_.empty()) return;
    created_ = false;
    // only the file that this run made, not one that took its name since
    HANDLE now = CreateFileA(path_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (now == INVALID_HANDLE_VALUE) return;
    unsigned long long volume = 0, index = 0;
    DWORD attributes = 0;
    bool same = Identity(now, volume, index, &attributes) && volume == device_ && index == inode_ &&
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    CloseHandle(now);
    if (same) DeleteFileA(path_.c_str());
}

}  // namespace acq
