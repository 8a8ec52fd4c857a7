/*
 * Turns a table of download cases into raw HTTP responses. etagAnswer fills the MD5 it is given
 * into a row's header lines, inverts one bit of the body if the row asks for it, and joins both.
 * etagOf reads the bare ETag value out of the same row with the same MD5, so the two agree.
 */
#include "support/ETagAnswers.h"

#include <cctype>

namespace {

// 32 hex digits that are the MD5 of none of the bodies the tests send.
const std::string OtherMd5 = "0123456789abcdef0123456789abcdef";

std::string withMd5(std::string line, const std::string& md5Hex) {
    // Only the first "{md5}" is replaced, 5 being its length; a line without one passes unchanged.
    if (const std::size_t at = line.find("{md5}"); at != std::string::npos)
        line.replace(at, 5, md5Hex);
    return line;
}

} // namespace

// Rows read name, headers, flipped, succeeds. OtherMd5 must stay defined above, since one file's
// globals are initialised from top to bottom.
const std::vector<ETagAnswerCase> etagAnswerCases = {
    {"TrueETag", {"ETag: \"{md5}\""}, false, true},
    {"ByteFlippedUnderTheTrueETag", {"ETag: \"{md5}\""}, true, false},
    // Servers differ in quoting and letter case; the digits count.
    {"ByteFlippedUnderAnUnquotedETag", {"etag: {md5}"}, true, false},
    // SSE-S3 keeps the ETag the MD5 of the bytes.
    {"OtherETagUnderAes256", {"ETag: \"" + OtherMd5 + "\"", "x-amz-server-side-encryption: AES256"}, false, false},
    // Under these the ETag is no MD5 of the bytes, so it can't be checked.
    {"OtherETagUnderKms",
     {"ETag: \"" + OtherMd5 + "\"", "x-amz-server-side-encryption: aws:kms",
      "x-amz-server-side-encryption-aws-kms-key-id: arn:aws:kms:us-east-1:111122223333:key/example"},
     false,
     true},
    {"OtherETagUnderACustomerKey",
     {"ETag: \"" + OtherMd5 + "\"", "x-amz-server-side-encryption-customer-algorithm: AES256",
      "x-amz-server-side-encryption-customer-key-MD5: ZjQ2YjM0ZGE4ZmI0NjY0MQ=="},
     false,
     true},
    {"ByteFlippedUnderAMultipartETag", {"ETag: \"" + OtherMd5 + "-3\""}, true, true},
    {"ByteFlippedWithoutETag", {}, true, true},
};

std::string flippedAt(std::string body, std::size_t offset) {
    // at() throws std::out_of_range past the end, so an empty body can't be flipped.
    body.at(offset) = static_cast<char>(body[offset] ^ 0x01);
    return body;
}

std::size_t flipOffset(const std::string& body) {
    // Multiplied before dividing: 10 bytes give 20 / 3 = 6, and one byte gives 0.
    return body.size() * 2 / 3;
}

std::string etagAnswer(const ETagAnswerCase& answer, const std::string& body, const std::string& md5Hex) {
    std::string response = "HTTP/1.1 200 OK\r\n";
    for (const std::string& line : answer.headers)
        response += withMd5(line, md5Hex) + "\r\n";
    // The ETag comes from md5Hex, not from these bytes, so a flip leaves the header as it was.
    const std::string sent = answer.flipped ? flippedAt(body, flipOffset(body)) : body;
    return response + "Content-Length: " + std::to_string(sent.size()) + "\r\n\r\n" + sent;
}

std::string etagOf(const ETagAnswerCase& answer, const std::string& md5Hex) {
    for (const std::string& line : answer.headers) {
        std::string name = line.substr(0, line.find(':'));
        for (char& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The name was lowered first, so "ETag" and "etag" both match.
        if (name != "etag")
            continue;
        std::string value = withMd5(line.substr(line.find(':') + 1), md5Hex);
        value.erase(0, value.find_first_not_of(' '));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::string quotedETag(std::string_view value) {
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted.push_back('"');
    quoted.append(value);
    quoted.push_back('"');
    return quoted;
}
