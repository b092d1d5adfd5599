// The persist file's format (read and written), the stored text of a value, and the store's
// life on disk: saves through the temporary sibling, owner-only files, a malformed file kept.

#include "api/persist_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/log_capture.hpp"

namespace korvane::api {
namespace {

namespace fs = std::filesystem;

// The format tests turn text into pairs and back without touching the disk; the others take a
// PersistStore through load, changes and save in a directory of their own. A store works in
// memory: set and remove change nothing on disk until save writes the whole list, while
// remove_keys saves by itself. Values are JSON texts held as strings, so the string dark is stored
// with its quotes. Most disk tests then read the file back, either raw or through a second store.
class PersistDir : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's directories.
        dir_ = fs::temp_directory_path() / ("kv-persist-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that was cut short may have left a directory with this
        // name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file(const std::string& name) const { return dir_ / name; }
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before a store loads it.
    static void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
    // A file that cannot be opened reads as an empty string, so a comparison with "" does not
    // prove that the file exists.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir_;
};

TEST(PersistFormat, AcceptedTexts) {
    struct Case {
        std::string_view text;
        PersistPairs pairs;
    } cases[] = {
        {"[]", {}},
        {" \n[ [ \"a\" , \"1\" ]\r\n,\t[\"b\",\"\"] ] \n", {{"a", "1"}, {"b", ""}}},
        {R"([["a","1"],["a","2"]])", {{"a", "1"}, {"a", "2"}}},
        {R"([["\u00e9\ud83d\ude00\/","\"\\\b\t"]])", {{"\xC3\xA9\xF0\x9F\x98\x80/", "\"\\\b\t"}}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_persist_file(c.text);
        ASSERT_TRUE(std::holds_alternative<PersistPairs>(parsed)) << c.text;
        EXPECT_EQ(std::get<PersistPairs>(parsed), c.pairs) << c.text;
    }
}

TEST(PersistFormat, MalformedTexts) {
    const std::string_view cases[] = {
        "",
        "{}",
        R"([["a","b","c"]])",
        R"([["a"]])",
        R"([["a",1]])",
        R"([["a",null]])",
        R"([["a","b"]] x)",
        R"([["a","b"],])",
        "/* c */ []",
        "\xEF\xBB\xBF[]",
        "[[\"a\",\"\x01\"]]",
        R"([["a","\q"]])",
        R"([["a","\ud800"]])",
        R"([["a","b")",
    };
    // The parser returns either pairs or an error text. One bad entry refuses the whole file, so a
    // good pair before the fault is not returned either.
    for (auto text : cases) EXPECT_TRUE(std::holds_alternative<std::string>(parse_persist_file(text))) << text;
}

TEST(PersistFormat, WrittenFormRoundTrips) {
    PersistPairs pairs{{"k\"\\", "\t\x01\x1f\b\f\n\r/\xC3\xA9"}, {"", ""}};
    std::string text = encode_persist_file(pairs);
    EXPECT_EQ(text, "[[\"k\\\"\\\\\",\"\\t\\u0001\\u001f\\b\\f\\n\\r/\xC3\xA9\"],[\"\",\"\"]]");
    EXPECT_EQ(std::get<PersistPairs>(parse_persist_file(text)), pairs);
    EXPECT_EQ(encode_persist_file({}), "[]");
}

// The value passes through nlohmann::json, so keys come out sorted and the last of two equal keys
// stays. Numbers keep their kind: 1E2 is a float and is written 100.0. 18446744073709551615 is the
// largest unsigned 64-bit integer and stays exact, while one more becomes a double and loses
// digits.
TEST(PersistFormat, StoredTextOfAValue) {
    struct Case {
        std::string_view body;
        std::string_view stored;
    } cases[] = {
        {R"("dark")", R"("dark")"},
        {"null", "null"},
        {R"({"b":1,"a":[true,false]})", R"({"a":[true,false],"b":1})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {"1E2", "100.0"},
        {"0.00001", "0.00001"},
        {"1e21", "1e21"},
        {"1.5e-7", "1.5e-7"},
        {"-12", "-12"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"[ 1 , \"\\u0007/\" ]", "[1,\"\\u0007/\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(compact_json_text(nlohmann::json::parse(c.body)), c.stored) << c.body;
}

TEST_F(PersistDir, SavesSurviveALoadAndAreOwnerOnly) {
    fs::path path = file("sub/persist.json");
    {
        // The directory sub does not exist yet; loading still gives an empty store, and the saves
        // end with the file in place.
        auto store = PersistStore::load(path);
        EXPECT_EQ(store->len(), 0u);
        store->set("theme", "\"dark\"");
        store->set("k", "1");
        store->save();
        EXPECT_TRUE(store->remove("k"));
        EXPECT_FALSE(store->remove("missing"));
        store->save();
    }
    EXPECT_FALSE(fs::exists(file("sub/persist.tmp")));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    test::LogCapture logs;
    // A new store knows only what is on disk, so this shows that the removal of k was saved too.
    auto again = PersistStore::load(path);
    EXPECT_EQ(again->len(), 1u);
    EXPECT_EQ(again->get("theme"), "\"dark\"");
    EXPECT_EQ(logs.count("PersistStore: loaded 1 entries from " + path.string()), 1u);
}

// The later pair wins, and the logged number counts keys after merging, so two pairs in the file
// are reported as 1 entry.
TEST_F(PersistDir, RepeatedKeyCountsOnce) {
    write(file("p.json"), R"([["a","1"],["a","2"]])");
    test::LogCapture logs;
    auto store = PersistStore::load(file("p.json"));
    EXPECT_EQ(store->get("a"), "2");
    EXPECT_EQ(logs.count("loaded 1 entries"), 1u);
}

// The three texts are the wrong shape, bytes that are not UTF-8, and an empty file, which counts
// as malformed and not as an empty store.
TEST_F(PersistDir, MalformedFileIsKeptAsideBeforeTheFirstSave) {
    for (std::string_view bad : {"{\"a\":1}", "\xff\xfe", ""}) {
        // The directory is emptied for each text, since the count of kept copies below must not
        // include those of earlier passes.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write(file("p.json"), bad);
        test::LogCapture logs;
        auto store = PersistStore::load(file("p.json"));
        EXPECT_EQ(store->len(), 0u);
        EXPECT_EQ(logs.count("PersistStore: failed to"), 1u) << bad;
        // Nothing changes on disk until a change is saved.
        EXPECT_EQ(read(file("p.json")), bad);
        store->set("x", "1");
        store->save();
        EXPECT_EQ(read(file("p.json")), R"([["x","1"]])");
        size_t kept = 0;
        for (const auto& e : fs::directory_iterator(dir_)) {
            // The end of the kept file's name is not fixed here, so the copy is found by its
            // prefix.
            if (e.path().filename().string().starts_with("p.json.malformed-")) {
                ++kept;
                EXPECT_EQ(read(e.path()), bad);
            }
        }
        EXPECT_EQ(kept, 1u) << bad;
        EXPECT_EQ(logs.count("kept the unreadable persist file"), 1u);
        // The second save has nothing more to keep.
        store->save();
        EXPECT_EQ(logs.count("kept the unreadable persist file"), 1u);
    }
}

TEST_F(PersistDir, RemoveKeysAlwaysSaves) {
    auto store = PersistStore::load(file("p.json"));
    // Even with nothing to remove the file is written, here for the first time, as an empty list.
    store->remove_keys({});
    EXPECT_EQ(read(file("p.json")), "[]");
    store->set("a", "1");
    store->set("b", "2");
    // The unknown key zz is passed over. This save is also the first to write b, since set alone
    // does not reach the disk.
    store->remove_keys({"a", "zz"});
    EXPECT_EQ(read(file("p.json")), R"([["b","2"]])");
}

// Each thread counts its own key up to 24 and saves after every step. If a save that took its
// snapshot early could write last, the file would end with an older number such as 23.
TEST_F(PersistDir, ConcurrentSavesEndWithTheNewestSnapshot) {
    auto store = PersistStore::load(file("p.json"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                store->set("k" + std::to_string(t), std::to_string(i));
                store->save();
            }
        });
    }
    for (auto& th : threads) th.join();
    auto parsed = parse_persist_file(read(file("p.json")));
    ASSERT_TRUE(std::holds_alternative<PersistPairs>(parsed));
    auto pairs = std::get<PersistPairs>(parsed);
    // The order of the keys depends on which thread ran first, so it is evened out before
    // comparing.
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, (PersistPairs{{"k0", "24"}, {"k1", "24"}, {"k2", "24"}, {"k3", "24"}}));
}

// A work directory another account may write: links it planted at the temporary name or at
// the file's own name are replaced, and what they lead to is left alone.
TEST_F(PersistDir, LinksAtTheTemporaryAndTheFileNameAreReplacedNotFollowed) {
    write(file("victim"), "keep");
    for (const char* planted : {"p.tmp", "p.json.tmp", "p.json"}) {
        SCOPED_TRACE(planted);
        // Removing a symbolic link removes the link and not its target, so victim survives the
        // cleanup between passes.
        for (const char* name : {"p.json", "p.tmp", "p.json.tmp"}) fs::remove(file(name));
        fs::create_symlink(file("victim"), file(planted));
        auto store = PersistStore::load(file("p.json"));
        store->set("token", "\"s3cret\"");
        store->save();
        EXPECT_EQ(read(file("victim")), "keep");
        struct stat st {};
        // lstat looks at the name itself, where stat would follow a link and report the target as
        // a regular file.
        ASSERT_EQ(::lstat(file("p.json").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(PersistStore::load(file("p.json"))->get("token"), "\"s3cret\"");
    }
}

TEST_F(PersistDir, UnwritableDirectoryKeepsChangesInMemory) {
    // A file where the directory should be stops root as well as anyone.
    write(file("blocker"), "");
    auto store = PersistStore::load(file("blocker/p.json"));
    // Capturing starts after the load, so only messages from here on are counted.
    test::LogCapture logs;
    store->set("a", "1");
    // A save that fails logs and returns without throwing, and the store goes on answering from
    // memory.
    store->save();
    EXPECT_EQ(logs.count("PersistStore: failed to write tmp file"), 1u);
    EXPECT_EQ(store->get("a"), "1");
}

}  // namespace
}  // namespace korvane::api
