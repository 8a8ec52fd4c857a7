#pragma once

#include "http/SocketStatus.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Collects status events from any thread, for tests to inspect afterwards.
class EventLog {
public:
    struct Event {
        void* sender;
        THookSocketReason reason;
        std::string value;
        std::thread::id thread;
    };

    THookSocketStatus hook();
    std::vector<Event> events() const;
    std::vector<THookSocketReason> reasons() const;
    // The sum of the value texts of every event with this reason.
    long long total(THookSocketReason reason) const;
    std::size_t count(THookSocketReason reason) const;

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};
