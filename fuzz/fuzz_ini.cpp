// The INI reader: any bytes read as a file; every value it gives back is bytes
// of that file, and a key it holds is found again in any letter case.
#include "FuzzCheck.h"
#include "config/IniFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string swapCase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Section and key names as a reader of the file would guess them: the text
// inside brackets, the text before a "=".
void namesIn(const std::string& bytes, std::vector<std::string>& sections, std::vector<std::string>& keys) {
    std::size_t start = 0;
    while (start <= bytes.size() && sections.size() + keys.size() < 64) {
        std::size_t end = bytes.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string line = bytes.substr(start, end - start);
        const std::size_t open = line.find('[');
        const std::size_t close = line.find(']');
        if (open != std::string::npos && close != std::string::npos && open < close)
            sections.push_back(line.substr(open + 1, close - open - 1));
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos)
            keys.push_back(line.substr(0, equals));
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const TIniFile ini = TIniFile::fromBytes(bytes);
    const std::string absent = "\x01no such value\x02";

    std::vector<std::string> sections{"KEYS", "SERVICE", ""};
    std::vector<std::string> keys{"PublicKey", "PrivateKey", "Endpoint", ""};
    namesIn(bytes, sections, keys);
    for (const std::string& section : sections) {
        for (const std::string& key : keys) {
            const std::string value = ini.readString(section, key, absent);
            if (value == absent)
                continue;
            FUZZ_CHECK(value.empty() || bytes.find(value) != std::string::npos);
            FUZZ_CHECK(ini.readString(swapCase(section), swapCase(key), absent) == value);
        }
    }
    return 0;
}
