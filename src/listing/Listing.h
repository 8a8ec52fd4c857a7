#pragma once

#include "listing/XmlDocument.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

// Which names a listing response gives.
enum class TListingKind {
    Buckets, // each Name directly below a Bucket
    Items,   // each Key directly below a Contents, and each Prefix directly below a CommonPrefixes
};

struct TListingResult {
    bool ok = false;
    // When not ok: the parser's message (the text is not well-formed, or has no
    // document element, or the selection failed).
    std::string error;
    // The text content of every selected element, in document order, duplicates
    // included; UTF-8.
    std::vector<std::string> names;
    // Item lists: the text of every Prefix directly below a CommonPrefixes, in
    // document order: the sub-prefixes a listing with a delimiter rolls its keys up into.
    std::vector<std::string> prefixes;
    // The parsed response, for the tree; valid whenever ok.
    TXmlDocument doc;
    // Item lists: the document element's IsTruncated reads "true", so the server
    // holds more items after these.
    bool truncated = false;
    // Item lists: the document element's NextMarker; empty when it has none.
    std::string nextMarker;
};

// Parses a listing response (the body as bodyAsCrLfText gives it) and selects
// "//aws:Bucket/aws:Name" or "//aws:Contents/aws:Key", aws being bound to the
// namespace URI of the document element. A document element without a namespace
// URI selects the same elements without a namespace ("//Bucket/Name",
// "//Contents/Key"). Item lists also select "//aws:CommonPrefixes/aws:Prefix"
// into prefixes.
TListingResult parseListing(std::string_view bodyText, TListingKind kind);

// The pages of one item listing, looked at in order: after each, whether the
// listing is done, goes on from a marker, or must stop because going on would
// repeat itself.
class TListingPages {
public:
    enum class TStep {
        Done,  // the page was the last
        Next,  // another page follows; nextMarker() asks for it
        Stuck, // the listing cannot go on safely; error() says why
    };

    // The next page goes on from NextMarker when the page has one, else from
    // the greater (in byte order) of its last key and its last common prefix:
    // S3 leaves NextMarker out without a delimiter, and a page of a listing with
    // one may end on either. A truncated page with none of them, or a marker
    // this listing has already asked for, is Stuck.
    TStep afterPage(const TListingResult& page);

    const std::string& nextMarker() const { return m_nextMarker; }
    const std::string& error() const { return m_error; }
    // The keys and common prefixes of every page looked at so far.
    std::size_t itemCount() const { return m_itemCount; }

private:
    std::set<std::string> m_markers; // asked for so far
    std::string m_nextMarker;
    std::string m_error;
    std::size_t m_itemCount = 0;
};
