// acq dashboard: every bench under a topic prefix on one page, from the
// broker the benches publish to.
#pragma once

#include <string>

namespace acq {

struct DashboardOptions {
    std::string url;           // mqtt[s]://[USER[:PASSWORD]@]BROKER[:PORT]/PREFIX
    std::string serve = "0";   // [HOST:]PORT
    std::string passwordFile;
    std::string caFile;
};

// Subscribes to PREFIX/+/{run,rows,state}, serves the page and
// GET /api/benches, and runs until Ctrl-C or SIGTERM. The broker may come
// and go; the page shows what it last said. Throws UsageError for a
// malformed URL or address, Failure when the address cannot be served.
int RunDashboard(const DashboardOptions& options);

}  // namespace acq
