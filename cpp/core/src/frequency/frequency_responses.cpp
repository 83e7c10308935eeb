// Responses of q^-1 polynomials on the unit circle: Horner evaluation, rational and MISO frequency
// responses, and Bode magnitude and unwrapped phase.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "qx/errors.hpp"
#include "qx/frequency/frequency.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

namespace {

constexpr double pi = std::numbers::pi;

void warn_unless_finite(bool finite, WarningSink& warnings) {
    if (!finite)
        warnings.warn(WarningKind::runtime,
                      "divide by zero encountered in divide: the denominator vanishes at a frequency");
}

}  // namespace

CVec unit_circle(const Vec& w) {
    CVec z(w.size());
    // Each frequency w[k] in radians maps to exp(j w[k]), the point on the unit circle where the
    // polynomials are evaluated.
    for (Index k = 0; k < w.size(); ++k) z[k] = Complex(std::cos(w[k]), std::sin(w[k]));
    return z;
}

// Horner evaluation with c[0] as the coefficient of the highest power, so c = {1, 2} at z gives z
// + 2; an empty c yields zero at every z.
CVec polyval(const Vec& c, const CVec& z) {
    CVec y = CVec::Zero(z.size());
    for (Index k = 0; k < z.size(); ++k) {
        double re = 0.0, im = 0.0;
        const double zr = z[k].real(), zi = z[k].imag();
        for (Index i = 0; i < c.size(); ++i) {
            // The real part goes to a temporary because the imaginary update on the next line
            // still needs the old re.
            const double next_re = re * zr - im * zi + c[i];
            im = re * zi + im * zr;
            re = next_re;
        }
        y[k] = Complex(re, im);
    }
    return y;
}

CVec rational_response(const Vec& b, const Vec& a, const Vec& w) {
    const CVec z = unit_circle(w);
    const CVec num = polyval(b, z), den = polyval(a, z);
    CVec response(z.size());
    // Each point is divided separately, so a zero denominator affects only that frequency.
    for (Index k = 0; k < z.size(); ++k) response[k] = complex_divide(num[k], den[k]);
    return response;
}

Bode bode(const Vec& b, const Vec& a, const Vec& w, Index run) {
    // An empty grid skips the check, so any run is accepted; otherwise six frequencies split with
    // run 3 into two runs that are unwrapped separately.
    if (w.size() > 0 && (run <= 0 || w.size() % run != 0))
        throw ValueError("bode: the frequencies do not split into runs of the given length");
    const CVec response = rational_response(b, a, w);
    Bode result{Vec(w.size()), Vec(w.size())};
    Vec angle(w.size());
    for (Index k = 0; k < w.size(); ++k) {
        // hypot gives the modulus without squaring, so large responses do not overflow.
        result.magnitude[k] = std::hypot(response[k].real(), response[k].imag());
        angle[k] = std::atan2(response[k].imag(), response[k].real());
    }
    // numpy.unwrap with period 2 pi: each step is brought into [-pi, pi) (a step of exactly +pi
    // stays +pi) unless it is already smaller than pi in magnitude; corrections accumulate.
    for (Index start = 0; start < w.size(); start += run) {
        double correction = 0.0;
        // Each run starts from its own raw angle with the correction reset, so no jump carries
        // over between runs.
        result.phase_degrees[start] = angle[start];
        for (Index k = start + 1; k < start + run; ++k) {
            const double step = angle[k] - angle[k - 1];
            // Worked step: 3*pi/2 gives fmod(5*pi/2, 2*pi) = pi/2, shifted to -pi/2, so the
            // correction is -2*pi.
            double wrapped = std::fmod(step + pi, 2.0 * pi);  // a modulo that takes the divisor's sign
            if (wrapped < 0.0) wrapped += 2.0 * pi;
            wrapped -= pi;
            if (wrapped == -pi && step > 0.0) wrapped = pi;
            double step_correction = wrapped - step;
            // Steps shorter than pi keep a zero correction, so rounding in fmod cannot shift them.
            if (std::fabs(step) < pi) step_correction = 0.0;
            correction += step_correction;
            result.phase_degrees[k] = angle[k] + correction;
        }
    }
    // Conversion to degrees comes last because the unwrapping works in radians.
    for (Index k = 0; k < w.size(); ++k) result.phase_degrees[k] = result.phase_degrees[k] * 180.0 / pi;
    return result;
}

CMat miso_frequency_response(const Vec& a, const Mat& B, const Vec& w) {
    // Padding numerator and denominator to one length makes the shared power of z cancel, so each
    // ratio equals that of the q^-1 polynomials.
    const Index length = std::max(a.size(), B.cols());
    Vec a_padded = Vec::Zero(length);
    a_padded.head(a.size()) = a;
    const CVec z = unit_circle(w);
    const CVec den = polyval(a_padded, z);
    CMat response(w.size(), B.rows());
    // One buffer serves every row; each row overwrites the same leading columns, so the zero tail
    // stays valid.
    Vec b_padded = Vec::Zero(length);
    for (Index k = 0; k < B.rows(); ++k) {
        b_padded.head(B.cols()) = B.row(k).transpose();
        const CVec num = polyval(b_padded, z);
        for (Index i = 0; i < w.size(); ++i) response(i, k) = complex_divide(num[i], den[i]);
    }
    return response;
}

Bode bode(const Vec& b, const Vec& a, const Vec& w, Index run, WarningSink& warnings) {
    Bode result = bode(b, a, w, run);
    // The result is returned whether or not the warning fires; any non-finite magnitude stays in
    // it.
    warn_unless_finite(result.magnitude.allFinite(), warnings);
    return result;
}

CMat miso_frequency_response(const Vec& a, const Mat& B, const Vec& w, WarningSink& warnings) {
    CMat response = miso_frequency_response(a, B, w);
    warn_unless_finite(response.allFinite(), warnings);
    return response;
}

}  // namespace qx
