// Filter design: Butterworth filters as scipy.signal.butter designs them, their polynomial form and
// second-order sections, the stored high-pass tables and the high-pass through the state space.
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "qx/errors.hpp"
#include "qx/models/c2d.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/signals/filters.hpp"

namespace qx {

namespace {

using Complex = std::complex<double>;

// Complex products spelled out in the order in which NumPy evaluates them, so that the designs
// carry SciPy's rounding: a Butterworth denominator at a low band is ill-conditioned enough for a
// one-bit difference to change the filter.
Complex times(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// numpy.prod: a running product from the first element.
Complex product(const std::vector<Complex>& v) {
    Complex acc{1.0, 0.0};
    for (std::size_t i = 0; i < v.size(); ++i) acc = i == 0 ? v[0] : times(acc, v[i]);
    return acc;
}

// The polynomial with the given roots, multiplied out one root at a time by numpy.convolve with
// [1, -r]. Each new coefficient is a two-term dot product, which BLAS's zdotu forms as
// (a_i.re (-r.re) + a_{i+1}.re) - a_i.im (-r.im) and a_i.re (-r.im) + (a_i.im (-r.re) + a_{i+1}.im).
// The roots come in conjugate pairs, so the real part is the polynomial.
Vec poly_real(const std::vector<Complex>& roots) {
    std::vector<Complex> a{{1.0, 0.0}};
    for (const Complex& root : roots) {
        const Complex y{-root.real(), -root.imag()};
        std::vector<Complex> next(a.size() + 1);
        next[0] = a[0];
        for (std::size_t i = 0; i + 1 < a.size(); ++i) {
            const Complex x0 = a[i], x1 = a[i + 1];
            next[i + 1] = {(x0.real() * y.real() + x1.real()) - x0.imag() * y.imag(),
                           x0.real() * y.imag() + (x0.imag() * y.real() + x1.imag())};
        }
        const Complex last = a.back();
        next[a.size()] = {last.real() * y.real() - last.imag() * y.imag(),
                          last.real() * y.imag() + last.imag() * y.real()};
        a = std::move(next);
    }
    Vec out(static_cast<Index>(a.size()));
    for (std::size_t i = 0; i < a.size(); ++i) out[static_cast<Index>(i)] = a[i].real();
    return out;
}

std::vector<Complex> to_vector(const CVec& v) { return std::vector<Complex>(v.data(), v.data() + v.size()); }

// Poles of the analog Butterworth prototype, -exp(j pi m / (2N)) for m = -N+1, -N+3, ..., N-1;
// the angle is formed as NumPy forms (1j pi m) / (2N): pi m times the reciprocal of 2N.
std::vector<Complex> prototype_poles(Index order) {
    std::vector<Complex> p;
    const double scale = 1.0 / (2.0 * static_cast<double>(order));
    for (Index m = -order + 1; m < order; m += 2) {
        const double angle = (std::numbers::pi * static_cast<double>(m)) * scale;
        p.emplace_back(-std::cos(angle), -std::sin(angle));
    }
    return p;
}

}  // namespace

Zpk butter_zpk(Index order, double band, FilterType type) {
    if (!(band > 0.0)) throw ValueError(band_not_positive_message);
    if (order < 0) throw ValueError("Filter order must be a nonnegative integer");
    if (band >= 1.0) throw ValueError(band_not_below_one_message);
    const double fs2 = 4.0;  // bilinear transformation at a sampling rate of 2
    const double warped = 4.0 * std::tan(std::numbers::pi * band / 2.0);
    const std::vector<Complex> prototype = prototype_poles(order);

    std::vector<Complex> p;
    double k;
    double zero;  // every digital zero: -1 for the low-pass, 1 for the high-pass
    double numerator_gain;  // prod(fs2 - z) over the analog zeros
    if (type == FilterType::lowpass) {
        for (const Complex& q : prototype) p.emplace_back(warped * q.real(), warped * q.imag());
        k = std::pow(warped, static_cast<double>(order));
        zero = -1.0;
        numerator_gain = 1.0;
    } else {
        std::vector<Complex> negated;
        for (const Complex& q : prototype) negated.emplace_back(-q.real(), -q.imag());
        k = complex_divide({1.0, 0.0}, product(negated)).real();
        for (const Complex& q : prototype) p.push_back(complex_divide({warped, 0.0}, q));
        zero = 1.0;
        numerator_gain = 1.0;
        for (Index i = 0; i < order; ++i) numerator_gain *= fs2;
    }

    std::vector<Complex> digital, differences;
    for (const Complex& q : p) {
        digital.push_back(complex_divide({fs2 + q.real(), 0.0 + q.imag()}, {fs2 - q.real(), 0.0 - q.imag()}));
        differences.emplace_back(fs2 - q.real(), 0.0 - q.imag());
    }
    Zpk zpk;
    zpk.z = CVec::Constant(order, Complex(zero, 0.0));
    zpk.p = CVec::Map(digital.data(), static_cast<Index>(digital.size()));
    zpk.k = k * complex_divide({numerator_gain, 0.0}, product(differences)).real();
    return zpk;
}

TransferFunction zpk2tf(const Zpk& zpk) {
    return {zpk.k * poly_real(to_vector(zpk.z)), poly_real(to_vector(zpk.p))};
}

TransferFunction butter(Index order, double band, FilterType type) {
    return zpk2tf(butter_zpk(order, band, type));
}

namespace {

bool is_real(Complex c) { return c.imag() == 0.0; }

void erase_at(std::vector<Complex>& v, std::size_t i) { v.erase(v.begin() + static_cast<std::ptrdiff_t>(i)); }

// One of each conjugate pair (positive imaginary part, the pair averaged) followed by the real
// values, both sorted as scipy.signal's zpk2sos sorts them.
std::vector<Complex> pairs_then_reals(std::vector<Complex> z) {
    const double tol = 100.0 * std::numeric_limits<double>::epsilon();
    std::stable_sort(z.begin(), z.end(), [](Complex a, Complex b) {
        if (a.real() != b.real()) return a.real() < b.real();
        return std::abs(a.imag()) < std::abs(b.imag());
    });
    std::vector<Complex> reals, positive, negative;
    for (const Complex& c : z) {
        if (std::abs(c.imag()) <= tol * std::abs(c))
            reals.emplace_back(c.real(), 0.0);
        else
            (c.imag() > 0.0 ? positive : negative).push_back(c);
    }
    const auto unmatched = [] {
        return ValueError("Array contains complex value with no matching conjugate.");
    };
    if (positive.size() != negative.size()) throw unmatched();
    const auto by_imaginary = [](Complex a, Complex b) { return std::abs(a.imag()) < std::abs(b.imag()); };
    // Runs of (nearly) equal real part are ordered by their imaginary parts.
    std::size_t start = 0;
    while (start < positive.size()) {
        std::size_t stop = start + 1;
        while (stop < positive.size() &&
               positive[stop].real() - positive[stop - 1].real() <= tol * std::abs(positive[stop - 1]))
            ++stop;
        std::stable_sort(positive.begin() + static_cast<std::ptrdiff_t>(start),
                         positive.begin() + static_cast<std::ptrdiff_t>(stop), by_imaginary);
        std::stable_sort(negative.begin() + static_cast<std::ptrdiff_t>(start),
                         negative.begin() + static_cast<std::ptrdiff_t>(stop), by_imaginary);
        start = stop;
    }
    std::vector<Complex> out;
    for (std::size_t i = 0; i < positive.size(); ++i) {
        if (std::abs(positive[i] - std::conj(negative[i])) > tol * std::abs(negative[i])) throw unmatched();
        out.push_back((positive[i] + std::conj(negative[i])) / 2.0);
    }
    out.insert(out.end(), reals.begin(), reals.end());
    return out;
}

// The pole closest to the unit circle (first of equals).
std::size_t worst_pole(const std::vector<Complex>& p) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < p.size(); ++i)
        if (std::abs(1.0 - std::abs(p[i])) < std::abs(1.0 - std::abs(p[best]))) best = i;
    return best;
}

enum class Kind { real, complex, any };

// The zero nearest to `to` among those of the given kind.
std::size_t nearest(const std::vector<Complex>& from, Complex to, Kind kind) {
    std::vector<std::size_t> order(from.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return std::abs(from[a] - to) < std::abs(from[b] - to); });
    for (std::size_t i : order)
        if (kind == Kind::any || (kind == Kind::real) == is_real(from[i])) return i;
    throw IndexError(index_error_text(0, 0, 0));
}

Complex take(std::vector<Complex>& v, std::size_t i) {
    const Complex c = v[i];
    erase_at(v, i);
    return c;
}

// One section [b0 b1 b2 1 a1 a2] from up to two zeros and two poles, coefficients right-aligned.
RowVec section(const std::vector<Complex>& z, const std::vector<Complex>& p) {
    const Vec b = poly_real(z), a = poly_real(p);
    RowVec row = RowVec::Zero(6);
    row.segment(3 - b.size(), b.size()) = b.transpose();
    row.segment(6 - a.size(), a.size()) = a.transpose();
    return row;
}

}  // namespace

Mat zpk2sos(const Zpk& zpk) {
    std::vector<Complex> z(zpk.z.data(), zpk.z.data() + zpk.z.size());
    std::vector<Complex> p(zpk.p.data(), zpk.p.data() + zpk.p.size());
    if (z.empty() && p.empty()) return (Mat(1, 6) << zpk.k, 0.0, 0.0, 1.0, 0.0, 0.0).finished();
    while (p.size() < z.size()) p.emplace_back(0.0);
    while (z.size() < p.size()) z.emplace_back(0.0);
    const Index n_sections = static_cast<Index>(p.size() + 1) / 2;
    if (p.size() % 2 == 1) {
        p.emplace_back(0.0);
        z.emplace_back(0.0);
    }
    z = pairs_then_reals(z);
    p = pairs_then_reals(p);
    const auto count_real = [](const std::vector<Complex>& v) {
        return std::count_if(v.begin(), v.end(), is_real);
    };

    Mat sos = Mat::Zero(n_sections, 6);
    for (Index si = n_sections - 1; si >= 0; --si) {
        const Complex p1 = take(p, worst_pole(p));
        if (is_real(p1) && count_real(p) == 0) {
            // The last real pole goes with the nearest real zero.
            const Complex z1 = take(z, nearest(z, p1, Kind::real));
            sos.row(si) = section({z1, 0.0}, {p1, 0.0});
        } else if (p.size() + 1 == z.size() && !is_real(p1) && count_real(p) == 1 && count_real(z) == 1) {
            // One real pole and one real zero remain for each other: this pair takes complex zeros.
            const Complex z1 = take(z, nearest(z, p1, Kind::complex));
            sos.row(si) = section({z1, std::conj(z1)}, {p1, std::conj(p1)});
        } else {
            Complex p2;
            if (is_real(p1)) {
                std::vector<Complex> reals;
                std::vector<std::size_t> where;
                for (std::size_t i = 0; i < p.size(); ++i)
                    if (is_real(p[i])) {
                        reals.push_back(p[i]);
                        where.push_back(i);
                    }
                p2 = take(p, where[worst_pole(reals)]);
            } else {
                p2 = std::conj(p1);
            }
            if (z.empty()) {
                sos.row(si) = section({}, {p1, p2});
                continue;
            }
            const Complex z1 = take(z, nearest(z, p1, Kind::any));
            if (!is_real(z1)) {
                sos.row(si) = section({z1, std::conj(z1)}, {p1, p2});
            } else if (!z.empty()) {
                const Complex z2 = take(z, nearest(z, p1, Kind::real));
                sos.row(si) = section({z1, z2}, {p1, p2});
            } else {
                sos.row(si) = section({z1}, {p1, p2});
            }
        }
    }
    sos.row(0).head(3) *= zpk.k;
    return sos;
}

namespace {

struct StoredDesign {
    Index order;
    double band;
    std::vector<double> b, a;
};

// Order-n Butterworth high-pass designs at these cut-offs, kept exactly as tabulated: a design
// computed afresh differs from them in the last digits.
const std::vector<StoredDesign>& stored_designs() {
    static const std::vector<StoredDesign> designs{
        {4,
         0.002,
         {0.9918242120005334, -3.9672968480021362, 5.950945272003207, -3.9672968480021407, 0.9918242120005355},
         {1.0, -3.9835812586585195, 5.950878429266695, -3.95101243657283, 0.9837152675104777}},
        {4,
         0.003,
         {0.9877613892768259, -3.951045557107303, 5.9265683356609555, -3.9510455571073035, 0.9877613892768259},
         {1.0, -3.97537191256092, 5.926418555965423, -3.926719197756784, 0.975672562146085}},
        {6,
         0.1,
         {0.5432977372266496, -3.2597864233598983, 8.149466058399748, -10.865954744533001, 8.149466058399753,
          -3.2597864233599028, 0.5432977372266505},
         {1.0, -4.787135498852134, 9.64951772872191, -10.469078892543862, 6.441111881008068, -2.1290387500304493,
          0.29517243134915494}},
    };
    return designs;
}

Vec to_vec(const std::vector<double>& v) {
    return Eigen::Map<const Vec>(v.data(), static_cast<Index>(v.size()));
}

}  // namespace

std::optional<TransferFunction> stored_highpass(Index order, double band) {
    for (const StoredDesign& d : stored_designs())
        if (d.order == order && std::abs(band - d.band) <= 1e-08 + 1e-05 * std::abs(d.band))
            return TransferFunction{to_vec(d.b), to_vec(d.a)};
    return std::nullopt;
}

TransferFunction butter_highpass_state_space(Index n, double band, Host& host) {
    if (!(band >= 0.0)) throw ValueError(band_not_positive_message);
    if (band >= 1.0) throw ValueError(band_not_below_one_message);
    const double Ts = 0.5;
    const double Wn = (2.0 / Ts) * std::tan(std::numbers::pi * band * Ts);

    // Analog prototype with cut-off 1: the upper poles, their conjugates, -1 for an odd order.
    std::vector<Complex> upper, p;
    for (Index i = 1; i <= n / 2; ++i)
        upper.push_back(std::exp(Complex(0.0, std::numbers::pi * static_cast<double>(2 * i - 1) /
                                                      (2.0 * static_cast<double>(n)) +
                                                  std::numbers::pi / 2.0)));
    p = upper;
    for (const Complex& c : upper) p.push_back(std::conj(c));
    if (n > 0 && n % 2 == 1) p.emplace_back(-1.0, 0.0);
    Complex gain(1.0, 0.0);
    for (const Complex& c : p) gain *= -c;
    Zpk prototype;
    prototype.z = CVec(0);
    prototype.p = CVec::Map(p.data(), static_cast<Index>(p.size()));
    prototype.k = gain.real();
    const TransferFunction tf = zpk2tf(prototype);
    bool badly_conditioned = false;
    const StateSpace lowpass = tf2ss(tf.b, tf.a, badly_conditioned);

    // s -> Wn / s in state space; every step below is of order n^3.
    host.check_interrupt();
    const Mat a_inverse = inv(lowpass.A);
    host.check_interrupt();
    const Mat a_solve_b = solve(lowpass.A, lowpass.B);
    const StateSpace highpass{Wn * a_inverse, -Wn * a_solve_b, lowpass.C * a_inverse,
                              lowpass.D - lowpass.C * a_solve_b};
    host.check_interrupt();
    const StateSpace digital = tustin_discretize(highpass, Ts);
    host.check_interrupt();
    return ss2tf(digital, &host);
}

}  // namespace qx
