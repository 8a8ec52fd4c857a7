#pragma once

#include <cstdint>
#include <netinet/in.h>

// Where a test's client reaches a listener on 127.0.0.1.
sockaddr_in loopbackAddress(std::uint16_t port);

// A TCP listener on 127.0.0.1 at a port the system picks: its descriptor, and the port through port.
int listenOnLoopback(int backlog, std::uint16_t& port);
