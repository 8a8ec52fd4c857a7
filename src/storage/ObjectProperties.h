#pragma once

#include "storage/NameValues.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a HEAD of an object tells about it.
struct TObjectProperties {
    // Content-Length: the object's bytes; none when the answer gives no whole number.
    std::optional<std::int64_t> size;
    // Last-Modified as seconds since 1970-01-01 UTC; none when missing or unreadable.
    std::optional<std::int64_t> lastModified;
    // Content-Type as stored with the object; "" when the answer names none.
    std::string contentType;
    // Without its quotes; "" when the answer has none.
    std::string etag;
    // The user metadata (x-amz-meta-*): each name after that prefix, lower-cased,
    // with its value, in the order of the answer.
    TNameValues metadata;
};

// Reads the properties from the header lines of a HEAD answer ("Name: value",
// any letter case; a line without a colon, such as the status line, is passed over).
TObjectProperties objectPropertiesOf(const std::vector<std::string>& headerLines);

// An HTTP date in its preferred form ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds
// since 1970-01-01 UTC; none for any other text or a date that does not exist.
std::optional<std::int64_t> httpDateSeconds(const std::string& text);
