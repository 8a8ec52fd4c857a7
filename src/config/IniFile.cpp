/*
 * Parses INI text in one pass into a map from section and key to value. fromFile loads the whole
 * file and leaves the parsing to fromBytes, which walks views over the bytes and copies only what
 * it stores. Names are lower-cased both when stored and in readString, and lookups match only
 * while the two sides do the same.
 */
#include "config/IniFile.h"

#include "base/ByteText.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

namespace {

std::string_view trimmedSpace(std::string_view text) {
    return trimmed(text, isAsciiSpace);
}

std::string_view unquoted(std::string_view value) {
    // A lone quote is both front and back of its value; without the size check, size() - 2 would
    // wrap around. Since trimming comes first, blanks inside the quotes survive.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

} // namespace

TIniFile TIniFile::fromBytes(const std::string& bytes) {
    TIniFile ini;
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
            // In "a=1\r\nb=2" end is 3 and next is 5, past both bytes of the pair.
            const std::size_t next =
                (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') ? end + 2 : end + 1;
            rest.remove_prefix(next);
        }

        line = trimmedSpace(line);
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close != std::string_view::npos) {
                // For "[ KEYS ]" close is 7, so the six characters between the brackets are
                // trimmed and stored as "keys". Without a "]" the previous section stays open.
                section = lowerAscii(trimmedSpace(line.substr(1, close - 1)));
                inSection = true;
            }
            continue;
        }
        const std::size_t equals = line.find('=');
        // Keys above the first section header are dropped. The flag is separate from the name
        // because "[]" opens a section whose name is empty.
        if (!inSection || equals == std::string_view::npos)
            continue;
        const std::string_view key = trimmedSpace(line.substr(0, equals));
        if (key.empty())
            continue;
        // Only the first "=" splits the line, so "k=ab==" keeps the value "ab==".
        const std::string_view value = unquoted(trimmedSpace(line.substr(equals + 1)));
        // try_emplace leaves an existing entry untouched, which makes the first occurrence win
        // even when a section is opened again further down.
        ini.m_values.try_emplace({section, lowerAscii(key)}, value);
    }
    return ini;
}

TIniFile TIniFile::fromFile(const std::string& path) {
    std::error_code error;
    // The error_code overload reports a failed lookup as false instead of throwing.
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

std::string TIniFile::readString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
    const auto found = m_values.find({lowerAscii(section), lowerAscii(key)});
    // A key that is present with an empty value returns that empty value, not defaultValue.
    return found == m_values.end() ? defaultValue : found->second;
}
