/*
 * Owns a listening socket and the connection last accepted from it, closing both at the end.
 */
#include "support/OneConnection.h"

#include "support/Loopback.h"

#include <sys/socket.h>
#include <unistd.h>

OneConnection::OneConnection() {
    m_listen = listenOnLoopback(1, m_port);
}

OneConnection::~OneConnection() {
    if (m_fd >= 0)
        ::close(m_fd);
    ::close(m_listen);
}

int OneConnection::accept() {
    m_fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    return m_fd;
}

void OneConnection::reset() {
    // Lingering for zero seconds makes close drop unsent data and send RST.
    const linger noLinger{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    ::close(m_fd);
    // Keeps the destructor from closing this number again.
    m_fd = -1;
}
