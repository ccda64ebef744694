// The TFTP client against Debian's tftpd-hpa and against scripted servers of
// our own, in the test's private network namespace (loopback only).
#include "TftpClient.h"
#include "TestSupport.h"
#include "TftpPeers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace t = corvex::test;
using Clock = std::chrono::steady_clock;

// What one run of the client left behind. result starts at -1, a value no test here expects, so a
// call that never set it cannot pass for success (0) or failure (1).
struct Fetched {
    int result = -1;
    std::string output;
    std::string image;
};

// Runs the client for name against 127.0.0.1 while script serves in a thread.
Fetched Fetch(const std::string &name, const std::function<void(t::Udp &listen)> &script, int flag = 1,
              const char *imagePath = "/tmp/image")
{
    // The socket is bound before the server thread and the client start, so the first read request
    // finds a listener however late the script gets to run.
    t::Udp listen("127.0.0.1", 69);
    EXPECT_TRUE(listen.ok());
    std::thread server([&] { script(listen); });
    const int fd = open(imagePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    const in_addr address = t::Address("127.0.0.1");
    Fetched out;
    // textOutputFlag is a global of the client, so it is set just for this call and put back to 1
    // below, where the next test expects it.
    textOutputFlag = flag;
    // The client runs in the calling thread while the script plays the server in the other. An
    // ASSERT that fails inside a script leaves only the script's lambda; the client then runs on
    // until its own timeouts end it.
    out.output = t::CaptureStdout([&] { out.result = tftp(&address, name.c_str(), fd); });
    textOutputFlag = 1;
    // Joining first makes it safe for the caller to read the variables its script captured by
    // reference, such as the recorded ACKs.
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
    // Port 0 lets the kernel pick a free port, so the data comes from a port other than the one
    // the request went to, and the client has to learn it from the first block.
    t::Udp xfer{"127.0.0.1", 0};
    sockaddr_in client{};
    std::vector<unsigned char> request;
    std::vector<t::Datagram> got;  // what came to the transfer port

    // Takes a read request from the listening socket and remembers its sender, which send() needs;
    // call it before any block goes out. Requests are not added to got, so acks() does not show a
    // repeated one.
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
    // The default of 3 s is shorter than the client's 6 s wait, so a packet that arrives in time
    // was prompted by a datagram and not by a timeout. Whatever arrives is recorded, expected or
    // not, and shows up later in acks().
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
        // Exactly one datagram is read: a repeated ACK or any other packet makes the block fail
        // instead of being skipped.
        auto ack = next();
        return ack && t::Opcode(*ack) == 4 && t::Number(*ack) == number;
    }
    // The rest of content from block first on, ending with a short block.
    bool serve(const std::string &content, unsigned first = 1)
    {
        for (unsigned number = first;; ++number) {
            const std::size_t at = std::size_t{number - 1} * 512;
            // Content that is a multiple of 512 needs an empty block to mark its end. With 1024
            // bytes, blocks 1 and 2 are full, block 3 starts at 1024, past the last byte, and goes
            // out empty; with 0 bytes block 1 is already the empty one.
            const std::string chunk = at < content.size() ? content.substr(at, 512) : "";
            if (!block(number, chunk))
                return false;
            if (chunk.size() < 512)
                return true;
        }
    }
    // Reduces the recorded packets to one list to compare. A packet that is not an ACK becomes
    // 100000 plus its opcode, above the largest block number of 65535, so an ERROR (opcode 5)
    // shows as 100005 and cannot be mistaken for an ACK.
    std::vector<unsigned> acks() const
    {
        std::vector<unsigned> out;
        for (const auto &d : got)
            out.push_back(t::Opcode(d) == 4 ? t::Number(d) : 100000 + t::Opcode(d));
        return out;
    }
};

std::vector<unsigned char> Rrq(const std::string &name)
{
    // The lengths are given because the literals contain zero bytes, at which a plain conversion
    // from a C string would stop. The 7 counts the zero that ends the name, the five letters of
    // the mode and its own closing zero.
    const std::string text = std::string("\0\1", 2) + name + std::string("\0octet\0", 7);
    return std::vector<unsigned char>(text.begin(), text.end());
}

// --- against tftpd-hpa -------------------------------------------------------

TEST(TftpAgainstTftpdHpa, FetchesFilesByteForByte)
{
    if (!t::RealRoot())
        GTEST_SKIP() << "SKIPPED: tftpd-hpa needs real root to drop its privileges";
    const std::string dir = "/tmp/tftpboot";
    // An empty file, one with a short last block, an exact multiple of 512 that needs an empty
    // last block, and 5 MiB, which takes 10240 full blocks and an empty one.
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
        // The largest file runs through more than 10000 cycles and would print progress marks, so
        // the flag is 0 to keep the expected output empty. It goes back to 1 before the ASSERT
        // below can leave the test, and the missing file further down needs it printed.
        textOutputFlag = 0;
        const std::string output = t::CaptureStdout([&] { result = tftp(&address, ("f" + std::to_string(size)).c_str(), fd); });
        textOutputFlag = 1;
        close(fd);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(output, "");
        const auto image = t::ReadFile("/tmp/image");
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->size(), size);
        // Compared inside EXPECT_TRUE so that a mismatch does not dump megabytes of content into
        // the test log.
        EXPECT_TRUE(*image == t::PatternBytes(size)) << "content differs";
    }

    const int fd = open("/tmp/image", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const in_addr address = t::Address("127.0.0.1");
    int result = -1;
    const std::string output = t::CaptureStdout([&] { result = tftp(&address, "missing", fd); });
    close(fd);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(output, "Server says :File not found\n");
}

// --- against scripted servers ------------------------------------------------

TEST(TftpScripted, SmallFilesAndTheirAcks)
{
    struct Case {
        std::size_t size;
        std::vector<unsigned> acks;
    };
    // 700 bytes are 512 and 188, hence two ACKs; 1024 bytes are two full blocks and an empty
    // third, hence three.
    const Case cases[] = {{0, {1}}, {700, {1, 2}}, {1024, {1, 2, 3}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = t::PatternBytes(c.size);
        std::vector<unsigned> acks;
        std::vector<unsigned char> request;
        const Fetched f = Fetch("fw/rom.ima", [&](t::Udp &listen) {
            Session s(listen);
            ASSERT_TRUE(s.awaitRequest());
            request = s.request;
            EXPECT_TRUE(s.serve(content));
            // A stray packet within 200 ms would be recorded and make the ACK list below too long.
            s.next(200);  // nothing more comes
            acks = s.acks();
        });
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.output, "");
        EXPECT_TRUE(f.image == content);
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
    // Text sent by the server wins over the client's own wording for the code, as "nope" with code
    // 2 shows. Without text the code picks the message, and a code without a message (9) prints
    // nothing, though the transfer still fails.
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
            // One full block goes through first, so the error strikes in mid-transfer and the
            // image has something to keep.
            EXPECT_TRUE(s.block(1, std::string(512, 'a')));
            auto error = t::ErrorPacket(c.code, c.text);
            // 516 bytes are the 4-byte header and 512 bytes of text, the size of a full data
            // packet. The 600-character text is cut there and arrives without its closing zero, so
            // the client must end the string itself; it prints 511 characters.
            error.resize(std::min<std::size_t>(error.size(), 516));
            s.send(error);
            s.next(200);
            got = s.acks();
        });
        EXPECT_EQ(f.result, 1);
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
    // Each datagram differs from the awaited block 2 in one way. The unknown opcode and the ACK
    // carry number 2, so only the opcode gives them away, and the short one ends in the middle of
    // its block number. The 'z' data would show up in the image if it were written.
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
            auto again = s.next();
            EXPECT_TRUE(again && t::Opcode(*again) == 4 && t::Number(*again) == 1);
            EXPECT_TRUE(s.serve(content, 2));
            s.next(200);
            acks = s.acks();
        });
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.output, "");
        EXPECT_TRUE(f.image == content) << "no block written twice";
        // Block 1 is acknowledged, then acknowledged again in reply to the odd datagram, then
        // block 2 ends the transfer. The odd datagram costs one extra ACK and no progress.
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
    // There is no case for another port of the server's address before the first block: at that
    // point the port is still open, and the real transfer port is accepted in just that way.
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
            // Session's transfer socket is still bound, so port 0 gives the stranger a different
            // port even on the same address.
            t::Udp stranger(c.address, 0);
            ASSERT_TRUE(stranger.ok());
            if (c.beforeFirstBlock) {
                // The number is the awaited one and the payload is a full block, so the source
                // address is all that tells it apart. At this stage the last packet is the read
                // request, which goes to the listening port again and is therefore awaited there.
                stranger.sendTo(s.client, t::DataPacket(1, std::string(512, 'x')));
                EXPECT_TRUE(s.awaitRequest()) << "the read request goes out again";
                ++requests;
                EXPECT_TRUE(s.serve(content));
            } else {
                EXPECT_TRUE(s.block(1, content.substr(0, 512)));
                // Numbered 2 like the block the client waits for; if it were accepted, its 'x'
                // bytes would replace "end" in the image.
                stranger.sendTo(s.client, t::DataPacket(2, std::string(512, 'x')));
                auto again = s.next();
                EXPECT_TRUE(again && t::Opcode(*again) == 4 && t::Number(*again) == 1);
                EXPECT_TRUE(s.serve(content, 2));
            }
            s.next(200);
            acks = s.acks();
        });
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.output, "TT");
        EXPECT_TRUE(f.image == content);
        EXPECT_EQ(requests, c.beforeFirstBlock ? 2 : 1);
        // Before the first block the repeated packet is a request, counted in requests, so the
        // ACKs are plain 1, 2. Afterwards it is the ACK of block 1, which then appears twice.
        EXPECT_EQ(acks, c.beforeFirstBlock ? (std::vector<unsigned>{1, 2}) : (std::vector<unsigned>{1, 1, 2}));
    }
}

TEST(TftpScripted, WriteErrorEndsTheTransfer)
{
    std::vector<unsigned> acks;
    const Fetched f = Fetch("rom.ima", [&](t::Udp &listen) {
        Session s(listen);
        ASSERT_TRUE(s.awaitRequest());
        EXPECT_TRUE(s.block(1, std::string(512, 'a')));
        s.send(t::DataPacket(2, "end"));
        // Leaves time for an ACK of block 2 to arrive, which would add a 2 to the list.
        s.next(200);
        // Writes to /dev/full fail with ENOSPC, so the failure needs no disk that is really full.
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
    const in_addr address = t::Address("192.0.2.7");
    int result = -1;
    const std::string output = t::CaptureStdout([&] { result = tftp(&address, "rom.ima", fd); });
    close(fd);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(output, "could not send data\n");
}

TEST(TftpScripted, RemoteNameLimit)
{
    // The longest name the client takes: 2 bytes of opcode, 506 of name and 7 for the zeros and
    // the mode make 515. One more character is refused below.
    const std::string longest(506, 'n');
    std::vector<unsigned char> request;
    const Fetched sent = Fetch(longest, [&](t::Udp &listen) {
        Session s(listen);
        ASSERT_TRUE(s.awaitRequest());
        request = s.request;
        // An ERROR ends the client at once; only the request matters here, so no file has to be
        // served.
        s.send(t::ErrorPacket(1, ""));
    });
    EXPECT_EQ(request, Rrq(longest));
    EXPECT_EQ(request.size(), 515u);
    EXPECT_EQ(sent.output, "Server says :File not found\n");

    // Starts as true, so the check below passes only if the script ran and received nothing.
    bool anything = true;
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
    // Cycles are the blocks plus one for the request: 59 blocks make 60 cycles and one mark, 1919
    // make 1920, which is 32 times 60 and fills a line, and 1979 make 1980, one mark more on the
    // next line.
    const Case cases[] = {
        {58, ""},                                         // 59 cycles
        {59, "##"},                                       // the 60th cycle
        {119, "####"},                                    // 120 cycles
        {1919, line + "\n"},                              // the 32nd mark ends its line
        {1979, line + "\n##"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocks);
        // All blocks but the last are full and the last holds 7 bytes, so the content takes
        // exactly c.blocks blocks with no empty one behind it.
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
        // 8 s is longer than the 6 s between requests, so the loop ends only once the client has
        // stopped sending.
        while (auto d = listen.receive(8000)) {
            EXPECT_EQ(d->bytes, Rrq("rom.ima"));
            requests.push_back(Clock::now());
        }
    });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(f.result, 1);
    // One "TT" for each of the six waits, then "LTT" and a newline when the client gives up.
    EXPECT_EQ(f.output, "TTTTTTTTTTTTLTT\n");
    ASSERT_EQ(requests.size(), 6u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(requests[i] - requests[i - 1]).count();
        EXPECT_GE(gap, 5900);
        EXPECT_LE(gap, 7500);
    }
    // Six requests have five gaps between them, 30 s, and the last request gets its full 6 s wait
    // as well.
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
        // Longer than the client's 6 s wait, so an ACK sent again at the timeout would still be
        // recorded.
        s.next(7000);
        acks = s.acks();
    });
    EXPECT_EQ(f.result, 1);
    // A single "TT" before "LTT": the six tries apply only while the read request is unanswered.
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
            // Stops at the first block that fails; going on would wait up to 3 s for each of the
            // remaining thousands and report them all.
            if (!s.block(n, full)) {
                ADD_FAILURE() << "block " << n;
                return;
            }
            // Keeps got from growing to 65535 entries. It is also cleared after the last block, so
            // tail holds only what the client sends after that.
            s.got.clear();
        }
        // The number has 16 bits on the wire, so block 65536 would be numbered 0.
        s.send(t::DataPacket(0, "end"));
        // Takes the repeated ACK that answers block 0; the longer wait after it covers the
        // client's timeout and should add nothing.
        s.next();
        s.next(7000);
        tail = s.acks();
    }, 0);
    EXPECT_EQ(f.result, 1);
    // The 65535 full blocks, 33,553,920 bytes, stay in the image although the transfer fails;
    // "end" is not among them.
    EXPECT_EQ(f.image.size(), 65535u * 512u);
    EXPECT_EQ(tail, std::vector<unsigned>{65535}) << "the last ACK again, nothing for block 0";
}

}  // namespace
