/*
 * Checks an endpoint typed as text before it is used, and makes one printable for messages.
 * endpointProblem runs from general to specific: bytes forbidden anywhere come first, then a
 * leading bracket selects the IPv6 form, and otherwise the text is split at its single colon. Both
 * forms leave the port to portProblem, and the first problem found is the one returned.
 */
#include "storage/Endpoint.h"

#include <arpa/inet.h>
#include <cstdio>

namespace {

bool isHostByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

std::string portProblem(const std::string& port) {
    if (port.empty())
        return "the port after \":\" is missing";
    // At most five digits reach stol, so it can neither throw nor overflow; leading zeros pass,
    // and "00080" counts as 80.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return "the port must be a number from 1 to 65535";
    const long value = std::stol(port);
    if (value < 1 || value > 65535)
        return "the port must be a number from 1 to 65535";
    return {};
}

} // namespace

std::string printableEndpoint(const std::string& endpoint) {
    std::string text;
    for (const char c : endpoint) {
        // Where char is signed, a byte from 0x80 up would be negative and be taken for a control
        // character without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        } else {
            text.push_back(c);
        }
    }
    return text;
}

std::string endpointProblem(const std::string& endpoint) {
    if (endpoint.empty())
        return "it is empty";
    if (endpoint.find("://") != std::string::npos)
        return "it must not name a scheme; \"Use SSL\" chooses http or https";
    for (const char c : endpoint) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F)
            return "it contains a blank or a control character";
    }
    for (const char c : {'/', '?', '#', '@', '\\'}) {
        if (endpoint.find(c) != std::string::npos)
            return std::string("it must be a host with an optional port, without \"") + c + "\"";
    }

    if (endpoint.front() == '[') {
        const std::size_t close = endpoint.find(']');
        if (close == std::string::npos)
            return "the \"]\" that ends the IPv6 address is missing";
        const std::string address = endpoint.substr(1, close - 1);
        unsigned char bytes[16];
        // "[::1]:9000" gives the address "::1" here and leaves ":9000" as the rest. Control bytes
        // were refused above, so no NUL can cut the text short for inet_pton.
        if (inet_pton(AF_INET6, address.c_str(), bytes) != 1)
            return "\"" + address + "\" is not an IPv6 address";
        const std::string rest = endpoint.substr(close + 1);
        if (rest.empty())
            return {};
        if (rest.front() != ':')
            return "only \":\" and a port may follow the IPv6 address";
        return portProblem(rest.substr(1));
    }

    const std::size_t colon = endpoint.find(':');
    const std::string host = endpoint.substr(0, colon);
    // Without this test "::1" would be split at its first colon and reported as a missing host.
    if (colon != std::string::npos && endpoint.find(':', colon + 1) != std::string::npos)
        return "an IPv6 address must be written in brackets, as [address]:port";
    if (host.empty())
        return "the host before \":\" is missing";
    for (const char c : host) {
        if (!isHostByte(c))
            return std::string("the host name contains \"") + c + "\"";
    }
    // No colon means no port, which is allowed; "host:" has a colon and an empty port, which is
    // not.
    return colon == std::string::npos ? std::string() : portProblem(endpoint.substr(colon + 1));
}
