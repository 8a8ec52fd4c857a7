// The name functions against their properties: escaping leaves only the 71
// unreserved bytes and %XX, unescaping gives the input back, trimming and the
// key prefix behave as they promise.
#include "FuzzCheck.h"
#include "storage/S3Names.h"
#include "storage/uS3Storage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '$' ||
           (c >= '\'' && c <= '*') || c == ',' || c == '-' || c == '.';
}

int upperHexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Checks that escaped holds only unreserved bytes and %XX (upper-case hex of
// an escaped byte), and returns it unescaped.
std::string unescapeChecked(const std::string& escaped) {
    std::string out;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const auto c = static_cast<unsigned char>(escaped[i]);
        if (c != '%') {
            FUZZ_CHECK(isUnreserved(c));
            out.push_back(static_cast<char>(c));
            continue;
        }
        FUZZ_CHECK(i + 2 < escaped.size());
        const int high = upperHexValue(escaped[i + 1]);
        const int low = upperHexValue(escaped[i + 2]);
        FUZZ_CHECK(high >= 0 && low >= 0);
        const auto byte = static_cast<unsigned char>(high * 16 + low);
        FUZZ_CHECK(!isUnreserved(byte)); // an unreserved byte is never escaped
        out.push_back(static_cast<char>(byte));
        i += 2;
    }
    return out;
}

bool isTrimByte(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte splits the input into a key id and a name.
    const std::size_t keyLength = size == 0 ? 0 : std::min<std::size_t>(data[0] % 16, size - 1);
    const std::string key(reinterpret_cast<const char*>(data) + (size == 0 ? 0 : 1), keyLength);
    const std::string name(reinterpret_cast<const char*>(data) + (size == 0 ? 0 : 1) + keyLength,
                           size == 0 ? 0 : size - 1 - keyLength);

    for (int c = 0; c < 256; ++c)
        FUZZ_CHECK(isUrlEscaped(static_cast<unsigned char>(c)) == !isUnreserved(static_cast<unsigned char>(c)));

    const std::string escaped = PercentEscape(name);
    FUZZ_CHECK(unescapeChecked(escaped) == name);
    std::size_t escapedBytes = 0;
    for (char c : name)
        escapedBytes += isUrlEscaped(static_cast<unsigned char>(c)) ? 1 : 0;
    FUZZ_CHECK(escaped.size() == name.size() + 2 * escapedBytes);

    const std::string trimmedName = trimName(name);
    FUZZ_CHECK(trimmedName.empty() || (!isTrimByte(trimmedName.front()) && !isTrimByte(trimmedName.back())));
    FUZZ_CHECK(trimName(trimmedName) == trimmedName);
    FUZZ_CHECK(name.find(trimmedName) != std::string::npos);

    const TS3Storage storage(key, "secret", "127.0.0.1:1");
    const std::string encoded = storage.EncodeName(name);
    FUZZ_CHECK(encoded == PercentEscape(trimmedName));
    FUZZ_CHECK(unescapeChecked(encoded) == trimmedName);
    // An encoded name never breaks a request line or a path level.
    FUZZ_CHECK(headerBreakingCharacter(encoded).empty());
    FUZZ_CHECK(encoded.find('/') == std::string::npos && encoded.find(' ') == std::string::npos);

    const std::string prefix = key + "-";
    FUZZ_CHECK(storage.AddKeyPrefix(name) == prefix + trimmedName);
    const std::string removed = storage.RemoveKeyPrefix(name);
    FUZZ_CHECK(removed.size() == name.size() - occurrences(name, prefix) * prefix.size());
    if (name.find(prefix) == std::string::npos)
        FUZZ_CHECK(removed == name);
    FUZZ_CHECK(removeEvery(name, std::string()) == name);
    return 0;
}
