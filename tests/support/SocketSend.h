#pragma once

#include <cstddef>

// Sends all size bytes on a blocking socket; false once the peer is gone. Never
// raises SIGPIPE.
bool sendAll(int fd, const char* data, std::size_t size);
