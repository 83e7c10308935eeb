// The principal matrix logarithm by inverse scaling and squaring on the Schur form (Al-Mohy and
// Higham, 2012), in real arithmetic on the real Schur form wherever the logarithm is real.
//
// The Schur form is never reordered: a reordering rotates a tiny eigenvalue together with one near 1
// and leaves it only the absolute accuracy of the larger one. Square roots are taken of the whole
// quasi-triangular factor; only the Pade approximant sees the off-diagonal part, while the diagonal
// blocks (a real eigenvalue, or a 2 x 2 block holding a complex pair) and the superdiagonal next to
// two real eigenvalues are computed from closed forms, to full relative accuracy however small or
// large the eigenvalues are.
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <type_traits>
#include <vector>

#include "qx/errors.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

namespace {

using Complex = std::complex<double>;
constexpr double pi = 3.14159265358979323846;

// Largest ||X|| for which the degree-m Pade approximant of log(1 + X) is accurate to the unit
// roundoff, m = 1 .. 7.
constexpr std::array<double, 8> pade_reach = {0.0,    1.59e-5, 2.31e-3, 1.94e-2,
                                              6.21e-2, 1.28e-1, 2.06e-1, 2.88e-1};
constexpr int max_pade_degree = 7;
// Square roots beyond this many change nothing in double precision (even 1e-308 has a root within
// pade_reach[7] of 1 after 12); the cap only bounds the work for an extreme non-normal matrix.
constexpr int max_square_roots = 64;

// The m-point Gauss-Legendre rules on [0, 1], m = 1 .. max_pade_degree, nodes t_j and weights w_j:
// log(1 + x) = integral over [0, 1] of x / (1 + t x) dt ~ sum of w_j x / (1 + t_j x).
// The values are those Newton's method on the Legendre recurrence reaches in double precision (a
// few weights lie some units in the last place from the exact ones), written to 17 digits so that
// they convert back to the same doubles and every logarithm keeps its last bits.
struct GaussLegendreRule {
    std::array<double, max_pade_degree> nodes, weights;
};
constexpr std::array<GaussLegendreRule, max_pade_degree> gauss_legendre_rules = {{
    {{0.5}, {1.0}},
    {{0.78867513459481287, 0.21132486540518713}, {0.50000000000000011, 0.50000000000000011}},
    {{0.8872983346207417, 0.5, 0.1127016653792583},
     {0.27777777777777762, 0.44444444444444442, 0.27777777777777762}},
    {{0.93056815579702623, 0.66999052179242813, 0.33000947820757187, 0.069431844202973714},
     {0.17392742256872687, 0.32607257743127305, 0.32607257743127305, 0.17392742256872687}},
    {{0.95308992296933193, 0.7692346550528415, 0.5, 0.23076534494715845, 0.046910077030668018},
     {0.1184634425280945, 0.23931433524968324, 0.28444444444444444, 0.23931433524968324, 0.1184634425280945}},
    {{0.96623475710157603, 0.83060469323313235, 0.61930959304159849, 0.38069040695840151, 0.1693953067668677,
      0.033765242898423975},
     {0.085662246189585248, 0.1803807865240693, 0.23395696728634563, 0.23395696728634563, 0.1803807865240693,
      0.085662246189585248}},
    {{0.97455395617137919, 0.87076559279969723, 0.70292257568869854, 0.5, 0.29707742431130141,
      0.12923440720030277, 0.025446043828620757},
     {0.064742483084434838, 0.13985269574463835, 0.19091502525255952, 0.2089795918367347, 0.19091502525255952,
      0.13985269574463835, 0.064742483084434838}},
}};

template <class Scalar>
using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;

Complex as_complex(double x) { return {x, 0.0}; }
Complex as_complex(Complex z) { return z; }
template <class Scalar>
Scalar from_complex(Complex z) {
    if constexpr (std::is_same_v<Scalar, double>) return z.real();
    else return z;
}

// A diagonal block of a quasi-triangular matrix: one eigenvalue, or two rows holding a complex
// conjugate pair.
struct Block {
    Index start, size;
};

template <class Scalar>
std::vector<Block> diagonal_blocks(const Matrix<Scalar>& T) {
    std::vector<Block> blocks;
    for (Index i = 0; i < T.rows();) {
        const bool pair = std::is_same_v<Scalar, double> && i + 1 < T.rows() && T(i + 1, i) != Scalar(0);
        const Index size = pair ? 2 : 1;
        blocks.push_back({i, size});
        i += size;
    }
    return blocks;
}

// A real 2 x 2 block with the eigenvalues mu +- i nu is mu I + N with N^2 = -nu^2 I, so every
// function of it is Re f(lambda) I + (Im f(lambda) / nu) N for lambda = mu + i nu (nu > 0).
struct PairBlock {
    Complex lambda;
    Eigen::Matrix2d shift;  // N = block - mu I
};

PairBlock pair_block(const Eigen::Matrix2d& block) {
    const double mu = 0.5 * (block(0, 0) + block(1, 1)), half_gap = 0.5 * (block(0, 0) - block(1, 1));
    const double nu = std::sqrt(std::max(-block(0, 1) * block(1, 0) - half_gap * half_gap, 0.0));
    return {{mu, nu}, block - mu * Eigen::Matrix2d::Identity()};
}

// The 2 x 2 block of a real quasi-triangular T at `start` (only real matrices have such blocks).
template <class Scalar>
PairBlock pair_block_at(const Matrix<Scalar>& T, Index start) {
    Eigen::Matrix2d block;
    for (Index i = 0; i < 2; ++i)
        for (Index j = 0; j < 2; ++j) block(i, j) = as_complex(T(start + i, start + j)).real();
    return pair_block(block);
}

template <class Scalar>
Complex eigenvalue_of(const Matrix<Scalar>& T, const Block& b) {
    return b.size == 1 ? as_complex(T(b.start, b.start)) : pair_block_at(T, b.start).lambda;
}

// f(block) for a 2 x 2 block, from f(lambda) and the divided difference f[lambda, conj(lambda)],
// which equals Im f(lambda) / nu.
Eigen::Matrix2d pair_function(const PairBlock& pair, Complex value, Complex divided_difference) {
    return value.real() * Eigen::Matrix2d::Identity() + divided_difference.real() * pair.shift;
}

int unwinding_number(Complex z) { return static_cast<int>(std::ceil((z.imag() - pi) / (2.0 * pi))); }

// lambda^(1/2^s) - 1 without the cancellation of subtracting 1 from a root near 1:
// lambda - 1 = (lambda^(1/2^s) - 1) (1 + lambda^(1/2)) (1 + lambda^(1/4)) ... (1 + lambda^(1/2^s)).
Complex root_minus_one(Complex lambda, int s) {
    if (s == 0) return lambda - 1.0;
    Complex root = std::sqrt(lambda), product = 1.0 + root;
    for (int j = 1; j < s; ++j) {
        root = std::sqrt(root);
        product *= 1.0 + root;
    }
    return (lambda - 1.0) / product;
}

// The divided difference (l2^p - l1^p) / (l2 - l1) of the principal power, accurate also for l1
// close to l2 (through atanh and sinh, with the unwinding number across the branch cut).
Complex power_divided_difference(Complex l1, Complex l2, double p) {
    if (l1 == l2) return p * std::pow(l1, p - 1.0);
    if (std::abs(l2 - l1) > 0.5 * std::abs(l1 + l2)) return (std::pow(l2, p) - std::pow(l1, p)) / (l2 - l1);
    const Complex log1 = std::log(l1), log2 = std::log(l2);
    const Complex z = std::atanh((l2 - l1) / (l2 + l1));
    const Complex argument = p * (z + Complex(0.0, pi * unwinding_number(log2 - log1)));
    return std::exp(0.5 * p * (log1 + log2)) * 2.0 * std::sinh(argument) / (l2 - l1);
}

// The divided difference (log l2 - log l1) / (l2 - l1) of the principal logarithm, likewise.
Complex log_divided_difference(Complex l1, Complex l2) {
    if (l1 == l2) return 1.0 / l1;
    if (std::abs(l2 - l1) > 0.5 * std::abs(l1 + l2)) return (std::log(l2) - std::log(l1)) / (l2 - l1);
    const Complex z = std::atanh((l2 - l1) / (l2 + l1));
    const Complex turn(0.0, pi * unwinding_number(std::log(l2) - std::log(l1)));
    return 2.0 * (z + turn) / (l2 - l1);
}

// ln |lambda| accurate also where |lambda| is close to 1.
double log_modulus(Complex lambda) {
    const double x = std::abs(lambda.real()), y = std::abs(lambda.imag());
    const double large = std::max(x, y), small = std::min(x, y);
    if (large > 0.5 && large < 2.0) return 0.5 * std::log1p((large - 1.0) * (large + 1.0) + small * small);
    return std::log(std::abs(lambda));
}

Complex principal_log(Complex lambda) { return {log_modulus(lambda), std::arg(lambda)}; }

// X with A X + X B = C for blocks of order 1 or 2.
template <class Scalar>
Matrix<Scalar> solve_small_sylvester(const Matrix<Scalar>& A, const Matrix<Scalar>& B,
                                     const Matrix<Scalar>& C) {
    const Index p = A.rows(), q = B.rows();
    if (p == 1 && q == 1) return Matrix<Scalar>::Constant(1, 1, C(0, 0) / (A(0, 0) + B(0, 0)));
    Matrix<Scalar> K = Matrix<Scalar>::Zero(p * q, p * q);
    for (Index j = 0; j < q; ++j) {
        K.block(j * p, j * p, p, p) += A;
        for (Index l = 0; l < q; ++l) K.block(j * p, l * p, p, p).diagonal().array() += B(l, j);
    }
    const Matrix<Scalar> x = K.fullPivLu().solve(Eigen::Map<const Matrix<Scalar>>(C.data(), p * q, 1));
    return Eigen::Map<const Matrix<Scalar>>(x.data(), p, q);
}

// The principal square root of a quasi-triangular matrix, block column by block column
// (Bjorck-Hammarling; Higham's real form for 2 x 2 blocks).
template <class Scalar>
Matrix<Scalar> quasi_triangular_sqrt(const Matrix<Scalar>& T, const std::vector<Block>& blocks) {
    Matrix<Scalar> R = Matrix<Scalar>::Zero(T.rows(), T.cols());
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        const Block& bj = blocks[j];
        if (bj.size == 1) {
            R(bj.start, bj.start) = from_complex<Scalar>(std::sqrt(as_complex(T(bj.start, bj.start))));
        } else {
            const PairBlock pair = pair_block_at(T, bj.start);
            const double alpha = std::sqrt(pair.lambda).real();
            const Eigen::Matrix2d root = alpha * Eigen::Matrix2d::Identity() + pair.shift / (2.0 * alpha);
            R.block(bj.start, bj.start, 2, 2) = root.cast<Scalar>();
        }
        for (std::size_t i = j; i-- > 0;) {
            const Block& bi = blocks[i];
            const Index first = bi.start + bi.size, inner = bj.start - first;
            Matrix<Scalar> rhs = T.block(bi.start, bj.start, bi.size, bj.size);
            if (inner > 0)
                rhs -= R.block(bi.start, first, bi.size, inner) * R.block(first, bj.start, inner, bj.size);
            R.block(bi.start, bj.start, bi.size, bj.size) =
                solve_small_sylvester<Scalar>(R.block(bi.start, bi.start, bi.size, bi.size),
                                              R.block(bj.start, bj.start, bj.size, bj.size), rhs);
        }
    }
    return R;
}

template <class Scalar>
double one_norm(const Matrix<Scalar>& X) {
    return X.size() == 0 ? 0.0 : X.cwiseAbs().colwise().sum().maxCoeff();
}

// ||X^p||_1^(1/p).
template <class Scalar>
double power_norm(const Matrix<Scalar>& X, int p) {
    Matrix<Scalar> power = X;
    for (int k = 1; k < p; ++k) power = (power * X).eval();
    return std::pow(one_norm(power), 1.0 / p);
}

// The degree-m Pade approximant of log(I + R) as a sum of partial fractions.
template <class Scalar>
Matrix<Scalar> pade_log(const Matrix<Scalar>& R, int m) {
    const GaussLegendreRule& rule = gauss_legendre_rules[m - 1];
    const Index n = R.rows();
    Matrix<Scalar> sum = Matrix<Scalar>::Zero(n, n);
    for (int j = 0; j < m; ++j) {
        const Matrix<Scalar> shifted = Matrix<Scalar>::Identity(n, n) + Scalar(rule.nodes[j]) * R;
        sum += Scalar(rule.weights[j]) * shifted.partialPivLu().solve(R);
    }
    return sum;
}

// The degree of the Pade approximant and the number of square roots (Al-Mohy and Higham's choice,
// with exact 1-norms of the powers of T - I). `T` holds the s0 roots already taken and receives
// the further ones.
template <class Scalar>
int choose_degree(Matrix<Scalar>& T, const std::vector<Block>& blocks, int& s) {
    const Index n = T.rows();
    const int s0 = s;
    int extra = 0;
    Matrix<Scalar> R = T - Matrix<Scalar>::Identity(n, n);
    double d3 = power_norm(R, 3);
    const double a2 = std::max(power_norm(R, 2), d3);
    for (int m = 1; m <= 2; ++m)
        if (a2 <= pade_reach[m]) return m;
    while (s < max_square_roots) {
        if (s > s0) d3 = power_norm(R, 3);
        const double d4 = power_norm(R, 4), a3 = std::max(d3, d4);
        bool one_more_root = false;
        if (a3 <= pade_reach[max_pade_degree]) {
            int j1 = 3;
            while (a3 > pade_reach[j1]) ++j1;
            if (j1 <= 6) return j1;
            if (0.5 * a3 <= pade_reach[5] && extra < 2) {
                ++extra;
                one_more_root = true;
            }
        }
        if (!one_more_root) {
            const double d5 = power_norm(R, 5), eta = std::min(a3, std::max(d4, d5));
            for (int m = 6; m <= max_pade_degree; ++m)
                if (eta <= pade_reach[m]) return m;
        }
        T = quasi_triangular_sqrt(T, blocks);
        R = T - Matrix<Scalar>::Identity(n, n);
        ++s;
    }
    return max_pade_degree;
}

// The principal logarithm of a quasi-triangular T without eigenvalues at 0 or (for a real T) on
// the closed negative real axis.
template <class Scalar>
Matrix<Scalar> quasi_triangular_log(const Matrix<Scalar>& T0) {
    const Index n = T0.rows();
    const std::vector<Block> blocks = diagonal_blocks(T0);
    int s = 0;
    for (const Block& b : blocks) {
        Complex root = eigenvalue_of(T0, b);
        int roots = 0;
        while (std::abs(root - 1.0) > pade_reach[max_pade_degree] && roots < max_square_roots) {
            root = std::sqrt(root);
            ++roots;
        }
        s = std::max(s, roots);
    }
    Matrix<Scalar> T = T0;
    for (int k = 0; k < s; ++k) T = quasi_triangular_sqrt(T, blocks);
    const int m = choose_degree(T, blocks, s);
    const double p = std::ldexp(1.0, -s);

    // T^(1/2^s) - I with its diagonal blocks and the superdiagonal between two real eigenvalues
    // taken from T0 directly.
    Matrix<Scalar> R = T - Matrix<Scalar>::Identity(n, n);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const Block& b = blocks[k];
        if (b.size == 1) {
            R(b.start, b.start) = from_complex<Scalar>(root_minus_one(as_complex(T0(b.start, b.start)), s));
        } else {
            const PairBlock pair = pair_block_at(T0, b.start);
            R.block(b.start, b.start, 2, 2) =
                pair_function(pair, root_minus_one(pair.lambda, s),
                              power_divided_difference(pair.lambda, std::conj(pair.lambda), p))
                    .template cast<Scalar>();
        }
        if (k + 1 < blocks.size() && b.size == 1 && blocks[k + 1].size == 1) {
            const Index i = b.start;
            const Complex difference =
                power_divided_difference(as_complex(T0(i, i)), as_complex(T0(i + 1, i + 1)), p);
            R(i, i + 1) = T0(i, i + 1) * from_complex<Scalar>(difference);
        }
    }

    Matrix<Scalar> U = std::ldexp(1.0, s) * pade_log(R, m);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const Block& b = blocks[k];
        if (b.size == 1) {
            U(b.start, b.start) = from_complex<Scalar>(principal_log(as_complex(T0(b.start, b.start))));
        } else {
            const PairBlock pair = pair_block_at(T0, b.start);
            const Complex log_lambda = principal_log(pair.lambda);
            const Eigen::Matrix2d log_block =
                pair_function(pair, log_lambda, log_lambda.imag() / pair.lambda.imag());
            U.block(b.start, b.start, 2, 2) = log_block.template cast<Scalar>();
        }
        if (k + 1 < blocks.size() && b.size == 1 && blocks[k + 1].size == 1) {
            const Index i = b.start;
            const Complex difference =
                log_divided_difference(as_complex(T0(i, i)), as_complex(T0(i + 1, i + 1)));
            U(i, i + 1) = T0(i, i + 1) * from_complex<Scalar>(difference);
        }
    }
    return U;
}

// An eigenvalue of a 1 x 1 diagonal block of the Schur form A = Q T Q^H: the two-sided Rayleigh
// quotient y^H A x / y^H x of its eigenvectors in A's own basis, and its reach.
struct SchurEigenvalue {
    Index position;
    Complex value;
    double reach;
};

// The Schur form knows every eigenvalue only to about u ||A|| absolutely, which is no relative
// accuracy at all for a pole of 1e-12 beside one near 1 when A is not triangular (a companion
// form). The Rayleigh quotient of the Schur form's eigenvectors is correct to first order and is
// rounded only as the products y^H A x are, that is to the eigenvalue's componentwise reach. It is
// taken for an eigenvalue whose uncertainty in the Schur form (n u ||A|| ||y|| ||x|| / |y^H x|)
// is below half its distance to every other eigenvalue; near a repeated eigenvalue first order
// fails, and the Schur value stays.
template <class Scalar>
std::vector<SchurEigenvalue> schur_eigenvalues(const Mat& A, const Matrix<Scalar>& T,
                                               const Matrix<Scalar>& Q, const std::vector<Block>& blocks) {
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    using RowVector = Eigen::Matrix<Scalar, 1, Eigen::Dynamic>;
    const Index n = A.rows();
    const double eps = std::numeric_limits<double>::epsilon();
    const double normwise = eps * static_cast<double>(n) * A.norm();
    const Matrix<Scalar> A_scalar = A.cast<Scalar>();
    std::vector<Complex> spectrum;  // in the order of the rows of T
    for (const Block& b : blocks) {
        spectrum.push_back(eigenvalue_of(T, b));
        if (b.size == 2) spectrum.push_back(std::conj(spectrum.back()));
    }
    std::vector<SchurEigenvalue> result;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        if (blocks[k].size != 1) continue;
        const Index p = blocks[k].start;
        const Scalar lambda = T(p, p);
        // A divisor that vanishes (a repeated eigenvalue) becomes the smallest one rounding can
        // tell from zero, as in LAPACK's trevc.
        const double smallest = std::max(eps * std::abs(lambda), std::numeric_limits<double>::min());
        const auto shifted = [&](const Block& b) {
            return Matrix<Scalar>(T.block(b.start, b.start, b.size, b.size) -
                                  lambda * Matrix<Scalar>::Identity(b.size, b.size));
        };
        const auto solve = [&](const Matrix<Scalar>& M, const Matrix<Scalar>& rhs) -> Matrix<Scalar> {
            if (M.size() > 1) return M.partialPivLu().solve(rhs);
            return rhs / (std::abs(M(0, 0)) < smallest ? Scalar(smallest) : M(0, 0));
        };
        Vector v = Vector::Zero(n);  // right eigenvector of T
        v(p) = Scalar(1);
        for (std::size_t i = k; i-- > 0;) {
            const Block& b = blocks[i];
            const Index after = b.start + b.size, length = p + 1 - after;
            const Matrix<Scalar> rhs = -T.block(b.start, after, b.size, length) * v.segment(after, length);
            v.segment(b.start, b.size) = solve(shifted(b), rhs);
        }
        RowVector w = RowVector::Zero(n);  // left eigenvector of T
        w(p) = Scalar(1);
        for (std::size_t j = k + 1; j < blocks.size(); ++j) {
            const Block& b = blocks[j];
            const Index length = b.start - p;
            const Matrix<Scalar> rhs = -w.segment(p, length) * T.block(p, b.start, length, b.size);
            w.segment(b.start, b.size) = solve(shifted(b).transpose(), rhs.transpose()).transpose();
        }
        const Vector x = Q * v;
        const RowVector y = w * Q.adjoint();
        const Scalar overlap = (y * x)(0, 0);
        const Scalar quotient = (y * (A_scalar * x))(0, 0) / overlap;
        const double scale = 1.0 / std::abs(overlap);
        const double spread = (y.cwiseAbs() * A.cwiseAbs() * x.cwiseAbs())(0, 0);
        double reach = 0.5 * eps * static_cast<double>(n) * spread * scale;
        if (!std::isfinite(reach)) reach = std::numeric_limits<double>::infinity();
        double gap = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < spectrum.size(); ++j)
            if (static_cast<Index>(j) != p) gap = std::min(gap, std::abs(spectrum[j] - as_complex(lambda)));
        const bool refined =
            2.0 * normwise * y.norm() * x.norm() * scale < gap && std::isfinite(std::abs(quotient));
        result.push_back({p, as_complex(refined ? quotient : lambda), reach});
    }
    return result;
}

}  // namespace

CMat logm(const Mat& A) {
    require_linalg_square(A);
    require_finite(A);
    const Index n = A.rows();
    if (n == 0) return CMat(0, 0);
    // An exactly zero eigenvalue has no logarithm: the non-finite answer of a singular matrix.
    const CMat singular = CMat::Constant(n, n, -std::numeric_limits<double>::infinity());
    const Eigen::RealSchur<Mat> real_schur(A);
    if (real_schur.info() != Eigen::Success) throw LinAlgError("Schur form computation did not converge");
    Mat T = real_schur.matrixT();
    const Mat& Q = real_schur.matrixU();
    const std::vector<Block> blocks = diagonal_blocks(T);
    for (const SchurEigenvalue& e : schur_eigenvalues(A, T, Q, blocks))
        T(e.position, e.position) = e.value.real();
    bool real = true;
    for (const Block& b : blocks) {
        if (b.size == 1 && T(b.start, b.start) == 0.0) return singular;
        // A 2 x 2 block whose pair rounding has made real is left to the complex form as well.
        real = real && (b.size == 1 ? T(b.start, b.start) > 0.0 : eigenvalue_of(T, b).imag() > 0.0);
    }
    if (real) return (Q * quasi_triangular_log(T) * Q.transpose()).cast<Complex>();
    // A real eigenvalue on the negative axis has the complex logarithm ln|x| + i pi: the complex
    // Schur form, with every such eigenvalue put on the upper side of the branch cut.
    const Eigen::ComplexSchur<CMat> complex_schur(A.cast<Complex>());
    if (complex_schur.info() != Eigen::Success) throw LinAlgError("Schur form computation did not converge");
    CMat Tc = complex_schur.matrixT();
    for (Index i = 0; i < n; ++i) {
        if (Tc(i, i) == Complex(0.0)) return singular;
        if (Tc(i, i).imag() == 0.0) Tc(i, i).imag(0.0);
    }
    const CMat& Qc = complex_schur.matrixU();
    return Qc * quasi_triangular_log(Tc) * Qc.adjoint();
}

std::vector<EigenvalueReach> eigenvalue_reach(const Mat& A) {
    require_linalg_square(A);
    require_finite(A);
    const Eigen::ComplexSchur<CMat> schur(A.cast<Complex>());
    if (schur.info() != Eigen::Success) throw LinAlgError("Schur form computation did not converge");
    const CMat& T = schur.matrixT();
    std::vector<EigenvalueReach> result;
    for (const SchurEigenvalue& e : schur_eigenvalues(A, T, schur.matrixU(), diagonal_blocks(T)))
        result.push_back({e.value, e.reach});
    return result;
}

}  // namespace qx
