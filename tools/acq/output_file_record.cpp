// What an output file does the same on every system: its name, a record
// written whole or cut back, and the first line an appended file held.
#include "output_file.h"

namespace acq {

std::string OutputFile::Name() const { return path_.empty() ? "standard output" : path_; }

bool OutputFile::WriteRecord(std::string_view bytes) {
    if (fd_ < 0) {
        error_ = "the file is closed";
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        long long n = WriteSome(bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            if (n == 0) error_ = "the system took no byte";
            // a cut row would read as a reading that never was
            if (seekable_ && done > 0) {
                if (!CutToRecordEnd()) error_ += "; the last row may be cut";
            } else if (done > 0) {
                error_ += "; the last row is cut";
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    recordEnd_ += static_cast<long long>(bytes.size());
    return true;
}

void OutputFile::TakeFirstLine(std::string_view head) {
    firstLine_ = std::string(head.substr(0, head.find('\n')));
    if (!firstLine_.empty() && firstLine_.back() == '\r') firstLine_.pop_back();
}

}  // namespace acq
