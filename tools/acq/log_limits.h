// The bounds of a log run's numbers, the same whether the command line or an
// experiment file gives them.
#pragma once

namespace acq {

// A day between rows: a slower run is better served by a timer of the system's.
constexpr double MOST_INTERVAL_S = 86400;
// Rows and seconds of one run; a row a second for 30 years fits in either.
constexpr double MOST_COUNT = 1e9;
constexpr double LEAST_DURATION_S = 1e-3;
constexpr double MOST_DURATION_S = 1e7;
// Rows kept from before a start condition: they wait in memory until it holds.
constexpr long MOST_PRE_ROWS = 100000;

}  // namespace acq
