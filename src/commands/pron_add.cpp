// `pron add`: one pronunciation entry, into the kestrum checkout when there is
// one, else into the proposal queue for review.
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "events/event_log.hpp"
#include "playground/pronunciations.hpp"

namespace fs = std::filesystem;

namespace plim {

// Writes the entry into the kestrum checkout when find_kestrum_file finds one under the home
// directory and returns there; otherwise it falls through to the proposal queue in the state
// directory.
void run_pron_add(const PronAddCmd& cmd) {
    const Json entry = make_pron_entry({cmd.written, cmd.narration, cmd.reason}, PronFrontEnd::PronAdd);
    const fs::path home = home_dir();
    if (const auto kestrum = find_kestrum_file(home)) {
        const PronWrite w = append_to_kestrum(*kestrum, entry, PronFrontEnd::PronAdd);
        fmt::print("OK: {} entries in {}\n", w.total_entries, terminal_path(w.path.string()));
        // Flushes stdout before the stderr hint so the OK line shows first when both streams share
        // one terminal.
        std::fflush(stdout);
        fmt::print(stderr, "Hint: commit + push {} so service-tts picks it up on next redeploy\n",
                   terminal_path(w.path.string()));
        return;
    }
    const fs::path queue = state_dir() / PROPOSAL_QUEUE_FILE;
    try {
        // The queue's directory must exist before queue_proposal writes; a failure is rethrown
        // naming that directory.
        ensure_private_dir(queue.parent_path());
    } catch (const Error& e) {
        throw Error::wrap(fmt::format("create {}", queue.parent_path().string()), e);
    }
    const PronWrite w = queue_proposal(queue, entry, PronFrontEnd::PronAdd);
    // An entry already pending adds nothing, so neither the hint nor the JSON is printed.
    if (w.already_pending) {
        fmt::print("OK: already pending in {} ({} pending) — nothing added\n", terminal_path(w.path.string()),
                   w.total_entries);
        return;
    }
    fmt::print("OK: queued in {} ({} pending)\n", terminal_path(w.path.string()), w.total_entries);
    // Each flush keeps the order stdout line, stderr hint, stdout JSON when the streams are
    // interleaved.
    std::fflush(stdout);
    fmt::print(stderr, "Hint: no kestrum checkout found. JSON entry:\n");
    std::fflush(stderr);
    fmt::print("{}\n", dump_pretty(entry));
}

}  // namespace plim
