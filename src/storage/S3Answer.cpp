#include "storage/S3Answer.h"

#include "base/ByteText.h"
#include "listing/XmlFields.h"

TXmlDocument parsedAnswer(std::string_view body) {
    return TXmlDocument::parse(trimmed(body, isAsciiSpace));
}

std::string answerDocumentProblem(const TXmlDocument& doc, std::string_view body) {
    if (doc.isValid())
        return {};
    return trimmed(body, isAsciiSpace).empty() ? "it is empty" : "it is no XML document: " + doc.error();
}

std::string answerRootProblem(xmlNodePtr root, std::string_view expected) {
    return "its document element is <" + std::string(reinterpret_cast<const char*>(root->name)) + ">, not <" +
           std::string(expected) + ">";
}

std::string fieldText(xmlNodePtr element) {
    return std::string(trimmed(ownText(element), isAsciiSpace));
}

void appendXmlEscaped(std::string& out, std::string_view text, bool carriageReturn) {
    for (const char c : text) {
        if (c == '&')
            out.append("&amp;");
        else if (c == '<')
            out.append("&lt;");
        else if (c == '>')
            out.append("&gt;");
        else if (c == '\r' && carriageReturn)
            out.append("&#13;");
        else
            out.push_back(c);
    }
}
