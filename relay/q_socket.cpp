#include "relay/q_socket.h"

#include "relay/engine_state.h"
#include "relay/ip_text.h"
#include "relay/orderly_stop.h"
#include "relay/q_access.h"
#include "relay/rooms.h"
#include "relay/slot_threads.h"
#include "relay/web_files.h"
#include "shell/console.h"
#include "support/process.h"
#include "tls/q_tls.h"

#include <cstring>

namespace {

constexpr std::uint64_t BUFFER_ALIGN = 4096;
constexpr std::uint64_t DATAGRAM_PACKET_MAX = 65112;
constexpr std::uint64_t DATAGRAM_BUFFER_UNIT = 65536;

} // namespace

packet_sizes normalise_packet_length(std::uint64_t requested, std::uint64_t unit, std::int32_t protocol)
{
    std::uint64_t length = requested;
    if (length == 0 || length > unit)
        length = unit;
    if (protocol != ws2::ipproto_tcp && length > DATAGRAM_PACKET_MAX)
        return {DATAGRAM_PACKET_MAX, DATAGRAM_BUFFER_UNIT};
    return {length, (length + BUFFER_ALIGN - 1) / BUFFER_ALIGN * BUFFER_ALIGN};
}

namespace {

// No -b, -b 0.0.0.0 or -b ::: every interface of the machine.
bool listens_everywhere(const Q_CONFIG& cfg)
{
    ws2::address address{};
    const char* ip = cfg.addr_local_ip;
    return ip[0] == 0 || (parse_ip_address(ip, std::strlen(ip), address) && address.is_unspecified());
}

// No -b, or -b ::: every IPv6 and IPv4 address, on one socket where the
// system allows it.
bool wants_dual_stack(const Q_CONFIG& cfg, const ws2::address& local)
{
    return cfg.addr_local_ip[0] == 0 || (local.is_ipv6() && local.is_unspecified());
}

// An IPv6 socket that takes IPv4 peers too, or INVALID_SOCKET where the
// system has no IPv6 or will not mix the families on one socket.
SOCKET open_dual_stack(const Q_CONFIG& cfg)
{
    SOCKET so = ws2::socket(ws2::af_inet6, cfg.cso_type, cfg.cso_protocol);
    if (so == INVALID_SOCKET)
        return INVALID_SOCKET;
    if (ws2::set_option(so, ws2::option::ipv6_only, 0) != 0) {
        closesocket(so);
        return INVALID_SOCKET;
    }
    return so;
}

// The socket the server listens on and the address it binds.
struct listening_socket {
    SOCKET so = INVALID_SOCKET;
    ws2::address bound{};
    bool dual_stack = false;
};

// -b's address; without it (or with ::) one dual-stack socket where the
// system has IPv6, else 0.0.0.0. A socket the system refuses is reported.
listening_socket open_listening(const Q_CONFIG& cfg, const ws2::address& local)
{
    listening_socket l;
    l.bound = local;
    if (wants_dual_stack(cfg, local)) {
        l.so = open_dual_stack(cfg);
        l.dual_stack = l.so != INVALID_SOCKET;
        l.bound = l.dual_stack ? ws2::address::from_ipv6({}, local.port) : ws2::address::from_ipv4(0, local.port);
        if (l.dual_stack)
            return l;
    }
    const bool v6 = l.bound.is_ipv6();
    l.so = ws2::socket(v6 ? ws2::af_inet6 : ws2::af_inet, cfg.cso_type, cfg.cso_protocol);
    if (l.so == INVALID_SOCKET)
        report_error(static_cast<std::uint32_t>(WSAGetLastError()),
                     v6 ? "socket(AF_INET6, cso_type, cso_protocol)" : "socket(AF_INET, cso_type, cso_protocol)");
    return l;
}

// The address the bind line names: an IPv4 one as -b gave it (0.0.0.0 for
// every address), an IPv6 one as peers are named.
void print_bind_line_start(const Q_CONFIG& cfg, const ws2::address& bound, bool dual_stack)
{
    if (bound.is_ipv6() && !dual_stack) {
        out(":: bind(%s)  ", peer_text(bound).text);
        return;
    }
    const bool given = cfg.addr_local_ip[0] != 0 && !bound.is_ipv6();
    out(":: bind(%s:%u)  ", given ? cfg.addr_local_ip : "0.0.0.0", cfg.addr_local_port);
}

[[noreturn]] void fail_thread_start(int result, const char* text)
{
    report_error(static_cast<std::uint32_t>(result), text);
    exit_process(static_cast<std::uint32_t>(result));
}

} // namespace

Q_SOCKET::Q_SOCKET(int argc, char16_t** argv)
{
    ram.unit_size = Q_RAM::large_page_minimum(&ram.physical);
    ram.page_size = system_page_size();
    ram.allocation_granularity = system_page_size();

    ready = 0;
    if (cfg.config(argc, argv) != 0)
        return;
    ready = 1;
    set_runtime_locale();

    packet_sizes sizes = normalise_packet_length(cfg.packet_length_r, ram.unit_size, cfg.cso_protocol);
    cfg.packet_length_r = sizes.length;
    const std::uint64_t L = sizes.length;
    const std::uint64_t B = sizes.buffer_unit;
    const std::uint64_t U = ram.unit_size;
    const std::uint64_t n = cfg.cw_connections;

    const std::uint64_t clients = n * 3 * B;
    const std::uint64_t joining = cfg.joins_broker() ? Q_BACKPLANE::buffer_bytes(L) : 0;
    ram.verbose = 1;
    ram.init((clients + joining + U - 1) / U);
    if (!ram.base)
        exit_process(1);
    if (joining)
        backplane_buffers = static_cast<std::uint8_t*>(ram.base) + clients;

    store_relaxed(g_engine.listen_mode, cfg.listen);
    store_relaxed(g_engine.thread_stack_size, ram.allocation_granularity);
    g_engine.tasks.store(tasks, std::memory_order_release);
    store_relaxed(g_engine.slot_count, cfg.cw_connections);
    store_relaxed(g_engine.packet_length, L);
    store_relaxed(g_engine.sndbuf_size, 2 * L);
    store_relaxed(g_engine.stop, 0);
    store_relaxed(g_engine.active_count, 0);
    store_relaxed(g_engine.line_open, 0);
    store_relaxed(g_engine.accept_short_at, 0);
    g_access = cfg.access;
    g_web = cfg.web;
    store_relaxed(g_rooms.enabled, cfg.rooms);

    const std::uint64_t stack = load_relaxed(g_engine.thread_stack_size);
    auto* base = static_cast<std::uint8_t*>(ram.base);
    for (std::uint64_t i = 0; i < n; ++i) {
        Q_TASK& t = tasks[i];
        t.log_connections = cfg.log_connections;
        store_relaxed(t.write, cfg.write);
        t.recv_buf = base + 3 * B * i;
        t.send_base = t.recv_buf + B;
        t.send_fill = t.send_base;
        t.ws.tls.p_recv = t.recv_buf;
        t.ws.tls.p_recv_size = L;
        t.p_send = nullptr;
        t.fill_second = 0;
        t.half_size = L;
        store_relaxed(t.running, 1);

        t.start_r.create(false);
        int r = t.thread_r.start(bootstrap_r, &t, stack);
        int w = 0;
        if (r == 0 && cfg.write) {
            t.start_w.create(false);
            w = t.thread_w.start(bootstrap_w, &t, stack);
        }
        if (r != 0)
            fail_thread_start(r, "CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)");
        if (w != 0)
            fail_thread_start(w, "CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)");
    }
    for (std::uint64_t i = n; i < SLOTS; ++i)
        store_relaxed(tasks[i].running, 0);

    // A companion left over from an earlier engine of this process must be
    // gone before its event is made again.
    g_engine.thread_p.join();
    g_engine.event_p.create(false);
    int p = g_engine.thread_p.start(bootstrap_p, tasks, stack);
    if (p != 0)
        fail_thread_start(p, "CreateThread(NULL, 0, bootstrap_p, this, 0, NULL)");
}

Q_SOCKET::~Q_SOCKET()
{
    if (ready) {
        ready = 0;
        g_tls.teardown();
    }
    // The slots are destroyed next, from the last to the first, and the pool
    // last of all: a slot that is still connected may have a thread inside
    // its buffers until the slot's tear-down has ended it.
}

void Q_SOCKET::fill_addresses()
{
    addr_local = {};
    addr_remote = {};
    // -b was read by parse_ip_address already; without it, 0.0.0.0.
    (void)parse_ip_address(cfg.addr_local_ip, std::strlen(cfg.addr_local_ip), addr_local);
    addr_local.port = ws2::host_to_net16(cfg.addr_local_port);
    addr_remote = ws2::address::from_ipv4(ws2::inet_addr(cfg.addr_remote_ip), ws2::host_to_net16(cfg.addr_remote_port));
}

int Q_SOCKET::run_server()
{
    const listening_socket listening = open_listening(cfg, addr_local);
    if (listening.so == INVALID_SOCKET)
        return -1;
    SOCKET so = listening.so;
    const ws2::address& bound = listening.bound;
    const bool dual_stack = listening.dual_stack;
    apply_buffer_options(so);

    if (listens_everywhere(cfg) && !g_access.restricts_peers())
        out(":: any address may connect and read the relay: restrict it with -b, -a or -o\n");
    print_bind_line_start(cfg, bound, dual_stack);
    if (ws2::bind(so, bound) != 0) {
        report_error(static_cast<std::uint32_t>(WSAGetLastError()),
                     "\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))");
        closesocket(so);
        return -1;
    }
    if (ws2::listen(so, cfg.cw_connections) != 0) {
        report_error(static_cast<std::uint32_t>(WSAGetLastError()), "listen(so, cw_connections)");
        closesocket(so);
        return -1;
    }
    bool tls_on = g_tls.enabled.load(std::memory_order_relaxed) != 0;
    out("RAW%s WS%s  max connections: %u\n", tls_on ? " TLS" : "", tls_on ? " WSS" : "", cfg.cw_connections);
    if (dual_stack)
        out(":: bind([::]:%u)  IPv6\n", cfg.addr_local_port);
    out(":: waiting for client connection...\n\n");

    store_relaxed(g_engine.listen_family, bound.is_ipv6() ? ws2::af_inet6 : ws2::af_inet);
    g_engine.so_listen.store(so);
    // The hub serves locally whatever becomes of the broker.
    (void)backplane.start(cfg.broker, cfg.relay_name, backplane_buffers, load_relaxed(g_engine.packet_length),
                          load_relaxed(g_engine.thread_stack_size));
    g_stop.begin_serving();
    for (std::uint32_t i = 0; i < cfg.cw_connections; ++i)
        tasks[i].start_r.set();
    for (std::uint32_t i = 0; i < cfg.cw_connections; ++i)
        if (tasks[i].thread_r.is_created())
            tasks[i].thread_r.join();
    // Every local sender has ended: what they sent leaves within the stop's
    // limit.
    backplane.stop(Q_STOP::LIMIT_MS);
    g_stop.end_serving();
    return 0;
}
