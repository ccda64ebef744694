// A user-space UDP relay for one TFTP transfer at a time, inside the
// benchmark's network namespace: clients send their read request to port 69
// of the relay's address, the relay passes every datagram on to the server's
// port 69 (later its transfer port) and back, each after a fixed delay, so a
// round trip over it costs twice that delay. Loopback addresses only.
#ifndef CORVEX_BENCH_DELAY_RELAY_H
#define CORVEX_BENCH_DELAY_RELAY_H

#include <atomic>
#include <chrono>
#include <thread>

namespace corvex::bench {

class DelayRelay {
public:
    // Listens on relayAddress:69, relays to serverAddress:69.
    DelayRelay(const char *relayAddress, const char *serverAddress, std::chrono::microseconds delay);
    ~DelayRelay();
    DelayRelay(const DelayRelay &) = delete;
    DelayRelay &operator=(const DelayRelay &) = delete;
    bool ok() const { return ok_; }

private:
    void run();

    int listen_ = -1;
    unsigned relayAddress_ = 0;   // network order
    unsigned serverAddress_ = 0;  // network order
    std::chrono::microseconds delay_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
    std::thread thread_;
};

}  // namespace corvex::bench

#endif
