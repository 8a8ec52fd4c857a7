#pragma once

#include "listing/XmlDocument.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What an item listing already says about each key, so that the window can tell
// of an object without asking the server again.
struct TObjectFacts {
    std::string key;
    // Bytes; none when the entry has no Size, or one that is no whole number.
    std::optional<std::int64_t> size;
    // Seconds since 1970-01-01 UTC; none when the entry's LastModified can't be read.
    std::optional<std::int64_t> lastModified;
    // Without its quotes; "" when the entry has none.
    std::string etag;
    // As the server names it ("STANDARD", "GLACIER", ...); "" when the entry has none.
    std::string storageClass;
};

// One entry per Key directly below a Contents, in document order, so that entry i
// belongs to name i of parseListing(..., TListingKind::Items) on the same document:
// the Key's text and its Contents' Size, LastModified, ETag and StorageClass (each
// the text and CDATA directly in the first such child). The names are bound to the
// namespace URI of the document element, or to no namespace when it has none, as
// parseListing binds them. An invalid document gives no entries.
std::vector<TObjectFacts> objectFactsOf(const TXmlDocument& document);

// "2009-10-12T17:50:30.000Z" (ISO 8601 as S3 writes it: seconds, any fraction,
// then Z, +hh:mm or -hh:mm; none means UTC) as seconds since 1970-01-01 UTC; the
// fraction is dropped. None for any other text or a date that does not exist.
std::optional<std::int64_t> isoTimeSeconds(std::string_view text);
