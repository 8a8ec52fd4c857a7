// Writing and reading a large editor document as RTF.
#include "rtf/RtfCodec.h"

#include <QFont>
#include <QGuiApplication>
#include <QTextCursor>
#include <QTextDocument>

#include <benchmark/benchmark.h>

namespace {

// Text layout needs a GUI application; the benchmarks share one, off screen unless told otherwise.
void ensureApplication() {
    // QGuiApplication keeps references to argc and argv, so they have to live as long as the
    // application does, hence static.
    static int argc = 1;
    static char name[] = "bench_rtf";
    static char* argv[] = {name, nullptr};
    if (QGuiApplication::instance() == nullptr) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        static QGuiApplication app(argc, argv);
    }
}

// paragraphs paragraphs of mixed formatting, accents, CJK and an emoji.
void fillDocument(QTextDocument& document, int paragraphs) {
    QTextCursor cursor(&document);
    QTextCharFormat plain;
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    QTextCharFormat italic;
    italic.setFontItalic(true);
    italic.setFontPointSize(14);
    for (int i = 0; i < paragraphs; ++i) {
        // A new document already has one empty block. Inserting only from the second paragraph on
        // makes the block count equal the paragraph count.
        if (i > 0) {
            cursor.insertBlock();
        }
        // Braces and backslashes are RTF's own syntax, so this text makes the writer escape them.
        cursor.insertText(QStringLiteral("Paragraph %1: plain text with {braces} and a \\ backslash, ").arg(i), plain);
        cursor.insertText(QStringLiteral("bold caf\u00e9 \u00fcber 5\u20ac, "), bold);
        // The emoji lies beyond 16 bits and takes two UTF-16 units, unlike the two characters
        // before it.
        cursor.insertText(QStringLiteral("italic \u6f22\u5b57 \U0001F600\tend."), italic);
    }
}

void BM_WriteRtf(benchmark::State& state) {
    ensureApplication();
    QTextDocument document;
    fillDocument(document, static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string rtf = writeRtf(document);
        bytes = rtf.size();
        benchmark::DoNotOptimize(rtf.data());
    }
    // The document does not change between iterations, so the last size stands for each of them.
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_WriteRtf)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ReadRtf(benchmark::State& state) {
    ensureApplication();
    QTextDocument source;
    fillDocument(source, static_cast<int>(state.range(0)));
    const std::string rtf = writeRtf(source);
    for (auto _ : state) {
        // A new document for each pass keeps earlier text out; creating and destroying it is part
        // of the measured time.
        QTextDocument document;
        loadRichTextOrPlain(document, rtf);
        benchmark::DoNotOptimize(document.blockCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(rtf.size()) * state.iterations());
}
BENCHMARK(BM_ReadRtf)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond);

} // namespace
