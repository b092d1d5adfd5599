/*
 * Writes a double as text by taking the shortest round-trip digits from to_chars and placing the
 * decimal point itself. The digits and the exponent are split apart first, then one of four
 * layouts is chosen from where the point falls.
 */
#include "utils/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace korvane {

std::string float_text(double value) {
    char buf[64];
    if (!std::isfinite(value)) {
        const auto r = std::to_chars(buf, buf + sizeof buf, value);
        return std::string(buf, r.ptr);
    }
    // The shortest round-trip digits in scientific form: [-]d[.ddd]e+XX or e-XX.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars takes a minus sign but refuses a plus, which to_chars writes for exponents of
    // zero and above.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    const int n = static_cast<int>(digits.size());
    const int point = exp10 + 1;  // digits before the decimal point
    // A whole number: 1e+05 has digits "1" and point 6, so five zeros follow and the text is
    // 100000.0.
    if (point >= n && point <= 16) {
        out += digits;
        out.append(static_cast<size_t>(point - n), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exp10);
    }
    return out;
}

}  // namespace korvane
