// The sounding profile: one column of levels with quality control, ordering,
// derived per-level arrays and the interpolations every sounding analysis uses.
//
// Units: hPa, m above sea level, degrees C, knots. Missing input values are
// -9999 (or anything non-finite); inside a Profile every missing value is NaN.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wrf::skewt {

// Value or error, for the sounding library (whose errors are not WrfErrors).
template <class T, class E>
class [[nodiscard]] Expected {
public:
    Expected(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Expected(E e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

struct StationInfo {
    std::string station;  // label, may be empty
    std::string time;     // label, may be empty
    double lat;           // degrees, NaN when unknown
    double lon;
    double elevation;     // m
    static StationInfo unknown();
};

struct ProfileError {
    enum class Kind {
        InvalidLength,       // "invalid array length: {}"
        PressuresTooLow,     // "all pressure values are below 100 hPa"
        NoTemperature,       // "no valid temperature data found"
        ParseError,          // "parse error: {}"
        PressureOutOfRange,  // "pressure value {} hPa is outside (0, 1200] hPa"
    };
    Kind kind;
    std::string text;  // carried text (InvalidLength, ParseError, PressureOutOfRange)

    std::string display() const;

    static ProfileError invalid_length(std::string t) { return {Kind::InvalidLength, std::move(t)}; }
    static ProfileError pressures_too_low() { return {Kind::PressuresTooLow, {}}; }
    static ProfileError no_temperature() { return {Kind::NoTemperature, {}}; }
    static ProfileError parse_error(std::string t) { return {Kind::ParseError, std::move(t)}; }
};

// Highest pressure a profile accepts (hPa). Together with "pressure > 0" this
// bounds every 1-hPa sampling loop of the library.
inline constexpr double kMaxProfilePressure = 1200.0;
// Upper bound on the samples of any sampling loop, whatever its arguments.
inline constexpr int kMaxSamples = 4096;

struct WindUV {
    double u;  // kt
    double v;
};

struct DirSpd {
    double dir;  // degrees the wind blows from
    double spd;  // kt
};

class Profile;
using ProfileResult = Expected<Profile, ProfileError>;

class Profile {
public:
    std::vector<double> pres;       // hPa, descending; NaN pressures last
    std::vector<double> hght;       // m above sea level
    std::vector<double> tmpc;       // C
    std::vector<double> dwpc;       // C
    std::vector<double> wdir;       // degrees
    std::vector<double> wspd;       // kt
    std::vector<double> omeg;       // caller's unit
    std::vector<double> u;          // kt
    std::vector<double> v;          // kt
    std::vector<double> log_pres;   // log10 hPa
    std::vector<double> virt_temp;  // C
    std::vector<double> theta;      // K
    std::vector<double> theta_e;    // K
    std::vector<double> mix_ratio;  // g/kg
    std::vector<double> rel_hum;    // %
    std::vector<double> wet_bulb;   // C
    std::vector<double> ln_pres;    // natural log of pres, for interpolation
    StationInfo station;
    std::size_t sfc_index = 0;  // first level with a finite temperature
    std::size_t top_index = 0;  // last level with a finite temperature

    // wdir, wspd and omeg may be empty.
    static ProfileResult make(const std::vector<double>& pres, const std::vector<double>& hght,
                              const std::vector<double>& tmpc, const std::vector<double>& dwpc,
                              const std::vector<double>& wdir, const std::vector<double>& wspd,
                              const std::vector<double>& omeg, StationInfo station);
    // u, v in knots; omeg may be empty.
    static ProfileResult from_uv(const std::vector<double>& pres, const std::vector<double>& hght,
                                 const std::vector<double>& tmpc, const std::vector<double>& dwpc,
                                 const std::vector<double>& u, const std::vector<double>& v,
                                 const std::vector<double>& omeg, StationInfo station);

    std::size_t size() const { return pres.size(); }
    double sfc_pres() const { return pres[sfc_index]; }
    double sfc_hght() const { return hght[sfc_index]; }

    double interp_hght(double p) const;
    double interp_tmpc(double p) const;
    double interp_dwpc(double p) const;
    double interp_vtmp(double p) const;
    WindUV interp_wind(double p) const;
    // Pressure at height h (m above sea level), NaN when not bracketed.
    double pres_at_height(double h) const;

private:
    Profile() = default;
};

// Value at p, linear in ln p between the first bracketing pair of finite
// pressures; NaN when p is not finite or positive, not bracketed, or a
// neighbour value is undefined.
double interp_by_pressure(const std::vector<double>& pres, const std::vector<double>& values, double p);

// interp_by_pressure for pressures sorted descending with the undefined ones
// last (a Profile's), given their natural logs: the same value, by bisection.
double interp_sorted(const std::vector<double>& pres, const std::vector<double>& ln_pres,
                     const std::vector<double>& values, double p);

// Where p falls among such sorted pressures, found once for several arrays.
struct PresBracket {
    double p;
    double lnp;
    std::size_t k;  // first level whose pressure is not above p
    bool ok;        // p finite and positive
};
PresBracket bracket_sorted(const std::vector<double>& pres, double p);
// bracket_sorted for a p no higher than that of an earlier bracket whose
// level was k0: the same bracket, found by walking down from k0.
PresBracket bracket_sorted_from(const std::vector<double>& pres, double p, std::size_t k0);
double interp_at(const PresBracket& b, const std::vector<double>& pres, const std::vector<double>& ln_pres,
                 const std::vector<double>& values);

// Wet-bulb temperature (C) by bisection on the Bolton theta-e.
double wetbulb(double p, double t, double td);

// (direction, speed) of a (u, v) wind; (0, 0) when calm, NaN pair when undefined.
DirSpd comp2vec(double u, double v);

// Shared formulas of the profile (C in, hPa).
double vappres(double t);                           // hPa
double mixratio(double p, double td);               // g/kg, NaN when undefined
double theta_k(double p, double t);                 // K
double thetae_bolton(double p, double t, double td);  // K

// A value is usable when finite and farther than 1 from the -9999 marker.
inline bool usable(double x) { return std::isfinite(x) && std::abs(x + 9999.0) > 1.0; }

}  // namespace wrf::skewt
