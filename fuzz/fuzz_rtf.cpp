// The RTF reader on any bytes, and the round trip through the writer: what the
// writer makes of a document reads back as the same text.
#include "FuzzCheck.h"
#include "rtf/RtfCodec.h"
#include "rtf/RtfReader.h"

#include <QGuiApplication>
#include <QTextDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool bracesBalanced(const std::string& rtf) {
    int depth = 0;
    for (std::size_t i = 0; i < rtf.size(); ++i) {
        if (rtf[i] == '\\') {
            ++i; // an escaped brace or backslash is text
            continue;
        }
        if (rtf[i] == '{')
            ++depth;
        if (rtf[i] == '}' && --depth < 0)
            return false;
    }
    return depth == 0;
}

void checkWritten(const std::string& rtf) {
    FUZZ_CHECK(rtf.rfind("{\\rtf1", 0) == 0);
    FUZZ_CHECK(looksLikeRtf(rtf));
    for (char c : rtf)
        FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
    FUZZ_CHECK(bracesBalanced(rtf));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Lives as long as the process; the fuzzer never returns from its loop.
    new QGuiApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    QTextDocument document;
    // Odd first byte: what "Load from S3" does (RTF or plain text); even: the RTF reader itself.
    if (data[0] & 1)
        loadRichTextOrPlain(document, bytes);
    else
        readRtfInto(document, bytes);

    const std::string rtf = writeRtf(document);
    checkWritten(rtf);
    QTextDocument again;
    readRtfInto(again, rtf);
    FUZZ_CHECK(again.toPlainText() == document.toPlainText());
    // Written again, the document reads back the same once more.
    const std::string rtfAgain = writeRtf(again);
    checkWritten(rtfAgain);
    QTextDocument third;
    readRtfInto(third, rtfAgain);
    FUZZ_CHECK(third.toPlainText() == document.toPlainText());
    return 0;
}
