/*
 * Runs `push` with a fresh TestEnv per case and checks that an MP3 in the working directory is
 * copied into the state directory's history under a generated id, with a JSON sidecar beside it.
 * Files that do not open like MPEG audio, unreadable paths and a missing HOME each fail with
 * status 1, and the history directory is never created. only_sidecar reads back the single sidecar
 * a successful case should leave.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/json.hpp"
#include "support/test_env.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;

// The one clip in the store, as its sidecar says.
Json only_sidecar(const TestEnv& env) {
    // Collects every .json file in the history directory and expects exactly one. With none, it
    // returns a null Json, so the caller's checks fail and report rather than indexing an empty
    // vector.
    std::vector<fs::path> sidecars;
    for (const auto& e : fs::directory_iterator(env.state_dir() / "history"))
        if (e.path().extension() == ".json") sidecars.push_back(e.path());
    EXPECT_EQ(sidecars.size(), 1u);
    return sidecars.empty() ? Json() : Json::parse(read_text(sidecars[0]));
}

// The text defaults to the file name minus its last extension ("notes.final.mp3" gives
// "notes.final"), and ".hidden" keeps its whole name. An explicit but empty --text also falls back
// to the name. Voice and rate fall back to en-US-AndrewNeural and +0%.
TEST(Push, RegistersTheFileAndPrintsItsId) {
    struct Case {
        std::string file;
        std::vector<std::string> extra;
        std::string text, voice, rate;
    } cases[] = {
        {"notes.final.mp3", {}, "notes.final", "en-US-AndrewNeural", "+0%"},
        {".hidden", {}, ".hidden", "en-US-AndrewNeural", "+0%"},
        {"take.mp3", {"--text", "Build is green", "--voice", "en-GB-SoniaNeural", "--rate=-10%"},
         "Build is green", "en-GB-SoniaNeural", "-10%"},
        // An empty text is a value: the file's name stands in for it.
        {"z.mp3", {"--text="}, "z", "en-US-AndrewNeural", "+0%"},
    };
    for (const auto& c : cases) {
        TestEnv env;
        write_text(env.cwd / c.file, "ID3fake-audio");
        std::vector<std::string> args{"push", c.file};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = env.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::smatch m;
        // The id is eight digits, a dash, six digits, a dash and eight hex digits. 13 bytes is the
        // length of "ID3fake-audio".
        ASSERT_TRUE(std::regex_match(r.out, m, std::regex(R"(OK: pushed (.*) \(13 bytes\) → id=(\d{8}-\d{6}-[0-9a-f]{8})\n)")))
            << r.out;
        EXPECT_EQ(m[1], c.file);
        const Json sidecar = only_sidecar(env);
        EXPECT_EQ(sidecar["id"], m[2].str());
        EXPECT_EQ(sidecar["text"], c.text);
        EXPECT_EQ(sidecar["voice"], c.voice);
        EXPECT_EQ(sidecar["rate"], c.rate);
        EXPECT_EQ(sidecar["source"], "external");
        EXPECT_EQ(sidecar["size_bytes"], 13);
        // A pushed clip was not synthesized, so its sidecar carries no tts_hash.
        EXPECT_FALSE(sidecar.contains("tts_hash"));
        EXPECT_EQ(read_text(env.state_dir() / "history" / (m[2].str() + ".mp3")), "ID3fake-audio");
    }
}

// The history holds audio: a file that does not start as MPEG audio does
// (an ID3 tag or a frame sync) is refused before anything is stored.
TEST(Push, OnlyMpegAudioIsTaken) {
    struct Case {
        const char* what;
        std::string bytes;
        bool taken;
    } cases[] = {
        {"text", "Long text that someone meant to speak.\n", false},
        {"empty", "", false},
        {"a lone 0xFF", "\xff", false},
        {"0xFF without the sync bits", "\xff\xd0rest", false},
        {"a lower-case tag", "id3\x04", false},
        {"WAV", "RIFF\x24\x00\x00\x00WAVE", false},
        {"an ID3 tag", "ID3\x04\x00", true},
        {"MPEG-1 layer III frame", "\xff\xfb\x90\x64", true},
        {"MPEG-2.5 frame", "\xff\xe3\x18", true},
    };
    for (const auto& c : cases) {
        TestEnv env;
        write_text(env.cwd / "in.mp3", c.bytes);
        const auto r = env.run({"push", "in.mp3"});
        if (c.taken) {
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, "Error: not MPEG audio: in.mp3\n\nCaused by:\n    it starts with neither an ID3 tag nor an MPEG "
                         "frame sync; push takes MP3 files\n")
            << c.what;
        // On refusal the history directory is not even created.
        EXPECT_FALSE(fs::exists(env.state_dir() / "history")) << c.what;
    }
}

// The cause line carries the operating system's error text for the missing path.
TEST(Push, UnreadableFileNamesThePathAndTheCause) {
    TestEnv env;
    auto r = env.run({"push", "missing/clip.mp3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: read missing/clip.mp3\n\nCaused by:\n    No such file or directory (os error 2)\n");
    EXPECT_FALSE(fs::exists(env.state_dir() / "history"));

    // With HOME removed, even a valid MP3 is refused, because the history store cannot be located.
    env.unset("HOME");
    write_text(env.cwd / "a.mp3", "ID3x");
    r = env.run({"push", "a.mp3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: no $HOME\n");
}

}  // namespace
}  // namespace plim::test
