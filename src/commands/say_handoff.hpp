#pragma once
// The tail of `say --play`: hand the written clip to the shared player.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.hpp"

namespace plim {

// A long clip handed to the player while the rest is synthesized: the first
// chunk queues it (one entry, marked growing), each further chunk grows its
// staged audio, and the end of synthesis marks it whole — or, when this is
// destroyed before that (a chunk failed for good), failed, so the player ends
// it without an "ok". Any trouble before the clip is queued leaves the
// ordinary hand-off to do it at the end.
class GrowingHandOff {
public:
    GrowingHandOff(const SayCmd& cmd, std::string voice, std::vector<std::string> chunk_texts);
    ~GrowingHandOff();
    GrowingHandOff(const GrowingHandOff&) = delete;
    GrowingHandOff& operator=(const GrowingHandOff&) = delete;

    // Chunk `index` is in, and every chunk before it (synthesize's ChunkReady).
    void add(std::size_t index, std::string_view bytes);
    // The whole clip is written: the player may end it. `meta` is its final summary line.
    void complete(const std::string& meta);

    bool queued() const { return queued_; }
    std::uint64_t since() const { return since_; }
    std::size_t depth() const { return depth_; }
    const std::string& src() const { return src_; }
    const std::string& stamp() const { return stamp_; }  // the queue entry's, once queued

private:
    void write_growth_state(int state);

    const SayCmd& cmd_;
    std::string voice_;
    std::vector<std::string> chunk_texts_;
    std::string audio_;
    std::vector<std::string> words_;
    std::filesystem::path staged_;
    std::string src_;
    std::string stamp_;
    std::uint64_t since_ = 0;
    std::size_t depth_ = 1;
    std::string meta_;
    bool queued_ = false;
    bool broken_ = false;  // could not be queued: the ordinary hand-off does it
    bool over_ = false;
};

// Runs once the MP3, its sidecar and any history clip exist; its outcome is
// the command's outcome.
// With `growing` already queued, the clip is not queued again.
void hand_off_to_player(const SayCmd& cmd, const std::filesystem::path& out,
                        const GrowingHandOff* growing = nullptr);

// Warns on stderr when the live player's page has gone quiet, so the clip is
// only buffered. Silent when there is no player or it cannot be asked.
void warn_if_audience_offline();

}  // namespace plim
