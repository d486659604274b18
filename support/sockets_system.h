// The system half of the socket layer, one file per platform
// (sockets_linux.cpp over BSD sockets, sockets_win32.cpp over Winsock 2);
// sockets.cpp holds the rest once: the address record, the option table and
// the calls whose form is the same on both systems. This header is the one
// place that names the system's socket headers.
#pragma once

#define RELAYHUB_SOCKETS_IMPLEMENTATION
#include "support/sockets.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>

// The keep-alive options by number where the headers are older than them.
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace socket_system {

// A socket option as the system names it.
struct option_name {
    int level;
    int name;
};

// The system's option for the user time-out, and its value for a time-out
// of `milliseconds` in the unit the system takes.
[[nodiscard]] option_name user_timeout_option();
[[nodiscard]] int user_timeout_value(int milliseconds);

// Clears the calling thread's socket error, so a call that succeeds never
// leaves a stale number behind.
void clear_error();

// accept on the system's address record; *size is its size in and out.
[[nodiscard]] SOCKET accept(SOCKET so, sockaddr* peer, int* size);

// SO_RCVTIMEO or SO_SNDTIMEO (`name`) in milliseconds, in the form the
// system takes.
int set_timeout(SOCKET so, int name, std::uint32_t milliseconds);

} // namespace socket_system
