/*
 * Finds the settings file beside the running executable and turns its text values into a filled
 * TAppConfig. readAppConfig starts from the defaults in the struct and overwrites a number only
 * when the written value passes its range check. A bad value never stops the reading: it becomes a
 * message in settingsProblems or, for Signature, the raw text in unknownSignature. The signature
 * version has to be settled before LinkExpiry is read, because it decides the longest expiry
 * accepted.
 */
#include "config/AppConfig.h"

#include "config/IniFile.h"

#include <cstdlib>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

std::string executableDirectory() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return {};
        const auto size = static_cast<std::size_t>(length);
        // readlink adds no terminating zero and cuts a long path silently, so only a length below
        // the buffer's size proves the path is complete. A path of exactly 256 bytes therefore
        // takes a second round with 512.
        if (size < buffer.size()) {
            const std::string path(buffer.data(), size);
            const std::size_t slash = path.rfind('/');
            if (slash == std::string::npos)
                return {};
            // For an executable directly in the root, cutting at the slash would leave an empty
            // string, which callers take as failure, so "/" is returned instead.
            return slash == 0 ? std::string("/") : path.substr(0, slash);
        }
        // The link may have been cut short: try again with room to spare.
        buffer.resize(buffer.size() * 2);
    }
}

std::string configPath() {
    const std::string directory = executableDirectory();
    if (directory.empty())
        return {};
    // The root directory is dropped before joining, giving "/s3app.ini" rather than "//s3app.ini".
    return (directory == "/" ? std::string() : directory) + "/s3app.ini";
}

std::string settingsFileToEdit(const std::string& readPath) {
    const char* source = std::getenv(SettingsSourceVariable);
    return source != nullptr && *source != '\0' ? std::string(source) : readPath;
}

namespace {

// Reads the whole number written for name into out when it is one from low to
// high. Otherwise out keeps its default and false is returned with the value as
// written in bad; an absent or empty value keeps the default and is no fault.
bool readWholeNumber(const TIniFile& ini, const char* name, int low, int high, int& out, std::string& bad) {
    const std::string text = ini.readString("SERVICE", name, "");
    if (text.empty())
        return true;
    // Nine digits at most: any in range has fewer, and none can overflow.
    bool whole = text.size() <= 9;
    long value = 0;
    // The loop stops at the first byte that is no digit, signs and inner spaces included, and the
    // value spoiled by that byte is then ignored. Leading zeros pass within the nine bytes: "0064"
    // reads as 64.
    for (std::size_t i = 0; whole && i < text.size(); ++i) {
        whole = text[i] >= '0' && text[i] <= '9';
        value = value * 10 + (text[i] - '0');
    }
    // This is the only place that writes out, so after a failure the caller still finds the
    // default in it and can name it in the message.
    if (whole && value >= low && value <= high) {
        out = static_cast<int>(value);
        return true;
    }
    bad = text;
    return false;
}

// out is passed to the message after the failed read, when it still holds the default now in
// effect. readCount differs only in the wording of its message.
void readMiB(const TIniFile& ini, const char* name, int low, int high, int& out, std::vector<std::string>& problems) {
    std::string bad;
    if (!readWholeNumber(ini, name, low, high, out, bad))
        problems.push_back(badMiBSettingMessage(name, bad, low, high, out));
}

void readCount(const TIniFile& ini, const char* name, int low, int high, int& out, std::vector<std::string>& problems) {
    std::string bad;
    if (!readWholeNumber(ini, name, low, high, out, bad))
        problems.push_back(badCountSettingMessage(name, bad, low, high, out));
}

} // namespace

TAppConfig readAppConfig(const std::string& iniPath) {
    const TIniFile ini = TIniFile::fromFile(iniPath);
    TAppConfig config;
    config.publicKey = ini.readString("KEYS", "PublicKey", "");
    config.privateKey = ini.readString("KEYS", "PrivateKey", "");
    config.endpoint = ini.readString("SERVICE", "Endpoint", "");
    if (config.endpoint.empty())
        config.endpoint = DefaultEndpoint;
    const std::string signature = ini.readString("SERVICE", "Signature", "");
    // The comparison is with the exact text, so "04" counts as unknown. "2" needs no branch since
    // the struct already starts at 2, and an unknown value leaves it there too, as
    // unknownSignatureMessage tells the user.
    if (signature == "4")
        config.signatureVersion = 4;
    else if (!signature.empty() && signature != "2")
        config.unknownSignature = signature;
    config.region = ini.readString("SERVICE", "Region", "");
    if (config.region.empty())
        config.region = DefaultRegion;
    // The low bound of 0 makes a threshold of 0 a valid setting, unlike the part size, which
    // starts at 5.
    readMiB(ini, "MultipartThreshold", 0, TAppConfig::MaxMultipartThresholdMiB, config.multipartThresholdMiB,
            config.settingsProblems);
    readMiB(ini, "PartSize", TAppConfig::MinPartSizeMiB, TAppConfig::MaxPartSizeMiB, config.partSizeMiB,
            config.settingsProblems);
    readCount(ini, "Connections", TAppConfig::MinConnections, TAppConfig::MaxConnections, config.connections,
              config.settingsProblems);
    // The same LinkExpiry can be valid under one version and not the other: 200 is taken with
    // version 2, but with version 4 it exceeds 168, so 24 hours stay in force and a message is
    // added.
    const int linkHigh =
        config.signatureVersion == 4 ? TAppConfig::MaxLinkExpiryHoursV4 : TAppConfig::MaxLinkExpiryHoursV2;
    if (std::string bad;
        !readWholeNumber(ini, "LinkExpiry", TAppConfig::MinLinkExpiryHours, linkHigh, config.linkExpiryHours, bad))
        config.settingsProblems.push_back(badLinkExpiryMessage(bad, TAppConfig::MinLinkExpiryHours, linkHigh,
                                                               config.linkExpiryHours, config.signatureVersion == 4));
    const std::string useSsl = ini.readString("SERVICE", "UseSSL", "");
    // As with Signature, only the exact texts count: "true" or "yes" leaves useSSL false and adds
    // a message.
    if (useSsl == "1")
        config.useSSL = true;
    else if (!useSsl.empty() && useSsl != "0")
        config.settingsProblems.push_back(unknownUseSslMessage(useSsl));
    return config;
}

std::string badMiBSettingMessage(const std::string& name, const std::string& value, int low, int high, int defaultMiB) {
    return "The setting " + name + "=" + value +
           " in the [SERVICE] section of s3app.ini is not a whole number of MiB from " + std::to_string(low) + " to " +
           std::to_string(high) + ". " + std::to_string(defaultMiB) + " MiB are used until it is corrected.";
}

std::string badCountSettingMessage(const std::string& name, const std::string& value, int low, int high,
                                   int defaultCount) {
    return "The setting " + name + "=" + value + " in the [SERVICE] section of s3app.ini is not a whole number from " +
           std::to_string(low) + " to " + std::to_string(high) + ". " + std::to_string(defaultCount) +
           " is used until it is corrected.";
}

// v4 only adds the reason for the limit to the text; the caller must pass the high that belongs to
// that version.
std::string badLinkExpiryMessage(const std::string& value, int low, int high, int defaultHours, bool v4) {
    return "The setting LinkExpiry=" + value +
           " in the [SERVICE] section of s3app.ini is not a whole number of hours from " + std::to_string(low) +
           " to " + std::to_string(high) + (v4 ? " (Signature Version 4 links last at most 7 days)" : "") + ". " +
           std::to_string(defaultHours) + " hours are used until it is corrected.";
}

std::string unknownSignatureMessage(const std::string& value) {
    return "The setting Signature=" + value +
           " in the [SERVICE] section of s3app.ini is not known: it must be 2 or 4. Requests are signed with "
           "Signature Version 2 until it is corrected.";
}

std::string unknownUseSslMessage(const std::string& value) {
    return "The setting UseSSL=" + value +
           " in the [SERVICE] section of s3app.ini is not known: it must be 0 or 1. Use SSL starts unticked until it "
           "is corrected.";
}

bool keyIsMissing(const std::string& publicKey) {
    // The match is exact and case-sensitive, so the placeholder in other letter case counts as a
    // key that is set.
    return publicKey.empty() || publicKey == "YOUR KEY HERE";
}
