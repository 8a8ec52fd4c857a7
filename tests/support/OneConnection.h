#pragma once

#include <cstdint>

// A loopback listener that takes one connection and leaves what happens on it to the test.
class OneConnection {
public:
    OneConnection();
    ~OneConnection();
    OneConnection(const OneConnection&) = delete;
    OneConnection& operator=(const OneConnection&) = delete;

    std::uint16_t port() const { return m_port; }
    // Waits for the connection and returns its descriptor, which stays owned here.
    int accept();
    // Closes the connection with a reset instead of an orderly end.
    void reset();

private:
    int m_listen = -1;
    int m_fd = -1;
    std::uint16_t m_port = 0;
};
