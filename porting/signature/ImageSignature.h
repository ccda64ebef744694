// The detached signature of a firmware image: SHA-256 taken as the image
// streams in, then checked against the trust store's keys.
//
// The signature file holds the raw signature bytes, as `openssl dgst -sha256
// -sign` or `openssl pkeyutl -sign` write them: for RSA a PKCS#1 v1.5 or a
// PSS signature (both are tried with an RSA key; a key made for PSS only
// takes PSS), for ECDSA P-256 the DER signature, for Ed25519 the 64 bytes of
// the pure scheme. Ed25519 hashes the message inside the algorithm, so it
// cannot use the streamed digest: for such a key the image file is read back
// once, and only when no other key has verified it.
#ifndef CORVEX_IMAGE_SIGNATURE_H
#define CORVEX_IMAGE_SIGNATURE_H

#include "transport/ImageTransport.h"
#include "TrustStore.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace corvex::porting {

// Largest signature file taken: far above any signature of the key types.
constexpr std::size_t kLargestSignature = 16 * 1024;

using ImageHash = std::array<unsigned char, 32>;

// SHA-256 of every byte written.
class ImageDigest final : public ImageSink {
public:
    ImageDigest();
    ~ImageDigest() override;
    ImageDigest(const ImageDigest &) = delete;
    ImageDigest &operator=(const ImageDigest &) = delete;

    bool Told(std::uint64_t) override { return true; }
    bool Write(const unsigned char *data, std::size_t size) override;
    // The digest of what was written; false when it could not be taken.
    bool Finish(ImageHash &hash);

private:
    EVP_MD_CTX *context_;
    bool ok_;
};

struct SignatureCheck {
    bool verified = false;
    std::string key;     // the key file that verified it
    std::string reason;  // why not, when not
};

// Checks `signature` of the image whose SHA-256 is `hash` and whose bytes
// are in `imagePath` (read only for an Ed25519 key).
SignatureCheck CheckImageSignature(const TrustStore &store, const ImageHash &hash,
                                   const std::vector<unsigned char> &signature, const char *imagePath);

}  // namespace corvex::porting

#endif
