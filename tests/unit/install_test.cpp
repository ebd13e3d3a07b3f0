// The install flow in-process, with the wiki played by a fake on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/error.hpp"
#include "base/files.hpp"
#include "commands/install.hpp"
#include "fakes/fake_service.hpp"
#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim::test {
namespace {
namespace fs = std::filesystem;

// The body is read either as an object with a "pages" array or as a bare array. The first entry
// that is an object with slug "plim-tts" and type "app" decides the result: it is that entry's
// skill_source, but only when that is a non-empty string. Later matches are never consulted, so in
// "first match empty, later has one" the result is nullopt despite "late". Non-objects, other
// slugs or types, and a slug given as an array are skipped. Text is returned byte for byte,
// trailing whitespace included.
TEST(UsageSkillFromPages, FirstMatchingPageDecides) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> skill;
    } cases[] = {
        {"wrapped list", R"({"pages":[{"slug":"plim-tts","type":"app","skill_source":"# A\n"}]})", "# A\n"},
        {"bare array", R"([{"slug":"plim-tts","type":"app","skill_source":"# B\n"}])", "# B\n"},
        {"text kept as it stands", R"([{"slug":"plim-tts","type":"app","skill_source":"é \t\n\n"}])", "é \t\n\n"},
        {"others skipped",
         R"({"pages":[1,"x",null,{"slug":"plim-tts","type":"doc","skill_source":"no"},
                      {"slug":"other","type":"app","skill_source":"no"},{"slug":["plim-tts"],"type":"app"},
                      {"slug":"plim-tts","type":"app","skill_source":"yes","extra":true}],"more":1})",
         "yes"},
        {"first match empty, later has one",
         R"([{"slug":"plim-tts","type":"app","skill_source":""},{"slug":"plim-tts","type":"app","skill_source":"late"}])",
         std::nullopt},
        {"first match without skill_source",
         R"([{"slug":"plim-tts","type":"app"},{"slug":"plim-tts","type":"app","skill_source":"late"}])", std::nullopt},
        {"skill_source not a string", R"([{"slug":"plim-tts","type":"app","skill_source":42}])", std::nullopt},
        {"pages not an array", R"({"pages":{"slug":"plim-tts","type":"app","skill_source":"x"}})", std::nullopt},
        {"no pages member", R"({"slug":"plim-tts","type":"app","skill_source":"x"})", std::nullopt},
        {"no matching page", R"({"pages":[]})", std::nullopt},
        {"not JSON", "<html>maintenance</html>", std::nullopt},
        {"empty body", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(usage_skill_from_pages(c.body), c.skill) << c.name;
}

// Members are initialised in declaration order, so env must stay first: the paths below read
// env.home while the fixture is being built.
class InstallFlow : public ::testing::Test {
protected:
    TestEnv env;  // only its temporary HOME: the flow runs in this process
    FakeService wiki;
    fs::path usage_skill = env.home / ".claude/skills/plim-tts/SKILL.md";
    fs::path build_skill = env.home / ".claude/skills/plim-tts-build/SKILL.md";
    fs::path completion = env.home / ".bash_completion.d/plim-tts";
    // Bash, zsh and fish scripts are passed in; the tests check only that the bash one lands at
    // `completion`.
    const CompletionScripts scripts{"complete -F _plim_tts plim-tts\n", "#compdef plim-tts\n", "complete -c plim-tts\n"};
    ScopedEnv vars;

    // A proxy from the developer's environment must not sit between us and the
    // fake, nor its XDG directories take the completions out of the test's home.
    void SetUp() override {
        vars.set("no_proxy", "*");
        for (const char* v : {"BASH_COMPLETION_USER_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) vars.unset(v);
    }

    // What the flow printed about the skills: the lines before the completions'.
    static std::string skill_lines(const std::string& err) { return err.substr(0, err.find("✓ completions at ")); }

    // The base URL is the fake's own loopback URL, and the path matches the "GET /api/v1/pages"
    // key the tests script.
    std::string pages_url() const { return wiki.url() + "/api/v1/pages"; }

    // Runs the flow; returns what it printed on stderr, and the error if any.
    std::pair<std::string, std::optional<std::string>> install() {
        // Only Error is caught. Any other exception escapes and fails the test.
        std::optional<std::string> error;
        ::testing::internal::CaptureStderr();
        try {
            // Stderr stays captured through a thrown Error, so the lines printed before a failure
            // can still be compared.
            install_into(env.home, pages_url(), scripts);
        } catch (const Error& e) {
            error = format_error(e);
        }
        return {::testing::internal::GetCapturedStderr(), error};
    }
};

// The old file is longer than the new text, so reading back exactly "# fresh\n" shows it was
// replaced whole, with no tail of the old content left.
TEST_F(InstallFlow, SkillFromWikiReplacesEarlierContent) {
    write_text(usage_skill, "an older skill that is much longer than the new one\n");
    wiki.script("GET /api/v1/pages", {{200, {{"Content-Type", "application/json"}},
                                       R"({"pages":[{"slug":"plim-tts","type":"app","skill_source":"# fresh\n"}]})"}});
    const auto [err, error] = install();
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(skill_lines(err), "✓ build skill → " + build_skill.string() + "\n✓ skill fetched from wiki → " +
                                    usage_skill.string() + "\n");
    EXPECT_EQ(read_text(usage_skill), "# fresh\n");
    EXPECT_TRUE(fs::exists(build_skill));
    EXPECT_EQ(read_text(completion), scripts.bash);

    // Exactly one request is made: the flow fetches the pages once and sends its version in
    // User-Agent.
    const auto requests = wiki.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v1/pages");
    EXPECT_EQ(requests[0].header("User-Agent"), "plim-tts/" PLIM_VERSION_LITERAL);
}

// Each unusable answer leaves install succeeding, with the same warning line, and the existing
// skill untouched. The answers tried are non-2xx statuses, a redirect with no Location, non-JSON,
// no matching page, and an empty first match. The file is written once and shared by every case,
// so an overwrite in any case would also fail the cases after it.
TEST_F(InstallFlow, UnusableAnswersFallBackAndKeepTheSkill) {
    struct Case {
        const char* name;
        FakeReply reply;
    } cases[] = {
        {"not found", {404, {}, R"([{"slug":"plim-tts","type":"app","skill_source":"x"}])"}},
        {"server error", {500, {}, "oops"}},
        {"redirect without target", {302, {}, ""}},
        {"not JSON", {200, {}, "<html></html>"}},
        {"no matching page", {200, {}, R"({"pages":[{"slug":"plim-tts","type":"doc","skill_source":"x"}]})"}},
        {"first match empty",
         {200, {}, R"([{"slug":"plim-tts","type":"app","skill_source":""},{"slug":"plim-tts","type":"app","skill_source":"x"}])"}},
    };
    // The non-ASCII bytes would show any re-encoding of the kept file.
    const std::string kept = "# kept\nfrom an earlier run \xC3\xA9\n";
    write_text(usage_skill, kept);
    for (const auto& c : cases) {
        wiki.script("GET /api/v1/pages", {c.reply});
        const auto [err, error] = install();
        EXPECT_EQ(error, std::nullopt) << c.name;
        EXPECT_EQ(skill_lines(err), "✓ build skill → " + build_skill.string() +
                                        "\n! wiki unreachable — kept the existing " + usage_skill.string() +
                                        " (may be stale)\n")
            << c.name;
        EXPECT_EQ(read_text(usage_skill), kept) << c.name;
    }
}

// With nothing usable from the wiki and no skill on disk, the copy bundled in the source tree's
// assets is written instead.
TEST_F(InstallFlow, FallbackWritesTheBundledSkillWhenNoneExists) {
    wiki.script("GET /api/v1/pages", {{200, {}, R"({"pages":[]})"}});
    const auto [err, error] = install();
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(skill_lines(err), "✓ build skill → " + build_skill.string() + "\n✓ bundled usage skill → " +
                                    usage_skill.string() + " (wiki unreachable)\n");
    EXPECT_EQ(read_text(usage_skill), read_text(fs::path(PLIM_SOURCE_DIR) / "assets/usage-skill.md"));
}

// A directory at the skill's path makes the write fail with EISDIR. The error names the path and
// its OS cause. The build skill, written earlier, is already reported. The completion directory
// never appears, showing that the completion step comes after the usage skill and does not run
// once that write fails.
TEST_F(InstallFlow, FailedWriteOfFetchedSkillStopsBeforeTheCompletion) {
    fs::create_directories(usage_skill);  // a directory where the file belongs
    wiki.script("GET /api/v1/pages", {{200, {}, R"([{"slug":"plim-tts","type":"app","skill_source":"x"}])"}});
    const auto [err, error] = install();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "Error: cannot write " + usage_skill.string() + "\n\nCaused by:\n    Is a directory (os error 21)\n");
    EXPECT_EQ(err, "✓ build skill → " + build_skill.string() + "\n");
    EXPECT_FALSE(fs::exists(completion.parent_path()));
}

// write_new_file returns true only when it created the file, returns false and leaves the file
// alone when something already exists at the path, and throws Error when the file cannot be
// created.
TEST(WriteNewFile, CreatesOnlyWhereNothingIs) {
    TestEnv env;
    const fs::path file = env.root / "a/b/new.txt";
    EXPECT_TRUE(write_new_file(file, "first"));
    EXPECT_FALSE(write_new_file(file, "second"));
    EXPECT_EQ(read_text(file), "first");

    // A dangling link counts as present: writing through it could land anywhere.
    const fs::path link = env.root / "link";
    fs::create_symlink(env.root / "nowhere", link);
    EXPECT_FALSE(write_new_file(link, "x"));
    // The link target still does not exist, which proves the link was not followed.
    EXPECT_FALSE(fs::exists(env.root / "nowhere"));

    write_text(env.root / "plain", "");
    // The parent is a regular file, so the failure is thrown as Error rather than returned as
    // false.
    EXPECT_THROW(write_new_file(env.root / "plain/child", "x"), Error);
}

}  // namespace
}  // namespace plim::test
