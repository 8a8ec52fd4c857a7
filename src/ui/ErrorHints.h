#pragma once

#include <string>
#include <vector>

// What the window knew when the request went out, as far as a hint needs it.
struct TErrorHintContext {
    // "Use SSL" was ticked.
    bool useSSL = false;
    // "Use prefix to ensure unique name" was ticked and the access key id holds
    // upper-case letters, which no bucket name may.
    bool upperCaseKeyPrefix = false;
    // The endpoint's port is the one HTTPS is served on (443).
    bool httpsPort = false;
    // The endpoint's port is the one plain HTTP is served on (80, given or by default).
    bool plainHttpPort = true;
    // Requests are signed with Signature Version 4 already.
    bool signatureV4 = false;
};

// One line that says what to do about the failure the error lines tell of (the
// service's error code in the body, or the reason a request got no answer);
// empty when none of the errors people meet first fits. A multipart upload whose
// abort failed adds how to remove what it left on the server.
std::string errorHint(const std::vector<std::string>& errorLines, const TErrorHintContext& context);
