/*
 * Passes a descriptor on by leaving -1 behind, which reset skips, so the former owner does not
 * close it.
 */
#include "http/UniqueFd.h"

#include <unistd.h>

TUniqueFd::~TUniqueFd() {
    reset();
}

TUniqueFd& TUniqueFd::operator=(TUniqueFd&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

int TUniqueFd::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void TUniqueFd::reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}
