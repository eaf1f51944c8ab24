// An acq built without cpp-httplib (a cross build for Linux by default, or
// for Windows without its source): log --serve says so, before the port is
// taken.
#include "errors.h"
#include "serve.h"

namespace acq {

int RunLogServed(Session&, LogOptions, const std::string&) {
    throw Failure("log --serve needs the live view, and this acq was built without it (no cpp-httplib for its "
                  "system): build acq where libcpp-httplib-dev is installed, or with -DACQDRV_LIVE=ON (for Windows, "
                  "after bash scripts/debian-source.sh cpp-httplib libcpp-httplib-dev)");
}

}  // namespace acq
