// Model columns for soundings: where a sounding is taken, the validated column with its
// metadata, and the error type of the whole sounding road.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"
#include "core/options.hpp"

namespace wrf::sounding {

enum class BoxSoundingMethod { MeanProfile, MedianProfile, MostUnstableColumn };

// "MeanProfile", "MedianProfile", "MostUnstableColumn".
const char* box_method_name(BoxSoundingMethod m);

struct SoundingSelection {
    struct LatLon {
        double lat, lon;
    };
    struct GridPoint {
        std::size_t i, j;
    };
    struct Box {
        double south, west, north, east;
        BoxSoundingMethod method;
    };
    std::variant<LatLon, GridPoint, Box> where;
};

// Which winds the column carries.
inline constexpr const char* kWindsEarthRelative = "earth-relative (uvmet)";
inline constexpr const char* kWindsGridRelative = "grid-relative (ua/va)";

struct SoundingMetadata {
    std::optional<double> lat, lon;
    std::optional<std::size_t> grid_i, grid_j;
    std::optional<std::size_t> point_count;
    std::optional<double> box_half_height_deg, box_half_width_deg;
    std::string source = "WRF";
    std::string valid_time;
    std::optional<std::string> selection;
    // kWindsEarthRelative, or kWindsGridRelative for a file without map rotation.
    std::string winds = kWindsEarthRelative;
};

class SoundingError {
public:
    enum class Kind {
        PointOutOfGrid,
        EmptyBox,
        TooFewLevels,
        LengthMismatch,
        InvalidField,
        BadShape3d,
        BadShape2d,
        Wrf,
        Profile,
        Io,
        Image,
    };
    Kind kind() const { return kind_; }
    // The text Python shows.
    const std::string& display() const { return text_; }

    static SoundingError point_out_of_grid(std::size_t i, std::size_t j, std::size_t nx, std::size_t ny);
    static SoundingError empty_box();
    static SoundingError too_few_levels(const std::string& field, std::size_t required, std::size_t actual);
    static SoundingError length_mismatch(const std::string& field, std::size_t expected, std::size_t actual);
    static SoundingError invalid_field(const std::string& field, const std::string& message);
    static SoundingError bad_shape_3d(const std::string& field, const std::vector<std::size_t>& shape);
    static SoundingError bad_shape_2d(const std::string& field, const std::vector<std::size_t>& shape);
    static SoundingError wrf(const WrfError& e) { return {Kind::Wrf, e.display()}; }
    // The profile error's, the operating system's or the codec's own text.
    static SoundingError profile(std::string text) { return {Kind::Profile, std::move(text)}; }
    static SoundingError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static SoundingError image(std::string text) { return {Kind::Image, std::move(text)}; }

private:
    SoundingError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

// Value or SoundingError.
template <class T>
class [[nodiscard]] SoundingResult {
public:
    SoundingResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    SoundingResult(SoundingError e) : v_(std::in_place_index<1>, std::move(e)) {}
    SoundingResult(const WrfError& e) : v_(std::in_place_index<1>, SoundingError::wrf(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const SoundingError& error() const& { return std::get<1>(v_); }
    SoundingError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, SoundingError> v_;
};

using SoundingStatus = std::optional<SoundingError>;

struct SoundingColumn {
    std::vector<double> pressure_hpa;
    std::vector<double> height_m_msl;
    std::vector<double> temperature_c;
    std::vector<double> dewpoint_c;
    std::vector<double> u_ms;
    std::vector<double> v_ms;
    std::vector<double> omega_pa_s;  // empty when omega could not be computed
    SoundingMetadata metadata;

    // The first failing check, in the documented order; nothing when the column is sound.
    SoundingStatus validate() const;
};

SoundingStatus validate_finite(const char* field, const std::vector<double>& values);
SoundingStatus validate_monotonic_non_increasing(const std::vector<double>& values);
SoundingStatus validate_monotonic_non_decreasing(const std::vector<double>& values);
SoundingStatus validate_dewpoint_not_above_temperature(const std::vector<double>& temperature,
                                                       const std::vector<double>& dewpoint);

SoundingResult<SoundingColumn> extract_sounding(const WrfFile& file, const SoundingSelection& selection,
                                                std::optional<std::size_t> timeidx);
SoundingResult<SoundingColumn> extract_point_ij(const WrfFile& file, std::size_t i, std::size_t j, std::size_t t);
SoundingResult<SoundingColumn> extract_box_latlon(const WrfFile& file, BoxSoundingMethod method, std::size_t t,
                                                  double south, double west, double north, double east);

// The nearest grid point (i, j) to a latitude/longitude: squared degree distance with the
// longitude difference taken the short way round; ties keep the earlier point in row-major order.
SoundingResult<std::pair<std::size_t, std::size_t>> nearest_grid_point(const WrfFile& file, std::size_t t,
                                                                       double lat, double lon);
// Grid points (i, j) inside a box, row-major; a west bound east of the east bound crosses the antimeridian.
SoundingResult<std::vector<std::pair<std::size_t, std::size_t>>> points_in_box(const WrfFile& file, std::size_t t,
                                                                               double south, double west,
                                                                               double north, double east);

// Builds the column from the listed points (mean or median per level when there are several);
// the dewpoint is capped at the temperature level by level.
SoundingResult<SoundingColumn> assemble_column(const WrfFile& file,
                                               const std::vector<std::pair<std::size_t, std::size_t>>& points,
                                               bool median, std::size_t t);

// One value per level of a [nz, ny, nx] field over the listed points.
SoundingResult<std::vector<double>> aggregate_profile(const VarOutput& field, const WrfFile& file,
                                                      const std::vector<std::pair<std::size_t, std::size_t>>& points,
                                                      bool median, const char* name);

SoundingResult<SoundingMetadata> metadata_for_indices(const WrfFile& file,
                                                      const std::vector<std::pair<std::size_t, std::size_t>>& points,
                                                      std::size_t t);

}  // namespace wrf::sounding
