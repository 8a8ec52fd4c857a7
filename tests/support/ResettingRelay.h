#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A plain TCP relay on 127.0.0.1, at a port the system picks, in front of a
// server on another loopback port: one thread per connection, which reads the
// head of the connection's first request, keeps it, and passes every byte on
// either way. A connection whose head holds the rule's text is reset (both of
// its sockets closed with SO_LINGER 0) once afterBytes more bytes have passed it,
// either way, for as many connections as the rule says: the link that drops
// midway through a part or a range, which a real network does at random. Later
// requests on a connection kept open are passed on unread.
class ResettingRelay {
public:
    static constexpr int Always = -1;
    struct Rule {
        std::string needle;          // marks a connection to reset; "" resets none
        std::int64_t afterBytes = 0; // that pass after the request head before the reset
        int times = 1;               // connections to reset; Always for every one that matches
    };

    ResettingRelay(std::uint16_t targetPort, Rule rule);
    // Stops accepting, ends every connection and waits for their threads.
    ~ResettingRelay();
    ResettingRelay(const ResettingRelay&) = delete;
    ResettingRelay& operator=(const ResettingRelay&) = delete;

    std::uint16_t port() const { return m_port; }
    // "127.0.0.1:<port>", the storage client's endpoint.
    std::string endpoint() const;

    // The request heads seen so far, in the order they came, each up to its blank line.
    std::vector<std::string> heads() const;
    // How many of them hold text.
    int headsWith(const std::string& text) const;
    // How many connections were reset.
    int resets() const { return m_resets.load(); }

private:
    void acceptLoop();
    void relay(int client);
    // Whether the connection with this head is to be reset; counts it down.
    bool claimReset(const std::string& head);

    std::uint16_t m_targetPort;
    Rule m_rule;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_resets{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_heads;
    int m_resetsLeft;
    std::vector<std::thread> m_connections; // joined only in the destructor, after the accept thread
    std::thread m_acceptor;
};
