/*
 * Turns Markdown into plain lines for a voice. cmark-gfm parses it with the GitHub extensions
 * found by name, and an iterator walks the tree, feeding enter and exit events to a Speaker.
 * Speaker gathers inline text into a current line and ends it at block boundaries, adding a full
 * stop when no sentence mark closes it. Links, images and table cells note where they began in
 * that line, so on exit their words can be cut out and spoken in another form. Code blocks become
 * a note of their line count and language.
 */
#include "speech/spoken_markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace plim {
namespace {

using Parser = std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)>;
using Node = std::unique_ptr<cmark_node, decltype(&cmark_node_free)>;
using Iter = std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)>;

// The GitHub extensions agents' replies use: tables, bare URLs, ~~struck~~ text
// and task lists.
constexpr const char* EXTENSIONS[] = {"table", "autolink", "strikethrough", "tasklist"};

// A first word longer than this counts as no language, so a long word is never read out as one.
constexpr std::size_t MAX_LANGUAGE_CHARS = 24;

std::string_view text_of(const char* s) { return s ? std::string_view(s) : std::string_view(); }

bool is_type(cmark_node* node, std::string_view name) { return text_of(cmark_node_get_type_string(node)) == name; }

// "https://user@www.example.com:8080/a?b" → "example.com".
std::string host_of(std::string_view url) {
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    // The last "@" ends the user part, so "a@b@host" yields "host".
    if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    // A bracketed host keeps its colons and its port: "[::1]:80" stays "[::1]:80".
    if (!url.starts_with('[')) url = url.substr(0, url.find(':'));
    if (url.starts_with("www.")) url.remove_prefix(4);
    return std::string(url);
}

bool looks_like_url(std::string_view text) {
    return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("www.");
}

// The fence's first word when it names a language ("bash", "c++"), else "".
std::string language_of(std::string_view info) {
    // The word stops at a space, tab or "{", so "python {.numberLines}" gives "python".
    const std::string_view word = info.substr(0, info.find_first_of(" \t{"));
    if (word.empty() || word.size() > MAX_LANGUAGE_CHARS) return "";
    for (char c : word)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '#' || c == '-' || c == '_' || c == '.'))
            return "";
    return std::string(word);
}

std::string code_block_note(cmark_node* node) {
    const std::string_view code = text_of(cmark_node_get_literal(node));
    std::size_t lines = 0;
    for (char c : code) lines += c == '\n';
    // A final line without a newline still counts: "a\nb" and "a\nb\n" are both two lines.
    if (!code.empty() && code.back() != '\n') ++lines;
    const std::string language = language_of(text_of(cmark_node_get_fence_info(node)));
    const std::string in = language.empty() ? "" : " in " + language;
    if (lines == 0) return fmt::format("Empty code block{}, omitted.", in);
    return fmt::format("Code block{}, {} line{}, omitted.", in, lines, lines == 1 ? "" : "s");
}

// Whether a line already ends a sentence, looking past closing quotes and brackets.
bool ends_sentence(std::string_view line) {
    // Closers are stripped until none is left, in any order, so `(see "x.")` is checked at its
    // ".". Colons and semicolons also count as ends.
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (std::string_view closer : {"\"", "'", ")", "]", "*", "”", "’"})
            if (line.ends_with(closer)) {
                line.remove_suffix(closer.size());
                stripped = true;
            }
    }
    return !line.empty() && std::string_view(".!?:;").find(line.back()) != std::string_view::npos;
}

// Runs of white space become one space; the ends are trimmed.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool space = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        // Each scalar is tested whole, so multi-byte white space collapses too. `space` is set
        // only once something is written, which drops leading white space; trailing white space is
        // never written.
        if (is_white_space(next_scalar(text, i))) {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += text.substr(at, i - at);
    }
    return out;
}

// Enter and exit must arrive in the iterator's order: each mark pushed when a link, image or cell
// is entered is popped by its matching exit.
class Speaker {
public:
    void enter(cmark_node* node) {
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
            // Inline code is spoken as its bare text, without the backticks.
            current_ += text_of(cmark_node_get_literal(node));
            return;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            current_ += ' ';
            return;
        case CMARK_NODE_HTML_INLINE:
            // Tags are not spoken; a line break tag still parts the words.
            if (const auto tag = text_of(cmark_node_get_literal(node)); tag.starts_with("<br") || tag.starts_with("<p"))
                current_ += ' ';
            return;
        case CMARK_NODE_CODE_BLOCK:
            // The pending line ends first, so the note stands as a line of its own.
            end_line();
            lines_.push_back(code_block_note(node));
            return;
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_THEMATIC_BREAK:
            end_line();
            return;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE:
            // The link's or image's words are everything appended after this length.
            marks_.push_back(current_.size());
            return;
        case CMARK_NODE_ITEM:
            end_line();
            // end_line clears the prefix only when it writes a line.
            if (is_type(node, "tasklist"))
                prefix_ = cmark_gfm_extensions_get_tasklist_item_checked(node) ? "Done: " : "To do: ";
            return;
        default:
            // Table cells are an extension type with no core enum value, so they are matched by
            // type name.
            if (is_type(node, "table_cell")) marks_.push_back(current_.size());
            return;
        }
    }

    void exit(cmark_node* node) {
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_HEADING:
        case CMARK_NODE_ITEM:
        case CMARK_NODE_BLOCK_QUOTE:
            end_line();
            return;
        case CMARK_NODE_LINK:
            end_link(text_of(cmark_node_get_url(node)));
            return;
        case CMARK_NODE_IMAGE:
            end_image();
            return;
        default:
            if (is_type(node, "table_cell")) end_cell();
            else if (is_type(node, "table_row") || is_type(node, "table_header")) end_line();
            return;
        }
    }

    // Flushes the open line, then joins the lines with newlines; with no lines the result is "".
    std::string text() {
        end_line();
        std::string out;
        for (const auto& line : lines_) out += (out.empty() ? "" : "\n") + line;
        return out;
    }

private:
    std::string current_;
    std::vector<std::size_t> marks_;  // where the open link, image or cell began in current_
    std::vector<std::string> lines_;
    std::string prefix_;  // a task item's state, said before its first line

    std::string take_from_mark() {
        const std::size_t mark = marks_.back();
        marks_.pop_back();
        std::string inner = collapse_white_space(std::string_view(current_).substr(mark));
        current_.resize(mark);
        return inner;
    }

    void end_link(std::string_view url) {
        const std::string inner = take_from_mark();
        if (url.starts_with("mailto:") || (!inner.empty() && !looks_like_url(inner))) {
            current_ += inner;
            return;
        }
        const std::string host = host_of(looks_like_url(inner) ? inner : std::string(url));
        // A URL with no host left after trimming is spoken as just "a link".
        current_ += host.empty() ? "a link" : "a link to " + host;
    }

    void end_image() {
        const std::string alt = take_from_mark();
        // An image without alt text is still announced, so the listener knows something was there.
        current_ += alt.empty() ? "an image" : "image: " + alt;
    }

    void end_cell() {
        const std::size_t mark = marks_.back();
        const std::string cell = take_from_mark();
        if (cell.empty()) return;
        // A comma goes between cells only when the row already has words, so cells "a", "" and "b"
        // give "a, b".
        if (mark > 0 && !is_blank(current_)) current_ += ", ";
        current_ += cell;
    }

    void end_line() {
        std::string line = collapse_white_space(current_);
        current_.clear();
        if (line.empty()) return;
        // The full stop makes the voice pause at the end of every block.
        if (!ends_sentence(line)) line += '.';
        lines_.push_back(prefix_ + line);
        prefix_.clear();
    }
};

}  // namespace

std::string spoken_text_of_markdown(std::string_view markdown) {
    // Extensions are registered before being looked up; one not found is skipped and its syntax
    // parses as plain Markdown.
    cmark_gfm_core_extensions_ensure_registered();
    Parser parser(cmark_parser_new(CMARK_OPT_DEFAULT), &cmark_parser_free);
    for (const char* name : EXTENSIONS)
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    Node doc(cmark_parser_finish(parser.get()), &cmark_node_free);

    // An iterator, not recursion: a reply of ten thousand nested quotes must not
    // exhaust the stack.
    Speaker speaker;
    // Declared after doc, so the iterator is freed before the tree it walks.
    Iter iter(cmark_iter_new(doc.get()), &cmark_iter_free);
    for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        if (ev == CMARK_EVENT_ENTER) speaker.enter(node);
        else if (ev == CMARK_EVENT_EXIT) speaker.exit(node);
    }
    return speaker.text();
}

}  // namespace plim
