// `push`: import an MP3 made elsewhere into the clip history.
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "history/history.hpp"
#include "queue/queue.hpp"

namespace plim {
namespace {

// The file's name without its last extension; a leading dot alone is no extension.
std::string default_push_text(const std::filesystem::path& file) {
    const std::string stem = file.stem().string();
    return !stem.empty() && is_valid_utf8(stem) ? stem : "clip";
}

}  // namespace

void run_push(const PushCmd& cmd) {
    const std::string shown = utf8_lossy(cmd.file.string());
    std::string mp3;
    try {
        mp3 = read_file(cmd.file, MAX_CLIP_BYTES);
    } catch (const Error& e) {
        throw Error::wrap(fmt::format("read {}", shown), e);
    }
    // The history holds audio: the Playground would list anything else as a clip.
    require_mpeg_audio(mp3, shown, "push");
    const std::string text = cmd.text.empty() ? default_push_text(cmd.file) : cmd.text;
    const Clip clip = save_clip(mp3, text, cmd.voice, cmd.rate, SOURCE_EXTERNAL, std::nullopt);
    fmt::print("OK: pushed {} ({} bytes) → id={}\n", terminal_text(shown), clip.size_bytes, clip.id);
}

}  // namespace plim
