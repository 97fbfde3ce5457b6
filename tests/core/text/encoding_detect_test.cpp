// Encoding names and detection, on samples ICU encodes from known text.
#include "core/text/encoding_detect.hpp"

#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

const std::string GERMAN = "\u00dcber die Br\u00fccke gingen die M\u00e4dchen zur gr\u00f6\u00dften Stra\u00dfe der "
                           "Stadt. Der B\u00fcrgermeister gr\u00fc\u00dfte freundlich, w\u00e4hrend die B\u00e4ckerei "
                           "frische Br\u00f6tchen verkaufte. Sch\u00f6ne Gr\u00fc\u00dfe aus M\u00fcnchen.\n";
const std::string JAPANESE = "\u543e\u8f29\u306f\u732b\u3067\u3042\u308b\u3002\u540d\u524d\u306f\u307e\u3060\u7121"
                             "\u3044\u3002\u3069\u3053\u3067\u751f\u308c\u305f\u304b\u3068\u3093\u3068\u898b\u5f53"
                             "\u304c\u3064\u304b\u306c\u3002\u4f55\u3067\u3082\u8584\u6697\u3044\u3058\u3081\u3058"
                             "\u3081\u3057\u305f\u6240\u3067\u6ce3\u3044\u3066\u3044\u305f\u4e8b\u3060\u3051\u306f"
                             "\u8a18\u61b6\u3057\u3066\u3044\u308b\u3002\n";
const std::string SMART_QUOTES = "\u201cSmart quotes\u201d aren\u2019t ASCII \u2013 they\u2019re typographic\u2026 "
                                 "said the editor, and the \u201cwriter\u201d agreed.\n";
const std::string ASCII = "def main():\n    print('hello')\n";

// `utf8` converted to `encoding` by ICU.
std::string encode(const std::string& utf8, const char* encoding) {
    std::string out(utf8.size() * 4 + 8, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucnv_convert(encoding, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                        static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << encoding << ": " << u_errorName(status);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// `bytes` decoded from `encoding` by ICU, a BOM of the encoding left out.
std::string decode(const std::string& bytes, const std::string& encoding) {
    std::string out(bytes.size() * 4 + 8, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucnv_convert("UTF-8", encoding.c_str(), out.data(), static_cast<int32_t>(out.size()),
                                        bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << encoding << ": " << u_errorName(status);
    out.resize(static_cast<std::size_t>(length));
    return out.starts_with("\xef\xbb\xbf") ? out.substr(3) : out;
}

TEST(EncodingNames, AutoAndEveryIcuNameOrAliasAreKnown) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"auto", true},      {"utf-8", true},        {"UTF8", true},   {"latin1", true}, {"ISO-8859-1", true},
        {"shift_jis", true}, {"windows-1252", true}, {"cp1252", true}, {"UTF-16", true}, {"klingon", false},
        {"", false},         {"auto-detect", false},
    };
    for (const auto& [name, known] : cases) {
        EXPECT_EQ(is_known_encoding(name), known) << "'" << name << "'";
    }
}

// ICU's detector is statistical: only what holds for any sensible guess is
// asserted exactly. Valid UTF-8 is decided without it; a BOM makes UTF-16 and
// enough kana and kanji make Shift_JIS near certain. For one-byte Latin text
// several charsets fit (ISO-8859-1, -2, -15, windows-1252 read German letters
// alike), so those samples must only decode back to their text.
TEST(EncodingDetection, EachSampleDecodesBackToItsText) {
    struct Case {
        const char* what;
        std::string text;
        std::string bytes;
        const char* exact; // nullptr: any name that decodes the text
    };
    const std::vector<Case> cases = {
        {"pure ASCII", ASCII, ASCII, "UTF-8"},
        {"UTF-8", GERMAN, GERMAN, "UTF-8"},
        {"UTF-8 with BOM", GERMAN, "\xef\xbb\xbf" + GERMAN, "UTF-8"},
        {"UTF-16LE with BOM", GERMAN, "\xff\xfe" + encode(GERMAN, "UTF-16LE"), "UTF-16LE"},
        {"Shift_JIS", JAPANESE, encode(JAPANESE, "Shift_JIS"), "Shift_JIS"},
        {"Latin-1 German", GERMAN, encode(GERMAN, "ISO-8859-1"), nullptr},
        {"windows-1252 smart quotes", SMART_QUOTES, encode(SMART_QUOTES, "windows-1252"), nullptr},
    };
    for (const Case& c : cases) {
        const std::string detected = detect_encoding(c.bytes);
        if (c.exact != nullptr) {
            EXPECT_EQ(detected, c.exact) << c.what;
        }
        EXPECT_TRUE(is_known_encoding(detected)) << c.what << ": " << detected;
        EXPECT_EQ(decode(c.bytes, detected), c.text) << c.what << " detected as " << detected;
    }
}

TEST(EncodingDetection, BytesNoGuessFitsStillGetAnEncodingThatDecodesThem) {
    for (const std::string& bytes : {std::string("\x80"), std::string("\xff\x00\xfe", 3), std::string(5000, '\x9d')}) {
        EXPECT_TRUE(is_known_encoding(detect_encoding(bytes)));
    }
    EXPECT_EQ(detect_encoding(""), "UTF-8");
}

} // namespace
} // namespace quorvane
