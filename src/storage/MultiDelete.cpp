/*
 * Builds the XML body of a batch delete and turns the XML answer into a list of failures per key.
 * deleteRequestBody escapes keys but does not check them, so xmlCanCarry has to be asked first.
 * parseDeleteResult sorts the answer by its document element; the kind stays Unreadable until a
 * known one is found.
 */
#include "storage/MultiDelete.h"

#include "base/ByteText.h"
#include "listing/XmlDocument.h"
#include "listing/XmlFields.h"
#include "storage/S3Answer.h"

bool xmlCanCarry(std::string_view key) {
    for (const char c : key) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative and fall below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')
            return false;
    }
    return true;
}

std::string deleteRequestBody(const std::vector<std::string>& keys) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                       "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>";
    for (const std::string& key : keys) {
        body.append("<Object><Key>");
        appendXmlEscaped(body, key, true);
        body.append("</Key></Object>");
    }
    body.append("</Delete>");
    return body;
}

TDeleteAnswer parseDeleteResult(std::string_view body) {
    TDeleteAnswer answer;
    const TXmlDocument doc = parsedAnswer(body);
    answer.problem = answerDocumentProblem(doc, body);
    if (!answer.problem.empty())
        return answer;
    // Relies on an empty problem meaning that there is a root to dereference.
    const xmlNodePtr root = doc.root();
    const std::string rootName = reinterpret_cast<const char*>(root->name);
    if (rootName == "Error") {
        // Here failures and problem both stay empty, so only kind tells this from a full success.
        answer.kind = TDeleteAnswer::TKind::Error;
        return answer;
    }
    if (rootName != "DeleteResult") {
        answer.problem = answerRootProblem(root, "DeleteResult");
        return answer;
    }
    answer.kind = TDeleteAnswer::TKind::Result;
    // Null for an answer without a namespace; xmlStrEqual takes two nulls as equal, so plain Error
    // elements then match.
    const xmlChar* ns = root->ns != nullptr ? root->ns->href : nullptr;
    for (xmlNodePtr error = root->children; error != nullptr; error = error->next) {
        // An element of another vocabulary that happens to be called Error is none of S3's.
        if (!isElementNamed(error, "Error") || !xmlStrEqual(error->ns != nullptr ? error->ns->href : nullptr, ns))
            continue;
        // The key exactly as the store names it: it is one of those sent, blanks and all.
        answer.failures.push_back({ownText(childNamed(error, "Key")), fieldText(childNamed(error, "Code")),
                                   fieldText(childNamed(error, "Message"))});
    }
    return answer;
}
