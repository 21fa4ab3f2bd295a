// The final parameter tables of the sounding image (its lower band): what goes into them,
// how values are written and coloured, and how they are laid out.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "skewt/params/params.hpp"
#include "skewt/params/profile.hpp"
#include "sounding/assembly.hpp"
#include "sounding/render/text.hpp"

namespace wrf::sounding {

namespace palette {
inline constexpr Color heading{141, 214, 232, 255};
inline constexpr Color text{231, 235, 241, 255};
inline constexpr Color muted{145, 154, 168, 255};
inline constexpr Color red{255, 86, 95, 255};
inline constexpr Color orange{255, 151, 79, 255};
inline constexpr Color yellow{255, 210, 88, 255};
inline constexpr Color green{96, 220, 132, 255};
inline constexpr Color panel{10, 14, 22, 255};
inline constexpr Color deep{7, 10, 16, 255};
inline constexpr Color title_bar{18, 22, 31, 255};
inline constexpr Color frame{58, 66, 82, 255};
inline constexpr Color rule{34, 41, 54, 255};
inline constexpr Color bright_basemap{128, 143, 164, 255};
inline constexpr Color dim_basemap{72, 82, 100, 255};
}  // namespace palette

// The text size factor of every text of the final image.
inline constexpr float kTextFactor = 1.42f;

struct ParcelRow {
    std::string label;
    double ecape, ncape, cape, cape3, cape6, cinh, lcl, lfc, el;
};
struct ShearRow {
    std::string label;
    double ehi, srh, shear, mean_wind, sr_dir, sr_spd;
};
struct LapseRateRow {
    std::string label;
    double value;
};
struct MotionRow {
    std::string label;
    double dir, spd;
};

struct TableData {
    std::array<ParcelRow, 3> parcels;  // Surface, Mixed-Layer, Most-Unstable
    std::array<ShearRow, 8> shear;
    std::array<LapseRateRow, 6> lapse_rates;
    std::array<MotionRow, 4> motions;
    // PWAT, Mean MixR, Sfc RH, Low RH, Mid RH, DGZ RH, Freezing, WB Zero, MU MPL, then
    // 3km Theta, LCL Temp, ConvT, MaxT, K Index, TotTots, TEI, TEHI, TTS.
    std::array<double, 18> thermo;
    // VTP mod, STP cin, STP fixed, Supercell, SHIP, DCP, WNDG, DCAPE, DownT, MMP, ESP, SigSvr, LHP.
    std::array<double, 13> composites;
    skewt::DirSpd wind_1km, wind_6km;
};

namespace thermo_index {
enum : std::size_t { pwat, mean_mixr, sfc_rh, low_rh, mid_rh, dgz_rh, freezing, wb_zero, mu_mpl,
                     theta_3km, lcl_temp, conv_t, max_t, k_index, tot_tots, tei, tehi, tts };
}
namespace composite_index {
enum : std::size_t { vtp_mod, stp_cin, stp_fixed, supercell, ship, dcp, wndg, dcape, down_t, mmp, esp, sig_svr, lhp };
}

ParcelRow parcel_row(const std::string& label, const EcapeSummary& s, const skewt::parcel::ParcelResult& p);
ShearRow shear_row(double pbot, double ptop, double hbot, double htop, const skewt::Profile& prof,
                   const skewt::ComputedParams& params, const std::string& label);
// The downdraft temperature at the surface end of the DCAPE trace (its highest pressure).
double downdraft_surface_temperature(const skewt::parcel::DcapeResult& d);
TableData build_table_data(const skewt::Profile& prof, const skewt::ComputedParams& params,
                           const std::array<EcapeSummary, 3>& ecape);

// "{:.N} unit", or "--" without the unit when the value is not finite.
std::string fmt_unit(double value, const std::string& unit, int decimals);
std::string fmt_num(double value, int decimals);

// Colour rules: the first matching threshold wins; a non-finite value is muted.
Color cape_color(double v);
Color cinh_color(double v);
Color srh_color(double v);
Color shear_color(double v);
Color lapse_color(double v);
Color composite_color(double v);
Color supercell_color(double v);
Color ship_color(double v);

void fill_rect(RgbaImage& img, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, Color c);
void hline(RgbaImage& img, std::int64_t x0, std::int64_t x1, std::int64_t y, Color c);
void vline(RgbaImage& img, std::int64_t y0, std::int64_t y1, std::int64_t x, Color c);

struct KeyEntry {
    std::string label, value;
    Color color;
};
void draw_key_columns(RgbaImage& img, std::int32_t y0, const std::vector<KeyEntry>& left,
                      const std::vector<KeyEntry>& right);
void draw_table(RgbaImage& img, const TableData& t);

// Every value cell of the lower tables as (section, row label, column, text), in drawing
// order: what the image shows, for checking it against the numbers it came from.
struct TableCell {
    std::string section, row, column, text;
};
std::vector<TableCell> table_cells(const TableData& t);

}  // namespace wrf::sounding
