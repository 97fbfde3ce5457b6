/*
 * Pins down how a migration state is written to .migration_state.json, read back and queried,
 * together with the decoding, hashing and timestamp helpers. Most state tests follow one path:
 * mark_done fills entries keyed by source path, save_state writes them into a folder, load_state
 * rebuilds them, and is_done compares status and hash. Failures surface as StateError for the
 * state file and as FileError for decoding and hashing. Tests that need files work in temporary
 * folders of their own, while one test lowers a process-wide descriptor limit and must put it
 * back.
 */
#include "core/tree/resume_state.hpp"

#include "core/base/errors.hpp"
#include "core/text/text_decode.hpp"
#include "core/tree/file_io.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Has the length of a SHA-256 digest in hex.
const std::string H(64, 'a');

TEST(StateFile, LayoutMatchesByteForByte) {
    MigrationState state;
    state.source_lang = "Python";
    state.target_lang = "Go";
    // Marked before "main.py" although it sorts after it: the expected text shows that entries
    // keep the order in which they were added.
    state.mark_done("utils/config.py",
                    {H, "in/utils/config.py", "out/utils/config.go", "ok", "2025-01-31T14:05:09.123456"});
    state.mark_done("main.py", {"", "in/main.py", "", "error", "2025-01-31T14:05:31"});
    const std::string expected = "{\n"
                                 "  \"source_lang\": \"Python\",\n"
                                 "  \"target_lang\": \"Go\",\n"
                                 "  \"files\": {\n"
                                 "    \"utils/config.py\": {\n"
                                 "      \"source_hash\": \"" +
                                 H +
                                 "\",\n"
                                 "      \"source_path\": \"in/utils/config.py\",\n"
                                 "      \"output_path\": \"out/utils/config.go\",\n"
                                 "      \"status\": \"ok\",\n"
                                 "      \"timestamp\": \"2025-01-31T14:05:09.123456\"\n"
                                 "    },\n"
                                 "    \"main.py\": {\n"
                                 "      \"source_hash\": \"\",\n"
                                 "      \"source_path\": \"in/main.py\",\n"
                                 "      \"output_path\": \"\",\n"
                                 "      \"status\": \"error\",\n"
                                 "      \"timestamp\": \"2025-01-31T14:05:31\"\n"
                                 "    }\n"
                                 "  }\n"
                                 "}";
    EXPECT_EQ(serialize_state(state), expected);

    TempDir dir;
    // Neither "new" nor "out" exists yet, so saving has to create the folders too. The bytes on
    // disk must equal the serialized text, with no newline at the end.
    save_state(dir / "new/out", state);
    EXPECT_EQ(read_file(dir / "new/out/.migration_state.json"), expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "new/out/.migration_state.json.tmp"));

    const MigrationState empty;
    // An empty object stays on one line as {} instead of being spread over two.
    EXPECT_EQ(serialize_state(empty), "{\n  \"source_lang\": \"\",\n  \"target_lang\": \"\",\n  \"files\": {}\n}");
}

TEST(StateFile, EscapingRules) {
    MigrationState state;
    state.mark_done(std::string("q\"b\\s/\b\t\n\f\r\x01\x1b\x7f") + "\u2028\u2029\u00e9\u65e5.py",
                    {"", "", "", "error", ""});
    const std::string text = serialize_state(state);
    EXPECT_NE(text.find("\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001b\x7f\u2028\u2029\u00e9\u65e5.py\": {"),
              std::string::npos)
        << text;
}

// Written as UTF-8 that keeps the bytes: U+FFFD for the reader, then a NUL
// (no file name holds one) and the part's bytes in hex.
TEST(StateFile, InvalidUtf8NamesAreWrittenLosslessly) {
    MigrationState state;
    state.mark_done("d\xff/bad\xff\xfename.py", {"", "in/bad\xffname.py", "", "error", ""});
    TempDir dir;
    ASSERT_NO_THROW(save_state(dir.path(), state));
    const auto loaded = load_state(dir.path());
    const std::string nul(1, '\0');
    // Each path part is treated separately and the slash stays a separator. For the first part,
    // "d" is byte 64 in hex and the bad byte is ff, giving "64ff"; the second part has two bad
    // bytes and so two U+FFFD before its NUL.
    EXPECT_TRUE(
        loaded.files().contains("d\uFFFD" + nul + "64ff/bad\uFFFD\uFFFDname.py" + nul + "626164fffe6e616d652e7079"))
        << loaded.files().dump();
    // An entry an earlier version wrote with U+FFFD alone is still found.
    MigrationState legacy;
    legacy.mark_done("old\uFFFD.py", {"h", "", "", "ok", ""});
    EXPECT_TRUE(legacy.is_done("old\xe9.py", "h"));
}

TEST(StateFile, NamesThatAreNoUtf8AreFoundUnderTheirStoredSpelling) {
    MigrationState state;
    state.mark_done("bad\xffname.py", {"h", "in/bad\xffname.py", "out/bad\xffname.go", "ok", ""});
    TempDir dir;
    save_state(dir.path(), state);
    const MigrationState loaded = load_state(dir.path());
    // The loaded key is the stored spelling, not the raw bytes, so a lookup must convert its
    // argument the same way mark_done does. Callers can keep passing names as the file system
    // gives them.
    EXPECT_TRUE(loaded.is_done("bad\xffname.py", "h"));
    ASSERT_TRUE(loaded.get_entry("bad\xffname.py"));
    EXPECT_FALSE(loaded.is_done("bad\xfename.py", "x"));
}

TEST(StateFile, ARepeatedKeyReadsAsItsLastValueAndIsWrittenOnce) {
    TempDir dir;
    // "dup.py" opens the object with an error and closes it with a success, so position and value
    // come from different occurrences.
    std::string files = "\"dup.py\": {\"status\": \"error\"}, ";
    // Past the size where the reader indexes keys, too.
    for (int i = 0; i < 40; ++i) {
        files += "\"f" + std::to_string(i) + ".py\": {\"status\": \"ok\", \"source_hash\": \"old\"}, ";
    }
    files += "\"f39.py\": {\"status\": \"ok\", \"source_hash\": \"new\"}, ";
    files += "\"dup.py\": {\"status\": \"ok\", \"source_hash\": \"h\", \"status\": \"ok\"}";
    write_file(dir / ".migration_state.json", "{\"files\": {" + files + "}}");
    const MigrationState state = load_state(dir.path());
    EXPECT_TRUE(state.is_done("dup.py", "h"));
    EXPECT_TRUE(state.is_done("f39.py", "new"));
    // Forty numbered names plus "dup.py"; the repeated "f39.py" adds none.
    EXPECT_EQ(state.files().size(), 41u);
    EXPECT_EQ(state.files().begin().key(), "dup.py"); // the first place is kept
    save_state(dir.path(), state);
    const std::string saved = read_file(dir / ".migration_state.json");
    EXPECT_EQ(saved.find("\"dup.py\""), saved.rfind("\"dup.py\""));
    EXPECT_EQ(saved.find("\"status\": \"error\""), std::string::npos);
    // "f39.py" is the last entry in file order, so a search from its key sees its hash alone and
    // not the "old" values of the entries before it.
    EXPECT_EQ(saved.find("\"old\"", saved.find("\"f39.py\"")), std::string::npos);
}

TEST(StateFile, OddLoadedValuesRoundTripUnchanged) {
    const std::string text = "{\n"
                             "  \"source_lang\": \"Python\",\n"
                             "  \"target_lang\": 7,\n"
                             "  \"files\": {\n"
                             "    \"a.py\": {\n"
                             "      \"status\": \"ok\",\n"
                             "      \"extra\": [\n"
                             "        1,\n"
                             "        2.5,\n"
                             "        [],\n"
                             "        {},\n"
                             "        [\n"
                             "          true,\n"
                             "          null\n"
                             "        ]\n"
                             "      ],\n"
                             "      \"n\": -3\n"
                             "    },\n"
                             "    \"b.py\": null,\n"
                             "    \"c.py\": \"\"\n"
                             "  }\n"
                             "}";
    TempDir dir;
    write_file(dir / ".migration_state.json", text);
    // Loading does not check value types: a number as language or a null entry is kept and written
    // back as it was.
    const MigrationState state = load_state(dir.path());
    EXPECT_EQ(serialize_state(state), text);
    // The status is "ok" but there is no source_hash, and a missing hash must not count as equal
    // to an empty one.
    EXPECT_FALSE(state.is_done("a.py", ""));
    EXPECT_FALSE(state.is_done("b.py", ""));
    EXPECT_FALSE(state.is_done("c.py", ""));
    // A key stored with null is present and yields a null value, whereas an unknown key yields no
    // value at all.
    EXPECT_EQ(state.get_entry("b.py"), Json(nullptr));
    EXPECT_EQ(state.get_entry("zzz"), std::nullopt);
}

TEST(StateFile, EmptyStateLoads) {
    TempDir dir;
    EXPECT_EQ(serialize_state(load_state(dir / "missing")), serialize_state(MigrationState{}));
    // The flag tells whether a .bak copy is expected. An empty file or {} simply means a fresh
    // state; a byte order mark, trailing text or a cut-off object does not parse, so the content
    // is copied aside byte for byte before starting empty.
    const std::vector<std::pair<std::string, bool>> files = {
        {"", false}, {"{}", false}, {"\xEF\xBB\xBF{}", true}, {"{\"files\": {}} trailing", true}, {"{\"fil", true}};
    for (const auto& [content, backed_up] : files) {
        TempDir out;
        write_file(out / ".migration_state.json", content);
        const MigrationState state = load_state(out.path());
        EXPECT_EQ(serialize_state(state), serialize_state(MigrationState{})) << content;
        EXPECT_EQ(std::filesystem::exists(out / ".migration_state.json.bak"), backed_up) << content;
        if (backed_up) {
            EXPECT_EQ(read_file(out / ".migration_state.json.bak"), content);
        }
    }
}

TEST(StateFile, BadFilesFail) {
    // These must raise an error instead of quietly starting empty: valid JSON whose top level is
    // no object, bytes that are not UTF-8, and nesting so deep that unbounded recursion could
    // exhaust the stack.
    const std::vector<std::string> contents = {
        "[1, 2]",
        "\"text\"",
        "{\"source_lang\": \"\xff\"}",
        std::string(100'000, '[') + std::string(100'000, ']'),
        "{\"files\": " + std::string(5000, '[') + std::string(5000, ']') + "}",
    };
    for (const auto& content : contents) {
        TempDir out;
        write_file(out / ".migration_state.json", content);
        EXPECT_THROW((void)load_state(out.path()), StateError) << content.substr(0, 40);
    }
    TempDir out;
    // A folder in the place of the state file cannot be read, and that must not pass for a missing
    // file.
    std::filesystem::create_directories(out / ".migration_state.json");
    EXPECT_THROW((void)load_state(out.path()), StateError);
}

TEST(StateFile, NullFilesFailsOnUse) {
    TempDir dir;
    write_file(dir / ".migration_state.json", "{\"files\": null}");
    MigrationState state = load_state(dir.path());
    // Loading accepts the null; the error comes at the first query or update. Code that uses a
    // loaded state must therefore expect StateError from these calls too, and mark_done does not
    // replace the null with an object.
    EXPECT_TRUE(state.files().is_null());
    EXPECT_THROW((void)state.is_done("a.py", H), StateError);
    EXPECT_THROW(state.mark_done("a.py", {}), StateError);
    EXPECT_THROW((void)state.get_entry("a.py"), StateError);
}

TEST(StateFile, OtherTopLevelKeysAreDroppedAndEntryKeysKept) {
    TempDir dir;
    write_file(dir / ".migration_state.json",
               R"({"version": 2, "files": {"a.py": {"status": "ok", "source_hash": "x", "note": "keep"}}})");
    MigrationState state = load_state(dir.path());
    save_state(dir.path(), state);
    const std::string saved = read_file(dir / ".migration_state.json");
    EXPECT_EQ(saved.find("version"), std::string::npos);
    EXPECT_NE(saved.find("\"note\": \"keep\""), std::string::npos);
    // mark_done replaces the whole entry instead of merging into it, so extra keys survive a load
    // and save but not a new result.
    state.mark_done("a.py", {"y", "in/a.py", "out/a.go", "ok", ""});
    EXPECT_EQ(serialize_state(state).find("note"), std::string::npos);
}

TEST(StateFile, IsDoneRules) {
    Json files = Json::object();
    files["ok.py"] = {{"source_hash", "abc"}, {"status", "ok"}};
    files["err.py"] = {{"source_hash", "abc"}, {"status", "error"}};
    files["weird.py"] = "text";
    // Zero counts as no entry and gives false, like null and the empty string, while the non-empty
    // text above makes is_done throw.
    files["zero.py"] = 0;
    MigrationState state("", "", files);
    EXPECT_TRUE(state.is_done("ok.py", "abc"));
    EXPECT_FALSE(state.is_done("ok.py", "ABC"));
    EXPECT_FALSE(state.is_done("OK.py", "abc"));
    EXPECT_FALSE(state.is_done("err.py", "abc"));
    EXPECT_FALSE(state.is_done("zero.py", "abc"));
    EXPECT_THROW((void)state.is_done("weird.py", "abc"), StateError);

    state.mark_done("first.py", {"1", "", "", "ok", ""});
    // Marking a known path again updates it in place: "ok.py" stays first, and only "first.py"
    // raises the count from four to five.
    state.mark_done("ok.py", {"2", "", "", "ok", ""});
    auto it = state.files().begin();
    EXPECT_EQ(it.key(), "ok.py");
    EXPECT_EQ((*it)["source_hash"], "2");
    EXPECT_EQ(state.files().size(), 5u);
    // Overwriting the malformed entry makes it usable again.
    state.mark_done("weird.py", {"3", "", "", "ok", ""});
    EXPECT_TRUE(state.is_done("weird.py", "3"));
}

TEST(StateFile, FailedSaveLeavesThePreviousFile) {
    TempDir dir;
    MigrationState state;
    state.source_lang = "Python";
    save_state(dir.path(), state);
    const std::string before = read_file(dir / ".migration_state.json");
    state.source_lang = "Ruby";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    {
        // Even root cannot open a file past the descriptor limit.
        rlimit old{};
        getrlimit(RLIMIT_NOFILE, &old);
        // dup returns the lowest unused descriptor number. With 0, 1 and 2 open it gives 3, and a
        // limit of 3 then allows only numbers below 3, so the next open fails while those already
        // open keep working.
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit none = old;
        // Only the soft limit changes; the hard limit stays, which lets the process raise it again
        // without privileges.
        none.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &none);
        EXPECT_THROW(save_state(dir.path(), state), StateError);
        // Must run before the file is read below, since that needs a descriptor as well.
        // EXPECT_THROW carries on after a failure, so the limit is restored either way.
        setrlimit(RLIMIT_NOFILE, &old);
    }
    EXPECT_EQ(read_file(dir / ".migration_state.json"), before);

    TempDir other;
    write_file(other / "blocker", "a file where the output folder should be");
    // A folder cannot be made beneath a regular file, and callers see this as StateError too.
    EXPECT_THROW(save_state(other / "blocker/out", state), StateError);
}

TEST(Decoding, EveryOfferedEncodingWithAnUndecodableByte) {
    struct Case {
        std::string encoding;
        std::string bytes;
        std::string expected;
    };
    // Undecodable input becomes U+FFFD instead of an error, and CRLF or a lone CR becomes LF. A
    // sequence cut off at the end yields one mark: e2 82 is two bytes of a three-byte letter and
    // gives a single U+FFFD. The first literal is split because "b" is a hex digit and would
    // otherwise extend the \xff escape.
    const std::vector<Case> cases = {
        {"utf-8",
         "a\xff"
         "b\r\nc\rd",
         "a\uFFFDb\nc\nd"},
        {"UTF8", "\xc3\xa9\xe2\x82", "\u00e9\uFFFD"},
        {"shift_jis", "\x82\xa0\x82", "\u3042\uFFFD"},
        {"cp932", "\x82\xa0\x82", "\u3042\uFFFD"},
        {"euc-jp", "\xa4\xa2\xa4", "\u3042\uFFFD"},
        {"latin-1", "caf\xe9\r\n", "caf\u00e9\n"},
        {"iso-8859-1", "\xff", "\u00ff"},
        {"ISO_8859-1", "\xe9", "\u00e9"},
        {"cp1252", "\x80", "\u20ac"},
        {"windows-1252", "\x80", "\u20ac"},
        {"ascii", "ok\x80", "ok\uFFFD"},
        {"US-ASCII", "\xc3", "\uFFFD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_text(c.bytes, c.encoding), c.expected) << c.encoding;
    }
    try {
        (void)decode_text("x", "klingon-8");
        FAIL();
    } catch (const FileError& error) {
        EXPECT_NE(std::string(error.what()).find("klingon-8"), std::string::npos);
    }
    // An empty name is refused like an unknown one; it does not select a default encoding.
    EXPECT_THROW((void)decode_text("x", ""), FileError);
}

TEST(Hashing, LineEndsAndByteOrderMark) {
    TempDir dir;
    write_file(dir / "lf.py", "a\nb\n");
    write_file(dir / "crlf.py", "a\r\nb\r\n");
    write_file(dir / "bom.py", "\xEF\xBB\xBF"
                               "a\nb\n");
    // The hash is taken over the decoded text with line ends already unified, so a checkout with
    // CRLF does not make a file look changed. A byte order mark is kept as text and does change
    // the hash.
    EXPECT_EQ(file_hash(dir / "lf.py"), file_hash(dir / "crlf.py"));
    EXPECT_NE(file_hash(dir / "lf.py"), file_hash(dir / "bom.py"));
    EXPECT_EQ(file_hash(dir / "lf.py"), sha256_hex("a\nb\n"));
    // The known digest of empty input ties sha256_hex to the standard, independently of the
    // comparisons above.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(read_text_file(dir / "bom.py"), "\xEF\xBB\xBF"
                                              "a\nb\n");
    EXPECT_THROW((void)file_hash(dir / "missing.py"), FileError);
    EXPECT_THROW((void)file_hash(dir / "lf.py", "nope"), FileError);
}

TEST(Timestamps, LocalIsoFormWithOptionalMicroseconds) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    using namespace std::chrono;
    // Timestamps are formatted in local time, so the expected hour holds only because the zone was
    // set to UTC first.
    const sys_seconds whole = sys_days{2025y / 1 / 31} + 14h + 5min + 9s;
    EXPECT_EQ(format_timestamp(whole + microseconds(123456)), "2025-01-31T14:05:09.123456");
    // The fraction is padded to six digits, so 7 microseconds give .000007; on a whole second it
    // is left out altogether.
    EXPECT_EQ(format_timestamp(whole + microseconds(7)), "2025-01-31T14:05:09.000007");
    EXPECT_EQ(format_timestamp(whole), "2025-01-31T14:05:09");
}

} // namespace
} // namespace quorvane
