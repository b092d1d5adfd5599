/*
 * Serves GET requests from the web directory. serve_static_file maps the target to a file, sending
 * a path without an extension to index.html when nothing matches. It then resolves links, checks
 * that the result lies under the root, and reads it off the calling thread when a Runtime exists.
 * The order matters: the check means something only on resolved paths, and the read must use that
 * same resolved path. The content type and caching follow from the name chosen before resolving.
 */
#include "api/management.hpp"
#include "platform/read_whole_file.hpp"
#include "utils/runtime.hpp"

namespace korvane::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Compared exactly and in lower case, so "app.JS" finds no entry and is served as
// application/octet-stream.
constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {
    {"js", "application/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"wasm", "application/wasm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
};

// The text after the last "." of the last component; none for "name", ".env" and "..".
std::optional<std::string> extension_of(std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "..") return std::nullopt;
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // "a/b.tar.gz" gives "gz". A name ending in a dot gives an empty string and not nullopt, which
    // serve_static_file tests for.
    return std::string(last.substr(dot + 1));
}

// The counterpart of extension_of, with the same special cases: "js/app.1a2b3c4d.js" gives
// "app.1a2b3c4d", and ".env" stays whole.
std::string stem_of(std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "..") return std::string(last);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(last);
    return std::string(last.substr(0, dot));
}

// Compares whole components, so "/web2/x" is not inside "/web" as a plain text prefix would have
// it. Both paths must be canonical, since ".." would be compared as an ordinary name. A path
// counts as inside itself.
bool inside(const fs::path& dir, const fs::path& file) {
    auto d = dir.begin(), f = file.begin();
    for (; d != dir.end(); ++d, ++f) {
        if (f == file.end() || *d != *f) return false;
    }
    return true;
}

// Its metadata can be read (a link that leads nowhere cannot).
bool metadata_readable(const fs::path& p) {
    // With an error_code a failed look gives false and does not throw out of the coroutine.
    std::error_code ec;
    return fs::exists(p, ec);
}

asio::awaitable<std::variant<std::string, platform::FileFailure>> read_file(fs::path path) {
    if (!Runtime::exists()) co_return platform::read_whole_file(path);
    // A local, not a temporary of the co_await expression (GCC 12 would destroy it twice).
    auto work = [path] { return platform::read_whole_file(path); };
    auto read = co_await run_blocking(std::move(work));
    co_return read;
}

HttpResponse file_answer(std::string body, std::string_view content_type, std::optional<std::string_view> cache) {
    HttpResponse res(http::status::ok, 11);
    res.set(http::field::content_type, content_type);
    if (cache) res.set(http::field::cache_control, *cache);
    res.body() = std::move(body);
    return res;
}

}  // namespace

std::string_view content_type_for(const fs::path& file) {
    auto ext = extension_of(file.string());
    if (ext) {
        for (const auto& [e, type] : kContentTypes) {
            if (e == *ext) return type;
        }
    }
    return "application/octet-stream";
}

bool is_immutable_asset(const fs::path& file) {
    std::string stem = stem_of(file.string());
    // Two extensions are needed: "app.1a2b3c4d.js" leaves "1a2b3c4d", eight hex digits, and counts
    // as immutable; "jquery.min.js" leaves "min" and does not. A match lets clients keep the file
    // for a year without asking, so its contents must not change under the same name.
    auto dot = stem.rfind('.');
    if (dot == std::string::npos) return false;
    std::string_view hash = std::string_view(stem).substr(dot + 1);
    if (hash.size() < 8) return false;
    return std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isxdigit(c); });
}

asio::awaitable<HttpResponse> serve_static_file(const fs::path& web_dir, const HttpRequest& req) {
    if (req.msg.method() != http::verb::get) co_return status_response(http::status::method_not_allowed);
    std::string_view target = req.msg.target();
    std::string_view path = target.substr(0, target.find('?'));
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // The leading slashes had to go: joining an absolute path to web_dir with "/" would replace
    // web_dir altogether.
    std::string relative(path);
    auto ext = extension_of(relative);

    fs::path chosen;
    if (relative.empty()) {
        chosen = web_dir / "index.html";
    } else if (ext && !ext->empty()) {
        // A path with an extension names a definite file, so a missing one is a 404 and does not
        // turn into the index page.
        chosen = web_dir / relative;
        if (!metadata_readable(chosen)) co_return status_response(http::status::not_found);
    } else {
        fs::path candidate = web_dir / relative;
        std::error_code ec;
        // For "docs" the order is the file "docs", then "docs.html", then index.html, so a page
        // address known only to the web client still loads the application. A directory is not a
        // regular file and falls through to the later choices.
        if (fs::is_regular_file(candidate, ec)) {
            chosen = candidate;
        } else if (fs::path html = web_dir / (relative + ".html"); metadata_readable(html)) {
            chosen = html;
        } else {
            chosen = web_dir / "index.html";
        }
    }

    std::error_code ec;
    // The root is resolved too: if web_dir is itself reached through a link, the resolved file
    // would otherwise never match it.
    fs::path root = fs::canonical(web_dir, ec);
    if (ec) co_return status_response(http::status::internal_server_error);
    fs::path resolved = fs::canonical(chosen, ec);
    if (ec) co_return status_response(http::status::forbidden);
    if (!inside(root, resolved)) co_return status_response(http::status::forbidden);

    // The file read is the one that was checked: its resolved path, with no link left in it
    // for anyone to swap in between.
    auto read = co_await read_file(resolved);
    if (auto* body = std::get_if<std::string>(&read)) {
        std::string_view cache = is_immutable_asset(chosen) ? "public, max-age=31536000, immutable" : "no-cache";
        co_return file_answer(std::move(*body), content_type_for(chosen), cache);
    }
    // Reached when the checked file could not be read. Only a path with an extension, even an
    // empty one, gets the index page in its place, and without a Cache-Control header.
    if (ext) {
        fs::path index = fs::canonical(web_dir / "index.html", ec);
        // index.html may itself be a link, so it has to pass the same check before it is read.
        if (!ec && inside(root, index)) {
            auto fallback = co_await read_file(index);
            if (auto* body = std::get_if<std::string>(&fallback))
                co_return file_answer(std::move(*body), "text/html; charset=utf-8", std::nullopt);
        }
    }
    co_return status_response(http::status::not_found);
}

}  // namespace korvane::api
