// The web application's files: which file a path names, its content type and cache rule, the
// client-side route fallback, and no answer from outside the web directory.

#include <gtest/gtest.h>

#include <fstream>

#include "support/async.hpp"
#include "api/management.hpp"

namespace korvane::api {
namespace {

namespace fs = std::filesystem;

TEST(StaticFiles, ContentTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/main.js", "application/javascript; charset=utf-8"},
        {"x.css", "text/css; charset=utf-8"},
        {"index.html", "text/html; charset=utf-8"},
        {"m.json", "application/json; charset=utf-8"},
        {"m.js.map", "application/json; charset=utf-8"},
        {"f.wasm", "application/wasm"},
        {"f.woff2", "font/woff2"},
        {"file.HTML", "application/octet-stream"},
        {"page.htm", "application/octet-stream"},
        {".env", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"dir.d/noext", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// Immutable means a dot-separated part right before the extension with at least eight hex digits,
// in either case. In the cases 3f2a1b9c has eight and passes, 1234567 has seven and fails, and
// abcdefgh has eight characters but g and h are not hex. The hash must follow a name and a dot, so
// index-BX3kz1xA.js and a name that is nothing but hash fail too.
TEST(StaticFiles, ContentHashedAssets) {
    const std::pair<const char*, bool> cases[] = {
        {"/assets/main.3f2a1b9c.js", true},  {"/assets/index-BX3kz1xA.js", false}, {"/chunk.1234567.js", false},
        {"/app.DEADBEEF12.css", true},       {"/vendor.abcdefgh.js", false},       {"/a.b.3f2a1b9c.js", true},
        {"/3f2a1b9c3f2a1b9c.js", false},
    };
    for (const auto& [path, immutable] : cases) EXPECT_EQ(is_immutable_asset(path), immutable) << path;
}

// A web directory with tempting neighbours: a secret file above it, a sibling directory and two
// symbolic links that lead out. The tree is built anew for each test, so a test may delete parts
// of it.
class WebDir : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep parallel runs out of each other's tree.
        base_ = fs::temp_directory_path() / ("kv-web-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier run that was cut short may have left the same path behind, and create_symlink
        // fails on an existing name.
        fs::remove_all(base_);
        web_ = base_ / "web";
        fs::create_directories(web_ / "assets");
        fs::create_directories(web_ / "release.2");
        // The sibling's path starts with the text of the web directory's path, so a check by plain
        // string prefix would let web2 through.
        fs::create_directories(base_ / "web2");
        put(web_ / "index.html", "INDEX");
        put(web_ / "settings.html", "SETTINGS");
        put(web_ / "assets/main.3f2a1b9c.js", "JS");
        // The percent sign is part of the name on disk. The file is found only when the target is
        // used undecoded.
        put(web_ / "my%20file.txt", "LITERAL");
        put(base_ / "secret.txt", "SECRET");
        put(base_ / "web2/x.txt", "SIBLING");
        // Both links lie inside the web directory by name and outside it once resolved, so
        // checking the path text alone would not catch them.
        fs::create_symlink(base_ / "secret.txt", web_ / "leak.txt");
        fs::create_symlink(base_, web_ / "up");
    }
    void TearDown() override { fs::remove_all(base_); }
    static void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

    // Runs the coroutine to its end and hands back the response. The request is a local captured
    // by reference, which holds because the call returns only with the finished result.
    HttpResponse get(std::string target, http::verb method = http::verb::get) {
        HttpRequest req;
        req.msg.method(method);
        req.msg.target(target);
        return test::run_async([&](auto) { return serve_static_file(web_, req); });
    }

    fs::path base_, web_;
};

TEST_F(WebDir, ChoosesTheFile) {
    struct Case {
        const char* target;
        unsigned status;
        const char* body;
        const char* type;
        const char* cache;
    } cases[] = {
        {"/", 200, "INDEX", "text/html; charset=utf-8", "no-cache"},
        {"//?q=1", 200, "INDEX", "text/html; charset=utf-8", "no-cache"},
        {"/assets/main.3f2a1b9c.js", 200, "JS", "application/javascript; charset=utf-8",
         "public, max-age=31536000, immutable"},
        {"/settings", 200, "SETTINGS", "text/html; charset=utf-8", "no-cache"},
        {"/api/nothing-here", 200, "INDEX", "text/html; charset=utf-8", "no-cache"},
        {"/deep/client/route", 200, "INDEX", "text/html; charset=utf-8", "no-cache"},
        {"/missing.png", 404, "", nullptr, nullptr},
        {"/my%20file.txt", 200, "LITERAL", "text/plain; charset=utf-8", "no-cache"},
        // A directory with a dot cannot be read: index.html without a cache rule.
        {"/release.2", 200, "INDEX", "text/html; charset=utf-8", nullptr},
        {"/../secret.txt", 403, "", nullptr, nullptr},
        {"/assets/../../secret.txt", 403, "", nullptr, nullptr},
        {"/../web2/x.txt", 403, "", nullptr, nullptr},
        {"/..%2Fsecret.txt", 404, "", nullptr, nullptr},
        {"/%2e%2e/secret.txt", 404, "", nullptr, nullptr},
        {"/leak.txt", 403, "", nullptr, nullptr},
        {"/up/secret.txt", 403, "", nullptr, nullptr},
        {"/up/web2", 200, "INDEX", "text/html; charset=utf-8", "no-cache"},
    };
    for (const auto& c : cases) {
        auto res = get(c.target);
        EXPECT_EQ(res.result_int(), c.status) << c.target;
        EXPECT_EQ(res.body(), c.body) << c.target;
        auto header = [&](http::field f) {
            auto it = res.find(f);
            return it == res.end() ? std::optional<std::string>() : std::string(it->value());
        };
        // A null in the table demands that the header is absent, which differs from a header with
        // an empty value.
        auto expected = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
        EXPECT_EQ(header(http::field::content_type), expected(c.type)) << c.target;
        EXPECT_EQ(header(http::field::cache_control), expected(c.cache)) << c.target;
    }
}

// HEAD is refused like POST. The removals go from small to large: without index.html both the root
// and a client route answer 403, and without the whole directory the root answers 500.
TEST_F(WebDir, OnlyGetAndAMissingIndex) {
    EXPECT_EQ(get("/index.html", http::verb::post).result_int(), 405u);
    EXPECT_EQ(get("/index.html", http::verb::head).result_int(), 405u);
    fs::remove(web_ / "index.html");
    EXPECT_EQ(get("/").result_int(), 403u);
    EXPECT_EQ(get("/some/route").result_int(), 403u);
    fs::remove_all(web_);
    EXPECT_EQ(get("/").result_int(), 500u);
}

}  // namespace
}  // namespace korvane::api
