// The owner of the other end of a loopback TCP connection: the user whose
// socket is the client of a connection this process accepted. TCP has no
// SO_PEERCRED; the kernel still knows which user made each socket.
//
//   auto owner = platform::TcpPeerOwner(accepted_fd);
//   if (!owner || *owner != ::getuid()) close it without an answer;
//
// The kernel's socket diagnostics (NETLINK_SOCK_DIAG) are asked for the one
// socket whose local end is the connection's remote end and whose peer is
// its local end, in both address families (a client may hold an IPv6 socket
// mapped to 127.0.0.1). Where that query is refused (some sandboxes),
// /proc/net/tcp and /proc/net/tcp6 give the same answer. A socket that its
// program has closed (the kernel keeps it a while, with no file and a uid
// of 0) names no owner, nor does a listener. Blocks for at most one second.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace qm::platform {

// No live socket has the connection's addresses: "tcp peer owner: no such
// socket".
extern const base::Error ErrPeerOwnerNotFound;

// The user id that owns the client socket of the connected TCP socket fd.
// Fails with "tcp peer owner: <step>: <reason>" when fd's addresses cannot
// be read or neither the kernel query nor /proc answers, and with
// ErrPeerOwnerNotFound (wrapped: "tcp peer owner: <remote> -> <local>: ...")
// when no such socket lives.
base::Result<uid_t> TcpPeerOwner(int fd);

namespace detail {

// One end of a TCP connection. An IPv4 address fills the first 4 bytes.
struct TcpEndpoint {
  sa_family_t family = AF_INET;
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;  // host order

  static std::optional<TcpEndpoint> FromSockaddr(const sockaddr_storage& ss);
  // The same end in the other family: ::ffff:a.b.c.d for IPv4, and back for
  // a mapped IPv6 address; nullopt for an IPv6 address that maps nothing.
  std::optional<TcpEndpoint> OtherFamily() const;
};

// The owner of the socket bound to `local` and connected to `remote`, each
// a TcpEndpoint as that socket sees it.
// PeerOwnerBySockDiag fails with "sock_diag: <step>: <strerror>" when the
// kernel refuses or cannot be asked, and with ErrPeerOwnerNotFound when it
// answers that no such socket lives (in the endpoints' family or the other).
base::Result<uid_t> PeerOwnerBySockDiag(const TcpEndpoint& local, const TcpEndpoint& remote);
// Reads <proc_net>/tcp and <proc_net>/tcp6; fails like PeerOwnerBySockDiag,
// with "read <path>: <strerror>" when a table cannot be read.
base::Result<uid_t> PeerOwnerByProcNet(const TcpEndpoint& local, const TcpEndpoint& remote,
                                       const std::string& proc_net = "/proc/net");
// The uid column of the row of one /proc/net/tcp or tcp6 text whose local
// and remote addresses are these (written as that table writes them: tcp
// for AF_INET endpoints, tcp6 for AF_INET6), skipping rows of closed sockets
// (inode 0), TIME_WAIT and LISTEN; nullopt when there is none.
std::optional<uid_t> FindOwnerInProcNet(std::string_view table, const TcpEndpoint& local,
                                        const TcpEndpoint& remote);

}  // namespace detail
}  // namespace qm::platform
