// Physical units known to the converter and the conversions between them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace wrf {

// Stored in one byte; each line of enumerators groups the units of one physical quantity.
enum class WrfUnits : std::uint8_t {
    Kelvin, Celsius, Fahrenheit,
    Pascal, Hectopascal, Millibar, InchesOfMercury,
    MetersPerSecond, Knots, Mph, Kph,
    Meters, Decameters, Feet, Kilometers, Miles,
    KgPerKg, GramsPerKg,
    Percent, JoulesPerKg,
    Degrees, Radians,
    Dbz,
    PascalPerSecond, MicrobarsPerSecond,
    M2PerS2,
    PerSecond, TenToMinusFivePerSecond,
    Dimensionless,
    Millimeters, Centimeters, Inches,
};

const char* units_name(WrfUnits u);
Result<WrfUnits> parse_units(std::string_view text);
// A single value goes through a Result, so a failed conversion returns an error instead of a
// number.
Result<double> convert_value(WrfUnits from, WrfUnits to, double x);
// Converts the span in place, so only a Status comes back.
Status convert_array(std::span<double> values, WrfUnits from, WrfUnits to);

}  // namespace wrf
