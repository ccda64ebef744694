// How a firmware URL is taken apart (what DownloadFirmwareImage prints and
// hands on is in FirmwareDownloadTest.cpp).
#include "transport/FirmwareUrl.h"

#include <gtest/gtest.h>

namespace {

using corvex::porting::FirmwareUrl;
using corvex::porting::ReadFirmwareUrl;
using V = FirmwareUrl::Verdict;

// Pins the tftp rules: the protocol name must match exactly in lower case, and an empty host or
// file still counts as read.
TEST(FirmwareUrl, Table)
{
    struct Case {
        const char *url;
        V verdict;
        // Expected even when the URL is refused. At most six characters are kept, so "tftpserver"
        // is reported as "tftpse".
        const char *protocol;
        const char *host;
        const char *file;
    };
    // The file starts after the first slash behind the host, and later slashes stay in it:
    // "h/a/b//c" gives "a/b//c". With nothing after the separator the URL is still read, but a
    // third slash directly behind it is a bad separator.
    const Case cases[] = {
        {"tftp://192.0.2.7/fw/rom.ima", V::Read, "tftp", "192.0.2.7", "fw/rom.ima"},
        {"tftp://192.0.2.7:999/rom.ima", V::Read, "tftp", "192.0.2.7", "rom.ima"},
        {"tftp://192.0.2.7:999", V::Read, "tftp", "192.0.2.7", ""},
        {"tftp://192.0.2.7/", V::Read, "tftp", "192.0.2.7", ""},
        {"tftp://192.0.2.7", V::Read, "tftp", "192.0.2.7", ""},
        {"tftp://", V::Read, "tftp", "", ""},
        {"tftp://:69/rom.ima", V::Read, "tftp", "", "rom.ima"},
        {"tftp://h/a/b//c", V::Read, "tftp", "h", "a/b//c"},
        {"TFTP://192.0.2.7/rom.ima", V::NotTftp, "TFTP", "", ""},
        {"tftpx://192.0.2.7/rom.ima", V::NotTftp, "tftpx", "", ""},
        {"tftpserver://h/f", V::NotTftp, "tftpse", "", ""},
        {"tftp", V::BadSeparator, "tftp", "", ""},
        {"", V::NotTftp, "", "", ""},
        {"tftp:/192.0.2.7/rom.ima", V::BadSeparator, "tftp", "", ""},
        {"tftp:///rom.ima", V::BadSeparator, "tftp", "", ""},
        {"tftp:192.0.2.7", V::BadSeparator, "tftp", "", ""},
    };
    for (const Case &c : cases) {
        // The rows share the same checks, so the trace tells which URL failed.
        SCOPED_TRACE(c.url);
        const FirmwareUrl u = ReadFirmwareUrl(c.url);
        EXPECT_EQ(u.verdict, c.verdict);
        EXPECT_EQ(u.protocol, c.protocol);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.file, c.file);
    }
    // A null pointer gets the same verdict as the empty string.
    EXPECT_EQ(ReadFirmwareUrl(nullptr).verdict, V::NotTftp);
}

// https and http: port honoured, userinfo apart from the host, the same
// protocol and separator rules.
TEST(FirmwareUrl, HttpsAndHttp)
{
    using corvex::porting::UrlScheme;
    struct Case {
        const char *url;
        V verdict;
        UrlScheme scheme;
        const char *host;
        const char *file;
        unsigned port;
        // Kept apart from the verdict: a URL with an unusable port is still V::Read.
        bool portValid;
        bool credentials;
        const char *user;
        const char *password;
    };
    // The last @ ends the userinfo and its first colon ends the user; escapes are decoded only
    // after that. So "us%3Ar:p%40ss:w@rd@h" gives user "us:r", password "p@ss:w@rd" and host "h".
    // A percent sign without two hex digits stays as it is. In "u:100%/f" there is no @, so "u" is
    // the host and "100%" a bad port. Ports must be plain digits from 1 to 65535; an empty one
    // after the colon is invalid too.
    const Case cases[] = {
        {"https://fw.example/a/rom.ima", V::Read, UrlScheme::Https, "fw.example", "a/rom.ima", 443, true, false, "", ""},
        {"https://fw.example:8443/rom.ima", V::Read, UrlScheme::Https, "fw.example", "rom.ima", 8443, true, false, "", ""},
        {"http://10.1.2.3/rom.ima", V::Read, UrlScheme::Http, "10.1.2.3", "rom.ima", 80, true, false, "", ""},
        {"https://u:p@h:444/f", V::Read, UrlScheme::Https, "h", "f", 444, true, true, "u", "p"},
        {"https://u@h/f", V::Read, UrlScheme::Https, "h", "f", 443, true, true, "u", ""},
        {"https://us%3Ar:p%40ss:w@rd@h/f?x=1", V::Read, UrlScheme::Https, "h", "f?x=1", 443, true, true, "us:r",
         "p@ss:w@rd"},
        {"https://u:100%/f", V::Read, UrlScheme::Https, "u", "f", 443, false, false, "", ""},
        {"https://u:100%@h/f", V::Read, UrlScheme::Https, "h", "f", 443, true, true, "u", "100%"},
        {"https://h:0/f", V::Read, UrlScheme::Https, "h", "f", 443, false, false, "", ""},
        {"https://h:65536/f", V::Read, UrlScheme::Https, "h", "f", 443, false, false, "", ""},
        {"https://h:/f", V::Read, UrlScheme::Https, "h", "f", 443, false, false, "", ""},
        {"https://h:+1/f", V::Read, UrlScheme::Https, "h", "f", 443, false, false, "", ""},
        {"https://h", V::Read, UrlScheme::Https, "h", "", 443, true, false, "", ""},
        {"https://u:p@/f", V::Read, UrlScheme::Https, "", "f", 443, true, true, "u", "p"},
        {"https:/h/f", V::BadSeparator, UrlScheme::Https, "", "", 0, true, false, "", ""},
        {"http:///f", V::BadSeparator, UrlScheme::Http, "", "", 0, true, false, "", ""},
        {"HTTPS://h/f", V::NotTftp, UrlScheme::Tftp, "", "", 0, true, false, "", ""},
        {"httpsx://h/f", V::NotTftp, UrlScheme::Tftp, "", "", 0, true, false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        const FirmwareUrl u = ReadFirmwareUrl(c.url);
        EXPECT_EQ(u.verdict, c.verdict);
        // For an unknown protocol the remaining columns are only fillers and are not compared.
        if (u.verdict == V::NotTftp)
            continue;
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.file, c.file);
        // A bad separator still reports the recognised scheme, with host and file empty; its port
        // and userinfo columns are not checked.
        if (u.verdict != V::Read)
            continue;
        EXPECT_EQ(u.portValid, c.portValid);
        // The number is compared only when the port is valid, so the 443 in the invalid rows is
        // not a promised fallback.
        if (c.portValid) {
            EXPECT_EQ(u.port, c.port);
        }
        // Tells a URL without userinfo from one with an empty password: "u@h" sets it, though the
        // password is "".
        EXPECT_EQ(u.credentials, c.credentials);
        EXPECT_EQ(u.user, c.user);
        EXPECT_EQ(u.password, c.password);
    }
    // A build that takes no tftp URLs reads them as an unknown protocol.
    EXPECT_EQ(ReadFirmwareUrl("tftp://h/f", false).verdict, V::NotTftp);
    // The protocol name is reported even though the scheme is refused, and the flag leaves https
    // readable.
    EXPECT_EQ(ReadFirmwareUrl("tftp://h/f", false).protocol, "tftp");
    EXPECT_EQ(ReadFirmwareUrl("https://h/f", false).verdict, V::Read);
}

}  // namespace
