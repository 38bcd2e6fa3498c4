// The update's Linux side: the package-manager rule and the after-update command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "update/after_update.h"
#include "update/package_owned.h"

namespace vantrel::update {
namespace {

// Two rules make a file owned: its folder or a package's list. The first group uses a database
// that does not exist, so it tests the folder rule alone. "/usrx" shows that whole path parts are
// compared, and /usr/local is exempt.
TEST(UpdatePackageOwned, SystemFoldersAndListedFilesBelongToThePackageManager) {
    const auto none = std::filesystem::path("/nonexistent-package-database");
    EXPECT_TRUE(packageOwned("/usr/bin/vantrel", none));
    EXPECT_TRUE(packageOwned("/usr/lib/vantrel/vantrel", none));
    EXPECT_TRUE(packageOwned("/bin/vantrel", none));
    EXPECT_FALSE(packageOwned("/usr/local/bin/vantrel", none));
    EXPECT_FALSE(packageOwned("/usrx/vantrel", none));
    EXPECT_FALSE(packageOwned("/home/me/vantrel", none));
    EXPECT_FALSE(packageOwned("/opt/vantrel/vantrel", none));

    // A package's file list that names the file.
    auto database = std::filesystem::temp_directory_path() / ("vantrel-dpkg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(database);
    std::ofstream(database / "vantrel.list") << "/.\n/opt\n/opt/vantrel\n/opt/vantrel/vantrel\n";
    // Only .list files count, so this entry must not make /home/me/vantrel owned.
    std::ofstream(database / "other.md5sums") << "/home/me/vantrel\n";
    EXPECT_TRUE(packageOwned("/opt/vantrel/vantrel", database));
    // Three steps up from /usr/local/bin reach the root, so the path has to be resolved before
    // either rule is applied.
    EXPECT_TRUE(packageOwned("/usr/local/bin/../../../opt/vantrel/vantrel", database));
    EXPECT_FALSE(packageOwned("/opt/vantrel/vantrel.new", database));
    EXPECT_FALSE(packageOwned("/home/me/vantrel", database));
    std::filesystem::remove_all(database);
}

// 0 stands for no process id, so a literal "0" and unreadable input look the same to the caller.
// The flag must come first, and 99999999999 is refused because it does not fit a 32-bit int.
TEST(UpdateAfterUpdate, ReadsOnlyAnExactFlagAndAProcessId) {
    using args = std::vector<std::string>;
    EXPECT_EQ(afterUpdatePid(args{"--after-update", "123"}), 123);
    EXPECT_EQ(afterUpdatePid(args{"--after-update", "123", "extra"}), 123);
    for (const args& a : {args{}, args{"--after-update"}, args{"--after-update", ""}, args{"--after-update", "abc"},
                          args{"--after-update", "12x"}, args{"--after-update", " 12"}, args{"--after-update", "0"},
                          args{"--after-update", "-1"}, args{"--after-update", "99999999999"},
                          args{"--After-Update", "12"}, args{"--after-update=12", "12"}, args{"12", "--after-update"}})
        EXPECT_EQ(afterUpdatePid(a), 0) << (a.empty() ? "" : a[0]) << " " << (a.size() > 1 ? a[1] : "");
}

}  // namespace
}  // namespace vantrel::update
