// How a firmware URL is taken apart (what DownloadFirmwareImage prints and
// hands on is in FirmwareDownloadTest.cpp).
#include "transport/FirmwareUrl.h"

#include <gtest/gtest.h>

namespace {

using corvex::porting::FirmwareUrl;
using corvex::porting::ReadFirmwareUrl;
using V = FirmwareUrl::Verdict;

TEST(FirmwareUrl, Table)
{
    struct Case {
        const char *url;
        V verdict;
        const char *protocol;
        const char *host;
        const char *file;
    };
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
        SCOPED_TRACE(c.url);
        const FirmwareUrl u = ReadFirmwareUrl(c.url);
        EXPECT_EQ(u.verdict, c.verdict);
        EXPECT_EQ(u.protocol, c.protocol);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.file, c.file);
    }
    EXPECT_EQ(ReadFirmwareUrl(nullptr).verdict, V::NotTftp);
}

}  // namespace
