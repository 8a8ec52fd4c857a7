#pragma once

#include <cstddef>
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
    // Puts what arrives next, at most capacity (> 0) bytes, into data; got says
    // how many, and Data means at least one. A source that can fill the caller's
    // buffer directly overrides it; this one goes through readSome.
    virtual TReadResult readInto(char* data, std::size_t capacity, std::size_t& got);
    // Told that a long body follows, bound for a sink rather than for memory: a
    // source may then receive ahead of the reads.
    virtual void longBodyFollows() {}

private:
    // What readSome gave beyond the capacity of the last readInto.
    std::string m_spill;
    std::size_t m_spillPos = 0;
};
