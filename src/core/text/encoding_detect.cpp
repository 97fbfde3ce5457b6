/*
 * Classifies encoding names and picks an encoding for raw bytes. The UTF and ASCII tests compare a
 * simplified spelling, while other names are put to ICU by opening a converter. detect_encoding
 * tries UTF-8 first, then ICU's guesses, and ends at a fixed name, so it has an answer even when
 * the detector fails.
 */
#include "core/text/encoding_detect.hpp"

#include "core/text/unicode_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <memory>

namespace quorvane {
namespace {

// The detector reads statistics; a large sample adds time, not certainty.
constexpr std::size_t DETECTION_SAMPLE = 64 * 1024;
constexpr const char* FALLBACK_ENCODING = "ISO-8859-1";

struct DetectorCloser {
    void operator()(UCharsetDetector* detector) const { ucsdet_close(detector); }
};
using Detector = std::unique_ptr<UCharsetDetector, DetectorCloser>;

bool converter_opens(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    const bool opened = converter != nullptr && U_SUCCESS(status);
    // ucnv_close accepts null, so a failed open needs no branch.
    ucnv_close(converter);
    return opened;
}

} // namespace

namespace {

// "UTF-16LE", "utf_16le" and "utf16le" alike: lower case, no '-' or '_'.
std::string plain_encoding_name(const std::string& encoding) {
    std::string name;
    for (char c : lower_ascii(encoding)) {
        if (c != '-' && c != '_') {
            name += c;
        }
    }
    return name;
}

} // namespace

bool is_wide_encoding(const std::string& encoding) {
    const std::string name = plain_encoding_name(encoding);
    // Prefixes, so that names with a byte order match too: "UTF-16LE" becomes "utf16le".
    return name.starts_with("utf16") || name.starts_with("utf32") || name.starts_with("ucs2") ||
           name.starts_with("ucs4");
}

bool is_utf8_or_ascii(const std::string& encoding) {
    const std::string name = plain_encoding_name(encoding);
    return name == "utf8" || name == "ascii" || name == "usascii";
}

bool is_known_encoding(const std::string& name) {
    // An empty name would open the platform's default converter: it names nothing.
    return name == AUTO_ENCODING || (!name.empty() && converter_opens(name.c_str()));
}

std::string detect_encoding(std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        return "UTF-8";
    }
    UErrorCode status = U_ZERO_ERROR;
    const Detector detector(ucsdet_open(&status));
    if (U_FAILURE(status)) {
        return FALLBACK_ENCODING;
    }
    // The cap of 65536 bytes also keeps the length within int32_t.
    const auto length = static_cast<int32_t>(std::min(bytes.size(), DETECTION_SAMPLE));
    ucsdet_setText(detector.get(), bytes.data(), length, &status);
    int32_t count = 0;
    const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
    if (U_FAILURE(status)) {
        return FALLBACK_ENCODING;
    }
    // Some guesses are no converter names ("IBM424_rtl"): take the best one that is.
    for (int32_t i = 0; i < count; ++i) {
        // A fresh status for each guess: ICU calls return at once when handed a failed one, so one
        // bad guess would spoil those after it.
        UErrorCode name_status = U_ZERO_ERROR;
        const char* name = ucsdet_getName(matches[i], &name_status);
        if (U_SUCCESS(name_status) && name != nullptr && converter_opens(name)) {
            // Copied into the returned string before the detector, which owns the name, is closed.
            return name;
        }
    }
    return FALLBACK_ENCODING;
}

} // namespace quorvane
