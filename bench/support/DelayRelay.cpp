/*
 * Forwards datagrams between a TFTP client and a server, holding each one back for a fixed time.
 * The constructor binds the listening socket and then starts a thread in run(), which alone
 * handles the sockets, the queue and the peer addresses until the destructor stops it. Each
 * arriving datagram goes into the queue with its due time and direction, and leaves from there
 * once it is due.
 */
#include "DelayRelay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace corvex::bench {

namespace {

using Clock = std::chrono::steady_clock;
// More than the largest UDP payload over IPv4 (65,507 bytes), so no datagram is cut short.
constexpr std::size_t kLargest = 65536;
constexpr auto kIdleWait = std::chrono::milliseconds(5);  // how soon a stop is seen

// Takes the address in network order and the port in host order. Port 0 lets the kernel choose a
// free one; -1 means failure.
int Bound(unsigned address, unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = address;
    at.sin_port = htons(port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sole owner of a descriptor: reset() closes the old one before taking the next, and copying is
// barred because two owners would close it twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct Pending {
    Clock::time_point due;
    bool toServer;
    std::vector<unsigned char> bytes;
};

}  // namespace

DelayRelay::DelayRelay(const char *relayAddress, const char *serverAddress, std::chrono::microseconds delay)
    : delay_(delay)
{
    in_addr a{}, b{};
    if (::inet_pton(AF_INET, relayAddress, &a) != 1 || ::inet_pton(AF_INET, serverAddress, &b) != 1)
        return;
    relayAddress_ = a.s_addr;
    serverAddress_ = b.s_addr;
    listen_ = Bound(relayAddress_, 69);
    if (listen_ < 0)
        return;
    ok_ = true;
    // Started last, since run() reads the addresses and the socket set above.
    thread_ = std::thread([this] { run(); });
}

DelayRelay::~DelayRelay()
{
    // The join must precede the close, as run() polls listen_ until it sees stop_.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listen_ >= 0)
        ::close(listen_);
}

// One transfer at a time: a read request on port 69 starts a new one, with a
// fresh port towards the client and one towards the server, so each transfer
// sees transfer IDs of its own.
void DelayRelay::run()
{
    Fd front, back;
    sockaddr_in client{};
    sockaddr_in server{};
    std::deque<Pending> queue;  // due times in arrival order: each the same delay
    std::vector<unsigned char> buffer(kLargest);
    while (!stop_) {
        auto wait = kIdleWait;
        if (!queue.empty()) {
            // The cast drops fractions of a millisecond: 3.4 ms left gives a wait of 3 ms, and 0.9
            // ms gives 0, so the loop polls without sleeping until the datagram is due. With 20 ms
            // left, kIdleWait caps the wait at 5 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - Clock::now());
            wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
        }
        const auto until = queue.empty() ? Clock::now() + wait : std::min(Clock::now() + wait, queue.front().due);
        const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(Clock::duration::zero(), until - Clock::now()));
        timespec timeout{static_cast<time_t>(span.count() / 1000000000), static_cast<long>(span.count() % 1000000000)};
        // Before the first request front and back are -1, and ppoll ignores negative descriptors.
        pollfd p[3] = {{listen_, POLLIN, 0}, {front.get(), POLLIN, 0}, {back.get(), POLLIN, 0}};
        const int ready = ::ppoll(p, 3, &timeout, nullptr);
        if (ready < 0 && errno != EINTR)
            return;
        for (int i = 0; ready > 0 && i < 3; ++i) {
            if (!(p[i].revents & POLLIN))
                continue;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            // MSG_DONTWAIT matters after a new request in the same turn: p still has the old
            // descriptor numbers, which may now be closed or name a fresh, empty socket. The call
            // then fails and the entry is skipped.
            const ssize_t got = ::recvfrom(p[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr *>(&from), &size);
            if (got < 0)
                continue;
            if (i == 0) {  // a new transfer
                client = from;
                front.reset(Bound(relayAddress_, 0));
                back.reset(Bound(serverAddress_, 0));
                server = sockaddr_in{};
                server.sin_family = AF_INET;
                server.sin_addr.s_addr = serverAddress_;
                server.sin_port = htons(69);
                // What is left of the previous transfer must not go out through the new sockets.
                queue.clear();
            } else if (i == 2) {
                // The server answers from a port of its own choice, and the client's later
                // datagrams have to go there, not to 69.
                server.sin_port = from.sin_port;  // the server's transfer port
            }
            queue.push_back({Clock::now() + delay_, i != 2,
                             std::vector<unsigned char>(buffer.begin(), buffer.begin() + got)});
        }
        while (!queue.empty() && queue.front().due <= Clock::now()) {
            // A reference into the queue, valid only until pop_front(), so the send comes first.
            const Pending &d = queue.front();
            const int fd = d.toServer ? back.get() : front.get();
            const sockaddr_in &to = d.toServer ? server : client;
            (void)::sendto(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            queue.pop_front();
        }
    }
}

}  // namespace corvex::bench
