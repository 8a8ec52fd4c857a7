/*
 * Cuts a URL into scheme flag, host, port and target by searching for delimiters, and copies the
 * pieces without decoding them. The port text is checked last, by parsePort. The parts are filled
 * along the way, so after a false return they may be half overwritten and must not be used.
 */
#include "http/HttpUrl.h"

#include "base/ByteText.h"

namespace {

bool parsePort(const std::string& text, std::uint16_t& port) {
    // Five digits keep the value at 99999 or below, so it can't overflow before the range check;
    // "00080" passes as 80.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace

bool splitHttpUrl(const std::string& url, THttpUrl& parts) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return false;
    const std::string scheme = lowerAscii(std::string_view(url).substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https")
        return false;
    parts.tls = scheme == "https";

    const std::size_t authorityStart = schemeEnd + 3;
    const std::size_t slash = url.find('/', authorityStart);
    const std::string authority =
        url.substr(authorityStart, slash == std::string::npos ? std::string::npos : slash - authorityStart);
    parts.target = slash == std::string::npos ? std::string("/") : url.substr(slash);

    // Stays in force without a port, as parsePort writes only on success.
    parts.port = parts.tls ? 443 : 80;
    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        parts.host = authority.substr(0, close + 1);
        // "[::1]:8080" gives host "[::1]", hostName "::1" and rest ":8080".
        parts.hostName = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return false;
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        // More than one colon without brackets: a bare IPv6 address, no port.
        if (colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos) {
            parts.host = authority.substr(0, colon);
            // Kept apart from the text so that "host:" is refused for its empty port, while "host"
            // takes the default.
            hasPort = true;
            portText = authority.substr(colon + 1);
        } else {
            parts.host = authority;
        }
        parts.hostName = parts.host;
    }
    if (parts.hostName.empty())
        return false;
    return !hasPort || parsePort(portText, parts.port);
}
