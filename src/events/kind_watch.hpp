#pragma once
// Watching the log for records of one kind, whatever clip they concern: how a
// waiting command hears of trouble the drainer has with the listener's side
// (a surface that could not be opened) while it waits for its own clip.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace plim {

class KindWatch {
public:
    // Records of `kind` written at or after `since` (wall ms).
    KindWatch(std::filesystem::path log, std::string kind, std::uint64_t since);
    // The records of that kind appended since the last look, oldest first.
    // Never fails: an unreadable log has none.
    std::vector<Json> look();

private:
    std::filesystem::path log_;
    std::string kind_;
    std::string needle_;  // the kind as a compact record spells it
    std::uint64_t since_;
    std::uint64_t offset_ = 0;
    friend std::optional<Json> last_record_of_kind(const std::filesystem::path&, const std::string&, std::uint64_t,
                                                   std::uint64_t);
};

// The newest record of `kind` among the last `tail_bytes` of the log written
// at or after `since`; nothing when there is none (or no log).
std::optional<Json> last_record_of_kind(const std::filesystem::path& log, const std::string& kind,
                                        std::uint64_t since, std::uint64_t tail_bytes);

}  // namespace plim
