#pragma once
// `install`: the agent skill files under ~/.claude/skills and the shell
// completions where bash-completion, fish and zsh look for a user's own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plim {

inline constexpr std::string_view WIKI_PAGES_PATH = "/api/v1/pages";
inline constexpr std::string_view SKILL_SLUG = "plim-tts";
inline constexpr std::string_view SKILL_PAGE_TYPE = "app";

// The wiki's base URL, baked in at build time.
std::string_view wiki_base();

// The usage skill from a page-list document: the `skill_source` of the first
// page with the right slug and type, when it is a non-empty string.
std::optional<std::string> usage_skill_from_pages(std::string_view body);

// GETs the page list; nothing on no response, an error status, a body that is
// not JSON or no usable page. Never throws for the wiki's sake.
std::optional<std::string> fetch_usage_skill(const std::string& page_list_url);

// The completion scripts, made from the command tree above this room.
struct CompletionScripts {
    std::string bash, zsh, fish;
};

// Where each shell finds a user's completions. bash-completion and fish load
// theirs from these directories by themselves; zsh only from directories on
// its `fpath`. `bash_completion_d` is the older place some setups source.
struct CompletionPlaces {
    std::filesystem::path bash_completion_d;  // ~/.bash_completion.d/plim-tts
    std::filesystem::path bash;  // ${BASH_COMPLETION_USER_DIR:-${XDG_DATA_HOME:-~/.local/share}/bash-completion}/completions/plim-tts
    std::filesystem::path fish;  // ${XDG_CONFIG_HOME:-~/.config}/fish/completions/plim-tts.fish
    std::filesystem::path zsh;   // ~/.zsh/completions/_plim-tts
};
CompletionPlaces completion_places(const std::filesystem::path& home);

// The whole installation into `home`, reading the usage skill from
// `page_list_url` and writing the completions; prints its progress lines on
// stderr, throws `Error` when a directory or file cannot be made.
void install_into(const std::filesystem::path& home, const std::string& page_list_url,
                  const CompletionScripts& completions);

}  // namespace plim
