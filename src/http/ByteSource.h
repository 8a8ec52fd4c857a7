#pragma once

#include <string>

// How a read from a byte source ended.
enum class TReadResult {
    Data,     // at least one byte was appended
    Closed,   // the peer ended the stream in order
    TimedOut, // nothing arrived within the receive time-out
    Aborted,  // the socket was aborted
    Failed,   // any other error
};

// A stream of response bytes: the socket in the program, a string in tests.
class TByteSource {
public:
    virtual ~TByteSource() = default;
    // Appends what arrives next to buffer; Data means at least one byte came.
    virtual TReadResult readSome(std::string& buffer) = 0;
};
