// The one lock that keeps calls into the library from overlapping.
#pragma once

#include <mutex>

namespace acqdrv {

extern std::mutex LibraryLock;

}  // namespace acqdrv
