#include "tessel/winsorize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tessel {

namespace {

// The k-th smallest (from 0) of the n values of src, which stays as it is; a and b (n entries each) are scratch.
// Three-way partitions around a pivot, written branch-free (each value is stored on both sides and only the
// matching side's count advances): a row costs a few passes without the mispredicted comparisons that
// dominate std::nth_element on unordered data, and runs of equal values end the search as soon as k falls
// among them.
double select_kth(const double* src, Index n, Index k, double* a, double* b) {
    const double* cur = src;
    double* const scratch[2] = {a, b};
    double* into = a;
    for (int round = 0; n > 24; ++round) {
        if (round == 64) {  // pivots keep missing (a contrived order): finish with the library's selection
            if (cur != into) std::copy(cur, cur + n, into);
            std::nth_element(into, into + k, into + n);
            return into[k];
        }
        const double x = cur[0], y = cur[n / 2], z = cur[n - 1];
        const double pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
        Index less = 0, more = 0;
        for (Index i = 0; i < n; ++i) {
            const double v = cur[i];
            into[less] = v;
            into[n - 1 - more] = v;
            less += v < pivot;
            more += v > pivot;
        }
        if (k < less) {
            n = less;
        } else if (k >= n - more) {
            k -= n - more;
            into += n - more;
            n = more;
        } else {
            return pivot;
        }
        cur = into;
        into = scratch[(round + 1) % 2];
    }
    if (cur != into) std::copy(cur, cur + n, into);
    std::nth_element(into, into + k, into + n);
    return into[k];
}

// How many of the n values of v lie under `upper`, and (in `largest`) the largest of them (-inf if none).
Index values_under(const double* v, Index n, double upper, double& largest) {
    Index under = 0;
    largest = -std::numeric_limits<double>::infinity();
    for (Index j = 0; j < n; ++j) {
        const bool below = v[j] < upper;
        under += below;
        largest = below && v[j] > largest ? v[j] : largest;
    }
    return under;
}

// Rows this long have their median searched in a band first (band_median).
constexpr Index kBandedRows = 512;
// Values sampled to place the band, and the sample ranks on either side of the middle's that bound it: the
// middle of a row falls outside them for about one row in two hundred (then the whole row is searched).
constexpr Index kSample = 128;
constexpr Index kBandHalfWidth = 16;

// The middle value(s) of src's n values as median_of wants them, from the values between two of a sample's order
// statistics: one pass counts the values under and over the band and gathers the band's (about a quarter of
// the row), where the selection then runs. False when a middle value lies outside the band.
bool band_median(const double* src, Index n, double* band, double* a, double* b, double& upper, double& lower,
                 Index& under) {
    const Index mid = n / 2;
    double sample[kSample];
    for (Index i = 0; i < kSample; ++i) sample[i] = src[i * n / kSample];
    const Index at = mid * kSample / n;
    double* const lo_at = sample + std::max<Index>(0, at - kBandHalfWidth);
    double* const hi_at = sample + std::min<Index>(kSample - 1, at + kBandHalfWidth);
    std::nth_element(sample, lo_at, sample + kSample);
    std::nth_element(lo_at + 1 <= hi_at ? lo_at + 1 : lo_at, hi_at, sample + kSample);
    const double lo = *lo_at, hi = *hi_at;
    Index below = 0, above = 0, m = 0;
    for (Index j = 0; j < n; ++j) {
        const double v = src[j];
        band[m] = v;
        const bool low = v < lo, high = v > hi;
        m += !(low | high);
        below += low;
        above += high;
    }
    // Both middle values (rank mid, and mid - 1 for even n) must be among the band's ranks below .. below + m - 1.
    if (mid < below || mid >= below + m || (n % 2 == 0 && mid - 1 < below)) return false;
    upper = select_kth(band, m, mid - below, a, b);
    if (n % 2) return true;
    // The value below the middle is the band's largest under `upper` (every value under the band is smaller).
    under = below + values_under(band, m, upper, lower);
    return true;
}

// Median of the n values of src (kept as they are); mean of the two middle values for even n, as numpy
// computes it. a, b and band: scratch of n entries each.
double median_of(const double* src, Index n, double* a, double* b, double* band) {
    const Index mid = n / 2;
    double upper, lower;
    Index under;
    if (n >= kBandedRows && band_median(src, n, band, a, b, upper, lower, under)) {
        if (n % 2) return upper;
        return ((under >= mid ? lower : upper) + upper) / 2.0;
    }
    upper = select_kth(src, n, mid, a, b);
    if (n % 2) return upper;
    // The middle value below: the largest value under `upper`, or `upper` itself when fewer than mid values
    // lie under it (it is then tied with the one below the middle).
    under = values_under(src, n, upper, lower);
    return ((under >= mid ? lower : upper) + upper) / 2.0;
}

// numpy's "linear" quantile of buf[0, n) (reorders buf): virtual index (n - 1) * q, then its two-sided lerp.
double quantile_inplace(double* buf, Index n, double q) {
    const double virt = static_cast<double>(n - 1) * q;
    if (virt >= static_cast<double>(n - 1)) return *std::max_element(buf, buf + n);
    if (virt <= 0.0) return *std::min_element(buf, buf + n);
    const double prev = std::floor(virt);
    const auto i = static_cast<Index>(prev);
    std::nth_element(buf, buf + i, buf + n);
    const double a = buf[i];
    const double b = *std::min_element(buf + i + 1, buf + n);
    const double g = virt - prev;
    const double diff = b - a;
    return g >= 0.5 ? b - diff * (1.0 - g) : a + diff * g;
}

void mean_std(const double* v, Index n, double& mean, double& sd) {
    double s = 0.0;
    for (Index j = 0; j < n; ++j) s += v[j];
    mean = s / static_cast<double>(n);
    double ss = 0.0;
    for (Index j = 0; j < n; ++j) {
        const double d = v[j] - mean;
        ss += d * d;
    }
    sd = n > 1 ? std::sqrt(ss / static_cast<double>(n - 1)) : kNaN;
}

}  // namespace

WinsorizeMethod parse_winsorize_method(std::string_view name) {
    if (name == "mad") return WinsorizeMethod::mad;
    if (name == "percentile") return WinsorizeMethod::percentile;
    if (name == "std") return WinsorizeMethod::std;
    throw std::invalid_argument("winsorize: unknown method '" + std::string(name) +
                                "', expect one of mad, percentile, std");
}

WinsorizeBounds winsorize_bounds(const double* x, Index n, const WinsorizeOptions& opt, WinsorizeScratch& scratch) {
    if (static_cast<Index>(scratch.buf.size()) < n) scratch.buf.resize(static_cast<std::size_t>(n));
    double* buf = scratch.buf.data();
    Index m = 0;
    for (Index j = 0; j < n; ++j) {
        const double v = x[j];
        buf[m] = v;
        m += std::isfinite(v);
    }
    WinsorizeBounds b;
    if (m == 0) return b;
    switch (opt.method) {
        case WinsorizeMethod::mad: {
            if (static_cast<Index>(scratch.a.size()) < m) {
                scratch.a.resize(static_cast<std::size_t>(m));
                scratch.b.resize(static_cast<std::size_t>(m));
                scratch.band.resize(static_cast<std::size_t>(m));
            }
            double* dev = scratch.a.data();
            double* spare = scratch.b.data();
            double* band = scratch.band.data();
            const double med = median_of(buf, m, dev, spare, band);
            for (Index j = 0; j < m; ++j) dev[j] = std::fabs(buf[j] - med);
            const double mad = median_of(dev, m, buf, spare, band);
            const double width = opt.k * kMadToSigma * mad;
            b = {med - width, med + width};
            break;
        }
        case WinsorizeMethod::percentile:
            b = {quantile_inplace(buf, m, opt.lower_q), quantile_inplace(buf, m, opt.upper_q)};
            break;
        case WinsorizeMethod::std: {
            double mean, sd;
            mean_std(buf, m, mean, sd);
            b = {mean - opt.k * sd, mean + opt.k * sd};
            break;
        }
    }
    return b;
}

void winsorize_row(const double* x, Index n, double* out, const WinsorizeOptions& opt, WinsorizeScratch& scratch) {
    const WinsorizeBounds b = winsorize_bounds(x, n, opt, scratch);
    // Comparisons with a NaN bound are false, so a missing bound leaves that side unclipped.
    for (Index j = 0; j < n; ++j) {
        double v = x[j];
        v = v < b.lower ? b.lower : v;
        v = v > b.upper ? b.upper : v;
        out[j] = v;
    }
}

void winsorize(ConstPanel x, Panel out, const WinsorizeOptions& opt) {
    if (!same_shape(out, x.rows, x.cols)) throw std::invalid_argument("winsorize: output shape must equal input shape");
    if (!(opt.k >= 0.0)) throw std::invalid_argument("winsorize: k must be >= 0");
    if (!(0.0 <= opt.lower_q && opt.lower_q <= opt.upper_q && opt.upper_q <= 1.0))
        throw std::invalid_argument("winsorize: quantiles must satisfy 0 <= lower_q <= upper_q <= 1");
    for_rows_with_scratch<WinsorizeScratch>(x.rows, 16, [&](Index i, WinsorizeScratch& scratch) {
        winsorize_row(x.row_ptr(i), x.cols, out.row_ptr(i), opt, scratch);
    });
}

}  // namespace tessel
