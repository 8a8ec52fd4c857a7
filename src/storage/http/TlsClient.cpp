/*
 * Builds a client TLS session on a descriptor the caller opened and still has to close. OpenSSL
 * reads and writes records through a small custom BIO, whose callbacks turn a would-block errno
 * into BIO retry flags. The BIO method table is created once and shared by all sessions, while
 * each session gets its own context. Setup failures return null, with the reason taken from the
 * thread's OpenSSL error queue.
 */
#include "TlsClient.h"

#include "Resolver.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <sys/socket.h>

namespace {

struct TSslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

int fdOf(BIO* bio) {
    // The descriptor is stored as the pointer value itself, so there is nothing to allocate or
    // free.
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

bool retryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int socketWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(fdOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    // The retry flag makes SSL_get_error answer WANT_WRITE; without it a full socket buffer would
    // count as a fatal error.
    if (sent < 0 && retryable(errno))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int socketRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(fdOf(bio), data, static_cast<std::size_t>(size), 0);
    if (got < 0 && retryable(errno))
        BIO_set_retry_read(bio);
    // A 0 from recv, the peer's close, goes up without a retry flag and so reads as end of stream.
    return static_cast<int>(got);
}

long socketCtrl(BIO*, int command, long, void*) {
    // The handshake flushes its BIO and fails on a result below 1; nothing is buffered here, so
    // success is immediate.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketCreate(BIO* bio) {
    // BIO_read and BIO_write refuse a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// closed peer; this one sends with MSG_NOSIGNAL and does not own the fd.
BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "s3 socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, socketWrite);
            BIO_meth_set_read(m, socketRead);
            BIO_meth_set_ctrl(m, socketCtrl);
            BIO_meth_set_create(m, socketCreate);
        }
        return m;
    }();
    return method;
}

} // namespace

void TSslFree::operator()(ssl_st* ssl) const {
    SSL_free(ssl);
}

std::string takeTlsError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "TLS failure";
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

TSslPtr newTlsClient(int fd, const std::string& hostName, std::string& error) {
    // Errors left by earlier work on this thread would otherwise be reported as this setup's
    // reason.
    ERR_clear_error();
    BIO_METHOD* method = socketMethod();
    // A fresh context each time: the verify paths come from the environment.
    std::unique_ptr<SSL_CTX, TSslCtxFree> ctx(method != nullptr ? SSL_CTX_new(TLS_client_method()) : nullptr);
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        error = "TLS unavailable: " + takeTlsError();
        return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Servers often close without close_notify; body framing decides completeness.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    // SSL_new takes its own reference to the context, so ctx may be released on return.
    TSslPtr ssl(SSL_new(ctx.get()));
    BIO* bio = ssl ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        error = "TLS setup: " + takeTlsError();
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    // The session now owns the BIO; passing it for both directions uses up just one reference.
    SSL_set_bio(ssl.get(), bio, bio);

    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool ok = true;
    if (isIpLiteral(hostName)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, hostName.c_str()) == 1;
    } else {
        ok = X509_VERIFY_PARAM_set1_host(param, hostName.c_str(), hostName.size()) == 1 &&
             SSL_set_tlsext_host_name(ssl.get(), hostName.c_str()) == 1;
    }
    if (!ok) {
        error = "TLS host setup: " + takeTlsError();
        return nullptr;
    }
    // No handshake happens yet: the first read, write or explicit handshake call runs it, and a
    // rejected certificate shows up there.
    SSL_set_connect_state(ssl.get());
    return ssl;
}
