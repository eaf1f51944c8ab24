// The routes every served page shares, on cpp-httplib.
#include "page_routes.h"

#include <httplib.h>

#include "page_language.h"
#include "serve_address.h"

namespace acq {

// Guards and answers the requests of a cpp-httplib server. AnswerOnlyUnderLoopback installs a
// handler that runs before routing and turns away foreign Host headers through LoopbackHostHeader;
// what it lets pass reaches the routes, among them the catch-all of ServePageFiles. The handlers
// run long after these functions return, so they capture by value, but the type string and the
// file array are held as bare pointers and must outlive the server.
bool LoopbackHostHeader(const std::string& hostHeader) {
    std::string host = hostHeader;
    if (!host.empty() && host.front() == '[') {
        // For "[::1]:1" the bracket is at 4, so three characters from 1 on give "::1".
        host = host.substr(1, host.find(']') - 1);
    } else if (std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    return IsLoopbackHost(host);
}

void AnswerOnlyUnderLoopback(httplib::Server& server, const std::string& host, std::string body, const char* type) {
    const bool loopback = IsLoopbackHost(host);
    server.set_pre_routing_handler([loopback, body = std::move(body), type](const httplib::Request& req,
                                                                           httplib::Response& res) {
        if (loopback && !LoopbackHostHeader(req.get_header_value("Host"))) {
            res.status = 403;
            res.set_content(body, type);
            // Handled ends the request here, so no route runs; Unhandled below passes it on with
            // the two headers already set.
            return httplib::Server::HandlerResponse::Handled;
        }
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

void ServePageFiles(httplib::Server& server, const PageFile* files, std::size_t count) {
    server.Get(".*", [files, count](const httplib::Request& req, httplib::Response& res) {
        for (std::size_t i = 0; i < count; ++i) {
            const PageFile& file = files[i];
            if (req.path != file.path) continue;
            // Copied by size, as the data need not end in a zero byte, and because "/" changes its
            // copy below.
            std::string body(reinterpret_cast<const char*>(file.data), file.size);
            if (req.path == "/") {
                std::size_t at = body.find("__LANG__");
                // 8 is the length of __LANG__, and only its first occurrence is replaced.
                if (at != std::string::npos) body.replace(at, 8, PageLanguage(req.get_header_value("Accept-Language")));
                // The body depends on this request header, so a cache must not give one language's
                // page to a reader of the other.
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
}

}  // namespace acq
