/*
 * Looks for UDP port 69 among the local addresses in /proc/net/udp.
 */
#include "TftpdPort.h"

#include <fstream>
#include <sstream>
#include <string>

namespace corvex::test {

bool Port69Bound()
{
    std::ifstream udp("/proc/net/udp");
    std::string line;
    while (std::getline(udp, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        // Ports there are four hex digits: 0x0045 is 4 * 16 + 5 = 69.
        if (local.size() > 5 && local.compare(local.size() - 5, 5, ":0045") == 0)
            return true;
    }
    return false;
}

}  // namespace corvex::test
