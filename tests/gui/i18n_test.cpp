/*
 * Checks the interface texts in two ways: through I18n, which looks a key up and fills in {name}
 * placeholders, and directly in TRANSLATIONS, where each language's table is held against the
 * first one, English. mnemonics_of and shape_of reduce a text to what has to survive translation,
 * so wording may differ between languages while placeholders, indentation, symbols and Alt letters
 * may not. The tables are paired by position, so LANGUAGES, TRANSLATIONS and the expected rows
 * have to keep the same order. Each test builds the I18n objects it needs, and the last one shares
 * a single object between two threads.
 */
#include "gui/i18n.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

TEST(I18n, LookupFallsBackFromTableToEnglishToKey) {
    struct Case {
        const char* lang;
        const char* key;
        std::vector<std::pair<std::string, std::string>> args; // values given as strings
        std::string expected;
    };
    // Rows without arguments keep their placeholders as written, and an argument the text has no
    // place for is ignored ("x" on "Done"). Inserted values are not scanned again: with i = 1 and
    // file = "{i}.py" the result ends in "{i}.py", not "1.py".
    const std::vector<Case> cases = {
        {"fr", "status_ready", {}, "Pr\u00eat"},
        {"xx", "status_ready", {}, "Ready"},
        {"", "run", {}, "&Start Migration"},
        {"en", "no_such_key", {}, "no_such_key"},
        {"ja", "no_such_key", {}, "no_such_key"},
        {"en", "log_start", {}, "Starting migration: {src} \u2192 {tgt}"},
        {"en", "status_done", {{"x", "1"}}, "Done"},
        {"en", "log_error", {{"err", "bad {file} and {"}}, "  \u2717 ERROR: bad {file} and {"},
        {"en", "log_processing", {{"i", "1"}, {"n", "2"}, {"file", "{i}.py"}}, "[1/2] Processing: {i}.py"},
        {"de", "log_start", {{"src", "C#"}, {"tgt", "Go"}}, "Migration wird gestartet: C# \u2192 Go"},
    };
    for (const Case& c : cases) {
        I18n i18n(c.lang);
        std::string got;
        // The argument list is spelled out in braces at each call, so its length is fixed there
        // and a vector needs one call per size. The default branch reads args[2] and passes
        // exactly three, so a row with four arguments needs a case of its own.
        switch (c.args.size()) {
        case 0:
            got = i18n.t(c.key);
            break;
        case 1:
            got = i18n.t(c.key, {{c.args[0].first, c.args[0].second}});
            break;
        case 2:
            got = i18n.t(c.key, {{c.args[0].first, c.args[0].second}, {c.args[1].first, c.args[1].second}});
            break;
        default:
            got = i18n.t(c.key, {{c.args[0].first, c.args[0].second},
                                 {c.args[1].first, c.args[1].second},
                                 {c.args[2].first, c.args[2].second}});
        }
        EXPECT_EQ(got, c.expected) << c.lang << " " << c.key;
    }
    // The title is the same in every language, which is why the table test further down exempts it
    // from having to differ from English.
    for (const InterfaceLanguage& language : LANGUAGES) {
        EXPECT_EQ(I18n(language.code).t("title"), "Quorvane") << language.code;
    }
}

// Numbers go in without digit grouping: 1234567 gets no separators, 0 is still printed and -1
// keeps its sign. One call may mix numbers and strings.
TEST(I18n, IntegersArePlainDecimal) {
    const I18n i18n;
    EXPECT_EQ(i18n.t("log_complete", {{"s", 3}, {"e", 0}, {"k", 1}}),
              "Migration complete. Success: 3, Errors: 0, Skipped: 1");
    EXPECT_EQ(i18n.t("log_processing", {{"i", 1234567}, {"n", -1}, {"file", "a.py"}}), "[1234567/-1] Processing: a.py");
}

TEST(I18n, LanguagesAreListedInOrderWithOwnNames) {
    const std::vector<std::pair<std::string_view, std::string_view>> expected = {
        {"en", "English"},      {"ja", "\u65e5\u672c\u8a9e"}, {"zh", "\u4e2d\u6587"}, {"ko", "\ud55c\uad6d\uc5b4"},
        {"es", "Espa\u00f1ol"}, {"fr", "Fran\u00e7ais"},      {"de", "Deutsch"},      {"pt", "Portugu\u00eas"},
    };
    // Stops the test here on a mismatch, because the loop indexes LANGUAGES with the length of the
    // expected list.
    ASSERT_EQ(LANGUAGES.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(LANGUAGES[i].code, expected[i].first);
        EXPECT_EQ(LANGUAGES[i].name, expected[i].second);
        EXPECT_EQ(TRANSLATIONS[i].code, expected[i].first);
    }
}

// The letters a text marks for Alt+letter: each '&' not doubled, with the
// character after it ('\0' when the text ends in it). "&&" is a literal ampersand.
std::string mnemonics_of(std::string_view text) {
    std::string letters;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            continue;
        }
        // Stepping over the second ampersand keeps it from being read as a marker for what
        // follows. "A&&&B" skips the pair at 1 and 2, then takes B from the '&' at 3, giving just
        // "B".
        if (i + 1 < text.size() && text[i + 1] == '&') {
            ++i;
            continue;
        }
        // A trailing '&' still adds a character, so it counts as a mark: a button then fails the
        // letter check, and any other text fails for having a mark at all.
        letters += i + 1 < text.size() ? text[i + 1] : '\0';
    }
    return letters;
}

// What a translation must keep of its English text.
struct Shape {
    // A multiset, because a translation may reorder placeholders but has to use each one as often
    // as the English text does.
    std::multiset<std::string> placeholders;
    std::size_t leading_spaces = 0;
    std::size_t mnemonics = 0; // a button's Alt+letter
    std::map<std::string, int> symbols;
    bool operator==(const Shape&) const = default;
};

Shape shape_of(std::string_view text) {
    Shape shape;
    // The search resumes one past the opening brace. "[{i}/{n}] Processing: {file}" yields {i},
    // {n} and {file}; a '{' that is never closed adds nothing.
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        const std::size_t close = text.find('}', open);
        if (close != std::string_view::npos) {
            shape.placeholders.insert(std::string(text.substr(open, close - open + 1)));
        }
    }
    shape.leading_spaces = text.find_first_not_of(' ');
    shape.mnemonics = mnemonics_of(text).size();
    // Every symbol gets an entry, even with a count of zero, so two shapes differ in their counts
    // and not in their keys. Matches may overlap: "...." holds "..." twice.
    for (const char* symbol : {"\u2192", "\u2713", "\u2717", "...", ".gitignore"}) {
        int count = 0;
        for (std::size_t at = text.find(symbol); at != std::string_view::npos; at = text.find(symbol, at + 1)) {
            ++count;
        }
        shape.symbols[symbol] = count;
    }
    return shape;
}

TEST(I18n, EveryTableHoldsTheEnglishKeysWithTheirShape) {
    const auto& english = TRANSLATIONS[0].texts;
    // Adding or removing a text means changing this number along with every table.
    ASSERT_EQ(english.size(), 79u);
    for (const TranslationTable& table : TRANSLATIONS) {
        // Has to be an assertion that stops the test: the loop below reads table.texts[i] for
        // every English index.
        ASSERT_EQ(table.texts.size(), english.size()) << table.code;
        for (std::size_t i = 0; i < english.size(); ++i) {
            EXPECT_EQ(table.texts[i].key, english[i].key) << table.code;
            EXPECT_FALSE(table.texts[i].text.empty()) << table.code << " " << english[i].key;
            EXPECT_EQ(shape_of(table.texts[i].text), shape_of(english[i].text)) << table.code << " " << english[i].key;
            // The keys listed here may rightly match the English: log_success reads "OK" in five
            // other languages, and the Spanish log_error is also "ERROR". For any other key, an
            // identical text counts as untranslated.
            if (table.code != "en" && english[i].key != "title" && english[i].key != "options_frame" &&
                english[i].key != "log_frame" && english[i].key != "log_success" && english[i].key != "model" &&
                english[i].key != "cancel" && english[i].key != "log_error" && english[i].key != "status_cancelled") {
                EXPECT_NE(table.texts[i].text, english[i].text)
                    << table.code << " " << english[i].key << " is still English";
            }
        }
    }
}

// Two buttons with the same Alt letter would make the shortcut ambiguous, so each language needs
// six different letters.
TEST(I18n, ButtonsHaveDistinctMnemonicsInEveryLanguage) {
    // The keys whose texts carry a shortcut. A new button's key has to be added here, or its '&'
    // is reported as a stray one.
    const std::set<std::string_view> buttons = {"run", "cancel", "clear_log", "browse", "plan", "open_output"};
    for (const TranslationTable& table : TRANSLATIONS) {
        std::set<char> taken;
        for (const Text& text : table.texts) {
            const std::string letters = mnemonics_of(text.text);
            if (!buttons.count(text.key)) {
                EXPECT_EQ(letters, "") << table.code << " " << text.key << ": a single '&' outside the buttons";
                continue;
            }
            if (letters.size() != 1) {
                ADD_FAILURE() << table.code << " " << text.key << " marks " << letters.size()
                              << " letters instead of one: " << text.text;
                continue;
            }
            const char letter = letters[0];
            EXPECT_TRUE((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))
                << table.code << " " << text.key << ": " << text.text;
            // Shortcuts ignore case, so "&S" and "&s" clash. Both are stored as 's', and the
            // second insert reports false.
            const char lower = letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
            EXPECT_TRUE(taken.insert(lower).second)
                << table.code << " " << text.key << ": Alt+" << letter << " is taken twice";
        }
        // Catches a button key that is absent from a table, which the loop itself would pass over
        // in silence.
        EXPECT_EQ(taken.size(), buttons.size()) << table.code;
    }
}

TEST(I18n, GivenRowsAreExactInEveryLanguage) {
    // Each row holds one text per language in LANGUAGES order, so a new language needs a further
    // entry in every row. Placeholders stay unfilled, since the lookup below passes no arguments.
    const std::map<std::string, std::vector<std::string>> rows = {
        {"api_key",
         {"API Key (or set ANTHROPIC_API_KEY env)",
          "API\u30ad\u30fc\uff08\u307e\u305f\u306f\u74b0\u5883\u5909\u6570 ANTHROPIC_API_KEY\uff09",
          "API\u5bc6\u94a5\uff08\u6216\u8bbe\u7f6e ANTHROPIC_API_KEY \u73af\u5883\u53d8\u91cf\uff09",
          "API \ud0a4 (\ub610\ub294 ANTHROPIC_API_KEY \ud658\uacbd\ubcc0\uc218 \uc124\uc815)",
          "Clave API (o variable ANTHROPIC_API_KEY)", "Cl\u00e9 API (ou variable ANTHROPIC_API_KEY)",
          "API-Schl\u00fcssel (oder ANTHROPIC_API_KEY setzen)", "Chave API (ou vari\u00e1vel ANTHROPIC_API_KEY)"}},
        {"status_ready",
         {"Ready", "\u6e96\u5099\u5b8c\u4e86", "\u5c31\u7eea", "\uc900\ube44", "Listo", "Pr\u00eat", "Bereit",
          "Pronto"}},
        {"status_cancelled",
         {"Cancelled", "\u30ad\u30e3\u30f3\u30bb\u30eb\u6e08\u307f", "\u5df2\u53d6\u6d88", "\ucde8\uc18c\ub428",
          "Cancelado", "Annul\u00e9", "Abgebrochen", "Cancelado"}},
        {"log_processing",
         {"[{i}/{n}] Processing: {file}", "[{i}/{n}] \u51e6\u7406\u4e2d: {file}",
          "[{i}/{n}] \u5904\u7406\u4e2d: {file}", "[{i}/{n}] \ucc98\ub9ac \uc911: {file}",
          "[{i}/{n}] Procesando: {file}", "[{i}/{n}] Traitement : {file}", "[{i}/{n}] Verarbeitung: {file}",
          "[{i}/{n}] Processando: {file}"}},
        {"log_success",
         {"  \u2713 OK \u2192 {out}", "  \u2713 OK \u2192 {out}", "  \u2713 \u6210\u529f \u2192 {out}",
          "  \u2713 \uc131\uacf5 \u2192 {out}", "  \u2713 OK \u2192 {out}", "  \u2713 OK \u2192 {out}",
          "  \u2713 OK \u2192 {out}", "  \u2713 OK \u2192 {out}"}},
        {"log_error",
         {"  \u2717 ERROR: {err}", "  \u2717 \u30a8\u30e9\u30fc: {err}", "  \u2717 \u9519\u8bef: {err}",
          "  \u2717 \uc624\ub958: {err}", "  \u2717 ERROR: {err}", "  \u2717 ERREUR : {err}", "  \u2717 FEHLER: {err}",
          "  \u2717 ERRO: {err}"}},
        {"log_complete",
         {"Migration complete. Success: {s}, Errors: {e}, Skipped: {k}",
          "\u5909\u63db\u5b8c\u4e86\u3002\u6210\u529f: {s}, \u30a8\u30e9\u30fc: {e}, \u30b9\u30ad\u30c3\u30d7: {k}",
          "\u8fc1\u79fb\u5b8c\u6210\u3002\u6210\u529f: {s}, \u9519\u8bef: {e}, \u8df3\u8fc7: {k}",
          "\ub9c8\uc774\uadf8\ub808\uc774\uc158 \uc644\ub8cc. \uc131\uacf5: {s}, \uc624\ub958: {e}, "
          "\uac74\ub108\ub700: {k}",
          "Migraci\u00f3n completa. \u00c9xitos: {s}, Errores: {e}, Omitidos: {k}",
          "Migration termin\u00e9e. Succ\u00e8s : {s}, Erreurs : {e}, Ignor\u00e9s : {k}",
          "Migration abgeschlossen. Erfolg: {s}, Fehler: {e}, \u00dcbersprungen: {k}",
          "Migra\u00e7\u00e3o conclu\u00edda. Sucesso: {s}, Erros: {e}, Ignorados: {k}"}},
    };
    for (const auto& [key, texts] : rows) {
        for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
            EXPECT_EQ(I18n(LANGUAGES[i].code).t(key), texts[i]) << LANGUAGES[i].code << " " << key;
        }
    }
}

// The window switches the language while a run's worker looks texts up.
TEST(I18n, SwitchingWhileAnotherThreadLooksUpIsSafe) {
    I18n i18n;
    std::set<std::string> ready_texts;
    for (const InterfaceLanguage& language : LANGUAGES) {
        // The reader cannot know which language is current, so it accepts any of these texts; a
        // mixed or damaged one would not be in the set. The set is complete before the thread
        // starts and only read afterwards, so it needs no lock.
        ready_texts.insert(I18n(language.code).t("status_ready"));
    }
    std::atomic<bool> stop{false};
    // A failed assertion returns from this lambda only: the reader ends early and the main thread
    // still joins it.
    std::thread reader([&] {
        while (!stop) {
            const std::string text = i18n.t("status_ready");
            ASSERT_TRUE(ready_texts.count(text)) << text;
            (void)i18n.t("log_processing", {{"i", 1}, {"n", 2}, {"file", "a.py"}});
        }
    });
    for (int round = 0; round < 2000; ++round) {
        i18n.set_lang(LANGUAGES[static_cast<std::size_t>(round) % LANGUAGES.size()].code);
        (void)i18n.lang();
    }
    // An unknown code is kept as given, so lang() answers "xx", while the texts fall back to
    // English.
    i18n.set_lang("xx");
    stop = true;
    // The join comes before the last checks, so they run with no other thread left. It also has to
    // happen before the thread object is destroyed, since destroying a joinable std::thread ends
    // the program.
    reader.join();
    EXPECT_EQ(i18n.lang(), "xx");
    EXPECT_EQ(i18n.t("status_ready"), "Ready");
}

} // namespace
} // namespace quorvane
