// The broker that --publish and dashboard name: mqtt[s]://[USER[:PASSWORD]@]BROKER[:PORT]/TOPIC-PREFIX.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace acq {

struct MqttUrl {
    bool tls = false;         // mqtts://
    std::string user;         // "" for none
    std::string password;     // "" for none given in the URL
    bool hasPassword = false;
    std::string host;         // without [] around an IPv6 address
    int port = 1883;          // 1883, or 8883 for mqtts, unless given
    std::string prefix;       // "lab/physique", without a slash at either end
};

// The URL's parts, or nullopt with *why saying what is wrong.
//   ParseMqttUrl("mqtt://127.0.0.1/lab")               -> 127.0.0.1:1883, prefix "lab"
//   ParseMqttUrl("mqtts://eve:s%40cret@[::1]:8884/a/b/") -> TLS, eve, "s@cret", ::1:8884, "a/b"
//   ParseMqttUrl("mqtt://host")                          -> nullopt: no topic prefix
//   ParseMqttUrl("mqtt://host/lab/#")                    -> nullopt: a wildcard in the prefix
//   ParseMqttUrl("http://host/lab")                      -> nullopt
std::optional<MqttUrl> ParseMqttUrl(std::string_view text, std::string* why = nullptr);

// A bench's name as one topic level: not empty, no "/", "+", "#" or control
// characters.
bool IsTopicLevel(std::string_view name);

// The URL again without its password, for what acq prints.
//   ShownMqttUrl(ParseMqttUrl("mqtt://eve:pw@host:1884/lab")) -> "mqtt://eve@host:1884/lab"
std::string ShownMqttUrl(const MqttUrl& url);

}  // namespace acq
