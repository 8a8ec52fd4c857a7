#pragma once

#include "http/SocketStatus.h"
#include "storage/Stream.h"

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class THTTPSend;

using TStringList = std::vector<std::string>;

// The program's one way to the storage service: each operation is one signed
// request over a fresh HTTP client; failures are results, kept in ErrorLines.
class TS3Storage {
public:
    static constexpr const char* DefaultEndpoint = "s3.amazonaws.com";

    // endpoint: host, host:port or [ipv6]:port of the service.
    TS3Storage(const std::string& publicKey, const std::string& privateKey,
               const std::string& endpoint = DefaultEndpoint);
    virtual ~TS3Storage();
    TS3Storage(const TS3Storage&) = delete;
    TS3Storage& operator=(const TS3Storage&) = delete;

    const TStringList& ErrorLines() const { return m_errorLines; }
    // ErrorLines joined with "\n", as the window shows them.
    std::string ErrorText() const;
    const std::string& PublicKey() const { return m_publicKey; }
    const std::string& UrlScheme() const { return m_urlScheme; }

    void SetUseSSL(bool useSSL);
    // Safe from any thread at any moment; does nothing between operations.
    void AbortRequest();

    // Installs or clears (empty function) the status hook in one step.
    void SetOnStatus(THookSocketStatus hook);

    bool CreateBucket(const std::string& bucket);
    bool DeleteBucket(const std::string& bucket);
    bool DeleteObject(const std::string& bucket, const std::string& object);
    bool PutObject(const std::string& bucket, const std::string& object, TStream& source, bool binary);
    bool GetObject(const std::string& bucket, const std::string& object, TStream& target);
    bool ListBuckets(TMemoryStream& target);
    bool ListBucket(const std::string& bucket, TMemoryStream& target);

    std::string EncodeName(const std::string& name) const;
    std::string AddKeyPrefix(const std::string& name) const;
    std::string RemoveKeyPrefix(const std::string& name) const;

    std::string MakeAuthorization(const std::string& verb, const std::string& contentMd5,
                                  const std::string& contentType, const std::string& date,
                                  const std::string& resource) const;

    // Test seams: a fixed clock for byte-exact requests and a shorter receive time-out.
    void SetClock(std::function<std::time_t()> clock);
    void SetReceiveTimeout(int milliseconds);

private:
    enum class TSuccessTest {
        Success,   // the result code is 2xx
        NoContent, // the result code is 204
    };
    // One request as an operation describes it.
    struct TRequest {
        std::string verb;
        std::string resource;
        TSuccessTest successTest = TSuccessTest::Success;
        TStream* source = nullptr; // uploads only
        bool binary = false;
        // Receives the response body on success; may throw.
        std::function<void(const std::string& body)> deliver;
    };

    // Runs the steps every operation shares, from a fresh client to its release.
    bool Perform(const TRequest& request, const std::string& bucket, const std::string& object);
    // Stores a fresh client in Http (releasing any left-over one first) and returns it.
    THTTPSend& NewHttpClient();
    // Clears Http under the lock, then destroys the client outside it.
    void ReleaseHttpClient();
    void HandleSocketStatus(void* sender, THookSocketReason reason, const std::string& value);
    // "Http Result: " + resultText, then the lines of body.
    void SetErrorLines(const std::string& resultText, const std::string& body);

    TStringList m_errorLines;
    std::string m_publicKey;
    // The secret key: only ever the HMAC key, never sent or shown.
    std::string m_privateKey;
    std::string m_urlScheme = "http://";
    std::string m_endpoint;

    // Guards m_http: held while aborting and while clearing, never while the
    // client is destroyed or raises an event on the worker.
    std::mutex m_httpMutex;
    std::unique_ptr<THTTPSend> m_http;

    // Guards only the copy of the hook; the hook is called outside any lock.
    std::mutex m_statusMutex;
    THookSocketStatus m_onStatus;

    std::function<std::time_t()> m_clock;
    int m_receiveTimeoutMs;
};
