#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What a Multi-Object Delete (POST /bucket?delete) is made of, apart from its
// request: the document that names the keys and S3's answer to it.

// S3 takes at most this many keys in one request.
inline constexpr std::size_t MaxDeleteBatch = 1000;

// A key the store did not delete, and why: its <Code> and <Message>.
struct TDeleteFailure {
    std::string key;
    std::string code;
    std::string message;
};

// Whether key can travel in the request's XML at all: XML 1.0 has no way to
// write the control bytes other than tab, LF and CR, not even as a reference.
// Such a key has to go in a DELETE of its own.
bool xmlCanCarry(std::string_view key);

// The <Delete> document in quiet mode (the answer then names only the keys that
// failed), one <Object><Key> per key in the given order. Each key is written
// byte for byte but for "&", "<" and ">" as entities and CR as "&#13;", which
// a parser would otherwise read as LF. Every key must pass xmlCanCarry.
std::string deleteRequestBody(const std::vector<std::string>& keys);

// What the answer to a Multi-Object Delete says.
struct TDeleteAnswer {
    enum class TKind {
        Result,    // a <DeleteResult>: failures lists each <Error> in it
        Error,     // an <Error> document: the request as a whole failed although it was answered 2xx
        Unreadable // anything else; problem says what it is
    };
    TKind kind = TKind::Unreadable;
    // Each <Error> of the result in document order: its Key exactly as sent
    // back, Code and Message with the blanks around them trimmed.
    std::vector<TDeleteFailure> failures;
    std::string problem;
};
// Reads the answer with the listing's XML document, in S3's namespace or none.
TDeleteAnswer parseDeleteResult(std::string_view body);
