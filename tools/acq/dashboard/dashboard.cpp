// The dashboard: the broker feed's thread fills the board, cpp-httplib's
// threads serve it; neither waits on the other beyond the board's lock.
#include "dashboard.h"

#include <httplib.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "bench_board.h"
#include "broker_feed.h"
#include "dashboard_files.h"
#include "errors.h"
#include "mqtt_login.h"
#include "mqtt_url.h"
#include "os.h"
#include "os_serve.h"
#include "page_routes.h"
#include "serve_address.h"

namespace acq {

namespace {

// Viewers served at once: each long poll holds a thread for a second at most.
constexpr int SERVER_THREADS = 48;
constexpr std::size_t MOST_REQUEST_BYTES = 2048;
// A page asks again and again on one connection: it stays open for that.
constexpr int KEEPALIVE_REQUESTS = 100000;
// A long poll's longest wait for a row.
constexpr int LONG_POLL_MS = 1000;
// Each viewer's send buffer: a reply of ROWS_PER_REPLY rows goes at once.
constexpr int VIEWER_SEND_BUFFER = 1024 * 1024;

}  // namespace

int RunDashboard(const DashboardOptions& options) {
    std::string why;
    std::optional<MqttUrl> url = ParseMqttUrl(options.url, &why);
    if (!url) throw UsageError("dashboard " + options.url + ": " + why);
    // an MQTT client built without TLS (acq.exe's) says so before anything starts
    if (url->tls && TlsAbsence() != nullptr) throw Failure(std::string("dashboard mqtts:// ") + TlsAbsence());
    std::optional<ServeAddress> where = ParseServeAddress(options.serve);
    if (!where) throw UsageError("--serve " + options.serve + ": give [HOST:]PORT, such as 8080, 0 or 0.0.0.0:8080");
    TakeLogin(*url, options.passwordFile, options.caFile, "dashboard");

    BenchBoard board(url->prefix);
    BrokerFeed feed(board, *url, options.caFile);

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    server.set_payload_max_length(MOST_REQUEST_BYTES);
    server.set_keep_alive_timeout(2);
    server.set_keep_alive_max_count(KEEPALIVE_REQUESTS);
    // a reply's head and body go in two writes: without this the body waits
    // for the viewer's delayed acknowledgement of the head, some 40 ms
    server.set_tcp_nodelay(true);
    server.set_read_timeout(2, 0);
    server.set_write_timeout(2, 0);
    // the library's own options share the port with any other process that
    // asks (SO_REUSEPORT, or SO_REUSEADDR on Windows): a second dashboard on
    // the same port would get half the viewers; the port is kept to this one
    server.set_socket_options([](socket_t sock) { os::PrepareListener(static_cast<os::Handle>(sock), VIEWER_SEND_BUFFER); });
    // a page elsewhere that has its name point at this machine gets nothing
    AnswerOnlyUnderLoopback(server, where->host, "this dashboard answers only under a loopback address\n", "text/plain");
    server.Get("/api/benches", [&board, &feed](const httplib::Request& req, httplib::Response& res) {
        long long from = 0;
        if (req.has_param("from")) {
            const std::string text = req.get_param_value("from");
            char* end = nullptr;
            from = std::strtoll(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || from < 0) {
                res.status = 400;
                res.set_content("from: give a row number from 0\n", "text/plain");
                return;
            }
        }
        // ?wait=1: the reply waits for a row from FROM on, a moment at most (a long poll)
        if (req.get_param_value("wait") == "1") board.WaitForRow(from, std::chrono::milliseconds(LONG_POLL_MS));
        res.set_header("Cache-Control", "no-store");
        // whether the broker is reached now, before what the board holds
        std::string json = board.Json(from, BoardClock::now(), req.get_param_value("runs") != "0");
        json.insert(1, feed.Connected() ? "\"broker\":true," : "\"broker\":false,");
        res.set_content(std::move(json), "application/json");
    });
    // the page's own files, by exact name; no other path is anything
    ServePageFiles(server, DASHBOARD_FILES, DASHBOARD_FILE_COUNT);
    os::ClearSocketError();
    int port = where->port == 0 ? server.bind_to_any_port(where->host)
                                : (server.bind_to_port(where->host, where->port) ? where->port : -1);
    if (port <= 0) {
        std::string reason = os::SocketError();
        if (reason.empty()) reason = "the address is not one of this machine's";
        throw Failure("--serve cannot listen on " + ServeUrl(where->host, where->port) + ": " + reason);
    }

    std::thread serving([&server] { server.listen_after_bind(); });
    std::cerr << "dashboard: benches of " << ShownMqttUrl(*url) << " at " << ServeUrl(where->host, port) << "\n";
    if (!IsLoopbackHost(where->host)) {
        std::cerr << "dashboard: served on " << where->host
                  << ": anyone on the network who can reach this machine can see every bench\n";
    }
    std::cerr << std::flush;
    // the feed's thread says what the broker does: only once these lines are
    // whole (standard error is unbuffered, each part a write of its own)
    feed.Start();
    WaitForStop();
    server.stop();
    serving.join();
    feed.Stop();
    std::cerr << "dashboard: " << board.Benches() << " benches seen, " << board.Malformed()
              << " malformed messages ignored\n";
    return 0;
}

}  // namespace acq
