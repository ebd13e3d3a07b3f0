#pragma once
// One status line for a person watching a terminal, redrawn in place: the
// chunks of a long `say`, the position of a clip being waited on. Agents and
// pipes never see it; see `terminal_progress`.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace plim {

inline constexpr std::size_t PROGRESS_BAR_CELLS = 10;
inline constexpr std::size_t DEFAULT_TERMINAL_WIDTH = 80;

// "[####......] chunk 5/10": the bar shows the chunks done, the number the
// chunk being requested (the last one once all are done).
std::string chunk_progress_text(std::size_t done, std::size_t total);

class ProgressLine {
public:
    // Draws on `fd`, keeping every line shorter than `width` columns so it
    // never wraps (a wrapped line cannot be redrawn with a carriage return).
    ProgressLine(int fd, std::size_t width);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Replaces the line with `text`, which must be valid UTF-8 and free of
    // control characters. The cursor is left at the start of the line, so a
    // message printed meanwhile by code that knows nothing of the line
    // overwrites it instead of running on after it.
    void show(std::string_view text);
    // Erases the line; nothing when nothing is shown.
    void clear();

private:
    int fd_;
    std::size_t width_;
    bool shown_ = false;
};

// A line on standard error when it is a terminal and hints are on; otherwise
// nothing, and the output stays exactly what a pipe gets.
std::unique_ptr<ProgressLine> terminal_progress();

}  // namespace plim
