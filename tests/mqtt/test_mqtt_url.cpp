// The broker URLs of --publish and dashboard taken apart, and the bench names
// allowed as one topic level.
#include <gtest/gtest.h>

#include "mqtt_url.h"

namespace acq {
namespace {

// One good URL and the parts it must come apart into, escapes already decoded. hasPassword stands
// beside password because "eve:@h" has an empty password (true, "") while "eve@h" has none (false,
// "").
struct Good {
    const char* text;
    bool tls;
    const char* user;
    bool hasPassword;
    const char* password;
    const char* host;
    int port;
    const char* prefix;
};

TEST(MqttUrl, TakesEveryPartOfAGoodUrl) {
    // The last @ ends the login, so "e%2Fve:p@w@h" gives user "e/ve", password "p@w" and host "h".
    // With no port, mqtt means 1883 and mqtts 8883. The slash that closes "a/b/" is dropped.
    const Good cases[] = {
        {"mqtt://127.0.0.1/lab", false, "", false, "", "127.0.0.1", 1883, "lab"},
        {"mqtts://broker.lab/lab", true, "", false, "", "broker.lab", 8883, "lab"},
        {"mqtt://h:1884/a/b/", false, "", false, "", "h", 1884, "a/b"},
        {"mqtt://eve@h/p", false, "eve", false, "", "h", 1883, "p"},
        {"mqtt://eve:@h/p", false, "eve", true, "", "h", 1883, "p"},
        {"mqtts://eve:s%40c%3Aret@[::1]:8884/a/b", true, "eve", true, "s@c:ret", "::1", 8884, "a/b"},
        {"mqtt://e%2Fve:p@w@h/p", false, "e/ve", true, "p@w", "h", 1883, "p"},
        {"mqtt://[::1]/lab", false, "", false, "", "::1", 1883, "lab"},
        {"mqtt://h:65535/Salle B/\xc3\xa9t\xc3\xa9", false, "", false, "", "h", 65535, "Salle B/\xc3\xa9t\xc3\xa9"},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        auto url = ParseMqttUrl(c.text, &why);
        ASSERT_TRUE(url) << why;
        EXPECT_EQ(url->tls, c.tls);
        EXPECT_EQ(url->user, c.user);
        EXPECT_EQ(url->hasPassword, c.hasPassword);
        EXPECT_EQ(url->password, c.password);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->prefix, c.prefix);
    }
}

TEST(MqttUrl, RefusesWhatIsNotOneAndSaysWhy) {
    // Each text is paired with a fragment of the reason it must be refused for. "h///" counts as
    // having no prefix, whereas "a//b" has an empty level inside one. "%4" is one hex digit short,
    // and "%g0" has a digit that is not hex.
    const std::pair<const char*, const char*> cases[] = {
        {"", "mqtt://"},
        {"http://h/lab", "mqtt://"},
        {"MQTT://h/lab", "mqtt://"},
        {"mqtt://h", "no topic prefix"},
        {"mqtt://h/", "no topic prefix"},
        {"mqtt://h///", "no topic prefix"},
        {"mqtt://h/a//b", "empty level"},
        {"mqtt://h/#", "wildcard"},
        {"mqtt://h/a/+", "wildcard"},
        {"mqtt://h/a\tb", "control"},
        {"mqtt:///lab", "no broker"},
        {"mqtt://eve@/lab", "no broker"},
        {"mqtt://h:/lab", "give BROKER:PORT"},
        {"mqtt://::1:1883/lab", "give BROKER:PORT"},
        {"mqtt://h:0/lab", "1..65535"},
        {"mqtt://h:65536/lab", "1..65535"},
        {"mqtt://h:999999/lab", "1..65535"},
        {"mqtt://h:-1/lab", "not a number"},
        {"mqtt://[::1/lab", "closing ]"},
        {"mqtt://[::1]x/lab", "not :PORT"},
        {"mqtt://[::1]:/lab", "no port"},
        {"mqtt://:pw@h/lab", "user"},
        {"mqtt://eve:%4@h/lab", "escaped"},
        {"mqtt://eve:%@h/lab", "escaped"},
        {"mqtt://eve:%g0@h/lab", "escaped"},
        {"mqtt://ho st/lab", "character"},
    };
    for (const auto& [text, said] : cases) {
        SCOPED_TRACE(text);
        std::string why;
        EXPECT_FALSE(ParseMqttUrl(text, &why));
        // No fragment is empty, so a refusal that leaves why empty fails here too.
        EXPECT_NE(why.find(said), std::string::npos) << why;
    }
}

// The user stays, but the password goes together with its colon. The second URL gave no port, so
// the default 8883 is written out, and ::1 gets its brackets back.
TEST(MqttUrl, ShowsNoPassword) {
    auto url = ParseMqttUrl("mqtt://eve:pw@h:1884/lab");
    ASSERT_TRUE(url);
    EXPECT_EQ(ShownMqttUrl(*url), "mqtt://eve@h:1884/lab");
    url = ParseMqttUrl("mqtts://[::1]/a/b");
    ASSERT_TRUE(url);
    EXPECT_EQ(ShownMqttUrl(*url), "mqtts://[::1]:8883/a/b");
}

TEST(MqttUrl, BenchNamesAreOneTopicLevel) {
    // A slash would make two levels, and + and # are MQTT's wildcards. The length limit is pinned
    // from both sides: 64 x's pass and 65 are refused.
    const std::pair<std::string, bool> cases[] = {
        {"bench-3", true}, {"Paillasse \xc3\xa9l\xc3\xa8ve 2", true}, {"", false}, {"a/b", false},
        {"a+b", false}, {"#", false}, {"a\nb", false}, {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
    };
    for (const auto& [name, good] : cases) EXPECT_EQ(IsTopicLevel(name), good) << name;
}

}  // namespace
}  // namespace acq
