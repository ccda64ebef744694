// TFTP read transfer (RFC 1350): one RRQ, then one ACK per block written.
// Every accepted datagram that is neither an ERROR nor the awaited DATA block
// (a block sent again, another opcode, a runt) gets the last packet sent
// again: after a lost ACK that is the acknowledgement the server waits for.
#include "TftpClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern "C" {
int textOutputFlag = 1;
const int tftp_cmd_get = 1;
const int tftp_cmd_put = 2;
}

namespace {

constexpr std::uint16_t kServerPort = 69;
constexpr std::size_t kPacketSize = 516;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kBlockSize = 512;
constexpr int kWaitMs = 6000;
constexpr int kRetryBudget = 5;
constexpr long kProgressStep = 516;
constexpr long kProgressPerMark = 30720;
constexpr int kMarksPerLine = 32;
constexpr std::size_t kLongestRemoteName = 506;
constexpr std::size_t kLongestServerText = 511;
constexpr std::size_t kWriteBatch = 64 * 1024;

enum Opcode : std::uint16_t { kRrq = 1, kData = 3, kAck = 4, kError = 5 };

const char *const kErrorTexts[] = {
    "Undefined error",  "File not found",        "Access violation",  "Disk full or allocation error",
    "Illegal TFTP operation", "Unknown transfer ID", "File already exists", "No such user",
};

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void PutU16(unsigned char *at, unsigned value)
{
    at[0] = static_cast<unsigned char>((value >> 8) & 0xff);
    at[1] = static_cast<unsigned char>(value & 0xff);
}

unsigned GetU16(const unsigned char *at) { return (unsigned{at[0]} << 8) | unsigned{at[1]}; }

bool WriteAll(int fd, const unsigned char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool Marks() { return textOutputFlag == 1; }

class Transfer {
public:
    Transfer(int sock, const in_addr &server, int out) : sock_(sock), out_(out)
    {
        server_.sin_family = AF_INET;
        server_.sin_addr = server;
        server_.sin_port = htons(kServerPort);
        timeval wait{kWaitMs / 1000, (kWaitMs % 1000) * 1000};
        pending_.reserve(kWriteBatch);
        timeoutSet_ = ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
    }

    // On a failure the blocks taken so far still reach the file.
    int run(const char *remoteFile)
    {
        const int result = transfer(remoteFile);
        if (result != 0)
            flush();
        return result;
    }

private:
    int transfer(const char *remoteFile)
    {
        for (;;) {
            advanceProgress();
            if (!buildPacket(remoteFile))
                return 1;
            bool exchanged = exchange();
            // A datagram that is neither an ERROR nor the awaited block: the
            // same packet goes out again.
            for (;;) {
                if (!exchanged)
                    return 1;
                if (lastWritten_)
                    return 0;
                const Verdict verdict = take();
                if (verdict == Verdict::Failed)
                    return 1;
                if (verdict == Verdict::Next)
                    break;
                exchanged = exchange();
            }
        }
    }

    enum class Verdict { Next, Again, Failed };

    void advanceProgress()
    {
        progress_ += kProgressStep;
        if (progress_ < kProgressPerMark)
            return;
        progress_ = 0;
        if (++marks_ > kMarksPerLine - 1) {
            marks_ = 0;
            if (Marks())
                std::fputs("##\n", stdout);
        } else if (Marks()) {
            std::fputs("##", stdout);
        }
    }

    bool buildPacket(const char *remoteFile)
    {
        PutU16(packet_, opcode_);
        if (opcode_ == kRrq) {
            const std::size_t length = std::strlen(remoteFile);
            if (length > kLongestRemoteName) {
                std::fputs("too long remote-filename\n", stdout);
                return false;
            }
            unsigned char *at = packet_ + 2;
            std::memcpy(at, remoteFile, length + 1);
            at += length + 1;
            std::memcpy(at, "octet", 6);
            packetSize_ = 2 + length + 1 + 6;
        } else {
            PutU16(packet_ + 2, static_cast<unsigned>(awaited_ & 0xffff));
            ++awaited_;
            packetSize_ = kHeaderSize;
        }
        return true;
    }

    // Sends the packet, then waits for a datagram from the server; false when
    // the transfer has to end.
    bool exchange()
    {
        for (;;) {
            if (::sendto(sock_, packet_, packetSize_, 0, reinterpret_cast<const sockaddr *>(&server_),
                         sizeof server_) < 0) {
                std::fputs("could not send data\n", stdout);
                return false;
            }
            if (lastWritten_)
                return true;
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            const ssize_t got = receive(from, fromSize);
            if (got == kWaitFailed)
                return false;
            if (got == kReceiveFailed) {
                std::fputs("failed to recieve data\n", stdout);
                return false;
            }
            if (got >= 0) {
                const bool serverAddress = fromSize >= sizeof from && from.sin_family == AF_INET &&
                                           from.sin_addr.s_addr == server_.sin_addr.s_addr;
                if (serverAddress && !portFixed_) {
                    server_.sin_port = from.sin_port;
                    portFixed_ = true;
                }
                if (serverAddress && from.sin_port == server_.sin_port) {
                    retries_ = 0;
                    receivedSize_ = static_cast<std::size_t>(got);
                    return true;
                }
                retries_ = kRetryBudget;  // foreign: counts as a timeout
            }
            if (Marks())
                std::fputs("TT", stdout);
            if (retries_ == 0) {
                if (Marks())
                    std::fputs("LTT\n", stdout);
                return false;
            }
            --retries_;
        }
    }

    static constexpr ssize_t kTimedOut = -1;
    static constexpr ssize_t kWaitFailed = -2;
    static constexpr ssize_t kReceiveFailed = -3;

    // One datagram within the wait: its size, or kTimedOut, kWaitFailed,
    // kReceiveFailed. With the socket's receive timeout set, the wait and the
    // receive are one call.
    ssize_t receive(sockaddr_in &from, socklen_t &fromSize)
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            if (!timeoutSet_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                pollfd p{sock_, POLLIN, 0};
                const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready < 0)
                    return kWaitFailed;
                if (ready == 0)
                    return kTimedOut;
            }
            fromSize = sizeof from;
            const ssize_t got = ::recvfrom(sock_, received_, sizeof received_, 0,
                                           reinterpret_cast<sockaddr *>(&from), &fromSize);
            if (got >= 0)
                return got;
            if (errno == EINTR && Clock::now() < deadline)
                continue;
            if (timeoutSet_ && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return kTimedOut;
            return kReceiveFailed;
        }
    }

    Verdict take()
    {
        if (receivedSize_ < kHeaderSize)
            return Verdict::Again;
        const unsigned opcode = GetU16(received_);
        const unsigned number = GetU16(received_ + 2);
        if (opcode == kError) {
            printServerError(number);
            return Verdict::Failed;
        }
        if (opcode != kData || number != awaited_)
            return Verdict::Again;
        const std::size_t size = receivedSize_ - kHeaderSize;
        pending_.insert(pending_.end(), received_ + kHeaderSize, received_ + receivedSize_);
        const bool last = size < kBlockSize;
        // Blocks reach the file in batches; the last one before its ACK.
        if ((last || pending_.size() + kBlockSize > kWriteBatch) && !flush()) {
            std::fputs("write error\n", stdout);
            return Verdict::Failed;
        }
        if (last)
            lastWritten_ = true;
        opcode_ = kAck;
        return Verdict::Next;
    }

    bool flush()
    {
        const bool ok = WriteAll(out_, pending_.data(), pending_.size());
        pending_.clear();
        return ok;
    }

    void printServerError(unsigned code) const
    {
        const char *text = reinterpret_cast<const char *>(received_ + kHeaderSize);
        const std::size_t room = std::min(receivedSize_ - kHeaderSize, kLongestServerText);
        const std::size_t length = ::strnlen(text, room);
        if (length > 0)
            std::printf("Server says :%.*s\n", static_cast<int>(length), text);
        else if (code < sizeof kErrorTexts / sizeof kErrorTexts[0])
            std::printf("Server says :%s\n", kErrorTexts[code]);
    }

    const int sock_;
    const int out_;
    sockaddr_in server_{};
    bool timeoutSet_ = false;
    bool portFixed_ = false;
    unsigned opcode_ = kRrq;
    unsigned long awaited_ = 1;  // counts on past 65,535: no later block matches
    int retries_ = kRetryBudget;
    bool lastWritten_ = false;
    long progress_ = 0;
    int marks_ = 0;
    unsigned char packet_[kPacketSize] = {};
    std::size_t packetSize_ = 0;
    unsigned char received_[kPacketSize] = {};
    std::size_t receivedSize_ = 0;
    std::vector<unsigned char> pending_;  // blocks taken, not yet in the file
};

}  // namespace

extern "C" int tftp(const struct in_addr *server, const char *remoteFile, int fd)
{
    if (server == nullptr || remoteFile == nullptr)
        return 1;
    Socket sock;
    if (sock.get() < 0) {
        std::fputs("socket connection failed\n", stdout);
        return 1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    (void)::bind(sock.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local);
    try {
        Transfer transfer(sock.get(), *server, fd);
        return transfer.run(remoteFile);
    } catch (...) {  // no memory for the write batch
        return 1;
    }
}
