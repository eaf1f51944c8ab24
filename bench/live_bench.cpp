// acq_live_bench: the live view of acq log, fed by a fake device that hands
// it rows on a fixed grid as the log does, watched by viewers over loopback.
// Prints side by side: the time from a row's hand-over to its arrival in a
// viewer's stream (median, p99), the process's CPU share with 0, 1 and 30
// viewers, the rows late on their grid with a viewer that never reads, and
// resident memory over a run of 10^6 rows.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "live_view.h"
#include "loopback/loopback_port.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fastest rows the log gives: one reading takes the library's 0.1 s pause
// and its reply, so a row of one channel comes every 0.1 s at best. The fake
// device also goes ten times faster, with every channel, to leave no doubt.
constexpr auto LOG_FASTEST_GRID = std::chrono::milliseconds(100);
constexpr auto FAST_GRID = std::chrono::milliseconds(10);
constexpr std::size_t CHANNELS = 14;
// A row handed over later than this after its time on the grid is late.
constexpr auto LATE = std::chrono::milliseconds(5);
constexpr int LATENCY_ROWS = 1000;
constexpr auto CPU_WINDOW = std::chrono::seconds(5);
constexpr int CLASS_VIEWERS = 30;
constexpr long long LONG_RUN_ROWS = 1000000;
// How long a viewer that never reads may hold its place before it must be dropped.
constexpr auto STALLED_PATIENCE = std::chrono::seconds(60);
// Targets.
constexpr double MAX_P99_MS = 50;
constexpr double MAX_VIEWERS_CPU_SHARE = 0.005;
constexpr double MAX_RSS_GROWTH_MIB = 1.0;

acq::RunInfo FakeRun() {
    acq::RunInfo info{"ACQDRV1", "COM1 (fake device)", "2026-12-26T10:00:00.000+01:00", 1798275600.0, 0.01, {}};
    for (int i = 0; i < 8; ++i) info.channels.push_back({"a" + std::to_string(i), "Voie " + std::to_string(i) + " (V)", "V", 0, 5, false});
    for (int i = 0; i < 6; ++i) info.channels.push_back({"b" + std::to_string(i), "Entr\xC3\xA9" "e binaire " + std::to_string(i), "", 0, 1, true});
    return info;
}

// What a device would give: every analog input a count of its range, a
// failed reading now and then, binary inputs that flip.
void FakeRow(long long i, acq::RunRow& row) {
    row.index = i;
    row.timeIso = "2026-12-26T10:00:00.000+01:00";
    row.elapsed = 0.01 * static_cast<double>(i);
    row.values.resize(CHANNELS);
    for (std::size_t c = 0; c < CHANNELS; ++c) {
        if ((i + static_cast<long long>(c)) % 97 == 0) {
            row.values[c] = std::nullopt;
        } else if (c < 8) {
            row.values[c] = 5.0 * static_cast<double>((i * 7 + static_cast<long long>(c) * 31) % 256) / 255.0;
        } else {
            row.values[c] = static_cast<double>((i >> (c - 8)) & 1);
        }
    }
}

int Connect(int port, int receiveBuffer = 0) {
    int fd = acqdrv::net::ConnectToLoopback(port, receiveBuffer);
    if (fd < 0) {
        std::perror("connect");
        std::exit(1);
    }
    std::string request = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// Viewers in a process of their own, so that their reading is not counted
// as the view's CPU: each reads its stream as a browser does, until killed.
pid_t Viewers(int port, int count) {
    pid_t child = fork();
    if (child != 0) return child;
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) fds.push_back({Connect(port), POLLIN, 0});
    char buffer[65536];
    for (;;) {
        if (poll(fds.data(), fds.size(), 1000) < 0) continue;
        for (pollfd& p : fds) {
            if ((p.revents & POLLIN) != 0 && recv(p.fd, buffer, sizeof buffer, 0) <= 0) _exit(0);
        }
    }
}

void WaitViewers(const acq::LiveView& view, int count) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (view.Viewers() != count && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

double ProcessCpuSeconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
}

double RssMiB() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (f == nullptr || std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    if (f != nullptr) std::fclose(f);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Grid {
    long long rows = 0;
    long long late = 0;
    double longestHandOverMs = 0;
};

// Rows on the grid for a while, as the log hands them over.
Grid FeedOnGrid(acq::LiveView& view, long long& next, Clock::duration length, Clock::duration step = FAST_GRID) {
    Grid grid;
    acq::RunRow row;
    auto due = Clock::now();
    auto end = due + length;
    while (due < end) {
        std::this_thread::sleep_until(due);
        auto start = Clock::now();
        if (start - due > LATE) ++grid.late;
        FakeRow(next++, row);
        view.OnRow(row);
        grid.longestHandOverMs = std::max(grid.longestHandOverMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ++grid.rows;
        due += step;
    }
    return grid;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// For a browser's stream (bench/live_browser_latency.py): serves the view,
// prints its URL, waits for a line on standard input, then hands over ROWS
// rows on the log's fastest grid and prints for each its index and the wall
// clock of its hand-over in milliseconds since 1970.
int FeedForBrowser(long long rows) {
    acq::LiveView view(acq::ServeAddress{"127.0.0.1", 0}, acq::CSV_PLAIN);
    view.Start();
    view.OnStart(FakeRun());
    std::printf("%s\n", view.Url().c_str());
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    acq::RunRow row;
    std::vector<double> handed(static_cast<std::size_t>(rows));
    auto due = Clock::now();
    for (long long i = 0; i < rows; ++i) {
        std::this_thread::sleep_until(due);
        FakeRow(i, row);
        handed[static_cast<std::size_t>(i)] =
            std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
        view.OnRow(row);
        due += LOG_FASTEST_GRID;
    }
    for (long long i = 0; i < rows; ++i) std::printf("%lld %.3f\n", i, handed[static_cast<std::size_t>(i)]);
    view.OnState(acq::RunState::Done, "");
    view.Finish();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::strcmp(argv[1], "--feed-for-browser") == 0) return FeedForBrowser(std::atoll(argv[2]));
    bool ok = true;
    acq::LiveView view(acq::ServeAddress{"127.0.0.1", 0}, acq::CSV_PLAIN);
    view.Start();
    view.OnStart(FakeRun());
    long long next = 0;
    std::printf("acq live view on %s, a fake device of %zu channels handing over a row every %lld ms\n\n",
                view.Url().c_str(), CHANNELS, static_cast<long long>(FAST_GRID.count()));

    // 1. latency: from the hand-over to the row's event read by a viewer
    {
        std::vector<std::atomic<long long>> handed(LATENCY_ROWS);  // steady-clock nanoseconds
        std::vector<double> latencies;
        long long first = next;
        int fd = Connect(view.Port());
        WaitViewers(view, 1);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            std::string pending;
            char buffer[65536];
            while (!done.load()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 200) <= 0) continue;
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                auto now = Clock::now();
                pending.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t at; (at = pending.find("id: ")) != std::string::npos;) {
                    std::size_t end = pending.find('\n', at);
                    if (end == std::string::npos) break;
                    long long i = std::atoll(pending.c_str() + at + 4);
                    if (i >= first && i < first + LATENCY_ROWS) {
                        auto at_ = Clock::time_point(std::chrono::nanoseconds(handed[i - first].load()));
                        latencies.push_back(std::chrono::duration<double, std::milli>(now - at_).count());
                    }
                    pending.erase(0, end);
                }
            }
        });
        acq::RunRow row;
        auto due = Clock::now();
        for (int k = 0; k < LATENCY_ROWS; ++k) {
            std::this_thread::sleep_until(due);
            FakeRow(next, row);
            handed[next - first] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            view.OnRow(row);
            ++next;
            due += FAST_GRID;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        done = true;
        reader.join();
        close(fd);
        double median = Percentile(latencies, 0.5), p99 = Percentile(latencies, 0.99);
        std::printf("stream latency, hand-over to a viewer's read, %zu rows: median %.3f ms, p99 %.3f ms, max %.3f ms (target p99 <= %.0f ms)\n",
                    latencies.size(), median, p99, Percentile(latencies, 1.0), MAX_P99_MS);
        ok = ok && latencies.size() == LATENCY_ROWS && p99 <= MAX_P99_MS;
    }

    // 2. CPU share of the whole process (the fake device's hand-over, the
    // pump, the server) with 0, 1 and 30 viewers reading every row, at the
    // log's fastest rate and at ten times that
    for (Clock::duration step : {Clock::duration(LOG_FASTEST_GRID), Clock::duration(FAST_GRID)}) {
        double cpu[3] = {0, 0, 0};
        long long late[3] = {0, 0, 0};
        const int counts[3] = {0, 1, CLASS_VIEWERS};
        for (int k = 0; k < 3; ++k) {
            pid_t viewers = counts[k] > 0 ? Viewers(view.Port(), counts[k]) : 0;
            WaitViewers(view, counts[k]);
            FeedOnGrid(view, next, std::chrono::milliseconds(500), step);  // settled
            double before = ProcessCpuSeconds();
            auto start = Clock::now();
            Grid grid = FeedOnGrid(view, next, CPU_WINDOW, step);
            cpu[k] = (ProcessCpuSeconds() - before) / std::chrono::duration<double>(Clock::now() - start).count();
            late[k] = grid.late;
            if (viewers > 0) {
                kill(viewers, SIGKILL);
                waitpid(viewers, nullptr, 0);
            }
            WaitViewers(view, 0);
        }
        double perSecond = 1.0 / std::chrono::duration<double>(step).count();
        std::printf("CPU share of one core at %.0f rows/s of %zu channels: 0 viewers %.3f %%, 1 viewer %.3f %%, %d viewers %.3f %% "
                    "(%d viewers add %.3f %%, target <= %.1f %%); rows late: %lld, %lld, %lld\n",
                    perSecond, CHANNELS, 100 * cpu[0], 100 * cpu[1], CLASS_VIEWERS, 100 * cpu[2], CLASS_VIEWERS,
                    100 * (cpu[2] - cpu[0]), 100 * MAX_VIEWERS_CPU_SHARE, late[0], late[1], late[2]);
        if (step == Clock::duration(LOG_FASTEST_GRID)) ok = ok && cpu[2] - cpu[0] <= MAX_VIEWERS_CPU_SHARE;
    }

    // 3. a viewer that never reads, beside a class that does: no row late
    // because of it, and it is dropped once the system holds all it may for it
    {
        Grid alone = FeedOnGrid(view, next, std::chrono::seconds(3));
        int stalled = Connect(view.Port(), 4096);
        pid_t viewers = Viewers(view.Port(), CLASS_VIEWERS);
        WaitViewers(view, CLASS_VIEWERS + 1);
        Grid grid;
        auto start = Clock::now();
        while (view.Viewers() > CLASS_VIEWERS && Clock::now() - start < STALLED_PATIENCE) {
            Grid part = FeedOnGrid(view, next, std::chrono::milliseconds(500));
            grid.rows += part.rows;
            grid.late += part.late;
            grid.longestHandOverMs = std::max(grid.longestHandOverMs, part.longestHandOverMs);
        }
        double dropped = std::chrono::duration<double>(Clock::now() - start).count();
        int left = view.Viewers();
        kill(viewers, SIGKILL);
        waitpid(viewers, nullptr, 0);
        close(stalled);
        std::printf("a viewer that never reads, beside %d that do: %lld of %lld rows late (%lld of %lld with no viewer), "
                    "longest hand-over %.3f ms; it was %s after %.1f s, the others stayed (%d of %d left)\n",
                    CLASS_VIEWERS, grid.late, grid.rows, alone.late, alone.rows, grid.longestHandOverMs,
                    left == CLASS_VIEWERS ? "dropped" : "NOT dropped", dropped, left, CLASS_VIEWERS + 1);
        ok = ok && grid.late <= alone.late && left == CLASS_VIEWERS;
        WaitViewers(view, 0);
    }

    // 4. resident memory over a long run, one viewer reading it all
    {
        pid_t viewer = Viewers(view.Port(), 1);
        WaitViewers(view, 1);
        acq::RunRow row;
        const long long marks[] = {10000, 100000, 300000, 600000, LONG_RUN_ROWS};
        double rss[5] = {0, 0, 0, 0, 0};
        long long start = next;
        std::size_t m = 0;
        auto began = Clock::now();
        for (long long i = 0; i < LONG_RUN_ROWS; ++i) {
            // as fast as the view takes them: the fake device never waits for a grid here
            while (next - view.StoredRows() > static_cast<long long>(acq::HANDOFF_ROWS / 2)) std::this_thread::yield();
            FakeRow(next++, row);
            view.OnRow(row);
            if (i + 1 == marks[m]) {
                while (view.StoredRows() < next) std::this_thread::yield();
                rss[m++] = RssMiB();
            }
        }
        double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        kill(viewer, SIGKILL);
        waitpid(viewer, nullptr, 0);
        std::printf("resident memory over %lld rows (%.0f rows/s): ", LONG_RUN_ROWS, static_cast<double>(next - start) / seconds);
        for (std::size_t k = 0; k < 5; ++k) std::printf("%s%lld rows %.2f MiB", k ? ", " : "", marks[k], rss[k]);
        double growth = rss[4] - rss[0];
        std::printf("; growth after the first 10^4 rows %.3f MiB (target <= %.1f MiB)\n", growth, MAX_RSS_GROWTH_MIB);
        ok = ok && growth <= MAX_RSS_GROWTH_MIB;
    }
    view.OnState(acq::RunState::Done, "");
    view.Finish();
    std::printf("\n%s\n", ok ? "all targets met" : "a target was missed");
    return ok ? 0 : 1;
}
