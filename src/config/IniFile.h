#pragma once

#include <map>
#include <string>
#include <utility>

// An INI file read by the Windows profile-file rules, held in memory.
//
// "[name]" opens a section (blanks inside the brackets are ignored); below it,
// "key=value" lines. Section and key names match without regard to ASCII case;
// blanks around keys and values are dropped and one pair of matching single or
// double quotes around a value is removed. Lines starting with ";" are comments,
// lines without "=" are ignored, and the first occurrence of a key in a section
// wins. Lines end at CR LF, LF or CR; a UTF-8 byte order mark at the start is
// skipped. Values are returned as the bytes found in the file.
class TIniFile {
public:
    // An empty file: every read gives its default.
    TIniFile() = default;

    static TIniFile fromBytes(const std::string& bytes);
    // A file that is missing or can't be read counts as empty.
    static TIniFile fromFile(const std::string& path);

    std::string readString(const std::string& section, const std::string& key, const std::string& defaultValue) const;

private:
    // Keyed by (lower-case section, lower-case key).
    std::map<std::pair<std::string, std::string>, std::string> m_values;
};
