/*
 * Turns byte counts and clock readings into a progress line with share, rate, time left or stall
 * notice. Each update appends a timed sample and drops those too old for the rate window; the
 * queries then compare the oldest kept sample with the clock's present time. A rate therefore
 * sinks between updates, and the text can change without new data. Nothing here locks, so calls
 * from several threads need outside ordering.
 */
#include "transfer/ProgressModel.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <iterator>

TProgressModel::TProgressModel(TClock clock) : m_clock(std::move(clock)) {
    // Seeds the first sample and m_lastMove, so a rate or stall can be measured even if no run is
    // started explicitly.
    start(-1);
}

std::chrono::steady_clock::time_point TProgressModel::now() const {
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

void TProgressModel::start(std::int64_t total) {
    m_total = total;
    m_done = 0;
    m_samples.clear();
    m_lastMove = now();
    m_samples.push_back({m_lastMove, 0});
}

void TProgressModel::update(std::int64_t done, std::int64_t total) {
    // Without the restart, older samples would hold larger counts and make the rate negative.
    // After 500, a done of 200 leaves samples 0 and 200.
    if (done < m_done)
        start(total);
    m_total = total;
    const auto at = now();
    // An unchanged count still adds a sample but leaves m_lastMove alone, so repeated updates
    // can't hide a stall.
    if (done > m_done)
        m_lastMove = at;
    m_done = done;
    m_samples.push_back({at, done});
    // Keep one sample at or before the window's start, so the rate spans it whole.
    while (m_samples.size() > 2 && m_samples[1].at <= at - RateWindow)
        m_samples.pop_front();
}

bool TProgressModel::complete() const {
    // The sign check matters: with an unknown total of -1, even 0 bytes done would otherwise count
    // as complete.
    return m_total >= 0 && m_done >= m_total;
}

std::optional<int> TProgressModel::percent() const {
    if (m_total < 0)
        return std::nullopt;
    if (m_total == 0 || m_done >= m_total)
        return 100;
    // In long double: 100 times a file's size still fits, and no rounding up to 100 too early.
    return static_cast<int>(std::floor(static_cast<long double>(m_done) * 100 / static_cast<long double>(m_total)));
}

bool TProgressModel::stalled() const {
    return !complete() && now() - m_lastMove >= StallAfter;
}

std::chrono::seconds TProgressModel::stalledFor() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now() - m_lastMove);
}

std::optional<double> TProgressModel::bytesPerSecond() const {
    if (complete() || stalled() || m_samples.empty())
        return std::nullopt;
    // Up to now, not to the last sample: a gap since then lowers the rate as it should.
    const Sample& first = m_samples.front();
    // With 0 bytes at 0 s, 6 MiB at 2 s and the clock at 3 s, this gives 2 MiB/s, not 3.
    const auto span = now() - first.at;
    if (span < ShortestRateSpan)
        return std::nullopt;
    const double seconds = std::chrono::duration<double>(span).count();
    return static_cast<double>(m_done - first.done) / seconds;
}

std::optional<std::chrono::seconds> TProgressModel::timeLeft() const {
    if (m_total < 0)
        return std::nullopt;
    if (complete())
        return std::chrono::seconds(0);
    const std::optional<double> rate = bytesPerSecond();
    // A run just started with nothing moved has rate 0, which would divide by zero below.
    if (!rate || *rate <= 0)
        return std::nullopt;
    const double seconds = std::ceil(static_cast<double>(m_total - m_done) / *rate);
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::string TProgressModel::bytesText(std::int64_t bytes) {
    static const char* const Units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    value /= 1024;
    while (value >= 1024 && unit + 1 < std::size(Units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // Cut, not rounded: 1048575 bytes read "1023.9 KiB", never "1024.0 KiB".
    std::snprintf(text, sizeof text, "%.1f %s", std::floor(value * 10) / 10, Units[unit]);
    return text;
}

std::string TProgressModel::durationText(std::chrono::seconds duration) {
    const std::int64_t total = duration.count();
    char text[48];
    if (total < 60)
        std::snprintf(text, sizeof text, "%" PRId64 " s", total);
    else if (total < 3600)
        std::snprintf(text, sizeof text, "%" PRId64 " min %" PRId64 " s", total / 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%" PRId64 " h %02" PRId64 " min", total / 3600, total % 3600 / 60);
    return text;
}

std::string TProgressModel::text() const {
    std::string line;
    if (const std::optional<int> share = percent()) {
        line = std::to_string(*share) + " %, " + bytesText(m_done) + " of " + bytesText(m_total);
    } else {
        line = bytesText(m_done);
    }
    if (stalled()) {
        line += ", nothing moved for " + durationText(stalledFor());
        return line;
    }
    if (const std::optional<double> rate = bytesPerSecond()) {
        line += ", " + bytesText(static_cast<std::int64_t>(*rate)) + "/s";
        if (const std::optional<std::chrono::seconds> left = timeLeft())
            line += ", " + durationText(*left) + " left";
    }
    return line;
}
