/*
 * Does the arithmetic and the XML of multipart uploads without sending anything itself. planParts
 * fixes the cut before an upload starts, completeMultipartBody names the parts once their ETags
 * are in, and the readers turn S3's answers into plain structs. Those readers parse the body,
 * check the document element, then copy out text, so no result points into the XML tree.
 */
#include "storage/Multipart.h"

#include "base/ByteText.h"
#include "listing/XmlDocument.h"
#include "listing/XmlFields.h"
#include "storage/S3Answer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// Rounds up without the overflow that a + b - 1 could cause; meant for a >= 0 and b > 0. 10 over 4
// gives 2 + 1 = 3.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

// The text of the child of the document element rootName, or "" when the body is
// another document or none.
std::string rootChildText(std::string_view body, const char* rootName, const char* childName) {
    const TXmlDocument doc = parsedAnswer(body);
    if (!isElementNamed(doc.root(), rootName))
        return {};
    return fieldText(childNamed(doc.root(), childName));
}

} // namespace

TPartPlan planParts(std::int64_t size, std::int64_t wantedPartSize) {
    TPartPlan plan;
    std::int64_t partSize = std::max<std::int64_t>(wantedPartSize, 1);
    // For 100 GiB wanted in 8 MiB parts the count would be 12800. A 10000th of the size is
    // 10737419 bytes, rounded up to 11 MiB, which makes 9310 parts.
    if (size > 0 && ceilDiv(size, partSize) > MaxPartCount)
        partSize = ceilDiv(ceilDiv(size, MaxPartCount), OneMiB) * OneMiB;
    if (partSize > MaxPartSize) {
        plan.refusal = "the file holds " + std::to_string(size) + " bytes, more than " + std::to_string(MaxPartCount) +
                       " parts of at most 5 GiB each can carry";
        return plan;
    }
    plan.partSize = partSize;
    // An empty file still gets one part, of zero length.
    plan.partCount = std::max<std::int64_t>(ceilDiv(size, partSize), 1);
    return plan;
}

std::string completeMultipartBody(const std::vector<std::string>& partETags) {
    std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (std::size_t i = 0; i < partETags.size(); ++i) {
        // Index 0 is part 1, matching the partNumber each part was sent under.
        body.append("<Part><PartNumber>").append(std::to_string(i + 1)).append("</PartNumber><ETag>");
        appendXmlEscaped(body, partETags[i]);
        body.append("</ETag></Part>");
    }
    body.append("</CompleteMultipartUpload>");
    return body;
}

std::string uploadIdOf(std::string_view body) {
    return rootChildText(body, "InitiateMultipartUploadResult", "UploadId");
}

TCompleteAnswer readCompleteAnswer(std::string_view body) {
    TCompleteAnswer answer;
    const TXmlDocument doc = parsedAnswer(body);
    answer.problem = answerDocumentProblem(doc, body);
    if (!answer.problem.empty())
        return answer;
    if (isElementNamed(doc.root(), "CompleteMultipartUploadResult")) {
        answer.kind = TCompleteAnswer::TKind::Completed;
        // TMultipartUpload::Run falls back on this when the completion's headers carry no ETag.
        answer.etag = fieldText(childNamed(doc.root(), "ETag"));
    } else if (isElementNamed(doc.root(), "Error")) {
        answer.kind = TCompleteAnswer::TKind::Error;
    } else {
        answer.problem = answerRootProblem(doc.root(), "CompleteMultipartUploadResult");
    }
    return answer;
}

namespace {

// The answer's document element when it is rootName, else nullptr with problem set.
xmlNodePtr pageRoot(const TXmlDocument& doc, std::string_view body, const char* rootName, std::string& problem) {
    // Checked before the root is touched. The node returned belongs to doc, so callers keep doc
    // alive while they walk it.
    problem = answerDocumentProblem(doc, body);
    if (!problem.empty())
        return nullptr;
    if (!isElementNamed(doc.root(), rootName)) {
        problem = answerRootProblem(doc.root(), rootName);
        return nullptr;
    }
    return doc.root();
}

// A missing element reads as "" and so as false: a page without IsTruncated is the last one.
bool readsTrue(xmlNodePtr element) {
    return lowerAscii(fieldText(element)) == "true";
}

} // namespace

TUploadsPage readUploadsPage(std::string_view body) {
    TUploadsPage page;
    const TXmlDocument doc = parsedAnswer(body);
    const xmlNodePtr root = pageRoot(doc, body, "ListMultipartUploadsResult", page.problem);
    if (root == nullptr)
        return page;
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
        if (!isElementNamed(child, "Upload"))
            continue;
        // A key is kept exactly, blanks at either end included: it is what the abort names.
        page.uploads.push_back({ownText(childNamed(child, "Key")), fieldText(childNamed(child, "UploadId")),
                                fieldText(childNamed(child, "Initiated"))});
    }
    page.truncated = readsTrue(childNamed(root, "IsTruncated"));
    // Untrimmed like the keys themselves, since a marker that lost a blank would name another key.
    page.nextKeyMarker = ownText(childNamed(root, "NextKeyMarker"));
    page.nextUploadIdMarker = fieldText(childNamed(root, "NextUploadIdMarker"));
    page.ok = true;
    return page;
}

TPartsPage readPartsPage(std::string_view body) {
    TPartsPage page;
    const TXmlDocument doc = parsedAnswer(body);
    const xmlNodePtr root = pageRoot(doc, body, "ListPartsResult", page.problem);
    if (root == nullptr)
        return page;
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
        if (!isElementNamed(child, "Part"))
            continue;
        const std::string size = fieldText(childNamed(child, "Size"));
        const std::optional<std::int64_t> value = wholeNumber(size);
        if (!value) {
            // One unreadable size fails the whole page, as the sum would come out short. bytes and
            // partCount then hold only the parts before it, so ok has to be checked first.
            page.problem =
                "part " + fieldText(childNamed(child, "PartNumber")) + " has no size in bytes (\"" + size + "\")";
            return page;
        }
        page.bytes += *value;
        ++page.partCount;
    }
    page.truncated = readsTrue(childNamed(root, "IsTruncated"));
    page.nextPartNumberMarker = fieldText(childNamed(root, "NextPartNumberMarker"));
    page.ok = true;
    return page;
}

std::string errorCodeOf(std::string_view body) {
    return rootChildText(body, "Error", "Code");
}

std::vector<std::int64_t> partSizeCandidates(std::int64_t size, std::int64_t partCount) {
    std::vector<std::int64_t> sizes;
    // Each part holds at least one byte, so more parts than bytes cannot be.
    if (partCount < 1 || size < 1 || partCount > size)
        return sizes;
    // The smallest whole MiB that needs no more than partCount parts. 20 MiB in 3 parts starts at
    // 7 MiB; 7, 8 and 9 all give 3, and 10 gives 2 and ends the search.
    const std::int64_t lowest = std::max<std::int64_t>(1, ceilDiv(ceilDiv(size, partCount), OneMiB));
    // One part is the whole object, however large it was allowed to be.
    if (partCount == 1)
        return {lowest * OneMiB};
    // ceil(size / P) == N holds for size / N <= P < size / (N - 1), so the
    // count only falls as P grows.
    for (std::int64_t partSize = lowest * OneMiB; partSize <= MaxPartSize; partSize += OneMiB) {
        const std::int64_t parts = ceilDiv(size, partSize);
        // Can happen on the first try: 10 MiB in 6 parts starts at 2 MiB, which already gives 5,
        // so the list stays empty.
        if (parts < partCount)
            break;
        if (parts == partCount)
            sizes.push_back(partSize);
    }
    return sizes;
}

std::vector<TByteRange> cutIntoRanges(std::int64_t size, std::int64_t rangeSize) {
    std::vector<TByteRange> ranges;
    // Size 10 with rangeSize 4 gives {0, 4}, {4, 4} and {8, 2}. A rangeSize of 0 would never move
    // offset on.
    for (std::int64_t offset = 0; offset < size; offset += rangeSize)
        ranges.push_back({offset, std::min(rangeSize, size - offset)});
    return ranges;
}
