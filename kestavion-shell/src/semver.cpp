// Precedence of semantic versions.
#include <algorithm>

#include "kestavion_shell/app_context.hpp"

namespace kestavion_shell {
namespace {

// An empty identifier is not numeric and is compared as text.
bool numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric identifiers may be longer than any integer type: compare them as digit strings.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // The last digit stays, so "000" becomes "0" and not an empty string.
  const auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer number is the larger: "10" is above "9", though as text it
  // would sort below. Equal lengths compare digit by digit.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) return compare_numbers(a, b);
  // A numeric identifier ranks below one with other characters: "1" is before "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;  // ASCII order
}

}  // namespace

std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases: for 1.0.0 against 1.0.0-rc this compares true with
  // false, which is greater. Two releases are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  std::string_view pa = a.pre, pb = b.pre;
  for (;;) {
    const auto da = pa.find('.'), db = pb.find('.');
    if (auto c = compare_identifier(pa.substr(0, da), pb.substr(0, db)); c != 0) return c;
    // All identifiers so far were equal, so the side with more of them is greater: "alpha" is
    // before "alpha.1". If both end here, they are equal.
    if (da == std::string_view::npos || db == std::string_view::npos) {
      return (da != std::string_view::npos) <=> (db != std::string_view::npos);
    }
    pa.remove_prefix(da + 1);
    pb.remove_prefix(db + 1);
  }
}

}  // namespace kestavion_shell
