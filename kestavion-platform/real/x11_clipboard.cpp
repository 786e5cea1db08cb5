// The clipboard of the X11 desktop: the CLIPBOARD selection, served by our window while we own it,
// read from its owner by a conversion (also in increments) otherwise. Text travels as UTF-8
// (UTF8_STRING) or Latin-1 (STRING); the sequence number counts every change of owner or content.
#include <cstring>

#include "kestavion_base/utf.hpp"
#include "kestavion_platform/win32.hpp"
#include "x11_desktop.hpp"

namespace kestavion_platform::real {

namespace w = kestavion_platform::win32;
using namespace std::chrono_literals;

namespace {

// The largest text we read from another owner: beyond it the text is left where it is.
constexpr std::size_t kMaxTransferBytes = 16 * 1024 * 1024;
// How long an owner may take to answer, and to send each increment.
constexpr auto kTransferWait = 2s;

std::string latin1_of(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t c = 0;
    if (!kestavion_base::utf::decode_utf8(utf8, i, c)) c = U'?';
    out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  }
  return out;
}

std::u16string utf16_of_latin1(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (const char b : bytes) out.push_back(static_cast<unsigned char>(b));
  return out;
}

}  // namespace

std::uint32_t X11Desktop::clipboard_take(std::optional<std::u16string> text) {
  std::optional<std::string> utf8;
  if (text) {
    utf8 = kestavion_base::utf::utf16_to_utf8_lossy(*text);
    if (utf8->size() > max_property_bytes_) return w::ERROR_NOT_ENOUGH_MEMORY;
  }
  {
    std::lock_guard lock(clip_m_);
    content_ = std::move(utf8);
    owned_ = true;
    ++sequence_;
  }
  xcb_set_selection_owner(ev_, own_, atoms_.clipboard, XCB_CURRENT_TIME);
  auto owner = take(xcb_get_selection_owner_reply(ev_, xcb_get_selection_owner(ev_, atoms_.clipboard), nullptr));
  wake_event_thread();
  if (!owner || owner->owner != own_) {
    std::lock_guard lock(clip_m_);
    owned_ = false;
    content_.reset();
    return w::ERROR_ACCESS_DENIED;
  }
  return 0;
}

bool X11Desktop::clipboard_has_text() {
  {
    std::lock_guard lock(clip_m_);
    if (owned_) return content_.has_value();
  }
  // Whether another owner offers text shows only in the conversion; an owner may offer it.
  auto owner = take(xcb_get_selection_owner_reply(rq_, xcb_get_selection_owner(rq_, atoms_.clipboard), nullptr));
  return owner && owner->owner != XCB_NONE;
}

std::uint32_t X11Desktop::clipboard_sequence() {
  std::lock_guard lock(clip_m_);
  return sequence_;
}

std::optional<std::u16string> X11Desktop::clipboard_text() {
  {
    std::lock_guard lock(clip_m_);
    if (owned_) {
      if (!content_) return std::nullopt;
      return kestavion_base::utf::utf8_to_utf16_lossy(*content_);
    }
  }
  std::lock_guard one(transfer_m_);
  for (const xcb_atom_t target : {atoms_.utf8_string, xcb_atom_t{XCB_ATOM_STRING}}) {
    std::uint64_t progress = 0;
    {
      std::lock_guard lock(clip_m_);
      transfer_ = Transfer{};
      transfer_.active = true;
      transfer_.target = target;
    }
    xcb_delete_property(ev_, own_, atoms_.transfer);
    xcb_convert_selection(ev_, own_, atoms_.clipboard, target, atoms_.transfer, XCB_CURRENT_TIME);
    xcb_flush(ev_);
    std::unique_lock lock(clip_m_);
    // Each increment of a long text gives the owner time for the next one.
    while (!transfer_.done) {
      progress = transfer_.bytes ? transfer_.bytes->size() : 0;
      if (!clip_cv_.wait_for(lock, kTransferWait, [&] {
            return transfer_.done || (transfer_.bytes && transfer_.bytes->size() != progress);
          })) {
        break;
      }
    }
    const bool done = transfer_.done;
    auto bytes = std::move(transfer_.bytes);
    transfer_ = Transfer{};
    if (!done) return std::nullopt;  // the owner did not answer
    if (!bytes) continue;             // refused: try the next form
    if (target == atoms_.utf8_string) return kestavion_base::utf::utf8_to_utf16_lossy(*bytes);
    return utf16_of_latin1(*bytes);
  }
  return std::nullopt;
}

void X11Desktop::on_selection_clear() {
  // A clear that belongs to an ownership we have taken again since then changes nothing.
  auto owner = take(xcb_get_selection_owner_reply(ev_, xcb_get_selection_owner(ev_, atoms_.clipboard), nullptr));
  if (owner && owner->owner == own_) return;
  std::lock_guard lock(clip_m_);
  owned_ = false;
  content_.reset();
  if (!has_xfixes_) ++sequence_;
}

void X11Desktop::serve_selection(const xcb_selection_request_event_t& e) {
  xcb_selection_notify_event_t reply{};
  reply.response_type = XCB_SELECTION_NOTIFY;
  reply.time = e.time;
  reply.requestor = e.requestor;
  reply.selection = e.selection;
  reply.target = e.target;
  reply.property = XCB_NONE;  // refused, unless answered below
  const xcb_atom_t property = e.property != XCB_NONE ? e.property : e.target;

  bool owned = false;
  std::optional<std::string> content;
  {
    std::lock_guard lock(clip_m_);
    owned = owned_;
    if (owned) content = content_;
  }
  if (e.selection == atoms_.clipboard && e.owner == own_ && owned) {
    if (e.target == atoms_.targets) {
      std::vector<xcb_atom_t> targets = {atoms_.targets, atoms_.timestamp};
      if (content) {
        targets.insert(targets.end(), {atoms_.utf8_string, atoms_.text_plain_utf8, atoms_.text, XCB_ATOM_STRING});
      }
      xcb_change_property(ev_, XCB_PROP_MODE_REPLACE, e.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(targets.size()), targets.data());
      reply.property = property;
    } else if (e.target == atoms_.timestamp) {
      const std::uint32_t time = XCB_CURRENT_TIME;
      xcb_change_property(ev_, XCB_PROP_MODE_REPLACE, e.requestor, property, XCB_ATOM_INTEGER, 32, 1, &time);
      reply.property = property;
    } else if (content && (e.target == atoms_.utf8_string || e.target == atoms_.text_plain_utf8 || e.target == atoms_.text)) {
      const xcb_atom_t type = e.target == atoms_.text ? atoms_.utf8_string : e.target;
      xcb_change_property(ev_, XCB_PROP_MODE_REPLACE, e.requestor, property, type, 8,
                          static_cast<std::uint32_t>(content->size()), content->data());
      reply.property = property;
    } else if (content && e.target == XCB_ATOM_STRING) {
      const std::string latin1 = latin1_of(*content);
      xcb_change_property(ev_, XCB_PROP_MODE_REPLACE, e.requestor, property, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(latin1.size()), latin1.data());
      reply.property = property;
    }
  }
  xcb_send_event(ev_, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&reply));
  xcb_flush(ev_);
}

void X11Desktop::on_selection_notify(const xcb_selection_notify_event_t& e) {
  if (e.requestor != own_ || e.selection != atoms_.clipboard) return;
  std::lock_guard lock(clip_m_);
  if (!transfer_.active || transfer_.done || e.target != transfer_.target) return;
  if (e.property == XCB_NONE) {
    transfer_.done = true;  // the owner has no such form
    clip_cv_.notify_all();
    return;
  }
  // Reading deletes the property, which tells an owner sending increments to send the first one.
  auto value = take(xcb_get_property_reply(
      ev_, xcb_get_property(ev_, 1, own_, atoms_.transfer, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTransferBytes / 4), nullptr));
  if (value && value->type == atoms_.incr) {
    transfer_.incremental = true;
    transfer_.bytes = std::string();
    clip_cv_.notify_all();
    return;
  }
  transfer_.done = true;
  // An owner may answer a request for text with other data (an image's bytes, say): only the type
  // that was asked for is text.
  if (value && value->bytes_after == 0 && value->type == transfer_.target) {
    const int length = xcb_get_property_value_length(value.get());
    transfer_.bytes = std::string(static_cast<const char*>(xcb_get_property_value(value.get())), static_cast<std::size_t>(std::max(length, 0)));
  }
  clip_cv_.notify_all();
}

void X11Desktop::on_transfer_property() {
  std::lock_guard lock(clip_m_);
  if (!transfer_.active || !transfer_.incremental || transfer_.done) return;
  auto value = take(xcb_get_property_reply(
      ev_, xcb_get_property(ev_, 1, own_, atoms_.transfer, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTransferBytes / 4), nullptr));
  if (!value) return;
  const int length = xcb_get_property_value_length(value.get());
  if (length <= 0) {
    transfer_.done = true;  // the empty increment ends the text
  } else if (value->type != transfer_.target) {
    transfer_.done = true;
    transfer_.bytes.reset();  // not the text that was asked for
  } else if (transfer_.bytes->size() + static_cast<std::size_t>(length) > kMaxTransferBytes) {
    transfer_.done = true;
    transfer_.bytes.reset();  // too long to keep: nothing is read
  } else {
    transfer_.bytes->append(static_cast<const char*>(xcb_get_property_value(value.get())), static_cast<std::size_t>(length));
  }
  clip_cv_.notify_all();
}

}  // namespace kestavion_platform::real
