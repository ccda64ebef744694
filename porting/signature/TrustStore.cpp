/*
 * Builds the set of trusted public keys from a folder. Load lists and sorts the names, and each
 * file then passes ReadKeyFile (ownership, mode, size), OpenSSL's PEM parser and KindOf (key type)
 * before it joins the store. A file that fails a step is reported through Ignored and skipped, so
 * one bad file does not keep the others out.
 */
#include "TrustStore.h"
#include "io/UniqueFd.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvex::porting {

namespace {

// Far more than any PEM public key; a larger file is not one.
constexpr std::size_t kLargestKeyFile = 64 * 1024;

struct DirClose {
    void operator()(DIR *dir) const { ::closedir(dir); }
};
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};

void Ignored(const std::string &folder, const std::string &name, const char *why)
{
    std::printf("firmware key %s/%s ignored: %s\n", folder.c_str(), name.c_str(), why);
}

// The file's bytes when it may hold a trusted key; else null, with why.
bool ReadKeyFile(int dirFd, const std::string &name, std::string &text, const char *&why)
{
    // No symbolic link is followed: what it points at is not checked here.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    // The checks below use the open descriptor, not the name, so they hold for the very file that
    // is read even if the name is replaced meanwhile. O_NONBLOCK keeps the open from hanging on a
    // FIFO, which S_ISREG then turns away.
    struct stat st {};
    if (fd.get() < 0) {
        // With O_NOFOLLOW, ELOOP is what open reports for a symbolic link as the last part of the
        // name.
        why = errno == ELOOP ? "not a regular file" : "cannot be opened";
        return false;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    if (st.st_uid != 0) {
        why = "not owned by root";
        return false;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        why = "writable by others";
        return false;
    }
    // Exactly 65,536 bytes still pass, 65,537 do not. The bound also keeps the size within the int
    // that Load hands to BIO_new_mem_buf.
    if (static_cast<std::uint64_t>(st.st_size) > kLargestKeyFile) {
        why = "not a PEM public key";
        return false;
    }
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), &text[got], text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // Drops the unread tail when the file turned out shorter than fstat said, so no zero padding
    // reaches the parser.
    text.resize(got);
    return true;
}

bool KindOf(EVP_PKEY *key, KeyKind &kind)
{
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        kind = KeyKind::Rsa;
        return true;
    case EVP_PKEY_RSA_PSS:
        kind = KeyKind::RsaPss;
        return true;
    case EVP_PKEY_EC: {
        char group[64] = {};
        std::size_t length = 0;
        // An EC key may lie on another curve; OpenSSL calls P-256 prime256v1, and any other group
        // is refused.
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1 ||
            std::strcmp(group, "prime256v1") != 0)
            return false;
        kind = KeyKind::EcP256;
        return true;
    }
#ifdef EVP_PKEY_ED25519
    case EVP_PKEY_ED25519:
        kind = KeyKind::Ed25519;
        return true;
#endif
    default:
        return false;
    }
}

}  // namespace

void KeyFree::operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }

TrustStore TrustStore::Load(const std::string &folder)
{
    TrustStore store;
    std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
    // A folder that cannot be opened, for whatever reason, gives an empty store without a message.
    if (!dir)
        return store;
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    // The same order on every run, whatever the folder's.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string text;
        const char *why = nullptr;
        if (!ReadKeyFile(::dirfd(dir.get()), name, text, why)) {
            Ignored(folder, name, why);
            continue;
        }
        // The BIO reads text in place without copying, so text must outlive it.
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        std::unique_ptr<EVP_PKEY, KeyFree> key(
            bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        // A failed parse leaves entries in the thread's OpenSSL error queue, where a later call's
        // error check could mistake them for its own.
        ERR_clear_error();
        KeyKind kind{};
        if (!key) {
            Ignored(folder, name, "not a PEM public key");
            continue;
        }
        if (!KindOf(key.get(), kind)) {
            Ignored(folder, name, "key type not taken (RSA, ECDSA P-256, Ed25519)");
            continue;
        }
        store.keys_.push_back(TrustedKey{name, kind, std::move(key)});
    }
    return store;
}

std::string TrustStore::Names() const
{
    std::string names;
    for (const TrustedKey &k : keys_)
        names += (names.empty() ? "" : ", ") + k.file;
    return names;
}

}  // namespace corvex::porting
