#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where a response body goes, as it arrives, instead of into memory.
class IBodySink {
public:
    virtual ~IBodySink() = default;
    // Asked once the header block has ended: whether the body of a response
    // with this status goes to the sink. One it refuses is kept in memory. The
    // header lines ("Name: value") tell what the body claims to be.
    virtual bool accepts(int code, const std::string& reason, const std::vector<std::string>& headers) = 0;
    // Told, after accepts and before the first byte, how long an accepted body
    // is when the answer announced its length (Content-Length), so that it can
    // be counted against that and room for it made at once.
    virtual void expects(std::int64_t /*length*/) {}
    // The next body bytes, in order. May throw; the exchange then ends with the
    // exception.
    virtual void write(const char* data, std::size_t size) = 0;
};
