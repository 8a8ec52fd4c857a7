#include "listing/XmlDocument.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>

namespace {

struct FreeContext {
    void operator()(xmlParserCtxtPtr context) const { xmlFreeParserCtxt(context); }
};
using ParserContext = std::unique_ptr<xmlParserCtxt, FreeContext>;

// Where one parse leaves its first error; reached through the context's _private.
struct ErrorSink {
    std::string firstError;
};

std::string describe(const xmlError& error) {
    std::string message = error.message != nullptr ? error.message : "unknown parser error";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    if (error.line > 0)
        message = "line " + std::to_string(error.line) + ": " + message;
    return message;
}

void collectError(void* userData, xmlErrorPtr error) {
    auto* context = static_cast<xmlParserCtxtPtr>(userData);
    if (context == nullptr || error == nullptr || error->level < XML_ERR_ERROR)
        return;
    auto* sink = static_cast<ErrorSink*>(context->_private);
    if (sink != nullptr && sink->firstError.empty())
        sink->firstError = describe(*error);
}

void dropMessage(void*, const char*, ...) {}

// Trouble met while decoding the text (a bad byte in a declared encoding) is
// reported through libxml2's generic handler, which prints to stderr unless
// told otherwise. The handler belongs to the calling thread, so it is silenced
// for one parse and then put back; the parse's own error still says what failed.
class TQuietGenericErrors {
public:
    TQuietGenericErrors() : m_handler(xmlGenericError), m_context(xmlGenericErrorContext) {
        xmlSetGenericErrorFunc(nullptr, dropMessage);
    }
    ~TQuietGenericErrors() { xmlSetGenericErrorFunc(m_context, m_handler); }
    TQuietGenericErrors(const TQuietGenericErrors&) = delete;
    TQuietGenericErrors& operator=(const TQuietGenericErrors&) = delete;

private:
    xmlGenericErrorFunc m_handler;
    void* m_context;
};

void initialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

} // namespace

TXmlDocument TXmlDocument::parse(std::string_view text) {
    initialiseLibrary();
    TXmlDocument result;
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        result.m_error = "the document is too large to parse";
        return result;
    }

    ParserContext context(xmlNewParserCtxt());
    if (!context || context->sax == nullptr) {
        result.m_error = "the XML parser could not be created";
        return result;
    }
    // The structured handler on the context wins over any process-wide one, so
    // parses on different threads never share where their messages go.
    ErrorSink sink;
    context->_private = &sink;
    context->sax->serror = collectError;

    const TQuietGenericErrors quiet;
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr doc =
        xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr, options);
    result.m_doc.reset(doc);
    if (!result.m_doc) {
        std::string message = sink.firstError;
        if (message.empty()) {
            const xmlError* last = xmlCtxtGetLastError(context.get());
            message = last != nullptr && last->code != XML_ERR_OK ? describe(*last) : "the text is not well-formed";
        }
        result.m_error = message;
        return result;
    }
    if (xmlDocGetRootElement(result.m_doc.get()) == nullptr) {
        result.m_doc.reset();
        result.m_error = "the document has no document element";
    }
    return result;
}

xmlNodePtr TXmlDocument::root() const {
    return m_doc ? xmlDocGetRootElement(m_doc.get()) : nullptr;
}
