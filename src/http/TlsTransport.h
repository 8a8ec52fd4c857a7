#pragma once

#include "http/Transport.h"

#include <memory>
#include <string>

struct ssl_st;
struct TSocketBio;

// A client TLS session over an already connected, nonblocking socket: TLS 1.2
// or newer, the peer verified against OpenSSL's default verify paths (so
// SSL_CERT_FILE / SSL_CERT_DIR apply, read anew for every session) and
// matched to the host name (DNS name with SNI, or IP address without SNI). The
// socket is written with MSG_NOSIGNAL, so a vanished peer never raises SIGPIPE.
class TTlsTransport final : public TTransport {
public:
    // nullptr when TLS is unavailable or the setup fails; error says why.
    static std::unique_ptr<TTlsTransport> open(int fd, const std::string& hostName, std::string& error);
    ~TTlsTransport() override;
    TTlsTransport(const TTlsTransport&) = delete;
    TTlsTransport& operator=(const TTlsTransport&) = delete;

    // One step of the handshake; a failure names the refused certificate when
    // verification was what failed.
    TIoStep handshake();
    // The certificate check's outcome (X509_V_OK, 0, when nothing was refused),
    // and whether the refusal was that the certificate names another host.
    long verifyResult() const;
    bool verifyFailedOnName() const;

    bool triesBeforeWaiting() const override { return true; }
    TIoStep send(const char* data, std::size_t size) override;
    TIoStep flush() override;
    TIoStep receive(char* buffer, std::size_t size) override;
    // A long body keeps one core decrypting; the kernel's receive and its copy
    // then run beside that. Without a thread or memory for it, nothing changes.
    void receiveAhead() override;
    int readableFd() const override;

private:
    TTlsTransport(ssl_st* ssl, std::unique_ptr<TSocketBio> socket);
    // The step for a call that returned result, by SSL_get_error.
    // systemError: the error of the socket call under the TLS call that gave result, 0 for none.
    TIoStep stepFor(int result, int systemError);

    ssl_st* m_ssl;
    // What the session's BIO writes through; outlives m_ssl, which holds that BIO.
    std::unique_ptr<TSocketBio> m_socket;
};

// The text of the last OpenSSL error on this thread (and clears the queue).
std::string takeTlsError();

// Gives back what OpenSSL keeps for the calling thread (its error queue among
// it), which it would otherwise free only once the thread is gone. Made anew
// when the thread uses OpenSSL again.
void releaseThreadTlsState();
// Calls releaseThreadTlsState when it goes, however the scope it guards ends:
// the first thing a thread that may make TLS connections sets up.
struct TThreadTlsRelease {
    TThreadTlsRelease() = default;
    TThreadTlsRelease(const TThreadTlsRelease&) = delete;
    TThreadTlsRelease& operator=(const TThreadTlsRelease&) = delete;
    ~TThreadTlsRelease() { releaseThreadTlsState(); }
};
