/*
 * Repeats send until every byte is taken, moving the pointer past each partial write; a size of 0
 * succeeds without a call.
 */
#include "support/SocketSend.h"

#include <sys/socket.h>
#include <sys/types.h>

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}
