/*
 * Checks an image's signature against the keys of a TrustStore. ImageDigest builds the SHA-256
 * while data is written to it, and CheckImageSignature tries that hash with each RSA and EC key.
 * Ed25519 keys need the image itself, so they wait for a second pass over the mapped file, made
 * only when no other key matched. The first key that verifies ends the search and is named in the
 * result; otherwise the result carries a reason.
 */
#include "ImageSignature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvex::porting {

namespace {

constexpr std::size_t kEd25519SignatureSize = 64;

struct ContextFree {
    void operator()(EVP_PKEY_CTX *context) const { EVP_PKEY_CTX_free(context); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

// None leaves the context's padding alone, as EC keys have none.
enum class Padding { None, Pkcs1, Pss };

// One verification of the digest with the key, in the given RSA padding.
bool VerifyHash(EVP_PKEY *key, Padding padding, const ImageHash &hash, const std::vector<unsigned char> &signature)
{
    std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new(key, nullptr));
    bool ok = context && EVP_PKEY_verify_init(context.get()) == 1;
    if (ok && padding == Padding::Pkcs1)
        ok = EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1;
    if (ok && padding == Padding::Pss)
        ok = EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), RSA_PSS_SALTLEN_AUTO) == 1;
    // Naming SHA-256 ties the signature to that digest type and length. EVP_PKEY_verify answers 0
    // for a mismatch and may answer negative for other errors, so only 1 counts as verified.
    ok = ok && EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(context.get(), signature.data(), signature.size(), hash.data(), hash.size()) == 1;
    // A key that does not match is normal here, yet it leaves entries in OpenSSL's per-thread
    // error queue. They are dropped so that later OpenSSL calls on this thread are not blamed for
    // them.
    ERR_clear_error();
    return ok;
}

// The image file, mapped for the one-shot algorithms.
class MappedFile {
public:
    explicit MappedFile(const char *path)
    {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            size_ = static_cast<std::size_t>(st.st_size);
            // mmap refuses a length of 0, so an empty file counts as read with no mapping, and
            // data() then hands out a non-null pointer for its 0 bytes.
            if (size_ == 0) {
                ok_ = true;
            } else {
                // The mapping outlives the descriptor, which is closed right after; the destructor
                // unmaps it.
                void *at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
                if (at != MAP_FAILED) {
                    data_ = static_cast<const unsigned char *>(at);
                    ok_ = true;
                }
            }
        }
        ::close(fd);
    }
    ~MappedFile()
    {
        if (data_ != nullptr)
            ::munmap(const_cast<unsigned char *>(data_), size_);
    }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    bool ok() const { return ok_; }
    const unsigned char *data() const { return data_ != nullptr ? data_ : reinterpret_cast<const unsigned char *>(""); }
    std::size_t size() const { return size_; }

private:
    const unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

bool VerifyWhole(EVP_PKEY *key, const MappedFile &image, const std::vector<unsigned char> &signature)
{
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    // No digest is named because Ed25519 hashes internally, and it takes the whole message in one
    // call, not in updates.
    const bool ok = context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(context.get(), signature.data(), signature.size(), image.data(),
                                     image.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace

ImageDigest::ImageDigest() : context_(EVP_MD_CTX_new())
{
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
}

ImageDigest::~ImageDigest() { EVP_MD_CTX_free(context_); }

bool ImageDigest::Write(const unsigned char *data, std::size_t size)
{
    // A failure sticks: once ok_ is false, later blocks are skipped and Finish fails too, so a
    // hash with a gap is never reported as good.
    ok_ = ok_ && EVP_DigestUpdate(context_, data, size) == 1;
    return ok_;
}

bool ImageDigest::Finish(ImageHash &hash)
{
    unsigned int length = 0;
    // Ends the digest, so it belongs after the last Write; the context takes no more data without
    // a new init.
    ok_ = ok_ && EVP_DigestFinal_ex(context_, hash.data(), &length) == 1 && length == hash.size();
    return ok_;
}

SignatureCheck CheckImageSignature(const TrustStore &store, const ImageHash &hash,
                                   const std::vector<unsigned char> &signature, const char *imagePath)
{
    SignatureCheck check;
    if (signature.empty()) {
        check.reason = "the signature file is empty";
        return check;
    }
    bool oneShot = false;
    for (const TrustedKey &k : store.keys()) {
        bool verified = false;
        switch (k.kind) {
        case KeyKind::Rsa:
            // An RSA key does not say which padding the signer used, so both are tried; an RSA-PSS
            // key allows PSS alone.
            verified = VerifyHash(k.key.get(), Padding::Pkcs1, hash, signature) ||
                       VerifyHash(k.key.get(), Padding::Pss, hash, signature);
            break;
        case KeyKind::RsaPss:
            verified = VerifyHash(k.key.get(), Padding::Pss, hash, signature);
            break;
        case KeyKind::EcP256:
            verified = VerifyHash(k.key.get(), Padding::None, hash, signature);
            break;
        case KeyKind::Ed25519:
            // Only noted here. A signature of any other length cannot be Ed25519, and the image is
            // then not read back: a 256-byte RSA signature leaves oneShot false.
            oneShot = oneShot || signature.size() == kEd25519SignatureSize;
            break;
        }
        if (verified) {
            check.verified = true;
            check.key = k.file;
            return check;
        }
    }
    if (oneShot) {
        const MappedFile image(imagePath);
        // Reached only after all hash-based keys have failed, so an unreadable image never spoils
        // a match found in the first pass.
        if (!image.ok()) {
            check.reason = "the image file cannot be read back";
            return check;
        }
        for (const TrustedKey &k : store.keys()) {
            if (k.kind == KeyKind::Ed25519 && VerifyWhole(k.key.get(), image, signature)) {
                check.verified = true;
                check.key = k.file;
                return check;
            }
        }
    }
    check.reason = "no key verifies the signature";
    return check;
}

}  // namespace corvex::porting
