/*
 * Checks how markdown becomes text for speech. Markup is stripped and each block becomes its own
 * line ending in a sentence mark. Code blocks are replaced by a spoken note giving their language
 * and line count, and links are read by their text or their host. The table test pairs each input
 * with its exact expected speech. A second test feeds a hundred thousand nested quote markers to
 * show the conversion still finishes.
 */
#include <gtest/gtest.h>

#include "speech/spoken_markdown.hpp"

namespace plim {
namespace {

// A line without a closing sentence mark gets a full stop. One that already ends in '.', '!', '?'
// or ':' keeps its end, even when the mark sits inside closing quotes. Blocks that say nothing add
// no empty line.
TEST(SpokenMarkdown, Table) {
    struct Case {
        const char* what;
        std::string markdown;
        std::string spoken;
    } cases[] = {
        {"plain text passes", "Build finished. All green!", "Build finished. All green!"},
        {"headings lose their marks and end a sentence", "# Results\n\nAll good\n\nSetext\n======\n",
         "Results.\nAll good.\nSetext."},
        {"emphasis, strong and struck text keep their words", "This is *very* **important** and ~~old~~.",
         "This is very important and old."},
        {"emphasis inside a word joins it; underscores inside a word are no emphasis",
         "un*frigging*believable snake_case_name", "unfriggingbelievable snake_case_name."},
        {"inline code keeps its words", "Run `make test` before `git push`.", "Run make test before git push."},
        {"a fenced code block is a note", "Try this:\n\n```bash\nmake\nmake test\n```\n\nThen commit.",
         "Try this:\nCode block in bash, 2 lines, omitted.\nThen commit."},
        {"one line, no language; an indented block too", "```\nls\n```\n\n    a\n    b\n    c\n",
         "Code block, 1 line, omitted.\nCode block, 3 lines, omitted."},
        {"an empty fence", "```\n```", "Empty code block, omitted."},
        {"an info string that names no language", "```{r echo=FALSE}\nx\n```", "Code block, 1 line, omitted."},
        {"an unclosed fence runs to the end", "Look:\n```python\nprint(1)\n\nprint(2)\n",
         "Look:\nCode block in python, 3 lines, omitted."},
        {"nested lists, ordered and not: one line per item, no markers",
         "- first\n- second\n  1. inner one\n  2. inner two\n     - deepest\n- third\n",
         "first.\nsecond.\ninner one.\ninner two.\ndeepest.\nthird."},
        {"task items", "- [x] tests pass\n- [ ] docs", "Done: tests pass.\nTo do: docs."},
        {"block quotes, nested", "> quoted\n> > deeper\n\nafter", "quoted.\ndeeper.\nafter."},
        {"a table: rows of cells, no pipes",
         "| Test | Result |\n|------|:------:|\n| unit | **pass** |\n| browser | |\n",
         "Test, Result.\nunit, pass.\nbrowser."},
        {"a link speaks its text", "See [the guide](https://example.com/guide) now.", "See the guide now."},
        {"a bare URL speaks its host", "Docs at https://www.example.com/a/b?c=d#e today.",
         "Docs at a link to example.com today."},
        {"www and angle-bracket links, a port and a user", "www.github.com/x and <http://me@host.test:8080/p>",
         "a link to github.com and a link to host.test."},
        {"a link whose text is a URL, and one with no text",
         "[https://a.example/x](https://a.example/x) and [](https://b.example)",
         "a link to a.example and a link to b.example."},
        {"an email address stays itself", "Mail ops@example.com.", "Mail ops@example.com."},
        {"images say their alt text", "![build graph](g.png) ![](x.png)", "image: build graph an image."},
        {"raw HTML is not spoken", "<div align=\"center\">\n<img src=x>\n</div>\n\nText with <b>bold</b> and a<br>break.",
         "Text with bold and a break."},
        {"entities and escapes read as their characters", "Fish &amp; chips \\*not emphasis\\*",
         "Fish & chips *not emphasis*."},
        {"a thematic break is silence", "one\n\n---\n\ntwo", "one.\ntwo."},
        {"sentence marks inside closing quotes are kept", "He said \"stop.\"\n\n(see above)\n\n“Done!”\n\nshe wrote “done”",
         "He said \"stop.\"\n(see above).\n“Done!”\nshe wrote “done”."},
        {"only markup: nothing to say", "<!-- note -->\n\n---\n", ""},
    };
    // Code notes count source lines: 'make' and 'make test' give 2, the indented a, b and c give
    // 3, and the unclosed fence counts its blank line, giving 3 for print(1), blank, print(2).
    for (const auto& c : cases) EXPECT_EQ(spoken_text_of_markdown(c.markdown), c.spoken) << c.what;
}

// Deep nesting is walked without recursion.
TEST(SpokenMarkdown, DeepNestingDoesNotExhaustTheStack) {
    // The 100000 '>' markers open that many nested quotes; only the innermost text is spoken, with
    // its added full stop.
    const std::string deep = std::string(100000, '>') + " deep";
    EXPECT_EQ(spoken_text_of_markdown(deep), "deep.");
}

}  // namespace
}  // namespace plim
