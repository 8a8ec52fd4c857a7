/*
 * Turns the lines of a failed request into one line of advice, or an empty string when nothing
 * fits. errorHint first asks failureHint about the failure itself, then adds a sentence if an
 * upload was left on the server. failureHint looks at the reason a request got no answer before it
 * looks for an error code in the body. Both ways rest on matching exact wording in the lines, so a
 * text changed where those lines are made drops its hint without any error. No state is kept
 * between calls.
 */
#include "ui/ErrorHints.h"

#include <string_view>

namespace {

// The service's error codes and what to do about them.
struct THint {
    // Compared whole and case-sensitively with the code cut from the body.
    std::string_view code;
    // A complete sentence with its own "What to do: " start, so that it can be returned as it
    // stands or have a further sentence appended.
    std::string_view line;
};

// Searched from the top, and the first row with an equal code ends the search, so a second row for
// the same code would never be used.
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

constexpr std::string_view PartTooLargeLine =
    "What to do: a part of the multipart upload was larger than the store takes in one request: PartSize in the "
    "[SERVICE] section of s3app.ini must be below that limit too, as MultipartThreshold must (for a store that takes "
    "at most 32 MiB: MultipartThreshold=16 and PartSize=16).";
// Starts with a space because it is appended directly to the InvalidBucketName line; it is never
// returned alone.
constexpr std::string_view PrefixLine =
    " The ticked \"Use prefix to ensure unique name\" put your access key id, which holds upper-case letters, in "
    "front of the name: untick it.";
constexpr std::string_view SignatureV2Line = " A store that takes only Signature Version 4 answers this way too: put "
                                             "Signature=4 into the [SERVICE] section.";
constexpr std::string_view PlainHttpPortLine =
    "What to do: the server at that port speaks plain HTTP, not HTTPS: untick Use SSL.";
constexpr std::string_view HttpsPortLine = "What to do: port 443 is the HTTPS port: tick Use SSL.";
constexpr std::string_view ClosedOnOtherPortLine =
    "What to do: the server closed the connection without a word, as a server that speaks HTTPS does to a plain "
    "request: if it serves HTTPS at that port, tick Use SSL.";
constexpr std::string_view UntrustedLine =
    "What to do: the certificate is signed by no CA this computer trusts: add that CA to the system's store "
    "(/etc/ssl/certs), or name its certificate file (PEM) in SSL_CERT_FILE when you start the program "
    "(SSL_CERT_FILE=$HOME/my-ca.pem ./run.sh).";
constexpr std::string_view RefusedLine =
    "What to do: nothing takes connections at that address: check the host and port of Endpoint in the [SERVICE] "
    "section of s3app.ini, and that the server runs.";
// Carries no "What to do: " because it usually follows another hint; errorHint puts that start in
// front when it stands alone.
constexpr std::string_view LeftOverUploadSentence =
    "The upload's parts stay stored on the server until it is aborted: press List bucket items for the bucket, then "
    "right-click the list and choose Abort unfinished uploads.";
// The last line of a multipart upload that failed, as the storage client words it.
constexpr std::string_view AbortedLine = "The upload was aborted on the server";
// Serves two tests: it marks the failure as a multipart one, and it alone makes errorHint add the
// sentence about leftover parts.
constexpr std::string_view AbortFailedLine = "The server still holds upload ";
constexpr std::string_view NoUploadLine = "The server holds no upload ";

// The text of the first <Code> element of the response body among the lines.
std::string_view errorCode(const std::vector<std::string>& lines) {
    // The result is a view into the caller's lines, so it may be used only while they live
    // unchanged.
    constexpr std::string_view Open = "<Code>";
    constexpr std::string_view Close = "</Code>";
    for (const std::string& line : lines) {
        const std::size_t start = line.find(Open);
        if (start == std::string::npos)
            continue;
        // Both tags must stand on the same line; an opening tag without its end makes the search
        // go on with the next line. In "<Code>NoSuchKey</Code>" start is 0 and end is 15, so 15 -
        // 0 - 6 = 9 characters are taken from position 6.
        const std::size_t end = line.find(Close, start + Open.size());
        if (end != std::string::npos)
            return std::string_view(line).substr(start + Open.size(), end - start - Open.size());
    }
    return {};
}

bool lineStartsWith(const std::string& line, std::string_view start) {
    // compare cuts the range to the line's length, so a line shorter than start, even an empty
    // one, compares unequal and does not throw.
    return line.compare(0, start.size(), start) == 0;
}

bool anyLineStartsWith(const std::vector<std::string>& lines, std::string_view start) {
    for (const std::string& line : lines)
        if (lineStartsWith(line, start))
            return true;
    return false;
}

// The hint for the failure itself, without what a failed abort adds.
std::string failureHint(const std::vector<std::string>& errorLines, const TErrorHintContext& context) {
    // The second line of a request that got no answer says why; a body follows only an answer.
    const bool noAnswer = errorLines.size() >= 2 && errorLines[0] == "Http Result: ";
    // The first line must equal "Http Result: " exactly, with nothing after the space; a status
    // there means an answer came. The size test comes first in that condition, which makes reading
    // the second line valid here.
    if (noAnswer) {
        const std::string& why = errorLines[1];
        if (context.useSSL && why.find("failed: wrong version number") != std::string::npos)
            return std::string(PlainHttpPortLine);
        // A server that speaks TLS drops a plain request, in order or with a reset.
        const bool closed = why.find("was closed before an answer came") != std::string::npos;
        const bool reset = why.find("failed before an answer came: connection reset by peer") != std::string::npos;
        // Must precede the next test, since a close on port 443 would pass both when plainHttpPort
        // is false, and the known HTTPS port allows the firmer advice.
        if (!context.useSSL && context.httpsPort && (closed || reset))
            return std::string(HttpsPortLine);
        // Only an orderly close counts here: a reset on some other port gets no hint about SSL.
        if (!context.useSSL && !context.plainHttpPort && closed)
            return std::string(ClosedOnOtherPortLine);
        if (lineStartsWith(why, "TLS: the server's certificate is not trusted ("))
            return std::string(UntrustedLine);
        // Both ends of the line are tested because the address stands between them, as in "Could
        // not connect to localhost:9000: connection refused". Other reasons for a failed
        // connection fall through.
        if (lineStartsWith(why, "Could not connect to ") && why.ends_with(": connection refused"))
            return std::string(RefusedLine);
    }
    // Also reached when no reason above matched. Without a code in the lines this is empty, equals
    // no row of the table, and the result is empty too.
    const std::string_view code = errorCode(errorLines);
    const bool multipart = anyLineStartsWith(errorLines, AbortedLine) ||
                           anyLineStartsWith(errorLines, AbortFailedLine) ||
                           anyLineStartsWith(errorLines, NoUploadLine);
    // Has to come before the table, whose EntityTooLarge row advises uploading in parts, which a
    // multipart upload already does.
    if (code == "EntityTooLarge" && multipart)
        return std::string(PartTooLargeLine);
    for (const THint& hint : CodeHints) {
        if (hint.code != code)
            continue;
        // A copy, since the table's text is constant and a sentence may be added to it.
        std::string line(hint.line);
        if (code == "InvalidBucketName" && context.upperCaseKeyPrefix)
            line += PrefixLine;
        // With signatureV4 already true the added advice would change nothing, so only the check
        // of PrivateKey is given.
        if (code == "SignatureDoesNotMatch" && !context.signatureV4)
            line += SignatureV2Line;
        return line;
    }
    return {};
}

} // namespace

std::string errorHint(const std::vector<std::string>& errorLines, const TErrorHintContext& context) {
    std::string hint = failureHint(errorLines, context);
    // An upload that was aborted, or that the server no longer holds, leaves the hint as it is.
    if (!anyLineStartsWith(errorLines, AbortFailedLine))
        return hint;
    // A failure without a hint of its own still yields a line here, so the result is never empty
    // once an abort has failed.
    return hint.empty() ? "What to do: " + std::string(LeftOverUploadSentence)
                        : hint + " " + std::string(LeftOverUploadSentence);
}
