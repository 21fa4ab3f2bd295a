// plumeline: lifts an entraining parcel through one column and returns
// entraining CAPE (ECAPE), normalized CAPE (NCAPE) and the entraining
// parcel's CAPE, CIN, LFC and EL. Self-contained: no state, no printing,
// every rejection is an EcapeError value. Safe to call from many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace plumeline {

enum class EcapeErrorKind : std::uint8_t {
    LengthMismatch,
    EmptyProfile,
    PressureNotDecreasing,
    HeightNotIncreasing,
    NonFiniteValue,
    UnsupportedParcelType,
    InvalidOption,
};

struct EcapeError {
    EcapeErrorKind kind;
    std::string value;   // InvalidOption: the text exactly as passed
    std::string option;  // InvalidOption: "cape_type" or "storm_motion_type"

    // A short English description (callers decide what to show).
    std::string message() const;
};

// Value or EcapeError.
template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Expected(EcapeError e) : v_(std::in_place_index<1>, std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const EcapeError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, EcapeError> v_;
};

// The kind of parcel. Converts to and from its enumerator, so
// `CapeType t = CapeType::MixedLayer; switch (t) ...` works.
struct CapeType {
    enum Value : std::uint8_t { SurfaceBased = 0, MostUnstable = 1, MixedLayer = 2, UserDefined = 3 };
    Value value = SurfaceBased;

    constexpr CapeType() = default;
    constexpr CapeType(Value v) : value(v) {}
    constexpr operator Value() const { return value; }

    // Trimmed, lower-cased, blanks and hyphens to underscores, then looked
    // up ("sb", "surface_based", "mu", "ml", "mixed_layer", "user", ...).
    static Expected<CapeType> parse_normalized(std::string_view text);
};

struct StormMotionType {
    enum Value : std::uint8_t { RightMoving = 0, LeftMoving = 1, MeanWind = 2, UserDefined = 3 };
    Value value = RightMoving;

    constexpr StormMotionType() = default;
    constexpr StormMotionType(Value v) : value(v) {}
    constexpr operator Value() const { return value; }

    static Expected<StormMotionType> parse_normalized(std::string_view text);
};

struct EcapeParcelOptions {
    std::optional<double> origin_pressure;    // Pa
    std::optional<double> origin_height;      // m
    std::optional<double> mixed_layer_depth;  // Pa; absent: 10000
    std::optional<double> inflow_bottom;      // m above the lowest level; absent: 0
    std::optional<double> inflow_top;         // m above the lowest level; absent: 1000
    std::optional<double> storm_u, storm_v;   // m/s; used only when both are present
    std::optional<double> entrainment_rate;   // 1/m; absent: derived
    std::optional<bool> pseudoadiabatic;      // absent: true
    CapeType cape_type;
    StormMotionType storm_motion_type;
};

// The lifted parcel, one entry per 20 m sample.
struct ParcelProfile {
    std::vector<double> pressure;     // Pa
    std::vector<double> height;       // m
    std::vector<double> temperature;  // K
    std::vector<double> qv;           // kg/kg
    std::vector<double> qt;           // kg/kg
    std::vector<double> buoyancy;     // m/s2
};

struct EcapeParcelResult {
    std::optional<double> lfc;  // m, in the reference of the input heights
    std::optional<double> el;   // m
    ParcelProfile profile;      // the final (entraining) ascent
    double ecape = 0;           // J/kg
    double ncape = 0;           // J/kg
    double cape = 0;            // J/kg
    double cin = 0;             // J/kg
    double storm_u = 0, storm_v = 0;
};

// The same values without the profile.
struct EcapeValues {
    std::optional<double> lfc, el;
    double ecape = 0, ncape = 0, cape = 0, cin = 0;
    double storm_u = 0, storm_v = 0;
};

// calc_ecape_parcel for callers that lift many columns: the final ascent
// stays in the workspace (see EcapeWorkspace::profile).
class EcapeWorkspace;
Expected<EcapeValues> calc_ecape_values(EcapeWorkspace& ws, std::span<const double> z, std::span<const double> p,
                                        std::span<const double> t, std::span<const double> td,
                                        std::span<const double> u, std::span<const double> v,
                                        const EcapeParcelOptions& options);

// Reusable buffers for calc_ecape_values: sized once for columns of up to
// `max_levels` levels, a call allocates nothing.
class EcapeWorkspace {
public:
    explicit EcapeWorkspace(std::size_t max_levels = 0);
    void reserve(std::size_t max_levels);
    // The final ascent of the last call (empty after a zero result).
    const ParcelProfile& profile() const { return prof_; }

private:
    friend struct Lifter;
    friend Expected<EcapeValues> calc_ecape_values(EcapeWorkspace&, std::span<const double>, std::span<const double>,
                                                   std::span<const double>, std::span<const double>,
                                                   std::span<const double>, std::span<const double>,
                                                   const EcapeParcelOptions&);
    std::vector<double> q_, f_;
    ParcelProfile prof_;
};

// One column: heights (m, strictly increasing), pressures (Pa, strictly
// decreasing), temperatures and dewpoints (K), winds (m/s), bottom first.
Expected<EcapeParcelResult> calc_ecape_parcel(std::span<const double> z, std::span<const double> p,
                                              std::span<const double> t, std::span<const double> td,
                                              std::span<const double> u, std::span<const double> v,
                                              const EcapeParcelOptions& options);


// The analytic ECAPE relation: undilute CAPE and NCAPE (J/kg), storm-relative
// inflow speed (m/s) and psi; NaN where the root is not real.
double ecape_from_relation(double cape, double ncape, double vsr, double psi);
// psi of the relation for an equilibrium level `el` m above the height reference.
double ecape_psi(double el);

}  // namespace plumeline
