/*
 * Reads JSON5 text into an nlohmann::json tree by recursive descent. parse() first checks the
 * UTF-8, then a Parser walks the bytes with a single cursor, each reader starting on the first
 * character of its token and leaving the cursor just past the last. Numbers are scanned first and
 * converted afterwards from the token's text. Failures leave the recursion as exceptions that
 * parse() catches: a syntax error becomes a message with position and excerpt, a number error a
 * bare message. Repeated keys are no error; they are reported through an optional list.
 */
#include "config/json5.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/utf8.hpp"

namespace korvane::config::json5 {

namespace {

using nlohmann::json;

// Thrown inside the parser only; parse() turns both into an Error.
struct SyntaxError {
    // A byte offset into the parsed text; describe() turns it into line and column.
    size_t offset;
    std::string problem;
};
struct NumberError {
    // Points at a string literal, so nothing owns or frees it. No position is kept, so these
    // messages name no line.
    const char* message;
};

bool is_space(char32_t cp) {
    // The line terminators are in this set too, which lets skip_space run across lines and step
    // over the newline that ends a "//" comment.
    switch (cp) {
        case '\t': case '\n': case 0x0B: case 0x0C: case '\r': case ' ':
        case 0xA0: case 0xFEFF: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_line_terminator(char32_t cp) { return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029; }

// Identifiers take ASCII letters, '$', '_' and any non-ASCII character that is not white space.
bool is_id_start(char32_t cp) {
    // Leaving out white space is what ends an unquoted key at a no-break space (0xA0) instead of
    // taking it into the key.
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_' ||
           (cp >= 0x80 && !is_space(cp));
}
bool is_id_part(char32_t cp) { return is_id_start(cp) || (cp >= '0' && cp <= '9'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether an out-of-range decimal text is too large (rather than too small) for a double.
bool overflows(std::string_view t) {
    // from_chars reports too large and too small with the same error code, so the text has to
    // decide. "1e400" has magnitude 0 and exponent 400, sum 400, hence too large; "0.001e-400" has
    // -3 and -400, hence too small.
    const size_t e = t.find_first_of("eE");
    const std::string_view mantissa = t.substr(0, e);
    // Without a dot the point counts as standing after the last digit; find gives npos there,
    // which min cuts to the length.
    const size_t dot = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    // A mantissa of zeros is zero whatever its exponent, so "0e999" does not overflow.
    if (first == std::string_view::npos) return false;
    // Decimal exponent of the first significant digit, before the written exponent.
    const long long magnitude =
        first < dot ? static_cast<long long>(dot - first) - 1 : -static_cast<long long>(first - dot);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        size_t i = e + 1;
        const bool negative = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        // The cap keeps a very long exponent from overflowing the accumulator, while staying large
        // enough to outweigh the magnitude of any realistic mantissa.
        for (; i < t.size(); ++i) exponent = std::min(exponent * 10 + (t[i] - '0'), 1'000'000'000LL);
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

// The value of a number token, by the text's form: hexadecimal when "0x" comes first, after any
// sign, an integer when it has no '.', 'e', 'E', "Infinity" or "NaN", else a double.
json number_value(std::string_view text) {
    const bool signed_text = text.starts_with('+') || text.starts_with('-');
    const std::string_view body = signed_text ? text.substr(1) : text;
    if (body.starts_with("0x") || body.starts_with("0X")) {
        // A hexadecimal number takes no sign, and its hex digits may hold an 'e'.
        uint64_t v = 0;
        const auto digits = body.substr(2);
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
        // Hexadecimal stops at 32 bits: 0xFFFFFFFF gives 4294967295, 0x100000000 is an error.
        if (signed_text || r.ec != std::errc{} || r.ptr != digits.data() + digits.size() || v > UINT32_MAX)
            throw NumberError{"error parsing hex"};
        // The cast stores hexadecimal as a signed integer, the same json number kind that decimal
        // integers get below.
        return static_cast<int64_t>(v);
    }
    const bool special = text.find("Infinity") != std::string_view::npos || text.find("NaN") != std::string_view::npos;
    // Infinity and NaN, with or without a sign, become null, so no non-finite double enters the
    // tree.
    if (special) return nullptr;
    std::string_view t = text;
    // from_chars accepts a leading '-' but not a '+'.
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.find_first_of(".eE") == std::string_view::npos) {
        int64_t v = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        // An integer outside int64_t is an error rather than a rounded double: 9223372036854775807
        // passes, 9223372036854775808 does not.
        if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) throw NumberError{"error parsing integer"};
        return v;
    }
    double d = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ptr != t.data() + t.size() || r.ec == std::errc::invalid_argument) throw NumberError{"error parsing number"};
    if (r.ec == std::errc::result_out_of_range) {
        if (overflows(t)) throw NumberError{"error parsing number: too large"};
        // A value too small for a double becomes zero and keeps its sign, so "-1e-400" reads as
        // -0.0.
        d = t.starts_with('-') ? -0.0 : 0.0;
    }
    return d;
}

// Line and column (in code points, from 1) of `offset` in `text`.
std::pair<size_t, size_t> line_column(std::string_view text, size_t offset) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size();) {
        char32_t cp = 0;
        // At least one byte is taken per round, so the loop advances even when no sequence is
        // recognised.
        const size_t len = std::max<size_t>(utf8_sequence(text, i, cp), 1);
        const bool crlf = cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        if (is_line_terminator(cp) && !crlf) {
            ++line;
            column = 1;
        } else if (!crlf) {
            ++column;
        }
        i += len;
    }
    return {line, column};
}

// Good for one document: the cursor starts at 0 and is not reset. The text is held as a view and
// the list as a plain pointer, so both must outlive the parser. A null list turns the tracking of
// repeated keys off.
class Parser {
public:
    Parser(std::string_view text, std::vector<DuplicateKey>* duplicates) : s_(text), duplicates_(duplicates) {}

    json document() {
        skip_space();
        json v = value(0, "a value");
        skip_space();
        // Only white space and comments may follow the top value.
        if (!at_end()) fail("expected end of input");
        return v;
    }

private:
    std::string_view s_;
    size_t p_ = 0;
    std::vector<DuplicateKey>* duplicates_;
    // The key path down to the value being read: a key, or an index (key null).
    std::vector<std::pair<const std::string*, size_t>> path_;

    // Keys are joined by dots and indexes put in brackets, as in "rules[2].port"; the top level,
    // with an empty path, is ".".
    std::string path_text() const {
        std::string out;
        for (const auto& [key, index] : path_) {
            if (!key) {
                out += fmt::format("[{}]", index);
                continue;
            }
            if (!out.empty()) out += '.';
            out += *key;
        }
        return out.empty() ? "." : out;
    }

    // Must run before the repeated key is pushed on path_, so that the path names the object
    // holding the key. duplicates_ must not be null here.
    void note_duplicate(const std::string& key, size_t first, size_t later) {
        auto [fl, fc] = line_column(s_, first);
        auto [ll, lc] = line_column(s_, later);
        duplicates_->push_back(DuplicateKey{path_text(), key, fl, fc, ll, lc});
    }

    // The error is placed at the current cursor, so a caller that wants another position moves p_
    // first.
    [[noreturn]] void fail(std::string problem) const { throw SyntaxError{p_, std::move(problem)}; }

    bool at_end() const { return p_ >= s_.size(); }
    bool next_is(char c) const { return !at_end() && s_[p_] == c; }
    bool next_is_digit() const { return !at_end() && is_digit(s_[p_]); }
    // Moves the cursor only on a match. What follows the word is not examined here: in "truex" the
    // 'x' is rejected by the next step, which expects a comma, a closing character or the end.
    bool word(std::string_view w) {
        if (!s_.substr(p_).starts_with(w)) return false;
        p_ += w.size();
        return true;
    }
    char32_t peek_cp(size_t& len) const {
        char32_t cp = 0;
        len = utf8_sequence(s_, p_, cp);
        if (len == 0) fail("expected UTF-8 text");
        return cp;
    }

    void skip_space() {
        while (!at_end()) {
            if (s_[p_] == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '/') {
                p_ += 2;
                size_t len;
                while (!at_end() && !is_line_terminator(peek_cp(len))) p_ += len;
                continue;
            }
            if (s_[p_] == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '*') {
                const size_t end = s_.find("*/", p_ + 2);
                if (end == std::string_view::npos) {
                    // Moves to the end so that the error points where the closing mark was
                    // expected, not at the comment's start.
                    p_ = s_.size();
                    fail("expected \"*/\" closing the comment");
                }
                p_ = end + 2;
                continue;
            }
            size_t len;
            if (!is_space(peek_cp(len))) return;
            p_ += len;
        }
    }

    // depth is the number of containers already open around the value; expected is the wording for
    // the error when nothing here fits. A word that matches only in part, such as "tru", breaks
    // out of the switch to that same error.
    json value(int depth, const char* expected) {
        if (!at_end()) {
            switch (s_[p_]) {
                case '{': return object(depth + 1);
                case '[': return array(depth + 1);
                case '"': case '\'': return string();
                case 't': if (word("true")) return true; break;
                case 'f': if (word("false")) return false; break;
                case 'n': if (word("null")) return nullptr; break;
                // Tested without consuming, because number() must see the token from its first
                // character.
                case 'I': if (s_.substr(p_).starts_with("Infinity")) return number(); break;
                case 'N': if (s_.substr(p_).starts_with("NaN")) return number(); break;
                case '+': case '-': case '.': return number();
                default: if (next_is_digit()) return number(); break;
            }
        }
        fail(fmt::format("expected {}", expected));
    }

    void enter(int depth) const {
        // The outermost container has depth 1, so exactly kMaxDepth nested levels are accepted.
        // The limit bounds the recursion, and with it the stack a deeply nested input can use.
        if (depth > kMaxDepth) fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    }

    // After an item of a container: a comma (a trailing one is allowed), or the closing
    // character, which the container's loop consumes.
    void item_end(char close) {
        // For "[1,]" the comma is consumed and the array loop then sees ']'. "[,]" still fails,
        // since a value is read before any comma is accepted.
        skip_space();
        if (next_is(',')) {
            ++p_;
            skip_space();
        } else if (!next_is(close)) {
            fail(fmt::format("expected ',' or '{}'", close));
        }
    }

    json object(int depth) {
        enter(depth);
        ++p_;
        json out = json::object();
        auto& members = out.get_ref<json::object_t&>();
        std::map<std::string, size_t> written;  // key to the offset of its last occurrence
        skip_space();
        // At the end of input this stays true, and key_text then fails, so an unclosed object
        // cannot loop forever.
        while (!next_is('}')) {
            const size_t at = p_;
            std::string key = key_text();
            skip_space();
            if (!next_is(':')) fail("expected ':'");
            ++p_;
            skip_space();
            if (duplicates_) {
                auto [it, fresh] = written.try_emplace(key, at);
                if (!fresh) {
                    note_duplicate(key, it->second, at);
                    // Each repeat is paired with the occurrence just before it: a key written
                    // three times gives two entries, first with second and second with third.
                    it->second = at;
                }
            }
            // path_ points at the local key, so the entry has to be popped before the key is moved
            // into the members below. After an exception it stays behind, which is harmless as the
            // parser is then discarded.
            path_.emplace_back(&key, 0);
            json item = value(depth, "a value");
            path_.pop_back();
            // On a repeated key the last value wins.
            members.insert_or_assign(std::move(key), std::move(item));
            item_end('}');
        }
        ++p_;
        return out;
    }

    json array(int depth) {
        enter(depth);
        ++p_;
        json out = json::array();
        auto& items = out.get_ref<json::array_t&>();
        skip_space();
        while (!next_is(']')) {
            // The size before the push is the index of the item about to be read.
            path_.emplace_back(nullptr, items.size());
            json item = value(depth, "a value or ']'");
            path_.pop_back();
            items.push_back(std::move(item));
            item_end(']');
        }
        ++p_;
        return out;
    }

    std::string key_text() {
        if (next_is('"') || next_is('\'')) return string();
        std::string out;
        while (!at_end()) {
            if (s_[p_] == '\\') {
                if (p_ + 1 >= s_.size() || s_[p_ + 1] != 'u') fail("expected a \\u escape");
                p_ += 2;
                append_utf8(out, unicode_escape());
                continue;
            }
            size_t len;
            const char32_t cp = peek_cp(len);
            // A digit may continue a key but not start one: "a1" is read whole, while "1a" stops
            // at once and fails below with an empty key.
            if (out.empty() ? !is_id_start(cp) : !is_id_part(cp)) break;
            out.append(s_.substr(p_, len));
            p_ += len;
        }
        if (out.empty()) fail("expected a key or '}'");
        return out;
    }

    std::string string() {
        const char quote = s_[p_++];
        std::string out;
        while (true) {
            // Plain characters are copied a run at a time. The other kind of quote and the
            // separators U+2028 and U+2029 do not end a run, so they may stand unescaped in a
            // string.
            size_t run = p_;
            while (run < s_.size() && s_[run] != quote && s_[run] != '\\' && s_[run] != '\n' && s_[run] != '\r') ++run;
            out.append(s_.substr(p_, run - p_));
            p_ = run;
            if (at_end() || s_[p_] == '\n' || s_[p_] == '\r') fail("expected the closing quote of the string");
            if (s_[p_] == quote) {
                ++p_;
                return out;
            }
            escape(out);
        }
    }

    // Entered with the cursor on the backslash. Cases that break leave the cursor on their last
    // character for the final increment; cases that return have already moved past theirs.
    void escape(std::string& out) {
        ++p_;
        if (at_end()) fail("expected an escape sequence");
        const char c = s_[p_];
        switch (c) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case '\n': break;
            case '\r':
                // Steps onto the '\n', so the final increment skips the whole pair and the string
                // continues with nothing added.
                if (p_ + 1 < s_.size() && s_[p_ + 1] == '\n') ++p_;
                break;
            case '0':
                ++p_;
                // Keeps "\01" from being read as a zero character followed by "1".
                if (next_is_digit()) fail("expected no digit after \\0");
                out += '\0';
                return;
            case 'x': {
                ++p_;
                // The high digit is read in its own statement because the order of two calls
                // within one expression is not fixed. "\xe9" gives 14 * 16 + 9 = 233, added as the
                // UTF-8 of U+00E9, two bytes rather than one.
                const int hi = hex_digit();
                append_utf8(out, static_cast<char32_t>(hi * 16 + hex_digit()));
                return;
            }
            case 'u':
                ++p_;
                append_utf8(out, unicode_escape());
                return;
            default: {
                // The digits 1 to 9 have no escape; any other character not handled above stands
                // for itself, as in "\'" or "\/".
                if (is_digit(c)) fail("expected an escape sequence");
                size_t len;
                const char32_t cp = peek_cp(len);
                // An escaped line separator continues the line like an escaped newline.
                if (cp != 0x2028 && cp != 0x2029) out.append(s_.substr(p_, len));
                p_ += len;
                return;
            }
        }
        ++p_;
    }

    int hex_digit() {
        const int v = at_end() ? -1 : hex_value(s_[p_]);
        if (v < 0) fail("expected a hex digit");
        ++p_;
        return v;
    }

    char32_t hex4() {
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<char32_t>(hex_digit());
        return v;
    }

    // The code point of "\u" escapes, the "\u" already read; a surrogate pair is joined.
    char32_t unicode_escape() {
        const char32_t high = hex4();
        // Lone surrogates are refused, as they have no valid UTF-8 form.
        if (high >= 0xDC00 && high <= 0xDFFF) fail("unpaired low surrogate in a \\u escape");
        if (high < 0xD800 || high > 0xDBFF) return high;
        if (!s_.substr(p_).starts_with("\\u")) fail("expected a \\u escape of a low surrogate");
        p_ += 2;
        const char32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("expected a \\u escape of a low surrogate");
        return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
    }

    // Finds only the extent of the token; number_value converts it. A signed hexadecimal number
    // passes this scan and is refused there.
    json number() {
        const size_t start = p_;
        if (next_is('+') || next_is('-')) ++p_;
        if (word("Infinity") || word("NaN")) {
        } else if (word("0x") || word("0X")) {
            hex_digit();
            while (!at_end() && hex_value(s_[p_]) >= 0) ++p_;
        } else {
            bool digits = false;
            // A leading zero stands alone: in "012" the token ends after "0", and the "12" is then
            // rejected as unexpected text.
            if (next_is('0')) {
                ++p_;
                digits = true;
            } else {
                for (; next_is_digit(); ++p_) digits = true;
            }
            if (!digits && !next_is('.')) fail("expected a number");
            if (next_is('.')) {
                ++p_;
                for (; next_is_digit(); ++p_) digits = true;
                // One digit on either side of the dot is enough, so "5." and ".5" pass and a lone
                // "." fails.
                if (!digits) fail("expected a digit");
            }
            if (next_is('e') || next_is('E')) {
                ++p_;
                if (next_is('+') || next_is('-')) ++p_;
                if (!next_is_digit()) fail("expected a digit");
                while (next_is_digit()) ++p_;
            }
        }
        return number_value(s_.substr(start, p_ - start));
    }
};

// "problem at line L column C", then the line with a caret under the column. Long lines
// are cut around the column.
std::string describe(std::string_view text, const SyntaxError& e) {
    // Counts lines as line_column does, but also keeps where the line starts, which the excerpt
    // needs.
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < e.offset && i < text.size();) {
        char32_t cp = 0;
        const size_t len = std::max<size_t>(utf8_sequence(text, i, cp), 1);
        const bool crlf = cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        if (is_line_terminator(cp) && !crlf) {
            ++line;
            line_start = i + len;
        }
        i += len;
    }
    std::vector<size_t> starts;  // code points of the line
    size_t line_end = line_start;
    while (line_end < text.size()) {
        char32_t cp = 0;
        const size_t len = std::max<size_t>(utf8_sequence(text, line_end, cp), 1);
        if (is_line_terminator(cp)) break;
        starts.push_back(line_end);
        line_end += len;
    }
    // Counted from 0 here and printed plus one. An error at the end of the line gives
    // starts.size(), putting the caret just after the last character.
    size_t column = 0;
    while (column < starts.size() && starts[column] < e.offset) ++column;

    constexpr size_t kBefore = 60, kAfter = 40;
    // On a line of 200 characters with column 100, characters 40 to 139 are shown, with "..." at
    // both ends.
    const size_t from = column > kBefore ? column - kBefore : 0;
    const size_t to = std::min(starts.size(), column + kAfter);
    const size_t from_byte = from < starts.size() ? starts[from] : line_end;
    const size_t to_byte = to < starts.size() ? starts[to] : line_end;
    std::string shown = from > 0 ? "..." : "";
    // Three spaces match the width of the leading "..." so the caret stays under its column.
    std::string caret = from > 0 ? "   " : "";
    shown.append(text.substr(from_byte, to_byte - from_byte));
    if (to < starts.size()) shown += "...";
    // Tabs are repeated in the caret line, so it lines up however wide a tab is displayed.
    for (size_t k = from; k < column; ++k) caret += text[starts[k]] == '\t' ? '\t' : ' ';
    return fmt::format("{} at line {} column {}\n    {}\n    {}^", e.problem, line, column + 1, shown, caret);
}

}  // namespace

Result<json> parse(std::string_view text, std::vector<DuplicateKey>* duplicates) {
    // Checked before parsing, since the parser copies string runs byte for byte without decoding
    // them.
    if (!valid_utf8(text)) return Error("stream did not contain valid UTF-8");
    try {
        // Entries added to duplicates before a failure stay in the list even though an Error is
        // returned.
        return Parser(text, duplicates).document();
    } catch (const SyntaxError& e) {
        return Error(describe(text, e));
    } catch (const NumberError& e) {
        return Error(e.message);
    }
}

}  // namespace korvane::config::json5
