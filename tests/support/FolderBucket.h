#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A bucket that answers listings as S3 does: the keys under prefix= after
// marker=, in byte order, with those that hold delimiter= after the prefix
// rolled up into CommonPrefixes (each counted once, as one entry of a page),
// at most pageSize entries a page, IsTruncated while more follow. NextMarker is
// left out unless asked for, so that a client must go on from the page's last
// key or prefix.
struct FolderBucket {
    std::vector<std::string> keys;
    std::size_t pageSize = 1000;
    bool withNextMarker = false;

    // The listing body for a request target ("/bucket?delimiter=%2F&prefix=a%2F").
    std::string pageFor(const std::string& target) const;
};

// The value of name= in a request target's query, decoded ("+" a blank, "%XX"
// the byte); empty without one.
std::string queryValue(const std::string& target, const std::string& name);
// text as XML's character data: "&", "<" and ">" as entities.
std::string xmlEscaped(const std::string& text);
// A complete HTTP/1.0 response with an XML body.
std::string xmlResponse(const std::string& body);
