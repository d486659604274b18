/*
 * Translates the portable addresses and option names into the system's own records and calls the
 * BSD or Winsock functions with them, clearing the thread's socket error before each call whose
 * error the caller reads. to_system and from_system convert between address and a union that holds
 * either family's record, and accept uses from_system to hand back an IPv4-mapped peer as plain
 * IPv4. The static asserts tie the header's system-free constants to the system's values, so a
 * mismatch stops the build.
 */
#include "support/sockets_system.h"

#include <cstring>

static_assert(ws2::af_inet == AF_INET && ws2::sock_stream == SOCK_STREAM && ws2::ipproto_tcp == IPPROTO_TCP);
static_assert(ws2::msg_peek == MSG_PEEK);
static_assert(ws2::af_inet6 == AF_INET6);
static_assert(ws2::address_size == sizeof(sockaddr_in) && ws2::address6_size == sizeof(sockaddr_in6));

namespace ws2 {

namespace {

// Either family's record, as the system takes and gives it.
union system_address {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// The twelve leading bytes of an IPv4-mapped IPv6 address; the last four bytes hold the IPv4
// address.
constexpr std::uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The record and its size for addr's family.
int to_system(const address& a, system_address& s)
{
    // Zeroing first leaves the flow info, the scope id and the padding of sockaddr_in at 0.
    s = {};
    if (a.is_ipv6()) {
        s.v6.sin6_family = AF_INET6;
        s.v6.sin6_port = a.port;
        std::memcpy(&s.v6.sin6_addr, a.ip, sizeof(a.ip));
        return static_cast<int>(sizeof(s.v6));
    }
    s.v4.sin_family = AF_INET;
    s.v4.sin_port = a.port;
    // Only the first four bytes of ip carry an IPv4 address; the other twelve are not sent.
    std::memcpy(&s.v4.sin_addr, a.ip, 4);
    return static_cast<int>(sizeof(s.v4));
}

address from_system(const system_address& s)
{
    address a;
    if (s.any.sa_family == AF_INET6) {
        a.family = address::ipv6;
        a.port = s.v6.sin6_port;
        std::memcpy(a.ip, &s.v6.sin6_addr, sizeof(a.ip));
        // A dual-stack listener reports IPv4 peers as ::ffff:a.b.c.d, which unmapped turns back
        // into family ipv4 with the same port.
        return a.unmapped();
    }
    // Any family other than AF_INET6 is read as IPv4, the family an address starts with.
    a.port = s.v4.sin_port;
    std::memcpy(a.ip, &s.v4.sin_addr, 4);
    return a;
}

socket_system::option_name system_option(option which)
{
    switch (which) {
    case option::recv_buffer:
        return {SOL_SOCKET, SO_RCVBUF};
    case option::send_buffer:
        return {SOL_SOCKET, SO_SNDBUF};
    case option::no_delay:
        return {IPPROTO_TCP, TCP_NODELAY};
    case option::reuse_address:
        return {SOL_SOCKET, SO_REUSEADDR};
    case option::keep_alive:
        return {SOL_SOCKET, SO_KEEPALIVE};
    case option::keep_idle:
        return {IPPROTO_TCP, TCP_KEEPIDLE};
    case option::keep_interval:
        return {IPPROTO_TCP, TCP_KEEPINTVL};
    case option::keep_count:
        return {IPPROTO_TCP, TCP_KEEPCNT};
    case option::user_timeout:
        // Level and name come from the platform file, as the option differs between the systems.
        return socket_system::user_timeout_option();
    case option::ipv6_only:
        return {IPPROTO_IPV6, IPV6_V6ONLY};
    }
    // Reached only for a value outside the enum; setsockopt then fails on level -1.
    return {-1, -1};
}

} // namespace

address address::from_ipv4(std::uint32_t network_ip, std::uint16_t network_port)
{
    address a;
    std::memcpy(a.ip, &network_ip, 4);
    a.port = network_port;
    return a;
}

address address::from_ipv6(const std::uint8_t (&bytes)[16], std::uint16_t network_port)
{
    address a;
    a.family = ipv6;
    std::memcpy(a.ip, bytes, sizeof(a.ip));
    a.port = network_port;
    return a;
}

std::uint32_t address::ipv4_host_order() const
{
    if (is_ipv6())
        return 0;
    return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
}

bool address::is_unspecified() const
{
    const std::size_t n = is_ipv6() ? sizeof(ip) : 4;
    for (std::size_t i = 0; i < n; ++i)
        if (ip[i] != 0)
            return false;
    return true;
}

bool address::is_ipv4_mapped() const
{
    return is_ipv6() && std::memcmp(ip, MAPPED_PREFIX, sizeof(MAPPED_PREFIX)) == 0;
}

address address::unmapped() const
{
    if (!is_ipv4_mapped())
        return *this;
    address a;
    std::memcpy(a.ip, ip + sizeof(MAPPED_PREFIX), 4);
    a.port = port;
    return a;
}

bool address::same_ip(const address& other) const
{
    // Ports are ignored, and a mapped IPv6 address never equals the IPv4 one it stands for.
    return family == other.family && std::memcmp(ip, other.ip, is_ipv6() ? sizeof(ip) : 4) == 0;
}

int address_size_of(int af)
{
    return af == af_inet6 ? address6_size : address_size;
}

int bind(SOCKET so, const address& addr)
{
    system_address s;
    const int size = to_system(addr, s);
    socket_system::clear_error();
    return ::bind(so, &s.any, size);
}

int listen(SOCKET so, int backlog)
{
    socket_system::clear_error();
    return ::listen(so, backlog);
}

SOCKET accept(SOCKET so, address* addr, int* addr_size)
{
    system_address s{};
    // A size of 0 or less, or at least the union's size, offers the whole union; 16 offers just a
    // sockaddr_in.
    int size = addr_size && *addr_size > 0 && *addr_size < static_cast<int>(sizeof(s)) ? *addr_size
                                                                                      : static_cast<int>(sizeof(s));
    socket_system::clear_error();
    SOCKET c = socket_system::accept(so, &s.any, &size);
    // *addr is written only when a socket came back, while *addr_size is written even when accept
    // failed.
    if (addr && c != invalid_socket)
        *addr = from_system(s);
    if (addr_size)
        *addr_size = size;
    return c;
}

int connect(SOCKET so, const address& addr)
{
    system_address s;
    const int size = to_system(addr, s);
    socket_system::clear_error();
    return ::connect(so, &s.any, size);
}

int set_option(SOCKET so, option which, int value)
{
    const socket_system::option_name o = system_option(which);
    // Only user_timeout's value is converted by the platform before it is set.
    if (which == option::user_timeout)
        value = socket_system::user_timeout_value(value);
    socket_system::clear_error();
    return ::setsockopt(so, o.level, o.name, reinterpret_cast<const char*>(&value), sizeof(value));
}

int set_recv_timeout(SOCKET so, std::uint32_t milliseconds)
{
    return socket_system::set_timeout(so, SO_RCVTIMEO, milliseconds);
}

int set_send_timeout(SOCKET so, std::uint32_t milliseconds)
{
    return socket_system::set_timeout(so, SO_SNDTIMEO, milliseconds);
}

std::uint32_t inet_addr(const char* dotted) { return ::inet_addr(dotted); }
std::uint16_t host_to_net16(std::uint16_t v) { return htons(v); }
std::uint16_t net_to_host16(std::uint16_t v) { return ntohs(v); }

} // namespace ws2
