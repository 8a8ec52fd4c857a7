#include "http/TlsTransport.h"

#include "base/ByteText.h"
#include "http/ReceiveAhead.h"
#include "http/Resolver.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <sys/socket.h>

// The socket under one TLS session, as its BIO sees it. While a send gathers
// records, they collect in out instead of going to the socket one by one; what
// the socket had no room for stays there until it has.
struct TSocketBio {
    int fd = -1;
    bool gathering = false;
    std::string out;
    std::size_t outTaken = 0; // how much of out the socket has taken
    // Takes the socket's bytes on a thread of its own, once a long body comes.
    std::unique_ptr<TReceiveAhead> ahead;
};

namespace {

// What takeTlsError says when OpenSSL recorded nothing.
constexpr const char* NoTlsErrorText = "TLS failure";
// How much a TLS connection reads from its socket at once.
constexpr std::size_t ReadAheadBytes = 256 << 10;
// How many bytes of records a send gathers before it hands them to the socket.
// A record is 16 KiB at most, and the loopback and the kernel's TCP path cost
// about as much per send call as for the bytes in it: one call per record made
// the sends a TLS upload's largest cost.
constexpr std::size_t GatherBytes = 256 << 10;
// How much the thread that receives ahead may hold, and how much wakes a
// receive that waits for it: every wake-up costs a status event or two.
constexpr std::size_t ReceiveAheadBytes = 4 << 20;
constexpr std::size_t ReceiveAheadWakeBytes = 2 << 20;

struct TSslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

struct TSslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The system's error of the last send or receive under the TLS layer on this
// thread: OpenSSL may have called other functions since, which touch errno.
thread_local int t_socketError = 0;

TSocketBio& stateOf(BIO* bio) {
    return *static_cast<TSocketBio*>(BIO_get_data(bio));
}

enum class TPut { All, Blocked, Failed };

// Hands the bytes kept back to the socket; t_socketError says why when not all went.
TPut putOut(TSocketBio& state) {
    t_socketError = 0;
    while (state.outTaken < state.out.size()) {
        const ssize_t sent =
            ::send(state.fd, state.out.data() + state.outTaken, state.out.size() - state.outTaken, MSG_NOSIGNAL);
        if (sent < 0) {
            const int error = errno;
            if (isRetryableErrno(error))
                return TPut::Blocked;
            t_socketError = error;
            return TPut::Failed;
        }
        state.outTaken += static_cast<std::size_t>(sent);
    }
    state.out.clear();
    state.outTaken = 0;
    return TPut::All;
}

int socketWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    TSocketBio& state = stateOf(bio);
    if (state.gathering) {
        // Nothing may unwind through OpenSSL: without memory the write fails.
        try {
            state.out.append(data, static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            t_socketError = ENOMEM;
            return -1;
        }
        return size;
    }
    // Bytes kept back go first, so that nothing overtakes them.
    if (putOut(state) != TPut::All) {
        if (t_socketError == 0)
            BIO_set_retry_write(bio);
        return -1;
    }
    const ssize_t sent = ::send(state.fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    t_socketError = sent < 0 ? errno : 0;
    if (sent < 0 && isRetryableErrno(errno))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int socketRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    TSocketBio& state = stateOf(bio);
    ssize_t got = 0;
    if (state.ahead) {
        got = state.ahead->take(data, static_cast<std::size_t>(size), t_socketError);
    } else {
        got = ::recv(state.fd, data, static_cast<std::size_t>(size), 0);
        t_socketError = got < 0 ? errno : 0;
    }
    if (got < 0 && isRetryableErrno(t_socketError))
        BIO_set_retry_read(bio);
    return static_cast<int>(got);
}

long socketCtrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketCreate(BIO* bio) {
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

std::string takeTlsError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return NoTlsErrorText;
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::unique_ptr<TTlsTransport> TTlsTransport::open(int fd, const std::string& hostName, std::string& error) {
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
    // Without read-ahead every record costs two receives from the socket (its header,
    // then its body); with it one receive takes whatever has arrived, up to the
    // buffer's size. Decrypted bytes still come out one record at a time.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), ReadAheadBytes);

    auto socket = std::make_unique<TSocketBio>();
    socket->fd = fd;
    std::unique_ptr<SSL, TSslFree> ssl(SSL_new(ctx.get()));
    BIO* bio = ssl ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        error = "TLS setup: " + takeTlsError();
        return nullptr;
    }
    BIO_set_data(bio, socket.get());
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
    SSL_set_connect_state(ssl.get());
    return std::unique_ptr<TTlsTransport>(new TTlsTransport(ssl.release(), std::move(socket)));
}

TTlsTransport::TTlsTransport(ssl_st* ssl, std::unique_ptr<TSocketBio> socket)
    : m_ssl(ssl), m_socket(std::move(socket)) {}

TTlsTransport::~TTlsTransport() {
    SSL_free(m_ssl);
}

TIoStep TTlsTransport::stepFor(int result, int systemError) {
    const int kind = SSL_get_error(m_ssl, result);
    switch (kind) {
    case SSL_ERROR_WANT_READ:
        return {TIoStep::Kind::WantRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
        return {TIoStep::Kind::WantWrite, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
        return {TIoStep::Kind::Closed, 0, {}};
    default: {
        TIoStep failed{TIoStep::Kind::Failed, 0, takeTlsError()};
        ERR_clear_error();
        // The socket failed under the TLS layer (a reset): OpenSSL keeps no words for
        // that, the system does ("Connection reset by peer").
        if (kind == SSL_ERROR_SYSCALL && systemError != 0 && failed.error == NoTlsErrorText)
            failed.error = std::strerror(systemError);
        return failed;
    }
    }
}

TIoStep TTlsTransport::handshake() {
    ERR_clear_error();
    t_socketError = 0;
    const int result = SSL_connect(m_ssl);
    const int systemError = t_socketError;
    if (result == 1)
        return {TIoStep::Kind::Done, 0, {}};
    TIoStep step = stepFor(result, systemError);
    // The end of the stream, in whichever way OpenSSL reports it.
    const bool ended = step.kind == TIoStep::Kind::Closed ||
                       (step.kind == TIoStep::Kind::Failed && systemError == 0 && step.error == NoTlsErrorText);
    if (ended) {
        if (step.kind == TIoStep::Kind::Closed)
            step = {TIoStep::Kind::Failed, 0, takeTlsError()};
        if (step.error == NoTlsErrorText)
            step.error = "the server closed the connection";
    }
    if (step.kind == TIoStep::Kind::Failed) {
        const long verify = SSL_get_verify_result(m_ssl);
        if (verify != X509_V_OK)
            step.error = X509_verify_cert_error_string(verify);
    }
    return step;
}

long TTlsTransport::verifyResult() const {
    return SSL_get_verify_result(m_ssl);
}

bool TTlsTransport::verifyFailedOnName() const {
    const long result = verifyResult();
    return result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH ||
           result == X509_V_ERR_EMAIL_MISMATCH;
}

TIoStep TTlsTransport::send(const char* data, std::size_t size) {
    // What an earlier call kept back goes first; until it has, nothing new is taken.
    const TIoStep before = flush();
    if (before.kind != TIoStep::Kind::Done)
        return before;
    // With partial writes one SSL_write makes one record (16 KiB) at most. The
    // records are gathered and handed to the socket a few hundred KiB at a time,
    // for as long as it takes them, so that one status event covers them all.
    // When the socket is full, the rest of what was gathered waits for the next
    // call (or flush), and the bytes it came from count as sent.
    std::size_t total = 0;
    while (total < size) {
        int result = 1;
        int systemError = 0;
        m_socket->gathering = true;
        while (total < size && m_socket->out.size() < GatherBytes) {
            ERR_clear_error();
            const std::size_t want = std::min<std::size_t>(size - total, INT_MAX);
            t_socketError = 0;
            result = SSL_write(m_ssl, data + total, static_cast<int>(want));
            systemError = t_socketError;
            if (result <= 0)
                break;
            total += static_cast<std::size_t>(result);
        }
        m_socket->gathering = false;
        const TPut put = putOut(*m_socket);
        if (put == TPut::Failed)
            return {TIoStep::Kind::Failed, 0, std::strerror(t_socketError)};
        if (result <= 0) {
            if (total > 0) {
                // Shows again on the next call.
                ERR_clear_error();
                break;
            }
            TIoStep step = stepFor(result, systemError);
            // A closed stream is not a way for a send to end.
            if (step.kind == TIoStep::Kind::Closed)
                step = {TIoStep::Kind::Failed, 0, takeTlsError()};
            return step;
        }
        if (put == TPut::Blocked)
            break;
    }
    return {TIoStep::Kind::Done, total, {}};
}

TIoStep TTlsTransport::flush() {
    switch (putOut(*m_socket)) {
    case TPut::All:
        return {TIoStep::Kind::Done, 0, {}};
    case TPut::Blocked:
        return {TIoStep::Kind::WantWrite, 0, {}};
    case TPut::Failed:
        break;
    }
    return {TIoStep::Kind::Failed, 0, std::strerror(t_socketError)};
}

TIoStep TTlsTransport::receive(char* buffer, std::size_t size) {
    // One SSL_read yields one record at most; what more is decrypted or waiting on
    // the socket comes along in the same call, so that one status event covers it.
    // Whatever stops the loop after the first bytes shows again on the next call.
    std::size_t total = 0;
    while (total < size) {
        ERR_clear_error();
        const std::size_t want = std::min<std::size_t>(size - total, INT_MAX);
        t_socketError = 0;
        const int got = SSL_read(m_ssl, buffer + total, static_cast<int>(want));
        const int systemError = t_socketError;
        if (got > 0) {
            total += static_cast<std::size_t>(got);
            continue;
        }
        if (total == 0)
            return stepFor(got, systemError);
        ERR_clear_error();
        break;
    }
    return {TIoStep::Kind::Done, total, {}};
}

void TTlsTransport::receiveAhead() {
    // Between two receives nothing of the socket's is half taken, so the thread
    // goes on where the last receive ended.
    if (!m_socket->ahead)
        m_socket->ahead = TReceiveAhead::start(m_socket->fd, ReceiveAheadBytes, ReceiveAheadWakeBytes);
}

int TTlsTransport::readableFd() const {
    return m_socket->ahead ? m_socket->ahead->readyFd() : -1;
}

void releaseThreadTlsState() {
    OPENSSL_thread_stop();
}
