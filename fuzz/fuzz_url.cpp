// The URL splitter: whatever it accepts comes back as parts that rebuild the URL.
#include "FuzzCheck.h"
#include "http/HttpUrl.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void checkSplit(const std::string& url) {
    THttpUrl parts;
    if (!splitHttpUrl(url, parts))
        return;
    const std::size_t schemeEnd = url.find("://");
    FUZZ_CHECK(schemeEnd != std::string::npos);
    const std::string scheme = lower(url.substr(0, schemeEnd));
    FUZZ_CHECK(scheme == (parts.tls ? "https" : "http"));
    FUZZ_CHECK(parts.port != 0);
    FUZZ_CHECK(!parts.host.empty() && !parts.hostName.empty());
    FUZZ_CHECK(parts.host.find('/') == std::string::npos);
    FUZZ_CHECK(parts.hostName.find('/') == std::string::npos);
    FUZZ_CHECK(!parts.target.empty() && parts.target.front() == '/');

    // The target is the URL from the first "/" after "://" on, byte for byte.
    const std::size_t slash = url.find('/', schemeEnd + 3);
    if (slash == std::string::npos)
        FUZZ_CHECK(parts.target == "/");
    else
        FUZZ_CHECK(parts.target == url.substr(slash));

    // The authority is host, then ":" and the port when one was written.
    const std::string authority =
        url.substr(schemeEnd + 3, slash == std::string::npos ? std::string::npos : slash - schemeEnd - 3);
    FUZZ_CHECK(authority.rfind(parts.host, 0) == 0);
    const std::string rest = authority.substr(parts.host.size());
    if (rest.empty()) {
        FUZZ_CHECK(parts.port == (parts.tls ? 443 : 80));
    } else {
        FUZZ_CHECK(rest.front() == ':');
        const std::string portText = rest.substr(1);
        FUZZ_CHECK(!portText.empty() && portText.size() <= 5);
        for (char c : portText)
            FUZZ_CHECK(c >= '0' && c <= '9');
        FUZZ_CHECK(std::stoul(portText) == parts.port);
    }
    if (parts.host.front() == '[')
        FUZZ_CHECK(parts.host == "[" + parts.hostName + "]");
    else
        FUZZ_CHECK(parts.host == parts.hostName);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkSplit(input);
    // As the storage client builds it: scheme, endpoint, resource.
    checkSplit("http://" + input + "/bucket/key");
    checkSplit("https://" + input);
    return 0;
}
