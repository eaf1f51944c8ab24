// The page's own files, built into acq so that the page works with no
// network and nothing else can be served: the page, its script and style, and
// the chart library.
#pragma once

#include <cstddef>

namespace acq {

struct PageFile {
    const char* path;  // "/", "/app.js", ...
    const char* type;  // its Content-Type
    const unsigned char* data;
    std::size_t size;
};

extern const PageFile PAGE_FILES[];
extern const std::size_t PAGE_FILE_COUNT;

}  // namespace acq
