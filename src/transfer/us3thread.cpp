#include "transfer/us3thread.h"

#include "http/TlsTransport.h"
#include "storage/uS3Storage.h"
#include "transfer/StorageHooks.h"

#include <pthread.h>

#include <stdexcept>

TS3Thread::TS3Thread(const std::string& operation, const std::string& bucketName, const std::string& objectName,
                     TStream* stream, TS3Storage* storage, bool binary, IS3ThreadHost& host)
    : m_host(host) {
    if (!host.NoThreadActive())
        throw std::runtime_error("Multiple thread instances not allowed");
    m_operation = operation;
    m_bucketName = bucketName;
    m_objectName = objectName;
    m_stream = stream;
    m_storage = storage;
    m_binary = binary;
    SetFreeOnTerminate(true);
    m_totals = {};
}

// The hook was already cleared when Execute ended; the storage client may be
// gone by now, so it is not touched here.
TS3Thread::~TS3Thread() = default;

std::int64_t TS3Thread::BytesRead() const {
    std::lock_guard lock(m_statusMutex);
    return m_totals.BytesRead;
}

std::int64_t TS3Thread::BytesWritten() const {
    std::lock_guard lock(m_statusMutex);
    return m_totals.BytesWritten;
}

std::string TS3Thread::StatusText() const {
    std::lock_guard lock(m_statusMutex);
    return m_statusText;
}

void TS3Thread::SocketStatus(void* /*sender*/, THookSocketReason reason, const std::string& value) {
    std::string message;
    {
        std::lock_guard lock(m_statusMutex);
        message = progressMessage(reason, value, m_totals);
        m_statusText = message;
    }
    // The message of this very event, even if another event has replaced
    // StatusText in the meantime.
    Synchronize([this, &message] { ShowMessage(message); });
}

void TS3Thread::ShowStatus() {
    ShowMessage(StatusText());
}

void TS3Thread::ShowMessage(const std::string& message) {
    m_host.SetMessageCaption(message);
}

void TS3Thread::SetThreadName() {
    // Linux keeps at most 15 characters; "S3Thread" fits.
    pthread_setname_np(pthread_self(), "S3Thread");
}

void TS3Thread::Execute() {
    // The transfer's end reaches the window while this thread is still on its
    // way out, and the program may end right then: what OpenSSL keeps for the
    // thread is given back first, however Execute ends.
    const TThreadTlsRelease tlsStateRelease;
    SetThreadName();
    if (m_storage == nullptr)
        throw std::invalid_argument("transfer without a storage client");
    // The window sets the terminate request before it aborts, so a cancel that
    // lands before the request has a client is still seen by the request.
    const TStorageHooks hooks(
        *m_storage,
        [this](void* sender, THookSocketReason reason, const std::string& value) {
            SocketStatus(sender, reason, value);
        },
        [this] { return Terminated(); });

    m_storage->SetUseSSL(m_host.UseSSLChecked());
    // A stream that can't be read or written (a full disk, a vanished file) or
    // memory running out ends the transfer as a failure that says why; swallowed,
    // it would leave the window saying nothing at all.
    try {
        if (m_operation == "GET" || m_operation == "GETFILE") {
            if (m_stream == nullptr)
                throw std::invalid_argument("download without a stream");
            m_succeeded = m_storage->GetObject(m_bucketName, m_objectName, *m_stream);
            m_resultText = m_succeeded ? "Succeeded" : "Error";
        }
        if (m_operation == "PUT" || m_operation == "PUTFILE") {
            if (m_stream == nullptr)
                throw std::invalid_argument("upload without a stream");
            m_succeeded = m_storage->PutObject(m_bucketName, m_objectName, *m_stream, m_binary);
            m_resultText = m_succeeded ? "Succeeded" : "Error";
        }
    } catch (const std::exception& error) {
        failWith(error.what());
    } catch (...) {
        failWith("Unknown error");
    }
    if (Terminated())
        m_resultText = "Cancelled";
    // Past this point a cancel changes nothing: the transfer is done but for its commit.
    if (m_commit && m_succeeded && m_resultText == "Succeeded") {
        try {
            m_commit();
        } catch (...) {
            m_resultText = "Error";
            m_commitFailure = std::current_exception();
        }
    }
    if (m_discard && !(m_succeeded && m_resultText == "Succeeded")) {
        try {
            m_discard();
        } catch (...) {
        }
    }
}

void TS3Thread::failWith(const std::string& reason) {
    m_succeeded = false;
    m_resultText = "Error";
    m_failureText = reason.empty() ? std::string("Unknown error") : reason;
}
