// The untrusted TLS server of the test harness: a certificate made at start-up,
// signed by its own key.
#include "test_server.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace orrisdune::testing {

namespace {

// These deleters let unique_ptr free the OpenSSL objects, also when a constructor or helper throws
// halfway.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::unique_ptr<X509, CertFree> self_signed(EVP_PKEY* key) {
    std::unique_ptr<X509, CertFree> cert(X509_new());
    if (!cert)
        throw std::runtime_error("X509_new");
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from a minute ago until a day from now, so the dates give a client no reason to refuse
    // it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject is what makes the certificate name itself as its authority.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    // Signing comes last because the signature covers the fields set above.
    if (X509_sign(cert.get(), key, EVP_sha256()) == 0)
        throw std::runtime_error("X509_sign");
    return cert;
}

} // namespace

// Defined here so that the header needs no OpenSSL types.
struct UntrustedTlsServer::Tls {
    std::unique_ptr<SSL_CTX, ContextFree> context;
};

UntrustedTlsServer::UntrustedTlsServer()
    : tls_(std::make_unique<Tls>()) {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    if (!key)
        throw std::runtime_error("EVP_EC_gen");
    const auto cert = self_signed(key.get());
    tls_->context.reset(SSL_CTX_new(TLS_server_method()));
    // The context takes its own references, so the local key and certificate may be freed when the
    // constructor ends.
    if (!tls_->context || SSL_CTX_use_certificate(tls_->context.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->context.get(), key.get()) != 1)
        throw std::runtime_error("SSL_CTX");
    // Started last, since a connection may need the context immediately.
    listener_ = std::make_unique<Listener>([this](int fd, int) { serve(fd); });
}

UntrustedTlsServer::~UntrustedTlsServer() {
    // Joins the serving threads while the context, mutex and counter they use still exist.
    listener_.reset();
}

std::string UntrustedTlsServer::url() const {
    return fmt::format("https://127.0.0.1:{}", port());
}

int UntrustedTlsServer::handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
}

void UntrustedTlsServer::serve(int fd) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls_->context.get()));
    // A client that refuses the certificate breaks off here and is not counted. SSL_set_fd leaves
    // the descriptor with Listener, which closes it.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1)
        return;
    {
        std::lock_guard lock(mutex_);
        ++handshakes_;
    }
    char request[16384];
    // One read is enough: the request is not parsed, and the answer is the same for each.
    if (SSL_read(ssl.get(), request, sizeof request) <= 0)
        return;
    const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
    SSL_shutdown(ssl.get());
}

} // namespace orrisdune::testing
