#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Answers to a download that test its check against the object's ETag, the same
// for the storage client's tests and the window's: the true ETag over a body with
// one byte changed on its way, and the ETags that name no MD5 of the body.
struct ETagAnswerCase {
    const char* name;
    // The answer's header lines besides Content-Length; "{md5}" stands for the
    // MD5 of the object's true bytes, in hex.
    std::vector<std::string> headers;
    // One byte of the body is changed on its way to the client.
    bool flipped;
    // Whether the download is a success: false only where the ETag is the MD5
    // the body should have and the body has another.
    bool succeeds;
};

extern const std::vector<ETagAnswerCase> etagAnswerCases;

// The body with the lowest bit of its byte at offset inverted (a letter or a digit stays one).
std::string flippedAt(std::string body, std::size_t offset);
// The offset flippedAt changes in the answers: past the middle, so that a check
// that looked only at the start would miss it.
std::size_t flipOffset(const std::string& body);

// The value of the case's ETag line without its quotes, md5Hex for "{md5}"; "" without one.
std::string etagOf(const ETagAnswerCase& answer, const std::string& md5Hex);

// "HTTP/1.1 200 OK", the case's header lines with md5Hex for "{md5}", Content-Length
// and the body as it arrives (flipped when the case says so).
std::string etagAnswer(const ETagAnswerCase& answer, const std::string& body, const std::string& md5Hex);

// value between double quotes, as an ETag line carries it. Written out rather than
// as "\"" + value + "\"": GCC 12 misreads the insert at the front of a temporary
// string that a literal + std::string&& inlines into as an overlapping copy
// (-Wrestrict), in Release builds only.
std::string quotedETag(std::string_view value);
