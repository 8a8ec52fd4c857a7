/*
 * Records socket status callbacks under a mutex and answers queries from a copy of the list, so
 * that a test can ask while other threads still report.
 */
#include "EventLog.h"

THookSocketStatus EventLog::hook() {
    // The callback keeps a bare pointer to this log, so the log must outlive its last call.
    return [this](void* sender, THookSocketReason reason, const std::string& value) {
        std::lock_guard lock(m_mutex);
        m_events.push_back({sender, reason, value, std::this_thread::get_id()});
    };
}

std::vector<EventLog::Event> EventLog::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<THookSocketReason> EventLog::reasons() const {
    std::vector<THookSocketReason> result;
    for (const Event& event : events())
        result.push_back(event.reason);
    return result;
}

long long EventLog::total(THookSocketReason reason) const {
    long long sum = 0;
    // stoll throws on text that is not a number.
    for (const Event& event : events()) {
        if (event.reason == reason)
            sum += std::stoll(event.value);
    }
    return sum;
}

std::size_t EventLog::count(THookSocketReason reason) const {
    std::size_t n = 0;
    for (const Event& event : events())
        n += event.reason == reason ? 1 : 0;
    return n;
}
