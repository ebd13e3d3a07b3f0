/*
 * Installs the agent skills and shell completions under a home directory. `install_into` makes
 * both skill directories and always rewrites the build skill. The usage skill comes from the
 * wiki's page list when that yields one; otherwise the bundled copy is written only where no usage
 * skill exists, and an existing file is kept. Then the bash script goes to two places and the fish
 * and zsh scripts to one each, every file getting its directory made first and a progress line on
 * stderr. A directory or file that cannot be made throws an `Error` naming the path; a wiki
 * failure only changes which usage skill is written.
 */
#include "commands/install.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "plim_assets.hpp"
#include "speech/service.hpp"

namespace plim {
namespace fs = std::filesystem;

namespace {

void make_dir(const fs::path& dir) {
    try {
        ensure_dir(dir);
    } catch (const Error& e) {
        // Wrapping keeps the underlying error while adding the path that failed.
        throw Error::wrap(fmt::format("cannot create {}", dir.string()), e);
    }
}

void write_whole(const fs::path& file, std::string_view text) {
    try {
        write_file(file, text);
    } catch (const Error& e) {
        throw Error::wrap(fmt::format("cannot write {}", file.string()), e);
    }
}

// Writes the bundled skill only where no usage skill exists, so a skill
// fetched on an earlier run (or edited by hand) survives an unreachable wiki.
// False when one was there.
bool write_bundled_unless_present(const fs::path& file) {
    try {
        return write_new_file(file, assets::usage_skill_md);
    } catch (const Error& e) {
        throw Error::wrap(fmt::format("cannot write {}", file.string()), e);
    }
}

// An XDG base directory from the environment: only an absolute path counts.
fs::path xdg_dir(const char* variable, const fs::path& fallback) {
    const auto value = env_utf8(variable);
    // An unset or relative value falls back: XDG_CONFIG_HOME=config, for example, gives ~/.config.
    if (value && fs::path(*value).is_absolute()) return *value;
    return fallback;
}

// The line that says whether the user has a step to take.
constexpr const char* BASH_COMPLETION_SCRIPT = "/usr/share/bash-completion/bash_completion";
constexpr std::uint64_t ZSHRC_MAX_BYTES = 1 << 20;

std::string bash_note() {
    std::error_code ec;
    // The error_code overload makes a failed lookup count as absent instead of throwing.
    if (fs::exists(BASH_COMPLETION_SCRIPT, ec)) return "bash-completion loads it in new shells";
    return "install the bash-completion package to have it loaded";
}

// Home-relative where it can be: the line a person pastes into ~/.zshrc.
std::string shown_dir(const fs::path& dir, const fs::path& home) {
    // Example: home /home/u and dir /home/u/.zsh/completions give "~/.zsh/completions"; a dir
    // outside home gives a path starting "..", and that, like an empty result, shows the absolute
    // path.
    const auto rel = dir.lexically_relative(home);
    if (!rel.empty() && *rel.begin() != "..") return "~/" + rel.string();
    return dir.string();
}

std::string zsh_note(const fs::path& dir, const fs::path& home) {
    const std::string shown = shown_dir(dir, home);
    // A ~/.zshrc that names the directory already has it on fpath.
    const auto zshrc = try_read_regular_file(home / ".zshrc", ZSHRC_MAX_BYTES).value_or("");
    // The "~/" is dropped before searching, so ".zsh/completions" is found whether ~/.zshrc spells
    // it with ~/, $HOME/ or the full path; the match is a plain substring anywhere in the file. A
    // missing ~/.zshrc reads as "" and leads to the advice line.
    if (zshrc.find(shown.starts_with("~/") ? shown.substr(2) : shown) != std::string::npos)
        return "on fpath through ~/.zshrc";
    return fmt::format("to enable, add to ~/.zshrc before compinit: fpath=({} $fpath)", shown);
}

// Accepts either an object with a "pages" array or a bare array; anything else gives nullptr, and
// the caller then returns nothing.
const Json* page_array(const Json& doc) {
    if (doc.is_object()) {
        const auto it = doc.find("pages");
        if (it != doc.end() && it->is_array()) return &*it;
    }
    if (doc.is_array()) return &doc;
    return nullptr;
}

}  // namespace

std::string_view wiki_base() { return PLIM_WIKI_BASE; }

std::optional<std::string> usage_skill_from_pages(std::string_view body) {
    const auto doc = parse_json(body);
    if (!doc) return std::nullopt;
    const Json* pages = page_array(*doc);
    if (pages == nullptr) return std::nullopt;
    for (const Json& page : *pages) {
        // A page lacking "slug" or "type" yields an empty optional, which never equals the wanted
        // value, so that page is passed over.
        if (!page.is_object() || json_member<std::string>(page, "slug") != SKILL_SLUG ||
            json_member<std::string>(page, "type") != SKILL_PAGE_TYPE)
            continue;
        // Only the first matching page counts, usable or not.
        const auto source = page.find("skill_source");
        // Returning here, rather than continuing, is what makes the first matching page the only
        // one consulted.
        if (source == page.end() || !source->is_string()) return std::nullopt;
        const auto& text = source->get_ref<const std::string&>();
        if (text.empty()) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

std::optional<std::string> fetch_usage_skill(const std::string& page_list_url) {
    HttpResponse response;
    try {
        response = http_client()->get(page_list_url);
    } catch (const TransportError&) {
        return std::nullopt;
    }
    // A non-2xx reply is treated like no reply: the caller falls back to the bundled skill.
    if (response.status < 200 || response.status > 299) return std::nullopt;
    return usage_skill_from_pages(response.body);
}

CompletionPlaces completion_places(const fs::path& home) {
    CompletionPlaces p;
    p.bash_completion_d = home / ".bash_completion.d" / "plim-tts";
    const fs::path bash_dir =
        xdg_dir("BASH_COMPLETION_USER_DIR", xdg_dir("XDG_DATA_HOME", home / ".local" / "share") / "bash-completion");
    p.bash = bash_dir / "completions" / "plim-tts";
    p.fish = xdg_dir("XDG_CONFIG_HOME", home / ".config") / "fish" / "completions" / "plim-tts.fish";
    p.zsh = home / ".zsh" / "completions" / "_plim-tts";
    return p;
}

void install_into(const fs::path& home, const std::string& page_list_url, const CompletionScripts& completions) {
    const fs::path skills = home / ".claude" / "skills";
    const fs::path usage_dir = skills / "plim-tts";
    const fs::path build_dir = skills / "plim-tts-build";
    // Both skill directories are made before any file is written, so a failure here leaves no
    // skill file changed.
    make_dir(usage_dir);
    make_dir(build_dir);

    const fs::path build_skill = build_dir / "SKILL.md";
    write_whole(build_skill, assets::build_skill_md);
    fmt::print(stderr, "✓ build skill → {}\n", terminal_path(build_skill.string()));

    const fs::path usage_skill = usage_dir / "SKILL.md";
    if (const auto fetched = fetch_usage_skill(page_list_url)) {
        // A fetched skill overwrites whatever usage skill is there, hand edits included.
        write_whole(usage_skill, *fetched);
        fmt::print(stderr, "✓ skill fetched from wiki → {}\n", terminal_path(usage_skill.string()));
    } else if (write_bundled_unless_present(usage_skill)) {
        fmt::print(stderr, "✓ bundled usage skill → {} (wiki unreachable)\n", terminal_path(usage_skill.string()));
    } else {
        fmt::print(stderr, "! wiki unreachable — kept the existing {} (may be stale)\n",
                   terminal_path(usage_skill.string()));
    }

    const CompletionPlaces places = completion_places(home);
    // The members are references bound to `places` and `completions`, which outlive the loop.
    // Every line is formatted up front, so zsh_note reads ~/.zshrc before any completion file is
    // written.
    const struct {
        const fs::path& file;
        const std::string& script;
        std::string line;
    } written[] = {
        {places.bash_completion_d, completions.bash,
         fmt::format("✓ completions at {} (for setups that source that directory)",
                     terminal_path(places.bash_completion_d.string()))},
        {places.bash, completions.bash,
         fmt::format("✓ bash completion → {} ({})", terminal_path(places.bash.string()), bash_note())},
        {places.fish, completions.fish,
         fmt::format("✓ fish completion → {} (fish loads it in new shells)", terminal_path(places.fish.string()))},
        {places.zsh, completions.zsh,
         fmt::format("✓ zsh completion → {} ({})", terminal_path(places.zsh.string()),
                     terminal_text(zsh_note(places.zsh.parent_path(), home)))},
    };
    // Each file's directory is made just before its write; a failure throws at once, leaving the
    // files written before it in place and the rest unwritten.
    for (const auto& w : written) {
        make_dir(w.file.parent_path());
        write_whole(w.file, w.script);
        fmt::print(stderr, "{}\n", w.line);
    }
}

void run_install(const InstallCmd&, const CompletionScripts& completions) {
    // The page-list URL is the build-time base with the pages path appended.
    install_into(home_dir(), std::string(wiki_base()) + std::string(WIKI_PAGES_PATH), completions);
}

}  // namespace plim
