// HTTPS and HTTP fetches with libcurl. The checks are fixed here and in the
// build: certificate and host name against the CA store, TLS 1.2 or later,
// at most kHttpMaxRedirects redirects and none away from https, the caller's
// size limit before the first byte, a stall limit, and a body whose length
// must be what the server announced.
#include "HttpsTransport.h"

#include <curl/curl.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace corvex::porting {

namespace {

using Clock = std::chrono::steady_clock;
// Bytes libcurl hands over at once: fewer, larger writes into the image.
constexpr long kReceiveBuffer = 128 * 1024;

bool CurlReady()
{
    struct Global {
        Global() : ok(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
        ~Global()
        {
            if (ok)
                curl_global_cleanup();
        }
        bool ok;
    };
    static const Global global;
    return global.ok;
}

struct EasyFree {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

std::string Duration(std::chrono::milliseconds limit)
{
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// One Fetch: what the callbacks share.
struct Transfer {
    Transfer(ImageSink &s, std::uint64_t l, std::chrono::milliseconds st, CURL *e)
        : sink(s), limit(l), stall(st), easy(e), lastByte(Clock::now())
    {
    }
    ImageSink &sink;
    std::uint64_t limit;
    std::chrono::milliseconds stall;
    CURL *easy;
    Clock::time_point lastByte;
    // Content-Length of the response being read: -1 none, -2 unreadable.
    long long announced = -1;
    std::uint64_t received = 0;
    bool told = false;
    // Why a callback stopped the transfer.
    std::string failure;
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != prefix[i])
            return false;
    }
    return true;
}

// Digits only, surrounded by blanks; -2 otherwise.
long long ContentLength(std::string_view value)
{
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
        value.remove_suffix(1);
    unsigned long long length = 0;
    const char *end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, length, 10);
    if (value.empty() || error != std::errc() || stop != end || length > 0x7fffffffffffffffULL)
        return -2;
    return static_cast<long long>(length);
}

std::size_t OnHeader(char *data, std::size_t size, std::size_t count, void *context)
{
    auto &t = *static_cast<Transfer *>(context);
    const std::size_t n = size * count;
    t.lastByte = Clock::now();
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        t.announced = -1;  // a new response (after a redirect or a 100)
    } else if (StartsWithNoCase(line, "content-length:")) {
        const long long length = ContentLength(line.substr(std::strlen("content-length:")));
        // Two that disagree are as unreadable as one that is not a number.
        t.announced = (t.announced != -1 && t.announced != length) ? -2 : length;
    }
    return n;
}

// Before the first byte of the body (or at the end of an empty one): the
// answer must be 200 and its announced size within the limit and the sink's.
bool Tell(Transfer &t)
{
    t.told = true;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
        t.failure = "server answered " + std::to_string(code);
        return false;
    }
    if (t.announced == -2) {
        t.failure = "unreadable Content-Length";
        return false;
    }
    if (t.announced < 0)
        return true;
    const auto announced = static_cast<std::uint64_t>(t.announced);
    if (announced > t.limit) {
        t.failure = "server announced " + std::to_string(announced) + " bytes, more than " + std::to_string(t.limit);
        return false;
    }
    if (!t.sink.Told(announced)) {
        t.failure = "announced size of " + std::to_string(announced) + " bytes refused";
        return false;
    }
    return true;
}

std::size_t OnBody(char *data, std::size_t size, std::size_t count, void *context)
{
    auto &t = *static_cast<Transfer *>(context);
    const std::size_t n = size * count;
    t.lastByte = Clock::now();
    if (!t.told && !Tell(t))
        return 0;
    if (n > t.limit - t.received) {
        t.failure = "more than " + std::to_string(t.limit) + " bytes";
        return 0;
    }
    if (t.announced >= 0 && t.received + n > static_cast<std::uint64_t>(t.announced)) {
        t.failure = "more bytes than the announced " + std::to_string(t.announced);
        return 0;
    }
    if (!t.sink.Write(reinterpret_cast<const unsigned char *>(data), n)) {
        t.failure = "the received data could not be stored";
        return 0;
    }
    t.received += n;
    return n;
}

int OnProgress(void *context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto &t = *static_cast<Transfer *>(context);
    if (Clock::now() - t.lastByte < t.stall)
        return 0;
    t.failure = "no data for " + Duration(t.stall);
    return 1;
}

// Names and numbers only: anything else could make the URL say another
// host, port or path than the one printed.
bool UsableHost(const std::string &host)
{
    if (host.empty())
        return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

bool UsablePath(const std::string &file)
{
    for (const char c : file) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    }
    return true;
}

// A reason never carries the user or the password, whatever a server or the
// TLS library put into it (texts too short to tell from ordinary words
// aside).
void Scrub(std::string &text, const std::string &secret)
{
    if (secret.size() < 3)
        return;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
}

}  // namespace

HttpsTransport::HttpsTransport(HttpServer server, HttpSettings settings)
    : server_(std::move(server)), settings_(std::move(settings))
{
}

HttpsTransport::~HttpsTransport() = default;

const char *HttpsTransport::Name() const
{
    return server_.tls ? "https" : "http";
}

bool HttpsTransport::Fetch(const std::string &file, ImageSink &sink, std::uint64_t limit, std::string &reason)
{
    reason.clear();
    if (!UsableHost(server_.host)) {
        reason = "host name not usable";
        return false;
    }
    if (!UsablePath(file)) {
        reason = "file name with blanks or control characters";
        return false;
    }
    if (!server_.tls && server_.credentials) {
        reason = "user and password are sent over https only";
        return false;
    }
    if (!CurlReady()) {
        reason = "libcurl cannot start";
        return false;
    }
    const std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) {
        reason = "libcurl cannot start";
        return false;
    }
    CURL *const e = easy.get();
    const std::string url = std::string(Name()) + "://" + server_.host + ":" + std::to_string(server_.port) + "/" + file;
    // HTTP/1.1, read to the end of the connection, so a body longer than
    // announced is seen; each response then ends its connection.
    std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Connection: close"));
    if (!headers) {
        reason = "out of memory";
        return false;
    }
    Transfer transfer(sink, limit, settings_.stall, e);
    char error[CURL_ERROR_SIZE] = {};
    const char *protocols = server_.tls ? "https" : "http,https";
    bool set = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
#if LIBCURL_VERSION_NUM >= 0x075500
               curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
#else
               curl_easy_setopt(e, CURLOPT_PROTOCOLS, server_.tls ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS) ==
                   CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS,
                                server_.tls ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS) == CURLE_OK &&
#endif
               curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_MAXREDIRS, kHttpMaxRedirects) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.stall.count())) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
    if (set && !settings_.caBundle.empty()) {
        // The bundle alone: no folder of further CAs beside it.
        set = curl_easy_setopt(e, CURLOPT_CAINFO, settings_.caBundle.c_str()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    if (set && server_.credentials) {
        set = curl_easy_setopt(e, CURLOPT_USERNAME, server_.user.c_str()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PASSWORD, server_.password.c_str()) == CURLE_OK;
    }
    if (!set) {
        reason = "libcurl refused a setting";
        return false;
    }

    const CURLcode code = curl_easy_perform(e);
    if (code == CURLE_OK && !transfer.told && !Tell(transfer)) {
        reason = transfer.failure;
    } else if (code == CURLE_OK && transfer.announced >= 0 &&
               transfer.received != static_cast<std::uint64_t>(transfer.announced)) {
        reason = "server closed after " + std::to_string(transfer.received) + " of " +
                 std::to_string(transfer.announced) + " bytes";
    } else if (code == CURLE_OK) {
        return true;
    } else if (!transfer.failure.empty()) {
        reason = transfer.failure;
    } else if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        reason = "server answered " + std::to_string(status);
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
        reason = "more than " + std::to_string(kHttpMaxRedirects) + " redirects";
    } else {
        reason = error[0] != '\0' ? error : curl_easy_strerror(code);
        // Only a redirect can name a protocol other than the URL's.
        if (code == CURLE_UNSUPPORTED_PROTOCOL)
            reason = "redirect to another protocol refused (" + reason + ")";
    }
    Scrub(reason, server_.password);
    Scrub(reason, server_.user);
    return false;
}

}  // namespace corvex::porting
