// IPv6 beside IPv4: addresses read from -b and -a, written in the lines
// that name a peer, IPv6 blocks, the /64 that -m counts, and IPv4 peers of a
// dual-stack socket, which are IPv4 from accept on.

#include "relay/ip_text.h"
#include "relay/peer_slots.h"
#include "relay/q_access.h"
#include "support/sockets.h"
#include "tests/common/testkit.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

ws2::address parsed(const char* text)
{
    ws2::address a{};
    EXPECT_TRUE(parse_ip_address(text, std::strlen(text), a)) << text;
    return a;
}

std::string written(const ws2::address& a) { return ip_text(a).text; }

} // namespace

// Every text form of RFC 4291 that -b and -a take, each written back in the
// one short form (RFC 5952); the forms they refuse.
TEST(Ipv6, AddressesReadAndWrittenBack)
{
    struct {
        const char* text;
        const char* written;  // null: refused
        bool ipv6;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", false},
        {"0.0.0.0", "0.0.0.0", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"::", "::", true},
        {"[::]", "::", true},
        {"0:0:0:0:0:0:0:1", "::1", true},
        {"2001:DB8::1", "2001:db8::1", true},
        {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329", true},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},  // the first of two equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", true},        // the longer run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true},  // one zero group stays
        {"1::", "1::", true},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", true},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", true},
        {"fe80::1:2", "fe80::1:2", true},
        {"::ffff:10.1.2.3", "::ffff:a01:203", true},  // read as IPv6; accept unmaps peers
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", true},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {":::", nullptr, false},
        {"1:::2", nullptr, false},
        {"1::2::3", nullptr, false},
        {":1", nullptr, false},
        {"1:", nullptr, false},
        {"1:2:3:4:5:6:7:8:9", nullptr, false},
        {"1:2:3:4:5:6:7:8::", nullptr, false},
        {"1:2:3:4:5:6:7", nullptr, false},
        {"12345::1", nullptr, false},
        {"g::1", nullptr, false},
        {"fe80::1%eth0", nullptr, false},
        {"::1.2.3", nullptr, false},
        {"::1.2.3.4:5", nullptr, false},
        {"1.2.3.4::", nullptr, false},
        {"[::1", nullptr, false},
        {"::1]", nullptr, false},
        {"[127.0.0.1]", nullptr, false},
        {"[[::1]]", nullptr, false},
        {" ::1", nullptr, false},
        {"", nullptr, false},
        {"[]", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ws2::address a{};
        ASSERT_EQ(parse_ip_address(c.text, std::strlen(c.text), a), c.written != nullptr);
        if (!c.written)
            continue;
        EXPECT_EQ(a.is_ipv6(), c.ipv6);
        EXPECT_EQ(written(a), c.written);
        // What is written reads back as the same address.
        ws2::address again{};
        ASSERT_TRUE(parse_ip_address(ip_text(a).text, std::strlen(ip_text(a).text), again));
        EXPECT_TRUE(again.same_ip(a));
    }
}

// A peer as every line names it: IPv4 as always, IPv6 in brackets.
TEST(Ipv6, PeerText)
{
    struct {
        const char* address;
        std::uint16_t port;
        const char* text;
    } cases[] = {
        {"127.0.0.1", 81, "127.0.0.1:81"},
        {"255.255.255.255", 65535, "255.255.255.255:65535"},
        {"::1", 50123, "[::1]:50123"},
        {"2001:db8::1", 443, "[2001:db8::1]:443"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        ws2::address a = parsed(c.address);
        a.port = ws2::host_to_net16(c.port);
        EXPECT_STREQ(peer_text(a).text, c.text);
    }
}

// IPv4-mapped addresses stand for IPv4 ones: unmapped, they are IPv4 in
// every respect; other IPv6 addresses stay as they are.
TEST(Ipv6, MappedAddressesBecomeIpv4)
{
    struct {
        const char* address;
        const char* unmapped;
        bool ipv4;
    } cases[] = {
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"::ffff:a00:1", "10.0.0.1", true},
        {"::FFFF:0.0.0.0", "0.0.0.0", true},
        {"::1", "::1", false},
        {"::127.0.0.1", "::7f00:1", false},      // IPv4-compatible, not mapped
        {"::fffe:127.0.0.1", "::fffe:7f00:1", false},
        {"1::ffff:127.0.0.1", "1::ffff:7f00:1", false},
        {"127.0.0.1", "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        ws2::address a = parsed(c.address);
        a.port = ws2::host_to_net16(4321);
        const ws2::address u = a.unmapped();
        EXPECT_EQ(!u.is_ipv6(), c.ipv4);
        EXPECT_EQ(written(u), c.unmapped);
        EXPECT_EQ(u.port, a.port);
    }
    // The peer line, the -a check and the -m group of an unmapped peer are
    // those of the IPv4 address.
    ws2::address mapped = parsed("::ffff:127.0.0.1");
    mapped.port = ws2::host_to_net16(5000);
    EXPECT_STREQ(peer_text(mapped.unmapped()).text, "127.0.0.1:5000");
    EXPECT_EQ(peer_group(mapped.unmapped()), peer_group(parsed("127.0.0.1")));
    Q_ACCESS access;
    ASSERT_EQ(access.set_allow("127.0.0.0/8"), 0);
    EXPECT_TRUE(access.admits_address(mapped.unmapped()));
}

// An IPv4 client of a dual-stack socket is given by accept as IPv4.
TEST(Ipv6, AcceptGivesIpv4PeersOfADualStackSocketAsIpv4)
{
    SOCKET listening = ws2::socket(ws2::af_inet6, ws2::sock_stream, ws2::ipproto_tcp);
    if (listening == INVALID_SOCKET)
        GTEST_SKIP() << "this system has no IPv6";
    if (ws2::set_option(listening, ws2::option::ipv6_only, 0) != 0) {
        closesocket(listening);
        GTEST_SKIP() << "this system keeps IPv6 sockets to IPv6";
    }
    // The IPv4 loopback in its mapped form: a dual-stack socket on loopback alone.
    const std::uint16_t port = testkit::free_port();
    ws2::address local = parsed("::ffff:127.0.0.1");
    local.port = ws2::host_to_net16(port);
    ASSERT_EQ(ws2::bind(listening, local), 0) << ws2::last_error();
    ASSERT_EQ(ws2::listen(listening, 4), 0);

    SOCKET client = ws2::socket(ws2::af_inet, ws2::sock_stream, ws2::ipproto_tcp);
    ASSERT_NE(client, INVALID_SOCKET);
    ASSERT_EQ(ws2::connect(client, ws2::address::from_ipv4(ws2::inet_addr("127.0.0.1"), local.port)), 0);
    ws2::address peer{};
    int size = ws2::address6_size;
    SOCKET accepted = ws2::accept(listening, &peer, &size);
    ASSERT_NE(accepted, INVALID_SOCKET);
    EXPECT_EQ(size, ws2::address6_size);  // the system's record was the IPv6 one
    EXPECT_FALSE(peer.is_ipv6());
    EXPECT_EQ(written(peer), "127.0.0.1");
    EXPECT_NE(peer.port, 0);
    closesocket(accepted);
    closesocket(client);
    closesocket(listening);
}

// -a blocks of either family hold the addresses of their own family whose
// first bits they name, and no others.
TEST(Ipv6, BlocksHoldTheirPrefixOnly)
{
    struct {
        const char* block;
        const char* inside;
        const char* outside;
    } cases[] = {
        {"::1", "::1", "::2"},
        {"[::1]/128", "::1", "::"},
        {"2001:db8::/32", "2001:db8:ffff:ffff::1", "2001:db9::"},
        {"2001:db8:1234:5678::/64", "2001:db8:1234:5678:ffff::1", "2001:db8:1234:5679::1"},
        {"2001:db8::/33", "2001:db8:7fff::1", "2001:db8:8000::"},  // a prefix inside a byte
        {"2001:db8::1/31", "2001:db9:1::", "2001:dba::"},            // masked to its block
        {"fe80::/10", "febf::1", "fec0::1"},
        {"::/0", "2001:db8::1", "127.0.0.1"},     // all IPv6, no IPv4
        {"0.0.0.0/0", "127.0.0.1", "::1"},        // all IPv4, no IPv6
        {"::ffff:10.0.0.0/104", "10.1.2.3", "11.0.0.1"},  // a mapped block is the IPv4 one
        {"::ffff:127.0.0.1", "127.0.0.1", "::ffff:127.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        ip_block block{};
        ASSERT_TRUE(parse_ip_block(c.block, std::strlen(c.block), block));
        EXPECT_TRUE(block.holds(parsed(c.inside)));
        EXPECT_FALSE(block.holds(parsed(c.outside)));
    }
    for (const char* bad : {"::1/129", "::/", "2001:db8::/32/1", "/64", "::1/-1", "::1/0064", "[::1/128]",
                            "2001:db8::/ 32"}) {
        SCOPED_TRACE(bad);
        ip_block block{};
        EXPECT_FALSE(parse_ip_block(bad, std::strlen(bad), block));
    }
}

TEST(Ipv6, AllowListMixesTheFamilies)
{
    Q_ACCESS access;
    ASSERT_EQ(access.set_allow("127.0.0.1, 2001:db8::/32,::1"), 0);
    EXPECT_EQ(access.allow_count, 3u);
    for (const char* in : {"127.0.0.1", "2001:db8::5", "::1"}) {
        SCOPED_TRACE(in);
        EXPECT_TRUE(access.admits_address(parsed(in)));
    }
    for (const char* out : {"127.0.0.2", "2001:db9::5", "::2", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(out);
        EXPECT_FALSE(access.admits_address(parsed(out)));
    }
    for (const char* bad : {"::1,,127.0.0.1", "::1;::2", "fe80::1%lo", "localhost6"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(access.set_allow(bad), -1);
        EXPECT_EQ(access.allow_count, 3u);
    }
}

// -m counts an IPv4 peer by its address and an IPv6 peer by its /64: the
// addresses of one /64 share the limit, another /64 has its own, and an
// IPv4 address never falls into an IPv6 group.
TEST(Ipv6, PerAddressLimitCountsEachIpv6Slash64AsOne)
{
    struct {
        const char* a;
        const char* b;
        bool same_group;
    } cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "::2", true},
        {"::1", "127.0.0.1", false},
        {"::ffff:ffff", "255.255.255.255", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(peer_group(parsed(c.a)) == peer_group(parsed(c.b)), c.same_group);
    }

    // With a limit of 2, a third address of the same /64 is turned away;
    // the next /64 and an IPv4 peer still get slots, and a slot let go is
    // taken again.
    Q_PEER_SLOTS slots;
    EXPECT_TRUE(slots.take(0, peer_group(parsed("2001:db8:1:2::1")), 2));
    EXPECT_TRUE(slots.take(1, peer_group(parsed("2001:db8:1:2::2")), 2));
    EXPECT_FALSE(slots.take(2, peer_group(parsed("2001:db8:1:2:aaaa::3")), 2));
    EXPECT_TRUE(slots.take(3, peer_group(parsed("2001:db8:1:3::1")), 2));
    EXPECT_TRUE(slots.take(4, peer_group(parsed("127.0.0.1")), 2));
    EXPECT_EQ(slots.held_by(peer_group(parsed("2001:db8:1:2::99")), 31), 2u);
    slots.release(0);
    EXPECT_TRUE(slots.take(2, peer_group(parsed("2001:db8:1:2:aaaa::3")), 2));
}
