// The bridge's WebSocket sessions.
#include "bridge.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <limits>

#include "http.hpp"
#include "kestavion_base/json.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_shell/bridge_args.hpp"

namespace kestavion_shell::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

// Serves the pages' WebSocket sessions and the bookkeeping around them. A session goes from accept
// through a read loop to on_message, which demands a hello first and then passes calls to the
// BridgeHost. Answers may come from other threads, so they return through NetGate to the network
// thread, where send queues frames and write_next writes them one at a time. SessionHub reaches
// welcomed sessions by window label, and ConnectionSlots limits how many connections exist.
// Sessions end in finish, which takes effect once.
constexpr std::string_view kTarget = "kestavion_shell::bridge";
// Checked on the raw text by json_too_deep before the parser sees it.
constexpr std::size_t kMaxDepth = 64;
// A page that stops reading is cut off before its queue grows without bound.
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
// Ids up to 2^53 survive a round trip through a JavaScript number.
constexpr std::uint64_t kMaxCallId = (std::uint64_t{1} << 53);

// The result sits under "value" on success and under "error" on failure, so a frame carries just
// one of the two keys.
std::string reply_frame(std::uint64_t id, bool ok, Json value) {
  Json frame;
  frame["t"] = "reply";
  frame["id"] = id;
  frame["ok"] = ok;
  frame[ok ? "value" : "error"] = std::move(value);
  return kestavion_base::json::dump(frame);
}

}  // namespace

std::string event_frame(std::string_view event, const Json& payload) {
  Json frame;
  frame["t"] = "event";
  frame["event"] = event;
  frame["payload"] = payload;
  return kestavion_base::json::dump(frame);
}

bool valid_event_name(std::string_view name) {
  // The length limit counts bytes: a name of 256 passes, one of 257 does not.
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

// Scans the text once without building a tree, so depth is limited before parsing. With max_depth
// 2, "[[1]]" passes and the third bracket of "[[[" returns true. It does not check that the text
// is valid JSON or that bracket kinds match.
bool json_too_deep(std::string_view text, std::size_t max_depth) {
  // Unsigned, so a closing bracket at depth 0 is ignored below instead of wrapping the counter
  // around.
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string and brackets after it stay uncounted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return false;
}

// ---- connection slots -----------------------------------------------------------------------

std::unique_ptr<ConnectionSlot> ConnectionSlots::take() {
  // With a limit of 2, slot 1 proven and slot 2 not, a third connection evicts slot 2 and gets id
  // 3. If both are proven, it gets nullptr.
  if (entries_.size() >= limit_) {
    const auto unproven = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.proven; });
    if (unproven == entries_.end()) return nullptr;
    // The callback is moved out and the entry erased before the call, so whatever closing sets off
    // finds the list already consistent and the place free.
    auto close = std::move(unproven->close);
    entries_.erase(unproven);
    kestavion_base::log::debug(kTarget, "all connection slots taken; closing the oldest connection without a request");
    if (close) close();
  }
  // Ids only grow and are not reused, so an evicted slot can never act on its successor's entry. A
  // new entry starts unproven and has no way to be closed until on_evict sets one.
  entries_.push_back(Entry{++next_id_, false, {}});
  return std::make_unique<ConnectionSlot>(weak_from_this(), next_id_);
}

// The pointer is good only until entries_ changes next; callers use it at once.
ConnectionSlots::Entry* ConnectionSlots::find(std::uint64_t id) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  return it == entries_.end() ? nullptr : &*it;
}

void ConnectionSlots::release(std::uint64_t id) {
  // Does nothing when the entry was already evicted, which is the usual case after take() closed
  // the connection.
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

ConnectionSlot::~ConnectionSlot() {
  // The slot holds only a weak reference, so a connection that outlives the slot list is destroyed
  // without touching it.
  if (auto slots = slots_.lock()) slots->release(id_);
}

void ConnectionSlot::on_evict(std::function<void()> close) {
  if (auto slots = slots_.lock()) {
    if (auto* e = slots->find(id_)) e->close = std::move(close);
  }
}

void ConnectionSlot::prove() {
  if (auto slots = slots_.lock()) {
    if (auto* e = slots->find(id_)) e->proven = true;
  }
}

// ---- gate -----------------------------------------------------------------------------------

void NetGate::post(std::function<void()> task) {
  // The lock is held across the post, so close() cannot return while another thread is still using
  // the context. net::post never runs the task inline, so a task may use the gate itself.
  std::lock_guard lock(mutex_);
  if (io_) net::post(*io_, std::move(task));
}

void NetGate::close() {
  std::lock_guard lock(mutex_);
  io_ = nullptr;
}

// ---- hub ------------------------------------------------------------------------------------

void SessionHub::attach(const std::string& label, const std::shared_ptr<BridgeSession>& s) {
  // A multimap, because one window can have several sessions for a while, for instance the old and
  // new sockets around a reload.
  sessions_.emplace(label, s);
}

void SessionHub::detach(const BridgeSession* s) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto locked = it->second.lock();
    // Entries whose session is already gone are swept out in the same pass.
    if (!locked || locked.get() == s) it = sessions_.erase(it);
    else ++it;
  }
}

// Without a label the event goes to every window; in both cases only to sessions that listen to
// it. The frame is already serialized, so all receivers get the same text.
void SessionHub::emit(const std::optional<std::string>& label, const std::string& event, const std::string& frame) {
  // Receivers are collected with strong references first. The walk over sessions_ is over before
  // any send runs, so nothing a send sets off can disturb the iteration.
  std::vector<std::shared_ptr<BridgeSession>> targets;
  for (auto& [l, weak] : sessions_) {
    if (label && l != *label) continue;
    if (auto s = weak.lock(); s && s->listens(event)) targets.push_back(std::move(s));
  }
  for (auto& s : targets) s->send(frame);
}

void SessionHub::close_label(const std::string& label) {
  std::vector<std::shared_ptr<BridgeSession>> targets;
  for (auto& [l, weak] : sessions_) {
    if (l != label) continue;
    if (auto s = weak.lock()) targets.push_back(std::move(s));
  }
  // This only starts the closing. A session stays in the hub, and in count(), until its finish()
  // detaches it.
  for (auto& s : targets) s->close(websocket::close_code::going_away);
}

void SessionHub::close_all() {
  std::vector<std::shared_ptr<BridgeSession>> targets;
  for (auto& [l, weak] : sessions_) {
    if (auto s = weak.lock()) targets.push_back(std::move(s));
  }
  for (auto& s : targets) s->close(websocket::close_code::going_away);
}

std::size_t SessionHub::count(const std::string& label) const {
  std::size_t n = 0;
  // Equal keys are adjacent in a multimap, so the walk starts at the first entry for the label and
  // stops at the first other one.
  for (auto it = sessions_.lower_bound(label); it != sessions_.end() && it->first == label; ++it) {
    if (!it->second.expired()) ++n;
  }
  return n;
}

// ---- session --------------------------------------------------------------------------------

BridgeSession::BridgeSession(beast::tcp_stream stream, std::unique_ptr<ConnectionSlot> slot, BridgeHost& host,
                             SessionHub& hub, const ShellLimits& limits, std::shared_ptr<NetGate> gate)
    : id_([] {
        // Shared by all sessions of the process. The first one gets id 1, so 0 is never a
        // session's id.
        static std::atomic<std::uint64_t> next{0};
        return ++next;
      }()),
      ws_(std::move(stream)),
      hello_timer_(ws_.get_executor()),
      slot_(std::move(slot)),
      host_(host),
      hub_(hub),
      limits_(limits),
      gate_(std::move(gate)) {}

BridgeSession::~BridgeSession() = default;

void BridgeSession::accept(Request request) {
  // The session owns the slot and the callback is stored in the slot list, so a strong reference
  // here would keep the session alive through its own slot.
  slot_->on_evict([weak = weak_from_this()] {
    if (auto s = weak.lock()) s->finish();
  });
  // The WebSocket stream brings its own timeouts, set just below; the TCP stream's timer must be
  // off or both would watch the same connection.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = limits_.hello_timeout;
  t.idle_timeout = std::chrono::minutes(5);  // answered pings keep a quiet page alive
  t.keep_alive_pings = true;
  ws_.set_option(t);
  // A larger message makes the read fail, which ends the session through finish().
  ws_.read_message_max(limits_.max_message_bytes);
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    for (const auto& [name, value] : security_headers()) {
      res.set(beast::string_view(name.data(), name.size()), std::string(value));
    }
  }));
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->finish();
    // Starts after the handshake, which has its own timeout of the same length. A page thus gets
    // the full time for its hello.
    self->hello_timer_.expires_after(self->limits_.hello_timeout);
    // The weak reference keeps the timer from prolonging the session. welcomed_ is checked too,
    // because a wait that has already expired can no longer be cancelled.
    self->hello_timer_.async_wait([weak = std::weak_ptr<BridgeSession>(self)](beast::error_code ec2) {
      auto s = weak.lock();
      if (!ec2 && s && !s->welcomed_) s->close(websocket::close_code::policy_error);
    });
    self->read();
  });
}

void BridgeSession::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->finish();
    if (!self->ws_.got_text()) return self->close(websocket::close_code::unknown_data);
    std::string text = beast::buffers_to_string(self->buffer_.data());
    // Without this the next message would be appended to this one and both read as a single text.
    self->buffer_.consume(self->buffer_.size());
    self->on_message(std::move(text));
    // The next read starts only after the message was handled, so messages are processed in order
    // and one read is pending at a time.
    if (!self->closing_) self->read();
  });
}

void BridgeSession::on_message(std::string text) {
  if (json_too_deep(text, kMaxDepth)) return close(websocket::close_code::policy_error);
  // The false turns exceptions off: invalid JSON comes back as a discarded value, checked on the
  // next line.
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return close(websocket::close_code::policy_error);
  auto t = msg.find("t");
  if (t == msg.end() || !t->is_string()) return close(websocket::close_code::policy_error);
  const auto& kind = t->get_ref<const std::string&>();
  if (!welcomed_) {
    if (kind == "hello") return on_hello(msg);
    return close(websocket::close_code::policy_error);
  }
  if (kind == "invoke") return on_call(msg, false);
  if (kind == "shell") return on_call(msg, true);
  close(websocket::close_code::policy_error);  // a second hello or an unknown message
}

void BridgeSession::on_hello(const Json& msg) {
  auto secret = msg.find("secret");
  if (secret == msg.end() || !secret->is_string()) return close(websocket::close_code::policy_error);
  auto label = host_.label_for_secret(secret->get_ref<const std::string&>());
  if (!label) {
    kestavion_base::log::warn(kTarget, "bridge refused a page with an unknown secret");
    return close(websocket::close_code::policy_error);
  }
  welcomed_ = true;
  label_ = *label;
  // From here on a newer connection can no longer take this slot.
  slot_->prove();
  hello_timer_.cancel();
  // Attached before the host is told, so a host that looks the window up at once already finds the
  // session.
  hub_.attach(label_, shared_from_this());
  host_.page_connected(label_, true, id_);
  Json welcome;
  welcome["t"] = "welcome";
  welcome["label"] = label_;
  send(kestavion_base::json::dump(welcome));
}

void BridgeSession::on_call(const Json& msg, bool shell) {
  auto id_it = msg.find("id");
  // Negative and fractional ids fail the unsigned test. The largest id allowed is
  // 9007199254740992.
  if (id_it == msg.end() || !id_it->is_number_unsigned() || id_it->get<std::uint64_t>() > kMaxCallId) {
    return close(websocket::close_code::policy_error);
  }
  const auto id = id_it->get<std::uint64_t>();
  // Two open calls with one id could not be told apart in the replies. An id may be used again
  // once its reply was sent.
  if (pending_.contains(id)) return close(websocket::close_code::policy_error);
  // Inserted before the limit check because reply() sends only for pending ids. With a limit of 4,
  // a fifth call brings the size to 5, is answered with the error and removed again.
  pending_.insert(id);
  if (pending_.size() > limits_.max_pending_calls) return reply(id, false, Json("too many pending calls"));

  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return reply(id, false, Json("invalid message: cmd must be a string"));
  std::string command = cmd->get<std::string>();
  Json args = Json::object();
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (!a->is_object()) return reply(id, false, Json(invalid_args_error(command, "args", invalid_type_reason(*a, "a map"))));
    args = *a;
  }

  // The handler may run on any thread and after the session ended. It goes through the gate to the
  // network thread and looks the session up only there; a session that is gone drops the reply.
  Reply answer = Reply::make(command, [weak = weak_from_this(), gate = gate_, id](bool ok, Json value) {
    gate->post([weak, id, ok, value = std::move(value)]() mutable {
      if (auto s = weak.lock()) s->reply(id, ok, std::move(value));
    });
  });
  if (!shell) return host_.invoke(label_, std::move(command), std::move(args), std::move(answer));
  auto group = msg.find("group");
  if (group == msg.end() || !group->is_string()) {
    answer.reject("invalid message: group must be a string");
    return;
  }
  host_.shell_command(label_, group->get<std::string>(), std::move(command), std::move(args), std::move(answer),
                      weak_from_this());
}

void BridgeSession::reply(std::uint64_t id, bool ok, Json value) {
  // An id that is not pending was answered already or cleared by close(); its reply is dropped.
  if (!pending_.erase(id)) return;
  send(reply_frame(id, ok, std::move(value)));
}

void BridgeSession::send(std::string frame) {
  if (closing_ || finished_) return;
  queued_bytes_ += frame.size();
  // The count includes the frame being written. With 10 MiB unsent, a further 7 MiB frame passes
  // the 16 MiB limit and closes the session instead of being queued.
  if (queued_bytes_ > kMaxQueuedBytes) {
    kestavion_base::log::warn(kTarget, "page does not read its messages; closing its bridge", {{"label", label_}});
    return close(websocket::close_code::policy_error);
  }
  out_.push_back(std::move(frame));
  // Only one write may be in progress on a stream; a running one picks this frame up when it
  // completes.
  if (!writing_) write_next();
}

void BridgeSession::write_next() {
  if (finished_) return;
  if (out_.empty()) {
    writing_ = false;
    // The close frame goes out only when the queue is empty and no write is running, and
    // close_sent_ keeps it to one.
    if (closing_ && close_code_ && !close_sent_) {
      close_sent_ = true;
      writing_ = true;
      ws_.async_close(*close_code_, [self = shared_from_this()](beast::error_code) {
        self->writing_ = false;
        self->finish();
      });
    }
    return;
  }
  writing_ = true;
  ws_.text(true);
  // The buffer points into out_.front(), so that string must stay in place until the handler pops
  // it. Adding frames at the back of a deque does not move it.
  ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->queued_bytes_ -= self->out_.front().size();
    self->out_.pop_front();
    if (ec) return self->finish();
    self->write_next();
  });
}

// The first call decides the code, later ones do nothing. From then on send() drops new frames and
// the read loop stops.
void BridgeSession::close(websocket::close_code code) {
  if (closing_ || finished_) return;
  closing_ = true;
  close_code_ = code;
  pending_.clear();
  // Frames not yet started are dropped; the close follows the write in progress.
  if (writing_ && !out_.empty()) out_.erase(out_.begin() + 1, out_.end());
  else out_.clear();
  if (!writing_) write_next();
}

// Reached from failed reads and writes, from eviction and after the close handshake. The flag
// makes it run once, so the host hears of one disconnect for each page it was told had connected.
void BridgeSession::finish() {
  if (finished_) return;
  finished_ = true;
  hello_timer_.cancel();
  hub_.detach(this);
  if (welcomed_) host_.page_connected(label_, false, id_);
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  // Closing the socket makes pending operations complete with an error and release their
  // references to the session. Its slot is given back when the last reference goes.
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace kestavion_shell::detail
