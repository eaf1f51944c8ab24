// What every page acq serves answers alike: its own files by exact name, and
// under a loopback address only requests that name a loopback host.
#pragma once

#include <cstddef>
#include <string>

#include "page_files.h"

namespace httplib {
class Server;
}

namespace acq {

// True when a request's Host header, with or without its port, names a
// loopback host.
//   LoopbackHostHeader("127.0.0.1:8080") -> true
//   LoopbackHostHeader("[::1]:1") -> true
//   LoopbackHostHeader("localhost") -> true
//   LoopbackHostHeader("localhost:1") -> true
//   LoopbackHostHeader("evil.example:80") -> false
//   LoopbackHostHeader("") -> false
bool LoopbackHostHeader(const std::string& hostHeader);

// Served under HOST, SERVER answers a request whose Host header names no
// loopback host with 403 and BODY (of TYPE) when HOST is a loopback address,
// so that a page elsewhere that points a name at this machine reads nothing;
// every other answer says nosniff and no-referrer.
void AnswerOnlyUnderLoopback(httplib::Server& server, const std::string& host, std::string body, const char* type);

// FILES served by exact path, "/" in the browser's language (its __LANG__
// replaced) with the page's content policy and no caching; any other path
// is 404. Routes are matched in order: this one goes last.
void ServePageFiles(httplib::Server& server, const PageFile* files, std::size_t count);

}  // namespace acq
