#pragma once
// The commands, one file each: every command takes its parsed values and calls
// the rooms below. Each returns normally for status 0, throws `Error` for
// status 1, or throws `Exit` after printing its own lines.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/surface.hpp"
#include "queue/queue.hpp"
#include "speech/service.hpp"

namespace plim {

struct HealthCmd {};
struct VersionCmd {};
struct ConfigCmd {
    bool show = false;
};
struct SayCmd {
    std::string text;
    std::filesystem::path out;
    std::string voice = DEFAULT_VOICE;
    bool voice_given = false;  // --voice was passed: it wins over any thread voice
    std::string rate = DEFAULT_RATE;
    bool no_pronunciations = false;
    bool history = false;
    bool play = false;
    std::optional<Surface> surface;
    bool wait = false;
    std::optional<std::string> thread;
    bool confirm = false;
    std::optional<bool> markdown;  // --markdown or --no-markdown; unset: the file's `markdown`
    Placement placement;           // --priority, --topic, --expires
};
struct PlayCmd {
    std::string target;
    std::optional<Surface> surface;
    bool wait = false;
    bool confirm = false;
    Placement placement;  // --priority, --topic, --expires
};
struct ControlCmd {
    std::string action;
};
struct HoldCmd {
    std::uint64_t seconds = 0;  // 0: HOLD_DEFAULT
};
struct ReleaseCmd {};
struct DrainCmd {
    std::optional<Surface> surface;
};
struct LogsCmd {
    std::uint64_t tail = 40;
    bool follow = false;
    std::optional<std::string> clip;  // a name or a path, as `check` takes it
};
struct StatusCmd {
    bool json = false;
};
struct CheckCmd {
    std::string clip;
    bool json = false;
};
struct CancelCmd {
    std::string clip;                   // one clip, by name or path; "" with --all or --thread
    bool all = false;                   // every waiting clip
    std::optional<std::string> thread;  // every waiting clip of this thread label
};
struct ReopenCmd {};
struct VoicesCmd {};
struct PronunciationsCmd {};
struct InstallCmd {};
struct ServeCmd {
    std::uint16_t port = 8795;
    bool no_tab = false;
    bool dev = false;
};
struct PronListCmd {};
struct PronAddCmd {
    std::string written;
    std::string narration;
    std::string reason;
};
// The values a completion offers that only the state directory knows.
inline constexpr std::string_view COMPLETE_QUEUED = "queued";    // names of the clips waiting in the queue
inline constexpr std::string_view COMPLETE_HISTORY = "history";  // ids of the clips in the history
struct CompleteCmd {
    std::string what;  // COMPLETE_QUEUED or COMPLETE_HISTORY
};
struct PushCmd {
    std::filesystem::path file;
    std::string text;
    std::string voice = DEFAULT_VOICE;
    std::string rate = DEFAULT_RATE;
};

using Command = std::variant<HealthCmd, VersionCmd, ConfigCmd, SayCmd, PlayCmd, ControlCmd, DrainCmd, LogsCmd,
                             StatusCmd, CheckCmd, CancelCmd, ReopenCmd, VoicesCmd, PronunciationsCmd, InstallCmd, ServeCmd,
                             PronListCmd, PronAddCmd, PushCmd, CompleteCmd, HoldCmd, ReleaseCmd>;

void run_config(const ConfigCmd& cmd);
void run_say(const SayCmd& cmd);
void run_play(const PlayCmd& cmd);
void run_control(const ControlCmd& cmd);
void run_drain(const DrainCmd& cmd);
void run_logs(const LogsCmd& cmd);
void run_status(const StatusCmd& cmd);
void run_check(const CheckCmd& cmd);
void run_cancel(const CancelCmd& cmd);
void run_reopen(const ReopenCmd& cmd);
struct CompletionScripts;
// `completions`: the scripts made from the command tree above this room.
void run_install(const InstallCmd& cmd, const CompletionScripts& completions);
void run_serve(const ServeCmd& cmd);
void run_pron_add(const PronAddCmd& cmd);
void run_push(const PushCmd& cmd);
void run_complete(const CompleteCmd& cmd);
void run_hold(const HoldCmd& cmd);
void run_release(const ReleaseCmd& cmd);

}  // namespace plim
