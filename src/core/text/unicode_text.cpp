/*
 * Converts between UTF-8 and UTF-32, checks and repairs UTF-8, and trims or spells text for the
 * rest of the program. The functions that read UTF-8 rest on decode_one, which yields one code
 * point or marks a single byte as bad, so they agree on what is valid and on where reading resumes
 * after a bad byte. The code keeps no state; the two UTF-32 trims return views into the caller's
 * text, while the UTF-8 helpers return new strings.
 */
#include "core/text/unicode_text.hpp"

namespace quorvane {

namespace {

// Lies above the last code point, 0x10FFFF, so it can't be confused with decoded text, not even
// with a U+FFFD that the input really holds.
constexpr char32_t INVALID = 0xFFFFFFFF;

// Decodes the sequence at bytes[i]; returns INVALID with length 1 for a bad byte.
char32_t decode_one(const unsigned char* bytes, std::size_t n, std::size_t i, std::size_t& len) {
    // Reads bytes[i] unchecked, so i must be below n. `len` stays 1 until the whole sequence has
    // passed, which makes callers resume at the very next byte after a failure.
    const unsigned char b = bytes[i];
    len = 1;
    if (b < 0x80) {
        return b;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
        need = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        need = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        need = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return INVALID;
    }
    if (i + need > n) {
        return INVALID;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if ((bytes[i + k] & 0xC0) != 0x80) {
            return INVALID;
        }
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC.
        cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // `min` rejects overlong forms: C0 AF would decode to 0x2F, which must be written as one byte.
    // Surrogates and values past the Unicode range are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return INVALID;
    }
    len = need;
    return cp;
}

} // namespace

std::u32string utf8_to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        const char32_t cp = decode_one(bytes, text.size(), i, len);
        out.push_back(cp == INVALID ? U'\uFFFD' : cp);
        i += len;
    }
    return out;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    std::size_t len = 0;
    return decode_one(reinterpret_cast<const unsigned char*>(text.data()), text.size(), i, len) == INVALID ? 0 : len;
}

bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        if (decode_one(bytes, text.size(), i, len) == INVALID) {
            return false;
        }
        i += len;
    }
    return true;
}

// The return value counts input bytes, not output bytes: a bad byte adds three bytes to `out` but
// moves the caller on by one.
std::size_t append_utf8_sequence(std::string& out, std::string_view text, std::size_t i) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
        out += "\xEF\xBF\xBD";
        return 1;
    }
    out.append(text, i, length);
    return length;
}

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        i += append_utf8_sequence(out, text, i);
    }
    return out;
}

// Encodes by size alone without checking the value, so callers must pass real characters: a
// surrogate would come out as three bytes that is_valid_utf8 rejects.
void append_utf8(std::string& out, std::u32string_view text) {
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

std::string u32_to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    append_utf8(out, text);
    return out;
}

std::u32string_view trim_end(std::u32string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_whitespace(text[end - 1])) {
        --end;
    }
    return text.substr(0, end);
}

std::u32string_view trim(std::u32string_view text) {
    text = trim_end(text);
    std::size_t begin = 0;
    while (begin < text.size() && is_whitespace(text[begin])) {
        ++begin;
    }
    return text.substr(begin);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return out;
}

std::string trim_utf8(std::string_view text) {
    // Works on byte offsets so that bytes which are not valid UTF-8 (Linux paths
    // are bytes) pass through untouched.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen_content = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        const char32_t cp = decode_one(bytes, text.size(), i, len);
        // A bad byte counts as content, so it is kept and also stops the trimming.
        if (cp == INVALID || !is_whitespace(cp)) {
            if (!seen_content) {
                begin = i;
                seen_content = true;
            }
            // Moves past each content character, so inner whitespace stays: "  a b " gives begin 2
            // and end 5, hence "a b".
            end = i + len;
        }
        i += len;
    }
    return seen_content ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string lossless_utf8_path(std::string_view path) {
    if (is_valid_utf8(path)) {
        return std::string(path);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        // An empty part is valid and adds nothing, so leading, doubled and trailing slashes
        // survive.
        if (is_valid_utf8(part)) {
            out += part;
        } else {
            out += to_valid_utf8(part);
            out += '\0';
            for (const char c : part) {
                // Without the cast a byte from 0x80 up could be negative and index before HEX. The
                // part caf\xe9 gets the hex 636166e9.
                out += HEX[static_cast<unsigned char>(c) >> 4];
                out += HEX[static_cast<unsigned char>(c) & 0xF];
            }
        }
        if (slash == std::string_view::npos) {
            return out;
        }
        out += '/';
        start = slash + 1;
    }
}

} // namespace quorvane
