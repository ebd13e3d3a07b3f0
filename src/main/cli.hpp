/*
 * Holds one plain struct per subcommand, each field an option with its default, and gathers them
 * into the Command variant. parse_command_line turns the argument strings into a ParseOutcome that
 * carries either a Command to dispatch or an exit status with the output text to print instead.
 */
#pragma once
// The command tree: every subcommand with its arguments, as parsed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/surface.hpp"

namespace plim {

inline constexpr const char* PROGRAM_NAME = "plim-tts";
// Recorded as to_ver in the takeover event when a drainer takes the lock from another process.
inline constexpr const char* VERSION = "1.9.11";
inline constexpr const char* DEFAULT_VOICE = "en-US-AndrewNeural";
// The default rate for both say and push; queue.cpp leaves this same rate out of a clip's meta
// line.
inline constexpr const char* DEFAULT_RATE = "+0%";

struct HealthCmd {};
struct VersionCmd {};
struct ConfigCmd {
    bool show = false;
};
struct SayCmd {
    std::string text;
    std::filesystem::path out;
    std::string voice = DEFAULT_VOICE;
    std::string rate = DEFAULT_RATE;
    bool no_pronunciations = false;
    bool history = false;
    bool play = false;
    // Empty means no choice on the command line, and resolve_surface then decides from the loaded
    // config.
    std::optional<Surface> surface;
    bool wait = false;
    std::optional<std::string> thread;
    bool confirm = false;
};
struct PlayCmd {
    std::string target;
    std::optional<Surface> surface;
    bool wait = false;
};
struct ControlCmd {
    std::string action;
};
struct DrainCmd {
    std::optional<Surface> surface;
};
struct LogsCmd {
    std::uint64_t tail = 40;
};
struct StatusCmd {};
struct CheckCmd {
    std::string clip;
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
struct PushCmd {
    std::filesystem::path file;
    std::string text;
    std::string voice = DEFAULT_VOICE;
    std::string rate = DEFAULT_RATE;
};

using Command = std::variant<HealthCmd, VersionCmd, ConfigCmd, SayCmd, PlayCmd, ControlCmd, DrainCmd, LogsCmd,
                             StatusCmd, CheckCmd, ReopenCmd, VoicesCmd, PronunciationsCmd, InstallCmd, ServeCmd,
                             PronListCmd, PronAddCmd, PushCmd>;

// What parsing decided: run a command, or stop with output already chosen.
struct ParseOutcome {
    // Set when a subcommand should run; when empty, the caller only prints out and err and exits
    // with status.
    std::optional<Command> command;
    int status = 0;    // when there is no command
    std::string out;   // text for standard output
    std::string err;   // text for standard error
};

ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace plim
