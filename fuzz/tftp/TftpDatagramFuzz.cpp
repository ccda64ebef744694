// Any sequence of datagrams from the server's transfer ID against the TFTP
// client. The input is a list of datagrams, each a two-byte big-endian length
// (its low 10 bits) and that many bytes (the last one takes what is left). A
// responder thread plays the server on loopback in the fuzzer's own network
// namespace: it answers every packet the client sends with the next datagram,
// sends the next one too when the client stays silent for a moment (inside a
// window it waits for more blocks), and an ERROR once the input has run out,
// so the client never waits out its timeout. It keeps its own account of the
// negotiation and of the blocks the client must take, and checks every packet
// against it: only RRQ and ACK (and an ERROR to refuse an OACK), the request
// with options first and without them only after an ERROR 8, an RRQ only
// before the first block, an ACK only of a block taken and never of fewer
// than before, nothing after the transfer ended. Afterwards the image file
// must hold exactly the blocks taken, in order, and the result must be 0
// exactly when a last block was.
#include "FuzzSandbox.h"
#include "tftp/TftpClient.h"
#include "tftp/TftpOptions.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace p = corvex::porting;

constexpr std::size_t kPacketSize = 4 + p::kAskedBlockSize + 1;  // what the client reads of a datagram
constexpr unsigned long long kLastPlainBlock = 65535;
constexpr unsigned long kRetryBudget = 5;
constexpr int kSilenceMs = 20;  // the client waits inside a window
const char kRemoteFile[] = "rom.ima";
const char kEndOfInput[] = "\0\5\0\0end of input";  // ERROR 0 with its text

[[noreturn]] void Fault(const std::string &what)
{
    std::fprintf(stderr, "tftp datagrams: %s\n", what.c_str());
    std::abort();
}

unsigned GetU16(const std::string &s, std::size_t at)
{
    return (unsigned{static_cast<unsigned char>(s[at])} << 8) | unsigned{static_cast<unsigned char>(s[at + 1])};
}

std::vector<std::string> Datagrams(const uint8_t *data, std::size_t size)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length = ((std::size_t{data[at]} << 8) | data[at + 1]) & 0x3ff;
        at += 2;
        const std::size_t take = length < size - at ? length : size - at;
        out.emplace_back(reinterpret_cast<const char *>(data + at), take);
        at += take;
    }
    return out;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int BoundSocket(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        Fault(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0)
        Fault(std::string("bind: ") + std::strerror(errno));
    return fd;
}

// The server side: port 69 for the request, its own transfer ID for the rest.
class Responder {
public:
    explicit Responder(std::vector<std::string> datagrams)
        : datagrams_(std::move(datagrams)), listen_(BoundSocket(69)), tid_(BoundSocket(0)),
          done_(eventfd(0, EFD_CLOEXEC))
    {
        if (done_.get() < 0)
            Fault("eventfd");
    }

    void run()
    {
        for (;;) {
            pollfd p[3] = {{listen_.get(), POLLIN, 0}, {tid_.get(), POLLIN, 0}, {done_.get(), POLLIN, 0}};
            const int ready = poll(p, 3, kSilenceMs);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                Fault("poll");
            }
            if (ready == 0) {
                if (windowed() && replied_ && !ended_ && !last_)
                    reply();
                continue;
            }
            if (p[0].revents & POLLIN)
                serve(listen_.get(), true);
            if (p[1].revents & POLLIN)
                serve(tid_.get(), false);
            if ((p[2].revents & POLLIN) && !(p[0].revents & POLLIN) && !(p[1].revents & POLLIN)) {
                // The client has returned: what it sent last is already queued,
                // except that the last ACK may still be on its way.
                if (last_ && !lastAcked_)
                    awaitLastAck();
                return;
            }
        }
    }

    void clientDone()
    {
        const uint64_t one = 1;
        if (write(done_.get(), &one, sizeof one) != sizeof one)
            Fault("eventfd write");
    }

    bool last() const { return last_; }
    const std::string &taken() const { return taken_; }

private:
    void awaitLastAck()
    {
        pollfd p{tid_.get(), POLLIN, 0};
        if (poll(&p, 1, 2000) > 0)
            serve(tid_.get(), false);
        if (!lastAcked_)
            Fault("the last block was never acknowledged");
    }

    void serve(int fd, bool onListen)
    {
        char buf[2048];
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t got = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromSize);
        if (got < 0)
            return;
        const std::string packet(buf, static_cast<std::size_t>(got));
        check(packet, from, onListen);
        if (ended_ || last_)
            return;  // the client no longer waits
        reply();
    }

    void reply()
    {
        std::string datagram;
        if (next_ < datagrams_.size()) {
            datagram = datagrams_[next_++];
        } else {
            datagram.assign(kEndOfInput, sizeof kEndOfInput - 1);
        }
        replied_ = true;
        account(datagram);  // after an ERROR 8 the request goes to port 69 again
        if (sendto(tid_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&client_),
                   sizeof client_) < 0)
            Fault(std::string("sendto: ") + std::strerror(errno));
    }

    void check(const std::string &packet, const sockaddr_in &from, bool onListen)
    {
        if (!haveClient_) {
            client_ = from;
            haveClient_ = true;
        } else if (from.sin_port != client_.sin_port || from.sin_addr.s_addr != client_.sin_addr.s_addr) {
            Fault("a packet from another port of the client");
        }
        if (onListen && replied_)
            Fault("a packet to port 69 after the server's transfer ID was known");
        if (!onListen && !replied_)
            Fault("a packet to the transfer ID before the server sent from it");
        if (refusing_) {
            if (packet.size() < 4 || GetU16(packet, 0) != 5)
                Fault("no ERROR for an OACK the client cannot take");
            refusing_ = false;
            return;
        }
        // With windows the client's ACK may cross the datagram that ended it.
        if (ended_ && !windowed())
            Fault("a packet after the transfer ended");
        if (lastAcked_ && !windowed())
            Fault("a packet after the last block was acknowledged");
        if (packet.size() < 2)
            Fault("a runt packet");
        const unsigned opcode = GetU16(packet, 0);
        if (opcode == 1) {
            std::string rrq = std::string("\0\1", 2) + kRemoteFile + std::string("\0octet\0", 7);
            if (mode_ == Mode::Asking)
                rrq += std::string("blksize\0" "1468\0" "windowsize\0" "16\0" "tsize\0" "0\0", 35);
            if (packet != rrq)
                Fault("a malformed RRQ");
            if (mode_ != Mode::Asking && !(mode_ == Mode::Plain && fellBack_ && takenBlocks_ == 0 && !ackZero_))
                Fault("an RRQ after the request was answered");
            return;
        }
        if (opcode != 4)
            Fault("a packet other than RRQ and ACK: opcode " + std::to_string(opcode));
        if (packet.size() != 4)
            Fault("an ACK of " + std::to_string(packet.size()) + " bytes");
        const unsigned number = GetU16(packet, 2);
        // Of a block taken by now (ACK 0 after an OACK), never fewer than before.
        bool known = false;
        unsigned long long acked = 0;
        for (unsigned long long taken = lastAckChecked_; taken <= takenBlocks_; ++taken) {
            if ((taken & 0xffff) == number && (taken > 0 || ackZero_)) {
                known = true;
                acked = taken;
                break;
            }
        }
        if (!known)
            Fault("an ACK of block " + std::to_string(number) + " after " + std::to_string(takenBlocks_) +
                  " blocks taken");
        lastAckChecked_ = acked;
        if (last_ && acked == takenBlocks_)
            lastAcked_ = true;
    }

    // What the client makes of the datagram, as it reads at most one packet.
    void account(const std::string &datagram)
    {
        const std::string seen = datagram.substr(0, kPacketSize);
        const unsigned opcode = seen.size() >= 2 ? GetU16(seen, 0) : 0;
        if (mode_ == Mode::Asking && opcode == 6) {
            acceptOptions(seen);
            return;
        }
        if (seen.size() < 4)
            return idle();
        if (opcode == 5) {
            if (mode_ == Mode::Asking && GetU16(seen, 2) == 8) {
                mode_ = Mode::Plain;
                fellBack_ = true;
                replied_ = false;  // the plain request goes to port 69 again
                idle_ = 0;
                return;
            }
            ended_ = true;
            return;
        }
        if (opcode != 3)
            return idle();
        if (seen.size() - 4 > blockSize_) {
            ended_ = true;
            return;
        }
        const unsigned number = GetU16(seen, 2);
        if (mode_ == Mode::Asking && number == 1)
            mode_ = Mode::Plain;
        const unsigned long long awaited = takenBlocks_ + 1;
        const bool isAwaited = mode_ == Mode::Negotiated ? number == (awaited & 0xffff)
                                                         : mode_ == Mode::Plain && awaited <= kLastPlainBlock &&
                                                               number == awaited;
        if (!isAwaited)
            return idle();
        ++takenBlocks_;
        idle_ = 0;
        taken_.append(seen, 4, std::string::npos);
        if (seen.size() - 4 < blockSize_)
            last_ = true;
    }

    void acceptOptions(const std::string &oack)
    {
        if (oack.size() == 2) {
            mode_ = Mode::Plain;
            ackZero_ = true;
            idle_ = 0;
            return;
        }
        p::TftpOptions options;
        if (!p::ReadOptionAck(reinterpret_cast<const unsigned char *>(oack.data()) + 2, oack.size() - 2, options) ||
            (options.sizeTold && options.size > p::kLargestImage)) {
            ended_ = true;
            refusing_ = true;
            return;
        }
        mode_ = Mode::Negotiated;
        blockSize_ = options.blockSize;
        window_ = options.windowSize;
        ackZero_ = true;
        idle_ = 0;
    }

    // A datagram without progress; the client bears only so many in a row.
    void idle()
    {
        if (++idle_ > kRetryBudget * window_)
            ended_ = true;
    }

    bool windowed() const { return mode_ == Mode::Negotiated && window_ > 1; }

    enum class Mode { Asking, Plain, Negotiated };
    Mode mode_ = Mode::Asking;
    bool fellBack_ = false;
    bool refusing_ = false;
    bool ackZero_ = false;
    std::size_t blockSize_ = 512;
    unsigned long window_ = 1;
    unsigned long idle_ = 0;
    unsigned long long lastAckChecked_ = 0;

    std::vector<std::string> datagrams_;
    std::size_t next_ = 0;
    Fd listen_;
    Fd tid_;
    Fd done_;
    sockaddr_in client_{};
    bool haveClient_ = false;
    bool replied_ = false;
    bool ended_ = false;
    bool last_ = false;
    bool lastAcked_ = false;
    unsigned long long takenBlocks_ = 0;
    std::string taken_;
};

std::string FileContents(int fd)
{
    std::string out;
    char buf[8192];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0)
            Fault("reading the image back");
        if (n == 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    corvex::fuzz::EnterSandbox(*argc, *argv);
    // The client's marks and the server's texts: not ours to read.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    Responder responder(Datagrams(data, size));
    const Fd image(memfd_create("rom.ima", MFD_CLOEXEC));
    if (image.get() < 0)
        Fault("memfd_create");
    std::thread server([&] { responder.run(); });
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    const int result = tftp(&loopback, kRemoteFile, image.get());
    responder.clientDone();
    server.join();

    if (result != 0 && result != 1)
        Fault("result " + std::to_string(result));
    if ((result == 0) != responder.last())
        Fault(result == 0 ? "success without a last block" : "failure after the last block");
    if (FileContents(image.get()) != responder.taken())
        Fault("the image file is not the blocks taken, in order");
    return 0;
}
