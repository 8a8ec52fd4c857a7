#pragma once

#include <string>

// The program's settings, read once at start from s3app.ini beside the executable.
struct TAppConfig {
    std::string publicKey;  // KEYS / PublicKey, empty when absent
    std::string privateKey; // KEYS / PrivateKey, empty when absent
    std::string endpoint;   // SERVICE / Endpoint: host, host:port or [ipv6]:port; DefaultEndpoint when absent or empty
};

// The endpoint used when the file gives none (or an empty one).
inline constexpr const char* DefaultEndpoint = "s3.amazonaws.com";

// The directory of the running executable (from its own path, never the working
// directory), without a trailing "/"; empty when it can't be found.
std::string executableDirectory();

// executableDirectory() + "/s3app.ini"; empty when the directory can't be found,
// which reads as a missing file.
std::string configPath();

// Reads the settings from the INI file at iniPath; a missing file gives the defaults.
TAppConfig readAppConfig(const std::string& iniPath);

// Whether publicKey counts as not set: empty, or exactly "YOUR KEY HERE".
bool keyIsMissing(const std::string& publicKey);
