// Queue entries and the sidecars beside queued MP3s, as a crash, a hand edit
// or another version may leave them, read the way check finds a clip in the
// queue, the way status lists it and the way an entry is labelled from its
// sidecar; and player.json and the player's /state reply as status reads them.
//
// Input: the sidecar text (also used as player.json and as the /state body),
// NUL, the entry text.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "commands/status.hpp"
#include "fuzz_support.hpp"
#include "player/player_info.hpp"
#include "queue/queue.hpp"

namespace fs = std::filesystem;
using namespace plim;

namespace {

constexpr const char* CLIP = "r.mp3";
fs::path g_home;

// What check must conclude: an entry the drainer would play (a string `mp3`)
// names the clip by `name`, or by the last component of `mp3` when it has no
// string `name`.
bool names_clip(std::string_view text) {
    const auto j = parse_json(text);
    if (!j || !j->is_object()) return false;
    const auto mp3 = j->find("mp3");
    if (mp3 == j->end() || !mp3->is_string()) return false;
    if (const auto it = j->find("name"); it != j->end() && it->is_string()) return *it == CLIP;
    return clip_name(mp3->get<std::string>()) == CLIP;
}

// Nothing a terminal would act on: valid UTF-8 without C0, DEL or C1 controls.
bool terminal_safe(std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_home = fuzz::private_home("queue-entry");
    std::atexit([] { fs::remove_all(g_home); });
    // check reports on stdout; only its outcome matters here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [sidecar, entry] = fuzz::split_at_nul(data, size);
    const fs::path queue = g_home / ".plim" / "tts" / QUEUE_DIR_NAME;
    write_file(queue / "00000000000000000001-0000001.json", entry);

    bool queued = true;
    try {
        run_check(CheckCmd{CLIP});
    } catch (const Exit& e) {
        FUZZ_CHECK(e.status == 5);
        queued = false;
    }
    FUZZ_CHECK(queued == names_clip(entry));

    // status shows the entry under the same name check matches it by.
    const std::string line = queue_entry_line(1, std::string(entry));
    FUZZ_CHECK(line.starts_with("  1. ") && line.ends_with("  (waiting #1)\n"));
    if (names_clip(entry)) FUZZ_CHECK(line.starts_with("  1. r.mp3  "));
    const std::string playing = now_playing_line(sidecar, 8080);
    FUZZ_CHECK(playing == IDLE_NOW_PLAYING || playing.starts_with("  ▶ now playing") ||
               playing.starts_with("  ⏸ paused"));
    // Names and labels from other threads reach the terminal escaped.
    FUZZ_CHECK(terminal_safe(std::string_view(line).substr(0, line.size() - 1)));
    FUZZ_CHECK(terminal_safe(playing));
    write_file(g_home / ".plim" / "tts" / "player.json", sidecar);
    if (const auto info = read_player_info(g_home / ".plim" / "tts"))
        FUZZ_CHECK(sidecar.find(std::to_string(info->port)) != std::string_view::npos);

    // The labels a sidecar gives a queued clip.
    const fs::path mp3 = g_home / "r.mp3";
    write_file(g_home / "r.json", sidecar);
    const ClipLabels labels = clip_labels(mp3);
    FUZZ_CHECK(is_valid_utf8(labels.label) && is_valid_utf8(labels.meta));
    for (const auto& w : labels.words) FUZZ_CHECK(!w.empty() && is_valid_utf8(w));
    FUZZ_CHECK(parse_json(queue_entry_text({labels.label, labels.meta, mp3.string(), CLIP, true, labels.words, {}, {}, Priority::normal, {}, {}})));
    return 0;
}
