/*
 * Finds the user id behind the client end of a connected TCP socket. TcpPeerOwner reads both
 * addresses from the descriptor, swaps them into the client's view of the connection, and asks
 * netlink first and the /proc/net tables second. Both sources walk the pairs that Forms builds,
 * since one connection can be listed under IPv4 or as mapped IPv6. ErrPeerOwnerNotFound moves a
 * source on to its next pair, while a different error ends that source. No state is kept between
 * calls.
 */
#include "pkg/platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "pkg/base/os_error.h"
#include "pkg/base/text.h"

namespace qm::platform {

// A sentinel matched with base::Is, also after TcpPeerOwner has wrapped it with the endpoints, so
// the lookups must return this object and not a new error with the same text.
const base::Error ErrPeerOwnerNotFound("tcp peer owner: no such socket");

namespace detail {
namespace {

// Kernel TCP states (include/net/tcp_states.h): neither names a connected
// socket's owner.
constexpr unsigned kTcpTimeWait = 6;
// Shown as 0A in the st column of /proc/net/tcp, which is why FindOwnerInProcNet parses that
// column in base 16.
constexpr unsigned kTcpListen = 10;
constexpr int kAnswerTimeoutMs = 1000;
// /proc/net/tcp is about 150 bytes a socket.
constexpr size_t kMaxProcNetBytes = 64u << 20;

// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 address takes the last 4.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Sets how much of addr is meaningful: the copies into the netlink request and the word loop in
// ProcNetText both depend on it.
size_t AddressBytes(const TcpEndpoint& e) { return e.family == AF_INET ? 4 : 16; }

std::string EndpointText(const TcpEndpoint& e) {
  // INET6_ADDRSTRLEN has room for the text of either family, and the zero fill leaves an empty
  // string if the conversion fails.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(e.family, e.addr.data(), text, sizeof text);
  // The brackets keep the port apart from the colons of an IPv6 address, as in [::1]:8080.
  return e.family == AF_INET6 ? fmt::format("[{}]:{}", text, e.port)
                              : fmt::format("{}:{}", text, e.port);
}

// The endpoints as asked, then in the other family.
std::vector<std::pair<TcpEndpoint, TcpEndpoint>> Forms(const TcpEndpoint& local,
                                                       const TcpEndpoint& remote) {
  std::vector<std::pair<TcpEndpoint, TcpEndpoint>> forms{{local, remote}};
  auto l = local.OtherFamily();
  auto r = remote.OtherFamily();
  if (l && r) forms.emplace_back(*l, *r);
  return forms;
}

// Takes the error number as an argument so that errno is read at the failing call, before the
// formatting here can change it.
base::Error SysFail(std::string_view step, int err) {
  return base::Error::WithDetail(fmt::format("sock_diag: {}: {}", step, base::StrError(err)),
                                 base::Errno{err});
}

// One exact lookup in the endpoints' family.
base::Result<uid_t> QuerySockDiag(int nl, uint32_t seq, const TcpEndpoint& local,
                                  const TcpEndpoint& remote) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg{};
  // The struct is sent as it lies in memory, so the length covers the header and the request
  // behind it.
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up one socket by its addresses and ports instead of
  // listing many.
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.header.nlmsg_seq = seq;
  msg.req.sdiag_family = static_cast<uint8_t>(local.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // The mask leaves out no state; TIME_WAIT and LISTEN are turned down once the answer is here.
  msg.req.idiag_states = ~0u;
  // Ports go out in network order and are host order in TcpEndpoint. The address bytes are in
  // network order already and are copied as they are.
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  // For IPv4 only the first 4 of the 16 bytes are filled; the rest stay zero from msg{}.
  std::memcpy(msg.req.id.idiag_src, local.addr.data(), AddressBytes(local));
  std::memcpy(msg.req.id.idiag_dst, remote.addr.data(), AddressBytes(remote));
  // A cookie would pin the query to one known socket. None is known here, so the no-cookie value
  // lets addresses and ports decide alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(SysFail("send", errno));
  }
  // The headers are read in place through nlmsghdr pointers, which requires this alignment.
  alignas(nlmsghdr) char buf[8192];
  while (true) {
    pollfd p{nl, POLLIN, 0};
    const int ready = ::poll(&p, 1, kAnswerTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::Fail(SysFail("poll", errno));
    // The "1s" is written by hand and has to change together with kAnswerTimeoutMs.
    if (ready == 0) return base::Fail(base::Error("sock_diag: receive: no answer within 1s"));
    const ssize_t got = ::recv(nl, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Fail(SysFail("receive", errno));
    int left = static_cast<int>(got);
    // One datagram can hold several messages. NLMSG_OK checks that a whole message fits in what is
    // left, and NLMSG_NEXT lowers left as it advances.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // The socket is shared by the queries for both families, so a message carrying another
      // query's number is passed over.
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) continue;
        // The kernel sends the error number negated: -ENOENT arrives and becomes ENOENT. Zero is a
        // plain acknowledgement, so the loop keeps waiting for the real answer.
        const int err = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == 0) continue;
        if (err == ENOENT) return base::Fail(ErrPeerOwnerNotFound);
        return base::Fail(SysFail("query", err));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // An exact lookup falls back to a listener on the address, and a
      // socket its program closed (no inode) keeps only a stale uid, or 0.
      if (m->idiag_inode == 0 || m->idiag_state == kTcpTimeWait || m->idiag_state == kTcpListen ||
          ntohs(m->id.idiag_sport) != local.port || ntohs(m->id.idiag_dport) != remote.port) {
        return base::Fail(ErrPeerOwnerNotFound);
      }
      return static_cast<uid_t>(m->idiag_uid);
    }
  }
}

// Reads until end of file instead of asking for a size first, because /proc files report a size of
// 0.
base::Result<std::string> ReadSmallFile(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return base::Fail(fd.error());
  // Large reads: each read of a /proc/net table walks the socket hash anew
  // from where the last one stopped.
  constexpr size_t kChunk = 256u << 10;
  std::string out;
  // The size is tested before each read, so the text can pass the limit by less than one chunk.
  while (out.size() < kMaxProcNetBytes) {
    const size_t had = out.size();
    out.resize(had + kChunk);
    const ssize_t n = ::read(fd->Get(), out.data() + had, kChunk);
    // Saved at once, because the resize below runs before the value is used.
    const int err = errno;
    // Trims the buffer to what was read. On an error n is -1 and counts as 0, so a retry after
    // EINTR starts from the same place.
    out.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && err == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, err));
    if (n == 0) break;
  }
  return out;
}

// How /proc/net/tcp{,6} writes an endpoint: each 32-bit word of the address
// as the CPU reads it, in upper-case hex, then ":" and the port.
std::string ProcNetText(const TcpEndpoint& e) {
  std::string out;
  for (size_t at = 0; at < AddressBytes(e); at += 4) {
    uint32_t word;
    std::memcpy(&word, e.addr.data() + at, 4);
    out += fmt::format("{:08X}", word);
  }
  return out + fmt::format(":{:04X}", e.port);
}

// The line's fields up to the inode, split at blanks; fewer when the row
// is not the wanted one (most rows of a busy table stop after two).
struct ProcNetRow {
  std::array<std::string_view, 10> f;
  size_t count = 0;
};

// The fields are views into line, so they are valid only as long as the table text lives.
ProcNetRow SplitRow(std::string_view line, std::string_view want_local) {
  ProcNetRow row;
  size_t at = 0;
  while (row.count < row.f.size()) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    // find returns npos for the last field of a line; the min turns that into the line's end.
    const size_t end = std::min(line.find(' ', at), line.size());
    row.f[row.count++] = line.substr(at, end - at);
    at = end;
    // Field 1 is the local address. A mismatch leaves count at 2, which the caller takes as "not
    // this row"; the table's header line drops out the same way.
    if (row.count == 2 && !base::EqualFoldAscii(row.f[1], want_local)) break;
  }
  return row;
}

}  // namespace

std::optional<TcpEndpoint> TcpEndpoint::FromSockaddr(const sockaddr_storage& ss) {
  TcpEndpoint e;
  e.family = ss.ss_family;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(e.addr.data(), &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(e.addr.data(), &a.sin6_addr, 16);
    e.port = ntohs(a.sin6_port);
    return e;
  }
  return std::nullopt;
}

std::optional<TcpEndpoint> TcpEndpoint::OtherFamily() const {
  TcpEndpoint o;
  o.port = port;
  if (family == AF_INET) {
    o.family = AF_INET6;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), o.addr.begin());
    std::copy(addr.begin(), addr.begin() + 4, o.addr.begin() + 12);
    return o;
  }
  // ::1 fails here: its bytes 10 and 11 are 0, not 0xff.
  if (!std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), addr.begin())) return std::nullopt;
  o.family = AF_INET;
  std::copy(addr.begin() + 12, addr.end(), o.addr.begin());
  return o;
}

base::Result<uid_t> PeerOwnerBySockDiag(const TcpEndpoint& local, const TcpEndpoint& remote) {
  base::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG),
                    "sock_diag");
  if (!nl.Valid()) return base::Fail(SysFail("socket", errno));
  uint32_t seq = 0;
  for (const auto& [l, r] : Forms(local, remote)) {
    auto owner = QuerySockDiag(nl.Get(), ++seq, l, r);
    // An owner or a real failure ends the search. Only "no such socket" is worth a second query in
    // the other family.
    if (owner || !base::Is(owner.error(), ErrPeerOwnerNotFound)) return owner;
  }
  return base::Fail(ErrPeerOwnerNotFound);
}

base::Result<uid_t> PeerOwnerByProcNet(const TcpEndpoint& local, const TcpEndpoint& remote,
                                       const std::string& proc_net) {
  for (const auto& [l, r] : Forms(local, remote)) {
    // The table has to match the pair's family, since tcp and tcp6 write addresses of different
    // lengths.
    auto table = ReadSmallFile(proc_net + (l.family == AF_INET ? "/tcp" : "/tcp6"));
    if (!table) return base::Fail(table.error());
    if (auto owner = FindOwnerInProcNet(*table, l, r)) return *owner;
  }
  return base::Fail(ErrPeerOwnerNotFound);
}

std::optional<uid_t> FindOwnerInProcNet(std::string_view table, const TcpEndpoint& local,
                                        const TcpEndpoint& remote) {
  const std::string want_local = ProcNetText(local);
  const std::string want_remote = ProcNetText(remote);
  for (size_t at = 0; at < table.size();) {
    size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(at, end - at);
    at = end + 1;
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt
    // uid timeout inode ..."
    const auto [f, count] = SplitRow(line, want_local);
    // The count test comes first because a row given up early has empty fields. Field 9 is the
    // inode, and "0" marks a socket its program has closed.
    if (count < 10 || f[9] == "0" || !base::EqualFoldAscii(f[1], want_local) ||
        !base::EqualFoldAscii(f[2], want_remote)) {
      continue;
    }
    unsigned state = 0;
    std::from_chars(f[3].data(), f[3].data() + f[3].size(), state, 16);
    // Goes on to the next row instead of giving up, since a TIME_WAIT row can stand above a live
    // one with the same addresses.
    if (state == kTcpTimeWait || state == kTcpListen) continue;
    uid_t uid = 0;
    auto parsed = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    // The number must fill the whole field. A uid that fails to parse is skipped like a row that
    // does not match.
    if (parsed.ec == std::errc() && parsed.ptr == f[7].data() + f[7].size()) return uid;
  }
  return std::nullopt;
}

}  // namespace detail

base::Result<uid_t> TcpPeerOwner(int fd) {
  sockaddr_storage mine{};
  sockaddr_storage theirs{};
  socklen_t mine_len = sizeof mine;
  socklen_t theirs_len = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    // Kept before the formatting calls, which may overwrite errno.
    const int err = errno;
    return base::Fail(base::Error::WithDetail(
        fmt::format("tcp peer owner: addresses: {}", base::StrError(err)), base::Errno{err}));
  }
  auto server = detail::TcpEndpoint::FromSockaddr(mine);
  auto client = detail::TcpEndpoint::FromSockaddr(theirs);
  if (!server || !client) return base::Fail(base::Error("tcp peer owner: not a TCP/IP socket"));
  // The client's socket sees the connection the other way round.
  auto owner = detail::PeerOwnerBySockDiag(*client, *server);
  // "Not found" is checked in /proc too: a kernel without the TCP diag
  // module answers every query that way.
  if (!owner) owner = detail::PeerOwnerByProcNet(*client, *server);
  if (!owner) {
    return base::Fail(base::Wrapf(owner.error(), "tcp peer owner: {} -> {}",
                                  detail::EndpointText(*client), detail::EndpointText(*server)));
  }
  return owner;
}

}  // namespace qm::platform
