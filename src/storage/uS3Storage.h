#pragma once

#include "Stream.h"
#include "http/SocketStatus.h"

#include <ctime>
#include <functional>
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
    const std::string& Endpoint() const { return m_endpoint; }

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
    // (implementation detail members, owned by the storage module)
};
