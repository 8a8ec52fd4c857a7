#include "storage/ParallelRun.h"

#include "http/HTTPSend.h"
#include "http/TlsTransport.h"
#include "storage/StorageText.h"

#include <algorithm>
#include <chrono>

std::unique_ptr<THTTPSend> TS3Storage::NewParallelClient() {
    auto client = std::make_unique<THTTPSend>(m_receiveTimeoutMs);
    client->Clear();
    client->Sock().SetOnStatus([this](void* sender, THookSocketReason reason, const std::string& value) {
        HandleSocketStatus(sender, reason, value);
    });
    return client;
}

void TS3Storage::RegisterParallelClient(THTTPSend* client, bool registered) {
    std::lock_guard lock(m_httpMutex);
    if (registered)
        m_parallelClients.push_back(client);
    else
        std::erase(m_parallelClients, client);
}

TS3Storage::TResponse TS3Storage::ExchangeOnNewConnection(const TRequest& request, TBodyCount& counted,
                                                          const std::function<bool()>& stopped) {
    std::unique_ptr<THTTPSend> client = NewParallelClient();
    RegisterParallelClient(client.get(), true);
    // Unregistered before the client goes: AbortRequest may be running on
    // another thread at any moment.
    struct TUnregister {
        TS3Storage& storage;
        THTTPSend* client;
        ~TUnregister() { storage.RegisterParallelClient(client, false); }
    } unregister{*this, client.get()};
    // A cancel (or a failure of another lane) that came before this client was
    // registered found nothing to abort.
    if (CancelRequested() || (stopped && stopped()))
        client->Sock().Abort();
    return Exchange(*client, request, counted);
}

TS3Storage::TParallelRun::TParallelRun(TS3Storage& storage, std::int64_t lanes)
    : m_storage(storage), m_lanes(std::clamp<std::int64_t>(lanes, 1, MaxConnections)),
      m_random(std::random_device{}()) {
    for (TBodyCount& slot : m_storage.m_slotCounts)
        slot.restart(0);
}

TS3Storage::TParallelRun::~TParallelRun() {
    // Left early (something threw): the lanes must not run on.
    if (!m_threads.empty())
        Stop();
    Finish();
}

void TS3Storage::TParallelRun::Start(std::function<void(TBodyCount& counted)> lane) {
    m_lane = std::move(lane);
    for (std::int64_t index = 0; index < m_lanes; ++index) {
        TBodyCount& counted = m_storage.m_slotCounts[static_cast<std::size_t>(index)];
        m_threads.emplace_back([this, &counted] {
            // What OpenSSL keeps for each thread goes with the thread.
            const TThreadTlsRelease release;
            try {
                m_lane(counted);
            } catch (const std::exception& error) {
                Fail({ErrorResultPrefix, error.what()});
            } catch (...) {
                Fail({ErrorResultPrefix, "Unknown error"});
            }
        });
    }
}

void TS3Storage::TParallelRun::Finish() {
    for (std::thread& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
    m_threads.clear();
    for (TBodyCount& slot : m_storage.m_slotCounts)
        slot.restart(0);
    m_storage.FlushPendingCounts();
}

bool TS3Storage::TParallelRun::Stopped() const {
    return m_stop.load() || m_storage.CancelRequested();
}

void TS3Storage::TParallelRun::Fail(TStringList lines) {
    {
        // Stopped under the lock, so that no lane records an attempt that the
        // stop itself cut off (see Retry).
        std::lock_guard lock(m_mutex);
        if (m_failure.empty())
            m_failure = std::move(lines);
        m_stop.store(true);
    }
    AbortLanes();
}

void TS3Storage::TParallelRun::Stop() {
    m_stop.store(true);
    AbortLanes();
}

void TS3Storage::TParallelRun::AbortLanes() {
    std::lock_guard lock(m_storage.m_httpMutex);
    for (THTTPSend* client : m_storage.m_parallelClients)
        client->Sock().Abort();
}

bool TS3Storage::TParallelRun::Retry(const std::string& what, int attempt, const TResponse& answer) {
    if (Stopped())
        return false;
    std::string why = answer.failureText;
    if (why.empty() && answer.attempt.httpCode >= 200 && answer.attempt.httpCode <= 299 && !answer.attempt.bodyComplete)
        why = "the body ended early";
    if (why.empty() && answer.attempt.httpCode > 0) {
        why = "the server answered " + std::to_string(answer.attempt.httpCode) + " " + answer.resultText;
        if (!answer.attempt.s3Code.empty())
            why += " (" + answer.attempt.s3Code + ")";
    }
    if (why.empty() && answer.errorLines.size() > 1)
        why = answer.errorLines[1];
    if (why.empty())
        why = "no answer came";
    const bool again = judgeAttempt(answer.attempt) == TAttemptVerdict::Retry && attempt < MaxAttempts;
    std::chrono::milliseconds pause{0};
    {
        std::lock_guard lock(m_mutex);
        // Another lane failed for good meanwhile: this attempt may well have
        // been cut off by that, and it is no attempt of its own to list.
        if (m_stop.load())
            return false;
        m_attempts.push_back(attemptLine(what, attempt, why, answer.bodyBytes));
        if (again)
            pause = retryDelay(attempt, std::uniform_real_distribution<double>(0.0, 1.0)(m_random));
    }
    if (!again) {
        TStringList lines = answer.errorLines;
        if (lines.empty())
            lines = {ErrorResultPrefix + answer.resultText, why};
        Fail(std::move(lines));
        return false;
    }
    Pause(pause);
    return !Stopped();
}

void TS3Storage::TParallelRun::Pause(std::chrono::milliseconds pause) const {
    const auto end = std::chrono::steady_clock::now() + pause;
    while (!Stopped() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), end - std::chrono::steady_clock::now()));
}

TS3Storage::TResponse TS3Storage::TParallelRun::Exchange(const TRequest& request, TBodyCount& counted) {
    return m_storage.ExchangeOnNewConnection(request, counted, [this] { return m_stop.load(); });
}

std::unique_ptr<THTTPSend> TS3Storage::TParallelRun::TakeKeptConnection() {
    std::unique_ptr<THTTPSend> kept;
    {
        std::lock_guard lock(m_mutex);
        kept = std::move(m_lastKept);
    }
    if (kept && Stopped())
        kept.reset();
    return kept;
}

TStringList TS3Storage::TParallelRun::Failure() const {
    std::lock_guard lock(m_mutex);
    if (m_failure.empty())
        return {};
    TStringList lines = m_failure;
    if (!m_attempts.empty()) {
        lines.emplace_back("Attempts:");
        lines.insert(lines.end(), m_attempts.begin(), m_attempts.end());
    }
    return lines;
}

TS3Storage::TParallelRun::TKeptClient::TKeptClient(TParallelRun& run) : m_run(run) {}

TS3Storage::TParallelRun::TKeptClient::~TKeptClient() {
    // Left for whatever request follows the lanes; the newest kept connection is
    // the least likely to have been closed by the store meanwhile.
    if (m_client && m_client->ConnectionKept() && !m_client->Sock().Aborted() && !m_run.Stopped()) {
        m_run.m_storage.RegisterParallelClient(m_client.get(), false);
        std::unique_ptr<THTTPSend> older = std::move(m_client);
        {
            std::lock_guard lock(m_run.m_mutex);
            std::swap(older, m_run.m_lastKept);
        }
        // Closed outside the lock: closing raises status events.
        older.reset();
    }
    Drop();
}

void TS3Storage::TParallelRun::TKeptClient::Drop() {
    if (!m_client)
        return;
    m_run.m_storage.RegisterParallelClient(m_client.get(), false);
    // Destroyed outside the lock: closing raises status events.
    m_client.reset();
}

THTTPSend& TS3Storage::TParallelRun::TKeptClient::Client() {
    if (!m_client) {
        m_client = m_run.m_storage.NewParallelClient();
        m_run.m_storage.RegisterParallelClient(m_client.get(), true);
    }
    return *m_client;
}

void TS3Storage::TParallelRun::TKeptClient::Open(const std::string& url) {
    THTTPSend& client = Client();
    // Registered first, so that a cancel or a failed lane reaches the connect too.
    if (m_run.m_storage.CancelRequested() || m_run.m_stop.load())
        return;
    if (!client.Open(url))
        Drop();
}

TS3Storage::TResponse TS3Storage::TParallelRun::TKeptClient::Exchange(const TRequest& request, TBodyCount& counted) {
    TS3Storage& storage = m_run.m_storage;
    THTTPSend& client = Client();
    ForgetLastExchange(client);
    client.KeepAlive = true;
    // A request with a body that meets a connection the store closed meanwhile
    // fails, and the lane's retry sends it again on a new one.
    client.KeepAliveWithBody = true;
    if (storage.CancelRequested() || m_run.m_stop.load())
        client.Sock().Abort();
    return storage.Exchange(client, request, counted);
}
