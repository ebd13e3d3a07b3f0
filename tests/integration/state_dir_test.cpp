// The state directory is the user's alone: made 0700 with every directory in
// it, every file the program writes there 0600 whatever the umask, and one
// left open to others by an older build tightened once, with one line said.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/version.hpp"
#include "fakes/fake_service.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The umask a person usually has, for the length of a test: without the
// program's own modes its files would come out readable by all.
class UsualUmask {
public:
    UsualUmask() : old_(::umask(022)) {}
    ~UsualUmask() { ::umask(old_); }
    UsualUmask(const UsualUmask&) = delete;
    UsualUmask& operator=(const UsualUmask&) = delete;

private:
    mode_t old_;
};

class StateDir : public ::testing::Test {
protected:
    UsualUmask umask;
    FakeService service;
    TestEnv env;
    void SetUp() override {
        env.set("PLIM_TTS_API", service.url());
        env.set("PLIM_TTS_NO_HINTS", "");
        env.set("PLIM_KESTRUM", (env.root / "no-checkout").string());
        env.set("USER", "tester");
        FakeReply audio;
        audio.headers = {{"Content-Type", "audio/mpeg"}};
        audio.body = "ID3" + std::string(700, '\x01');
        service.script("POST /tts/say", {audio});
    }
};

TEST_F(StateDir, EverythingTheProgramWritesThereIsPrivate) {
    ASSERT_FALSE(fs::exists(env.home / ".plim"));
    auto r = env.run({"say", "Hi", "--out", "a.mp3", "--history"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("made ~/.plim/tts private"), std::string::npos) << r.err;  // made so, nothing to tighten
    r = env.run({"pron", "add", "Wendral", "wen drall"});
    ASSERT_EQ(r.status, 0) << r.err;

    // Queued behind a drainer that passes for live: the entry and the staged
    // copy stay to be looked at. The lock is the test's own, and not judged.
    const IdleDrainer holder(env);
    const fs::path lock = env.state_dir() / "drainer.lock";
    write_text(lock, fmt::format("{}\n" PLIM_VERSION_LITERAL, holder.pid()));
    env.set("VSCODE_PROXY_URI", "https://ws.example/proxy/{{port}}/");
    r = env.run({"play", "a.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;

    // What is there (names made of stamps shown by their kind) and what of it
    // others could read or enter.
    std::vector<std::string> written, open;
    for (const fs::path& dir : {env.home / ".plim", env.state_dir()})
        if ((mode_of(dir) & 07777) != 0700) open.push_back(fmt::format("{} {:o}", dir.string(), mode_of(dir) & 07777));
    for (const auto& e : fs::recursive_directory_iterator(env.state_dir())) {
        if (e.path() == lock) continue;
        const mode_t mode = mode_of(e.path());
        const fs::path name = fs::relative(e.path(), env.state_dir());
        written.push_back(S_ISDIR(mode)           ? name.string() + "/"
                          : name.has_parent_path() ? name.parent_path().string() + "/*" + name.extension().string()
                                                   : name.string());
        if ((mode & 07777) != (S_ISDIR(mode) ? 0700u : 0600u))
            open.push_back(fmt::format("{} {:o}", name.string(), mode & 07777));
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"clips/", "clips/*.mp3", "env.json", "events.jsonl", "history/",
                                                 "history/*.json", "history/*.mp3", "proposed-pronunciations.json",
                                                 "queue/", "queue/*.json"}));
    EXPECT_EQ(open, std::vector<std::string>{});
}

// An older build made the directory 0755: the first run tightens it and says
// so once; files the user keeps there are left as they are.
TEST_F(StateDir, OneOpenToOthersIsTightenedOnceWithOneLine) {
    fs::create_directories(env.state_dir());
    ASSERT_EQ(::chmod(env.state_dir().c_str(), 0755), 0);
    const fs::path own = env.state_dir() / "config.toml";
    write_text(own, "[play]\n");
    ASSERT_EQ(::chmod(own.c_str(), 0644), 0);

    const std::string none = "no events logged yet (" + (env.state_dir() / "events.jsonl").string() + ")\n";
    auto r = env.run({"logs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, none);
    EXPECT_EQ(r.err, "plim-tts: made ~/.plim/tts private (mode 0700; it was 0755)\n");
    EXPECT_EQ(mode_of(env.state_dir()) & 07777, 0700u);
    EXPECT_EQ(mode_of(own) & 07777, 0644u);

    r = env.run({"logs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, none);
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace plim::test
