// The content policy's text and its completion for one served page.
#include "kestavion_shell/content_policy.hpp"

#include <algorithm>

namespace kestavion_shell {
namespace {

// Returns the directive of that name, or inserts one that starts with 'self'; an existing one
// keeps its sources unchanged. The reference points into the vector and is good only until the
// next insertion, so complete_page finishes with one directive before asking for another.
PolicyDirective& directive(std::vector<PolicyDirective>& ds, std::string_view name, std::size_t insert_at) {
  auto it = std::find_if(ds.begin(), ds.end(), [&](const PolicyDirective& d) { return d.name == name; });
  if (it != ds.end()) return *it;
  insert_at = std::min(insert_at, ds.size());
  return *ds.insert(ds.begin() + static_cast<std::ptrdiff_t>(insert_at), PolicyDirective{std::string(name), {"'self'"}});
}

void add_source(PolicyDirective& d, std::string_view source) {
  if (std::find(d.sources.begin(), d.sources.end(), source) == d.sources.end()) d.sources.emplace_back(source);
}

// Gives 0 when there is no default-src. If script-src and style-src are both new, each goes in at
// this same index and the later one lands first: default-src, style-src, script-src.
std::size_t position_after_default(const std::vector<PolicyDirective>& ds) {
  for (std::size_t i = 0; i < ds.size(); ++i) {
    if (ds[i].name == "default-src") return i + 1;
  }
  return 0;
}

std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is replaced once, so the ampersand of an entity just written is not
  // escaped again. Both kinds of quote are covered, which lets a value stand inside a quoted
  // attribute.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string fill_page_values(std::string_view page, std::span<const PageValue> values) {
  std::string out;
  out.reserve(page.size());
  // One pass over the page: the earliest placeholder next, so no value is searched again.
  for (std::size_t pos = 0;;) {
    std::size_t hit = std::string_view::npos;
    const PageValue* found = nullptr;
    for (const auto& v : values) {
      // An empty placeholder would be found at pos itself with length 0, and the outer loop would
      // never advance.
      if (v.placeholder.empty()) continue;
      const auto at = page.find(v.placeholder, pos);
      // npos is the largest value, so an absent placeholder never wins. The strict comparison
      // gives a tie to the earlier entry in values.
      if (at < hit) {
        hit = at;
        found = &v;
      }
    }
    if (!found) {
      out.append(page.substr(pos));
      return out;
    }
    out.append(page.substr(pos, hit - pos));
    out += html_escaped(found->value);
    pos = hit + found->placeholder.size();
  }
}

std::string ContentPolicy::text() const {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

const PolicyDirective* ContentPolicy::find(std::string_view name) const {
  for (const auto& d : directives) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

CompletedPage complete_page(const ContentPolicy& base, std::string_view page,
                            std::span<const std::string_view> global_hashes,
                            std::span<const std::string_view> page_hashes, std::string_view nonce,
                            std::string_view bridge_origin) {
  // Works on a copy, so one page's hashes and nonce do not leak into the policy of the next.
  ContentPolicy policy = base;
  auto& ds = policy.directives;

  // A script directive replaces default-src for scripts, so it names 'self' first.
  if (!global_hashes.empty() || !page_hashes.empty()) {
    auto& scripts = directive(ds, "script-src", position_after_default(ds));
    for (auto h : global_hashes) add_source(scripts, h);
    for (auto h : page_hashes) add_source(scripts, h);
  }

  CompletedPage out;
  out.body.reserve(page.size());
  bool has_placeholder = false;
  for (std::size_t pos = 0;;) {
    const auto hit = page.find(kStyleNoncePlaceholder, pos);
    if (hit == std::string_view::npos) {
      out.body.append(page.substr(pos));
      break;
    }
    has_placeholder = true;
    out.body.append(page.substr(pos, hit - pos));
    out.body.append(nonce);
    pos = hit + kStyleNoncePlaceholder.size();
  }
  if (has_placeholder) {
    // The nonce here must be the one written into the body, or the browser rejects the styles. It
    // is added only for pages that use it, because a nonce makes browsers ignore 'unsafe-inline'
    // in the same directive.
    add_source(directive(ds, "style-src", position_after_default(ds)), "'nonce-" + std::string(nonce) + "'");
  }

  if (!bridge_origin.empty()) add_source(directive(ds, "connect-src", ds.size()), bridge_origin);
  out.policy = policy.text();
  return out;
}

}  // namespace kestavion_shell
