#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvane {

// An interface language of the window: its code and its name in its own language.
struct InterfaceLanguage {
    std::string_view code;
    std::string_view name;
};

// In the order the window offers them.
inline constexpr std::array<InterfaceLanguage, 8> LANGUAGES = {{
    {"en", "English"},
    {"ja", "\u65e5\u672c\u8a9e"},
    {"zh", "\u4e2d\u6587"},
    {"ko", "\ud55c\uad6d\uc5b4"},
    {"es", "Espa\u00f1ol"},
    {"fr", "Fran\u00e7ais"},
    {"de", "Deutsch"},
    {"pt", "Portugu\u00eas"},
}};

// One text of a table: its key and its text, which may name placeholders ("{file}").
struct Text {
    std::string_view key;
    std::string_view text;
};

// One language's table. Constant data: read from any thread without locks.
struct TranslationTable {
    std::string_view code;
    std::span<const Text> texts;
};

// One table for each code of LANGUAGES, English first; English holds every key.
extern const std::array<TranslationTable, 8> TRANSLATIONS;

// A named value for a placeholder: a string as it is, an integer in plain decimal.
struct I18nArg {
    I18nArg(std::string_view name_, std::string_view value_) : name(name_), value(value_) {}
    I18nArg(std::string_view name_, const char* value_) : name(name_), value(value_) {}
    I18nArg(std::string_view name_, const std::string& value_) : name(name_), value(value_) {}
    template <typename Integer, std::enable_if_t<std::is_integral_v<Integer>, int> = 0>
    I18nArg(std::string_view name_, Integer number) : name(name_) {
        char digits[24];
        value.assign(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
    }

    std::string_view name;
    std::string value;
};

// Looks interface texts up in the current language. The window replaces the
// language while a run's worker thread looks texts up; both are safe at once.
class I18n {
public:
    explicit I18n(std::string_view lang = "en") : lang_(lang) {}

    // Any code is accepted; one without a table reads English.
    void set_lang(std::string_view code);
    [[nodiscard]] std::string lang() const;

    // The text for `key` in the current language, else in English, else the key
    // itself. Placeholders are filled only when arguments are given; a value is
    // inserted once and never scanned again.
    [[nodiscard]] std::string t(std::string_view key, std::initializer_list<I18nArg> args = {}) const;

private:
    mutable std::mutex mutex_;
    std::string lang_;
};

} // namespace quorvane
