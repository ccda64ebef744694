// Whether tftpd-hpa listens yet; for the TFTP tests and the TFTP benchmark,
// which both start it in a private network namespace. Free of the test
// framework so the benchmark can build it without the test suite.
#ifndef CORVEX_TEST_TFTPD_PORT_H
#define CORVEX_TEST_TFTPD_PORT_H

namespace corvex::test {

// Something bound to UDP port 69 in this namespace.
bool Port69Bound();

}  // namespace corvex::test

#endif
