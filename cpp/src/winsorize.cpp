#include "tessel/winsorize.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tessel {

namespace {

// Median of buf[0, n) (reorders buf); mean of the two middle values for even n, as numpy computes it.
double median_inplace(double* buf, Index n) {
    const Index mid = n / 2;
    std::nth_element(buf, buf + mid, buf + n);
    const double upper = buf[mid];
    if (n % 2) return upper;
    const double lower = *std::max_element(buf, buf + mid);
    return (lower + upper) / 2.0;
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
            const double med = median_inplace(buf, m);
            for (Index j = 0; j < m; ++j) buf[j] = std::fabs(buf[j] - med);
            const double mad = median_inplace(buf, m);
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
