#include "storage/MultiDelete.h"

#include "base/ByteText.h"
#include "listing/XmlDocument.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>

namespace {

struct FreeXPathContext {
    void operator()(xmlXPathContextPtr context) const { xmlXPathFreeContext(context); }
};
struct FreeXPathObject {
    void operator()(xmlXPathObjectPtr object) const { xmlXPathFreeObject(object); }
};

const xmlChar* chars(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

// The text and CDATA directly inside element. The parser substitutes no
// entities, so nothing here can grow beyond the answer.
std::string ownText(xmlNodePtr element) {
    std::string text;
    for (xmlNodePtr child = element != nullptr ? element->children : nullptr; child != nullptr; child = child->next) {
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content != nullptr)
            text.append(reinterpret_cast<const char*>(child->content));
    }
    return text;
}

// The text of the first node that expression selects relative to node, or "".
std::string childText(xmlXPathContextPtr context, xmlNodePtr node, const char* expression) {
    context->node = node;
    const std::unique_ptr<xmlXPathObject, FreeXPathObject> selected(xmlXPathEvalExpression(chars(expression), context));
    if (!selected || selected->type != XPATH_NODESET || selected->nodesetval == nullptr ||
        selected->nodesetval->nodeNr == 0)
        return {};
    return ownText(selected->nodesetval->nodeTab[0]);
}

std::string trimmedText(const std::string& text) {
    return std::string(trimmed(text, isAsciiSpace));
}

} // namespace

bool xmlCanCarry(std::string_view key) {
    for (const char c : key) {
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
        for (const char c : key) {
            if (c == '&')
                body.append("&amp;");
            else if (c == '<')
                body.append("&lt;");
            else if (c == '>')
                body.append("&gt;");
            else if (c == '\r')
                body.append("&#13;");
            else
                body.push_back(c);
        }
        body.append("</Key></Object>");
    }
    body.append("</Delete>");
    return body;
}

TDeleteAnswer parseDeleteResult(std::string_view body) {
    TDeleteAnswer answer;
    // S3 may send blanks ahead of a document while it works on an answer.
    const std::string_view text = trimmed(body, isAsciiSpace);
    const TXmlDocument doc = TXmlDocument::parse(text);
    if (!doc.isValid()) {
        answer.problem = text.empty() ? "it is empty" : "it is no XML document: " + doc.error();
        return answer;
    }
    const xmlNodePtr root = doc.root();
    const std::string rootName = reinterpret_cast<const char*>(root->name);
    if (rootName == "Error") {
        answer.kind = TDeleteAnswer::TKind::Error;
        return answer;
    }
    if (rootName != "DeleteResult") {
        answer.problem = "its document element is <" + rootName + ">, not <DeleteResult>";
        return answer;
    }
    const std::unique_ptr<xmlXPathContext, FreeXPathContext> context(xmlXPathNewContext(doc.get()));
    if (!context) {
        answer.problem = "the XPath context could not be created";
        return answer;
    }
    const bool namespaced = root->ns != nullptr && root->ns->href != nullptr && root->ns->href[0] != '\0';
    if (namespaced && xmlXPathRegisterNs(context.get(), chars("aws"), root->ns->href) != 0) {
        answer.problem = "the namespace prefix could not be bound";
        return answer;
    }
    const std::unique_ptr<xmlXPathObject, FreeXPathObject> errors(xmlXPathEvalExpression(
        chars(namespaced ? "/aws:DeleteResult/aws:Error" : "/DeleteResult/Error"), context.get()));
    answer.kind = TDeleteAnswer::TKind::Result;
    if (!errors || errors->type != XPATH_NODESET || errors->nodesetval == nullptr)
        return answer;
    for (int i = 0; i < errors->nodesetval->nodeNr; ++i) {
        const xmlNodePtr error = errors->nodesetval->nodeTab[i];
        answer.failures.push_back(
            {childText(context.get(), error, namespaced ? "aws:Key" : "Key"),
             trimmedText(childText(context.get(), error, namespaced ? "aws:Code" : "Code")),
             trimmedText(childText(context.get(), error, namespaced ? "aws:Message" : "Message"))});
    }
    return answer;
}
