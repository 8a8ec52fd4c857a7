#pragma once

#include <cstddef>
#include <cstdint>

// Where a request body comes from when it is not held in memory: read in
// pieces while it is sent.
class IBodySource {
public:
    virtual ~IBodySource() = default;
    // The body's length, announced as Content-Length; asked once, before sending.
    virtual std::int64_t size() = 0;
    // Puts up to count next bytes into buffer and says how many; 0 at the end.
    // May throw; the exchange then ends with the exception.
    virtual std::size_t read(char* buffer, std::size_t count) = 0;
};
