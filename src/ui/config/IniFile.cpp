/*
 * Reads INI text into a map from section and key to value, and answers lookups from it. Section
 * and key names are lowered on the way in and again in readString, so lookups ignore ASCII case.
 * Malformed lines are skipped, and a file that cannot be read gives an empty set, so callers get
 * their defaults.
 */
#include "IniFile.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// Takes off one matching pair of quotes, after trimming, so blanks inside them survive; a lone
// quote stays.
std::string_view unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

} // namespace

IniFile IniFile::fromBytes(const std::string& bytes) {
    IniFile ini;
    std::string_view rest(bytes);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF")
        rest.remove_prefix(3);

    std::string section;
    bool inSection = false;
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, end);
        if (end == std::string_view::npos) {
            rest = {};
        } else {
            // CR LF is stepped over as one line end; a lone CR or LF also ends a line.
            const std::size_t next =
                (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') ? end + 2 : end + 1;
            rest.remove_prefix(next);
        }

        line = trimmed(line);
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            // Text after the bracket is ignored: "[ Main ] x" opens "main". Without a closing
            // bracket the line is dropped and the section before stays open.
            const std::size_t close = line.find(']');
            if (close != std::string_view::npos) {
                section = lowerAscii(trimmed(line.substr(1, close - 1)));
                inSection = true;
            }
            continue;
        }
        // The first equals sign splits the line, so "a=b=c" gives key "a" and value "b=c". Keys
        // before any section are dropped.
        const std::size_t equals = line.find('=');
        if (!inSection || equals == std::string_view::npos)
            continue;
        const std::string_view key = trimmed(line.substr(0, equals));
        if (key.empty())
            continue;
        const std::string_view value = unquoted(trimmed(line.substr(equals + 1)));
        // try_emplace keeps the first value when a key is repeated in its section.
        ini.m_values.try_emplace({section, lowerAscii(key)}, value);
    }
    return ini;
}

IniFile IniFile::fromFile(const std::string& path) {
    std::error_code error;
    if (path.empty() || !std::filesystem::is_regular_file(path, error))
        return {};
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return {};
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad())
            return {};
        return fromBytes(bytes);
    } catch (const std::ios_base::failure&) {
        // A read error: treated like a missing file, the settings take their defaults.
        return {};
    }
}

// The default is for absent keys only: "key=" gives an empty string.
std::string IniFile::readString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const {
    const auto found = m_values.find({lowerAscii(section), lowerAscii(key)});
    return found == m_values.end() ? defaultValue : found->second;
}
