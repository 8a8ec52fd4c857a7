#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

// The arithmetic of a progress display: how far a run of bytes has got, how fast
// it went over the last few seconds and how long the rest will take. It is fed
// samples (bytes done so far, the total) whenever the display looks, and asks
// its clock for the time, so that a stall shows as one even between samples.
class TProgressModel {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    // The span the rate is taken over.
    static constexpr std::chrono::milliseconds RateWindow{3000};
    // A rate needs samples at least this far apart, or it says little.
    static constexpr std::chrono::milliseconds ShortestRateSpan{500};
    // Nothing moving for this long is a stall: no rate, no time left.
    static constexpr std::chrono::milliseconds StallAfter{2000};

    // No clock: the steady clock.
    explicit TProgressModel(TClock clock = {});

    // A new run: total is -1 when not known.
    void start(std::int64_t total);
    // What the run has done by now; a total given later (or changed) replaces the
    // one before. A done below the last one is a run that began again.
    void update(std::int64_t done, std::int64_t total);

    std::int64_t done() const { return m_done; }
    std::int64_t total() const { return m_total; }
    // 0 to 100, rounded down; none without a total. An empty run is complete.
    std::optional<int> percent() const;
    // Bytes per second over the last RateWindow; none before ShortestRateSpan has
    // passed, once the run is complete and while it stalls.
    std::optional<double> bytesPerSecond() const;
    // Whole seconds, rounded up; none without a total or a rate.
    std::optional<std::chrono::seconds> timeLeft() const;
    // Whether nothing has moved for StallAfter although the run is not complete.
    bool stalled() const;
    // Since when nothing moved, rounded down to whole seconds.
    std::chrono::seconds stalledFor() const;

    // One line, e.g. "42 %, 84.0 MiB of 200.0 MiB, 5.0 MiB/s, 23 s left";
    // "84.0 MiB, 5.0 MiB/s" without a total; "42 %, 84.0 MiB of 200.0 MiB,
    // nothing moved for 7 s" in a stall.
    std::string text() const;

    // "512 B", "1.5 KiB", "200.0 MiB", "5.5 GiB".
    static std::string bytesText(std::int64_t bytes);
    // "23 s", "4 min 10 s", "1 h 05 min".
    static std::string durationText(std::chrono::seconds duration);

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        std::int64_t done;
    };
    std::chrono::steady_clock::time_point now() const;
    bool complete() const;

    TClock m_clock;
    std::int64_t m_done = 0;
    std::int64_t m_total = -1;
    // The samples of the last RateWindow, and the one just before it, oldest first.
    std::deque<Sample> m_samples;
    std::chrono::steady_clock::time_point m_lastMove;
};
