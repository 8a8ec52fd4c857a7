#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

enum class THashAlgorithm {
    Md5, // Content-MD5 and the ETags of most stores
    Sha1,
    Sha256, // Signature Version 4's payload hash
};

// One incremental digest for every algorithm the program needs, so a new
// checksum is a new enum value rather than another OpenSSL wrapper. Every
// failure of OpenSSL throws std::runtime_error: a checksum that silently came
// out empty would pass for a mismatch or, worse, a match.
class THash {
public:
    // Throws when OpenSSL does not offer the algorithm, as a FIPS system does
    // not offer MD5.
    explicit THash(THashAlgorithm algorithm);
    ~THash();
    THash(THash&&) noexcept;
    THash& operator=(THash&&) noexcept;
    THash(const THash&) = delete;
    THash& operator=(const THash&) = delete;

    void addData(std::string_view bytes);
    void addData(const char* data, std::size_t size) { addData(std::string_view(data, size)); }
    // The raw digest of everything added since construction or the last result;
    // the hash then starts over, so one object can digest several messages.
    std::string result();

    static std::string hash(std::string_view bytes, THashAlgorithm algorithm);
    static std::size_t digestSize(THashAlgorithm algorithm);
    // Whether OpenSSL can start this digest here, so that a caller can leave a
    // check out and say so instead of failing the work it would have checked.
    static bool available(THashAlgorithm algorithm);

private:
    struct TContext;
    THashAlgorithm m_algorithm;
    std::unique_ptr<TContext> m_context;
};

// The raw HMAC (RFC 2104) of message under key with the given hash, for both
// signature versions; any key, the empty one and one longer than the hash's
// block included. Throws std::runtime_error if OpenSSL cannot compute it: an
// empty or partial digest would go out as a signature the server refuses with
// no hint of why.
std::string hmac(THashAlgorithm algorithm, std::string_view key, std::string_view message);
