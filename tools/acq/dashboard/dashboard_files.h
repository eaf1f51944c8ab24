// The dashboard page's own files, built into acq like the live view's.
#pragma once

#include "page_files.h"

namespace acq {

extern const PageFile DASHBOARD_FILES[];
extern const std::size_t DASHBOARD_FILE_COUNT;

}  // namespace acq
