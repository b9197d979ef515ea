/*
 * Runs an httplib TLS server on a background thread for tests that need https. The constructor
 * makes the key, signs a certificate with it, hands both to the server and writes the certificate
 * file. A test then registers handlers through http(), calls start(), and only after that reads
 * base_url(), since the port is chosen while binding. The destructor stops the thread and removes
 * the file.
 */
#pragma once

// A real HTTPS server on 127.0.0.1 with an ephemeral port. Its certificate is made afresh for
// each server (self-signed, for the address 127.0.0.1) and written to a PEM file that a client
// can trust as its only certificate authority.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

class TlsServer {
  public:
    TlsServer() : key_(EVP_EC_gen("P-256")), cert_(make_certificate(key_.get())) {
        https_ = std::make_unique<httplib::SSLServer>(cert_.get(), key_.get());
        if (!https_->is_valid()) throw std::runtime_error("cannot set up TLS");
        write_ca_file();
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    // The thread must end first, as it uses https_ and a std::thread destroyed while joinable ends
    // the program. The error code keeps a failed removal from throwing out of the destructor.
    ~TlsServer() {
        stop();
        std::error_code ignored;
        std::filesystem::remove(ca_file_, ignored);
    }

    httplib::Server& http() { return *https_; }

    // Binding happens before the thread starts, so the port is known on return. The loop then
    // waits up to 500 times 2 ms, about a second, for the server to run, because httplib's stop()
    // acts on a running server.
    void start() {
        port_ = https_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
        thread_ = std::thread([this] { https_->listen_after_bind(); });
        for (int i = 0; i < 500 && !https_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void stop() {
        // Makes a call before start(), or a second call, do nothing.
        if (thread_.joinable()) {
            https_->stop();
            thread_.join();
        }
    }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The server's own certificate, to trust in place of the system's authorities.
    const std::string& ca_file() const { return ca_file_; }

  private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct CertFree {
        void operator()(X509* cert) const { X509_free(cert); }
    };

    // Subject and issuer are the same certificate because it signs itself. X509_add_ext stores a
    // copy, so the extension made here is still freed.
    static void add_extension(X509* cert, int nid, const char* value) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (extension == nullptr) throw std::runtime_error("cannot make a certificate extension");
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }

    // The caller owns the result; cert_ takes it over.
    static X509* make_certificate(EVP_PKEY* key) {
        if (key == nullptr) throw std::runtime_error("cannot make a key");
        X509* cert = X509_new();
        // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago until a day from now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
        // Clients match an address in the URL against an IP entry here.
        add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1");
        // Signing comes last because the signature covers everything set above.
        if (X509_sign(cert, key, EVP_sha256()) == 0) {
            X509_free(cert);
            throw std::runtime_error("cannot sign the certificate");
        }
        return cert;
    }

    void write_ca_file() {
        // mkstemp replaces the X characters in place, so the string must be writable.
        std::string path = (std::filesystem::temp_directory_path() / "skyloom-ca-XXXXXX").string();
        const int fd = ::mkstemp(path.data());
        if (fd < 0) throw std::runtime_error("cannot create the certificate file");
        ca_file_ = path;
        FILE* file = ::fdopen(fd, "w");
        if (file == nullptr) ::close(fd);
        const bool written = file != nullptr && PEM_write_X509(file, cert_.get()) == 1;
        // Buffered bytes may not reach the disk until the close, so its result counts too.
        if (file != nullptr && std::fclose(file) != 0) throw std::runtime_error("cannot close");
        if (!written) throw std::runtime_error("cannot write the certificate file");
    }

    // Members are initialised in this order, and making cert_ needs key_.
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
    std::unique_ptr<X509, CertFree> cert_;
    std::unique_ptr<httplib::SSLServer> https_;
    std::string ca_file_;
    int port_ = -1;
    std::thread thread_;
};

}  // namespace testsupport
