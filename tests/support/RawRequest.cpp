/*
 * Takes the raw bytes of one request apart so that a test can look at its pieces. The request line
 * and headers are cut out of the head, and everything after the blank line becomes the body.
 * Header names keep their case as sent; only the lookup folds it.
 */
#include "support/RawRequest.h"

#include <gtest/gtest.h>

namespace {

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

std::string RawRequest::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted)
            return value;
    return {};
}

bool parseRequest(const std::string& raw, RawRequest& request) {
    // Clears earlier results first; after a false return, request may hold the parts read before
    // the bad line.
    request = {};
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    std::size_t lineStart = 0;
    bool first = true;
    // The last header line ends at headEnd, so lineStart then becomes headEnd + 2 and the loop
    // stops before the empty line.
    while (lineStart < headEnd + 2) {
        const std::size_t lineEnd = raw.find("\r\n", lineStart);
        const std::string line = raw.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            // "GET /a b HTTP/1.1" has a = 3 and b = 8, which makes the target "/a b".
            const std::size_t a = line.find(' ');
            const std::size_t b = line.rfind(' ');
            if (a == std::string::npos || b == a)
                return false;
            request.verb = line.substr(0, a);
            request.target = line.substr(a + 1, b - a - 1);
            request.version = line.substr(b + 1);
            first = false;
            continue;
        }
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos)
            return false;
        request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    request.body = raw.substr(headEnd + 4);
    return true;
}

RawRequest parsedRequest(const std::string& raw) {
    RawRequest request;
    // EXPECT_TRUE does not end the test, so the caller still gets whatever was parsed.
    EXPECT_TRUE(parseRequest(raw, request)) << "not one well-formed request: " << raw;
    return request;
}

std::string percentDecoded(const std::string& text, bool plusIsBlank) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (plusIsBlank && text[i] == '+') {
            // A single pass: "%2B" yields a "+" that is not turned into a blank.
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size()) {
            // An escape cut short by the end of text is copied as it stands; stoi throws when no
            // hex digit follows the "%".
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}
