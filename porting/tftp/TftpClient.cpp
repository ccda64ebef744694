// TFTP read transfer: one RRQ asking for options (RFC 2347), then blocks
// acknowledged one a window. A server that answers with DATA 1 (or an OACK
// without options) ignores the options, and one that answers ERROR 8 gets the
// request again without them: all go on in plain RFC 1350, one ACK per
// block, no block after the 65,535th. Every accepted datagram that is neither
// an ERROR nor the awaited DATA block (a block sent again, another opcode, a
// runt) gets the last ACK again (with a window: once for each window's worth
// of them): after a lost ACK that is the acknowledgement the server waits
// for. Such datagrams bring no progress, and only so many of them in a row
// are borne, so a server that goes on sending what cannot be taken ends the
// transfer.
#include "TftpClient.h"
#include "io/FdWrite.h"
#include "transport/ImageTransport.h"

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

namespace corvex::porting {

namespace {

constexpr std::uint16_t kServerPort = 69;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kLongestRemoteName = 506;
constexpr std::size_t kRequestRoom = 2 + kLongestRemoteName + 1 + 6 + kOptionRequestSize;
// One byte more than the largest block: a longer datagram shows as such.
constexpr std::size_t kReceiveSize = kHeaderSize + kAskedBlockSize + 1;
constexpr int kWaitMs = 6000;
constexpr int kRetryBudget = 5;
constexpr long kProgressStep = 516;
constexpr long kProgressPerMark = 30720;
constexpr int kMarksPerLine = 32;
constexpr std::size_t kLongestServerText = 511;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr unsigned long long kPlainLastBlock = 65535;

enum Opcode : std::uint16_t { kRrq = 1, kData = 3, kAck = 4, kError = 5, kOack = 6 };
constexpr unsigned kErrorDiskFull = 3;
constexpr unsigned kErrorOptions = 8;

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

void PutU16(unsigned char *at, unsigned long long value)
{
    at[0] = static_cast<unsigned char>((value >> 8) & 0xff);
    at[1] = static_cast<unsigned char>(value & 0xff);
}

unsigned GetU16(const unsigned char *at) { return (unsigned{at[0]} << 8) | unsigned{at[1]}; }

bool Marks() { return textOutputFlag == 1; }

class Transfer {
public:
    Transfer(int sock, const in_addr &server, ImageSink &out, const TftpFetch &fetch)
        : sock_(sock), out_(out), negotiated_(fetch.negotiated), context_(fetch.context), limit_(fetch.limit), withOptions_(fetch.options)
    {
        server_.sin_family = AF_INET;
        server_.sin_addr = server;
        server_.sin_port = htons(kServerPort);
        timeval wait{kWaitMs / 1000, (kWaitMs % 1000) * 1000};
        pending_.reserve(kWriteBatch);
        timeoutSet_ = ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
    }

    // On a failure the blocks taken so far still reach the sink.
    int run(const char *remoteFile)
    {
        const int result = transfer(remoteFile);
        if (result != 0 && !pending_.empty())
            flush();
        return result;
    }

    const char *failure() const { return failure_; }

private:
    enum class Mode { Asking, Plain, Negotiated };
    // After a datagram: send the packet and wait, wait for more of the
    // window, or the transfer has ended.
    enum class Next { Send, Wait, Done, Failed };

    int transfer(const char *remoteFile)
    {
        advanceCycle();  // the read request's cycle
        if (!withOptions_)
            mode_ = Mode::Plain;
        if (!buildRequest(remoteFile, withOptions_))
            return 1;
        Next next = Next::Send;
        for (;;) {
            if (!exchange(next == Next::Send))
                return 1;
            next = take(remoteFile);
            if (next == Next::Failed)
                return 1;
            if (next == Next::Done)
                return 0;
        }
    }

    // Plain transfers: a mark every 30,720 bytes of 516-byte cycles.
    void advanceCycle()
    {
        progress_ += kProgressStep;
        if (progress_ < kProgressPerMark)
            return;
        progress_ = 0;
        mark();
    }

    // With options: a mark every 30,720 data bytes.
    void advanceBytes(std::size_t bytes)
    {
        progress_ += static_cast<long>(bytes);
        while (progress_ >= kProgressPerMark) {
            progress_ -= kProgressPerMark;
            mark();
        }
    }

    void mark()
    {
        if (++marks_ > kMarksPerLine - 1) {
            marks_ = 0;
            if (Marks())
                std::fputs("##\n", stdout);
        } else if (Marks()) {
            std::fputs("##", stdout);
        }
    }

    bool buildRequest(const char *remoteFile, bool withOptions)
    {
        const std::size_t length = std::strlen(remoteFile);
        if (length > kLongestRemoteName) {
            std::fputs("too long remote-filename\n", stdout);
            failure_ = "file name too long";
            return false;
        }
        PutU16(packet_, kRrq);
        unsigned char *at = packet_ + 2;
        std::memcpy(at, remoteFile, length + 1);
        at += length + 1;
        std::memcpy(at, "octet", 6);
        at += 6;
        if (withOptions)
            at += PutOptionRequest(at, static_cast<std::size_t>(packet_ + sizeof packet_ - at));
        packetSize_ = static_cast<std::size_t>(at - packet_);
        return true;
    }

    void buildAck(unsigned long long block)
    {
        PutU16(packet_, kAck);
        PutU16(packet_ + 2, block & 0xffff);
        packetSize_ = kHeaderSize;
    }

    bool sendPacket()
    {
        if (::sendto(sock_, packet_, packetSize_, 0, reinterpret_cast<const sockaddr *>(&server_), sizeof server_) <
            0) {
            std::fputs("could not send data\n", stdout);
            failure_ = "cannot send";
            return false;
        }
        return true;
    }

    // Ends a negotiation the client cannot take.
    void sendError(unsigned code, const char *text)
    {
        unsigned char error[64] = {};
        PutU16(error, kError);
        PutU16(error + 2, code);
        const std::size_t length = std::strlen(text);
        std::memcpy(error + kHeaderSize, text, length + 1);
        (void)::sendto(sock_, error, kHeaderSize + length + 1, 0, reinterpret_cast<const sockaddr *>(&server_),
                       sizeof server_);
    }

    // Sends the packet (unless only waiting for more of a window), then
    // waits for a datagram from the server; false when the transfer has to end.
    bool exchange(bool send)
    {
        for (;;) {
            if (send && !sendPacket())
                return false;
            send = true;
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            const ssize_t got = receive(from, fromSize);
            if (got == kWaitFailed) {
                failure_ = "cannot wait for the server";
                return false;
            }
            if (got == kReceiveFailed) {
                std::fputs("failed to recieve data\n", stdout);
                failure_ = "cannot receive";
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
                if (!bearIdle())
                    return false;
            }
            if (Marks())
                std::fputs("TT", stdout);
            if (retries_ == 0) {
                if (Marks())
                    std::fputs("LTT\n", stdout);
                failure_ = "server does not answer";
                return false;
            }
            --retries_;
        }
    }

    // One more datagram without progress; false when that is one too many.
    bool bearIdle()
    {
        if (++idle_ <= static_cast<unsigned long>(kRetryBudget) * options_.windowSize)
            return true;
        std::fputs("transfer makes no progress\n", stdout);
        failure_ = "transfer makes no progress";
        return false;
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

    Next take(const char *remoteFile)
    {
        if (receivedSize_ >= 2 && GetU16(received_) == kOack && mode_ == Mode::Asking)
            return acceptOptions();
        if (receivedSize_ < kHeaderSize)
            return unexpected();
        const unsigned opcode = GetU16(received_);
        const unsigned number = GetU16(received_ + 2);
        if (opcode == kError) {
            if (mode_ == Mode::Asking && number == kErrorOptions)
                return fallBack(remoteFile);
            printServerError(number);
            failure_ = "server refused the transfer";
            return Next::Failed;
        }
        if (opcode != kData)
            return unexpected();
        // Never taken as a block, not even in part.
        if (receivedSize_ > kHeaderSize + options_.blockSize) {
            std::fputs("block longer than the block size\n", stdout);
            failure_ = "block longer than the block size";
            return Next::Failed;
        }
        if (mode_ == Mode::Asking && number == 1)
            mode_ = Mode::Plain;  // the server ignores the options
        const unsigned long long awaited = taken_ + 1;
        const bool isAwaited = mode_ == Mode::Negotiated
                                   ? number == (awaited & 0xffff)
                                   : mode_ == Mode::Plain && awaited <= kPlainLastBlock && number == awaited;
        return isAwaited ? takeBlock() : unexpected();
    }

    Next fallBack(const char *remoteFile)
    {
        mode_ = Mode::Plain;
        (void)buildRequest(remoteFile, false);
        server_.sin_port = htons(kServerPort);
        portFixed_ = false;
        retries_ = kRetryBudget;
        idle_ = 0;
        return Next::Send;
    }

    Next acceptOptions()
    {
        if (receivedSize_ == 2) {
            // An OACK that takes none of them (atftpd with its options off):
            // plain blocks after ACK 0.
            mode_ = Mode::Plain;
            idle_ = 0;
            buildAck(0);
            return Next::Send;
        }
        TftpOptions accepted;
        if (!ReadOptionAck(received_ + 2, receivedSize_ - 2, accepted)) {
            sendError(kErrorOptions, "option not accepted");
            std::fputs("options not accepted\n", stdout);
            failure_ = "options not accepted";
            return Next::Failed;
        }
        if (accepted.sizeTold && accepted.size > limit_)
            return tooLarge();
        options_ = accepted;
        mode_ = Mode::Negotiated;
        progress_ = 0;
        idle_ = 0;
        if (negotiated_ != nullptr)
            negotiated_(options_, context_);
        if (accepted.sizeTold && !out_.Told(accepted.size))
            return tooLarge();
        buildAck(0);
        sinceAck_ = 0;
        return Next::Send;
    }

    Next takeBlock()
    {
        const std::size_t size = receivedSize_ - kHeaderSize;
        if (bytes_ + size > limit_)
            return tooLarge();
        pending_.insert(pending_.end(), received_ + kHeaderSize, received_ + receivedSize_);
        ++taken_;
        bytes_ += size;
        idle_ = 0;
        const bool last = size < options_.blockSize;
        // Blocks reach the file in batches; the last one before its ACK.
        if ((last || pending_.size() + options_.blockSize > kWriteBatch) && !flush()) {
            std::fputs("write error\n", stdout);
            failure_ = "cannot store the file";
            return Next::Failed;
        }
        if (mode_ == Mode::Plain)
            advanceCycle();
        else
            advanceBytes(size);
        if (last) {
            buildAck(taken_);
            return sendPacket() ? Next::Done : Next::Failed;
        }
        if (mode_ == Mode::Plain || ++sinceAck_ >= options_.windowSize) {
            buildAck(taken_);
            sinceAck_ = 0;
            return Next::Send;
        }
        return Next::Wait;
    }

    // The last ACK again: in plain mode for each such datagram, with a window
    // for the first of each window's worth of them.
    Next unexpected()
    {
        if (!bearIdle())
            return Next::Failed;
        if (mode_ != Mode::Negotiated)
            return Next::Send;
        if ((idle_ - 1) % options_.windowSize != 0)
            return Next::Wait;
        buildAck(taken_);
        sinceAck_ = 0;
        return Next::Send;
    }

    // The flash's limit keeps the text the controller has always printed.
    Next tooLarge()
    {
        const bool image = limit_ >= kLargestImage;
        sendError(kErrorDiskFull, image ? "image larger than the flash" : "file too large");
        std::fputs(image ? "image larger than the flash\n" : "file too large\n", stdout);
        failure_ = image ? "image larger than the flash" : "file too large";
        return Next::Failed;
    }

    bool flush()
    {
        const bool ok = out_.Write(pending_.data(), pending_.size());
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
    ImageSink &out_;
    const TftpNegotiated negotiated_;
    void *const context_;
    const std::uint64_t limit_;
    const bool withOptions_;
    const char *failure_ = "transfer failed";
    sockaddr_in server_{};
    bool timeoutSet_ = false;
    bool portFixed_ = false;
    Mode mode_ = Mode::Asking;
    TftpOptions options_;
    unsigned long long taken_ = 0;  // blocks written
    unsigned long long bytes_ = 0;
    unsigned long sinceAck_ = 0;    // blocks taken since the last ACK
    unsigned long idle_ = 0;        // datagrams without progress, in a row
    int retries_ = kRetryBudget;
    long progress_ = 0;
    int marks_ = 0;
    unsigned char packet_[kRequestRoom] = {};
    std::size_t packetSize_ = 0;
    unsigned char received_[kReceiveSize] = {};
    std::size_t receivedSize_ = 0;
    std::vector<unsigned char> pending_;  // blocks taken, not yet in the file
};

}  // namespace

int FetchByTftp(const in_addr &server, const char *remoteFile, ImageSink &sink, const TftpFetch &fetch)
{
    const auto fail = [&fetch](const char *why) {
        if (fetch.failure != nullptr)
            *fetch.failure = why;
        return 1;
    };
    if (remoteFile == nullptr)
        return fail("no file name");
    Socket sock;
    if (sock.get() < 0) {
        std::fputs("socket connection failed\n", stdout);
        return fail("no socket");
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    (void)::bind(sock.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local);
    try {
        Transfer transfer(sock.get(), server, sink, fetch);
        const int result = transfer.run(remoteFile);
        return result == 0 ? 0 : fail(transfer.failure());
    } catch (...) {  // no memory for the write batch
        return fail("out of memory");
    }
}

int FetchByTftp(const in_addr &server, const char *remoteFile, int fd, TftpNegotiated negotiated, void *context)
{
    // A plain descriptor: takes whatever size the server tells.
    class FdSink final : public ImageSink {
    public:
        explicit FdSink(int out) : out_(out) {}
        bool Told(std::uint64_t) override { return true; }
        bool Write(const unsigned char *data, std::size_t size) override { return corvex::WriteAll(out_, data, size); }

    private:
        const int out_;
    };
    FdSink sink(fd);
    TftpFetch fetch;
    fetch.negotiated = negotiated;
    fetch.context = context;
    return FetchByTftp(server, remoteFile, sink, fetch);
}

}  // namespace corvex::porting

extern "C" int tftp(const struct in_addr *server, const char *remoteFile, int fd)
{
    if (server == nullptr)
        return 1;
    return corvex::porting::FetchByTftp(*server, remoteFile, fd, nullptr, nullptr);
}
