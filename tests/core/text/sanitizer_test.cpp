/*
 * Checks what the sanitizer leaves of a chat reply: the code itself, without fences, captions and
 * closing notes, but with look-alikes that belong to the code. Replies and expected texts are
 * written as lists of lines; joined builds the reply, result the expected text, and a Case pairs
 * the two under a name. Three tests run tables of such cases through sanitize_code_output, two
 * call its helpers in sanitizer_detail directly, and one feeds it very long inputs. Many cases
 * come as opposites, one line cut and a similar one kept, so a changed rule has to satisfy both
 * sides.
 */
#include "core/text/sanitizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

using Lines = std::vector<std::string>;

// Puts sep between the lines and nothing after the last: {"a", "b"} gives "a\nb", where result
// gives "a\nb\n". A reply built here therefore has no final line end, and the cleaner has to add
// it. One case passes CR LF as sep to get a reply with such line ends.
std::string joined(const Lines& lines, const std::string& sep = "\n") {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The parentheses matter, as + binds tighter than the conditional: without them each line
        // after the first would be replaced by the bare separator.
        out += (i ? sep : "") + lines[i];
    }
    return out;
}

// The expected result: every line ends in LF; no lines means the empty text.
std::string result(const Lines& lines) {
    std::string out;
    for (const auto& line : lines) {
        // An empty string in the list stands for a blank line, so {"a", "", "b"} becomes
        // "a\n\nb\n" and {""} would be a lone LF. A case that expects nothing needs "" or an empty
        // list.
        out += line + "\n";
    }
    return out;
}

// A std::string and not a literal, so that F + "go" compiles; two literals cannot be added. Three
// backticks are the shortest fence in these cases: two stay as code, and a block opened with four
// is not closed by F.
const std::string F = "```";
const std::string Q = "\"\"\""; // a triple quote

// One table row: the cleaner gets reply and has to return expected byte for byte, final LF
// included. name is a pointer and not a copy, so give it a string literal, which outlives the
// vector. The later tables use this type too.
struct Case {
    const char* name;
    std::string reply;
    std::string expected;
};

// In the fence cases a closing line has the opener's character, is no shorter than the opener,
// carries no info string and is indented by fewer than four columns. Three spaces before the fence
// thus still close the block, while four spaces or a tab make the line code.
std::vector<Case> cases() {
    // The preamble cases set a window of five lines, and blank ones count. In "preamble with
    // blanks", "Sure!", a blank, the caption, a blank and the note use it up, so "Certainly." is
    // the sixth line and stays although it reads as prose. The end is trimmed once: after "x = 1",
    // "Sure.", "" and "Certainly.", the last line goes, then the blank, and "Sure." stays.
    return {
        {"empty reply", "", ""},
        {"whitespace only", " \n\t\u3000\n", ""},
        {"plain code gains one LF", joined({"def f():", "    return 1"}), result({"def f():", "    return 1"})},
        {"fenced with preamble and epilogue",
         joined({"Here is the converted code:", "", F + "go", "package main", "", "func main() {}", F, "",
                 "Key changes:", "- used fmt"}),
         result({"package main", "", "func main() {}"})},
        {"a block after prose is an example: the first block only",
         joined({F + "ruby", "a = 1", F, "Then:", F + "ruby", "b = 2", F}), result({"a = 1"})},
        {"blocks with only blank lines between are one reply in parts",
         joined({F + "ruby", "a = 1", F, "", F + "ruby", "b = 2", F}), result({"a = 1", "", "b = 2"})},
        {"epilogue prose between blocks ends the code",
         joined({"Here is the code:", F + "ruby", "x = 1", F, "This converts the loop.", F + "ruby", "y = 2", F,
                 "Note: done."}),
         result({"x = 1"})},
        {"unterminated fence", joined({F + "rust", "fn main() {}"}), result({"fn main() {}"})},
        {"tag c++", joined({F + "c++", "int x;", F}), result({"int x;"})},
        {"tag objective-c", joined({F + "objective-c", "int x;", F}), result({"int x;"})},
        {"tag C#", joined({F + "C#", "int x;", F}), result({"int x;"})},
        {"the whole info string goes with the opener", joined({F + "js title=app.js", "let a;", F}),
         result({"let a;"})},
        {"block on one line", F + "ruby print(1)" + F, result({"print(1)"})},
        {"an inner block stays whole inside the outer one",
         joined({F + "markdown", "Here is code:", F + "java", "print(1)", F, "Done.", F}),
         result({F + "java", "print(1)", F, "Done."})},
        {"four backticks open and close", joined({"````java", "code", "````"}), result({"code"})},
        {"a shorter fence does not close a longer one", joined({"````py", "s = '''", F, "x", F, "'''", "````"}),
         result({"s = '''", F, "x", F, "'''"})},
        {"a fence inside a line of code is code", joined({F + "js", "s = '" + F + "'", F}),
         result({"s = '" + F + "'"})},
        {"fences in doc comments are code",
         joined({F + "rust", "/// " + F, "/// let x = 1;", "/// " + F, " * " + F, "fn f() {}", F}),
         result({"/// " + F, "/// let x = 1;", "/// " + F, " * " + F, "fn f() {}"})},
        {"an indented fence closes the block, and the prose after it goes",
         joined({F + "py", "x = 1", "   " + F, "Done."}), result({"x = 1"})},
        {"a tab reaches the fourth column: no fence", joined({F + "py", "x = '''", "\t" + F, "'''", F}),
         result({"x = '''", "\t" + F, "'''"})},
        {"four spaces of indentation make no fence", joined({F + "py", "x = '''", "    " + F, "'''", F}),
         result({"x = '''", "    " + F, "'''"})},
        {"an indented fence opens a block", joined({"Here is the code:", "  " + F + "py", "x = 1", "  " + F}),
         result({"x = 1"})},
        {"blank lines before fenced code go, its indentation stays",
         joined({F + "ruby", "", "", "    x = 1", "    y = 2", F}), result({"    x = 1", "    y = 2"})},
        {"bare fence with indented code", joined({F, "  a", "  b", F}), result({"  a", "  b"})},
        {"CR LF line ends", joined({F + "py", "x = 1", "y = 2", F}, "\r\n"), result({"x = 1", "y = 2"})},
        {"form feed, NEL and U+2028 are the code's own characters", "a\fb\u2028c = \"\u0085\"",
         result({"a\fb\u2028c = \"\u0085\""})},
        {"tilde fences are fences", joined({"~~~ruby", "x = 1", "~~~"}), result({"x = 1"})},
        {"a tilde fence does not close a backtick block", joined({F + "md", "~~~", "x", "~~~", F}),
         result({"~~~", "x", "~~~"})},
        {"preamble window is five lines",
         joined({"Sure!", "Here is the code.", "Below is the Go version.", "Note: it compiles.",
                 "I have kept comments.", "This is line six.", "x := 1"}),
         result({"This is line six.", "x := 1"})},
        {"preamble with blanks",
         joined({"Sure!", "", "Here is the code:", "", "Note: uses fmt.", "Certainly.", "package main"}),
         result({"Certainly.", "package main"})},
        {"empty sixth line", joined({"Sure!", "", "Here is the code:", "", "Note: uses fmt.", "", "package main"}),
         result({"package main"})},
        {"blank inside preamble", joined({"Sure.", "", "int x;"}), result({"int x;"})},
        {"indentation after a dropped preamble stays", joined({"Sure.", "    x = 1", "    y = 2"}),
         result({"    x = 1", "    y = 2"})},
        {"one natural-language line", "Sure, here is the code.", ""},
        {"an epilogue opener with code after it ends nothing", joined({"Here is the code:", "Explanation: none", "x"}),
         result({"Explanation: none", "x"})},
        {"an epilogue right after the preamble", joined({"Here is the code:", "Explanation: none"}), ""},
        {"rule followed by an epilogue heading", joined({"x = 1", "---", "**Key changes:**", "- a"}),
         result({"x = 1"})},
        {"rule at the end", joined({"x = 1", "---"}), result({"x = 1"})},
        // Notes dressed as Markdown and chat write them end the code as plain ones do.
        {"a bold note after a fenced block", joined({"```python", "x = 1", "```", "", "**Note:** I kept it."}),
         result({"x = 1"})},
        {"a quoted bold note", joined({"```python", "x = 1", "```", "> **Note:** kept."}), result({"x = 1"})},
        {"an italic note", joined({"```python", "x = 1", "```", "*Note: kept as is.*"}), result({"x = 1"})},
        {"a note behind an emoji", joined({"```python", "x = 1", "```", "\u26a0\ufe0f **Note:** kept."}),
         result({"x = 1"})},
        {"a bold label of any word", joined({"```python", "x = 1", "```", "**Important:** kept."}), result({"x = 1"})},
        {"a bold note after bare code", joined({"x = 1", "y = 2", "", "**Note:** I kept it."}),
         result({"x = 1", "y = 2"})},
        {"a bold note with code after it ends nothing", joined({"x = 1", "**Note:** a", "y = 2"}),
         result({"x = 1", "**Note:** a", "y = 2"})},
        {"keyword arguments are no dressing", joined({"def f(**kwargs):", "    pass", "**x"}),
         result({"def f(**kwargs):", "    pass", "**x"})},
        {"indented rule followed by prose", joined({"x = 1", "   -----   ", "Note: done"}), result({"x = 1"})},
        {"rule followed by a markdown heading", joined({"x = 1", "----", "# Summary"}), result({"x = 1"})},
        {"rule followed by a deeper heading", joined({"x = 1", "---", "", "## Notes", "- a"}), result({"x = 1"})},
        {"rule followed by a level-six heading", joined({"x = 1", "---", "###### Changes"}), result({"x = 1"})},
        {"seven hashes are no heading", joined({"x = 1", "---", "####### x"}), result({"x = 1", "---", "####### x"})},
        {"a hash without a space is no heading", joined({"x = 1", "---", "#include <a>"}),
         result({"x = 1", "---", "#include <a>"})},
        {"rule followed by plain text stays", joined({"x = 1", "---", "Explanation here"}),
         result({"x = 1", "---", "Explanation here"})},
        {"YAML document stays", joined({"---", "a: 1"}), result({"---", "a: 1"})},
        {"YAML followed by prose", joined({"---", "Sure."}), ""},
        {"SQL separator comment stays", joined({"SELECT 1;", "----------", "SELECT 2;"}),
         result({"SELECT 1;", "----------", "SELECT 2;"})},
        {"docstring underline stays",
         joined({"def f():", "    \"\"\"", "    Usage", "    -----", "    call it", "    \"\"\""}),
         result({"def f():", "    \"\"\"", "    Usage", "    -----", "    call it", "    \"\"\""})},
        {"rule run before code stays", joined({"a", "---", "", "---", "b"}), result({"a", "---", "", "---", "b"})},
        {"not rules", joined({"x = 1", "--- end", "--", "y"}), result({"x = 1", "--- end", "--", "y"})},
        {"Notes: is an epilogue opener", joined({"x = 1", "Notes: see below", "- y = 2"}), result({"x = 1"})},
        {"code after an epilogue opener keeps it", joined({"x = 1", "Notes: see below", "y = 2"}),
         result({"x = 1", "Notes: see below", "y = 2"})},
        {"indented note inside code stays", joined({"\"\"\"", "    Note: uses the cache", "\"\"\"", "x = 1"}),
         result({"\"\"\"", "    Note: uses the cache", "\"\"\"", "x = 1"})},
        {"a note in an open module docstring stays",
         joined({Q + "Helpers.", "", "Note: this module is not thread-safe.", Q, "import os"}),
         result({Q + "Helpers.", "", "Note: this module is not thread-safe.", Q, "import os"})},
        {"a numpy Notes section in an open docstring stays",
         joined({"'''Helpers.", "Notes", "-----", "This code is slow.", "'''", "x = 1"}),
         result({"'''Helpers.", "Notes", "-----", "This code is slow.", "'''", "x = 1"})},
        {"a note in an open block comment stays", joined({"/* Cache.", "Note: not thread-safe. */", "int x;"}),
         result({"/* Cache.", "Note: not thread-safe. */", "int x;"})},
        {"a rule in an open block comment stays", joined({"/*", "---", "Key changes: none", "*/", "int x;"}),
         result({"/*", "---", "Key changes: none", "*/", "int x;"})},
        {"a closed docstring leaves the epilogue out", joined({Q + "Helpers." + Q, "x = 1", "Key changes:", "- a"}),
         result({Q + "Helpers." + Q, "x = 1"})},
        {"a closed block comment leaves the epilogue out", joined({"/* a", "b */ int x;", "---", "Note: done"}),
         result({"/* a", "b */ int x;"})},
        {"a comment reopened on its closing line stays open", joined({"/* a */ /* b", "Notes: c */", "int x;"}),
         result({"/* a */ /* b", "Notes: c */", "int x;"})},
        {"a MIME type is no comment", joined({"t = 'text/*'", "Key changes:", "- a"}), result({"t = 'text/*'"})},
        {"a shell glob is no comment", joined({"cp src/* dst/", "Key changes:", "- a"}), result({"cp src/* dst/"})},
        {"a comment left open to the end keeps what follows", joined({"ls /*", "Key changes:", "- a"}),
         result({"ls /*", "Key changes:", "- a"})},
        {"quotes in the preamble do not count", joined({"Here is the " + Q + " fix:", "x = 1", "Notes: y"}),
         result({"x = 1"})},
        {"trailing natural-language line", joined({"x = 1", "This is all."}), result({"x = 1"})},
        {"trailing loops run once each", joined({"x = 1", "Sure.", "", "Certainly."}), result({"x = 1", "Sure."})},
        {"let message is code", joined({"let message = 'hi';", "console.log(message);"}),
         result({"let message = 'hi';", "console.log(message);"})},
        {"Surely is not Sure", joined({"Surely(x);", "y"}), result({"Surely(x);", "y"})},
        {"identifier after an opener is code", joined({"Sure_thing = 1", "Here_is = 2"}),
         result({"Sure_thing = 1", "Here_is = 2"})},
        {"Sure, here it is", joined({"Sure, here it is", "x = 1"}), result({"x = 1"})},
        {"case is ignored", joined({"HERE IS THE CODE", "x = 1"}), result({"x = 1"})},
        {"typographic apostrophe does not match", joined({"Here\u2019s the code:", "x = 1"}),
         result({"Here\u2019s the code:", "x = 1"})},
        {"plain apostrophe matches", joined({"Here's the code:", "x = 1"}), result({"x = 1"})},
        {"dotless i and long s fold", joined({"\u0131'VE DONE IT", "\u017Fure", "x"}), result({"x"})},
        {"epilogue openers keep plain prefixes", joined({"x = 1", "The main changes are"}), result({"x = 1"})},
        {"Japanese",
         joined({"\u4ee5\u4e0b\u306f\u5909\u63db\u5f8c\u306e\u30b3\u30fc\u30c9\u3067\u3059\u3002", "x = 1",
                 "\u4e3b\u306a\u5909\u66f4\u70b9:", "- a"}),
         result({"x = 1"})},
        {"Spanish with accents", joined({"Aqu\u00ed est\u00e1 el c\u00f3digo:", "x = 1"}), result({"x = 1"})},
        {"each line's own whitespace stays, blank lines at the ends go", "\n  \nx = 1   \n\n\ny = 2\t\n \n",
         result({"x = 1   ", "", "", "y = 2\t"})},
        {"bare fence alone", F, ""},
        {"two bare fences", joined({F, F}), ""},
        {"two backticks stay", "``", result({"``"})},
        {"a line with an info string never closes a block", joined({F, "a", F + "b"}), result({"a", F + "b"})},
        {"code after the closing fence joins the content", joined({F + "py", "a = 1", F, "b = 2"}),
         result({"a = 1", "b = 2"})},
        {"invalid UTF-8 becomes U+FFFD", "x = \xff", result({"x = \uFFFD"})},
    };
}

// An opener of an epilogue ends the code only if no code comes after it: "Notes: see below" goes
// together with a following "- y = 2", but before "y = 2" both lines stay. An open docstring or
// block comment shields such lines as well.
TEST(Sanitizer, CleansRepliesAsDocumented) {
    for (const Case& c : cases()) {
        // EXPECT and not ASSERT, so that one failing row does not hide the rest. The name tells
        // the rows apart, as they all fail at the same line of the test.
        EXPECT_EQ(sanitize_code_output(c.reply), c.expected) << c.name;
    }
}

// Asks about single lines, without the context the whole cleaner has. That is why "---" counts as
// an epilogue line here, although the cleaner keeps it where plain text or code follows, as in
// "SQL separator comment stays".
TEST(Sanitizer, LineClassifiers) {
    using namespace sanitizer_detail;
    for (const char* line : {"Sure!", "  Here is the code", "Let me explain", "Of course.", "\u3053\u308c\u306f",
                             "\ucf54\ub4dc\uc785\ub2c8\ub2e4", "Voici le code", "Hier ist"}) {
        EXPECT_TRUE(is_natural_language_line(line)) << line;
    }
    // Near misses: an opener has to end at a word boundary. "Surely" starts with the letters of
    // "Sure", and "let message" with those of "Let me", so the next letter alone tells them apart.
    // Blank lines are not prose either, and a loop that drops prose must treat them separately.
    for (const char* line : {"", "   ", "Surely", "let message = 1", "Notes: x", "Heres"}) {
        EXPECT_FALSE(is_natural_language_line(line)) << line;
    }
    for (const char* line : {"---", "   -----   ", "Key changes:", "Notes:", "\u88dc\u8db3", "The key difference"}) {
        EXPECT_TRUE(is_epilogue_line(line)) << line;
    }
    // Two hyphens are too few for a rule, text after the hyphens spoils it, and em dashes are
    // other characters. A rule may be indented, but a worded note may not, because indented notes
    // occur in docstrings, as in "indented note inside code stays".
    for (const char* line : {"--", "--- end", "\u2014\u2014\u2014", "  Note: indented", "Keys"}) {
        EXPECT_FALSE(is_epilogue_line(line)) << line;
    }
}

// Calls two stages on their own. The final LF is not their work: the fence stripper turns its
// input into "x" with nothing after it, while the results expected of sanitize_code_output end in
// LF.
TEST(Sanitizer, FenceStripperTrimsAndKeepsProse) {
    EXPECT_EQ(sanitizer_detail::strip_all_fences("  ```py\nx\n```  \n"), "x");
    // The blank line stops the trailing-prose loop only after it was dropped itself.
    EXPECT_EQ(sanitizer_detail::strip_preamble_epilogue("Sure.\nx\n\nThis is all."), "x\n");
    EXPECT_EQ(sanitizer_detail::strip_preamble_epilogue(""), "");
}

// No clock is read here: a cleaner that rescans the text for each line would show as a test that
// runs for very long, not as a failed comparison.
TEST(Sanitizer, LongInputsStayLinear) {
    // Pathological shapes for a backtracking cleaner: many unmatched fence openers,
    // a long run of rule lines, a long backtick run.
    std::string openers;
    // A line with an info string closes no block, so none of these lines finds a partner.
    // Searching for one from each line to the end would take about 50,000 * 50,000 / 2 = 1.25
    // billion line visits, where a single pass takes 50,000.
    for (int i = 0; i < 50'000; ++i) {
        openers += "```x\n";
    }
    EXPECT_FALSE(sanitize_code_output(openers).empty());
    std::string rules;
    for (int i = 0; i < 50'000; ++i) {
        rules += "---\n";
    }
    // This line decides about all the rules before it. It is neither a heading nor an epilogue, so
    // they stay; without it the run would stand at the end of the reply, where a rule is dropped.
    rules += "code\n";
    EXPECT_EQ(sanitize_code_output(rules), rules);
    EXPECT_EQ(sanitize_code_output(std::string(200'000, '`')), ""); // one fence line, nothing inside it
    std::string bare_fences;
    // A bare fence can open or close a block, so each of these 50,000 has an unclear role, and the
    // x after each can be content or text between blocks.
    for (int i = 0; i < 50'000; ++i) {
        bare_fences += "```\nx\n";
    }
    EXPECT_FALSE(sanitize_code_output("Here it is:\n" + bare_fences).empty());
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

// Replies whose code holds fence lines, or lines that read like an epilogue, of its own.
TEST(Sanitizer, KeepsTheCodesOwnFencesAndNotes) {
    // The docstring holds two bare fences in the first column, and either could pass for the end
    // of the reply's own block. Pairing the opener with the first would cut the module after
    // "Example:". The open triple quote marks them as content. The fences further down are
    // indented by four spaces and are no fences anyway.
    const Lines module = {
        Q + "Helpers for the report.",
        "",
        "Example:",
        "",
        F,
        "report = build(rows)",
        F,
        "",
        "More text about it.",
        Q,
        "import os",
        "",
        "def build(rows):",
        "    " + Q + "Build it.",
        "",
        "    " + F + "python",
        "    build([1, 2])",
        "    " + F,
        "    " + Q,
        "    return rows",
    };
    // Tagged blocks with a line of prose between them have the very shape of a reply with
    // examples. One string runs from the first line to the last, so all four fence lines belong to
    // it.
    const Lines template_lines = {
        "PROMPT = " + Q + "Answer in JSON:", F + "json", "{\"a\": 1}", F, "or, for lists:", F + "json", "[1, 2]", F, Q,
    };
    // The note inside the raw string starts in the first column and reads like an epilogue.
    // Cutting there would leave a constant without its end. The table adds a real note after the
    // last line, and just that one may go.
    const Lines go_raw = {
        "package main",  "", "const usage = `Usage: tool [flags]", "", "Note: flags come first.", "`", "",
        "func main() {}"};
    const Lines js_template = {"const help = `", "Note: run it twice.", "`;", "export default help;"};
    const Lines heredoc = {"cat <<EOF", "Note: this is printed.", "EOF", "echo done"};
    // This string ends at a quote followed by #, so the quotes around the word inside do not end
    // it. The C++ sample below works alike: it ends at )doc" and not at the )" in its note.
    const Lines rust_raw = {"let text = r#\"", "Note: \"quoted\" inside.", "\"#;", "println!(\"{}\", text);"};
    const Lines cpp_raw = {"auto text = R\"doc(", "Note: a )\" inside.", ")doc\";", "int main() {}"};
    const Lines strings_with_blanks = {"expected = " + Q, "a   ", "b\t", Q, "print(expected)"};
    // Several lines here look like places to cut: the tildes like a fence, the hyphens like a rule
    // and the bold label like a note. The r before the triple quote must not hide that a string
    // opens.
    const Lines rest_docstring = {
        "r" + Q + "Charset tools", "~~~~~~~~~~~~~", "", "Notes", "-----", "**Problem:** find it.", Q, "import re"};
    const Lines epilogue = {"", "Key changes:", "- a"};
    // Wraps a sample as a chat reply: caption, opener, code, closer, then the epilogue. Five lines
    // of code make 2 + 5 + 1 + 3 = 11 lines, of which the cleaner has to give back those five, so
    // result of the same list is the expected text.
    const auto with_epilogue = [&](const Lines& code) {
        Lines reply = {"Here is the converted code:", F + "x"};
        reply.insert(reply.end(), code.begin(), code.end());
        reply.push_back(F);
        reply.insert(reply.end(), epilogue.begin(), epilogue.end());
        return joined(reply);
    };
    // Two rows look alike and end differently. After a reply's fenced code, a second block under
    // "Usage:" is an example and goes; when the code itself stands bare, the fenced example is
    // part of it and stays. A line before the block goes even if it does not read as prose, such
    // as "File: src/main.rs". In the last row the lone fence is no closer, because the string
    // around it ends further down.
    const std::vector<Case> table = {
        {"a module docstring's fences", with_epilogue(module), result(module)},
        {"a prompt template's fences", with_epilogue(template_lines), result(template_lines)},
        {"bare code holding fences stays whole", joined(module), result(module)},
        {"a usage example after prose is left out",
         joined({F + "python", "def f():", "    return 1", F, "", "Usage:", "", F + "python", "f()", F}),
         result({"def f():", "    return 1"})},
        {"a Go raw string", joined(go_raw) + "\n\nNote: uses fmt.", result(go_raw)},
        {"a template literal", joined(js_template) + "\nNotes: none", result(js_template)},
        {"a heredoc", joined(heredoc) + "\nNote: done", result(heredoc)},
        {"a Rust raw string", joined(rust_raw) + "\nNote: done", result(rust_raw)},
        {"a C++ raw string", joined(cpp_raw) + "\nNote: done", result(cpp_raw)},
        {"a fenced Go raw string", with_epilogue(go_raw), result(go_raw)},
        {"whitespace inside a multi-line string", with_epilogue(strings_with_blanks), result(strings_with_blanks)},
        {"a raw docstring's underlines, rules and bold", with_epilogue(rest_docstring), result(rest_docstring)},
        {"a caption that does not read as prose", joined({"File: src/main.rs", "", F + "rust", "fn main() {}", F}),
         result({"fn main() {}"})},
        {"a caption with code punctuation",
         joined({"Here's the version using Result<T, E>:", "", F + "rust", "fn main() {}", F}),
         result({"fn main() {}"})},
        {"bare code with a fenced usage example after it stays whole",
         joined({"def f():", "    return 1", "", "Usage:", F + "python", "f()", F}),
         result({"def f():", "    return 1", "", "Usage:", F + "python", "f()", F})},
        {"a POD note with code after it",
         joined({"sub f { 1 }", "", "=pod", "", "Note: call f first.", "", "=cut", "", "sub g { 2 }"}),
         result({"sub f { 1 }", "", "=pod", "", "Note: call f first.", "", "=cut", "", "sub g { 2 }"})},
        {"a closing sentence that ends a string stays",
         joined({"MESSAGE = " + Q, "Welcome to the tool.", "This is the end." + Q}),
         result({"MESSAGE = " + Q, "Welcome to the tool.", "This is the end." + Q})},
        {"an unclosed block whose inner fence is followed by the end of a string",
         joined({F + "python", "PROMPT = " + Q + "Convert it.", "Wrap the code in a fence like this:", F,
                 "Return only the code. Do not explain it." + Q}),
         result({"PROMPT = " + Q + "Convert it.", "Wrap the code in a fence like this:", F,
                 "Return only the code. Do not explain it." + Q})},
    };
    for (const Case& c : table) {
        EXPECT_EQ(sanitize_code_output(c.reply), c.expected) << c.name;
    }
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

// Fences and lines around the code that a careless pairing cuts or keeps.
TEST(Sanitizer, PairsTheReplysBlockWithItsOwnClosingFence) {
    // The sentence between the inner fences makes a wrong pairing plausible: a block of four lines
    // that ends after "Usage:" and a blank, then prose, then a second block that starts with the
    // closing triple quote. The last of the three bare fences is the real closer.
    const Lines docstring = {Q + "Command-line entry point.",
                             "",
                             "Usage:",
                             "",
                             F,
                             "Run the tool with an input folder and an output folder.",
                             F,
                             Q,
                             "import sys",
                             "",
                             "def main(argv):",
                             "    return run(argv[1], argv[2])"};
    const Lines heredoc = {"HELP = <<~MD", "  " + F, "  Run the tool with a folder.", "  " + F, "MD", "puts HELP"};
    const Lines returned = {"def usage():", "    return " + Q, F, "Run the tool with a folder.", F, Q};
    // No string is open here to claim the fences. Read in pairs, they give a block with "a = 1", a
    // sentence and a block with "b = 2", much like a usage example. But "c = 3" after the second
    // block is code, so the reply goes on and all seven lines stay.
    const Lines later_code = {"a = 1", F, "Run it.", F, "b = 2", F, "c = 3"};
    const Lines php = {"$text = <<<EOT", "Note: this is printed.", "EOT;", "echo $text;"};
    // Builds a reply that starts at its fence, with no caption, and lets the caller say what
    // follows the closer. With an empty after, the closer is the last line. F needs no capture, as
    // it lives at namespace scope.
    const auto fenced = [](const std::string& tag, const Lines& code, const Lines& after) {
        Lines reply = {F + tag};
        reply.insert(reply.end(), code.begin(), code.end());
        reply.push_back(F);
        reply.insert(reply.end(), after.begin(), after.end());
        return joined(reply);
    };
    // A << before a word may open a heredoc or be a shift. In "1<<FLAGBIT" the word never comes
    // back on a line of its own, so nothing is open and the bare fence closes the block. Taken for
    // a heredoc, it would claim that fence as content. Further down, blocks with just blank lines
    // between them join if their tags agree in any case: Rust and rust do, rust and toml do not.
    const std::vector<Case> table = {
        {"a bare block in a docstring is the code's own", fenced("python", docstring, {}), result(docstring)},
        {"a bare block in a heredoc is the code's own", fenced("ruby", heredoc, {}), result(heredoc)},
        {"a bare block in a returned string is the code's own", fenced("python", returned, {}), result(returned)},
        {"a block after prose with code after its closer is no example", fenced("python", later_code, {}),
         result(later_code)},
        {"a caption and an indented command after the block",
         fenced("rust", {"fn main() {}"}, {"", "Run it with:", "", "    cargo run --release"}),
         result({"fn main() {}"})},
        {"a table after the block",
         fenced("go", {"package main"}, {"| Python | Go |", "|---|---|", "| dict | map[string]int |"}),
         result({"package main"})},
        {"bare code keeps what follows a fence", joined({"import os", F, "text", F, "Run it with:", "    os.exit()"}),
         result({"import os", F, "text", F, "Run it with:", "    os.exit()"})},
        {"a shift is no heredoc that holds the closing fence",
         fenced("c", {"#define FLAG (1<<FLAGBIT)"}, {"int main(void) { return FLAG; }"}),
         result({"#define FLAG (1<<FLAGBIT)", "int main(void) { return FLAG; }"})},
        {"a heredoc whose word never comes back holds no fence",
         fenced("c", {"int f = (1 <<SHIFT);"}, {"int main(void) { return f; }"}),
         result({"int f = (1 <<SHIFT);", "int main(void) { return f; }"})},
        {"a shift is no heredoc",
         fenced("c", {"#define FLAG (1<<FLAGBIT)"}, {"", "Compile with:", "", "    gcc main.c"}),
         result({"#define FLAG (1<<FLAGBIT)"})},
        {"a heredoc whose word never comes back is a shift",
         fenced("c", {"int f = (1 <<SHIFT);"}, {"", "Compile with:", "", "    gcc main.c"}),
         result({"int f = (1 <<SHIFT);"})},
        {"a PHP heredoc ends at its word and a semicolon", joined(php) + "\nNote: done", result(php)},
        {"a block of another language is not a part of the file",
         joined({F + "rust", "use serde::Deserialize;", F, "", F + "toml", "[dependencies]", "serde = \"1\"", F}),
         result({"use serde::Deserialize;"})},
        {"bare blocks with only blank lines between are one reply in parts", joined({F, "a", F, "", F, "b", F}),
         result({"a", "", "b"})},
        {"parts of the same language join whatever the case of the tag",
         joined({F + "Rust", "fn a() {}", F, "", F + "rust", "fn b() {}", F}), result({"fn a() {}", "", "fn b() {}"})},
        {"Japanese names are code, not a preamble or a closing sentence",
         joined({"\u30b3\u30fc\u30c9 = \u8aad\u307f\u8fbc\u307f()", "\u5909\u63db = 1",
                 "print(\u30b3\u30fc\u30c9, \u5909\u63db)",
                 "\u5909\u63db\u7d50\u679c = \u5b9f\u884c(\u30b3\u30fc\u30c9)"}),
         result({"\u30b3\u30fc\u30c9 = \u8aad\u307f\u8fbc\u307f()", "\u5909\u63db = 1",
                 "print(\u30b3\u30fc\u30c9, \u5909\u63db)",
                 "\u5909\u63db\u7d50\u679c = \u5b9f\u884c(\u30b3\u30fc\u30c9)"})},
        {"a Japanese name with a type is code", joined({"x = 1", "\u5909\u63db: int"}),
         result({"x = 1", "\u5909\u63db: int"})},
        {"a variable named Note is code", fenced("python", {"x = 1", "Note: str = \"kept\""}, {}),
         result({"x = 1", "Note: str = \"kept\""})},
        {"a variable named Notes is code", joined({"x = 1", "Notes: list[str] = []"}),
         result({"x = 1", "Notes: list[str] = []"})},
        {"a note with inline code is still an epilogue", joined({"x = 1", "Note: `x = 1` sets it"}), result({"x = 1"})},
    };
    // The last rows turn on what follows the colon: a type and a value make "Note" a variable,
    // which stays, while a sentence that merely quotes code between backticks is still an
    // epilogue.
    for (const Case& c : table) {
        EXPECT_EQ(sanitize_code_output(c.reply), c.expected) << c.name;
    }
}

} // namespace
} // namespace quorvane
