#pragma once

#include <string>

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
};

// The endpoint used when the file gives none (or an empty one).
inline constexpr const char* DefaultEndpoint = "s3.amazonaws.com";
// The region used when the file gives none (or an empty one).
inline constexpr const char* DefaultRegion = "us-east-1";

// The start-up message for a Signature value that is neither 2 nor 4.
std::string unknownSignatureMessage(const std::string& value);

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
