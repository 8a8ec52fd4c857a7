#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a multipart upload is made of, apart from its requests: how a file is cut
// into parts, the body that completes the upload, and S3's XML answers.

inline constexpr std::int64_t OneMiB = std::int64_t{1} << 20;
// S3's bounds: at most 10,000 parts, each at most 5 GiB.
inline constexpr std::int64_t MaxPartCount = 10000;
inline constexpr std::int64_t MaxPartSize = std::int64_t{5} << 30;

// How one upload of size bytes is cut: parts of partSize bytes, the last one
// holding the rest; refusal says why it cannot be cut (then the rest is 0).
struct TPartPlan {
    std::int64_t partSize = 0;
    std::int64_t partCount = 0;
    std::string refusal;
};

// Parts of the wanted size, raised for this upload to the smallest whole MiB
// that keeps it within MaxPartCount parts; refused when that would be more
// than MaxPartSize.
TPartPlan planParts(std::int64_t size, std::int64_t wantedPartSize);

// The CompleteMultipartUpload document naming parts 1, 2, ... with the ETags
// their answers gave, in that order.
std::string completeMultipartBody(const std::vector<std::string>& partETags);

// The UploadId of an InitiateMultipartUploadResult; "" when the body is no such
// document or names none.
std::string uploadIdOf(std::string_view body);

// What the answer to the completion says.
struct TCompleteAnswer {
    enum class TKind {
        Completed, // a CompleteMultipartUploadResult
        Error,     // an <Error> document: the completion failed although it was answered 200
        Unreadable // anything else; problem says what it is
    };
    TKind kind = TKind::Unreadable;
    std::string etag; // Completed: its ETag element, "" when empty or missing
    std::string problem;
};
TCompleteAnswer readCompleteAnswer(std::string_view body);

// One multipart upload a bucket holds open: started, never completed or aborted.
struct TUnfinishedUpload {
    std::string key; // as the store names it, not percent-encoded
    std::string uploadId;
    std::string initiated; // the store's Initiated text as given ("" when it gives none)
};

// One page of the answer to GET /bucket?uploads (ListMultipartUploadsResult).
struct TUploadsPage {
    bool ok = false;
    std::string problem; // when not ok: why the body is no such page
    std::vector<TUnfinishedUpload> uploads;
    // More follow: the next page is asked for after these two markers.
    bool truncated = false;
    std::string nextKeyMarker;
    std::string nextUploadIdMarker;
};
TUploadsPage readUploadsPage(std::string_view body);

// One page of the answer to GET /bucket/key?uploadId= (ListPartsResult).
struct TPartsPage {
    bool ok = false;
    std::string problem;    // when not ok: why the body is no such page
    std::int64_t bytes = 0; // the sum of the Size of its parts
    std::int64_t partCount = 0;
    // More follow: the next page is asked for after nextPartNumberMarker.
    bool truncated = false;
    std::string nextPartNumberMarker;
};
TPartsPage readPartsPage(std::string_view body);

// The Code of an S3 <Error> document; "" when the body is none.
std::string errorCodeOf(std::string_view body);

// The part sizes a multipart object of size bytes stored in partCount parts may
// have been cut with, when nothing tells: every whole MiB P with
// ceil(size / P) == partCount, smallest first, where each part but the last is
// at most MaxPartSize. Empty when there is none (the object was cut in parts of
// another size) or partCount is below 1.
std::vector<std::int64_t> partSizeCandidates(std::int64_t size, std::int64_t partCount);

// One byte range of an object: [offset, offset + length).
struct TByteRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// The object of size bytes cut into ranges of rangeSize bytes, the last holding
// the rest; none for an empty object. rangeSize must be positive.
std::vector<TByteRange> cutIntoRanges(std::int64_t size, std::int64_t rangeSize);
