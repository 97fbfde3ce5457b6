/*
 * Pins down how model replies are told apart from real file content. Two sample lists feed
 * reads_as_prose, which judges a whole reply and gives way to code as soon as one line looks like
 * it. is_prose_line judges a single line, with a flag that lets Markdown headings and file labels
 * count as prose. opens_with_refusal looks at how a reply begins, so it still catches a refusal
 * that goes on to quote code. A new sample belongs in the list whose verdict it must get, and the
 * loops print the text that fails.
 */
#include "core/text/prose.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

// Replies of the kind a model sends instead of a file: each must be taken for prose.
const std::vector<std::string> PROSE_REPLIES = {
    "I'm sorry, but this file does not appear to contain any code that can be converted.",
    "I'm sorry, but I can't help with converting this file.\n\nIt seems to hold only a license notice (MIT).",
    "This file only contains configuration data, so there is nothing to convert to Go.",
    "Could you please provide the actual source code you'd like me to convert to TypeScript?",
    "The provided file is empty, so there is nothing to convert.",
    "It looks like `config.py` only contains comments; there is no executable code to translate.",
    "Unfortunately, I cannot translate this file to C++ without the headers it includes.",
    "This appears to be a binary or data file rather than Python source code.\nPlease send the source file "
    "instead.",
    "The file you provided is a Markdown document, not a program.\n\n- It has headings and lists.\n- It has no "
    "functions or classes.\n\nIf you'd like, I can convert the code examples it contains.",
    "I can't convert this file because it is truncated: the class definition stops in the middle.",
    "Since the input is a YAML data file, converting it to Rust would not make sense. Would you like a Rust struct "
    "that models it instead?",
    "There is no JavaScript code here to convert to Kotlin. The file holds only a copyright header.",
    "Of course! However, the file is empty.",
    "Certainly. The original file defines no functions, so the C# version would be empty as well.",
    "The code you sent is already written in Go, so no conversion is needed.",
    "Please note that this file is auto-generated (by protoc) and should be regenerated for the target language "
    "rather than converted by hand.",
    "Thank you!",
    "\u7533\u3057\u8a33\u3042\u308a\u307e\u305b\u3093\u304c\u3001\u3053\u306e\u30d5\u30a1\u30a4\u30eb\u306b\u306f"
    "\u5909\u63db\u3067\u304d\u308b\u30b3\u30fc\u30c9\u304c\u3042\u308a\u307e\u305b\u3093\u3002",
    "Lo siento, pero este archivo no contiene c\u00f3digo que se pueda convertir.",
    "Leider enth\u00e4lt diese Datei keinen Quellcode, den ich umwandeln k\u00f6nnte.",
};

// Source files and converted replies, some of them short and wordy: never prose.
const std::vector<std::string> CODE = {
    "import os",
    "from typing import List",
    "package main",
    "#include <stdio.h>",
    "# Copyright 2024 The Authors. All rights reserved.\n# Use of this source is governed by a license.",
    "\"\"\"Helpers for parsing the configuration file.\"\"\"",
    "\"\"\"\nHelpers for parsing the configuration file.\n\"\"\"",
    "// This file is intentionally left empty.",
    "/* Nothing here yet. */",
    "-- Nothing to see here, move along please.",
    "IDENTIFICATION DIVISION.\nPROGRAM-ID. HELLO.\nPROCEDURE DIVISION.\nSTOP RUN.",
    "      PROGRAM HELLO\n      PRINT *, 'Hello'\n      END",
    "Module Module1\nEnd Module",
    "Public Class Greeter\nEnd Class",
    "begin\nend.",
    "(defun hello () (print \"hi\"))",
    "SELECT name FROM users WHERE id = 1;",
    "tell application \"Finder\" to activate",
    "display dialog \"Hello there, how are you today?\"",
    "end",
    "x = 1",
    "console.log(\"I'm sorry, but this is a string.\");",
    "> main = putStrLn \"hello\"",
    "REM This batch file does nothing at all.",
    "@echo off",
    "% A MATLAB comment that reads like a sentence.",
    "; An assembly comment that reads like a sentence.",
    "<html><body>Hello there, this is a page.</body></html>",
    "puts \"Hello, world\"",
    "fn main() {}",
    "Sorry, not sorry = true",
};

// The samples include Japanese, Spanish and German, so a check built on English phrases alone
// would fail here. Some also hold blank lines, bullets and backticked names, none of which may tip
// a reply over to code.
TEST(Prose, RefusalsAndExplanationsReadAsProse) {
    for (const std::string& reply : PROSE_REPLIES) {
        EXPECT_TRUE(reads_as_prose(reply)) << reply;
    }
}

// Many samples read like sentences and are code only by their comment marker, quotes or keywords,
// such as "REM This batch file does nothing at all." Loosening the prose check tends to break
// these first.
TEST(Prose, CodeNeverReadsAsProse) {
    for (const std::string& code : CODE) {
        EXPECT_FALSE(reads_as_prose(code)) << code;
    }
    // Empty and blank replies are not prose, so a false result doesn't prove that there is code;
    // callers have to handle emptiness on their own.
    EXPECT_FALSE(reads_as_prose(""));
    EXPECT_FALSE(reads_as_prose("\n \n"));
    // One line of code among prose makes the reply code.
    EXPECT_FALSE(reads_as_prose("Here is the result.\nx = 1\nThat is all."));
}

TEST(Prose, MarkdownCountsAsProseOnlyWhenAsked) {
    // A "# comment" of a source file is code; the same line in a reply's text is a heading.
    for (const char* line : {"## Key changes", "**main.go**", "`app.js`:", "main.go:"}) {
        // Widens each char to one char32_t, which is right only for ASCII; a sample with accented
        // letters would need real UTF-8 decoding.
        EXPECT_TRUE(is_prose_line(std::u32string(line, line + std::char_traits<char>::length(line)), true)) << line;
        EXPECT_FALSE(reads_as_prose(line)) << line;
    }
    // An explanation's list reads as prose either way; a list of statements does not.
    EXPECT_TRUE(reads_as_prose("- Used `fmt.Println` instead of `print`.\n1. Replaced the loop with a map."));
    // Here the text after the bullet starts in lower case, so a capital letter can't be a
    // condition for prose.
    EXPECT_TRUE(is_prose_line(U"- used `fmt.Println`", true));
    // The flag excuses the bullet, not what follows it: "x = 1" is still a statement.
    EXPECT_FALSE(is_prose_line(U"- x = 1", true));
    // A YAML list has the same bullets as an explanation, and a converted configuration file must
    // not be thrown out as prose.
    EXPECT_FALSE(reads_as_prose("- name: app\n- version: 2"));
    // A blank line is not prose even with the flag set.
    EXPECT_FALSE(is_prose_line(U"", true));
}

// Here later code doesn't rescue the reply: the first sample contains "x = 1", the very line that
// makes a reply code for reads_as_prose.
TEST(Prose, AReplyThatOpensWithARefusalIsNoFile) {
    // The second sample starts with a newline, so leading blank lines must be passed over before
    // the opening is judged.
    for (const char* reply : {"I'm sorry, but I can't convert this file:\n```\nx = 1\n```",
                              "\nCould you send the rest of the file? It stops here:\n\n    def foo(",
                              "The file appears to be truncated; it ends with:\n```\ndef foo(\n```"}) {
        EXPECT_TRUE(opens_with_refusal(reply)) << reply;
    }
    // Refusal words count only as the reply's own opening prose. Inside a comment, an identifier
    // such as "sorry", a fenced block or a trailing comment they belong to the file, and an empty
    // reply refuses nothing.
    for (const char* reply :
         {"Here is the converted code:\n```go\npackage main\n```", "// Sorry about the mess below\nint x;",
          "sorry = True\n", "```\nI cannot fail\n```", "package main // could you", ""}) {
        EXPECT_FALSE(opens_with_refusal(reply)) << reply;
    }
}

} // namespace
} // namespace quorvane
