// The dashboard: libmosquitto's thread feeds the board, cpp-httplib's
// threads serve it; neither waits on the other beyond the board's lock.
#include "dashboard.h"

#include <httplib.h>
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "bench_board.h"
#include "dashboard_files.h"
#include "errors.h"
#include "mqtt_login.h"
#include "mqtt_url.h"
#include "page_language.h"
#include "serve_address.h"
#include "session.h"

namespace acq {

namespace {

// Viewers served at once: each long poll holds a thread for a second at most.
constexpr int SERVER_THREADS = 48;
constexpr std::size_t MOST_REQUEST_BYTES = 2048;
constexpr int KEEPALIVE_S = 10;
constexpr int RECONNECT_S = 1;
// A long poll's longest wait for a row.
constexpr int LONG_POLL_MS = 1000;

struct Feed {
    BenchBoard* board;
    std::string prefix;
    std::atomic<bool> connected{false};
    std::atomic<int> lastRefusal{0};  // said once, not at every try
};

void Connected(struct mosquitto* client, void* self, int rc) {
    auto* feed = static_cast<Feed*>(self);
    if (rc != 0) {
        if (feed->lastRefusal.exchange(rc) != rc) {
            std::cerr << "dashboard: the broker refused: " << mosquitto_connack_string(rc) << "\n" << std::flush;
        }
        return;
    }
    feed->lastRefusal = 0;
    feed->connected = true;
    std::cerr << "dashboard: subscribed to " << feed->prefix << "/+/run, rows and state\n" << std::flush;
    for (const char* leaf : {"run", "rows", "state"}) {
        std::string topic = feed->prefix + "/+/" + leaf;
        mosquitto_subscribe(client, nullptr, topic.c_str(), 1);
    }
}

void Disconnected(struct mosquitto*, void* self, int rc) {
    auto* feed = static_cast<Feed*>(self);
    if (feed->connected.exchange(false) && rc != 0) {
        std::cerr << "dashboard: lost the broker; trying again (the page shows what it last said)\n" << std::flush;
    }
}

void Message(struct mosquitto*, void* self, const struct mosquitto_message* message) {
    auto* feed = static_cast<Feed*>(self);
    std::string_view payload(static_cast<const char*>(message->payload), message->payload != nullptr ? message->payloadlen : 0);
    feed->board->Take(message->topic != nullptr ? message->topic : "", payload, BoardClock::now());
}

// The host a request names, without its port: "[::1]:8080" -> "::1".
std::string RequestHost(std::string host) {
    if (!host.empty() && host.front() == '[') return host.substr(1, host.find(']') - 1);
    if (std::size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    return host;
}

}  // namespace

int RunDashboard(const DashboardOptions& options) {
    std::string why;
    std::optional<MqttUrl> url = ParseMqttUrl(options.url, &why);
    if (!url) throw UsageError("dashboard " + options.url + ": " + why);
    std::optional<ServeAddress> where = ParseServeAddress(options.serve);
    if (!where) throw UsageError("--serve " + options.serve + ": give [HOST:]PORT, such as 8080, 0 or 0.0.0.0:8080");
    TakeLogin(*url, options.passwordFile, options.caFile, "dashboard");

    BenchBoard board(url->prefix);
    Feed feed{&board, url->prefix};

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    server.set_payload_max_length(MOST_REQUEST_BYTES);
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(2, 0);
    server.set_write_timeout(2, 0);
    const bool loopback = IsLoopbackHost(where->host);
    server.set_pre_routing_handler([loopback](const httplib::Request& req, httplib::Response& res) {
        // a page elsewhere that has its name point at this machine gets nothing
        if (loopback && !IsLoopbackHost(RequestHost(req.get_header_value("Host")))) {
            res.status = 403;
            res.set_content("this dashboard answers only under a loopback address\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        return httplib::Server::HandlerResponse::Unhandled;
    });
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
        json.insert(1, feed.connected.load() ? "\"broker\":true," : "\"broker\":false,");
        res.set_content(std::move(json), "application/json");
    });
    // the page's own files, by exact name; no other path is anything
    server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        for (std::size_t i = 0; i < DASHBOARD_FILE_COUNT; ++i) {
            const PageFile& file = DASHBOARD_FILES[i];
            if (req.path != file.path) continue;
            std::string body(reinterpret_cast<const char*>(file.data), file.size);
            if (req.path == "/") {
                std::size_t at = body.find("__LANG__");
                if (at != std::string::npos) body.replace(at, 8, PageLanguage(req.get_header_value("Accept-Language")));
                res.set_header("Vary", "Accept-Language");
                res.set_header("Content-Security-Policy",
                               "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
                res.set_header("Cache-Control", "no-store");
            }
            res.set_content(std::move(body), file.type);
            return;
        }
        res.status = 404;
        res.set_content("not found\n", "text/plain");
    });
    errno = 0;
    int port = where->port == 0 ? server.bind_to_any_port(where->host)
                                : (server.bind_to_port(where->host, where->port) ? where->port : -1);
    if (port <= 0) {
        std::string reason = errno != 0 ? std::strerror(errno) : "the address is not one of this machine's";
        throw Failure("--serve cannot listen on " + ServeUrl(where->host, where->port) + ": " + reason);
    }

    mosquitto_lib_init();
    std::string id = "acq-dashboard-" + std::to_string(getpid());
    struct mosquitto* client = mosquitto_new(id.c_str(), true, &feed);
    if (client == nullptr) throw Failure("dashboard: cannot set up the MQTT client (out of memory)");
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client, Connected);
    mosquitto_disconnect_callback_set(client, Disconnected);
    mosquitto_message_callback_set(client, Message);
    mosquitto_reconnect_delay_set(client, RECONNECT_S, RECONNECT_S * 4, false);
    try {
        SetUpLogin(client, *url, options.caFile, "dashboard");
    } catch (...) {
        mosquitto_destroy(client);
        throw;
    }
    mosquitto_connect_async(client, url->host.c_str(), url->port, KEEPALIVE_S);
    mosquitto_loop_start(client);

    std::thread serving([&server] { server.listen_after_bind(); });
    std::cerr << "dashboard: benches of " << ShownMqttUrl(*url) << " at " << ServeUrl(where->host, port) << "\n";
    if (!IsLoopbackHost(where->host)) {
        std::cerr << "dashboard: served on " << where->host
                  << ": anyone on the network who can reach this machine can see every bench\n";
    }
    std::cerr << std::flush;
    while (!StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
    serving.join();
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
    std::cerr << "dashboard: " << board.Benches() << " benches seen, " << board.Malformed()
              << " malformed messages ignored\n";
    return 0;
}

}  // namespace acq
