/*
 * Draws a one-line progress display by rewriting the current terminal line with a carriage return
 * and the erase-to-end-of-line escape. The text is cut to fit the width so the line never wraps.
 */
#include "base/progress_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/hints.hpp"
#include "base/utf8.hpp"

namespace plim {
namespace {

constexpr std::string_view ERASE_LINE = "\r\x1b[K";

// Best effort: a line the terminal misses is redrawn at the next step.
void write_all(int fd, std::string_view bytes) {
    // Gives up on a failed or zero-length write; only EINTR is retried.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The longest prefix of `text` of at most `columns` scalars (one column each
// for the text this line shows).
std::string_view first_columns(std::string_view text, std::size_t columns) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < text.size() && n < columns; ++n) next_scalar(text, i);
    return text.substr(0, i);
}

}  // namespace

// For done 4 of total 10: filled = 4*10/10 = 4 cells and current = 5, giving "[####......] chunk
// 5/10". A done past total is capped, and total 0 draws an empty bar with "chunk 0/0".
std::string chunk_progress_text(std::size_t done, std::size_t total) {
    const std::size_t capped = done < total ? done : total;
    const std::size_t filled = total == 0 ? 0 : capped * PROGRESS_BAR_CELLS / total;
    const std::size_t current = capped < total ? capped + 1 : total;
    return fmt::format("[{}{}] chunk {}/{}", std::string(filled, '#'), std::string(PROGRESS_BAR_CELLS - filled, '.'),
                       current, total);
}

ProgressLine::ProgressLine(int fd, std::size_t width) : fd_(fd), width_(width) {}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::show(std::string_view text) {
    std::string bytes = "\r";
    // The text stops one column short of the width, so the cursor never reaches the last column.
    // The trailing erase removes what a longer previous line left behind.
    bytes += first_columns(text, width_ > 0 ? width_ - 1 : 0);
    bytes += "\x1b[K\r";
    write_all(fd_, bytes);
    shown_ = true;
}

void ProgressLine::clear() {
    if (!shown_) return;
    write_all(fd_, ERASE_LINE);
    shown_ = false;
}

std::unique_ptr<ProgressLine> terminal_progress() {
    if (!::isatty(STDERR_FILENO) || !hints_enabled()) return nullptr;
    winsize size{};
    const bool known = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
    return std::make_unique<ProgressLine>(STDERR_FILENO, known ? size.ws_col : DEFAULT_TERMINAL_WIDTH);
}

}  // namespace plim
