#pragma once

#include "transfer/ProgressMessage.h"
#include "transfer/S3ThreadHost.h"
#include "transfer/Thread.h"

#include "http/SocketStatus.h"
#include "storage/Stream.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

class TS3Storage;

// One background transfer: a single GetObject ("GET", "GETFILE") or PutObject
// ("PUT", "PUTFILE") call on the storage client, with its socket progress shown
// in the host's status line. Constructed suspended and marked FreeOnTerminate;
// the caller sets the end-of-thread notification and starts it. The stream and
// the storage client are borrowed, never released here.
class TS3Thread : public TThread {
public:
    // Throws std::runtime_error("Multiple thread instances not allowed") when
    // host.NoThreadActive() is false; nothing is stored then.
    TS3Thread(const std::string& operation, const std::string& bucketName, const std::string& objectName,
              TStream* stream, TS3Storage* storage, bool binary, IS3ThreadHost& host);
    ~TS3Thread() override;

    const std::string& Operation() const { return m_operation; }
    const std::string& BucketName() const { return m_bucketName; }
    const std::string& ObjectName() const { return m_objectName; }
    TStream* Stream() const { return m_stream; }
    bool Binary() const { return m_binary; }
    // The result; read them once the thread has finished (in the notification).
    bool Succeeded() const { return m_succeeded; }
    const std::string& ResultText() const { return m_resultText; }

    // Set before Start: the last step of a transfer whose request succeeded and
    // that was not cancelled, run on the worker before the end-of-thread
    // notification (for a download into a file: putting the file in place, which
    // waits for the disk). Should it throw, ResultText reads "Error" while
    // Succeeded stays true (the request did succeed), and CommitFailure holds
    // what it threw.
    void SetCommit(std::function<void()> commit) { m_commit = std::move(commit); }
    std::exception_ptr CommitFailure() const { return m_commitFailure; }
    // Set before Start: the last step of a transfer that did not succeed (it failed,
    // was cancelled or its commit threw), run on the worker before the end-of-thread
    // notification (for a download into a file: dropping the bytes still queued for
    // the file that is to go, and closing it, so that the main thread waits for no
    // disk when it frees it). What it throws is ignored: the transfer has failed already.
    void SetDiscard(std::function<void()> discard) { m_discard = std::move(discard); }
    // Why the transfer failed when its stream or the memory, not the service, let
    // it down ("Cannot write ...: No space left on device"); empty otherwise, the
    // storage client's ErrorLines then tell.
    const std::string& FailureText() const { return m_failureText; }

    // Running totals and the latest progress message; safe from any thread.
    std::int64_t BytesRead() const;
    std::int64_t BytesWritten() const;
    std::string StatusText() const;

    // The storage client's status hook while Execute runs; called on whichever
    // thread raised the event. Shows the event's message on the main thread and
    // waits until it is shown (at once when already on the main thread).
    void SocketStatus(void* sender, THookSocketReason reason, const std::string& value);
    // Main thread: puts StatusText into the host's status line.
    void ShowStatus();

    // Names the calling thread "S3Thread" for debuggers and tools.
    static void SetThreadName();

protected:
    void Execute() override;

private:
    void failWith(const std::string& reason);
    void ShowMessage(const std::string& message);

    std::string m_bucketName;
    std::string m_objectName;
    TStream* m_stream = nullptr;
    TS3Storage* m_storage = nullptr;
    bool m_succeeded = false;
    std::string m_resultText;
    std::string m_operation;
    bool m_binary = false;
    IS3ThreadHost& m_host;
    std::function<void()> m_commit;
    std::function<void()> m_discard;
    std::exception_ptr m_commitFailure;
    std::string m_failureText;

    // Guards the totals and StatusText: the worker and, for the close event of
    // a cancel, the main thread both write them. Never held while waiting.
    mutable std::mutex m_statusMutex;
    TProgressTotals m_totals;
    std::string m_statusText;
};
