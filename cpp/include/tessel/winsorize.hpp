// Per-date winsorizing: clip each date's cross-section to bounds estimated from that date.
//
// Bounds come from the finite values of the row only: NaN is missing and +/-inf would otherwise swamp the
// mean, the deviation or the interpolated quantiles and switch clipping off for the whole date. Every
// non-missing cell, infinities included, is then clipped to the bounds; NaN stays NaN. A bound that cannot be
// estimated (no finite value; fewer than two for "std") is NaN and clips nothing, as pandas' clip does with a
// NaN threshold.
//
//   mad        median +/- k * 1.4826 * median(|x - median|)   (1.4826 makes the MAD estimate a normal sigma)
//   percentile [q_lo, q_hi] quantiles, linear interpolation between order statistics (numpy's default)
//   std        mean +/- k * sample standard deviation (ddof = 1)
//
// Rows run in parallel (OpenMP); each row is computed by one thread, so results do not depend on the thread
// count.
#pragma once

#include <string_view>
#include <vector>

#include "tessel/panel.hpp"

namespace tessel {

enum class WinsorizeMethod { mad, percentile, std };

inline constexpr double kMadToSigma = 1.4826;

struct WinsorizeOptions {
    WinsorizeMethod method = WinsorizeMethod::mad;
    double k = 3.0;           // width in (MAD-scaled or standard) deviations, for mad and std
    double lower_q = 0.025;   // quantiles for percentile, in [0, 1]
    double upper_q = 0.975;
};

// Parses "mad", "percentile" or "std"; throws std::invalid_argument otherwise.
WinsorizeMethod parse_winsorize_method(std::string_view name);

struct WinsorizeBounds {
    double lower = kNaN;
    double upper = kNaN;
};

// Reusable buffer so a row costs no allocation once it has grown to the widest row.
struct WinsorizeScratch {
    std::vector<double> buf, a, b, band;
};

// Bounds of one row of n values (NaN where they cannot be estimated).
WinsorizeBounds winsorize_bounds(const double* x, Index n, const WinsorizeOptions& opt, WinsorizeScratch& scratch);

// Winsorize one row of n values into out (out may alias x).
void winsorize_row(const double* x, Index n, double* out, const WinsorizeOptions& opt, WinsorizeScratch& scratch);

// Winsorize every row of x into out (same shape).
void winsorize(ConstPanel x, Panel out, const WinsorizeOptions& opt);

}  // namespace tessel
