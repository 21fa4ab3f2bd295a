// The parcel lifts of the effective inflow layer search: a parcel from every
// level of one column, each giving the CAPE and CIN of
// thermo::cape_cin_core for the surface parcel started at that level and
// lifted through the levels from it upward (no height limit), to the
// moist-adiabat solver's convergence: the core starts each solve from a guess
// extrapolated from the levels below, these lifts from the dry adiabat.
//
// The lifts of one column integrate over the same model layers, so what does
// not depend on the parcel is worked out once per column: ln p, the dry
// adiabat factor (p/1000)^kappa and the environment (temperature, mixing
// ratio) at every level, at every dry-ascent midpoint and at every
// integration step that spans a whole model layer. A lift then spends its
// time on the moist adiabat alone; pieces that depend on the parcel (the LCL,
// buoyancy sign changes, the EL) are evaluated as the core does.
//
// An estimate (search() below) runs the same steps with the moist adiabat
// read from a table indexed by ln p and its trace from exp and log: a point
// costs a log, a polynomial and a bilinear read. It solves the adiabat only
// at a level whose buoyancy sign the table leaves in doubt and past the
// table's ends.
//
// One object per worker thread: its storage grows to the longest column and
// is reused, so a column allocates nothing once the worker has seen one as long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/met/parcel.hpp"

namespace wrf::met::inflow {

struct LiftResult {
    double cape;  // J/kg; NaN when the lift stopped early
    double cin;   // J/kg
};

// The effective inflow layer of a column: the first run of levels whose
// parcels have CAPE >= cape_min and CIN >= cin_min, and the level of largest
// CAPE in it (the lowest of equal maxima).
struct LayerSearch {
    bool found = false;
    std::size_t base = 0, top = 0, best = 0;
    double best_cape = 0.0;  // the lift's CAPE, bit for bit
};

class ColumnLifts {
public:
    ColumnLifts();  // builds the shared moist-adiabat table on first use

    // Levels from the ground up (index 0 lowest), hPa and degC, dewpoints
    // already capped at the temperature. False when the shared tables cannot
    // stand in for the core on this column (a non-finite value, pressure not
    // strictly falling, values the core would read as Pa or K): lift the
    // levels with cape_cin_core then.
    bool prepare(std::span<const double> p, std::span<const double> t, std::span<const double> td);

    // CAPE and CIN of the parcel from level i (i + 2 <= levels), bit for bit
    // those of cape_cin_core(p[i..], t[i..], td[i..], z[i..], Surface, p[i],
    // t[i], td[i], ...). A lift whose CIN is already below cin_floor stops
    // there (the final CIN can only be lower): cape is then NaN and cin the
    // value reached.
    LiftResult lift(std::size_t i, double cin_floor);

    // The layer exactly as lifting every level from the ground up with
    // lift(i, cin_min) would find it. Most verdicts come from estimates: the
    // same lift with the moist adiabat read from a table (a few thousandths
    // of a kelvin off, a fraction of a J/kg in CAPE and CIN); a level whose
    // estimate lies near a threshold, whose equilibrium level could move, or
    // that could hold the largest CAPE is lifted exactly.
    LayerSearch search(double cape_min, double cin_min);

    // The estimate behind search(): unsure when it could differ by more than
    // search()'s margin (a parcel excess at a level too near zero, a label
    // outside the table).
    struct Estimate {
        LiftResult r;
        bool unsure;
    };
    Estimate estimate(std::size_t i, double cin_floor);

    std::size_t levels() const { return n_; }

private:
    struct Trace {
        double p_lcl, theta, w0, thm, wthm;
    };
    // A point as an estimate sees it: pressure, (p/1000)^kappa (dry branch
    // only), the environment's virtual temperature (K) and where ln p falls
    // in the table (negative: outside it).
    struct EstPoint {
        double x, pi, env_tv, u;
    };
    // An evaluation of the parcel excess: pressure, (p/1000)^kappa, the
    // environment's temperature and mixing ratio there and its virtual temperature (K).
    struct Point {
        double x, pi, env_t, we, env_tv;
    };

    static Point make_point(double x, thermo::EnvValues env);
    thermo::EnvValues env_in_lift(std::size_t i, double x, double ln_x) const;
    Point generic_point(std::size_t i, double x) const;
    double excess_now(std::size_t i, double x, const Trace& tr);
    void ensure_layer_steps(std::size_t k);
    void evaluate(const Point* pts, std::size_t k, const Trace& tr, double* out);
    LiftResult run(std::size_t i, double cin_floor);
    // The dry ascent's integral from level i to the LCL, one midpoint per whole model layer:
    // dry(point) gives the excess at a layer midpoint below the LCL, at(x) any other one.
    template <class Dry, class At>
    double dry_ascent(std::size_t i, double plcl, Dry dry, At at);
    LiftResult run_estimate(std::size_t i, double cin_floor, bool* unsure);
    EstPoint est_point(std::size_t i, double x, double ln_x, double p_lcl) const;
    void ensure_est_steps(std::size_t k);

    std::size_t n_ = 0;
    const double* p_ = nullptr;
    const double* t_ = nullptr;
    const double* td_ = nullptr;
    std::vector<double> lnp_;
    // Where ln p[k] falls in the table: pair offset (negative: outside) and fraction.
    std::vector<std::ptrdiff_t> level_c2_;
    std::vector<double> level_u_;
    // An estimate's integration steps of layer k (same slots as steps_): the
    // table column's pair offset (negative: look the point up) and the
    // fraction past it, ln of the step's ratio,
    // the environment's virtual temperature (the pressure of a step looked
    // up) and ln p (shared with ensure_layer_steps).
    std::vector<std::uint8_t> est_built_;
    std::vector<double> est_u_, est_lg_, est_env_, est_lnx_;
    std::vector<std::ptrdiff_t> est_c2_;
    std::vector<Point> level_;  // at level k >= 1 as the levels above the start see it
    std::vector<Point> dry_;    // midpoint of layer k (k, k+1)
    std::vector<double> dry_lg_;
    std::vector<std::uint8_t> dry_ok_;
    // Integration steps of layer k: step_from_[k] .. step_from_[k+1] in steps_,
    // built when a lift first crosses the layer.
    std::vector<std::size_t> step_from_;
    std::vector<std::uint8_t> steps_built_;
    std::vector<Point> steps_;
    std::vector<double> step_lg_;
    std::vector<std::uint8_t> step_ok_;
    std::vector<std::size_t> step_count_;  // steps of layer k, once built
    // Per-lift scratch.
    std::vector<Point> pts_;
    std::vector<double> lg_;
    std::vector<double> es_;
    std::vector<double> level_e_;
    std::vector<std::size_t> ids_;
    // evaluate()'s lanes.
    std::vector<double> tp_, lpi_;
    std::vector<std::size_t> lout_;
    // search()'s per-level values.
    std::vector<double> level_cape_;
    std::vector<std::uint8_t> level_exact_;
};

}  // namespace wrf::met::inflow
