// A file put in place from a fresh one: whatever stood at its name (a link, a file of another
// mode, nothing) is replaced without being opened, and a failure leaves no stray file behind.

#include "platform/fresh_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvane::platform {
namespace fresh_file_test {

namespace fs = std::filesystem;

std::string contents(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class FreshFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv-fresh-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "secret";
        std::ofstream(dir_ / "victim") << "keep";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_, path_;
};

TEST_F(FreshFileTest, ReplacesWhatStoodThereWithoutOpeningIt) {
    struct Case {
        const char* what;
        void (*plant)(const fs::path& dir, const fs::path& at);
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"a link to another file", [](const fs::path& dir, const fs::path& at) { fs::create_symlink(dir / "victim", at); }},
        {"a dangling link", [](const fs::path& dir, const fs::path& at) { fs::create_symlink(dir / "absent", at); }},
        {"a file anyone may read", [](const fs::path&, const fs::path& at) {
             std::ofstream(at) << "old";
             fs::permissions(at, fs::perms(0644));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant(dir_, path_);
        ASSERT_TRUE(replace_with_fresh_file(path_, "s3cret\n").ok());
        struct stat st {};
        ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(contents(path_), "s3cret\n");
        EXPECT_EQ(contents(dir_ / "victim"), "keep");
        EXPECT_FALSE(fs::exists(dir_ / "absent"));
        EXPECT_EQ(names(), (std::vector<std::string>{"secret", "victim"}));
        fs::remove(path_);
    }
}

TEST_F(FreshFileTest, AFailedReplaceLeavesNoFileOfItsOwn) {
    fs::create_directories(path_ / "inside");
    auto r = replace_with_fresh_file(path_, "s3cret\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(names(), (std::vector<std::string>{"secret", "victim"}));
    EXPECT_FALSE(replace_with_fresh_file(dir_ / "missing" / "secret", "x").ok());
}

}  // namespace fresh_file_test
}  // namespace korvane::platform
