// Multi-Object Delete: the document that names the keys, the answer that names
// the failures, what the request sends and signs, and the way back to one DELETE
// a key for a store that has no Multi-Object Delete.
#include "FixedRequest.h"
#include "MultipartServer.h"
#include "RequestCheck.h"
#include "support/ScopedTimeZone.h"
#include "listing/XmlDocument.h"
#include "storage/MultiDelete.h"
#include "storage/uS3Storage.h"
#include "support/RawRequest.h"
#include "support/ScriptedServer.h"
#include "support/TlsFiles.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Compared byte for byte, so a changed declaration, namespace or blank fails the tests that use
// it. Quiet asks the store to name only the failures in its answer, which is why the successful
// answers below list no deleted keys.
constexpr const char* BodyStart = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                  "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>";

// The keys a <Delete> document names, read back with libxml2 as a store would.
std::vector<std::string> keysReadBack(const std::string& body) {
    const TXmlDocument doc = TXmlDocument::parse(body);
    std::vector<std::string> keys;
    // A body that does not parse comes back as one odd "key" holding the parser's message, so the
    // comparison in the test fails and prints the reason.
    if (!doc.isValid())
        return {"not XML: " + doc.error()};
    // Walks the direct children of the root and skips whatever is not an <Object> element, such as
    // <Quiet>. Names are compared without their namespace.
    for (xmlNodePtr object = doc.root()->children; object != nullptr; object = object->next) {
        if (object->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(object->name), "Object") != 0)
            continue;
        // Takes the first child of <Object> for the <Key>. That holds because the document is
        // written without blanks between the tags; with indentation the first child would be a
        // text node.
        xmlChar* text = xmlNodeGetContent(object->children);
        keys.emplace_back(reinterpret_cast<const char*>(text));
        // libxml2 hands out a copy that the caller owns. The vector has its own std::string by
        // now, so the copy can go.
        xmlFree(text);
    }
    return keys;
}

// ---- The document ------------------------------------------------------------

struct BodyCase {
    // Becomes part of the test's name through the generator at the instantiation, so it has to be
    // unique in the table and made of letters, digits or underscores.
    const char* name;
    // The raw key, as a caller passes it: neither escaped nor URL-encoded.
    std::string key;
    std::string written; // between <Key> and </Key>
};

// GoogleTest finds this overload by the argument's type and prints the case by its name; without
// it a failure would show the struct as raw bytes.
void PrintTo(const BodyCase& c, std::ostream* os) {
    *os << c.name;
}

// Element text needs fewer escapes than an attribute: quotes stay, while "&", "<" and ">" are
// replaced. Text that already looks like an entity is escaped again, so "&amp;" is written
// "&amp;amp;" and reads back as the five characters given. The ">" matters for "]]>", which XML
// forbids in plain text.
const BodyCase BodyCases[] = {
    {"Plain", "photos/2024/a.jpg", "photos/2024/a.jpg"},
    {"MarkupCharacters", "a&b<c>d", "a&amp;b&lt;c&gt;d"},
    {"EntityLookalikeIsEscapedAgain", "&amp;", "&amp;amp;"},
    {"QuotesStayAsTheyAre", "it's \"x\"", "it's \"x\""},
    {"BlanksAroundAreKept", "  spaced  ", "  spaced  "},
    {"TabAndLineFeedTravelAsBytes", "a\tb\nc", "a\tb\nc"},
    // A parser reads a bare CR as LF: only a reference brings it back as CR.
    {"CarriageReturnAsReference", "a\rb\r\nc", "a&#13;b&#13;\nc"},
    {"Utf8BytesUnchanged", "K\xC3\xB6ln/\xE2\x82\xAC", "K\xC3\xB6ln/\xE2\x82\xAC"},
    {"CdataEndIsJustText", "]]>", "]]&gt;"},
};

class DeleteBody : public ::testing::TestWithParam<BodyCase> {};

// Two checks, because either alone would miss something: a quote written as &quot; would read back
// correctly but differ from the expected bytes, and a wrong expectation in the table would be
// caught by the reading back.
TEST_P(DeleteBody, WritesEachKeySoThatItReadsBackExactly) {
    const BodyCase& c = GetParam();
    const std::string body = deleteRequestBody({c.key});
    EXPECT_EQ(body, std::string(BodyStart) + "<Object><Key>" + c.written + "</Key></Object></Delete>");
    EXPECT_EQ(keysReadBack(body), std::vector<std::string>{c.key});
}

INSTANTIATE_TEST_SUITE_P(Keys, DeleteBody, ::testing::ValuesIn(BodyCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DeleteBodyOrder, NamesEveryKeyInTheGivenOrder) {
    // The repeated "b" and the empty key are deliberate: the document must neither sort, merge nor
    // drop what it is given.
    const std::vector<std::string> keys{"b", "a", "b", ""};
    EXPECT_EQ(keysReadBack(deleteRequestBody(keys)), keys);
    // An empty list still gives a well-formed document, with no <Object> between <Quiet> and the
    // closing tag.
    EXPECT_EQ(deleteRequestBody({}), std::string(BodyStart) + "</Delete>");
}

TEST(DeleteBodyOrder, OnlyControlBytesOtherThanTabLineFeedAndReturnAreBeyondXml) {
    for (int byte = 0; byte < 256; ++byte) {
        // The count-and-character form of append also adds a zero byte, so the key is two bytes
        // long for byte 0 as well.
        const std::string key = std::string("a").append(1, static_cast<char>(byte));
        // Of the 32 bytes below 0x20 just tab, line feed and carriage return pass, which leaves 29
        // refused. Bytes from 0x80 up pass even when they stand alone, so this is no check for
        // valid UTF-8.
        const bool carried = byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r';
        EXPECT_EQ(xmlCanCarry(key), carried) << byte;
    }
}

// ---- The answer --------------------------------------------------------------

struct AnswerCase {
    const char* name;
    std::string body;
    // Result is an answer that could be read, even if it lists failures; Error is a document whose
    // root is <Error>; Unreadable covers other roots, broken XML and an empty body.
    TDeleteAnswer::TKind kind;
    // In the order of the answer. A missing element leaves its field empty: an <Error> without
    // <Message> gives "c|InternalError|".
    std::vector<std::string> failures; // "key|code|message"
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

// Blanks are part of a key but not of a code: " a&amp;b " comes back as " a&b " while "
// AccessDenied " is trimmed. The elements inside <Error> may come in another order, blanks may
// stand before the document, and <Deleted> entries add nothing to the failures.
const AnswerCase AnswerCases[] = {
    {"QuietSuccessNamesNothing",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
     "</DeleteResult>",
     TDeleteAnswer::TKind::Result,
     {}},
    {"ErrorsInS3sNamespace",
     "<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Deleted><Key>ok</Key></Deleted>"
     "<Error><Key> a&amp;b </Key><Code> AccessDenied </Code><Message>Access Denied</Message></Error>"
     "<Error><Key>c</Key><Code>InternalError</Code></Error></DeleteResult>",
     TDeleteAnswer::TKind::Result,
     {" a&b |AccessDenied|Access Denied", "c|InternalError|"}},
    {"ErrorsWithoutNamespace",
     "  \n<DeleteResult><Error><Message>m</Message><Code>X</Code><Key>k</Key></Error></DeleteResult>",
     TDeleteAnswer::TKind::Result,
     {"k|X|m"}},
    // An <Error> of another namespace is no failure of this answer's.
    {"ForeignErrorIgnored",
     "<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><x:Error xmlns:x=\"urn:other\">"
     "<x:Key>k</x:Key></x:Error></DeleteResult>",
     TDeleteAnswer::TKind::Result,
     {}},
    {"ErrorDocument", "<Error><Code>InternalError</Code></Error>", TDeleteAnswer::TKind::Error, {}},
    {"OtherDocument", "<ListBucketResult/>", TDeleteAnswer::TKind::Unreadable, {}},
    {"NotXml", "<DeleteResult>", TDeleteAnswer::TKind::Unreadable, {}},
    {"Empty", "", TDeleteAnswer::TKind::Unreadable, {}},
};

class DeleteAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DeleteAnswer, ListsEachErrorWithItsKeyCodeAndMessage) {
    const AnswerCase& c = GetParam();
    const TDeleteAnswer answer = parseDeleteResult(c.body);
    EXPECT_EQ(answer.kind, c.kind) << answer.problem;
    // The problem text is filled in exactly when the answer is Unreadable. An <Error> document was
    // understood, so it has none.
    EXPECT_EQ(answer.problem.empty(), c.kind != TDeleteAnswer::TKind::Unreadable) << answer.problem;
    std::vector<std::string> failures;
    for (const TDeleteFailure& failure : answer.failures)
        failures.push_back(failure.key + "|" + failure.code + "|" + failure.message);
    EXPECT_EQ(failures, c.failures);
}

INSTANTIATE_TEST_SUITE_P(Answers, DeleteAnswer, ::testing::ValuesIn(AnswerCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- On the wire -------------------------------------------------------------

const std::string PartialResult =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
    "<Error><Key>b&amp;c</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>";

// Answers the requests, one a connection, with what respond makes of each (given its index).
std::unique_ptr<ScriptedServer> answering(std::function<std::string(const RawRequest&, std::size_t)> respond,
                                          ScriptedServer::Options options = {}) {
    // The handler is kept in a std::function, which must be copyable, and an atomic is not. The
    // shared pointer lets copies of the handler count together and keeps the counter alive after
    // this function returns.
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    return std::make_unique<ScriptedServer>(
        [respond = std::move(respond), count](ScriptedServer::Connection& connection) {
            const RawRequest request = parsedRequest(connection.readRequest());
            // The postfix increment gives the first request index 0. The fallback tests rely on
            // this: index 0 is the POST and the single DELETEs start at 1.
            connection.send(respond(request, (*count)++));
            // One request for a connection, so the server's count of accepted connections is also
            // the count of requests.
            connection.close();
        },
        std::move(options));
}

// The same text serves as the storage's endpoint and as the expected Host header.
std::string endpointOf(const ScriptedServer& server) {
    return "127.0.0.1:" + std::to_string(server.port());
}

// Shortens raw requests to "VERB target" in the order received, so a whole exchange can be
// compared as one list.
std::vector<std::string> requestTargetsOf(const std::vector<std::string>& raw) {
    std::vector<std::string> targets;
    for (const std::string& request : raw) {
        const RawRequest parsed = parsedRequest(request);
        targets.push_back(parsed.verb + " " + parsed.target);
    }
    return targets;
}

// The same "key|code|message" form as AnswerCase::failures, with the order kept.
std::vector<std::string> failureLines(const std::vector<TDeleteFailure>& failures) {
    std::vector<std::string> lines;
    for (const TDeleteFailure& failure : failures)
        lines.push_back(failure.key + "|" + failure.code + "|" + failure.message);
    return lines;
}

TEST(MultiDeleteWire, Version2SendsTheDocumentWithItsMd5AndSignsTheSubResource) {
    // Zone and clock are both pinned, since the request is compared with constants, the Date and
    // the signature over it included.
    const ScopedTimeZone zone(CentralEurope);
    auto server = ScriptedServer::fixedResponse(MultipartServer::answer(200, "OK", PartialResult));
    TS3Storage storage(KeyId, Secret, endpointOf(*server));
    storage.SetClock(fixedClock);
    const std::vector<std::string> keys{"a b", "b&c", "d/"};
    std::vector<TDeleteFailure> failures;
    std::vector<std::string> deleted;
    // True although one key was refused: the result speaks for the request as a whole, and refused
    // keys are found in failures.
    ASSERT_TRUE(storage.DeleteObjects("demokey-b", keys, failures, &deleted)) << storage.ErrorText();
    EXPECT_EQ(failureLines(failures), std::vector<std::string>{"b&c|AccessDenied|Access Denied"});
    // The quiet answer names no deleted key, so this list is what remains of the given keys, in
    // their order, once the failures are taken out: "a b", "b&c", "d/" without "b&c".
    EXPECT_EQ(deleted, (std::vector<std::string>{"a b", "d/"}));
    // A refused key is reported through failures alone and leaves no error lines.
    EXPECT_TRUE(storage.ErrorLines().empty());

    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    const auto raw = server->requests();
    ASSERT_EQ(raw.size(), 1u);
    // Spelled out rather than built with deleteRequestBody, so that a mistake in that function
    // cannot hide on both sides of the comparison.
    const std::string body = std::string(BodyStart) +
                             "<Object><Key>a b</Key></Object><Object><Key>b&amp;c</Key></Object>"
                             "<Object><Key>d/</Key></Object></Delete>";
    // Content-MD5 is the base64 of the 16 raw digest bytes, not of their 32 hex digits.
    const std::string md5 = base64(MultipartServer::md5Raw(body));
    // The string that version 2 signs is verb, MD5, content type, date and resource, one a line.
    // "?delete" belongs to the resource; left out, the signature would not match.
    const std::string signature =
        referenceSignature(Secret, "POST\n" + md5 + "\napplication/xml\n" + FixedDate + "\n/demokey-b?delete");
    // The whole request is compared as bytes, so the order of the headers, the HTTP version and
    // the absence of further headers are held fast too.
    EXPECT_EQ(raw[0], "POST /demokey-b?delete HTTP/1.0\r\nHost: " + endpointOf(*server) +
                          "\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\nContent-Type: "
                          "application/xml\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nContent-MD5: " + md5 + "\r\nDate: " + FixedDate +
                          "\r\nAuthorization: AWS demokey:" + signature + "\r\n\r\n" + body);
}

class MultiDeleteWireV4 : public ::testing::TestWithParam<bool> {};

TEST_P(MultiDeleteWireV4, SignsTheQueryTheContentMd5AndTheDocumentsHash) {
    const bool https = GetParam();
    auto server =
        ScriptedServer::fixedResponse(MultipartServer::answer(200, "OK", PartialResult),
                                      https ? tlsFiles().serverOptions(Cert::Good) : ScriptedServer::Options{});
    TS3Storage storage(KeyId, Secret, endpointOf(*server));
    storage.SetUseSSL(https);
    storage.SetSignature(TSignatureVersion::V4);
    std::vector<TDeleteFailure> failures;
    // The list of deleted keys is left out here: that argument is optional.
    ASSERT_TRUE(storage.DeleteObjects("demokey-b", {"x", "b&c"}, failures)) << storage.ErrorText();
    EXPECT_EQ(failureLines(failures), std::vector<std::string>{"b&c|AccessDenied|Access Denied"});

    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    const RawRequest request = parsedRequest(server->requests().at(0));
    EXPECT_EQ(request.verb, "POST");
    EXPECT_EQ(request.target, "/demokey-b?delete");
    EXPECT_EQ(request.body, deleteRequestBody({"x", "b&c"}));
    EXPECT_EQ(request.header("Content-MD5"), base64(MultipartServer::md5Raw(request.body)));
    // A document's hash is signed even over TLS: it is no file upload.
    EXPECT_EQ(request.header("x-amz-content-sha256"), referenceSha256Hex(request.body));
    // The list starts right after "SignedHeaders=" and ends at the comma, so exactly these five
    // headers are signed, in alphabetical order.
    EXPECT_NE(request.header("Authorization")
                  .find("SignedHeaders=content-md5;content-type;host;x-amz-content-sha256;"
                        "x-amz-date,"),
              std::string::npos)
        << request.header("Authorization");
    // Recomputed from what the request itself carries, its time included, which is why this test
    // needs no fixed clock.
    EXPECT_EQ(request.header("Authorization"), recomputedAuthorizationV4(request, KeyId, Secret, "us-east-1"));
    // Another query would not verify: the sub-resource is signed.
    RawRequest other = request;
    other.target = "/demokey-b?deletes";
    EXPECT_NE(recomputedAuthorizationV4(other, KeyId, Secret, "us-east-1"), request.header("Authorization"));
}

INSTANTIATE_TEST_SUITE_P(Schemes, MultiDeleteWireV4, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Https" : "Http"; });

// ---- A store without Multi-Object Delete -------------------------------------

struct RefusalCase {
    const char* name;
    // The complete HTTP response to the first POST, status line and headers included.
    std::string refusal;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

// Either sign is enough: status 501, with or without a body, or the code NotImplemented under
// another status such as 400. Other refusals, such as the 403 in WholeFailureCases, must not lead
// to single DELETEs.
const RefusalCase RefusalCases[] = {
    {"Status501WithoutBody", MultipartServer::answer(501, "Not Implemented", "")},
    {"Status501WithCode",
     MultipartServer::answer(501, "Not Implemented", "<Error><Code>NotImplemented</Code></Error>")},
    {"CodeNotImplementedWith400",
     MultipartServer::answer(400, "Bad Request",
                             "<?xml version=\"1.0\"?><Error><Code>NotImplemented</Code><Message>A header you provided "
                             "implies functionality that is not implemented</Message></Error>")},
};

class MultiDeleteFallback : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MultiDeleteFallback, DeletesEachKeyAloneAndListsTheRefusedOnes) {
    const ScopedTimeZone zone(CentralEurope);
    auto server = answering([](const RawRequest& request, std::size_t index) {
        if (index == 0)
            return GetParam().refusal;
        // Targets arrive encoded, so the key "locked&key" is recognised as "locked%26key".
        if (request.target == "/demokey-b/locked%26key")
            return MultipartServer::answer(403, "Forbidden",
                                           "<Error><Code>AccessDenied</Code><Message>No way</Message></Error>");
        // The explicit std::string gives the lambda's returns one type; a bare literal would not
        // compile beside the others. A 204 has no body, so the empty line ends the answer.
        return std::string("HTTP/1.1 204 No Content\r\n\r\n");
    });
    TS3Storage storage(KeyId, Secret, endpointOf(*server));
    storage.SetClock(fixedClock);
    std::vector<TDeleteFailure> failures;
    std::vector<std::string> deleted;
    // As with the batch, a refused key does not make the call fail.
    ASSERT_TRUE(storage.DeleteObjects("demokey-b", {"dir/a b", "locked&key", "z"}, failures, &deleted))
        << storage.ErrorText();
    // Code and message come from the body of that key's own 403 and take the same form as a
    // failure listed by a batch answer.
    EXPECT_EQ(failureLines(failures), std::vector<std::string>{"locked&key|AccessDenied|No way"});
    EXPECT_EQ(deleted, (std::vector<std::string>{"dir/a b", "z"}));
    EXPECT_TRUE(storage.ErrorLines().empty());

    const auto raw = server->requests();
    // One refused POST and three DELETEs: the 403 for the second key did not keep the third from
    // being tried.
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_EQ(parsedRequest(raw[0]).target, "/demokey-b?delete");
    // Each key as one path, encoded once, "/" kept; signed as sent.
    const char* const targets[] = {"/demokey-b/dir/a%20b", "/demokey-b/locked%26key", "/demokey-b/z"};
    // raw[0] is the POST, so request i belongs to targets[i - 1].
    for (std::size_t i = 1; i < 4; ++i) {
        const RawRequest request = parsedRequest(raw[i]);
        EXPECT_EQ(request.verb, "DELETE");
        EXPECT_EQ(request.target, targets[i - 1]);
        EXPECT_EQ(request.header("Authorization"), recomputedAuthorization(request, KeyId, Secret));
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, MultiDeleteFallback, ::testing::ValuesIn(RefusalCases),
                         [](const auto& p) { return std::string(p.param.name); });

// This plain test can share its suite name with the parameterized one, whose tests are registered
// under "Refusals/MultiDeleteFallback".
TEST(MultiDeleteFallback, AKeyXmlCannotCarryGoesAloneAfterTheOthers) {
    auto server = answering([](const RawRequest&, std::size_t index) {
        return index == 0 ? MultipartServer::answer(200, "OK", "<DeleteResult/>")
                          : std::string("HTTP/1.1 204 No Content\r\n\r\n");
    });
    TS3Storage storage(KeyId, Secret, endpointOf(*server));
    std::vector<TDeleteFailure> failures;
    std::vector<std::string> deleted;
    // Byte 0x07 lies below 0x20, so xmlCanCarry refuses "bell\x07" and the batch is left with
    // "plain".
    ASSERT_TRUE(storage.DeleteObjects("b", {"bell\x07", "plain"}, failures, &deleted)) << storage.ErrorText();
    EXPECT_TRUE(failures.empty());
    // The order of deletion, not the one given: first what the batch removed, then the key that
    // went alone.
    EXPECT_EQ(deleted, (std::vector<std::string>{"plain", "bell\x07"}));
    EXPECT_EQ(requestTargetsOf(server->requests()), (std::vector<std::string>{"POST /b?delete", "DELETE /b/bell%07"}));
    EXPECT_EQ(parsedRequest(server->requests()[0]).body, deleteRequestBody({"plain"}));
}

// ---- Failures of the request as a whole --------------------------------------

struct WholeFailureCase {
    const char* name;
    std::string response;
    // Compared in full: the status text, for a 200 a line that explains why it still counts as a
    // failure, then the body of the answer.
    std::vector<std::string> errorLines;
};

void PrintTo(const WholeFailureCase& c, std::ostream* os) {
    *os << c.name;
}

// A 200 alone proves nothing here: its document must be a <DeleteResult>. Neither an <Error> nor
// an unknown root element may pass for success, because a quiet success names no keys and would
// look just as empty.
const WholeFailureCase WholeFailureCases[] = {
    {"Refused",
     MultipartServer::answer(403, "Forbidden", "<Error><Code>AccessDenied</Code></Error>"),
     {"Http Result: Forbidden", "<Error><Code>AccessDenied</Code></Error>"}},
    {"ErrorAfterOk",
     MultipartServer::answer(200, "OK", "<Error><Code>InternalError</Code></Error>"),
     {"Http Result: OK",
      "The server failed the Multi-Object Delete after it answered OK:", "<Error><Code>InternalError</Code></Error>"}},
    {"Unreadable",
     MultipartServer::answer(200, "OK", "<html/>"),
     {"Http Result: OK",
      "The answer to the Multi-Object Delete is not understood: its document element is <html>, not <DeleteResult>",
      "<html/>"}},
};

class MultiDeleteWholeFailure : public ::testing::TestWithParam<WholeFailureCase> {};

// With no usable answer both lists stay empty, so a caller must not read an empty failures as
// success without looking at the result.
TEST_P(MultiDeleteWholeFailure, FailsWithTheAnswerAndNamesNoKey) {
    auto server = ScriptedServer::fixedResponse(GetParam().response);
    TS3Storage storage(KeyId, Secret, endpointOf(*server));
    std::vector<TDeleteFailure> failures;
    std::vector<std::string> deleted;
    EXPECT_FALSE(storage.DeleteObjects("b", {"k1", "k2"}, failures, &deleted));
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(deleted.empty());
    EXPECT_EQ(storage.ErrorLines(), GetParam().errorLines);
    // One connection: the call neither repeats the batch nor falls back to one DELETE a key.
    EXPECT_EQ(server->acceptedCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, MultiDeleteWholeFailure, ::testing::ValuesIn(WholeFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

// No server is started, so the exception has to come before any attempt to connect. Too many keys
// is a caller's error and is thrown, unlike a store's refusal, which returns false; callers must
// cut longer lists into batches of at most 1000.
TEST(MultiDeleteWholeFailure, MoreThanOneThousandKeysAreRefusedBeforeAnythingIsSent) {
    TS3Storage storage(KeyId, Secret, "127.0.0.1:9");
    std::vector<TDeleteFailure> failures;
    EXPECT_THROW(storage.DeleteObjects("b", std::vector<std::string>(1001, "k"), failures), std::invalid_argument);
}

// ---- Cancels -----------------------------------------------------------------

TEST(MultiDeleteCancel, ACancelBeforehandSendsNothing) {
    auto server = ScriptedServer::fixedResponse(MultipartServer::answer(200, "OK", "<DeleteResult/>"));
    TS3Storage storage(KeyId, Secret, endpointOf(*server));
    // True from the first time it is asked, so the check has to be made before the connection is
    // opened.
    storage.SetCancelCheck([] { return true; });
    std::vector<TDeleteFailure> failures;
    std::vector<std::string> deleted;
    EXPECT_FALSE(storage.DeleteObjects("b", {"k"}, failures, &deleted));
    EXPECT_TRUE(deleted.empty());
    EXPECT_EQ(server->acceptedCount(), 0u);
}

TEST(MultiDeleteCancel, TheRequestInFlightIsAnsweredInFull) {
    // Declared before the server because the handler refers to it, and filled in afterwards
    // because it needs the server's port. The server is destroyed first, so its handler cannot
    // outlive the storage.
    std::unique_ptr<TS3Storage> storage;
    auto server = answering([&storage](const RawRequest&, std::size_t) {
        // The cancel of the window: it aborts whatever it can reach.
        storage->AbortRequest();
        return MultipartServer::answer(200, "OK", PartialResult);
    });
    storage = std::make_unique<TS3Storage>(KeyId, Secret, endpointOf(*server));
    std::vector<TDeleteFailure> failures;
    std::vector<std::string> deleted;
    // The call succeeds although AbortRequest was called while the answer was pending: a batch
    // already sent may have deleted keys, and just its answer tells which ones failed.
    ASSERT_TRUE(storage->DeleteObjects("b", {"a", "b&c"}, failures, &deleted)) << storage->ErrorText();
    EXPECT_EQ(deleted, std::vector<std::string>{"a"});
    EXPECT_EQ(failures.size(), 1u);
}

TEST(MultiDeleteCancel, OneKeyAtATimeStopsAfterTheDeleteInFlight) {
    // Atomic because the server's handler sets it while the storage reads it from the thread of
    // the test.
    std::atomic<bool> cancelled{false};
    auto server = answering([&cancelled](const RawRequest&, std::size_t index) {
        if (index == 0)
            return MultipartServer::answer(501, "Not Implemented", "");
        // Index 0 is the POST, 1 deletes "k1" and 2 deletes "k2". The flag is set before the 204
        // goes out, so the cancel is already there while the answer for "k2" is awaited.
        if (index == 2)
            cancelled = true;
        return std::string("HTTP/1.1 204 No Content\r\n\r\n");
    });
    TS3Storage storage(KeyId, Secret, endpointOf(*server));
    storage.SetCancelCheck([&cancelled] { return cancelled.load(); });
    std::vector<TDeleteFailure> failures;
    std::vector<std::string> deleted;
    EXPECT_FALSE(storage.DeleteObjects("b", {"k1", "k2", "k3", "k4"}, failures, &deleted));
    // "k2" counts as deleted because its answer was still read. "k3" and "k4" were not tried and
    // appear in neither list; a caller finds them by comparing with what it asked for.
    EXPECT_EQ(deleted, (std::vector<std::string>{"k1", "k2"}));
    EXPECT_TRUE(failures.empty());
    // The POST and two DELETEs; the cancel was seen before a connection for "k3" was opened.
    EXPECT_EQ(server->acceptedCount(), 3u);
}

} // namespace
