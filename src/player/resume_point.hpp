#pragma once
// Where the listener was in the clip the drainer plays, kept on disk so that
// a drainer taking over the queue (after a crash, a kill or an upgrade) picks
// the clip up near that point, paused if it was paused, instead of from 0:00.
// One small file, replaced whole; it names the queue entry it belongs to, so a
// leftover from another clip is never applied.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plim {

inline constexpr const char* RESUME_FILE = "resume.json";
inline constexpr std::chrono::seconds RESUME_SAVE_STEP{2};  // at most one write this often while a clip plays

struct ResumePoint {
    std::string entry;  // the queue entry's file name
    std::uint64_t at_ms = 0;
    bool paused = false;
};

// Replaces the file with `point`. A failure to write only costs the resume.
void save_resume_point(const std::filesystem::path& file, const ResumePoint& point);

// The point saved for `entry`, when the file is ours, sane and names it.
std::optional<ResumePoint> read_resume_point(const std::filesystem::path& file, std::string_view entry);

void clear_resume_point(const std::filesystem::path& file);

}  // namespace plim
