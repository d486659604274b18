#include "shell/q_config.h"

#include "relay/http_request.h"
#include "relay/ip_text.h"
#include "shell/console.h"
#include "support/ascii.h"
#include "support/utf16.h"
#include "tls/q_tls.h"

#include <climits>
#include <cstring>

Q_CONFIG g_config_defaults;

namespace {

bool is_wide_space(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

bool equals_ignoring_case(const char16_t* text, const char* word)
{
    for (; *word; ++text, ++word)
        if (ascii::lower(*text) != static_cast<char16_t>(*word))
            return false;
    return *text == 0;
}

// Options whose value is text: a value the option cannot take is kept as
// refused until a later option of the same letter replaces it.
struct text_options {
    bool bad_bind = false;
    bool bad_allow = false;
    bool bad_origins = false;
    bool bad_web = false;
    // -x and -g: why the servers were refused (ok: taken, or no -x), and
    // whether a name was given and refused.
    servers_result broker = servers_result::ok;
    bool name_given = false;
    bool bad_name = false;
};

// The value as narrow ASCII in `out` (size TEXT_SIZE); false when it holds
// anything else or does not fit.
template <std::size_t N>
bool to_ascii(const char16_t* value, char (&out)[N])
{
    std::size_t n = 0;
    for (; value && value[n]; ++n) {
        if (n + 1 >= sizeof(out) || value[n] < 0x20 || value[n] > 0x7E)
            return false;
        out[n] = static_cast<char>(value[n]);
    }
    out[n] = 0;
    return true;
}

// -b: an IPv4 address is kept as given, for the bind line and the block;
// an IPv6 one (brackets allowed) in its shortest form, as peers are named.
bool set_bind_address(Q_CONFIG& cfg, const char16_t* value)
{
    char text[Q_ACCESS::TEXT_SIZE] = {};
    ws2::address address{};
    if (!to_ascii(value, text) || !parse_ip_address(text, std::strlen(text), address))
        return false;
    if (address.is_ipv6())
        std::memcpy(text, ip_text(address).text, ip_text::SIZE);
    const std::size_t length = std::strlen(text);
    if (length >= sizeof(cfg.addr_local_ip))
        return false;
    std::memset(cfg.addr_local_ip, 0, sizeof(cfg.addr_local_ip));
    std::memcpy(cfg.addr_local_ip, text, length);
    return true;
}

bool set_access_list(Q_CONFIG& cfg, char16_t letter, const char16_t* value)
{
    char text[Q_ACCESS::TEXT_SIZE] = {};
    if (!to_ascii(value, text))
        return false;
    return (letter == u'a' ? cfg.access.set_allow(text) : cfg.access.set_origins(text)) == 0;
}

// -w: the folder, resolved to its absolute real path now, so a later change
// of the working folder or of a link on the way cannot move it.
bool set_web_folder(Q_CONFIG& cfg, const char16_t* value)
{
    static char text[UTF8_OUT_SIZE];
    if (!value || !value[0] || utf16_to_utf8(text, value) == 0)
        return false;
    return cfg.web.set(text) == 0;
}

// -x: the servers are taken whole or not at all; a value that is no
// printable ASCII is no URL.
servers_result set_broker(Q_CONFIG& cfg, const char16_t* value)
{
    char text[broker_servers::TEXT_MAX + 2] = {};
    if (!to_ascii(value, text))
        return servers_result::host;
    broker_servers servers;
    const servers_result r = parse_broker_servers(text, servers);
    if (r == servers_result::ok)
        cfg.broker = servers;
    return r;
}

// -g: kept only when valid_relay_name takes it.
bool set_relay_name(Q_CONFIG& cfg, const char16_t* value)
{
    char text[RELAY_NAME_MAX + 2] = {};
    if (!to_ascii(value, text) || !valid_relay_name(text))
        return false;
    std::memcpy(cfg.relay_name, text, sizeof cfg.relay_name);
    return true;
}

// What an option letter sets; the value is applied as the letter says.
void apply_option(Q_CONFIG& cfg, char16_t letter, const char16_t* value, text_options& text)
{
    std::int32_t v = wide_to_int(value);
    switch (letter) {
    case u'p':
        cfg.addr_local_port = static_cast<std::uint16_t>(v);
        break;
    case u'c':
        cfg.cw_connections = static_cast<std::uint16_t>(v);
        break;
    case u'L':
        cfg.packet_length_r = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
        break;
    case u'b':
        text.bad_bind = !set_bind_address(cfg, value);
        break;
    case u'a':
        text.bad_allow = !set_access_list(cfg, letter, value);
        break;
    case u'o':
        text.bad_origins = !set_access_list(cfg, letter, value);
        break;
    case u'w':
        text.bad_web = !set_web_folder(cfg, value);
        break;
    case u'x':
        text.broker = set_broker(cfg, value);
        break;
    case u'g':
        text.name_given = true;
        text.bad_name = !set_relay_name(cfg, value);
        break;
    case u'm':
        // No limit for 0 or less; a limit above the slot count never bites.
        cfg.access.per_address_max = static_cast<std::uint16_t>(v <= 0 ? 0 : v > 0xFFFF ? 0xFFFF : v);
        break;
    case u'i':
        cfg.access.idle_seconds = static_cast<std::uint32_t>(v <= 0 ? 0 : v);
        break;
    default:
        break;
    }
}

bool takes_value(char16_t c)
{
    switch (c) {
    case u'p':
    case u'c':
    case u'L':
    case u'b':
    case u'a':
    case u'o':
    case u'm':
    case u'i':
    case u'w':
    case u'x':
    case u'g':
        return true;
    default:
        return false;
    }
}

// Scans argv[1..]; returns the help request. An option letter without a
// value at the end of the line ends the scan.
bool scan_command_line(Q_CONFIG& cfg, int argc, char16_t** argv, text_options& text)
{
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        const char16_t* arg = argv[i];
        if (!arg || arg[0] != u'-')
            continue;
        if (arg[1] == u'-' && equals_ignoring_case(arg + 2, "help")) {
            help = true;
            continue;
        }
        for (const char16_t* c = arg + 1; *c; ++c) {
            if (*c == u'h') {
                help = true;
                continue;
            }
            if (*c == u'r') {
                cfg.rooms = 1;
                continue;
            }
            if (!takes_value(*c))
                continue;
            if (c[1] != 0) {
                apply_option(cfg, *c, c + 1, text);
            } else if (i + 1 < argc) {
                apply_option(cfg, *c, argv[++i], text);
            } else {
                return help;
            }
            break;
        }
    }
    return help;
}

void settle_connection_count(Q_CONFIG& cfg)
{
    if (cfg.cw_connections == 0)
        cfg.cw_connections = cfg.listen ? Q_CONFIG::MAX_CONNECTIONS : 1;
    if (cfg.cw_connections > Q_CONFIG::MAX_CONNECTIONS) {
        cfg.cw_connections = Q_CONFIG::MAX_CONNECTIONS;
        out("!! Q_SOCKET::config()  number of connections reduced to: %u\n\n", Q_CONFIG::MAX_CONNECTIONS);
    }
}

// -w answers requests that only WebSocket detection reads, and that
// needs the same packet length. 0 is the allocation unit, which is larger.
bool web_lacks_packet_length(const Q_CONFIG& cfg)
{
    return cfg.web.enabled() && cfg.packet_length_r != 0 && cfg.packet_length_r < OPENING_PACKET_MIN;
}

// -x and -g. The value of -x is never repeated: a refused one may hold a
// password. A build without a broker engine refuses -x, so no hub runs alone
// while its user believes it joined.
bool report_refused_broker(const Q_CONFIG& cfg, const text_options& text)
{
    bool refused = false;
    if (text.broker == servers_result::credentials) {
        out("!! Q_SOCKET::config()  -x carries no credentials (an '@' in the value): the broker's user, "
            "password or token go in %s or %s\n\n", BROKER_SECRET_FILE, BROKER_CREDS_FILE);
        refused = true;
    } else if (text.broker != servers_result::ok) {
        out("!! Q_SOCKET::config()  -x takes nats://host[:port] or tls://host[:port], several separated by "
            "commas: %s\n\n", servers_result_text(text.broker));
        refused = true;
    } else if (cfg.joins_broker() && !Q_BROKER::available()) {
        out("!! Q_SOCKET::config()  -x: this build has no backplane (no broker engine); it can only serve "
            "alone\n\n");
        refused = true;
    } else if (cfg.joins_broker() && cfg.rooms) {
        // The backplane carries one relay's data subject; rooms would mix there.
        out("!! Q_SOCKET::config()  -x and -r together: rooms do not cross the backplane yet\n\n");
        refused = true;
    }
    if (text.bad_name) {
        out("!! Q_SOCKET::config()  -g takes a relay name of 1 to %u letters, digits, '-' and '_'\n\n",
            RELAY_NAME_MAX);
        refused = true;
    } else if (text.name_given && !cfg.joins_broker() && text.broker == servers_result::ok) {
        out("!! Q_SOCKET::config()  -g needs -x: a relay name is the name of hubs joined through a broker\n\n");
        refused = true;
    }
    return refused;
}

// One line for each text option that kept a value it cannot take.
bool report_refused_values(const Q_CONFIG& cfg, const text_options& text)
{
    if (text.bad_bind)
        out("!! Q_SOCKET::config()  -b takes one IPv4 or IPv6 address, such as 127.0.0.1 or ::1\n\n");
    if (text.bad_allow)
        out("!! Q_SOCKET::config()  -a takes IPv4 and IPv6 addresses and blocks separated by commas, "
            "such as 127.0.0.1,10.0.0.0/8,2001:db8::/32\n\n");
    if (text.bad_origins)
        out("!! Q_SOCKET::config()  -o takes Origins separated by commas, such as https://example.com\n\n");
    if (text.bad_web)
        out("!! Q_SOCKET::config()  -w takes a folder whose files are served, such as /usr/share/relayhub/www\n\n");
    const bool short_packet = !text.bad_web && web_lacks_packet_length(cfg);
    if (short_packet)
        out("!! Q_SOCKET::config()  -w needs a packet length of at least %llu (-L)\n\n",
            static_cast<unsigned long long>(OPENING_PACKET_MIN));
    const bool bad_broker = report_refused_broker(cfg, text);
    return text.bad_bind || text.bad_allow || text.bad_origins || text.bad_web || short_packet || bad_broker;
}

// The servers as the connection uses them, and the relay's name.
void print_broker_line(const Q_CONFIG& cfg)
{
    out("  broker ");
    for (std::uint32_t i = 0; i < cfg.broker.count; ++i) {
        const broker_server& s = cfg.broker.list[i];
        out("%s%s://%s:%u", i ? "," : " ", s.scheme == broker_scheme::tls ? "tls" : "nats", s.host, s.port);
    }
    out(", relay:%s\n", cfg.relay_name);
}

} // namespace

std::int32_t wide_to_int(const char16_t* text)
{
    if (!text)
        return 0;
    while (is_wide_space(*text))
        ++text;
    bool negative = false;
    if (*text == u'+' || *text == u'-')
        negative = *text++ == u'-';
    std::int64_t value = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        value = value * 10 + (*text - u'0');
        if (value > static_cast<std::int64_t>(INT_MAX) + 1)
            value = static_cast<std::int64_t>(INT_MAX) + 1;  // saturated; keeps the loop bounded
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<std::int32_t>(value);
}

int Q_CONFIG::config(int argc, char16_t** argv)
{
    *this = g_config_defaults;
    text_options text;
    bool help = scan_command_line(*this, argc, argv, text);

    if (!g_tls.enabled.load(std::memory_order_relaxed))
        g_tls.create_ctx();
    (void)g_tls.load_cer(DEFAULT_PEM_FILE, DEFAULT_PEM_FILE);

    settle_connection_count(*this);
    if (print_once)
        print = 1;
    if (verbose)
        print_block();
    const bool refused = report_refused_values(*this, text);

    if (help || refused)
        return -1;
    if (listen && addr_local_port != 0)
        return 0;
    if (addr_remote_ip[0] != 0 && addr_remote_port != 0)
        return 0;
    return -1;
}

void Q_CONFIG::print_block() const
{
    out(":: config ::\n");
    out("  print:%u, print_once:%u, listen:%u, write:%u, connections:%u\n",
        print, print_once, listen, write, cw_connections);
    out("  verbose:%u, quiet:%u, packet_length_r:%llu\n",
        verbose, log_connections == 0 ? 1u : 0u, static_cast<unsigned long long>(packet_length_r));
    out("  so_type:%u, so_protocol:%u\n", static_cast<unsigned>(cso_type), static_cast<unsigned>(cso_protocol));
    // Shown only when one of them is set, so the block at the defaults is
    // unchanged.
    if (access.allow_count || access.origin_count || access.per_address_max || access.idle_seconds)
        out("  allow:%s, origins:%s, per_address:%u, idle:%u\n", access.allow_count ? access.allow_text : "any",
            access.origin_count ? access.origins : "any", access.per_address_max, access.idle_seconds);
    if (web.enabled())
        out("  web  %s\n", web.path);
    if (rooms)
        out("  rooms  by request path\n");
    if (joins_broker())
        print_broker_line(*this);
    // An IPv6 address in brackets, as a port follows.
    const bool ipv6 = std::strchr(addr_local_ip, ':') != nullptr;
    out("  addr_local  %s%s%s:%u\n", ipv6 ? "[" : "", addr_local_ip, ipv6 ? "]" : "", addr_local_port);
    out("  addr_remote %s:%u\n\n", addr_remote_ip, addr_remote_port);
    out(":: ------ ::\n");
}
