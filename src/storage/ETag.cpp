/*
 * Looks up response headers, classifies ETags and computes the one a multipart upload should get.
 * The ETag readers start from plainETag, and partCountOfETag leaves checking the hex digits to
 * md5OfETag.
 */
#include "storage/ETag.h"

#include "base/ByteText.h"
#include "storage/Hash.h"
#include "storage/SigningV4.h"

#include <algorithm>

std::string headerValue(const std::vector<std::string>& headerLines, std::string_view name) {
    const std::string wanted = lowerAscii(name);
    for (const std::string& line : headerLines) {
        // Only the first colon splits the line, so a value may itself contain colons.
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && lowerAscii(std::string_view(line).substr(0, colon)) == wanted)
            return std::string(trimmed(std::string_view(line).substr(colon + 1), isHttpBlank));
    }
    return {};
}

std::string plainETag(std::string_view etag) {
    return lowerAscii(withoutDoubleQuotes(etag));
}

std::string md5OfETag(std::string_view etag) {
    std::string plain = plainETag(etag);
    if (plain.size() != 32 || !std::all_of(plain.begin(), plain.end(), [](char c) { return hexDigitValue(c) >= 0; }))
        return {};
    return plain;
}

bool etagHidesMd5(const std::vector<std::string>& headerLines) {
    const std::string encryption = lowerAscii(headerValue(headerLines, "x-amz-server-side-encryption"));
    return encryption.rfind("aws:kms", 0) == 0 ||
           !headerValue(headerLines, "x-amz-server-side-encryption-customer-algorithm").empty();
}

std::string multipartETag(const std::vector<std::string>& partMd5s) {
    THash hash(THashAlgorithm::Md5);
    // The raw digests go in by part order; hex text or another order would give a different ETag.
    for (const std::string& md5 : partMd5s)
        hash.addData(md5);
    return lowerHex(hash.result()) + "-" + std::to_string(partMd5s.size());
}

int partCountOfETag(std::string_view etag) {
    const std::string plain = plainETag(etag);
    const std::size_t dash = plain.find('-');
    // A missing hyphen gives npos, which fails this test too, so substr(33) below stays in range.
    if (dash != 32 || md5OfETag(plain.substr(0, 32)).empty())
        return 0;
    const std::string_view count = std::string_view(plain).substr(33);
    if (count.empty() || count.size() > 5 || count.front() == '0' ||
        !std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    // At most five digits reach stoi, so it cannot overflow: 99999 converts and then fails the
    // limit, while 10000 passes.
    const int parts = std::stoi(std::string(count));
    return parts <= 10000 ? parts : 0;
}
