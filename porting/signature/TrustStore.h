// The public keys firmware images are checked against: one PEM file per key
// in a folder, so a new key can be added before the old one is retired.
#ifndef CORVEX_TRUST_STORE_H
#define CORVEX_TRUST_STORE_H

#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace corvex::porting {

enum class KeyKind { Rsa, RsaPss, EcP256, Ed25519 };

struct KeyFree {
    void operator()(EVP_PKEY *key) const;
};

struct TrustedKey {
    std::string file;  // name within the folder
    KeyKind kind;
    std::unique_ptr<EVP_PKEY, KeyFree> key;
};

class TrustStore {
public:
    // Reads every file of `folder`. A file that is not regular, not owned by
    // root, writable by others, not a PEM public key or of a key type not
    // taken is ignored, with one line on standard output each. A folder that
    // does not exist holds no key.
    static TrustStore Load(const std::string &folder);

    const std::vector<TrustedKey> &keys() const { return keys_; }
    bool empty() const { return keys_.empty(); }
    // "a.pem, b.pem": the key files, for the line naming what was tried.
    std::string Names() const;

private:
    std::vector<TrustedKey> keys_;
};

}  // namespace corvex::porting

#endif
