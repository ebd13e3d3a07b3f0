#pragma once
// UTF-8 and Unicode white space. Lengths count Unicode scalar values; white
// space is the Unicode White_Space property.
#include <cstddef>
#include <string>
#include <string_view>

namespace plim {

bool is_valid_utf8(std::string_view s);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view s);

// The text as it may reach a terminal: control characters (C0, DEL and the
// C1 range) and the bidirectional controls (U+202A–U+202E, U+2066–U+2069)
// written as JSON writes them ("\n", "\t", "\u001b", "\u202e" …), bytes that
// are not UTF-8 as "\xNN", everything else unchanged. Names and labels come
// from files and other threads; raw, an escape sequence in one could clear or
// retitle the reader's terminal. Files keep the original text.
std::string terminal_text(std::string_view s);

// A message of one or more lines as it may reach a terminal: escaped as
// `terminal_text` escapes, except that "\n" still breaks the line and bytes
// that are not UTF-8 show as U+FFFD, as paths in messages do.
std::string terminal_lines(std::string_view s);

// A path as it may reach a terminal: escaped as `terminal_text` escapes, but
// bytes that are not UTF-8 show as U+FFFD, as paths in messages do.
std::string terminal_path(std::string_view s);

// Decodes the scalar at s[i] (which must be valid UTF-8) and advances i.
char32_t next_scalar(std::string_view s, std::size_t& i);

std::size_t scalar_count(std::string_view s);

bool is_white_space(char32_t c);

// Trims Unicode white space from both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view s);

bool is_blank(std::string_view s);

}  // namespace plim
