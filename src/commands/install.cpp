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

// Writes the stub only where no usage skill exists, so a skill fetched on an
// earlier run (or edited by hand) survives an unreachable wiki.
void write_stub_unless_present(const fs::path& file) {
    try {
        write_new_file(file, stub_usage_skill());
    } catch (const Error& e) {
        throw Error::wrap(fmt::format("cannot write {}", file.string()), e);
    }
}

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

std::string stub_usage_skill() {
    return fmt::format("# plim-tts\n\nSee {}{} for the full skill.\n", wiki_base(), WIKI_APP_PATH);
}

std::optional<std::string> usage_skill_from_pages(std::string_view body) {
    const auto doc = parse_json(body);
    if (!doc) return std::nullopt;
    const Json* pages = page_array(*doc);
    if (pages == nullptr) return std::nullopt;
    for (const Json& page : *pages) {
        if (!page.is_object() || json_member<std::string>(page, "slug") != SKILL_SLUG ||
            json_member<std::string>(page, "type") != SKILL_PAGE_TYPE)
            continue;
        // Only the first matching page counts, usable or not.
        const auto source = page.find("skill_source");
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
    if (response.status < 200 || response.status > 299) return std::nullopt;
    return usage_skill_from_pages(response.body);
}

void install_into(const fs::path& home, const std::string& page_list_url, std::string_view completion_script) {
    const fs::path skills = home / ".claude" / "skills";
    const fs::path usage_dir = skills / "plim-tts";
    const fs::path build_dir = skills / "plim-tts-build";
    make_dir(usage_dir);
    make_dir(build_dir);

    const fs::path build_skill = build_dir / "SKILL.md";
    write_whole(build_skill, assets::build_skill_md);
    fmt::print(stderr, "✓ build skill → {}\n", terminal_path(build_skill.string()));

    const fs::path usage_skill = usage_dir / "SKILL.md";
    if (const auto fetched = fetch_usage_skill(page_list_url)) {
        write_whole(usage_skill, *fetched);
        fmt::print(stderr, "✓ skill fetched from wiki → {}\n", terminal_path(usage_skill.string()));
    } else {
        write_stub_unless_present(usage_skill);
        fmt::print(stderr, "! wiki unreachable — kept {} (may be stale)\n", terminal_path(usage_skill.string()));
    }

    const fs::path completion_dir = home / ".bash_completion.d";
    const fs::path completion = completion_dir / "plim-tts";
    make_dir(completion_dir);
    write_whole(completion, completion_script);
    fmt::print(stderr, "✓ completions at {}\n", terminal_path(completion.string()));
}

void run_install(const InstallCmd&, std::string_view completion) {
    install_into(home_dir(), std::string(wiki_base()) + std::string(WIKI_PAGES_PATH), completion);
}

}  // namespace plim
