/*
 * Builds a small certificate authority in memory with OpenSSL and writes PEM files for TLS tests.
 * The constructor makes the CA's key and self-signed certificate; issueServerCert then creates a
 * new key and a certificate signed by that CA. Both follow the same order: fields first, then
 * extensions, and the signature last, because it covers all the rest. Failed OpenSSL calls end in
 * an exception through check().
 */
#include "support/TestCa.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free_all(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Reports the oldest queued OpenSSL error, usually the root cause, and clears the rest so that
// they don't show up in a later message.
[[noreturn]] void fail(const std::string& what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error("TestCa: " + what + ": " + text);
}

void check(bool ok, const std::string& what) {
    if (!ok)
        fail(what);
}

PkeyPtr newKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    const int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is freed in either case, before the check can throw.
    X509_EXTENSION_free(ext);
    check(added == 1, "add extension");
}

// A certificate for subjectKey named commonName; issuer == nullptr makes it self-signed.
X509Ptr newCert(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer, bool expired = false) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "version");

    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the serial within 63 bits, so its DER form needs no extra zero
    // byte in front. A first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr, "serial");
    BN_free(bn);

    // Some slack before now so a slightly skewed clock still accepts it.
    const long day = 24L * 3600;
    // A normal certificate runs from one hour ago to two days ahead. An expired one runs from
    // three days ago to one day ago, so its period is well-formed but over.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -3 * day : -3600) != nullptr, "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -day : 2 * day) != nullptr, "notAfter");
    check(X509_set_pubkey(cert.get(), subjectKey) == 1, "pubkey");

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject");
    // A self-signed certificate takes its own subject as issuer, so the subject has to be filled
    // in before this point.
    X509* issuerCert = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) == 1, "issuer");
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
    check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
}

// A null certificate or key is left out, which lets one function write either kind of file.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    check(bio != nullptr, "open " + path);
    if (cert != nullptr)
        check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
    if (key != nullptr)
        check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
}

} // namespace

struct TestCa::Impl {
    PkeyPtr key;
    X509Ptr cert;
};

TestCa::TestCa(const std::string& commonName) : m_impl(std::make_unique<Impl>()) {
    m_impl->key = newKey();
    m_impl->cert = newCert(m_impl->key.get(), commonName, nullptr);
    X509* cert = m_impl->cert.get();
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the public key, which newCert has already set. Server certificates
    // refer to this identifier.
    addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
    sign(cert, m_impl->key.get());
}

TestCa::~TestCa() = default;

std::string TestCa::writeCaCert(const std::string& dir, const std::string& fileName) const {
    const std::string path = dir + "/" + fileName;
    writePem(path, m_impl->cert.get(), nullptr);
    return path;
}

TestCa::ServerFiles TestCa::issueServerCert(const std::string& dir, const std::vector<std::string>& dnsNames,
                                            const std::vector<std::string>& ipAddresses, const std::string& stem,
                                            bool expired) const {
    // Each call makes a new key, so certificates from one CA don't share keys.
    PkeyPtr key = newKey();
    const std::string commonName = dnsNames.empty() ? std::string("test server") : dnsNames.front();
    X509Ptr cert = newCert(key.get(), commonName, m_impl->cert.get(), expired);

    X509V3_CTX ctx;
    // The context names the CA as issuer and the new certificate as subject; the two key
    // identifiers below are derived from them.
    X509V3_set_ctx(&ctx, m_impl->cert.get(), cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    // Copies the CA's subject key identifier and fails if the CA has none.
    addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const std::string& dns : dnsNames)
        san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    for (const std::string& ip : ipAddresses)
        san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty())
        addExtension(cert.get(), &ctx, NID_subject_alt_name, san);
    // Signed with the CA's key, not the new one, so a client that trusts the CA certificate can
    // verify it.
    sign(cert.get(), m_impl->key.get());

    ServerFiles files{dir + "/" + stem + ".crt.pem", dir + "/" + stem + ".key.pem"};
    writePem(files.certFile, cert.get(), nullptr);
    writePem(files.keyFile, nullptr, key.get());
    return files;
}

// Writes the CA's own certificate and private key as a server pair, so the server presents a
// self-signed certificate without any subject alternative names.
TestCa::ServerFiles TestCa::writeSelfSigned(const std::string& dir, const std::string& stem) const {
    ServerFiles files{dir + "/" + stem + ".crt.pem", dir + "/" + stem + ".key.pem"};
    writePem(files.certFile, m_impl->cert.get(), nullptr);
    writePem(files.keyFile, nullptr, m_impl->key.get());
    return files;
}
