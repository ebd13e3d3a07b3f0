#pragma once
// `install`: the agent skill files under ~/.claude/skills and the bash
// completion under ~/.bash_completion.d.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plim {

inline constexpr std::string_view WIKI_PAGES_PATH = "/api/v1/pages";
inline constexpr std::string_view WIKI_APP_PATH = "/apps/plim-tts";
inline constexpr std::string_view SKILL_SLUG = "plim-tts";
inline constexpr std::string_view SKILL_PAGE_TYPE = "app";

// The wiki's base URL, baked in at build time.
std::string_view wiki_base();

// The short usage skill written when the wiki yields nothing and none exists.
std::string stub_usage_skill();

// The usage skill from a page-list document: the `skill_source` of the first
// page with the right slug and type, when it is a non-empty string.
std::optional<std::string> usage_skill_from_pages(std::string_view body);

// GETs the page list; nothing on no response, an error status, a body that is
// not JSON or no usable page. Never throws for the wiki's sake.
std::optional<std::string> fetch_usage_skill(const std::string& page_list_url);

// The whole installation into `home`, reading the usage skill from
// `page_list_url` and writing `completion` as the bash completion; prints its
// progress lines on stderr, throws `Error` when a directory or file cannot be
// made.
void install_into(const std::filesystem::path& home, const std::string& page_list_url, std::string_view completion);

}  // namespace plim
