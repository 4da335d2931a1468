// Loopback addresses and ports of a test process's own, so that tests run
// side by side (ctest -j starts every test in a process of its own, and may
// share the machine's loopback with other suites) never bind the same one.
//
// LoopbackAddress() hands out an address 127.a.b.c in 127.100.0.1 ..
// 127.199.255.254 (all of 127.0.0.0/8 is loopback on Linux). The process
// takes the address by binding a lease: a TCP socket bound to the address at
// kAddressLeasePort, held until the process ends. While the lease is held no
// other process gets that address from this helper, so every port on it is
// the holder's: fixed ports (the detector's 27888, 27889 and 27999) are
// free there, as no test binds the wildcard address at such a port on the
// shared loopback.
//
// LoopbackPortPair() hands out a port P with P + 1, both in 10000 .. 26999,
// for sockets on shared addresses (127.0.0.1, 0.0.0.0). Its lease is a TCP
// socket bound to 0.0.0.0:P and one to 0.0.0.0:P+1; the tests bind these
// ports for UDP, whose port space is apart from TCP's, and nothing binds TCP
// there. The range lies below the kernel's ephemeral ports, so a socket bound
// to port 0 never lands on a leased port.
//
// Each call gives a fresh address or pair, within a process too. The search
// starts at a point derived from the process id and moves on past leases
// that another process holds. The lease sockets are close-on-exec, so a
// program the test starts does not hold them.
#ifndef FPDTEST_COMMON_LOOPBACK_H
#define FPDTEST_COMMON_LOOPBACK_H

#include <cstdint>
#include <string>

namespace fpdtest {

constexpr uint16_t kAddressLeasePort = 27000;

// A loopback address of this process's own, dotted.
std::string LoopbackAddress();

// The first of two consecutive ports of this process's own.
uint16_t LoopbackPortPair();

}  // namespace fpdtest

#endif
