// The rooms of src/ as docs/architecture.md draws them ("Rooms and layers"), checked against every
// include of the tree: an include that points up a layer, across to a sibling protocol, or from a
// codec to a stream fails here, naming the file. So does a file that breaks what the drawing says
// of its content: a codec that names a stream or a coroutine, and an OS header or a raw socket call
// outside platform/.

#include <algorithm>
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

struct Include {
    std::string from;  // both relative to src/
    std::string to;
};

// The drawing's lines, top first: "- `room` — what it holds".
std::vector<Layer> rooms_drawn(std::istream& doc) {
    std::vector<Layer> layers;
    bool inside = false;
    std::string line;
    static const std::regex item(R"(^- `([^`]+)`)");
    while (std::getline(doc, line)) {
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
    std::string room;
    size_t layer = 0;  // 0 is the top
};

// The longest drawn room that holds the file.
std::optional<Place> place_of(const std::vector<Layer>& layers, const std::string& file) {
    std::optional<Place> best;
    for (size_t i = 0; i < layers.size(); ++i) {
        const auto& l = layers[i];
        std::string room;
        if (l.siblings) {
            std::string head = l.room + "/";
            if (!file.starts_with(head)) continue;
            auto slash = file.find('/', head.size());
            if (slash == std::string::npos) continue;
            room = file.substr(0, slash);
        } else if (file.starts_with(l.room + "/") || file.starts_with(l.room + ".")) {
            room = l.room;
        } else {
            continue;
        }
        if (!best || room.size() > best->room.size()) best = Place{room, i};
    }
    return best;
}

bool is_codec(const std::string& file) {
    if (!file.starts_with("proxy/")) return false;
    if (file.starts_with("proxy/codec/")) return true;
    auto stem = fs::path(file).stem().string();
    return stem.ends_with("_codec");
}

// Every include that breaks the drawing, as "from -> to: why".
std::vector<std::string> violations(const std::vector<Layer>& layers, const std::vector<Include>& includes) {
    std::vector<std::string> out;
    auto codec_layer = place_of(layers, "proxy/codec/");
    for (const auto& inc : includes) {
        auto from = place_of(layers, inc.from);
        auto to = place_of(layers, inc.to);
        if (!from || !to) {
            out.push_back(inc.from + " -> " + inc.to + ": not in any room of the drawing");
            continue;
        }
        if (from->room != to->room) {
            if (to->layer < from->layer)
                out.push_back(inc.from + " -> " + inc.to + ": " + from->room + " includes " + to->room + ", above it");
            else if (to->layer == from->layer)
                out.push_back(inc.from + " -> " + inc.to + ": " + from->room + " includes its sibling " + to->room);
        }
        bool same_folder = fs::path(inc.from).parent_path() == fs::path(inc.to).parent_path();
        if (is_codec(inc.from) && codec_layer && !same_folder && to->layer < codec_layer->layer)
            out.push_back(inc.from + " -> " + inc.to + ": a codec includes " + to->room + ", above proxy/codec");
    }
    return out;
}

// What a file's text breaks of the drawing, as "file: why". Comments and string literals are
// read too: a codec has no reason to speak of streams, and a false alarm there is cheap to mend.
std::vector<std::string> content_violations(const std::string& file, const std::string& text) {
    std::vector<std::string> out;
    static const std::regex impure(R"(\b(AsyncStream|ProxyStream|HintedStream|UdpSession|awaitable|co_await|co_return|co_yield)\b)");
    static const std::regex os_header(
        R"(#\s*include\s*<(sys/[^>]+|netinet/[^>]+|arpa/[^>]+|linux/[^>]+|net/[^>]+|unistd\.h|fcntl\.h|ifaddrs\.h|)"
        R"(poll\.h|netdb\.h|windows\.h|winsock2\.h|ws2tcpip\.h|dlfcn\.h|termios\.h|pwd\.h|grp\.h|spawn\.h)>)");
    static const std::regex raw_call(
        R"((^|[^\w:>.])::(recv|send|recvmsg|sendmsg|recvfrom|sendto|connect|accept4?|bind|listen|getsockopt|)"
        R"(setsockopt|socket|ioctl|read|write|close|poll|fcntl|open|dup2?)\s*\()");
    static const std::regex raw_address(R"(\bsockaddr(_in6?|_storage|_un)?\b)");
    std::smatch m;
    if (is_codec(file) && std::regex_search(text, m, impure))
        out.push_back(file + ": a codec names " + m[1].str());
    if (!file.starts_with("platform/")) {
        if (std::regex_search(text, m, os_header)) out.push_back(file + ": includes the OS header <" + m[1].str() + ">");
        if (std::regex_search(text, m, raw_call)) out.push_back(file + ": calls the system's ::" + m[2].str());
        if (std::regex_search(text, m, raw_address)) out.push_back(file + ": builds a " + m[0].str() + " by hand");
    }
    return out;
}

std::vector<std::string> content_violations_of_tree(const fs::path& src) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        auto found = content_violations(fs::relative(entry.path(), src).generic_string(), text.str());
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

std::vector<Include> includes_of_tree(const fs::path& src) {
    std::vector<Include> out;
    static const std::regex directive(R"(^\s*#\s*include\s*"([^"]+)\")");
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        std::string from = fs::relative(entry.path(), src).generic_string();
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            // Only our own files: third-party headers (lwIP's options) are not in src/.
            if (std::regex_search(line, m, directive) && fs::exists(src / m[1].str()))
                out.push_back({from, m[1].str()});
        }
    }
    return out;
}

std::vector<Layer> layers_of(const std::string& text) {
    std::istringstream doc(text);
    return rooms_drawn(doc);
}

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
    EXPECT_FALSE(place_of(layers, "bootstrap/args.hpp"));
}

TEST(Rooms, EveryWrongArrowIsNamedAndDownArrowsPass) {
    auto layers = layers_of(kDrawing);
    struct Case {
        Include include;
        bool wrong;
    };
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
    auto found = content_violations_of_tree(root / "src");
    std::string all;
    for (const auto& v : found) all += v + "\n";
    EXPECT_TRUE(found.empty()) << all;
}

TEST(Rooms, EveryIncludeOfTheTreePointsDownTheDrawing) {
    fs::path root(KORVANE_SOURCE_DIR);
    std::ifstream doc(root / "docs" / "architecture.md");
    ASSERT_TRUE(doc) << "docs/architecture.md";
    auto layers = rooms_drawn(doc);
    ASSERT_GE(layers.size(), 10u) << "no \"Rooms and layers\" list in docs/architecture.md";
    auto includes = includes_of_tree(root / "src");
    ASSERT_GT(includes.size(), 100u);
    auto found = violations(layers, includes);
    std::string all;
    for (const auto& v : found) all += v + "\n";
    EXPECT_TRUE(found.empty()) << all;
}

}  // namespace
}  // namespace korvane::rooms_test
