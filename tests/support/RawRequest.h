#pragma once

#include <string>
#include <utility>
#include <vector>

// What a test server makes of the raw bytes of one recorded request, to check
// the request independently of the code that built it.
struct RawRequest {
    std::string verb;
    std::string target; // may hold blanks (names sent unencoded): it ends at the last one
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;

    // The value of the first header of that name (any letter case), or "".
    std::string header(const std::string& name) const;
};

// Splits a request at CR LF; returns false when it is not one well-formed request.
bool parseRequest(const std::string& raw, RawRequest& request);
// The request as parsed; one that is not well formed fails the test.
RawRequest parsedRequest(const std::string& raw);

// text with each "%XX" as the byte it names; with plusIsBlank, "+" as a blank too,
// as a server reads a query value (in a path "+" stands for itself).
std::string percentDecoded(const std::string& text, bool plusIsBlank = false);
