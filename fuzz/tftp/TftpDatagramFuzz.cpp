// Any sequence of datagrams from the server's transfer ID against the TFTP
// client. The input is a list of datagrams, each a two-byte big-endian length
// (its low 10 bits) and that many bytes (the last one takes what is left). A
// responder thread plays the server on loopback in the fuzzer's own network
// namespace: it answers every packet the client sends with the next datagram,
// and with an ERROR once the input has run out, so the client never waits out
// its timeout. It keeps its own account of the blocks the client must take
// and checks every packet against it: only RRQ and ACK, an RRQ only before
// the first block, an ACK only of the block just taken, nothing after the
// transfer ended. Afterwards the image file must hold exactly the blocks
// taken, in order, and the result must be 0 exactly when a last block was.
#include "FuzzSandbox.h"
#include "TftpClient.h"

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

constexpr std::size_t kPacketSize = 516;  // what the client reads of a datagram
constexpr std::size_t kBlockSize = 512;
constexpr unsigned kLastBlockNumber = 65535;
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
            if (poll(p, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                Fault("poll");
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
        std::string reply;
        if (next_ < datagrams_.size()) {
            reply = datagrams_[next_++];
        } else {
            reply.assign(kEndOfInput, sizeof kEndOfInput - 1);
        }
        account(reply);
        if (sendto(tid_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&client_),
                   sizeof client_) < 0)
            Fault(std::string("sendto: ") + std::strerror(errno));
        replied_ = true;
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
        if (ended_)
            Fault("a packet after an ERROR ended the transfer");
        if (lastAcked_)
            Fault("a packet after the last block was acknowledged");
        if (packet.size() < 2)
            Fault("a runt packet");
        const unsigned opcode = GetU16(packet, 0);
        if (opcode == 1) {
            const std::string rrq = std::string("\0\1", 2) + kRemoteFile + std::string("\0octet\0", 7);
            if (packet != rrq)
                Fault("a malformed RRQ");
            if (takenBlocks_ != 0)
                Fault("an RRQ after a block was taken");
            return;
        }
        if (opcode != 4)
            Fault("a packet other than RRQ and ACK: opcode " + std::to_string(opcode));
        if (packet.size() != 4)
            Fault("an ACK of " + std::to_string(packet.size()) + " bytes");
        const unsigned number = GetU16(packet, 2);
        if (takenBlocks_ == 0 || number != takenBlocks_)
            Fault("an ACK of block " + std::to_string(number) + " after " + std::to_string(takenBlocks_) +
                  " blocks taken");
        if (last_)
            lastAcked_ = true;
    }

    // What the client makes of the datagram, as it reads at most one packet.
    void account(const std::string &datagram)
    {
        const std::string seen = datagram.substr(0, kPacketSize);
        if (seen.size() < 4)
            return;
        const unsigned opcode = GetU16(seen, 0);
        if (opcode == 5) {
            ended_ = true;
            return;
        }
        if (opcode != 3 || takenBlocks_ >= kLastBlockNumber || GetU16(seen, 2) != takenBlocks_ + 1)
            return;
        ++takenBlocks_;
        taken_.append(seen, 4, std::string::npos);
        if (seen.size() - 4 < kBlockSize)
            last_ = true;
    }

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
    unsigned takenBlocks_ = 0;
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
