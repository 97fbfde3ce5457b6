/*
 * Checks the helpers that keep output inside one folder: path containment, folder creation below a
 * root, locking, preparing the output folder and replacing files. The tests that touch the disk
 * each build their own TempDir, so they share no state and need no order. Refusals come in two
 * forms: ensure_folder_inside hands back a message to test, while the lock and the folder
 * preparation throw FileError with text that names the path.
 */
#include "core/tree/file_io.hpp"

#include "core/base/errors.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(FileIo, ContainmentComparesWholeComponents) {
    // A plain string prefix would accept "/a/bc" under "/a/b"; the comparison must stop at
    // component borders and ignore a trailing slash.
    EXPECT_TRUE(is_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(is_within("/a/b", "/a/b/"));
    EXPECT_FALSE(is_within("/a/bc", "/a/b"));
    EXPECT_FALSE(is_within("/a", "/a/b"));
    EXPECT_FALSE(is_within("/a/b", "")) << "an unresolved root must contain nothing";
}

TEST(FileIo, FoldersAreMadeOnlyInsideTheRoot) {
    TempDir tmp;
    const fs::path root = tmp / "out";
    fs::create_directories(root / "inside");
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", root / "away");
    fs::create_directory_symlink(root / "inside", root / "alias");
    write_file(root / "blocker", "x");
    const fs::path real = fs::canonical(root);

    // The result is a refusal message, so an empty result means the folder is acceptable. The last
    // argument chooses between checking and creating.
    EXPECT_FALSE(ensure_folder_inside(root, real, "new/deeper", false));
    EXPECT_FALSE(fs::exists(root / "new")) << "a check creates nothing";
    EXPECT_FALSE(ensure_folder_inside(root, real, "new/deeper", true));
    EXPECT_TRUE(fs::is_directory(root / "new/deeper"));
    EXPECT_FALSE(ensure_folder_inside(root, real, "alias/sub", true)) << "a link that stays inside is fine";
    EXPECT_TRUE(fs::is_directory(root / "inside/sub"));

    // Checking and creating must refuse alike. "away" is a link that leads out of the root, so
    // even with create set nothing may appear at its target.
    for (bool create : {false, true}) {
        const auto refusal = ensure_folder_inside(root, real, "away/deep", create);
        ASSERT_TRUE(refusal);
        EXPECT_NE(refusal->find("outside the output folder"), std::string::npos);
        EXPECT_FALSE(fs::exists(tmp / "elsewhere/deep"));
        EXPECT_TRUE(ensure_folder_inside(root, real, "blocker/x", create));
    }
    EXPECT_TRUE(ensure_folder_inside(root, "", "new", false)) << "an unresolved root refuses everything below it";
}

TEST(FileIo, AFolderLockIsExclusiveAndLeavesNoFile) {
    TempDir tmp;
    {
        // The inner block ends this holder's life, which releases the lock before the next acquire
        // below.
        FolderLock held = FolderLock::acquire(tmp.path());
        try {
            (void)FolderLock::acquire(tmp.path());
            FAIL() << "a second holder must be refused";
        } catch (const FileError& error) {
            EXPECT_EQ(std::string(error.what()), "another run is using the output folder " + tmp.path().string());
        }
    }
    EXPECT_NO_THROW((void)FolderLock::acquire(tmp.path())) << "released with its holder";
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(FileIo, OutputFolderIsPreparedOrRefusedClearly) {
    TempDir tmp;
    const OutputFolder made = prepare_output_folder(tmp / "a/b");
    EXPECT_TRUE(fs::is_directory(tmp / "a/b"));
    EXPECT_EQ(made.real, fs::canonical(tmp / "a/b"));

    write_file(tmp / "file", "x");
    for (const fs::path& bad : {tmp / "file", tmp / "file/sub"}) {
        try {
            (void)prepare_output_folder(bad);
            // Unlike FAIL, this does not return, so the second path is still tried.
            ADD_FAILURE() << bad;
        } catch (const FileError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("Could not create the output folder " + bad.string()))
                << error.what();
        }
    }
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

// A name up to the file system's limit is written whole, in ASCII or in a
// script of several bytes a letter; its temporary name is never longer.
TEST(FileIo, NamesUpToTheLimitAreReplacedWhole) {
    testing::TempDir tmp;
    std::string cyrillic;
    // Two bytes a letter: the loop stops at 254 bytes, and the added "x" makes 255.
    while (cyrillic.size() + 2 <= 255) {
        cyrillic += "\u0436";
    }
    for (const std::string& name : {std::string(255, 'a'), std::string(229, 'b'), cyrillic + "x"}) {
        const auto path = tmp.path() / name;
        // The first call creates the file and the second replaces it.
        replace_file(path, "one\n", true);
        replace_file(path, "two\n", true);
        EXPECT_EQ(read_file_bytes(path), "two\n") << name.size();
    }
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
        ++left;
    }
    EXPECT_EQ(left, 3u) << "no temporary file stays";
}

} // namespace
} // namespace quorvane
