// The HTTPS and HTTP transport against a real TLS server on loopback, with
// certificates the test makes: what reaches the sink, and what does not.
#include "HttpsPeer.h"
#include "TftpPeers.h"
#include "https/HttpsTransport.h"
#include "tftp/TftpClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

namespace t = corvex::test;
namespace p = corvex::porting;
using Clock = std::chrono::steady_clock;

constexpr const char *kPki = "/var/pki";
constexpr const char *kRoot = "/var/www";
constexpr const char *kLog = "/var/requests.log";

// Everything the transport hands over, in order.
struct RecordingSink : p::ImageSink {
    bool Told(std::uint64_t size) override
    {
        told.push_back(size);
        // One call that comes after bytes turns this false for good. It also stays true when Told
        // is never called, so a test has to look at told as well.
        toldBeforeBytes = toldBeforeBytes && bytes.empty();
        return acceptTold;
    }
    bool Write(const unsigned char *data, std::size_t size) override
    {
        bytes.append(reinterpret_cast<const char *>(data), size);
        return true;
    }
    std::vector<std::uint64_t> told;
    std::string bytes;
    bool toldBeforeBytes = true;
    // Set to false, it makes the sink turn down the announced size, to show that no byte is
    // written after that.
    bool acceptTold = true;
};

// Gives each test the certificates and a 300,000-byte image below the server's root. A test has to
// keep the peer from Serve alive as long as it fetches, because the peer's destructor kills the
// server.
class HttpsTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CORVEX_SKIP_IF_UNABLE(t::MakeTestPki(kPki));
        image_ = t::PatternBytes(300000);
        mkdir(kRoot, 0755);
        mkdir((std::string(kRoot) + "/fw").c_str(), 0755);
        t::WriteFile(std::string(kRoot) + "/fw/rom.ima", image_);
    }

    // One server with that certificate ("" for plain HTTP).
    std::unique_ptr<t::HttpsPeer> Serve(const std::string &cert)
    {
        auto peer = std::make_unique<t::HttpsPeer>(kPki, cert, kRoot, kLog, "fwuser:s3cr3t-pw");
        // A gtest ASSERT works only in a function that returns void, so a peer that did not start
        // is reported here and still returned, with port 0.
        EXPECT_EQ(peer->error(), "");
        return peer;
    }

    // Builds a client for the running peer. The defaults fit the "good" certificate; a test
    // changes the host, turns TLS off or shortens the stall time to reach one failure at a time.
    p::HttpsTransport Transport(const t::HttpsPeer &peer, const std::string &host = "127.0.0.1", bool tls = true,
                                std::chrono::milliseconds stall = std::chrono::seconds(30))
    {
        p::HttpServer server;
        server.tls = tls;
        server.host = host;
        server.port = peer.port();
        p::HttpSettings settings;
        settings.stall = stall;
        // The CA is handed to the transport directly, so these tests leave the system's bundle as
        // it is.
        settings.caBundle = std::string(kPki) + "/ca.pem";
        return p::HttpsTransport(server, settings);
    }

    std::string image_;
};

TEST_F(HttpsTransportTest, FetchesTheFileAndTellsItsSizeFirst)
{
    const auto peer = Serve("good");
    // One certificate has to hold for both an IP address and a host name, which a TLS client
    // matches against different kinds of entries.
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        p::HttpsTransport transport = Transport(*peer, host);
        EXPECT_STREQ(transport.Name(), "https");
        RecordingSink sink;
        // Starts with text in it to show that a successful fetch clears the reason.
        std::string reason = "stale";
        EXPECT_TRUE(transport.Fetch("files/fw/rom.ima", sink, p::kLargestImage, reason)) << reason;
        EXPECT_EQ(reason, "");
        EXPECT_EQ(sink.told, std::vector<std::uint64_t>{image_.size()});
        EXPECT_TRUE(sink.toldBeforeBytes);
        // Compared inside EXPECT_TRUE so that a mismatch does not print 300,000 bytes.
        EXPECT_TRUE(sink.bytes == image_);
    }
}

// Certificates the client must refuse; nothing reaches the sink.
TEST_F(HttpsTransportTest, RefusesCertificates)
{
    struct Case {
        const char *cert;
        const char *reason;  // part of what the transport says
    };
    // For otherhost only the address asked for is looked for in the message; the rest of its
    // wording is left open.
    const Case cases[] = {
        {"unknownca", "unable to get local issuer certificate"},
        {"expired", "certificate has expired"},
        {"otherhost", "127.0.0.1"},
        {"selfsigned", "self-signed certificate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cert);
        // A peer serves one certificate for its whole life, so each case starts its own.
        const auto peer = Serve(c.cert);
        RecordingSink sink;
        std::string reason;
        EXPECT_FALSE(Transport(*peer).Fetch("files/fw/rom.ima", sink, p::kLargestImage, reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_TRUE(sink.told.empty());
        EXPECT_EQ(sink.bytes, "");
    }
}

// Answers that fail the transfer: statuses, redirects, bodies that do not
// match what was announced, sizes over the limit.
TEST_F(HttpsTransportTest, FailedAnswers)
{
    const auto peer = Serve("good");
    struct Case {
        std::string path;
        std::uint64_t limit;
        std::string reason;
        std::string bytes;  // what reached the sink
    };
    const std::string port = std::to_string(peer->port());
    // The limits are tested one byte off: 134217729 is one more than the 128 MiB of kLargestImage,
    // and 299999 one less than the image. The chunked answer announces no size, so its limit can
    // only be found while bytes arrive.
    const Case cases[] = {
        {"files/fw/none.ima", p::kLargestImage, "server answered 404", ""},
        {"status/500", p::kLargestImage, "server answered 500", ""},
        {"status/204", p::kLargestImage, "server answered 204", ""},
        {"loop", p::kLargestImage, "more than 3 redirects", ""},
        {"hops/4/files/fw/rom.ima", p::kLargestImage, "more than 3 redirects", ""},
        {"tohttp/files/fw/rom.ima", p::kLargestImage, "redirect to another protocol refused", ""},
        {"early/5000", p::kLargestImage, "server closed after 5000 of 10000 bytes", std::string(5000, 'e')},
        {"more/5000", p::kLargestImage, "more bytes than the announced 5000", ""},
        {"big/134217729", p::kLargestImage, "server announced 134217729 bytes, more than 134217728", ""},
        {"files/fw/rom.ima", 299999, "server announced 300000 bytes, more than 299999", ""},
        {"chunked/5000", 4999, "more than 4999 bytes", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        RecordingSink sink;
        std::string reason;
        EXPECT_FALSE(Transport(*peer).Fetch(c.path, sink, c.limit, reason));
        // rfind from position 0 is a prefix test, which lets the transport add more text after the
        // expected part.
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        // At most the bytes before the announced end; never one beyond.
        EXPECT_LE(sink.bytes.size(), c.bytes.size() == 0 ? 5000u : c.bytes.size());
        if (!c.bytes.empty()) {
            EXPECT_EQ(sink.bytes, c.bytes);
        }
        // This prefix picks the two cases refused by the announced size alone, where neither Told
        // nor Write may have been called.
        if (c.reason.rfind("server announced", 0) == 0) {
            EXPECT_TRUE(sink.told.empty()) << "refused before the sink hears of it";
            EXPECT_EQ(sink.bytes, "");
        }
    }
}

TEST_F(HttpsTransportTest, FollowsUpToThreeRedirectsAndChunks)
{
    const auto peer = Serve("good");
    RecordingSink sink;
    std::string reason;
    // Three hops are the most that is followed; the same path with four fails in FailedAnswers.
    EXPECT_TRUE(Transport(*peer).Fetch("hops/3/files/fw/rom.ima", sink, p::kLargestImage, reason)) << reason;
    EXPECT_TRUE(sink.bytes == image_);
    EXPECT_EQ(sink.told, std::vector<std::uint64_t>{image_.size()}) << "the told size is the last answer's";

    RecordingSink chunked;
    // The limit is inclusive: 5000 bytes pass with a limit of 5000, while FailedAnswers has the
    // same answer fail with 4999.
    EXPECT_TRUE(Transport(*peer).Fetch("chunked/5000", chunked, 5000, reason)) << reason;
    EXPECT_EQ(chunked.bytes, std::string(5000, 'c'));
    EXPECT_TRUE(chunked.told.empty()) << "nothing announced";

    RecordingSink refusing;
    refusing.acceptTold = false;
    EXPECT_FALSE(Transport(*peer).Fetch("files/fw/rom.ima", refusing, p::kLargestImage, reason));
    EXPECT_EQ(reason, "announced size of 300000 bytes refused");
    EXPECT_EQ(refusing.bytes, "");
}

TEST_F(HttpsTransportTest, StallEndsTheTransfer)
{
    const auto peer = Serve("good");
    RecordingSink sink;
    std::string reason;
    const auto begin = Clock::now();
    EXPECT_FALSE(Transport(*peer, "127.0.0.1", true, std::chrono::milliseconds(700))
                     .Fetch("stall/4000", sink, p::kLargestImage, reason));
    // Well below the 30 s that Transport sets by default, so the test fails if the 700 ms are not
    // honoured.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(reason, "no data for 700 ms");
    // What came before the stall stays with the sink; a failed fetch does not mean an empty one.
    EXPECT_EQ(sink.bytes, std::string(4000, 's'));
}

TEST_F(HttpsTransportTest, PlainHttp)
{
    const auto peer = Serve("");
    p::HttpsTransport transport = Transport(*peer, "127.0.0.1", false);
    EXPECT_STREQ(transport.Name(), "http");
    RecordingSink sink;
    std::string reason;
    EXPECT_TRUE(transport.Fetch("files/fw/rom.ima", sink, p::kLargestImage, reason)) << reason;
    EXPECT_TRUE(sink.bytes == image_);
    // An https transport does not talk to it.
    RecordingSink none;
    // Transport without further arguments uses TLS on the same port. Only failure and an empty
    // sink are asked for, not a certain reason.
    EXPECT_FALSE(Transport(*peer).Fetch("files/fw/rom.ima", none, p::kLargestImage, reason));
    EXPECT_EQ(none.bytes, "");
}

// The user and password go to the server, to no reason text; never over
// plain HTTP.
TEST_F(HttpsTransportTest, Credentials)
{
    const auto peer = Serve("good");
    struct Case {
        const char *user;
        const char *password;
        bool tls;
        bool fetched;
        const char *reason;
    };
    // The right pair is the one Serve gives the peer. The third case has the right pair too, but
    // its reason is the transport's own and not a server's answer.
    const Case cases[] = {
        {"fwuser", "s3cr3t-pw", true, true, ""},
        {"fwuser", "wrong-pw", true, false, "server answered 401"},
        {"fwuser", "s3cr3t-pw", false, false, "user and password are sent over https only"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        // Filled in by hand because Transport() sets no credentials.
        p::HttpServer server;
        server.tls = c.tls;
        server.host = "127.0.0.1";
        server.port = peer->port();
        server.credentials = true;
        server.user = c.user;
        server.password = c.password;
        p::HttpSettings settings;
        settings.caBundle = std::string(kPki) + "/ca.pem";
        p::HttpsTransport transport(server, settings);
        RecordingSink sink;
        std::string reason;
        EXPECT_EQ(transport.Fetch("auth/files/fw/rom.ima", sink, p::kLargestImage, reason),
                  c.fetched);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(sink.bytes == image_, c.fetched);
    }
}

TEST_F(HttpsTransportTest, UnusableNames)
{
    const auto peer = Serve("good");
    RecordingSink sink;
    std::string reason;
    // In a URL the question mark would end the host and begin a query, so the name has to be
    // refused rather than pasted in.
    EXPECT_FALSE(Transport(*peer, "127.0.0.1?x").Fetch("files/fw/rom.ima", sink, p::kLargestImage, reason));
    EXPECT_EQ(reason, "host name not usable");
    EXPECT_FALSE(Transport(*peer).Fetch("files/fw/rom ima", sink, p::kLargestImage, reason));
    EXPECT_EQ(reason, "file name with blanks or control characters");
    // A log that cannot be read counts as empty, which is what a server without requests may
    // leave.
    EXPECT_EQ(t::ReadFile(kLog).value_or(""), "") << "no request went out";
}

}  // namespace
