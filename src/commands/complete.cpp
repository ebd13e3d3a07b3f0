// `__complete`: what the shell completions offer from the state directory,
// one value a line. Quick and quiet: a completion must never print an error
// into the line being typed.
#include <cstdio>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "events/event_log.hpp"
#include "history/history.hpp"
#include "queue/queue.hpp"

namespace plim {
namespace {

// A value the shells can take as one word of a line.
bool offerable(const std::string& value) {
    if (value.empty() || !is_valid_utf8(value)) return false;
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

void print_queued_names() {
    std::set<std::string> seen;
    for (const auto& entry : list_queue(queue_dir())) {
        const auto text = try_read_regular_file(entry, QUEUE_ENTRY_MAX_BYTES);
        const auto read = text ? read_queue_entry(*text) : std::nullopt;
        if (read && offerable(read->name) && seen.insert(read->name).second) fmt::print("{}\n", read->name);
    }
}

void print_history_ids() {
    // Listing the store would create it; a completion changes nothing.
    std::error_code ec;
    if (!std::filesystem::is_directory(state_dir() / HISTORY_DIR_NAME, ec)) return;
    for (const Clip& clip : list_clips())
        if (offerable(clip.id)) fmt::print("{}\n", clip.id);
}

}  // namespace

void run_complete(const CompleteCmd& cmd) {
    try {
        if (cmd.what == COMPLETE_QUEUED) print_queued_names();
        else if (cmd.what == COMPLETE_HISTORY) print_history_ids();
    } catch (const Error&) {
        // No home, no state directory yet: nothing to offer.
    }
}

}  // namespace plim
