// The HTTPS peer of the firmware-download tests: certificates made by the
// openssl command line, and a Python server (https/server.py) on a port of
// 127.0.0.1 in the test's network namespace.
#ifndef CORVEX_TEST_HTTPS_PEER_H
#define CORVEX_TEST_HTTPS_PEER_H

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace corvex::test {

// Makes the certificates of https/make-pki.sh in dir once a process; empty
// when they are there, else why not.
std::string MakeTestPki(const std::string &dir);

// Makes the PKI's CA the only one the TLS library trusts by default, in this
// process's mount namespace (and so its children's): the flasher checks
// servers against the controller's store. Empty when done, else why not.
std::string TrustOnlyTestCa(const std::string &pki);

class HttpsPeer {
public:
    // cert: the name of a certificate of the PKI (good, expired, ...), or
    // empty for plain HTTP. Files come from root; requests are logged to log.
    // auth: the "user:password" that paths under /auth/ want.
    HttpsPeer(const std::string &pki, const std::string &cert, const std::string &root, const std::string &log,
              const std::string &auth = "", std::uint16_t port = 0);
    ~HttpsPeer();
    HttpsPeer(const HttpsPeer &) = delete;
    HttpsPeer &operator=(const HttpsPeer &) = delete;
    // Empty when it listens; else why not.
    const std::string &error() const { return error_; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string error_;
};

}  // namespace corvex::test

#endif
