// Checked output files.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "errors.h"

namespace acq {

namespace {

// Opens one output after checking what its path names, then writes, syncs, cuts and closes it by
// descriptor. The constructor looks with lstat, picks the open flags from what it saw, and
// compares the opened descriptor with that look. What it records there steers later calls:
// created_ and the inode decide what RemoveIfCreated may delete, seekable_ whether Sync and CutTo
// act, recordEnd_ where CutToRecordEnd cuts. The constructor throws Failure, while the later
// operations report failure by their result.
std::string Reason(int error) { return std::strerror(error); }

}  // namespace

OutputFile::OutputFile(const std::string& path, Existing existing, const std::string& what, bool appendAllowed) {
    // Taken before the symlink check, which would refuse /dev/stdout where it is a link, as on
    // Linux.
    if (path == "-" || path == "/dev/stdout") {
        // whatever acq printed before goes first
        std::cout.flush();
        fd_ = 1;
        return;
    }
    path_ = path;
    const std::string named = what + " " + path;
    struct stat before{};
    // lstat looks at a link itself and not at its target, which is what lets the check below see
    // it.
    bool exists = lstat(path.c_str(), &before) == 0;
    // ENOENT alone means the name is free; another error, such as a folder that may not be
    // searched, stops here.
    if (!exists && errno != ENOENT) throw Failure("cannot write " + named + ": " + Reason(errno));
    if (exists && S_ISLNK(before.st_mode)) {
        throw Failure(named + " is a symlink: acq does not write through symlinks (name the file itself)");
    }
    if (exists && S_ISDIR(before.st_mode)) throw Failure(named + " is a folder");

    int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    bool regular = !exists || S_ISREG(before.st_mode);
    if (!exists) {
        // With O_EXCL a file that takes the name after lstat makes open fail with EEXIST instead
        // of being written over.
        flags |= O_CREAT | O_EXCL;
    } else if (regular) {
        switch (existing) {
            case Existing::Refuse:
                throw Failure(named + " exists: add --force to replace it" +
                              std::string(appendAllowed ? ", or --append to add to it" : ""));
            case Existing::Replace: flags |= O_TRUNC; break;
            // The access mode is one field, not separate bits, so O_WRONLY is taken out before
            // O_RDWR goes in.
            case Existing::Append:
                if (!appendAllowed) throw Failure(named + " exists: --append adds only to the CSV; add --force to replace it");
                // read back for the header
                flags = (flags & ~O_WRONLY) | O_RDWR | O_APPEND;
                break;
        }
    } else {
        // a device or a FIFO: written as it is, and a FIFO without a reader is an error, not a wait
        flags |= O_NONBLOCK;
    }
    do {
        fd_ = open(path.c_str(), flags, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        // Kept at once, as building the message may change errno. EEXIST answers O_EXCL, ELOOP
        // answers O_NOFOLLOW, and ENXIO answers the non-blocking open of a FIFO without a reader.
        int error = errno;
        if (error == EEXIST) throw Failure(named + " appeared meanwhile: add --force to replace it");
        if (error == ELOOP) throw Failure(named + " is a symlink: acq does not write through symlinks");
        if (error == ENXIO) throw Failure("cannot write " + named + ": no program reads that FIFO");
        throw Failure("cannot write " + named + ": " + Reason(error));
    }
    created_ = !exists;
    struct stat opened{};
    if (fstat(fd_, &opened) != 0) throw Failure("cannot write " + named + ": " + Reason(errno));
    // what was looked at is what was opened: a regular file swapped in is not written over
    if (S_ISREG(opened.st_mode) != regular) {
        close(fd_);
        fd_ = -1;
        throw Failure(named + " changed while acq opened it");
    }
    // Device and inode identify the file itself, whatever its name later points to.
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    if (!regular) {
        // O_NONBLOCK was for the open alone: left on, a write to a full FIFO would fail with
        // EAGAIN instead of waiting.
        int current = fcntl(fd_, F_GETFL);
        if (current >= 0) fcntl(fd_, F_SETFL, current & ~O_NONBLOCK);
        return;
    }
    seekable_ = true;
    // Appending to a file of 1200 bytes starts at 1200, so a cut to the record end keeps what was
    // there.
    recordEnd_ = existing == Existing::Append ? opened.st_size : 0;
    heldData_ = existing == Existing::Append && opened.st_size > 0;
    if (heldData_) {
        char buffer[MOST_HEADER_BYTES];
        // pread leaves the file position alone; a failed read hands on an empty line.
        ssize_t got = pread(fd_, buffer, sizeof buffer, 0);
        TakeFirstLine(std::string_view(buffer, got > 0 ? static_cast<std::size_t>(got) : 0));
    }
}

OutputFile::~OutputFile() {
    // Descriptors 0 to 2 belong to the whole process and stay open.
    if (fd_ > 2) close(fd_);
}

// May take fewer bytes than asked: the caller sends the rest. A negative result has its reason in
// error_.
long long OutputFile::WriteSome(const char* data, std::size_t size) {
    for (;;) {
        ssize_t n = write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error_ = Reason(errno);
        return n;
    }
}

// Drops what was written past recordEnd_, such as half a record; unlike CutTo, it leaves error_ as
// it was.
bool OutputFile::CutToRecordEnd() { return ftruncate(fd_, static_cast<off_t>(recordEnd_)) == 0; }

bool OutputFile::Sync() {
    if (fd_ < 0) {
        error_ = "the file is closed";
        return false;
    }
    if (!seekable_) return true;
    int result;
    do {
        result = fsync(fd_);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        error_ = Reason(errno);
        return false;
    }
    // Done once for a file this run made; later calls sync the file alone.
    if (created_ && !folderSynced_) {
        // a new file survives a power cut only once its name does
        const auto slash = path_.rfind('/');
        // "run.csv" gives ".", "/run.csv" gives "/", and "/data/run.csv" gives "/data".
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
        int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            do {
                result = fsync(dir);
            } while (result != 0 && errno == EINTR);
            // Saved before close, which may change errno.
            int error = errno;
            close(dir);
            // a folder on a file system that cannot sync it is no failure of the file's
            if (result != 0 && error != EINVAL) {
                error_ = "its folder: " + Reason(error);
                return false;
            }
        }
        folderSynced_ = true;
    }
    return true;
}

bool OutputFile::Size(std::uint64_t& size) {
    struct stat now{};
    if (fd_ < 0 || fstat(fd_, &now) != 0) {
        error_ = fd_ < 0 ? "the file is closed" : Reason(errno);
        return false;
    }
    size = static_cast<std::uint64_t>(now.st_size);
    return true;
}

// Needs a descriptor open for reading, which the constructor gives only when appending to a file
// already there. Reaching the end is no failure: 100 bytes asked at 950 of a 1000-byte file give
// 50 and true.
bool OutputFile::ReadAt(std::uint64_t offset, std::size_t count, std::string& bytes) {
    bytes.resize(count);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd_, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = Reason(errno);
            bytes.clear();
            return false;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return true;
}

bool OutputFile::CutTo(std::uint64_t length) {
    if (!seekable_ || ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        error_ = seekable_ ? Reason(errno) : "only a file can be cut";
        return false;
    }
    // Moved with the cut, so that a later CutToRecordEnd does not stretch the file back to its old
    // length.
    recordEnd_ = static_cast<off_t>(length);
    return true;
}

bool OutputFile::Close() {
    // A repeated Close answers for any reason still held in error_, not just for one from close.
    if (fd_ < 0) return error_.empty();
    if (fd_ <= 2) {
        fd_ = -1;
        return true;
    }
    int result = close(fd_);
    fd_ = -1;
    // never retried: the descriptor is gone either way
    if (result != 0 && errno != EINTR) {
        error_ = Reason(errno);
        return false;
    }
    return true;
}

// Goes by path and recorded inode, not by descriptor, so it works after Close too; clearing
// created_ makes a second call do nothing.
void OutputFile::RemoveIfCreated() {
    if (!created_ || path_.empty()) return;
    struct stat now{};
    // only the file that this run made, not one that took its name since
    if (lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) unlink(path_.c_str());
    created_ = false;
}

}  // namespace acq
