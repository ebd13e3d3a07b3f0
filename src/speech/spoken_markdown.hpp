#pragma once
// Markdown read as it is meant to be heard: the words of headings, paragraphs,
// list items, quotes and table cells, without their markers; a code block as a
// short note; a link as its text, a bare URL as "a link to HOST".
#include <string>
#include <string_view>

namespace plim {

// One line per block, each ending in a sentence mark so the voice pauses
// there; "" when nothing in the text is spoken. `markdown` must be valid UTF-8.
std::string spoken_text_of_markdown(std::string_view markdown);

}  // namespace plim
