// The rooms of src/ as docs/architecture.md draws them ("Rooms and layers"), checked against every
// include of the tree: an include that points up a layer, across to a sibling protocol, or from a
// codec to a stream fails here, naming the file. So does a file that breaks what the drawing says
// of its content: a codec that names a stream or a coroutine, and an OS header or a raw socket call
// outside platform/.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::rooms_test {
namespace {

namespace fs = std::filesystem;

// One line of the drawing: a folder or file stem under src/, or "<folder>/*" for a line of
// sibling rooms, one per sub-folder.
struct Layer {
    std::string room;
    bool siblings = false;
};

// One arrow of the include graph. Both ends use forward slashes and no "..", since place_of
// compares them as plain text.
struct Include {
    std::string from;  // both relative to src/
    std::string to;
};

// The drawing's lines, top first: "- `room` — what it holds".
std::vector<Layer> rooms_drawn(std::istream& doc) {
    // The order of the list is the rule itself: a layer's index is its height, so moving a line in
    // the document changes which includes are allowed.
    std::vector<Layer> layers;
    bool inside = false;
    std::string line;
    static const std::regex item(R"(^- `([^`]+)`)");
    while (std::getline(doc, line)) {
        // The section runs from its exact heading to the next "## " heading. A "### " line does
        // not match, as its third character is not a space, so sub-headings do not end the list.
        if (line.starts_with("## ")) {
            if (inside) break;
            inside = line == "## Rooms and layers";
            continue;
        }
        std::smatch m;
        if (!inside || !std::regex_search(line, m, item)) continue;
        std::string room = m[1];
        bool siblings = room.ends_with("/*");
        if (siblings) room.resize(room.size() - 2);
        layers.push_back({room, siblings});
    }
    return layers;
}

struct Place {
    // For a sibling line this is the sub-folder, such as "proxy/protocols/trojan". Two siblings
    // therefore share a layer but differ in room, which is how violations tells them apart.
    std::string room;
    size_t layer = 0;  // 0 is the top
};

// The longest drawn room that holds the file.
std::optional<Place> place_of(const std::vector<Layer>& layers, const std::string& file) {
    // Rooms may lie inside one another, so all lines are tried and the longest match wins.
    // "proxy/target_addr.hpp" matches both `proxy` and `proxy/target_addr` and belongs to the
    // second, wherever the two stand in the drawing.
    std::optional<Place> best;
    for (size_t i = 0; i < layers.size(); ++i) {
        const auto& l = layers[i];
        std::string room;
        if (l.siblings) {
            std::string head = l.room + "/";
            if (!file.starts_with(head)) continue;
            auto slash = file.find('/', head.size());
            // A file lying directly in the siblings' folder belongs to none of them; a broader
            // room may still take it.
            if (slash == std::string::npos) continue;
            room = file.substr(0, slash);
        } else if (file.starts_with(l.room + "/") || file.starts_with(l.room + ".")) {
            // The "/" or "." after the name keeps `utils` from claiming a file such as
            // "utils_extra.cpp". The "." is what lets a stem hold both its header and its source.
            room = l.room;
        } else {
            continue;
        }
        if (!best || room.size() > best->room.size()) best = Place{room, i};
    }
    return best;
}

// A codec is known by its folder or by its name, so "proxy/protocols/trojan/trojan_codec.hpp" is
// held to the codec rules although it lives in a protocol's room.
bool is_codec(const std::string& file) {
    if (!file.starts_with("proxy/")) return false;
    if (file.starts_with("proxy/codec/")) return true;
    auto stem = fs::path(file).stem().string();
    return stem.ends_with("_codec");
}

// Every include that breaks the drawing, as "from -> to: why".
std::vector<std::string> violations(const std::vector<Layer>& layers, const std::vector<Include>& includes) {
    std::vector<std::string> out;
    // The trailing slash lets the bare folder name match as if it were a file inside it.
    auto codec_layer = place_of(layers, "proxy/codec/");
    for (const auto& inc : includes) {
        auto from = place_of(layers, inc.from);
        auto to = place_of(layers, inc.to);
        // Must come first, because the rules below read both places. It also means that a new
        // top-level folder fails until the drawing names it.
        if (!from || !to) {
            out.push_back(inc.from + " -> " + inc.to + ": not in any room of the drawing");
            continue;
        }
        // Includes within one room are free. Between rooms, a smaller index is higher up: in
        // kDrawing `utils` is 5 and `proxy` is 2, so utils including proxy points up and is
        // reported.
        if (from->room != to->room) {
            if (to->layer < from->layer)
                out.push_back(inc.from + " -> " + inc.to + ": " + from->room + " includes " + to->room + ", above it");
            else if (to->layer == from->layer)
                out.push_back(inc.from + " -> " + inc.to + ": " + from->room + " includes its sibling " + to->room);
        }
        // A further rule for codecs that live high in the drawing. In kDrawing a trojan codec is
        // in layer 1 and may by height include `proxy` in layer 2, but proxy/codec is layer 3, and
        // 2 < 3 makes it a violation. Files of the codec's own folder are exempt. One include can
        // break both rules and then gives two entries.
        bool same_folder = fs::path(inc.from).parent_path() == fs::path(inc.to).parent_path();
        if (is_codec(inc.from) && codec_layer && !same_folder && to->layer < codec_layer->layer)
            out.push_back(inc.from + " -> " + inc.to + ": a codec includes " + to->room + ", above proxy/codec");
    }
    return out;
}

// What a file's text breaks of the drawing, as "file: why". Comments and string literals are
// read too: a codec has no reason to speak of streams, and a false alarm there is cheap to mend.
std::vector<std::string> content_violations(const std::string& file, const std::string& text) {
    // Each rule reports its first match alone, so mending one finding can bring up another in the
    // same file.
    std::vector<std::string> out;
    static const std::regex impure(R"(\b(AsyncStream|ProxyStream|HintedStream|UdpSession|awaitable|co_await|co_return|co_yield)\b)");
    // Angle brackets are part of the pattern: <net/...> is a system header, while a quoted
    // "net/..." is a file of this tree and passes.
    static const std::regex os_header(
        R"(#\s*include\s*<(sys/[^>]+|netinet/[^>]+|arpa/[^>]+|linux/[^>]+|net/[^>]+|unistd\.h|fcntl\.h|ifaddrs\.h|)"
        R"(poll\.h|netdb\.h|windows\.h|winsock2\.h|ws2tcpip\.h|dlfcn\.h|termios\.h|pwd\.h|grp\.h|spawn\.h)>)");
    // The character before "::" must not be part of a name, so `Reader::read(` passes and `if
    // (::connect(` is caught. That character is group 1, which is why the report below takes the
    // function's name from group 2.
    static const std::regex raw_call(
        R"((^|[^\w:>.])::(recv|send|recvmsg|sendmsg|recvfrom|sendto|connect|accept4?|bind|listen|getsockopt|)"
        R"(setsockopt|socket|ioctl|read|write|close|poll|fcntl|open|dup2?)\s*\()");
    // The word boundaries keep this to the listed names themselves; a longer identifier that
    // merely contains one does not match.
    static const std::regex raw_address(R"(\bsockaddr(_in6?|_storage|_un)?\b)");
    std::smatch m;
    if (is_codec(file) && std::regex_search(text, m, impure))
        out.push_back(file + ": a codec names " + m[1].str());
    // The platform room is where system headers and calls belong, so these three rules skip it.
    // Each reads m straight after its own search, because the next search overwrites it.
    if (!file.starts_with("platform/")) {
        if (std::regex_search(text, m, os_header)) out.push_back(file + ": includes the OS header <" + m[1].str() + ">");
        if (std::regex_search(text, m, raw_call)) out.push_back(file + ": calls the system's ::" + m[2].str());
        if (std::regex_search(text, m, raw_address)) out.push_back(file + ": builds a " + m[0].str() + " by hand");
    }
    return out;
}

// The text with its comments and literals blanked (line breaks kept), so that only code is read.
std::string code_only(const std::string& text) {
    // The result keeps the length and the line breaks of the input, so an offset found in it is
    // also an offset, and a line number, of the original text.
    std::string out = text;
    // The end is clamped because an escape at the very end of the text can push it past the last
    // character.
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < out.size(); ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    size_t i = 0;
    while (i < text.size()) {
        // Comments, raw strings and plain literals are told apart at their first character, and
        // the scan then jumps past the whole piece. A quote inside a comment, or "//" inside a
        // string, therefore opens nothing.
        if (text.compare(i, 2, "//") == 0) {
            size_t end = std::min(text.find('\n', i), text.size());
            blank(i, end);
            i = end;
        } else if (text.compare(i, 2, "/*") == 0) {
            size_t end = text.find("*/", i + 2);
            end = end == std::string::npos ? text.size() : end + 2;
            blank(i, end);
            i = end;
        } else if (text.compare(i, 2, "R\"") == 0 && (i == 0 || !word_char(text[i - 1]) || text[i - 1] == '8' ||
                                                      text[i - 1] == 'L' || text[i - 1] == 'u' || text[i - 1] == 'U')) {
            size_t open = text.find('(', i);
            if (open == std::string::npos) break;
            // A raw string ends at its own delimiter, not at the first quote: R"x(a)x" is closed
            // by `)x"`. Quotes and backslashes inside it mean nothing.
            std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            size_t end = text.find(close, open);
            end = end == std::string::npos ? text.size() : end + close.size();
            blank(i + 1, end - 1);
            i = end;
        } else if (text[i] == '"' || (text[i] == '\'' && (i == 0 || !word_char(text[i - 1])))) {
            // A quote after a digit or a letter is a digit separator or a literal's prefix.
            char quote = text[i];
            // A backslash skips the character after it, so an escaped quote does not close the
            // literal. A line break stops the scan, which keeps a stray quote from swallowing the
            // lines below.
            size_t k = i + 1;
            while (k < text.size() && text[k] != quote && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
            // The quotes stay and the content goes: '{' becomes a quoted space. The brackets
            // inside can then no longer upset group_end or look like a braced argument.
            blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// The end of the bracketed group that opens at `open`, or npos.
size_t group_end(const std::string& code, size_t open) {
    // `open` must be the index of an opening bracket. The three kinds share one counter: in
    // "(a[0], {b})" the depth goes 1, 2, 1, 2, 1, 0 and the result is 10. Brackets inside literals
    // would spoil the count, so the text has to come from code_only.
    int depth = 0;
    for (size_t k = open; k < code.size(); ++k) {
        char c = code[k];
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
            if (--depth == 0) return k;
        }
    }
    return std::string::npos;
}

// What an awaited call's argument list builds in place, if it builds an aggregate or a lambda.
std::optional<std::string> built_in_place(const std::string& args) {
    // A capture list alone looks like an index, so it counts only when a parameter list, a body,
    // `mutable` or `->` follows. `a[0]` as a whole argument does not match.
    static const std::regex lambda(R"(\[[^\[\]]*\]\s*(\(|\{|mutable\b|->))");
    // Two shapes are covered: a brace after a name or a closing ">", as in `Packet{` or
    // `vector<int>{`, and a bare brace that starts an argument, as in `f(x, {})`.
    static const std::regex braced(R"(((\b[A-Za-z_]\w*|>)\s*\{)|((^|[(,])\s*\{))");
    std::smatch m;
    // Asked first, so that a lambda whose body contains braces is still reported as a lambda.
    if (std::regex_search(args, m, lambda)) return "a lambda";
    if (std::regex_search(args, m, braced)) return "a braced temporary";
    return std::nullopt;
}

// Every `co_await` of a call (a coroutine's, or any function's that gives an awaitable) whose
// arguments build a braced temporary or a lambda in place, as "file:line: why". GCC 12 destroys
// such a temporary twice (docs/architecture.md); a named local built before the call is sound.
std::vector<std::string> awaited_temporaries(const std::string& file, const std::string& text) {
    std::vector<std::string> out;
    const std::string code = code_only(text);
    static const std::regex await_word(R"(\bco_await\b)");
    static const std::regex name(R"(^\s*(::\s*)?[A-Za-z_]\w*(\s*(::|\.|->)\s*[A-Za-z_]\w*)*\s*)");
    // Every co_await starts its own scan, so one nested in the arguments of another is looked at
    // in its turn.
    for (auto it = std::sregex_iterator(code.begin(), code.end(), await_word); it != std::sregex_iterator(); ++it) {
        size_t at = static_cast<size_t>(it->position()) + it->length();
        // The operand: names and member accesses, template arguments, calls and groups, in a chain.
        for (int step = 0; step < 64 && at < code.size(); ++step) {
            std::smatch m;
            // The name pattern is anchored at the start, so a short window is enough and the rest
            // of the file is not copied at each step.
            std::string rest = code.substr(at, 512);
            // The name is optional, since an operand may open with a bracket, as in `co_await (a()
            // || b())`. The whole group is then read as one argument list.
            if (std::regex_search(rest, m, name)) {
                at += m.length();
                if (at < code.size() && code[at] == '<') {
                    size_t close = at;
                    // Looks for the ">" that closes the template arguments. For
                    // `f<std::vector<std::string>>` the depth goes 1, 2, 1, 0. Meeting ";", "{" or
                    // "}" first means that the "<" was not a template bracket, and the scan of
                    // this operand ends.
                    for (int depth = 0; close < code.size() && !std::strchr(";{}", code[close]); ++close) {
                        depth += code[close] == '<' ? 1 : code[close] == '>' ? -1 : 0;
                        if (depth == 0) break;
                    }
                    if (close >= code.size() || code[close] != '>') break;
                    at = close + 1;
                    while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
                }
            }
            while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
            // No call follows, as in `co_await op;`, so there are no arguments to check.
            if (at >= code.size() || code[at] != '(') break;
            size_t close = group_end(code, at);
            if (close == std::string::npos) break;
            if (auto what = built_in_place(code.substr(at + 1, close - at - 1))) {
                // Counts the line breaks before the co_await word, so the report names that line
                // even when the braces stand on a later one.
                auto line = 1 + std::count(code.begin(), code.begin() + it->position(), '\n');
                out.push_back(file + ":" + std::to_string(line) + ": an awaited call's arguments build " + *what +
                              " in place; build it as a named local first");
                // One report is enough for each co_await.
                break;
            }
            at = close + 1;
            while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
            // A call may be followed by a member access or another call. In
            // `a.b(x).c(std::vector<int>{1, 2})` the first round finds nothing in "x", and the
            // next one checks the arguments of c.
            if (code.compare(at, 1, ".") == 0) {
                at += 1;
            } else if (code.compare(at, 2, "->") == 0) {
                at += 2;
            } else if (at >= code.size() || code[at] != '(') {
                break;
            }
        }
    }
    return out;
}

// A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What `check` finds in every source file of the tree, each file named relative to src/.
std::vector<std::string> found_in_tree(
    const fs::path& src, const std::function<std::vector<std::string>(const std::string&, const std::string&)>& check) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c") continue;
        // generic_string gives forward slashes on every platform, which the prefix tests of the
        // checks depend on. The walk has no fixed order, so neither have the findings.
        auto found = check(fs::relative(entry.path(), src).generic_string(), read_file(entry.path()));
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

// The file of src/ a quoted include names, relative to src/, found as the compiler finds it:
// beside the including file first, then under src/. Nothing for a file outside src/ (lwIP's
// options are a third party's header).
std::optional<std::string> included_file(const fs::path& src, const std::string& from, const std::string& spelled) {
    for (const fs::path& base : {src / fs::path(from).parent_path(), src}) {
        // Resolves "." and ".." in the text of the path, so all spellings of a file come out as
        // one. From "proxy/outbound/direct.cpp", "../router/router.hpp" becomes
        // "proxy/router/router.hpp".
        auto under = fs::path(base / spelled).lexically_normal().lexically_relative(src);
        // A first part of ".." means the path left src/; the next base is still tried.
        if (under.empty() || *under.begin() == "..") continue;
        if (fs::exists(src / under)) return under.generic_string();
    }
    return std::nullopt;
}

// The includes of our own files in one file's text.
std::vector<Include> includes_of(const fs::path& src, const std::string& from, const std::string& text) {
    std::vector<Include> out;
    // Only quoted includes are read, and the directive must start its line, so one behind "//" is
    // ignored.
    static const std::regex directive(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, directive)) continue;
        if (auto to = included_file(src, from, m[1].str())) out.push_back({from, *to});
    }
    return out;
}

std::vector<Include> includes_of_tree(const fs::path& src) {
    std::vector<Include> out;
    // Unlike found_in_tree, this walk takes .cpp and .hpp files alone.
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        auto found = includes_of(src, fs::relative(entry.path(), src).generic_string(), read_file(entry.path()));
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

// Lets the tests feed a drawing from a string through the same reader as the real document.
std::vector<Layer> layers_of(const std::string& text) {
    std::istringstream doc(text);
    return rooms_drawn(doc);
}

// Small, but it has the hard cases: `proxy` stands above two rooms inside its own folder, one line
// has siblings, and an item under the next heading must be left out. The layers are numbered 0 to
// 5.
const std::string kDrawing =
    "## Rooms and layers\n"
    "- `main` — entry\n"
    "- `proxy/protocols/*` — one folder each\n"
    "- `proxy` — streams\n"
    "- `proxy/codec` — pure forms\n"
    "- `proxy/target_addr` — a leaf\n"
    "- `utils` — helpers\n"
    "## Next\n"
    "- `ignored` — not a room\n";

TEST(Rooms, TheDrawingIsReadTopFirstWithSiblingLines) {
    auto layers = layers_of(kDrawing);
    // Six and not seven: `ignored` stands under the next heading.
    ASSERT_EQ(layers.size(), 6u);
    EXPECT_EQ(layers[0].room, "main");
    EXPECT_TRUE(layers[1].siblings);
    EXPECT_EQ(layers[1].room, "proxy/protocols");
    auto leaf = place_of(layers, "proxy/target_addr.hpp");
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->room, "proxy/target_addr");
    auto protocol = place_of(layers, "proxy/protocols/trojan/trojan_codec.hpp");
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->room, "proxy/protocols/trojan");
    // No line of the drawing covers bootstrap/, so there is no place, which violations reports as
    // an error of its own.
    EXPECT_FALSE(place_of(layers, "bootstrap/args.hpp"));
}

TEST(Rooms, EveryWrongArrowIsNamedAndDownArrowsPass) {
    auto layers = layers_of(kDrawing);
    struct Case {
        Include include;
        bool wrong;
    };
    // The trojan_codec row is the one that needs the extra codec rule: by height alone its include
    // points down. The socks5 row is the sibling case, and the bootstrap row has a file outside
    // the drawing.
    const Case cases[] = {
        {{"proxy/stream.cpp", "utils/error.hpp"}, false},
        {{"proxy/protocols/trojan/trojan_inbound.cpp", "proxy/stream.hpp"}, false},
        {{"proxy/protocols/trojan/trojan_inbound.cpp", "proxy/protocols/trojan/trojan_codec.hpp"}, false},
        {{"proxy/codec/address_codec.hpp", "proxy/target_addr.hpp"}, false},
        {{"utils/runtime.cpp", "proxy/stream.hpp"}, true},
        {{"proxy/target_addr.hpp", "proxy/codec/address_codec.hpp"}, true},
        {{"proxy/protocols/socks5/socks5_inbound.hpp", "proxy/protocols/http/http_inbound.hpp"}, true},
        {{"proxy/codec/address_codec.cpp", "proxy/stream.hpp"}, true},
        {{"proxy/protocols/trojan/trojan_codec.hpp", "proxy/stream.hpp"}, true},
        {{"bootstrap/args.cpp", "utils/error.hpp"}, true},
    };
    for (const auto& c : cases) {
        auto found = violations(layers, {c.include});
        EXPECT_EQ(!found.empty(), c.wrong) << c.include.from << " -> " << c.include.to;
    }
}

TEST(Rooms, ACodecThatSpeaksOfStreamsAndTheSystemOutsideItsRoomAreNamed) {
    struct Case {
        std::string file;
        std::string text;
        bool wrong;
    };
    // Several rows come in pairs that differ in one thing. The same co_await line is wrong in
    // anytls_frame_codec.cpp and fine in anytls_frame_io.cpp, and the same kind of ::recv call is
    // wrong in proxy/ and fine in platform/.
    const Case cases[] = {
        {"proxy/codec/address_codec.cpp", "Result<TargetAddr> decode(std::span<const uint8_t> in);", false},
        {"proxy/codec/address_codec.cpp", "awaitable<Result<void>> read_addr(AsyncStream& s);", true},
        {"proxy/protocols/anytls/anytls_frame_codec.hpp", "class AnytlsFrameReader { ProxyStream s_; };", true},
        {"proxy/protocols/anytls/anytls_frame_codec.cpp", "    co_await write_all(s, buf);", true},
        {"proxy/protocols/anytls/anytls_frame_io.cpp", "    co_await write_all(s, buf);", false},
        {"proxy/stream.cpp", "#include <sys/socket.h>", true},
        {"proxy/stream.cpp", "ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);", true},
        {"net/socket_helpers.cpp", "if (::connect(s.native_handle(), a, n) != 0) {", true},
        {"net/socket_helpers.cpp", "int e = platform::connect_result(s.native_handle());", false},
        {"proxy/router/geoip_db.cpp", "auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);", true},
        {"proxy/router/geoip_db.cpp", "co_await socket.async_connect(ep); reader.read(buf);", false},
        {"proxy/relay.cpp", "auto n = Reader::read(buf); auto m = s->send(buf);", false},
        {"platform/linux/net.cpp", "#include <sys/socket.h>\nssize_t n = ::recv(fd, buf, len, 0);", false},
    };
    for (const auto& c : cases) {
        auto found = content_violations(c.file, c.text);
        EXPECT_EQ(!found.empty(), c.wrong) << c.file << ": " << c.text;
    }
}

TEST(Rooms, NoCodecSpeaksOfStreamsAndTheSystemStaysInItsRoom) {
    fs::path root(KORVANE_SOURCE_DIR);
    auto found = found_in_tree(root / "src", content_violations);
    std::string all;
    // All findings are joined into one message, so a single run shows every file to mend.
    for (const auto& v : found) all += v + "\n";
    EXPECT_TRUE(found.empty()) << all;
}

TEST(Rooms, EveryIncludeOfTheTreePointsDownTheDrawing) {
    fs::path root(KORVANE_SOURCE_DIR);
    std::ifstream doc(root / "docs" / "architecture.md");
    ASSERT_TRUE(doc) << "docs/architecture.md";
    auto layers = rooms_drawn(doc);
    // A renamed heading would give an empty drawing and make every include fail; this stops
    // earlier with a clear reason.
    ASSERT_GE(layers.size(), 10u) << "no \"Rooms and layers\" list in docs/architecture.md";
    auto includes = includes_of_tree(root / "src");
    // With no includes found there would be no violations either, and the test would pass without
    // checking anything.
    ASSERT_GT(includes.size(), 100u);
    auto found = violations(layers, includes);
    std::string all;
    for (const auto& v : found) all += v + "\n";
    EXPECT_TRUE(found.empty()) << all;
}

TEST(Rooms, AnIncludeIsFoundBesideItsFileAsTheCompilerFindsItAndEitherSpellingIsChecked) {
    // The real tree is used because included_file asks the disk whether a file exists, so moving
    // one of the files named below breaks this test.
    fs::path src = fs::path(KORVANE_SOURCE_DIR) / "src";
    struct Case {
        std::string spelled;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"proxy/router/router.hpp", "proxy/router/router.hpp"},
        {"../router/router.hpp", "proxy/router/router.hpp"},
        {"./../../proxy/router/router.hpp", "proxy/router/router.hpp"},
        {"direct.hpp", "proxy/outbound/direct.hpp"},
        {"../outbound/direct.hpp", "proxy/outbound/direct.hpp"},
        {"router.hpp", std::nullopt},
        {"../../../CMakeLists.txt", std::nullopt},
        {"lwip/tcp.h", std::nullopt},
    };
    for (const auto& c : cases) {
        // All rows are resolved as if written in proxy/outbound/direct.cpp. "direct.hpp" is found
        // beside it, while "router.hpp" is neither there nor directly under src/ and gives
        // nothing.
        auto got = includes_of(src, "proxy/outbound/direct.cpp", "#include \"" + c.spelled + "\"\n");
        if (!c.found) {
            EXPECT_TRUE(got.empty()) << c.spelled;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.spelled;
        EXPECT_EQ(got[0].to, *c.found) << c.spelled;
    }
    // The outbound room sits below the router's: an include of it fails, however it is spelled.
    std::ifstream doc(fs::path(KORVANE_SOURCE_DIR) / "docs" / "architecture.md");
    auto layers = rooms_drawn(doc);
    for (const char* spelled : {"../router/router.hpp", "proxy/router/router.hpp"}) {
        auto found = violations(layers, includes_of(src, "proxy/outbound/direct.cpp",
                                                    std::string("#include \"") + spelled + "\"\n"));
        // Exactly one finding, as direct.cpp is no codec and the codec rule cannot add a second.
        EXPECT_EQ(found.size(), 1u) << spelled;
    }
}

TEST(Rooms, AnAwaitedCallThatBuildsAnAggregateOrALambdaInItsArgumentsIsNamed) {
    struct Case {
        std::string text;
        bool wrong;
    };
    // The passing rows mark the limits: a brace after the awaited statement has ended, a temporary
    // built with round brackets, an index such as a[0], and braces inside comments or literals are
    // not findings.
    const Case cases[] = {
        {"auto d = co_await router.select_outbound(RouteContext{tag, NetworkType::Tcp, target});", true},
        {"co_return co_await serve_listener(settings, \"in\", [this](AcceptedConnection c) { take(c); });", true},
        {"if (!co_await q.send(Packet{make_payload(b), {}})) co_return false;", true},
        {"KV_CO_TRY(co_await write_in_turn({}));", true},
        {"co_await send_http_request(url, method, outbound, {}, dns_tag);", true},
        {"auto [ec] = co_await ch.async_send(error_code{}, std::move(p), asio::as_tuple(asio::use_awaitable));", true},
        {"bool handed = co_await waiters_.wait(lock, [this] { held_ = false; });", true},
        {"co_await take(o, [t = Tracked()](int x) { return x + 1; });", true},
        {"co_await a.b(x).c(std::vector<int>{1, 2});", true},
        {"co_await self->queue_ -> push(std::span<const uint8_t>{p, n});", true},
        {"co_await f<std::vector<std::string>>(Options{});", true},
        {"co_await (first(Packet{}) && second());", true},
        {"auto r = co_await take(\n    Options{\"n\", 2},\n    f);", true},
        {"co_await q.send(make_packet(b));", false},
        {"Packet p{make_payload(b), {}};\nco_await q.send(std::move(p));", false},
        {"co_await f(x);\ng(Packet{}, [] {});", false},
        {"co_await f(std::string(40, 'x'), Held(x), a[0]);", false},
        {"co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);", false},
        {"auto r = co_await op;\nif (r) { y(); }", false},
        {"co_await (a() || b());", false},
        {"// co_await q.send(Packet{});\n/* co_await f([] {}); */", false},
        {"log(\"co_await q.send(Packet{})\"); co_await f('{', \"[x] {\", 1'000);", false},
        {"co_await f(R\"(Packet{} [] {})\");", false},
    };
    for (const auto& c : cases) {
        auto found = awaited_temporaries("proxy/x.cpp", c.text);
        EXPECT_EQ(!found.empty(), c.wrong) << c.text;
    }
    // The co_await is on the third line and the braces are on the fourth; the report must say 3.
    auto found = awaited_temporaries("proxy/x.cpp", "int a;\n\nauto r = co_await take(\n    Options{});\n");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0],
              "proxy/x.cpp:3: an awaited call's arguments build a braced temporary in place; build it as a named "
              "local first");
}

TEST(Rooms, NoAwaitedCallOfTheTreeBuildsATemporaryInItsArguments) {
    // Runs the same check over the real sources, with the path relative to src/ in each finding.
    auto found = found_in_tree(fs::path(KORVANE_SOURCE_DIR) / "src", awaited_temporaries);
    std::string all;
    for (const auto& v : found) all += v + "\n";
    EXPECT_TRUE(found.empty()) << all;
}

}  // namespace
}  // namespace korvane::rooms_test
