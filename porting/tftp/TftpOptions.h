// Option extensions of a TFTP read request: block size, window size and
// transfer size, as the client asks for them and as the server's OACK answers.
#ifndef CORVEX_TFTP_OPTIONS_H
#define CORVEX_TFTP_OPTIONS_H

#include <cstddef>
#include <cstdint>

namespace corvex::porting {

// A block that fits an Ethernet frame unfragmented, and a window of blocks
// sent before each ACK.
constexpr std::uint32_t kAskedBlockSize = 1468;
constexpr std::uint32_t kAskedWindowSize = 16;
// Bytes the options add to a read request at most.
constexpr std::size_t kOptionRequestSize = 64;

// What a transfer runs with: plain blocks of 512, one a window, no size told,
// unless the server acknowledged options.
struct TftpOptions {
    bool negotiated = false;
    std::uint32_t blockSize = 512;
    std::uint32_t windowSize = 1;
    bool sizeTold = false;
    std::uint64_t size = 0;
};

// Appends the options to a read request at `at` (room bytes); the bytes
// written, 0 when they do not fit.
std::size_t PutOptionRequest(unsigned char *at, std::size_t room);

// Reads an OACK's body (after its opcode). Every option must be one asked for,
// at most once, with a value no larger than asked (block size at least 8,
// window at least 1); false otherwise. Options the server leaves out keep the
// plain values.
bool ReadOptionAck(const unsigned char *body, std::size_t size, TftpOptions &out);

}  // namespace corvex::porting

#endif
