#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where a response body goes, as it arrives, instead of into memory.
class IBodySink {
public:
    virtual ~IBodySink() = default;
    // Asked once the header block has ended: whether the body of a response
    // with this status goes to the sink. One it refuses is kept in memory.
    virtual bool accepts(int code, const std::string& reason) = 0;
    // The next body bytes, in order. May throw; the exchange then ends with the
    // exception.
    virtual void write(const char* data, std::size_t size) = 0;
    // Told before the first write when the response announced the body's length,
    // so that room for it can be made at once.
    virtual void expect(std::int64_t /*size*/) {}
};
