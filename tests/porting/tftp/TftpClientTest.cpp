// The TFTP client against Debian's tftpd-hpa and against scripted servers of
// our own, in the test's private network namespace (loopback only).
#include "tftp/TftpClient.h"
#include "TestSupport.h"
#include "TftpPeers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace t = corvex::test;
using Clock = std::chrono::steady_clock;

struct Fetched {
    // The tests expect 0 or 1, so -1 shows that the client never returned a result.
    int result = -1;
    std::string output;
    std::string image;
};

// Runs the client for name against 127.0.0.1 while script serves in a thread.
Fetched Fetch(const std::string &name, const std::function<void(t::Udp &listen)> &script, int flag = 1,
              const char *imagePath = "/tmp/image")
{
    // Bound before the client starts, so a request sent before the server thread runs waits in the
    // socket instead of being lost.
    t::Udp listen("127.0.0.1", 69);
    EXPECT_TRUE(listen.ok());
    std::thread server([&] { script(listen); });
    const int fd = open(imagePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    const in_addr address = t::Address("127.0.0.1");
    Fetched out;
    // A global of the client, set for this one call and put back to 1 below so that the next test
    // starts from the same state.
    textOutputFlag = flag;
    out.output = t::CaptureStdout([&] { out.result = tftp(&address, name.c_str(), fd); });
    textOutputFlag = 1;
    // The thread uses listen and script by reference, so it must end before this frame does. The
    // join also lets a test read the variables its script filled in without a lock.
    server.join();
    close(fd);
    if (std::string(imagePath).rfind("/dev/", 0) != 0)  // /dev/full reads without end
        out.image = t::ReadFile(imagePath).value_or("<unreadable>");
    return out;
}

// One transfer as the server sees it, from a port of its own.
struct Session {
    explicit Session(t::Udp &listenOn) : listen(listenOn) {}
    t::Udp &listen;
    // Port 0 lets the kernel pick a free port. The client has to take the transfer port from the
    // first answer, as TFTP servers answer from a new port and not from 69.
    t::Udp xfer{"127.0.0.1", 0};
    sockaddr_in client{};
    std::vector<unsigned char> request;
    std::vector<t::Datagram> got;  // what came to the transfer port

    // Waits on port 69, not on the transfer port. A second call takes a repeated request and
    // overwrites client and request; on a timeout both stay as they were.
    bool awaitRequest(int ms = 3000)
    {
        auto d = listen.receive(ms);
        if (!d)
            return false;
        client = d->from;
        request = d->bytes;
        return true;
    }
    void send(const std::vector<unsigned char> &packet) { xfer.sendTo(client, packet); }
    // Takes one datagram from the transfer port and records it in got even if the caller drops the
    // result. That is why scripts end with a short next(200): an unwanted extra packet then shows
    // up in acks().
    std::optional<t::Datagram> next(int ms = 3000)
    {
        auto d = xfer.receive(ms);
        if (d)
            got.push_back(*d);
        return d;
    }
    // Sends block and waits for its ACK.
    bool block(unsigned number, const std::string &data)
    {
        send(t::DataPacket(number, data));
        auto ack = next();
        return ack && t::Opcode(*ack) == 4 && t::Number(*ack) == number;
    }
    // The rest of content from block first on, ending with a short block.
    bool serve(const std::string &content, unsigned first = 1)
    {
        for (unsigned number = first;; ++number) {
            const std::size_t at = std::size_t{number - 1} * 512;
            // Content of 1024 bytes goes out as 512, 512 and 0 bytes: at the third block at equals
            // the size, and the empty chunk ends the transfer.
            const std::string chunk = at < content.size() ? content.substr(at, 512) : "";
            if (!block(number, chunk))
                return false;
            if (chunk.size() < 512)
                return true;
        }
    }
    // After the OACK: content in windows of `window` blocks of `size` from
    // block first on, each window answered by the ACK of its last block.
    bool serveWindows(const std::string &content, std::size_t size, unsigned window, unsigned long long first = 1)
    {
        // The count is kept in 64 bits and cut only for the wire. Block 65536 travels as number 0,
        // but its offset still comes from 65536, which is what lets a transfer go past the wrap.
        for (unsigned long long number = first;;) {
            unsigned long long end = number;
            bool last = false;
            for (unsigned i = 0; i < window && !last; ++i) {
                end = number + i;
                const std::size_t at = static_cast<std::size_t>(end - 1) * size;
                const std::string chunk = at < content.size() ? content.substr(at, size) : "";
                send(t::DataPacket(static_cast<unsigned>(end & 0xffff), chunk));
                last = chunk.size() < size;
            }
            auto ack = next();
            if (!ack || t::Opcode(*ack) != 4 || t::Number(*ack) != (end & 0xffff))
                return false;
            if (last)
                return true;
            number = end + 1;
        }
    }
    // Sends the OACK and waits for its ACK 0.
    bool acknowledge(const std::vector<unsigned char> &oack)
    {
        send(oack);
        auto ack = next();
        return ack && t::Opcode(*ack) == 4 && t::Number(*ack) == 0;
    }
    // Turns what was received into numbers that can be compared with a list. A packet that is no
    // ACK becomes 100000 plus its opcode, so an ERROR reads 100005 and cannot be mistaken for a
    // 16-bit block number.
    std::vector<unsigned> acks() const
    {
        std::vector<unsigned> out;
        for (const auto &d : got)
            out.push_back(t::Opcode(d) == 4 ? t::Number(d) : 100000 + t::Opcode(d));
        return out;
    }
};

std::vector<unsigned char> Rrq(const std::string &name, bool options = true)
{
    // The lengths are given because the literals hold zero bytes, at which a plain string
    // constructor would stop: 2 for the opcode, 7 for a zero, "octet" and a zero.
    std::string text = std::string("\0\1", 2) + name + std::string("\0octet\0", 7);
    // The literal is split after each zero on purpose: written together, the zero and "1468" would
    // be read as the octal escape 014 followed by "68". The pieces add up to 8 + 5 + 11 + 3 + 6 +
    // 2 = 35 bytes.
    if (options)
        text += std::string("blksize\0" "1468\0" "windowsize\0" "16\0" "tsize\0" "0\0", 35);
    return std::vector<unsigned char>(text.begin(), text.end());
}

// An OACK of name, value pairs, each field zero-terminated.
std::vector<unsigned char> Oack(const std::vector<std::pair<std::string, std::string>> &options)
{
    // With no options the packet is just these two bytes of opcode 6, which the "none taken" case
    // of Negotiation uses.
    std::vector<unsigned char> p = {0, 6};
    for (const auto &[name, value] : options) {
        p.insert(p.end(), name.begin(), name.end());
        p.push_back(0);
        p.insert(p.end(), value.begin(), value.end());
        p.push_back(0);
    }
    return p;
}

// --- against tftpd-hpa -------------------------------------------------------

TEST(TftpAgainstTftpdHpa, FetchesFilesByteForByte)
{
    if (!t::RealRoot())
        GTEST_SKIP() << "SKIPPED: tftpd-hpa needs real root to drop its privileges";
    const std::string dir = "/tmp/tftpboot";
    const std::size_t sizes[] = {0, 700, 1024, 5 * 1024 * 1024};
    for (std::size_t size : sizes)
        t::ServeFile(dir, "f" + std::to_string(size), t::PatternBytes(size));
    t::TftpdHpa server(dir);
    ASSERT_EQ(server.error(), "");

    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const int fd = open("/tmp/image", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const in_addr address = t::Address("127.0.0.1");
        int result = -1;
        textOutputFlag = 0;
        const std::string output = t::CaptureStdout([&] { result = tftp(&address, ("f" + std::to_string(size)).c_str(), fd); });
        textOutputFlag = 1;
        close(fd);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(output, "");
        const auto image = t::ReadFile("/tmp/image");
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->size(), size);
        EXPECT_TRUE(*image == t::PatternBytes(size)) << "content differs";
    }

    const int fd = open("/tmp/image", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const in_addr address = t::Address("127.0.0.1");
    int result = -1;
    // Runs with textOutputFlag at 1 again, so the output shows that the error line comes without
    // any progress marks.
    const std::string output = t::CaptureStdout([&] { result = tftp(&address, "missing", fd); });
    close(fd);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(output, "Server says :File not found\n");
}

// --- against tftpd-hpa and atftpd, options on and off -------------------------

struct Served {
    int result = -1;
    std::string output;
    // Set by the callback only. While it is false, options holds nothing but its defaults and must
    // not be read as the server's answer.
    bool negotiated = false;
    corvex::porting::TftpOptions options;
};

// Fetches name from 127.0.0.1 into /tmp/image, quietly, noting the options.
Served FetchFromServer(const std::string &name)
{
    Served out;
    // The same path is used for every fetch, so O_TRUNC matters: without it a short image would
    // keep the tail of a longer one fetched before.
    const int fd = open("/tmp/image", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    const in_addr address = t::Address("127.0.0.1");
    // This silences marks and timeout signs but not error lines: "Server says :" still reaches
    // output, and the tests read it there.
    textOutputFlag = 0;
    out.output = t::CaptureStdout([&] {
        // The callback captures nothing; it finds the result through the context pointer, so out
        // has to live until the fetch returns.
        out.result = corvex::porting::FetchByTftp(
            address, name.c_str(), fd,
            [](const corvex::porting::TftpOptions &o, void *context) {
                auto *served = static_cast<Served *>(context);
                served->negotiated = true;
                served->options = o;
            },
            &out);
    });
    textOutputFlag = 1;
    close(fd);
    return out;
}

enum class Peer { TftpdHpa, Atftpd };

// Options are switched off by the servers' own arguments: tftpd-hpa is told which ones to refuse,
// atftpd gets one switch for each. The caller still has to check error() on the result.
std::unique_ptr<t::TftpServer> StartPeer(Peer peer, bool options, const std::string &dir)
{
    if (peer == Peer::TftpdHpa)
        return std::make_unique<t::TftpdHpa>(dir, options ? std::vector<std::string>{}
                                                          : std::vector<std::string>{"-r", "blksize", "-r", "tsize"});
    return std::make_unique<t::Atftpd>(dir, options ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"--no-blksize", "--no-tsize",
                                                                               "--no-windowsize", "--no-timeout"});
}

// Returns why a server cannot run here, or an empty text when it can. Root is checked first
// because both servers need it, the atftpd binary only for that one.
std::string PeerMissing(Peer peer)
{
    if (!t::RealRoot())
        return "SKIPPED: the TFTP servers need real root to drop their privileges";
    if (peer == Peer::Atftpd && access(t::AtftpdPath().c_str(), X_OK) != 0)
        return "SKIPPED: atftpd is not unpacked (tools/setup-deps.sh)";
    return "";
}

TEST(TftpAgainstServers, OptionsOnAndOff)
{
    struct Case {
        const char *name;
        Peer peer;
        bool options;
        std::uint32_t window;  // what the server takes
    };
    // tftpd-hpa is expected to leave the window at 1 though 16 is asked for. The 0 in the cases
    // without options is a filler, as the window is checked only when options are on.
    const Case cases[] = {
        {"tftpd-hpa with options", Peer::TftpdHpa, true, 1},
        {"tftpd-hpa without", Peer::TftpdHpa, false, 0},
        {"atftpd with options", Peer::Atftpd, true, 16},
        {"atftpd without", Peer::Atftpd, false, 0},
    };
    const std::string dir = "/tmp/tftpboot";
    // 512 fills one plain block, 1468 one negotiated block and 2936 two, so each needs an empty
    // block at the end in its mode. The largest size ends in a short block either way.
    const std::size_t sizes[] = {0, 512, 700, 1468, 2936, 5 * 1024 * 1024 + 3};
    for (std::size_t size : sizes)
        t::ServeFile(dir, "f" + std::to_string(size), t::PatternBytes(size));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string missing = PeerMissing(c.peer);
        if (!missing.empty()) {
            std::printf("%s\n", missing.c_str());
            // Goes on to the next case instead of skipping the test, so a missing atftpd does not
            // hide the results for tftpd-hpa.
            continue;
        }
        const auto server = StartPeer(c.peer, c.options, dir);
        ASSERT_EQ(server->error(), "");
        for (std::size_t size : sizes) {
            SCOPED_TRACE(size);
            const Served got = FetchFromServer("f" + std::to_string(size));
            EXPECT_EQ(got.result, 0);
            EXPECT_EQ(got.output, "");
            const auto image = t::ReadFile("/tmp/image");
            ASSERT_TRUE(image.has_value());
            EXPECT_EQ(image->size(), size);
            EXPECT_TRUE(*image == t::PatternBytes(size)) << "content differs";
            EXPECT_EQ(got.negotiated, c.options);
            if (c.options) {
                EXPECT_EQ(got.options.blockSize, 1468u);
                EXPECT_EQ(got.options.windowSize, c.window);
                EXPECT_TRUE(got.options.sizeTold);
                EXPECT_EQ(got.options.size, size);
            }
        }
        const Served missingFile = FetchFromServer("missing");
        EXPECT_EQ(missingFile.result, 1);
        // Only the start is compared, because the rest is the server's own wording.
        EXPECT_EQ(missingFile.output.rfind("Server says :", 0), 0u) << missingFile.output;
    }
}

// 64 MiB, twice what plain blocks can number, whole from both servers.
TEST(TftpAgainstServers, WholeImageOf64MiB)
{
    // At 512 bytes this would take 131,072 full blocks, more than 16 bits can number. At the
    // negotiated 1468 bytes it takes 45,715, so the number does not wrap here; BlockNumbersWrap
    // covers that.
    const std::size_t size = 64u * 1024u * 1024u;
    const std::string content = t::PatternBytes(size);
    const std::string dir = "/tmp/tftpboot";
    t::ServeFile(dir, "rom.ima", content);
    for (Peer peer : {Peer::TftpdHpa, Peer::Atftpd}) {
        SCOPED_TRACE(peer == Peer::TftpdHpa ? "tftpd-hpa" : "atftpd");
        const std::string missing = PeerMissing(peer);
        if (!missing.empty()) {
            std::printf("%s\n", missing.c_str());
            continue;
        }
        const auto server = StartPeer(peer, true, dir);
        ASSERT_EQ(server->error(), "");
        const Served got = FetchFromServer("rom.ima");
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.output, "");
        const auto image = t::ReadFile("/tmp/image");
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->size(), size);
        EXPECT_TRUE(*image == content) << "content differs";
    }
}

// Slow: plain blocks from atftpd past the 65,535th. atftpd goes on with
// block 0 for each ACK 65535 sent again; the client gives up at once rather
// than for ever.
TEST(TftpAgainstServersSlow, PlainFromAtftpdPast65535Blocks)
{
    const std::string missing = PeerMissing(Peer::Atftpd);
    if (!missing.empty())
        GTEST_SKIP() << missing;
    const std::string dir = "/tmp/tftpboot";
    // 65536 full blocks and a short one, so the transfer is not over when the plain numbers run
    // out.
    t::ServeFile(dir, "rom.ima", t::PatternBytes(65536u * 512u + 100u));
    const auto server = StartPeer(Peer::Atftpd, false, dir);
    ASSERT_EQ(server->error(), "");
    const auto start = Clock::now();
    const Served got = FetchFromServer("rom.ima");
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.output, "transfer makes no progress\n");
    EXPECT_FALSE(got.negotiated);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    const auto image = t::ReadFile("/tmp/image");
    ASSERT_TRUE(image.has_value());
    // All blocks up to number 65535 are kept and nothing of the one after it, which comes with
    // number 0.
    EXPECT_EQ(image->size(), 65535u * 512u);
}

// --- against scripted servers ------------------------------------------------

TEST(TftpScripted, SmallFilesAndTheirAcks)
{
    struct Case {
        std::size_t size;
        std::vector<unsigned> acks;
    };
    // 700 bytes are 512 and 188, so two ACKs. 1024 bytes need a third block, an empty one, and an
    // empty file still has one block to acknowledge.
    const Case cases[] = {{0, {1}}, {700, {1, 2}}, {1024, {1, 2, 3}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = t::PatternBytes(c.size);
        std::vector<unsigned> acks;
        std::vector<unsigned char> request;
        const Fetched f = Fetch("fw/rom.ima", [&](t::Udp &listen) {
            Session s(listen);
            // A failed ASSERT in a script leaves only the script. The client goes on without a
            // server until it gives up, and the checks after Fetch then fail as well.
            ASSERT_TRUE(s.awaitRequest());
            request = s.request;
            EXPECT_TRUE(s.serve(content));
            s.next(200);  // nothing more comes
            acks = s.acks();
        });
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.output, "");
        EXPECT_TRUE(f.image == content);
        // The request carries the options although this server ignores them: an answer that starts
        // with block 1 instead of an OACK means a plain transfer.
        EXPECT_EQ(request, Rrq("fw/rom.ima"));
        EXPECT_EQ(acks, c.acks);
    }
}

TEST(TftpScripted, ServerErrors)
{
    struct Case {
        unsigned code;
        std::string text;
        const char *output;
    };
    // An empty text makes the client print its own words for the code, and nothing at all for code
    // 9. A text from the server wins over the code, as with "nope".
    const Case cases[] = {
        {1, "", "Server says :File not found\n"},
        {0, "", "Server says :Undefined error\n"},
        {7, "", "Server says :No such user\n"},
        {9, "", ""},
        {2, "nope", "Server says :nope\n"},
        {9, std::string(600, 'x'), nullptr},  // text cut at 511
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        std::vector<unsigned> got;
        const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
            Session s(listen);
            ASSERT_TRUE(s.awaitRequest());
            EXPECT_TRUE(s.block(1, std::string(512, 'a')));
            auto error = t::ErrorPacket(c.code, c.text);
            // Cuts the long error to 516 bytes, the size of a full plain block with its header.
            // That leaves 512 x and no closing zero, of which the client prints 511; the shorter
            // errors stay whole.
            error.resize(std::min<std::size_t>(error.size(), 516));
            s.send(error);
            s.next(200);
            got = s.acks();
        });
        EXPECT_EQ(f.result, 1);
        // A null output stands for the long text, whose expected line is put together here.
        EXPECT_EQ(f.output, c.output != nullptr ? c.output : "Server says :" + std::string(511, 'x') + "\n");
        EXPECT_EQ(f.image, std::string(512, 'a')) << "blocks before the failure are kept";
        EXPECT_EQ(got, std::vector<unsigned>{1}) << "nothing sent after the ERROR";
    }
}

// Datagrams that are neither an ERROR nor the awaited block: nothing
// written, nothing acknowledged that was not received, the last ACK again.
TEST(TftpScripted, UnexpectedDatagramsGetTheLastPacketAgain)
{
    struct Case {
        const char *name;
        std::vector<unsigned char> datagram;
    };
    // The short datagram has three bytes and so not even a whole block number. The later block has
    // valid form, and its z would show in the image if it were taken.
    const Case cases[] = {
        {"repeated block (as after a lost ACK)", t::DataPacket(1, std::string(512, 'a'))},
        {"later block", t::DataPacket(3, std::string(512, 'z'))},
        {"short datagram", {0, 3, 0}},
        {"empty datagram", {}},
        {"unknown opcode", {0, 9, 0, 2, 'x'}},
        {"ACK from the server", t::AckPacket(2)},
        {"read request from the server", Rrq("x")},
    };
    const std::string content = std::string(512, 'a') + std::string(100, 'b');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned> acks;
        const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
            Session s(listen);
            ASSERT_TRUE(s.awaitRequest());
            EXPECT_TRUE(s.block(1, content.substr(0, 512)));
            s.send(c.datagram);
            // Waiting for the repeated ACK before block 2 goes out makes sure that the odd
            // datagram was handled on its own.
            auto again = s.next();
            EXPECT_TRUE(again && t::Opcode(*again) == 4 && t::Number(*again) == 1);
            EXPECT_TRUE(s.serve(content, 2));
            s.next(200);
            acks = s.acks();
        });
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.output, "");
        EXPECT_TRUE(f.image == content) << "no block written twice";
        // ACK 1 for the block, ACK 1 again for the odd datagram, ACK 2 for the end.
        EXPECT_EQ(acks, (std::vector<unsigned>{1, 1, 2}));
    }
}

// The server's address and, once fixed, its transfer port: anything else is
// foreign, prints "TT" and gets the last packet again.
TEST(TftpScripted, ForeignDatagrams)
{
    struct Case {
        const char *name;
        const char *address;
        bool beforeFirstBlock;
    };
    const Case cases[] = {
        {"another port of the server's address", "127.0.0.1", false},
        {"another loopback address", "127.0.0.2", false},
        {"another address before the port is fixed", "127.0.0.2", true},
    };
    const std::string content = std::string(512, 'a') + "end";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned> acks;
        int requests = 0;
        const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
            Session s(listen);
            ASSERT_TRUE(s.awaitRequest());
            ++requests;
            // Port 0 gives the stranger a port of its own, so in the first case it differs from
            // the server by the port alone.
            t::Udp stranger(c.address, 0);
            ASSERT_TRUE(stranger.ok());
            if (c.beforeFirstBlock) {
                stranger.sendTo(s.client, t::DataPacket(1, std::string(512, 'x')));
                // Until a block is taken the last packet is the read request, so the repeat
                // arrives on port 69 and not on the transfer port.
                EXPECT_TRUE(s.awaitRequest()) << "the read request goes out again";
                ++requests;
                EXPECT_TRUE(s.serve(content));
            } else {
                EXPECT_TRUE(s.block(1, content.substr(0, 512)));
                // The number is the one the client waits for, so only the sender's address or port
                // can be the cause of its refusal.
                stranger.sendTo(s.client, t::DataPacket(2, std::string(512, 'x')));
                auto again = s.next();
                EXPECT_TRUE(again && t::Opcode(*again) == 4 && t::Number(*again) == 1);
                EXPECT_TRUE(s.serve(content, 2));
            }
            s.next(200);
            acks = s.acks();
        });
        EXPECT_EQ(f.result, 0);
        // One "TT" for the one foreign datagram. A datagram from the right sender with the wrong
        // content prints nothing, as the test before shows.
        EXPECT_EQ(f.output, "TT");
        EXPECT_TRUE(f.image == content);
        EXPECT_EQ(requests, c.beforeFirstBlock ? 2 : 1);
        EXPECT_EQ(acks, c.beforeFirstBlock ? (std::vector<unsigned>{1, 2}) : (std::vector<unsigned>{1, 1, 2}));
    }
}

TEST(TftpScripted, WriteErrorEndsTheTransfer)
{
    std::vector<unsigned> acks;
    // The image path is /dev/full, which opens like a file but fails writes with "no space left".
    const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
        Session s(listen);
        ASSERT_TRUE(s.awaitRequest());
        EXPECT_TRUE(s.block(1, std::string(512, 'a')));
        // Sent with send() and not block(), since no ACK is expected for it.
        s.send(t::DataPacket(2, "end"));
        s.next(200);
        acks = s.acks();
    }, 1, "/dev/full");
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.output, "write error\n");
    EXPECT_EQ(acks, std::vector<unsigned>{1}) << "the block that could not be written is not acknowledged";
}

// No route to the server in this namespace: the send fails at once.
TEST(TftpScripted, SendFails)
{
    const int fd = open("/tmp/image", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // From a range reserved for documentation. Fetch is not used because there is no server to
    // run.
    const in_addr address = t::Address("192.0.2.7");
    int result = -1;
    const std::string output = t::CaptureStdout([&] { result = tftp(&address, "rom.ima", fd); });
    close(fd);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(output, "could not send data\n");
}

TEST(TftpScripted, RemoteNameLimit)
{
    // Two bytes of opcode, 506 of name and 7 for the mode with its zeros make 515; the options add
    // 35 more.
    const std::string longest(506, 'n');
    std::vector<unsigned char> request;
    const Fetched sent = Fetch(longest, [&](t::Udp &listen) {
        Session s(listen);
        ASSERT_TRUE(s.awaitRequest());
        request = s.request;
        s.send(t::ErrorPacket(1, ""));
    });
    EXPECT_EQ(request, Rrq(longest));
    EXPECT_EQ(request.size(), 515u + 35u) << "the longest name with the options";
    EXPECT_EQ(sent.output, "Server says :File not found\n");

    // Starts as true so that the check below also fails if the script never ran.
    bool anything = true;
    // One character more than the longest name. The refusal is the client's own, so nothing may
    // arrive on port 69.
    const Fetched refused = Fetch(longest + "n", [&](t::Udp &listen) { anything = listen.receive(200).has_value(); });
    EXPECT_EQ(refused.result, 1);
    EXPECT_EQ(refused.output, "too long remote-filename\n");
    EXPECT_FALSE(anything) << "no packet for a name that is too long";
}

// A mark every 60th cycle (the read request is the first), 32 a line.
TEST(TftpScripted, ProgressMarks)
{
    struct Case {
        unsigned blocks;  // the last one short
        std::string output;
    };
    std::string line;
    for (int i = 0; i < 32; ++i)
        line += "##";
    // The cycles are the blocks plus one for the request: 59 blocks make 60 and so one mark, 1919
    // make 1920 = 32 * 60 and fill the line, and 1979 make 1980 and start the next.
    const Case cases[] = {
        {58, ""},                                         // 59 cycles
        {59, "##"},                                       // the 60th cycle
        {119, "####"},                                    // 120 cycles
        {1919, line + "\n"},                              // the 32nd mark ends its line
        {1979, line + "\n##"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocks);
        // One block less than the count in full and 7 bytes more, so the last block is short and
        // no empty one is added to the cycles.
        const std::string content = t::PatternBytes(std::size_t{c.blocks - 1} * 512 + 7);
        const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
            Session s(listen);
            ASSERT_TRUE(s.awaitRequest());
            EXPECT_TRUE(s.serve(content));
        });
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.output, c.output);
        EXPECT_TRUE(f.image == content);
    }
    // The counters advance with the flag at 0; nothing is printed.
    const std::string content = t::PatternBytes(1918 * 512 + 7);
    const Fetched quiet = Fetch("rom.ima", [&](t::Udp &listen) {
        Session s(listen);
        ASSERT_TRUE(s.awaitRequest());
        EXPECT_TRUE(s.serve(content));
    }, 0);
    EXPECT_EQ(quiet.result, 0);
    EXPECT_EQ(quiet.output, "");
}

// Slow: the server never answers; six read requests 6 s apart, then "LTT".
TEST(TftpScriptedSlow, ServerNeverAnswers)
{
    std::vector<Clock::time_point> requests;
    const auto start = Clock::now();
    const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
        // 8 s is longer than the 6 s between two requests, so the loop ends only when the client
        // has stopped asking.
        while (auto d = listen.receive(8000)) {
            EXPECT_EQ(d->bytes, Rrq("rom.ima"));
            requests.push_back(Clock::now());
        }
    });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(f.result, 1);
    // One "TT" for each of the six waits, then "LTT" for giving up.
    EXPECT_EQ(f.output, "TTTTTTTTTTTTLTT\n");
    ASSERT_EQ(requests.size(), 6u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(requests[i] - requests[i - 1]).count();
        // The range leaves room for timer grain and a busy machine around the 6 s.
        EXPECT_GE(gap, 5900);
        EXPECT_LE(gap, 7500);
    }
    EXPECT_GE(took, 36000);
}

// Slow: silence after the first block ends the transfer after one wait; the
// last ACK is not sent again.
TEST(TftpScriptedSlow, SilenceAfterFirstBlock)
{
    std::vector<unsigned> acks;
    const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
        Session s(listen);
        ASSERT_TRUE(s.awaitRequest());
        EXPECT_TRUE(s.block(1, std::string(512, 'a')));
        // Outlasts the client's wait of 6 s, so an ACK sent again at the timeout would be seen.
        s.next(7000);
        acks = s.acks();
    });
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.output, "TTLTT\n");
    EXPECT_EQ(f.image, std::string(512, 'a'));
    EXPECT_EQ(acks, std::vector<unsigned>{1});
}

// Slow: with textOutputFlag at 0 neither "TT" nor "LTT" is printed.
TEST(TftpScriptedSlow, QuietTimeout)
{
    const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
        Session s(listen);
        ASSERT_TRUE(s.awaitRequest());
        EXPECT_TRUE(s.block(1, std::string(512, 'a')));
        s.next(7000);
    }, 0);
    EXPECT_EQ(f.result, 1);
    // With nothing printed, the result of 1 is the only sign of the failure.
    EXPECT_EQ(f.output, "");
}

// Slow: the block after the 65,535th (number 0 on the wire) is never taken.
TEST(TftpScriptedSlow, NoBlockAfterThe65535th)
{
    std::vector<unsigned> tail;
    const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
        Session s(listen);
        ASSERT_TRUE(s.awaitRequest());
        const std::string full(512, 'f');
        for (unsigned n = 1; n <= 65535; ++n) {
            if (!s.block(n, full)) {
                ADD_FAILURE() << "block " << n;
                return;
            }
            // Keeps 65,535 ACKs from piling up, and leaves in tail only what is received after the
            // last full block.
            s.got.clear();
        }
        s.send(t::DataPacket(0, "end"));
        // The first call takes the repeated ACK 65535; the second waits beyond the client's
        // timeout to show that nothing else follows.
        s.next();
        s.next(7000);
        tail = s.acks();
    }, 0);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.image.size(), 65535u * 512u);
    EXPECT_EQ(tail, std::vector<unsigned>{65535}) << "the last ACK again, nothing for block 0";
}

// --- option negotiation against scripted servers ------------------------------

using Options = std::vector<std::pair<std::string, std::string>>;

// The server's answer to the options: what it accepted is used, anything
// else ends the transfer with an ERROR to the server.
TEST(TftpOptionsScripted, Negotiation)
{
    struct Case {
        const char *name;
        Options oack;
        std::size_t blockSize;  // 0: refused
        unsigned window;
        unsigned errorCode;     // what a refusal sends
    };
    // An option the server leaves out falls back to 512 bytes or a window of 1. Smaller values are
    // taken and larger ones refused, and names match in either case. Refusals send code 8, except
    // for the size one byte over 128 MiB, which sends 3.
    const Case cases[] = {
        {"all as asked", {{"blksize", "1468"}, {"windowsize", "16"}, {"tsize", "40000"}}, 1468, 16, 0},
        {"smaller values, upper case", {{"BLKSIZE", "700"}, {"WindowSize", "3"}}, 700, 3, 0},
        {"block size only", {{"blksize", "512"}}, 512, 1, 0},
        {"smallest block", {{"blksize", "8"}}, 8, 1, 0},
        {"none taken: plain after ACK 0", {}, 512, 1, 0},
        {"block size larger than asked", {{"blksize", "1469"}}, 0, 0, 8},
        {"window larger than asked", {{"windowsize", "17"}}, 0, 0, 8},
        {"block size under 8", {{"blksize", "7"}}, 0, 0, 8},
        {"window of 0", {{"windowsize", "0"}}, 0, 0, 8},
        {"option not asked for", {{"blksize", "1468"}, {"timeout", "5"}}, 0, 0, 8},
        {"option twice", {{"blksize", "1468"}, {"blksize", "512"}}, 0, 0, 8},
        {"value not a number", {{"blksize", "14x"}}, 0, 0, 8},
        {"value empty", {{"tsize", ""}}, 0, 0, 8},
        {"image larger than the flash", {{"tsize", "134217729"}}, 0, 0, 3},
    };
    const std::string content = t::PatternBytes(40000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<t::Datagram> refusal;
        std::vector<unsigned> acks;
        const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
            Session s(listen);
            ASSERT_TRUE(s.awaitRequest());
            EXPECT_EQ(s.request, Rrq("rom.ima"));
            if (c.blockSize == 0) {
                s.send(Oack(c.oack));
                // Kept for the checks after Fetch: in place of ACK 0 the client must answer with
                // an ERROR, and no data is sent in this branch.
                refusal = s.next();
                s.next(200);
                return;
            }
            ASSERT_TRUE(s.acknowledge(Oack(c.oack)));
            EXPECT_TRUE(s.serveWindows(content, c.blockSize, c.window));
            s.next(200);
            acks = s.acks();
        });
        if (c.blockSize == 0) {
            EXPECT_EQ(f.result, 1);
            ASSERT_TRUE(refusal.has_value());
            EXPECT_EQ(t::Opcode(*refusal), 5u);
            EXPECT_EQ(t::Number(*refusal), c.errorCode);
            EXPECT_EQ(f.image, "");
            // Some line has to be printed, but its wording is left open.
            EXPECT_NE(f.output, "");
            continue;
        }
        EXPECT_EQ(f.result, 0);
        EXPECT_TRUE(f.image == content);
        // Adding one counts the short last block, which is empty when the size divides evenly:
        // 40000 bytes at 8 are 5000 full blocks and one more. At 1468 there are 28 blocks, in
        // windows of 16 two ACKs, and three with ACK 0.
        const std::size_t blocks = content.size() / c.blockSize + 1;
        EXPECT_EQ(acks.size(), 1 + (blocks + c.window - 1) / c.window) << "ACK 0, then one a window";
    }
}

// ERROR 8 to the options: the request once more without them, to port 69,
// and a plain transfer from the server's new port.
TEST(TftpOptionsScripted, Error8FallsBackToPlain)
{
    const std::string content = t::PatternBytes(1300);
    std::vector<unsigned char> second;
    std::vector<unsigned> acks;
    const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
        {
            // The refusal and the transfer each have their own Session and so their own port. The
            // client has to forget the first port, or it would treat the blocks as foreign.
            Session refusing(listen);
            ASSERT_TRUE(refusing.awaitRequest());
            refusing.send(t::ErrorPacket(8, "no options here"));
        }
        Session s(listen);
        ASSERT_TRUE(s.awaitRequest());
        second = s.request;
        EXPECT_TRUE(s.serve(content));
        s.next(200);
        acks = s.acks();
    });
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.output, "");
    EXPECT_EQ(second, Rrq("rom.ima", false));
    EXPECT_TRUE(f.image == content);
    // 1300 bytes are 512, 512 and 276. No ACK 0 comes first, because no options were agreed on.
    EXPECT_EQ(acks, (std::vector<unsigned>{1, 2, 3}));

    // Only once: ERROR 8 to the plain request ends the transfer.
    const Fetched twice = Fetch("rom.ima", [&](t::Udp &listen) {
        // Answers two requests and no more. A client that asked a third time would run into its
        // timeouts and not end with this text.
        for (int i = 0; i < 2; ++i) {
            Session s(listen);
            ASSERT_TRUE(s.awaitRequest());
            s.send(t::ErrorPacket(8, "still no"));
        }
    });
    EXPECT_EQ(twice.result, 1);
    EXPECT_EQ(twice.output, "Server says :still no\n");
}

// An empty file and a file of exactly one block, at each block size: the
// last block is the first one shorter than the block.
TEST(TftpOptionsScripted, EmptyAndOneBlockFiles)
{
    const std::size_t sizes[] = {0, 8, 512, 1000, 1468};  // 0: plain
    for (std::size_t blockSize : sizes) {
        for (bool oneBlock : {false, true}) {
            SCOPED_TRACE(std::to_string(blockSize) + (oneBlock ? " one block" : " empty"));
            const std::size_t size = blockSize == 0 ? 512 : blockSize;
            const std::string content = oneBlock ? t::PatternBytes(size) : "";
            std::vector<unsigned> acks;
            const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
                Session s(listen);
                ASSERT_TRUE(s.awaitRequest());
                if (blockSize == 0) {
                    EXPECT_TRUE(s.serve(content));
                } else {
                    ASSERT_TRUE(s.acknowledge(Oack({{"blksize", std::to_string(blockSize)}, {"windowsize", "16"}})));
                    EXPECT_TRUE(s.serveWindows(content, blockSize, 16));
                }
                s.next(200);
                acks = s.acks();
            });
            EXPECT_EQ(f.result, 0);
            EXPECT_TRUE(f.image == content);
            // A negotiated transfer starts with ACK 0. One full block and the empty one after it
            // fit in a single window, so only 2 is acknowledged; plain mode acknowledges 1 and 2
            // separately.
            std::vector<unsigned> expected = blockSize == 0 ? std::vector<unsigned>{} : std::vector<unsigned>{0};
            expected.push_back(oneBlock ? 2 : 1);
            if (blockSize == 0 && oneBlock)
                expected = {1, 2};
            EXPECT_EQ(acks, expected);
        }
    }
}

// Block 5 of the first window lost: the client acknowledges block 4 once,
// takes the server's window again from block 5, and writes each block once,
// in order.
TEST(TftpOptionsScripted, LostBlockInsideAWindow)
{
    const std::size_t size = 1468;
    const std::string content = t::PatternBytes(40 * size + 100);
    std::vector<unsigned> acks;
    const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
        Session s(listen);
        ASSERT_TRUE(s.awaitRequest());
        ASSERT_TRUE(s.acknowledge(Oack({{"blksize", "1468"}, {"windowsize", "16"}})));
        // Block 6 is the first the client sees out of order. The ten blocks after it are out of
        // order too.
        for (unsigned n = 1; n <= 16; ++n)
            if (n != 5)
                s.send(t::DataPacket(n, content.substr((n - 1) * size, size)));
        auto ack = s.next();
        EXPECT_TRUE(ack && t::Opcode(*ack) == 4 && t::Number(*ack) == 4);
        // The rest of the old window must not draw an ACK for each block, or the server would
        // start the window over many times.
        EXPECT_FALSE(s.next(300).has_value()) << "one ACK for the gap";
        // The windows now start at block 5 and end at 20, 36 and 41, which gives the last three
        // ACKs in the list.
        EXPECT_TRUE(s.serveWindows(content, size, 16, 5));
        s.next(200);
        acks = s.acks();
    });
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.output, "##");  // 41 blocks of 1,468 bytes: one mark
    EXPECT_TRUE(f.image == content) << "each block once, in order";
    EXPECT_EQ(acks, (std::vector<unsigned>{0, 4, 20, 36, 41}));
}

// A window sent again (its ACK lost): acknowledged once more, nothing
// written twice.
TEST(TftpOptionsScripted, DuplicateWindow)
{
    const std::size_t size = 512;
    // 20 full blocks and one byte make 21 blocks, so the windows of 8 end at 8, 16 and 21.
    const std::string content = t::PatternBytes(20 * size + 1);
    std::vector<unsigned> acks;
    const Fetched g = Fetch("rom.ima", [&](t::Udp &listen) {
        Session s(listen);
        ASSERT_TRUE(s.awaitRequest());
        ASSERT_TRUE(s.acknowledge(Oack({{"blksize", "512"}, {"windowsize", "8"}})));
        // Both rounds go out before an ACK is read, so the copy is already on its way when the
        // client acknowledges the first round.
        for (int round = 0; round < 2; ++round)
            for (unsigned n = 1; n <= 8; ++n)
                s.send(t::DataPacket(n, content.substr((n - 1) * size, size)));
        auto first = s.next();
        EXPECT_TRUE(first && t::Opcode(*first) == 4 && t::Number(*first) == 8);
        auto again = s.next();
        EXPECT_TRUE(again && t::Opcode(*again) == 4 && t::Number(*again) == 8);
        EXPECT_FALSE(s.next(300).has_value()) << "one ACK for the repeated window";
        EXPECT_TRUE(s.serveWindows(content, size, 8, 9));
        s.next(200);
        acks = s.acks();
    });
    EXPECT_EQ(g.result, 0);
    EXPECT_TRUE(g.image == content);
    EXPECT_EQ(acks, (std::vector<unsigned>{0, 8, 8, 16, 21}));
}

// With options, block numbers wrap from 65,535 to 0 and the transfer goes on.
TEST(TftpOptionsScripted, BlockNumbersWrap)
{
    // The smallest block size makes the number wrap with only 560,003 bytes of content.
    const std::size_t size = 8;
    const std::string content = t::PatternBytes(70000 * size + 3);
    std::vector<unsigned> acks;
    const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
        Session s(listen);
        ASSERT_TRUE(s.awaitRequest());
        ASSERT_TRUE(s.acknowledge(Oack({{"blksize", "8"}, {"windowsize", "16"}})));
        EXPECT_TRUE(s.serveWindows(content, size, 16));
        acks = s.acks();
    }, 0);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.image.size(), content.size());
    // The image is whole only if the client counts on past the wrap and does not take block 0 for
    // a repeat.
    EXPECT_TRUE(f.image == content);
    ASSERT_GE(acks.size(), 2u);
    // 70001 - 65536 = 4465 is the number on the wire for the last block.
    EXPECT_EQ(acks.back(), 70001u & 0xffff);
}

// A datagram longer than the block and its header is never taken, not even
// in part: the transfer fails with the blocks before it.
TEST(TftpScripted, LongerDatagramFailsTheTransfer)
{
    struct Case {
        const char *name;
        std::size_t blockSize;  // 0: plain
        std::size_t datagram;   // bytes of data in block 2
    };
    // The names with 1,024 and 2,000 bytes mean the whole datagram, header included: 1020 + 4 and
    // 1996 + 4. The others are one data byte over the block size.
    const Case cases[] = {
        {"plain, one byte more", 0, 513}, {"plain, 1,024 bytes", 0, 1020}, {"512 negotiated", 512, 513},
        {"1,468 negotiated", 1468, 1469}, {"1,468 negotiated, 2,000 bytes", 1468, 1996},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t size = c.blockSize == 0 ? 512 : c.blockSize;
        std::vector<unsigned> acks;
        const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
            Session s(listen);
            ASSERT_TRUE(s.awaitRequest());
            if (c.blockSize != 0) {
                // No window size is offered, so each block is acknowledged by itself and block()
                // can be used for the next one.
                ASSERT_TRUE(s.acknowledge(Oack({{"blksize", std::to_string(size)}})));
            }
            EXPECT_TRUE(s.block(1, std::string(size, 'a')));
            s.send(t::DataPacket(2, std::string(c.datagram, 'b')));
            s.next(300);
            acks = s.acks();
        });
        EXPECT_EQ(f.result, 1);
        EXPECT_EQ(f.output, "block longer than the block size\n");
        EXPECT_EQ(f.image, std::string(size, 'a'));
        // acks() would show any other packet, an ERROR included, as a number above 100000, so this
        // also says that the client ended without a word to the server.
        EXPECT_EQ(acks.back(), 1u) << "nothing acknowledged after block 1";
    }
}

// A server that goes on sending what brings no progress (atftpd sends block
// 0 again for each ACK 65535 in plain mode) ends the transfer at once rather
// than keeping the flasher alive.
TEST(TftpScripted, DatagramsWithoutProgressEndTheTransfer)
{
    struct Case {
        const char *name;
        bool options;
        bool foreign;
    };
    const Case cases[] = {
        {"plain, block 1 again and again", false, false},
        {"plain, datagrams from a stranger", false, true},
        {"window of 4, block 1 again and again", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t answered = 0;
        bool silentAtEnd = false;
        const auto start = Clock::now();
        const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
            Session s(listen);
            ASSERT_TRUE(s.awaitRequest());
            if (c.options) {
                ASSERT_TRUE(s.acknowledge(Oack({{"blksize", "512"}, {"windowsize", "4"}})));
                // Blocks 1 to 3 draw no answer inside a window of 4; block() then sends the fourth
                // and waits for the ACK of the whole window.
                for (unsigned n = 1; n < 4; ++n)
                    s.send(t::DataPacket(n, std::string(512, 'a')));
                EXPECT_TRUE(s.block(4, std::string(512, 'a')));
            } else {
                EXPECT_TRUE(s.block(1, std::string(512, 'a')));
            }
            t::Udp stranger("127.0.0.2", 0);
            // Forgets the ACKs of the good blocks, so that answered counts only replies to the
            // useless datagrams.
            s.got.clear();
            // Bounded: the client must give up long before.
            for (int i = 0; i < 200; ++i) {
                if (c.foreign)
                    stranger.sendTo(s.client, t::DataPacket(2, std::string(512, 'x')));
                else
                    s.send(t::DataPacket(1, std::string(512, 'a')));
                // A repeated window is answered once at most, so with options the script listens
                // after every fourth datagram; in plain mode it listens after each.
                if (!c.options || i % 4 == 3) {
                    // A second without an answer is taken as the end of the client, as it
                    // otherwise replies at once.
                    if (!s.next(1000)) {
                        silentAtEnd = true;
                        break;
                    }
                }
            }
            answered = s.got.size();
        }, 0);
        EXPECT_EQ(f.result, 1);
        EXPECT_EQ(f.output, "transfer makes no progress\n");
        EXPECT_TRUE(silentAtEnd);
        EXPECT_LE(answered, 6u) << "the last ACK again a few times, then nothing";
        // Below the client's own wait of 6 s, and it includes the script's second of silence, so a
        // client that ended by timeout would fail here.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "no wait for a timeout";
        // The one window of four blocks, 4 * 512 = 2048 bytes, or the single plain block; no
        // repeat is written.
        EXPECT_EQ(f.image, std::string(c.options ? 2048 : 512, 'a'));
    }
}

// With options a mark stands for 30,720 data bytes, 32 a line.
TEST(TftpOptionsScripted, ProgressMarks)
{
    struct Case {
        std::size_t bytes;
        std::string output;
    };
    // One byte short of a mark, exactly one, and three with 5 bytes left over, which count for
    // nothing.
    const Case cases[] = {{30719, ""}, {30720, "##"}, {3 * 30720 + 5, "######"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string content = t::PatternBytes(c.bytes);
        const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
            Session s(listen);
            ASSERT_TRUE(s.awaitRequest());
            // At 1024 bytes a mark falls due after 30 blocks, inside the second window of 16, so
            // marks follow the bytes and not the windows.
            ASSERT_TRUE(s.acknowledge(Oack({{"blksize", "1024"}, {"windowsize", "16"}})));
            EXPECT_TRUE(s.serveWindows(content, 1024, 16));
        });
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.output, c.output);
    }
}

}  // namespace
