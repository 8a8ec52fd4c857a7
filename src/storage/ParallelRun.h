#pragma once

#include "storage/uS3Storage.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The parts or ranges of one file transfer on several threads at once, each
// lane with a connection of its own per request. A lane that fails for good
// stops the others (their requests in flight are aborted); a cancel stops them
// all the same way. Owned by the thread that runs the transfer, which starts
// the lanes and waits for them in Finish (or when the run ends).
class TS3Storage::TParallelRun {
public:
    TParallelRun(TS3Storage& storage, std::int64_t lanes);
    ~TParallelRun();
    TParallelRun(const TParallelRun&) = delete;
    TParallelRun& operator=(const TParallelRun&) = delete;

    // Runs lane on each lane's thread, handing it the body count the transfer's
    // state adds up for that lane.
    void Start(std::function<void(TBodyCount& counted)> lane);
    // Waits for every lane; the byte counts held back are then handed on.
    void Finish();

    // Whether the lanes should give up: one failed for good, or the user cancelled.
    bool Stopped() const;
    // Records why the transfer fails (the first failure wins) and stops every lane.
    void Fail(TStringList lines);
    // Stops every lane, aborting what they have in flight, with no failure of its own.
    void Stop();
    // After a failed attempt (number attempt) of the part or range named what:
    // true once the pause before the next attempt is over; false when it is not
    // to be sent again (then the failure is recorded, unless the run was
    // stopped anyway).
    bool Retry(const std::string& what, int attempt, const TResponse& answer);
    // The request on a new connection of this run.
    TResponse Exchange(const TRequest& request, TBodyCount& counted);

    // A lane's connection, kept between its requests where the server allows it
    // (requests without a body: the ranges of a download), so that a lane pays
    // for its connection (and TLS handshake) once rather than per range. A
    // cancel reaches it as it does every other client of the run.
    class TKeptClient {
    public:
        explicit TKeptClient(TParallelRun& run);
        ~TKeptClient();
        TKeptClient(const TKeptClient&) = delete;
        TKeptClient& operator=(const TKeptClient&) = delete;
        // Opens the connection to url's endpoint ahead of the first request;
        // should that fail, the first request connects as it would have.
        void Open(const std::string& url);
        // The request on the kept connection, or a new one when there is none.
        TResponse Exchange(const TRequest& request, TBodyCount& counted);
        // Closes the connection: after a request that failed or was cut off, it is
        // not to be trusted with the next one.
        void Drop();

    private:
        THTTPSend& Client();

        TParallelRun& m_run;
        std::unique_ptr<THTTPSend> m_client;
    };

    // The lines ErrorLines should read when a lane failed, each attempt listed; empty otherwise.
    TStringList Failure() const;
    // After Finish: the kept connection of the lane that ended last, when the
    // store kept it and nothing stopped the run; null otherwise.
    std::unique_ptr<THTTPSend> TakeKeptConnection();

private:
    // Sleeps for the pause, waking early when the run is stopped.
    void Pause(std::chrono::milliseconds pause) const;
    void AbortLanes();

    TS3Storage& m_storage;
    std::int64_t m_lanes;
    std::function<void(TBodyCount& counted)> m_lane;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    TStringList m_failure;
    TStringList m_attempts;
    std::unique_ptr<THTTPSend> m_lastKept; // guarded by m_mutex
    std::mt19937_64 m_random;
};
