#pragma once

#include <cstdint>
#include <string>

// Texts the storage client's error lines share across its requests.

inline constexpr const char* ErrorResultPrefix = "Http Result: ";
inline constexpr const char* SourceChangedLine = "the file changed while it was uploaded";
inline constexpr const char* DownloadMismatchLine =
    "The download does not match the object: the MD5 of the bytes received is ";

// The second error line of a body that ended early; expected is negative when the
// response did not say how long its body is.
inline std::string incompleteBodyLine(bool cancelled, std::int64_t received, std::int64_t expected) {
    std::string line = cancelled ? "Cancelled after " : "Response body incomplete: received ";
    line.append(std::to_string(received));
    if (expected >= 0)
        line.append(" of ").append(std::to_string(expected)).append(" bytes");
    else
        line.append(cancelled ? " bytes" : " of an unknown number of bytes");
    return line;
}
