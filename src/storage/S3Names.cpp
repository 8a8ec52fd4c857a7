#include "storage/S3Names.h"

#include "base/ByteText.h"

std::string trimName(const std::string& text) {
    return std::string(trimmed(text, isControlOrSpace));
}

bool isUrlEscaped(unsigned char byte) {
    if (byte <= 0x20 || byte >= 0x7B)
        return true; // controls, blank, { | } ~ DEL and every high-bit byte
    if (byte >= 0x5B && byte <= 0x60)
        return true; // [ \ ] ^ _ `
    switch (byte) {
    case '"':
    case '%':
    case '<':
    case '>':
    case '#':
    case '&':
    case '+':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
        return true;
    default:
        return false;
    }
}

std::string PercentEscape(const std::string& bytes) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUrlEscaped(byte)) {
            out.push_back('%');
            // The high four bits give the first digit and the low four the second: "/" is 0x2F and
            // becomes "%2F".
            out.push_back(Hex[byte >> 4]);
            out.push_back(Hex[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string removeEvery(const std::string& text, const std::string& prefix) {
    // An empty prefix would be found at the same place each time, and the loop below would never
    // end.
    if (prefix.empty())
        return text;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(prefix, from);
        if (at == std::string::npos)
            break;
        out.append(text, from, at - from);
        // The search goes on behind the match in the original text: taking "ab" out of "aabb"
        // leaves "ab", which is not looked at again.
        from = at + prefix.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string headerBreakingCharacter(const std::string& name) {
    for (const char c : name) {
        switch (c) {
        case '\r':
            return "a carriage return (CR)";
        case '\n':
            return "a line feed (LF)";
        case '\0':
            return "a zero byte (NUL)";
        default:
            break;
        }
    }
    return {};
}

std::string keyPath(const std::string& key) {
    std::string path;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = key.find('/', start);
        path += PercentEscape(key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            return path;
        path.push_back('/');
        start = slash + 1;
    }
}
