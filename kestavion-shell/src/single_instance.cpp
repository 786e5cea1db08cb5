/*
 * Lets one process per runtime folder hold a lock file and a Unix socket, and passes the arguments
 * and working directory of later starts to it. claim() tries the lock: the first process gets an
 * InstanceClaim with a listening socket, a later one sends its data and gets a null claim. adopt()
 * moves both descriptors into a SingleInstance, whose start() accepts a Connection for each later
 * start; that reads to the end of the stream, answers "ok" and calls the callback. The lock alone
 * decides who is first, so the socket file may be removed or created only while it is held.
 */
#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kestavion_base/log.hpp"

namespace kestavion_shell::detail {

namespace net = boost::asio;
using local = net::local::stream_protocol;

namespace {

constexpr std::string_view kTarget = "kestavion_shell::single_instance";
// Checked after each chunk is added, so exactly 65536 bytes still pass and the buffer can exceed
// the limit by at most one chunk before the refusal.
constexpr std::size_t kMaxHandOver = 64 * 1024;
// Bounds three things separately: the sender's attempts to connect, each of its blocking send and
// receive calls, and the whole exchange on the receiving side.
constexpr auto kHandOverTimeout = std::chrono::seconds(5);

// The address of the socket file `path`. A path too long for an address (a deep data folder) is
// reached through an open handle of its folder, "/proc/self/fd/<n>/<name>", kept while this lives.
class SocketAddress {
 public:
  static std::expected<SocketAddress, std::string> of(const std::filesystem::path& path) {
    SocketAddress a;
    a.addr_.sun_family = AF_UNIX;
    std::string text = path.string();
    // sun_path has 108 bytes on Linux and one must stay free for the final zero, so 107 characters
    // fit and 108 take the detour. With descriptor 7 that gives "/proc/self/fd/7/instance.sock",
    // 29 characters however deep the folder lies.
    if (text.size() >= sizeof a.addr_.sun_path) {
      a.folder_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (a.folder_fd_ < 0) {
        return std::unexpected(fmt::format("{}: {}", path.parent_path().string(), std::strerror(errno)));
      }
      text = fmt::format("/proc/self/fd/{}/{}", a.folder_fd_, path.filename().string());
      if (text.size() >= sizeof a.addr_.sun_path) return std::unexpected(fmt::format("socket name too long: {}", text));
    }
    // No terminator is copied; addr_ starts out zeroed and the length check leaves at least one
    // zero behind the text.
    std::memcpy(a.addr_.sun_path, text.data(), text.size());
    return a;
  }
  // The source gives up its descriptor, or its destructor would close the folder and the
  // "/proc/self/fd" path would lead nowhere.
  SocketAddress(SocketAddress&& o) noexcept : addr_(o.addr_), folder_fd_(std::exchange(o.folder_fd_, -1)) {}
  SocketAddress& operator=(SocketAddress&&) = delete;
  ~SocketAddress() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  SocketAddress() = default;
  sockaddr_un addr_{};
  int folder_fd_ = -1;
};

// The second start's side: plain blocking socket calls with time-outs.
std::expected<void, std::string> send_hand_over(const std::filesystem::path& socket_path, const std::string& payload) {
  auto addr = SocketAddress::of(socket_path);
  if (!addr) return std::unexpected(addr.error());
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
  int fd = -1;
  // The first instance may hold the lock but not listen yet.
  for (;;) {
    // Each attempt gets a new socket, because the state of one whose connect() failed is
    // unspecified. The deadline is looked at only after a failure, so there is at least one
    // attempt.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    if (::connect(fd, addr->get(), addr->size()) == 0) break;
    const int err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(fmt::format("the running instance does not answer: {}", std::strerror(err)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  timeval tv{static_cast<time_t>(kHandOverTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::size_t done = 0;
  while (done < payload.size()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the other side into an error return; without it SIGPIPE would by default end the
    // process.
    const auto n = ::send(fd, payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(fmt::format("hand-over not sent: {}", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The half-close just above marks the end of the data: the receiver answers only after end of
  // stream, so without it both sides would wait until a time-out.
  char answer[8] = {};
  ssize_t got = 0;
  while ((got = ::recv(fd, answer, sizeof answer - 1, 0)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  // A time-out (-1), a connection closed without an answer (0) and a single byte all count as
  // unconfirmed.
  if (got < 2 || std::string_view(answer, 2) != "ok") {
    return std::unexpected(std::string("the running instance did not confirm the hand-over"));
  }
  return {};
}

// Owned only by its pending handlers: when the last one is gone the object is destroyed and its
// socket closes. The timer holds a reference too, so the paths that end the exchange cancel it
// instead of keeping the connection until the time-out.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(local::socket s, std::function<void(HandOver)> cb)
      : socket(std::move(s)), timer(socket.get_executor()), on_hand_over(std::move(cb)) {}

  void run() {
    // Only the same user may hand over (the folder is ours alone; this is a second lock).
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      kestavion_base::log::warn(kTarget, "hand-over from another user refused");
      // No handler is pending yet, so returning drops the last reference and closes the socket;
      // the sender gets no "ok".
      return;
    }
    timer.expires_after(kHandOverTimeout);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // Closing the socket makes the pending read complete with an error, which ends the exchange
      // without a hand-over.
      if (!ec) self->socket.close();
    });
    read();
  }

  void read() {
    socket.async_read_some(net::buffer(chunk), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      self->data.append(self->chunk.data(), n);
      if (self->data.size() > kMaxHandOver) {
        kestavion_base::log::warn(kTarget, "oversized hand-over refused");
        self->timer.cancel();
        return;
      }
      // End of stream is the success case, since the sender closes its writing side when done. Any
      // other error discards what has arrived.
      if (ec == net::error::eof) return self->finish();
      if (ec) {
        self->timer.cancel();
        return;
      }
      self->read();
    });
  }

  void finish() {
    // The result of the write is ignored: the data is complete by now, so the callback runs even
    // if the sender has already gone.
    net::async_write(socket, net::buffer("ok\n", 3), [self = shared_from_this()](boost::system::error_code, std::size_t) {
      self->timer.cancel();
      self->on_hand_over(decode_hand_over(self->data));
    });
  }

  local::socket socket;
  net::steady_timer timer;
  std::function<void(HandOver)> on_hand_over;
  std::array<char, 4096> chunk{};
  std::string data;
};

}  // namespace

// Each argument is followed by a bar and the working directory comes last: {"app", "--x"} with
// "/tmp" gives "app|--x|/tmp". Without arguments the text is the directory alone.
std::string encode_hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out;
  for (const auto& a : args) {
    out += a;
    out += '|';
  }
  out += cwd;
  return out;
}

// The last bar splits off the directory, and the rest is cut at each bar. In "app|--x|/tmp" that
// bar is at 7, so cwd is "/tmp" and "app|--x" yields "app" and "--x". "|/tmp" gives one empty
// argument, while "/tmp" gives none.
HandOver decode_hand_over(std::string_view text) {
  HandOver h;
  const auto last = text.rfind('|');
  if (last == std::string_view::npos) {
    h.cwd = std::string(text);
    return h;
  }
  h.cwd = std::string(text.substr(last + 1));
  const auto joined = text.substr(0, last);
  std::size_t start = 0;
  for (;;) {
    const auto bar = joined.find('|', start);
    h.args.emplace_back(joined.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return h;
}

SingleInstance::SingleInstance(net::io_context& io, std::filesystem::path socket_path, int lock_fd)
    : acceptor_(io), socket_path_(std::move(socket_path)), lock_fd_(lock_fd) {}

// The lock goes last. Released before the unlink, it would let a new start bind its own socket at
// this path, and the unlink would then remove that one. A lock_fd_ of -1 means that the claim
// still owns the lock and the file.
SingleInstance::~SingleInstance() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (lock_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(lock_fd_);  // releases the lock
  }
}

std::expected<std::shared_ptr<InstanceClaim>, std::string> SingleInstance::claim(const std::filesystem::path& runtime_dir,
                                                                                 const std::vector<std::string>& args,
                                                                                 const std::string& cwd) {
  const auto lock_path = runtime_dir / "instance.lock";
  const auto socket_path = runtime_dir / "instance.sock";
  auto addr = SocketAddress::of(socket_path);
  if (!addr) return std::unexpected("single instance: " + addr.error());
  // O_CLOEXEC matters for the restart: an flock lives as long as any copy of its descriptor, so a
  // spawned program that inherited it would keep the lock taken. O_NOFOLLOW makes the open fail if
  // the path is a symbolic link.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("single instance: {}: {}", lock_path.string(), std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    // EWOULDBLOCK alone means that another instance holds the lock; other errors are reported
    // without a hand-over.
    if (err != EWOULDBLOCK) return std::unexpected(fmt::format("single instance: lock: {}", std::strerror(err)));
    auto sent = send_hand_over(socket_path, encode_hand_over(args, cwd));
    if (!sent) return std::unexpected("single instance: " + sent.error());
    return std::shared_ptr<InstanceClaim>();
  }
  ::unlink(socket_path.c_str());  // left by an instance that crashed
  // bind() fails if the file exists, hence the unlink above; holding the lock shows that no
  // running instance still uses it. From listen() on, later starts can connect and wait in the
  // queue, even before start() begins to accept.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, addr->get(), addr->size()) != 0 ||
      ::listen(listener, 16) != 0) {
    const int err = errno;
    if (listener >= 0) ::close(listener);
    ::close(fd);
    return std::unexpected(fmt::format("single instance: {}: {}", socket_path.string(), std::strerror(err)));
  }
  return std::make_shared<InstanceClaim>(runtime_dir, socket_path, fd, listener);
}

// Moves the claim's descriptors into a new SingleInstance, once per claim. On failure the claim
// keeps both and can clean up itself.
std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::adopt(net::io_context& io,
                                                                                  InstanceClaim& claim) {
  if (claim.taken_) return std::unexpected(std::string("single instance: the claim is already in use"));
  std::unique_ptr<SingleInstance> si(new SingleInstance(io, claim.socket_path_, claim.lock_fd_));
  boost::system::error_code ec;
  si->acceptor_.assign(local(), claim.listen_fd_, ec);
  if (ec) {
    // `si` was built with the claim's lock descriptor and is destroyed on return; without this
    // reset it would unlink the socket and release the lock.
    si->lock_fd_ = -1;  // still the claim's
    return std::unexpected(fmt::format("single instance: {}", ec.message()));
  }
  claim.taken_ = true;
  claim.lock_fd_ = claim.listen_fd_ = -1;
  return si;
}

// claim() and adopt() in one go. The local claim dies on return: after an adoption its destructor
// does nothing, and after a failed one it removes the socket and frees the lock.
std::expected<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>, std::string> SingleInstance::acquire(
    net::io_context& io, const std::filesystem::path& runtime_dir, const std::vector<std::string>& args,
    const std::string& cwd) {
  auto claimed = claim(runtime_dir, args, cwd);
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) return std::pair{Role::HandedOver, std::unique_ptr<SingleInstance>()};
  auto adopted = adopt(io, **claimed);
  if (!adopted) return std::unexpected(adopted.error());
  return std::pair{Role::First, std::move(*adopted)};
}

void SingleInstance::start(std::function<void(HandOver)> on_hand_over) {
  on_hand_over_ = std::move(on_hand_over);
  accept();
}

// Each completed accept starts the next one, also after an error, so one failed connection does
// not end the service. Only a closed or aborted acceptor breaks the chain.
void SingleInstance::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, local::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) std::make_shared<Connection>(std::move(socket), on_hand_over_)->run();
    accept();
  });
}

// Ends accepting only. The lock and the socket file stay until the destructor, and connections
// already accepted keep themselves alive until they finish.
void SingleInstance::stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace kestavion_shell::detail

namespace kestavion_shell {

InstanceClaim::InstanceClaim(std::filesystem::path runtime_dir, std::filesystem::path socket_path, int lock_fd,
                             int listen_fd)
    : runtime_dir_(std::move(runtime_dir)), socket_path_(std::move(socket_path)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}

// Does nothing after adopt() has taken the descriptors over. Otherwise it cleans up in the same
// order as ~SingleInstance(), with the lock last.
InstanceClaim::~InstanceClaim() {
  if (taken_ || lock_fd_ < 0) return;
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);  // releases the lock
}

}  // namespace kestavion_shell
