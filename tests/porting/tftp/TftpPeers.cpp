/*
 * Runs real TFTP servers as child processes and gives tests UDP sockets and packet helpers to play
 * a peer by hand. The derived server constructors build an argument list through ServerArgs; the
 * base constructor spawns it and polls Port69Bound until the port is taken. A failed start is kept
 * as text in error_, so read error() before using the server. The packet builders write big-endian
 * fields that Opcode and Number read back.
 */
#include "TftpPeers.h"
#include "TestSupport.h"
#include "TftpdPort.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace corvex::test {

namespace {

constexpr const char *kTftpd = "/usr/sbin/in.tftpd";

}  // namespace

bool RealRoot()
{
    if (geteuid() != 0)
        return false;
    // An identity map over the full range marks the initial user namespace; root inside a
    // container usually has a shorter or shifted map. An unreadable file leaves count at 0, so the
    // answer is false.
    std::ifstream map("/proc/self/uid_map");
    // The whole 32-bit id range: wider than long on 32-bit targets.
    long long inside = -1, outside = -1, count = 0;
    map >> inside >> outside >> count;
    return inside == 0 && outside == 0 && count == 4294967295LL;
}

TftpServer::TftpServer(const std::string &name, std::vector<std::string> argv)
{
    if (access(argv[0].c_str(), X_OK) != 0) {
        error_ = name + " is not there (tools/setup-deps.sh)";
        return;
    }
    // tftpd-hpa resolves its bind address and exits without a word when it
    // cannot; a second loopback address lets it.
    if (std::system("ip addr add 127.0.0.2/8 dev lo 2>/dev/null; true") != 0) {
        error_ = "ip failed";
        return;
    }
    // These pointers reach into the strings of argv, which is taken by value: it must not be
    // resized before the spawn. The list has to end in a null pointer.
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        // After a failed spawn the pid is unspecified, and the destructor signals anything above
        // 0.
        pid_ = -1;
        error_ = "cannot start " + name;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Port69Bound()) {
        int status = 0;
        // A child that has exited is reaped here, so pid_ is cleared to keep the destructor from
        // signalling a number the system may reuse. On the timeout below pid_ stays set, and the
        // destructor still stops the child.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = name + " ended at once, status " + std::to_string(status);
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            error_ = name + " does not listen";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TftpServer::~TftpServer()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Waiting reaps the child, so it has exited before the next server is started; a signal
        // that interrupts the wait only restarts it.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

namespace {

std::vector<std::string> ServerArgs(std::vector<std::string> head, const std::vector<std::string> &extra,
                                    const std::string &dir)
{
    // Others need read and search permission on the folder once a server has dropped its
    // privileges.
    chmod(dir.c_str(), 0755);
    head.insert(head.end(), extra.begin(), extra.end());
    head.push_back(dir);
    return head;
}

}  // namespace

TftpdHpa::TftpdHpa(const std::string &dir, const std::vector<std::string> &extra)
    : TftpServer("tftpd-hpa", ServerArgs({kTftpd, "-L", "-s"}, extra, dir))
{
}

Atftpd::Atftpd(const std::string &dir, const std::vector<std::string> &extra)
    : TftpServer("atftpd", ServerArgs({AtftpdPath(), "--daemon", "--no-fork", "--port", "69", "--bind-address",
                                       "127.0.0.1", "--user", "root.root", "--logfile", "/dev/null"},
                                      extra, dir))
{
}

std::string AtftpdPath() { return std::string(CORVEX_TFTP_PEERS_DIR) + "/usr/sbin/atftpd"; }
std::string AtftpPath() { return std::string(CORVEX_TFTP_PEERS_DIR) + "/usr/bin/atftp"; }

void ServeFile(const std::string &dir, const std::string &name, const std::string &content)
{
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    WriteFile(path, content);
    // Set explicitly, because the umask may have removed read bits when the file was created.
    chmod(path.c_str(), 0644);
}

std::string PatternBytes(std::size_t size)
{
    std::string out(size, '\0');
    std::uint32_t seed = 12345;
    for (char &c : out) {
        seed = seed * 1103515245U + 12345U;
        // The low bits of this generator repeat quickly: the lowest eight would cycle every 256
        // bytes and make all 512-byte blocks equal. Bits 23 to 30 are kept instead. The first
        // seed, 3554416254, shifts to 423 and is stored as 0xA7. The fixed start makes every run
        // yield the same bytes.
        c = static_cast<char>(seed >> 23);
    }
    return out;
}

Udp::Udp(const char *address, std::uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr = Address(address);
    at.sin_port = htons(port);
    // A failed bind ends like a failed socket call, with fd_ at -1, which is what ok() tests.
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

Udp::~Udp()
{
    if (fd_ >= 0)
        close(fd_);
}

std::uint16_t Udp::port() const
{
    sockaddr_in at{};
    socklen_t size = sizeof at;
    // Asks the kernel, since a socket built with port 0 learns its number only at bind.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&at), &size);
    return ntohs(at.sin_port);
}

void Udp::sendTo(const sockaddr_in &to, const std::vector<unsigned char> &bytes) const
{
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

std::optional<Datagram> Udp::receive(int timeoutMs) const
{
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both come back as no datagram.
    if (poll(&p, 1, timeoutMs) != 1)
        return std::nullopt;
    Datagram d;
    d.bytes.resize(2048);
    socklen_t size = sizeof d.from;
    const ssize_t got = recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr *>(&d.from), &size);
    if (got < 0)
        return std::nullopt;
    // Cut to the received length; an empty datagram is still a result, with no bytes. Anything
    // beyond 2048 bytes has been dropped by recvfrom.
    d.bytes.resize(static_cast<std::size_t>(got));
    return d;
}

std::vector<unsigned char> DataPacket(unsigned block, const std::string &data)
{
    // Block 258 becomes the bytes 1 and 2. Only 16 bits are kept, so 65536 goes out as block 0.
    std::vector<unsigned char> p = {0, 3, static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

std::vector<unsigned char> ErrorPacket(unsigned code, const std::string &text)
{
    std::vector<unsigned char> p = {0, 5, static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    return p;
}

std::vector<unsigned char> AckPacket(unsigned block)
{
    return {0, 4, static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
}

// Gives 0, which is no TFTP opcode, when the datagram is too short.
unsigned Opcode(const Datagram &d) { return d.bytes.size() >= 2 ? (unsigned{d.bytes[0]} << 8) | d.bytes[1] : 0; }
// The block of a data or ack packet, or the code of an error packet. A short datagram also gives
// 0, so check the opcode first.
unsigned Number(const Datagram &d) { return d.bytes.size() >= 4 ? (unsigned{d.bytes[2]} << 8) | d.bytes[3] : 0; }

in_addr Address(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

}  // namespace corvex::test
