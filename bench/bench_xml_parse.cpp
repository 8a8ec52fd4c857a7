// libxml2's parse of a listing body alone, the yardstick for what the window's
// listing handler costs on top of it.
//
//   bench_xml_parse <file> <runs>
//
// Prints one line of key=value fields per run: the time xmlReadMemory took.
#include "ProcessStats.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_xml_parse <file> <runs>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    const std::string body = content.str();
    if (!in || body.empty() || body.size() > static_cast<std::size_t>(INT_MAX)) {
        std::fprintf(stderr, "bench_xml_parse: cannot read %s\n", argv[1]);
        return 2;
    }
    xmlInitParser();
    const int runs = std::atoi(argv[2]);
    for (int i = 0; i < runs; ++i) {
        const bench::Clock::time_point started = bench::Clock::now();
        xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, XML_PARSE_NONET);
        const bench::Clock::time_point ended = bench::Clock::now();
        bench::TReport report;
        report.add("ok", doc != nullptr ? 1L : 0L);
        report.add("seconds", bench::secondsBetween(started, ended));
        report.add("bytes", static_cast<long>(body.size()));
        report.print();
        xmlFreeDoc(doc);
    }
    xmlCleanupParser();
    return 0;
}
