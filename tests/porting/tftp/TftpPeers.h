// Peers of the TFTP tests, inside the test's private network namespace:
// Debian's tftpd-hpa (installed), its atftpd (unpacked by tools/setup-deps.sh)
// and UDP sockets for scripted servers of our own.
#ifndef CORVEX_TEST_TFTP_PEERS_H
#define CORVEX_TEST_TFTP_PEERS_H

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace corvex::test {

// True in the machine's own user namespace as root; tftpd-hpa needs that to
// drop its privileges.
bool RealRoot();

// A TFTP server program on port 69, stopped by the destructor.
class TftpServer {
public:
    ~TftpServer();
    TftpServer(const TftpServer &) = delete;
    TftpServer &operator=(const TftpServer &) = delete;
    // Empty when it runs and listens; else why not.
    const std::string &error() const { return error_; }

protected:
    TftpServer(const std::string &name, std::vector<std::string> argv);

private:
    pid_t pid_ = -1;
    std::string error_;
};

// tftpd-hpa serving dir (chroot, -s) on port 69 of every address, in the
// foreground (-L); `extra` goes before the folder (e.g. -r blksize).
class TftpdHpa : public TftpServer {
public:
    explicit TftpdHpa(const std::string &dir, const std::vector<std::string> &extra = {});
};

// atftpd serving dir on port 69 of 127.0.0.1, in the foreground, as root
// (inside the namespace); `extra` goes before the folder (e.g. --no-blksize).
class Atftpd : public TftpServer {
public:
    explicit Atftpd(const std::string &dir, const std::vector<std::string> &extra = {});
};

// Where tools/setup-deps.sh unpacked atftpd and the atftp client.
std::string AtftpdPath();
std::string AtftpPath();

// A world-readable file in the served folder.
void ServeFile(const std::string &dir, const std::string &name, const std::string &content);
// Content of the given size with no repeating 512-byte blocks.
std::string PatternBytes(std::size_t size);

struct Datagram {
    std::vector<unsigned char> bytes;
    sockaddr_in from{};
};

class Udp {
public:
    // Bound to address:port (port 0: any).
    Udp(const char *address, std::uint16_t port);
    ~Udp();
    Udp(const Udp &) = delete;
    Udp &operator=(const Udp &) = delete;
    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const;
    void sendTo(const sockaddr_in &to, const std::vector<unsigned char> &bytes) const;
    std::optional<Datagram> receive(int timeoutMs) const;

private:
    int fd_ = -1;
};

// TFTP packets.
std::vector<unsigned char> DataPacket(unsigned block, const std::string &data);
std::vector<unsigned char> ErrorPacket(unsigned code, const std::string &text);
std::vector<unsigned char> AckPacket(unsigned block);
unsigned Opcode(const Datagram &d);
unsigned Number(const Datagram &d);
// Local IPv4 address from text.
in_addr Address(const char *text);

}  // namespace corvex::test

#endif
