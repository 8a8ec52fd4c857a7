#include "ui/ErrorHints.h"

#include <string_view>

namespace {

// The service's error codes and what to do about them.
struct THint {
    std::string_view code;
    std::string_view line;
};

constexpr THint CodeHints[] = {
    {"InvalidBucketName",
     "What to do: bucket names may hold only lower-case letters, digits, dots and hyphens, 3 to 63 characters."},
    {"BucketNotEmpty",
     "What to do: the bucket still holds items; delete them first: List bucket items, select them all (Ctrl+A) "
     "or type the prefix they share, ending in \"/\", as the object name, and click Delete item; then delete the "
     "bucket."},
    {"BucketAlreadyExists",
     "What to do: the name is taken by another account (bucket names are shared by every account of the service); "
     "choose another name."},
    {"NoSuchBucket",
     "What to do: there is no bucket of that name; check the bucket name (and whether \"Use prefix to ensure unique "
     "name\" should be ticked); List Buckets shows the ones you have."},
    {"NoSuchKey",
     "What to do: the bucket holds no item of that name; check the object name, List bucket items shows the ones it "
     "holds."},
    {"AccessDenied",
     "What to do: the key pair in s3app.ini may not do this with that bucket or item; check the names, or ask the "
     "bucket's owner for the permission."},
    {"InvalidAccessKeyId",
     "What to do: the service does not know the PublicKey in s3app.ini; check it, and that Endpoint names the "
     "service the key belongs to."},
    {"SignatureDoesNotMatch", "What to do: check PrivateKey in s3app.ini, the secret key that belongs to PublicKey."},
    {"RequestTimeTooSkewed",
     "What to do: this computer's clock is more than 15 minutes off the service's; set its date, time and time zone "
     "right."},
    {"EntityTooLarge",
     "What to do: one PUT carries at most 5 GiB, and many stores take less; a larger file must go up in parts: lower "
     "MultipartThreshold in the [SERVICE] section of s3app.ini."},
};

constexpr std::string_view PrefixLine =
    " The ticked \"Use prefix to ensure unique name\" put your access key id, which holds upper-case letters, in "
    "front of the name: untick it.";
constexpr std::string_view SignatureV2Line = " A store that takes only Signature Version 4 answers this way too: put "
                                             "Signature=4 into the [SERVICE] section.";
constexpr std::string_view PlainHttpPortLine =
    "What to do: the server at that port speaks plain HTTP, not HTTPS: untick Use SSL.";
constexpr std::string_view HttpsPortLine = "What to do: port 443 is the HTTPS port: tick Use SSL.";

// The text of the first <Code> element of the response body among the lines.
std::string_view errorCode(const std::vector<std::string>& lines) {
    constexpr std::string_view Open = "<Code>";
    constexpr std::string_view Close = "</Code>";
    for (const std::string& line : lines) {
        const std::size_t start = line.find(Open);
        if (start == std::string::npos)
            continue;
        const std::size_t end = line.find(Close, start + Open.size());
        if (end != std::string::npos)
            return std::string_view(line).substr(start + Open.size(), end - start - Open.size());
    }
    return {};
}

bool anyLineHas(const std::vector<std::string>& lines, std::string_view text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

std::string errorHint(const std::vector<std::string>& errorLines, const TErrorHintContext& context) {
    // The second line of a request that got no answer says why; a body follows only an answer.
    const bool noAnswer = errorLines.size() >= 2 && errorLines[0] == "Http Result: ";
    if (noAnswer && context.useSSL && anyLineHas(errorLines, "failed: wrong version number"))
        return std::string(PlainHttpPortLine);
    // A server that speaks TLS drops a plain request, in order or with a reset.
    const bool dropped = anyLineHas(errorLines, "was closed before an answer came") ||
                         anyLineHas(errorLines, "failed before an answer came: connection reset by peer");
    if (noAnswer && !context.useSSL && context.httpsPort && dropped)
        return std::string(HttpsPortLine);
    const std::string_view code = errorCode(errorLines);
    for (const THint& hint : CodeHints) {
        if (hint.code != code)
            continue;
        std::string line(hint.line);
        if (code == "InvalidBucketName" && context.upperCaseKeyPrefix)
            line += PrefixLine;
        if (code == "SignatureDoesNotMatch" && !context.signatureV4)
            line += SignatureV2Line;
        return line;
    }
    return {};
}
