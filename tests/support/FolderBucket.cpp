/*
 * Plays the listing side of a bucket from an in-memory list of keys. pageFor reads its parameters
 * from the request target through queryValue, gathers the matching entries in a sorted set, and
 * writes one page of them as XML. xmlResponse wraps such a body as an HTTP response. No state is
 * kept between pages: the marker in the target alone decides where the next one starts.
 */
#include "support/FolderBucket.h"

#include "support/RawRequest.h"

#include <algorithm>
#include <set>
#include <utility>

std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Works character by character, so the ampersand of an entity just written is not escaped
        // again.
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out.push_back(c);
    }
    return out;
}

std::string queryValue(const std::string& target, const std::string& name) {
    const std::size_t question = target.find('?');
    if (question == std::string::npos)
        return {};
    const std::string query = target.substr(question + 1);
    // Split at "&" before decoding, so an encoded "%26" stays inside its value. The last part ends
    // at query.size(), which puts start one past it and ends the loop.
    for (std::size_t start = 0; start <= query.size();) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string part = query.substr(start, end - start);
        if (part.rfind(name + "=", 0) == 0)
            return percentDecoded(part.substr(name.size() + 1), true);
        start = end + 1;
    }
    return {};
}

std::string FolderBucket::pageFor(const std::string& target) const {
    const std::string prefix = queryValue(target, "prefix");
    const std::string delimiter = queryValue(target, "delimiter");
    const std::string marker = queryValue(target, "marker");
    // Every entry of the whole listing, keys and rolled-up prefixes, in byte order.
    std::set<std::pair<std::string, bool>> entries; // name, is a prefix
    for (const std::string& key : keys) {
        if (key.rfind(prefix, 0) != 0)
            continue;
        // The search starts after the prefix, so delimiters inside the prefix don't count. With
        // prefix "a/" and delimiter "/", "a/b/2" and "a/b/3" both become "a/b/", which the set
        // holds once.
        const std::size_t cut = delimiter.empty() ? std::string::npos : key.find(delimiter, prefix.size());
        if (cut == std::string::npos)
            entries.emplace(key, false);
        else
            entries.emplace(key.substr(0, cut + delimiter.size()), true);
    }
    std::string contents;
    std::string prefixes;
    std::size_t taken = 0;
    bool truncated = false;
    std::string last;
    for (const auto& [name, isPrefix] : entries) {
        // Compares rolled-up names, so the marker "a/b/" skips that whole folder.
        if (!marker.empty() && name <= marker)
            continue;
        // Checked only when a further entry exists, so a page filled exactly by the last entries
        // is not truncated. With a pageSize of 2, "a/1", "a/b/" and "a/c" give a first page ending
        // at "a/b/".
        if (taken == pageSize) {
            truncated = true;
            break;
        }
        ++taken;
        last = name;
        if (isPrefix)
            prefixes += "<CommonPrefixes><Prefix>" + xmlEscaped(name) + "</Prefix></CommonPrefixes>";
        else
            contents += "<Contents><Key>" + xmlEscaped(name) + "</Key><Size>1</Size></Contents>";
    }
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
                       "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name><Prefix>" +
                       xmlEscaped(prefix) + "</Prefix><Marker>" + xmlEscaped(marker) + "</Marker>";
    if (truncated && withNextMarker)
        body += "<NextMarker>" + xmlEscaped(last) + "</NextMarker>";
    if (!delimiter.empty())
        body += "<Delimiter>" + xmlEscaped(delimiter) + "</Delimiter>";
    body += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
    // S3 sends the keys first, then the prefixes, whatever their order between them.
    return body + contents + prefixes + "</ListBucketResult>";
}

std::string xmlResponse(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}
