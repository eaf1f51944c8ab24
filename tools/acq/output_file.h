// The files that acq writes (the log's CSV and plot) and its standard output:
// opened so that a symlink planted in a shared folder cannot redirect them
// and an existing file is not overwritten unless asked, every write and the
// close checked, and after a failed write cut back to its last whole record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace acq {

// What to do with a regular file that is already there.
enum class Existing {
    Refuse,   // the default: an existing file is left as it is
    Replace,  // --force: truncated and written anew
    Append,   // --append: written after what it holds
};

class OutputFile {
public:
    // Opens path for writing ("-" and "/dev/stdout" are standard output).
    // A new file is created exclusively; a symlink at path is never followed;
    // a device or a FIFO that is there is written as it is (nothing is
    // overwritten). Throws Failure naming what and the reason.
    //   OutputFile("run.csv", Existing::Refuse, "--csv") on an existing file ->
    //     Failure: --csv run.csv exists: add --force to replace it, or --append to add to it
    OutputFile(const std::string& path, Existing existing, const std::string& what, bool appendAllowed);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // "run.csv", or "standard output".
    std::string Name() const;
    bool IsStandardOutput() const { return fd_ == 1 && path_.empty(); }
    // The first line that an appended file held before (no line end); empty for a new file.
    const std::string& FirstLine() const { return firstLine_; }
    // Whether the file held anything when it was opened.
    bool HeldData() const { return heldData_; }

    // Writes all of bytes; on failure returns false with Error() set, and a
    // regular file is cut back to the end of its last whole record, so that
    // it never ends in half a row.
    bool WriteRecord(std::string_view bytes);
    // Closes the file; false with Error() set when the system reports that
    // what was written did not all reach it.
    bool Close();
    const std::string& Error() const { return error_; }

    // Makes what was written reach the disk (fsync), and a file that this run
    // created its folder's entry too, the first time; false with Error() set
    // when the system reports that it could not. Standard output, a device or
    // a FIFO have nothing to sync and return true.
    bool Sync();
    // A regular file's size now, and up to count of its bytes from offset
    // (fewer at its end); false with Error() set on a failed read.
    bool Size(std::uint64_t& size);
    bool ReadAt(std::uint64_t offset, std::size_t count, std::string& bytes);
    // Cuts a regular file back to length bytes, which become its last whole record.
    bool CutTo(std::uint64_t length);

    // A file that this run created and that is to hold nothing after all
    // (a plot that could not be drawn) is removed; others stay as they are.
    void RemoveIfCreated();

private:
    // The first line of an appended file is read to compare headers; a CSV
    // header of acq's is far shorter.
    static constexpr std::size_t MOST_HEADER_BYTES = 4096;

    // The system's side (output_file.cpp, output_file_win32.cpp): some of
    // the bytes written, their count, or -1 with error_ set; and the file cut
    // back to recordEnd_, where the next write goes.
    long long WriteSome(const char* data, std::size_t size);
    bool CutToRecordEnd();
    // firstLine_ from the first bytes of what the file held.
    void TakeFirstLine(std::string_view head);

    std::string path_;  // empty for standard output
    int fd_ = -1;
    bool created_ = false;
    bool heldData_ = false;
    long long recordEnd_ = 0;  // where the last whole record ends
    bool seekable_ = false;
    bool folderSynced_ = false;  // a created file's folder entry reached the disk
    // which file this run created: its device and inode (volume and file index)
    unsigned long long device_ = 0;
    unsigned long long inode_ = 0;
    std::string firstLine_;
    std::string error_;
};

// Puts std::cout on a buffer of acq's own that keeps the reason of a failed
// write. Called once, before anything is printed.
void CheckStandardOutput();

// Flushes standard output, closes it and checks that all that acq printed
// there was written. Returns an empty text, or the reason it was not.
std::string FinishStandardOutput();

}  // namespace acq
