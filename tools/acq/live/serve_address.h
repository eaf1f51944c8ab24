// The address that --serve names: [HOST:]PORT, and whether only this machine
// can reach it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace acq {

struct ServeAddress {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free one
};

// The address of --serve [HOST:]PORT; nullopt when it is none.
//   ParseServeAddress("8080")          -> 127.0.0.1:8080
//   ParseServeAddress("0")             -> 127.0.0.1:0
//   ParseServeAddress("0.0.0.0:8080")  -> 0.0.0.0:8080
//   ParseServeAddress("[::1]:9000")    -> ::1:9000
//   ParseServeAddress("localhost:")    -> nullopt
//   ParseServeAddress("65536")         -> nullopt
//   ParseServeAddress("::1:9000")      -> nullopt
std::optional<ServeAddress> ParseServeAddress(std::string_view text);

// True for 127.0.0.0/8, ::1 and "localhost": only this machine can connect.
//   IsLoopbackHost("127.0.0.1") -> true;  IsLoopbackHost("127.4.5.6") -> true
//   IsLoopbackHost("::1") -> true;        IsLoopbackHost("localhost") -> true
//   IsLoopbackHost("0.0.0.0") -> false;   IsLoopbackHost("::") -> false
//   IsLoopbackHost("127.example.org") -> false
//   IsLoopbackHost("::ffff:127.0.0.1") -> true;  IsLoopbackHost("::ffff:10.0.0.1") -> false
bool IsLoopbackHost(const std::string& host);

// "http://127.0.0.1:8080/", with [] around an IPv6 host.
std::string ServeUrl(const std::string& host, int port);

}  // namespace acq
