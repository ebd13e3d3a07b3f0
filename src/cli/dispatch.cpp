/*
 * Runs one command line from start to finish. It parses the arguments, then either prints what the
 * parser produced or makes the state directory private and hands the command to its runner. The
 * runner ends the command in one of three ways: by returning (status 0), by throwing `Exit` with
 * its own status, or by throwing any other `std::exception`, which is printed as an error with
 * status 1.
 */
#include <fmt/format.h>

#include <cstdio>

#include "base/error.hpp"
#include "cli/cli.hpp"
#include "cli/cli_docs.hpp"
#include "commands/install.hpp"
#include "events/state_dir.hpp"
#include "speech/service.hpp"

namespace plim {
namespace {

// Merges the lambdas into one visitor that has all their call operators, so `std::visit` calls the
// one whose parameter matches the alternative held.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 14, the fuzz build).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Every alternative of `Command` needs a lambda here, or the `std::visit` call does not compile.
void dispatch(const Command& command) {
    std::visit(Overloaded{
                   [](const HealthCmd&) { get_and_print("/health"); },
                   [](const VersionCmd&) { get_and_print("/version"); },
                   [](const ConfigCmd& c) { run_config(c); },
                   [](const SayCmd& c) { run_say(c); },
                   [](const PlayCmd& c) { run_play(c); },
                   [](const ControlCmd& c) { run_control(c); },
                   [](const DrainCmd& c) { run_drain(c); },
                   [](const LogsCmd& c) { run_logs(c); },
                   [](const StatusCmd& c) { run_status(c); },
                   [](const CheckCmd& c) { run_check(c); },
                   [](const CancelCmd& c) { run_cancel(c); },
                   [](const ReopenCmd& c) { run_reopen(c); },
                   [](const VoicesCmd&) { get_and_print("/tts/voices"); },
                   [](const PronunciationsCmd&) { get_and_print("/tts/pronunciations"); },
                   [](const InstallCmd& c) {
                       // `install` gets completions built at run time from the same tree that the
                       // build step writes them from.
                       const auto tree = describe_command_tree();
                       run_install(c, {bash_completion(tree), zsh_completion(tree), fish_completion(tree)});
                   },
                   [](const ServeCmd& c) { run_serve(c); },
                   [](const PronListCmd&) { get_and_print("/tts/pronunciations"); },
                   [](const PronAddCmd& c) { run_pron_add(c); },
                   [](const PushCmd& c) { run_push(c); },
                   [](const CompleteCmd& c) { run_complete(c); },
                   [](const HoldCmd& c) { run_hold(c); },
                   [](const ReleaseCmd& c) { run_release(c); },
               },
               command);
}

}  // namespace

int run_main(const std::vector<std::string>& args) {
    const ParseOutcome parsed = parse_command_line(args);
    // No command: the parser has already chosen the text for each stream and the status, for
    // example after a parse error.
    if (!parsed.command) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        return parsed.status;
    }
    // Before any command reads or writes the user's files: a directory made
    // by an older build, or by hand, may be open to other users.
    make_state_dir_private();
    try {
        // Runners report any status other than 0 by throwing `Exit`; `check`, for example, throws
        // `Exit{5}`.
        dispatch(*parsed.command);
        return 0;
    } catch (const Exit& e) {
        return e.status;
    } catch (const std::exception& e) {
        // An `Error`, or one that is not ordinary but must still fail the command.
        std::fflush(stdout);
        // Flushing stdout first puts the command's partial output ahead of the error message when
        // both streams go to one terminal.
        std::fputs(format_error(e).c_str(), stderr);
        return 1;
    }
}

}  // namespace plim
