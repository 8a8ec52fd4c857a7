#pragma once

#include <cstddef>
#include <memory>
#include <string>

// How one attempt at moving bytes over a connected, nonblocking socket ended.
struct TIoStep {
    enum class Kind {
        Done,      // bytes moved (a handshake: finished)
        WantRead,  // try again once the socket is readable
        WantWrite, // try again once the socket is writable
        Closed,    // the peer ended the stream in order (receive only)
        Failed,    // error says why
    };
    Kind kind = Kind::Failed;
    std::size_t bytes = 0;
    std::string error;
};

// The byte path of one connection: plain TCP or TLS over it. The socket owns the
// descriptor, the waits and the status events; a transport only makes attempts.
class TTransport {
public:
    virtual ~TTransport() = default;
    // Whether a send is tried before the socket polls ready: TLS tries and is told
    // what to wait for, as it may have to read even to send. Receives always try first.
    virtual bool triesBeforeWaiting() const = 0;
    // Done counts the bytes taken. A transport may keep some of their encoded form
    // back from the socket when it is full; they go first on the next call.
    virtual TIoStep send(const char* data, std::size_t size) = 0;
    // Puts out what send kept back: Done once the socket has all of it.
    virtual TIoStep flush() { return {TIoStep::Kind::Done, 0, {}}; }
    virtual TIoStep receive(char* buffer, std::size_t size) = 0;
    // Asked, between receives, to take the socket's bytes on a thread of its own
    // from now on; a transport may decline.
    virtual void receiveAhead() {}
    // What a wait to receive polls instead of the socket, when the transport takes
    // the socket's bytes on a thread of its own; -1 for the socket itself.
    virtual int readableFd() const { return -1; }
};

// send() and recv() on fd, which stays owned by the caller; never raises SIGPIPE.
std::unique_ptr<TTransport> newPlainTransport(int fd);
