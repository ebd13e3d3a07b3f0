#include "commands/say.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hints.hpp"
#include "base/progress_line.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "commands/say_handoff.hpp"
#include "events/event_log.hpp"
#include "history/clip_meta.hpp"
#include "history/history.hpp"
#include "config/config.hpp"
#include "queue/queue.hpp"
#include "speech/spoken_markdown.hpp"
#include "speech/synthesis.hpp"
#include "speech/thread_voice.hpp"

namespace plim {
namespace {

inline constexpr std::size_t SHOWN_HASH_CHARS = 12;

std::string read_stdin() {
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error("cannot read standard input", {os_error_text(errno)});
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text)) throw Error("standard input is not valid UTF-8");
    return text;
}

void print_thread_hints() {
    fmt::print(stderr,
               "# hint: clips from ALL your Claude threads play through ONE shared player. Begin your\n"
               "#       narration by saying which thread you are (e.g. \"This is the <thread> thread —\"),\n"
               "#       and pass `--thread \"<name>\"` so the player shows the label too.\n");
}

// Whether a FIFO, socket or device stands at the name itself (a link is not
// followed): the write would refuse it, so it is refused before synthesis.
bool is_special_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 &&
           (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}

// The directory --out goes into must take a new file, and neither the clip's
// name nor its sidecar's may be a FIFO, socket or device; said before the
// service is asked, so a wrong path costs no synthesis.
void check_out_path(const std::filesystem::path& out) {
    const std::filesystem::path dir = out.has_parent_path() ? out.parent_path() : std::filesystem::path(".");
    const std::string headline = fmt::format("cannot write --out {}", utf8_lossy(out.string()));
    std::filesystem::path at = dir;
    int err = 0;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        err = errno;
    else if (!S_ISDIR(st.st_mode))
        err = ENOTDIR;
    else if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        err = errno;
    else if (::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {  // a link to one too: refused, not replaced
        err = EISDIR;
        at = out;
    }
    if (err != 0) throw Error(headline, {fmt::format("{}: {}", utf8_lossy(at.string()), os_error_text(err))});
    for (const auto& name : {out, clip_meta_path(out)})
        if (is_special_file(name))
            throw Error(headline, {fmt::format("{} is not a regular file", utf8_lossy(name.string()))});
}

void print_play_hints(const std::string& out) {
    fmt::print(stderr,
               "# hint: pass --play to auto-play this clip in a Wendral tab or kite window\n"
               "# hint: or run `plim-tts play {}` separately (same effect)\n"
               "# hint: don't author a custom autoplay HTML or create a port mapping —\n"
               "#       plim-tts ships the auto-player. silence: PLIM_TTS_NO_HINTS=1\n",
               terminal_text(out));
}

}  // namespace

std::string say_text(const std::string& argument) {
    if (argument == "-") return read_stdin();
    if (!is_valid_utf8(argument)) throw Error("text is not valid UTF-8");
    return argument;
}

std::string say_result_line(const std::filesystem::path& out, std::size_t bytes, const std::string& cache,
                            const std::string& hash) {
    return fmt::format("→ {} ({} bytes, cache={}, hash={})\n", terminal_text(utf8_lossy(out.string())), bytes,
                       terminal_text(cache), terminal_text(hash.substr(0, SHOWN_HASH_CHARS)));
}

void run_say(const SayCmd& cmd) {
    std::string text = say_text(cmd.text);
    if (is_blank(text)) throw Error("empty text — pass a string or '-' for stdin");
    const PlayConfig config = load_config_quietly();
    // What is spoken is what the sidecar, the history and the page show.
    if (cmd.markdown.value_or(config.markdown)) {
        text = spoken_text_of_markdown(text);
        if (text.empty())
            throw Error("nothing to speak: the Markdown holds only HTML, comments or rules — pass --no-markdown to speak "
                        "it as written");
    }
    check_out_path(cmd.out);
    const std::string voice =
        choose_voice(cmd.voice_given ? std::optional(cmd.voice) : std::nullopt, cmd.thread,
                     cmd.thread ? resolve_thread_voices(config) : ThreadVoices::Off, config);

    // A long clip with --play starts playing while the rest is synthesized.
    std::optional<GrowingHandOff> growing;
    ChunkReady on_ready;
    if (cmd.play) {
        if (auto chunk_texts = split_text(text); chunk_texts.size() > 1) {
            growing.emplace(cmd, voice, std::move(chunk_texts));
            on_ready = [&growing](std::size_t index, std::size_t, std::string_view bytes) { growing->add(index, bytes); };
        }
    }

    SynthResult synth;
    {
        const auto line = terminal_progress();
        ChunkProgress on_progress;
        if (line)
            on_progress = [&](std::size_t done, std::size_t total) { line->show(chunk_progress_text(done, total)); };
        synth = synthesize(text, voice, cmd.rate, !cmd.no_pronunciations, on_progress,
                           resolve_synth_parallel(config), on_ready);
    }  // the line is erased before anything else is printed
    const std::string out_text = utf8_lossy(cmd.out.string());
    append_event(kind::SYNTH_OK, {{field::OUT, out_text},
                                  {field::BYTES, synth.mp3.size()},
                                  {field::CACHE, synth.cache},
                                  {field::CHUNKS, synth.chunks}});
    try {
        // `say` makes it again, so unflushed; in a shared directory the name
        // may be another user's link or FIFO, so never followed.
        write_file(cmd.out, synth.mp3, MissingParents::fail, Flush::no, Target::name_only);
    } catch (const Error& e) {
        throw Error::wrap(fmt::format("cannot write --out {}", out_text), e);
    }

    // An --out ending in ".json" is its own sidecar path: the audio wins.
    const auto sidecar = clip_meta_path(cmd.out);
    if (sidecar != cmd.out) {
        try {
            write_clip_meta(sidecar, {cmd.thread.value_or(""), cmd.rate, text, synth.hash, voice});
        } catch (const Error&) {
            // Without a sidecar the player only loses the clip's label.
        }
    }

    if (!cmd.thread && hints_enabled()) print_thread_hints();
    std::fputs(say_result_line(cmd.out, synth.mp3.size(), synth.cache, synth.hash).c_str(), stdout);
    std::fflush(stdout);  // keep the result line ahead of what follows on a shared terminal

    if (cmd.history) {
        const Clip clip = save_clip(synth.mp3, text, voice, cmd.rate, SOURCE_CLI, synth.hash);
        fmt::print(stderr, "✓ registered in playground history: {}\n", clip.id);
    }
    if (cmd.play) {
        if (growing) growing->complete(clip_meta_line(voice, cmd.rate, synth.hash));
        hand_off_to_player(cmd, cmd.out, growing ? &*growing : nullptr);
        return;
    }
    if (hints_enabled()) print_play_hints(out_text);
}

}  // namespace plim
