/*
 * Maps unit spellings to WrfUnits and converts numbers between units. parse_units lowercases and
 * trims the text, then takes the first exact match in a fixed spelling table. convert_value and
 * convert_array leave equal units untouched and otherwise use one direct formula per ordered pair.
 * Pairs without a formula yield a unit_conversion error rather than a chained conversion through a
 * third unit.
 */
#include "core/units.hpp"

#include <optional>
#include <string>

#include "core/text.hpp"

namespace wrf {

namespace {

// One accepted spelling and the unit it names.
struct Spelling {
    const char* text;
    WrfUnits unit;
};

using U = WrfUnits;

// Entries must be lowercase with no leading or trailing space, since parse_units lowers and trims
// its input before comparing. Matching is exact, so "m s-1" needs its single inner space.
constexpr Spelling kSpellings[] = {
    {"k", U::Kelvin}, {"kelvin", U::Kelvin},
    {"c", U::Celsius}, {"degc", U::Celsius}, {"celsius", U::Celsius}, {"degree_celsius", U::Celsius},
    {"degrees_celsius", U::Celsius},
    {"f", U::Fahrenheit}, {"degf", U::Fahrenheit}, {"fahrenheit", U::Fahrenheit},
    {"degrees_fahrenheit", U::Fahrenheit},
    {"pa", U::Pascal}, {"pascal", U::Pascal}, {"pascals", U::Pascal},
    {"hpa", U::Hectopascal}, {"hectopascal", U::Hectopascal}, {"hectopascals", U::Hectopascal},
    {"mb", U::Millibar}, {"mbar", U::Millibar}, {"millibar", U::Millibar}, {"millibars", U::Millibar},
    {"inhg", U::InchesOfMercury}, {"incheshg", U::InchesOfMercury}, {"inches_hg", U::InchesOfMercury},
    {"m/s", U::MetersPerSecond}, {"mps", U::MetersPerSecond}, {"ms-1", U::MetersPerSecond},
    {"m s-1", U::MetersPerSecond}, {"m_s-1", U::MetersPerSecond}, {"meters_per_second", U::MetersPerSecond},
    {"kt", U::Knots}, {"kts", U::Knots}, {"knot", U::Knots}, {"knots", U::Knots},
    {"mph", U::Mph}, {"mi/h", U::Mph},
    {"kph", U::Kph}, {"kmh", U::Kph}, {"km/h", U::Kph},
    {"m", U::Meters}, {"meter", U::Meters}, {"meters", U::Meters},
    {"dam", U::Decameters}, {"dkm", U::Decameters}, {"decameter", U::Decameters}, {"decameters", U::Decameters},
    {"ft", U::Feet}, {"feet", U::Feet}, {"foot", U::Feet},
    {"km", U::Kilometers}, {"kilometers", U::Kilometers},
    {"mi", U::Miles}, {"miles", U::Miles},
    {"kg/kg", U::KgPerKg}, {"kg kg-1", U::KgPerKg},
    {"g/kg", U::GramsPerKg}, {"g kg-1", U::GramsPerKg},
    {"%", U::Percent}, {"percent", U::Percent},
    {"j/kg", U::JoulesPerKg}, {"j kg-1", U::JoulesPerKg}, {"joules_per_kg", U::JoulesPerKg},
    {"deg", U::Degrees}, {"degree", U::Degrees}, {"degrees", U::Degrees},
    {"rad", U::Radians}, {"radians", U::Radians},
    {"dbz", U::Dbz},
    {"pa/s", U::PascalPerSecond}, {"pa s-1", U::PascalPerSecond},
    {"ub/s", U::MicrobarsPerSecond}, {"microbar/s", U::MicrobarsPerSecond},
    {"m2/s2", U::M2PerS2}, {"m2 s-2", U::M2PerS2}, {"m^2/s^2", U::M2PerS2},
    {"/s", U::PerSecond}, {"s-1", U::PerSecond}, {"1/s", U::PerSecond},
    {"10-5 s-1", U::TenToMinusFivePerSecond}, {"10^-5 s-1", U::TenToMinusFivePerSecond},
    {"10-5 s^-1", U::TenToMinusFivePerSecond}, {"10^-5 s^-1", U::TenToMinusFivePerSecond},
    {"", U::Dimensionless}, {"none", U::Dimensionless}, {"unitless", U::Dimensionless},
    {"dimensionless", U::Dimensionless},
    {"mm", U::Millimeters}, {"millimeters", U::Millimeters},
    {"cm", U::Centimeters}, {"centimeter", U::Centimeters}, {"centimeters", U::Centimeters},
    {"in", U::Inches}, {"inches", U::Inches},
};

// Used only for the degree and radian conversions.
constexpr double kPi = 3.141592653589793;

// The direct formula for one pair, or nothing when the pair does not convert.
std::optional<double> convert_pair(U from, U to, double x) {
    // Each case tests its targets in turn and breaks to nullopt when none match. Units without a
    // case here, such as Percent or Dbz, fall to default and never convert to another unit.
    switch (from) {
        case U::Kelvin:
            // Example: 300 K gives 26.85 degC.
            if (to == U::Celsius) return x - 273.15;
            if (to == U::Fahrenheit) return (x - 273.15) * 9.0 / 5.0 + 32.0;
            break;
        case U::Celsius:
            if (to == U::Kelvin) return x + 273.15;
            if (to == U::Fahrenheit) return x * 9.0 / 5.0 + 32.0;
            break;
        case U::Fahrenheit:
            // Example: 212 degF gives 180 * 5 / 9 = 100 degC.
            if (to == U::Celsius) return (x - 32.0) * 5.0 / 9.0;
            if (to == U::Kelvin) return (x - 32.0) * 5.0 / 9.0 + 273.15;
            break;
        case U::Pascal:
            if (to == U::Hectopascal || to == U::Millibar) return x / 100.0;
            if (to == U::InchesOfMercury) return x / 3386.39;
            break;
        case U::Hectopascal:
        // Hectopascal and millibar share one case and convert to each other unchanged.
        case U::Millibar:
            if (to == U::Pascal) return x * 100.0;
            if (to == U::Millibar || to == U::Hectopascal) return x;
            // Example: 1013.25 hPa gives 101325 / 3386.39, about 29.92 inHg.
            if (to == U::InchesOfMercury) return x * 100.0 / 3386.39;
            break;
        case U::InchesOfMercury:
            if (to == U::Pascal) return x * 3386.39;
            if (to == U::Hectopascal || to == U::Millibar) return x * 3386.39 / 100.0;
            break;
        case U::MetersPerSecond:
            if (to == U::Knots) return x / 0.514444;
            if (to == U::Mph) return x / 0.44704;
            if (to == U::Kph) return x * 3.6;
            break;
        case U::Knots:
            if (to == U::MetersPerSecond) return x * 0.514444;
            if (to == U::Mph) return x * 0.514444 / 0.44704;
            if (to == U::Kph) return x * 0.514444 * 3.6;
            break;
        case U::Mph:
            if (to == U::MetersPerSecond) return x * 0.44704;
            if (to == U::Knots) return x * 0.44704 / 0.514444;
            if (to == U::Kph) return x * 1.60934;
            break;
        case U::Kph:
            if (to == U::MetersPerSecond) return x / 3.6;
            // 1.8519984 is 0.514444 * 3.6, the knot in km/h built from the same constants as the
            // Knots case.
            if (to == U::Knots) return x / 1.8519984;
            if (to == U::Mph) return x / 1.60934;
            break;
        case U::Meters:
            if (to == U::Decameters) return x / 10.0;
            if (to == U::Feet) return x / 0.3048;
            if (to == U::Kilometers) return x / 1000.0;
            if (to == U::Miles) return x / 1609.344;
            if (to == U::Millimeters) return x * 1000.0;
            if (to == U::Centimeters) return x * 100.0;
            break;
        case U::Decameters:
            if (to == U::Meters) return x * 10.0;
            if (to == U::Feet) return x * 10.0 / 0.3048;
            if (to == U::Kilometers) return x / 100.0;
            if (to == U::Miles) return x * 10.0 / 1609.344;
            break;
        case U::Feet:
            if (to == U::Meters) return x * 0.3048;
            if (to == U::Decameters) return x * 0.3048 / 10.0;
            if (to == U::Kilometers) return x * 0.3048 / 1000.0;
            // Example: 10560 ft gives 2 mi.
            if (to == U::Miles) return x / 5280.0;
            break;
        case U::Kilometers:
            if (to == U::Meters) return x * 1000.0;
            if (to == U::Decameters) return x * 100.0;
            if (to == U::Feet) return x * 1000.0 / 0.3048;
            if (to == U::Miles) return x / 1.60934;
            break;
        case U::Miles:
            if (to == U::Meters) return x * 1609.344;
            if (to == U::Decameters) return x * 1609.344 / 10.0;
            if (to == U::Feet) return x * 5280.0;
            if (to == U::Kilometers) return x * 1.60934;
            break;
        case U::Millimeters:
            if (to == U::Meters) return x / 1000.0;
            if (to == U::Centimeters) return x / 10.0;
            if (to == U::Inches) return x / 25.4;
            break;
        case U::Centimeters:
            if (to == U::Meters) return x / 100.0;
            if (to == U::Millimeters) return x * 10.0;
            if (to == U::Inches) return x / 2.54;
            break;
        case U::Inches:
            if (to == U::Millimeters) return x * 25.4;
            if (to == U::Centimeters) return x * 2.54;
            break;
        case U::KgPerKg:
            if (to == U::GramsPerKg) return x * 1000.0;
            break;
        case U::GramsPerKg:
            if (to == U::KgPerKg) return x / 1000.0;
            break;
        case U::Degrees:
            // Example: 180 degrees gives kPi radians.
            if (to == U::Radians) return x * kPi / 180.0;
            break;
        case U::Radians:
            if (to == U::Degrees) return x * 180.0 / kPi;
            break;
        case U::PascalPerSecond:
            if (to == U::MicrobarsPerSecond) return x * 10.0;
            break;
        case U::MicrobarsPerSecond:
            if (to == U::PascalPerSecond) return x / 10.0;
            break;
        case U::PerSecond:
            // Example: 2e-4 s-1 gives 20 in units of 10^-5 s-1.
            if (to == U::TenToMinusFivePerSecond) return x * 100000.0;
            break;
        case U::TenToMinusFivePerSecond:
            if (to == U::PerSecond) return x * 1e-5;
            break;
        default:
            break;
    }
    return std::nullopt;
}

}  // namespace

// The enum value is the index, so kNames must list the names in the order of WrfUnits' values.
const char* units_name(WrfUnits u) {
    static const char* const kNames[] = {
        "Kelvin", "Celsius", "Fahrenheit", "Pascal", "Hectopascal", "Millibar", "InchesOfMercury",
        "MetersPerSecond", "Knots", "Mph", "Kph", "Meters", "Decameters", "Feet", "Kilometers", "Miles",
        "KgPerKg", "GramsPerKg", "Percent", "JoulesPerKg", "Degrees", "Radians", "Dbz", "PascalPerSecond",
        "MicrobarsPerSecond", "M2PerS2", "PerSecond", "TenToMinusFivePerSecond", "Dimensionless",
        "Millimeters", "Centimeters", "Inches"};
    return kNames[static_cast<std::size_t>(u)];
}

// Example: "  KTS " is lowered to "  kts ", trimmed to "kts", and gives Knots. The error message
// quotes the normalized text, not the raw input.
Result<WrfUnits> parse_units(std::string_view text) {
    const std::string t = utf8_trim(utf8_lower(text));
    for (const auto& s : kSpellings)
        if (t == s.text) return s.unit;
    return WrfError::unit_conversion("unrecognized unit string: '" + t + "'");
}

Result<double> convert_value(WrfUnits from, WrfUnits to, double x) {
    // Equal units return x as it is, even for units that have no formulas at all.
    if (from == to) return x;
    if (auto v = convert_pair(from, to, x)) return *v;
    return WrfError::unit_conversion(std::string("cannot convert ") + units_name(from) + " to " + units_name(to));
}

// Converts in place. Equal units return at once without touching the values.
Status convert_array(std::span<double> values, WrfUnits from, WrfUnits to) {
    if (from == to) return {};
    // The probe on 0.0 only checks that the pair has a formula. Its error returns before the loop,
    // so a failing pair changes no element, and the dereference below is reached only for pairs
    // that convert.
    WRF_TRY(auto probe, convert_value(from, to, 0.0));
    (void)probe;
    for (double& v : values) v = *convert_pair(from, to, v);
    return {};
}

}  // namespace wrf
