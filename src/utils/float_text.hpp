#pragma once
// The one text form of a double in the JSON the system writes itself (the normalised
// configuration, stored values): the fewest significant digits that read back to the same value,
// in plain notation while the decimal point falls within the first 16 digits or at most four
// zeros follow it (a whole value ends in ".0": 100000.0, 0.00001), else in exponent notation with
// a lower-case e and no plus sign (1e21, 1.5e-7).

#include <string>

namespace korvane {

// "nan", "inf" and "-inf" for values JSON cannot hold; callers write those as they must.
std::string float_text(double value);

}  // namespace korvane
