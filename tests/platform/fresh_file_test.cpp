// A file put in place from a fresh one: whatever stood at its name (a link, a file of another
// mode, nothing) is replaced without being opened, and a failure leaves no stray file behind.
// Files opened by name again and again (a log, a cache database) and a file rewritten in place:
// whatever another account left at the name (a link, a pipe, a file of its own) is refused with
// the name, never followed, and the file korvane makes is its owner's alone.

#include "platform/fresh_file.hpp"

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/private_file.hpp"
#include "platform/write_synced_file.hpp"

namespace korvane::platform {
namespace fresh_file_test {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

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

    // Both ways in: appending, and preparing a file for a library.
    std::vector<Result<void>> open_both() {
        std::vector<Result<void>> out;
        auto f = open_private_append(path_);
        if (f.ok()) {
            std::fputs("line\n", *f);
            std::fclose(*f);
            out.emplace_back();
        } else {
            out.push_back(std::move(f).error());
        }
        out.push_back(prepare_private_file(path_));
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

TEST_F(FreshFileTest, WhatAnotherAccountLeftAtTheNameIsRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        void (*plant)(const fs::path& dir, const fs::path& at);
        const char* why;
    };
    const Case cases[] = {
        {"a link to another file", [](const fs::path& dir, const fs::path& at) { fs::create_symlink(dir / "victim", at); },
         "is a symbolic link"},
        {"a dangling link", [](const fs::path& dir, const fs::path& at) { fs::create_symlink(dir / "absent", at); },
         "is a symbolic link"},
        {"a hard link to another file", [](const fs::path& dir, const fs::path& at) { fs::create_hard_link(dir / "victim", at); },
         "has other names (hard links)"},
        {"a file of another user", [](const fs::path&, const fs::path& at) {
             std::ofstream(at) << "theirs";
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         },
         "belongs to user 65534"},
        // Nobody reads it: the open must not wait for a reader.
        {"a pipe", [](const fs::path&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }, ""},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path_);
        c.plant(dir_, path_);
        const unsigned planted_mode = mode_of(path_);
        for (auto& r : open_both()) {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().one_line().find(path_.string()), std::string::npos) << r.error().one_line();
            EXPECT_NE(r.error().one_line().find(c.why), std::string::npos) << r.error().one_line();
        }
        EXPECT_EQ(contents(dir_ / "victim"), "keep");
        EXPECT_FALSE(fs::exists(dir_ / "absent"));
        EXPECT_EQ(mode_of(path_), planted_mode);
    }
}

TEST_F(FreshFileTest, TheFileIsCreatedOrNarrowedToItsOwner) {
    struct Case {
        const char* what;
        unsigned before;  // 0: no file
    };
    for (const Case& c : {Case{"no file", 0}, Case{"a file anyone may read", 0644}, Case{"one of its owner", 0600}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path_);
        if (c.before) {
            std::ofstream(path_) << "old\n";
            fs::permissions(path_, fs::perms(c.before));
        }
        for (auto& r : open_both()) ASSERT_TRUE(r.ok()) << r.error().one_line();
        EXPECT_EQ(mode_of(path_), 0600u);
        EXPECT_EQ(contents(path_), c.before ? "old\nline\n" : "line\n");
    }
    // A log may go nowhere.
    auto null = open_private_append("/dev/null");
    ASSERT_TRUE(null.ok()) << null.error().one_line();
    std::fclose(*null);
}

TEST_F(FreshFileTest, AnInPlaceRewriteTouchesOnlyTheFileThatWasRead) {
    std::ofstream(path_) << "nameserver 192.0.2.1\n";
    fs::permissions(path_, fs::perms(0644));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    const FileIdentity read{st.st_dev, st.st_ino};

    // Replaced by a link, or by another file, since it was read: nothing is written. The file
    // read keeps a name, so that no new file can take its inode number.
    fs::create_hard_link(path_, dir_ / "read");
    fs::remove(path_);
    fs::create_symlink(dir_ / "victim", path_);
    auto through_link = rewrite_in_place(path_, "nameserver 127.0.0.1\n", read);
    ASSERT_FALSE(through_link.ok());
    EXPECT_EQ(through_link.error().one_line(), path_.string() + " has become a symbolic link");
    fs::remove(path_);
    std::ofstream(path_) << "other\n";
    auto other = rewrite_in_place(path_, "nameserver 127.0.0.1\n", read);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().one_line(), path_.string() + " is no longer the file that was read");
    EXPECT_EQ(contents(path_), "other\n");
    EXPECT_EQ(contents(dir_ / "victim"), "keep");

    // The file that was read: rewritten whole, its mode kept.
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    fs::permissions(path_, fs::perms(0644));
    ASSERT_TRUE(rewrite_in_place(path_, "x\n", FileIdentity{st.st_dev, st.st_ino}).ok());
    EXPECT_EQ(contents(path_), "x\n");
    EXPECT_EQ(mode_of(path_), 0644u);
    EXPECT_FALSE(rewrite_in_place(dir_ / "absent", "x", read).ok());
    EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

}  // namespace fresh_file_test
}  // namespace korvane::platform
