/*
 * Turns bytes in a named encoding into UTF-8 text with LF line ends, using ICU for the conversion.
 * decode_text opens a converter whose callback replaces and counts bad sequences, then either
 * copies input that is already valid UTF-8 or takes it through UTF-16 and back to UTF-8. Line ends
 * are normalised last, on the UTF-8 result, so both routes share that step. ICU failures surface
 * as FileError.
 */
#include "core/text/text_decode.hpp"

#include "core/base/errors.hpp"
#include "core/text/unicode_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

namespace quorvane {

namespace {

// The context, when set, counts the replaced sequences.
void U_CALLCONV write_replacement_character(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                                            UConverterCallbackReason reason, UErrorCode* error) {
    if (reason > UCNV_IRREGULAR) {
        return; // reset, close, clone: nothing to replace
    }
    if (context != nullptr) {
        ++*static_cast<std::size_t*>(const_cast<void*>(context));
    }
    static const UChar replacement = 0xFFFD;
    *error = U_ZERO_ERROR;
    // ICU enters the callback with the error already set. The reset above clears it, so that this
    // write is carried out and the conversion goes on past the bad sequence.
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// The converter keeps the `replaced` pointer for its callback, so the counter must outlive the
// converter.
Converter open_converter(const std::string& encoding, std::size_t* replaced) {
    UErrorCode status = U_ZERO_ERROR;
    // An empty name would open the platform default; it is no encoding name.
    Converter converter(encoding.empty() ? nullptr : ucnv_open(encoding.c_str(), &status));
    if (!converter || U_FAILURE(status)) {
        throw FileError("Unknown encoding: " + encoding);
    }
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter.get(), write_replacement_character, replaced, nullptr, nullptr, &status);
    if (U_FAILURE(status)) {
        throw FileError("Could not set up the decoder for " + encoding + ": " + u_errorName(status));
    }
    return converter;
}

std::string normalise_line_ends(std::string text) {
    if (text.find('\r') == std::string::npos) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // CR LF is one line end, a CR without LF another: "a\r\n\rb" becomes "a\n\nb".
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string icu_decode(std::string_view bytes, UConverter* converter, const std::string& encoding) {
    std::vector<UChar> wide(bytes.size() * 2 + 2);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = ucnv_toUChars(converter, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                   static_cast<int32_t>(bytes.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // On overflow ICU still reports the full length needed, so one retry is enough; the extra
        // unit leaves room for the terminating NUL.
        wide.resize(static_cast<std::size_t>(length) + 1);
        status = U_ZERO_ERROR;
        ucnv_resetToUnicode(converter);
        length = ucnv_toUChars(converter, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                               static_cast<int32_t>(bytes.size()), &status);
    }
    if (U_FAILURE(status)) {
        throw FileError("Could not decode text as " + encoding + ": " + u_errorName(status));
    }
    // A UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
    // units, so the result fits: 5 units get 16 bytes.
    std::string utf8(static_cast<std::size_t>(length) * 3 + 1, '\0');
    int32_t utf8_length = 0;
    int32_t substitutions = 0;
    status = U_ZERO_ERROR;
    // An unpaired surrogate has no UTF-8 form; it becomes U+FFFD here instead of failing the call.
    u_strToUTF8WithSub(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8_length, wide.data(), length, 0xFFFD,
                       &substitutions, &status);
    if (U_FAILURE(status)) {
        throw FileError("Could not decode text as " + encoding + ": " + u_errorName(status));
    }
    utf8.resize(static_cast<std::size_t>(utf8_length));
    return utf8;
}

} // namespace

std::string decode_text(std::string_view bytes, const std::string& encoding, std::size_t* replaced) {
    std::size_t count = 0;
    Converter converter = open_converter(encoding, &count);
    UErrorCode status = U_ZERO_ERROR;
    // ICU's canonical name folds aliases, so "utf8" also reaches the shortcut below.
    const char* canonical = ucnv_getName(converter.get(), &status);
    const std::string_view name = U_SUCCESS(status) && canonical != nullptr ? canonical : "";
    std::string text;
    if (name == "UTF-8" && is_valid_utf8(bytes)) {
        text.assign(bytes); // the common case needs no conversion
    } else {
        text = icu_decode(bytes, converter.get(), encoding);
    }
    if (replaced != nullptr) {
        *replaced = count;
    }
    return normalise_line_ends(std::move(text));
}

} // namespace quorvane
