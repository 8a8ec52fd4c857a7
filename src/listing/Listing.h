#pragma once

#include "listing/XmlDocument.h"

#include <string>
#include <string_view>
#include <vector>

// Which names a listing response gives.
enum class TListingKind {
    Buckets, // each Name directly below a Bucket
    Items,   // each Key directly below a Contents
};

struct TListingResult {
    bool ok = false;
    // When not ok: the parser's message (the text is not well-formed, or has no
    // document element, or the selection failed).
    std::string error;
    // The text content of every selected element, in document order, duplicates
    // included; UTF-8.
    std::vector<std::string> names;
    // The parsed response, for the tree; valid whenever ok.
    TXmlDocument doc;
};

// Parses a listing response (the body as bodyAsCrLfText gives it) and selects
// "//aws:Bucket/aws:Name" or "//aws:Contents/aws:Key", aws being bound to the
// namespace URI of the document element. A document element without a namespace
// URI selects the same elements without a namespace ("//Bucket/Name",
// "//Contents/Key").
TListingResult parseListing(std::string_view bodyText, TListingKind kind);
