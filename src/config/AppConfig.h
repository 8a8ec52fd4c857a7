#pragma once

#include <string>
#include <vector>

// The program's settings, read once at start from s3app.ini beside the executable.
struct TAppConfig {
    std::string publicKey;  // KEYS / PublicKey, empty when absent
    std::string privateKey; // KEYS / PrivateKey, empty when absent
    std::string endpoint;   // SERVICE / Endpoint: host, host:port or [ipv6]:port; DefaultEndpoint when absent or empty
    // SERVICE / Signature: 2 or 4; 2 when absent, empty or not known.
    int signatureVersion = 2;
    // The Signature value as written when it is neither 2 nor 4 (the program then
    // signs with version 2 and says so at start); empty otherwise.
    std::string unknownSignature;
    // SERVICE / Region: the region a version 4 signature names.
    std::string region;
    // SERVICE / MultipartThreshold: files larger than this many MiB go as multipart uploads.
    int multipartThresholdMiB = DefaultMultipartThresholdMiB;
    // SERVICE / PartSize: the MiB of each part of a multipart upload.
    int partSizeMiB = DefaultPartSizeMiB;
    // SERVICE / Connections: at most this many requests of one file transfer at once.
    int connections = DefaultConnections;
    // SERVICE / LinkExpiry: the hours a copied share link works.
    int linkExpiryHours = DefaultLinkExpiryHours;
    // SERVICE / UseSSL: "1" ticks Use SSL at start; "0", empty or absent leaves it unticked.
    bool useSSL = false;
    // The start-up messages for settings whose values are kept at their defaults
    // since they are out of range, no whole numbers or not known; empty when there are none.
    std::vector<std::string> settingsProblems;

    static constexpr int DefaultMultipartThresholdMiB = 64;
    static constexpr int DefaultPartSizeMiB = 16;
    // The ranges the two accept: a part between S3's 5 MiB and 5 GiB, and a
    // threshold no larger than what one PUT may carry.
    static constexpr int MaxMultipartThresholdMiB = 5120;
    static constexpr int MinPartSizeMiB = 5;
    static constexpr int MaxPartSizeMiB = 5120;
    // 1 sends one request at a time; the top bounds the sockets one transfer holds.
    static constexpr int DefaultConnections = 8;
    static constexpr int MinConnections = 1;
    static constexpr int MaxConnections = 32;
    // Signature Version 4 links last at most 7 days; Version 2 ones, whose
    // expiry is a moment rather than a span, are held to a year.
    static constexpr int DefaultLinkExpiryHours = 24;
    static constexpr int MinLinkExpiryHours = 1;
    static constexpr int MaxLinkExpiryHoursV4 = 168;
    static constexpr int MaxLinkExpiryHoursV2 = 8760;
};

// The endpoint used when the file gives none (or an empty one).
inline constexpr const char* DefaultEndpoint = "s3.amazonaws.com";
// The region used when the file gives none (or an empty one).
inline constexpr const char* DefaultRegion = "us-east-1";

// The start-up message for a MiB setting (name=value as written) that keeps its
// default since value is no whole number from low to high.
std::string badMiBSettingMessage(const std::string& name, const std::string& value, int low, int high, int defaultMiB);

// The start-up message for a count setting (name=value as written) that keeps its
// default since value is no whole number from low to high.
std::string badCountSettingMessage(const std::string& name, const std::string& value, int low, int high,
                                   int defaultCount);

// The start-up message for a LinkExpiry value as written that keeps the default
// since it is no whole number of hours from low to high; v4 says why the top is lower.
std::string badLinkExpiryMessage(const std::string& value, int low, int high, int defaultHours, bool v4);

// The start-up message for a Signature value that is neither 2 nor 4.
std::string unknownSignatureMessage(const std::string& value);

// The start-up message for a UseSSL value that is neither 0 nor 1.
std::string unknownUseSslMessage(const std::string& value);

// The directory of the running executable (from its own path, never the working
// directory), without a trailing "/"; empty when it can't be found.
std::string executableDirectory();

// executableDirectory() + "/s3app.ini"; empty when the directory can't be found,
// which reads as a missing file.
std::string configPath();

// The environment variable that names the s3app.ini the user edits when the one
// the program reads is a copy of it: ./run.sh sets it to the one in the project
// folder, which it copies beside the executable at every start.
inline constexpr const char* SettingsSourceVariable = "S3APP_SETTINGS_SOURCE";

// The s3app.ini to tell the user to edit: what SettingsSourceVariable names when it
// is set and not empty, else readPath, the file read.
std::string settingsFileToEdit(const std::string& readPath);

// Reads the settings from the INI file at iniPath; a missing file gives the defaults.
TAppConfig readAppConfig(const std::string& iniPath);

// Whether publicKey counts as not set: empty, or exactly "YOUR KEY HERE".
bool keyIsMissing(const std::string& publicKey);
