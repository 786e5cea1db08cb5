#pragma once
// The fixed tables that map an executable name and a window title to an application category.
// All names and keywords are lower case; a keyword matches anywhere in the lower-case title, a host
// name only as a whole host.
#include <optional>
#include <span>
#include <string_view>

#include "kestavion_context/app_category.hpp"

namespace kestavion_context {

struct ExecutableRecord {
  std::string_view exe;
  AppCategory category;
};

// How a title keyword is found in a title.
enum class Match {
  Contained,  // anywhere, as a plain substring
  HostName,   // a host name: not inside a longer label (no letter, digit or hyphen right before or
              // after it); a subdomain in front ("mail.web.de") or a further label after it counts
};

struct TitleKeyword {
  std::string_view keyword;
  AppCategory category;
  Match match = Match::Contained;
};

// Whether the lower-case title holds the keyword, as its Match says.
bool title_matches(const TitleKeyword& keyword, std::string_view lower_title);

// Known programs by their lower-case executable file name (no name occurs twice).
std::span<const ExecutableRecord> executable_table();
// Titles of store apps hosted by applicationframehost.exe; tried in order, the first contained wins.
std::span<const TitleKeyword> store_app_title_table();
// Browser tab titles, grouped Email, SocialMedia, Code, Editor; tried in order, the first match wins.
std::span<const TitleKeyword> browser_title_table();

// The category of a lower-case executable name, or nothing for an unknown program.
std::optional<AppCategory> lookup_executable(std::string_view exe);

}  // namespace kestavion_context
