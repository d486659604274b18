// The broker's values: the -x server list, the -g relay name, the loopback
// rule behind the plain-text warning, and the one-line secret file.
#include "relay/broker.h"

#include <gtest/gtest.h>
#include <string>

TEST(BrokerServers, TakesWhatTheOptionMayHoldAndNothingElse)
{
    struct {
        const char* text;
        servers_result result;
    } cases[] = {
        {"nats://127.0.0.1", servers_result::ok},
        {"nats://127.0.0.1:4222", servers_result::ok},
        {"NATS://Broker.Example:1", servers_result::ok},
        {"tls://broker.example:65535", servers_result::ok},
        {"tls://a.example,tls://b.example:4223", servers_result::ok},
        {"nats://[::1]:4222", servers_result::ok},
        {"nats://[2001:db8::7]", servers_result::ok},
        {"nats://my-host_1", servers_result::host},
        {"", servers_result::empty},
        {",", servers_result::empty},
        {"nats://a,", servers_result::empty},
        {"nats://a,,nats://b", servers_result::empty},
        {"nats://user@host", servers_result::credentials},
        {"nats://user:pass@host:4222", servers_result::credentials},
        {"nats://token@host", servers_result::credentials},
        {"tls://a,nats://b@c", servers_result::credentials},
        {"host:4222", servers_result::scheme},
        {"ws://host:4222", servers_result::scheme},
        {"nats:/host", servers_result::scheme},
        {"nats://a,tls://b", servers_result::mixed},
        {"nats://", servers_result::host},
        {"nats://:4222", servers_result::host},
        {"nats://-a", servers_result::host},
        {"nats://a-", servers_result::host},
        {"nats://a..b", servers_result::host},
        {"nats://.a", servers_result::host},
        {"nats://a b", servers_result::host},
        {"nats://[::1", servers_result::host},
        {"nats://[zz::1]", servers_result::host},
        {"nats://[]", servers_result::host},
        {"nats://a:0", servers_result::port},
        {"nats://a:65536", servers_result::port},
        {"nats://a:", servers_result::port},
        {"nats://a:+1", servers_result::port},
        {"nats://a:12x", servers_result::port},
        {"nats://a:123456", servers_result::port},
        {"nats://a/", servers_result::path},
        {"nats://a:4222/x", servers_result::path},
        {"nats://a?x", servers_result::path},
        {"nats://[::1]x", servers_result::path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        broker_servers s;
        EXPECT_EQ(parse_broker_servers(c.text, s), c.result);
        // Filled only when taken.
        EXPECT_EQ(s.count > 0, c.result == servers_result::ok);
    }
}

TEST(BrokerServers, HoldsEachServerWithItsPortOrTheDefault)
{
    broker_servers s;
    ASSERT_EQ(parse_broker_servers("TLS://a.example,tls://[::1]:5000", s), servers_result::ok);
    ASSERT_EQ(s.count, 2u);
    EXPECT_EQ(s.list[0].scheme, broker_scheme::tls);
    EXPECT_STREQ(s.list[0].host, "a.example");
    EXPECT_EQ(s.list[0].port, broker_servers::DEFAULT_PORT);
    EXPECT_STREQ(s.list[1].host, "[::1]");
    EXPECT_EQ(s.list[1].port, 5000);
}

TEST(BrokerServers, BoundsTheListAndItsText)
{
    std::string list;
    for (std::uint32_t i = 0; i < broker_servers::MAX; ++i)
        list += (i ? ",nats://h" : "nats://h") + std::to_string(i);
    broker_servers s;
    EXPECT_EQ(parse_broker_servers(list.c_str(), s), servers_result::ok);
    EXPECT_EQ(s.count, broker_servers::MAX);
    EXPECT_EQ(parse_broker_servers((list + ",nats://one-more").c_str(), s), servers_result::too_many);
    const std::string long_host = "nats://" + std::string(broker_servers::TEXT_MAX, 'a');
    EXPECT_EQ(parse_broker_servers(long_host.c_str(), s), servers_result::too_long);
    const std::string label = "nats://" + std::string(64, 'a') + ".example";
    EXPECT_EQ(parse_broker_servers(label.c_str(), s), servers_result::host);
}

TEST(BrokerServers, WarnsForPlainServersThatLeaveTheMachine)
{
    struct {
        const char* text;
        bool warned;
    } cases[] = {
        {"nats://127.0.0.1", false},
        {"nats://127.255.0.9:4222", false},
        {"nats://localhost", false},
        {"nats://LOCALHOST:1", false},
        {"nats://[::1]", false},
        {"nats://10.0.0.1", true},
        {"nats://128.0.0.1", true},
        {"nats://localhost.example", true},
        {"nats://broker.example", true},
        {"nats://[2001:db8::1]", true},
        {"tls://broker.example", false},
        {"tls://10.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        broker_servers s;
        ASSERT_EQ(parse_broker_servers(c.text, s), servers_result::ok);
        EXPECT_EQ(needs_plaintext_warning(s.list[0]), c.warned);
    }
}

TEST(RelayName, OneToSixtyFourLettersDigitsDashesAndUnderscores)
{
    const std::string longest(RELAY_NAME_MAX, 'x');
    const std::string too_long(RELAY_NAME_MAX + 1, 'x');
    struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"main", true}, {"a", true}, {"Team-2_east", true}, {longest, true}, {"", false},
        {too_long, false}, {"a.b", false}, {"a b", false}, {"a*", false}, {"a>", false},
        {"ä", false},   {"a/b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_relay_name(c.name.c_str()), c.valid);
    }
    EXPECT_FALSE(valid_relay_name(nullptr));
    EXPECT_TRUE(valid_relay_name(RELAY_NAME_DEFAULT));
}

TEST(BrokerSecret, OneLineOfUserAndPasswordOrAToken)
{
    struct {
        std::string text;
        secret_result result;
        broker_secret::kind kind;
        const char* user;
        const char* password_or_token;
    } cases[] = {
        {"hub:s3cret\n", secret_result::ok, broker_secret::kind::user_password, "hub", "s3cret"},
        {"hub:s3cret", secret_result::ok, broker_secret::kind::user_password, "hub", "s3cret"},
        {"hub:s3cret\r\n", secret_result::ok, broker_secret::kind::user_password, "hub", "s3cret"},
        {"hub:pa:ss word", secret_result::ok, broker_secret::kind::user_password, "hub", "pa:ss word"},
        {"hub:", secret_result::ok, broker_secret::kind::user_password, "hub", ""},
        {"tok3n\n", secret_result::ok, broker_secret::kind::token, "", "tok3n"},
        {"", secret_result::empty, broker_secret::kind::none, "", ""},
        {"\n", secret_result::empty, broker_secret::kind::none, "", ""},
        {"\r\n", secret_result::empty, broker_secret::kind::none, "", ""},
        {"a:b\nc:d\n", secret_result::two_lines, broker_secret::kind::none, "", ""},
        {"a:b\n\n", secret_result::two_lines, broker_secret::kind::none, "", ""},
        {"a:b\tc", secret_result::control, broker_secret::kind::none, "", ""},
        {std::string("a:b\0c", 5), secret_result::control, broker_secret::kind::none, "", ""},
        {"a\rb", secret_result::control, broker_secret::kind::none, "", ""},
        {":password", secret_result::no_user, broker_secret::kind::none, "", ""},
        {std::string(broker_secret::MAX, 't'), secret_result::ok, broker_secret::kind::token, "", nullptr},
        {std::string(broker_secret::MAX + 1, 't'), secret_result::too_long, broker_secret::kind::none, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        broker_secret s;
        EXPECT_EQ(parse_broker_secret(c.text.data(), c.text.size(), s), c.result);
        EXPECT_EQ(s.type, c.kind);
        EXPECT_STREQ(s.user, c.user);
        const char* second = c.kind == broker_secret::kind::token ? s.token : s.password;
        if (c.password_or_token) {
            EXPECT_STREQ(second, c.password_or_token);
        }
    }
}

TEST(BrokerSecret, WipeLeavesNothingOfTheSecret)
{
    broker_secret s;
    const std::string text = "hub:s3cret";
    ASSERT_EQ(parse_broker_secret(text.data(), text.size(), s), secret_result::ok);
    s.wipe();
    EXPECT_EQ(s.type, broker_secret::kind::none);
    for (std::uint32_t i = 0; i <= broker_secret::MAX; ++i)
        ASSERT_EQ(s.user[i] | s.password[i] | s.token[i], 0) << i;
}
