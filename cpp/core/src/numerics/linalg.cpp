#include "qx/numerics/linalg.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <charconv>
#include <cmath>
#include <complex>
#include <unsupported/Eigen/MatrixFunctions>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"
#include "packed_product.hpp"

namespace qx {

namespace {

using CholeskyBlock = Eigen::Block<CholeskyInPlace::Storage>;

// Below this many rows the update of a Cholesky block is left to a single thread.
constexpr Index kFewestRowsForParallelUpdate = 512;
// Work items of one such update.
constexpr Index kRankUpdateItems = 64;
// Rows of a block's solve per work item.
constexpr Index kRightSolveRows = 256;
// Column blocks of the kernel taken together by one work item, so that the AVX kernel reads the packed
// rows once for all their columns.
constexpr Index kBlocksPerGroup = 4;

namespace ei = Eigen::internal;
using ProductTraits = ei::gebp_traits<double, double>;
using ResMapper = ei::blas_data_mapper<double, Index, Eigen::ColMajor, Eigen::Unaligned, 1>;
using ProductKernel =
    ei::gebp_kernel<double, double, Index, ResMapper, ProductTraits::mr, ProductTraits::nr, false, false>;

// Eigen's product kernel on packed operands, through add_packed_product (its full tiles by the AVX
// kernel where the processor has AVX), into the storage of a mapper.
void add_product(const ResMapper& res, const double* A, const double* B, Index rows, Index depth, Index cols,
                 double alpha) {
    if (rows > 0 && cols > 0)
        packed_product::add_packed_product(A, B, rows, depth, cols, alpha, &res(0, 0), res.stride());
}

// A22 -= A21 A21^T in A22's lower triangle, as A22.selfadjointView<Lower>().rankUpdate(A21, -1) forms
// it, with its independent pieces as work items. Eigen's general_matrix_matrix_triangular_product
// packs both operands, then forms each panel of rows: the columns left of the panel's diagonal block
// (one call of the product kernel) and the diagonal block, column block by column block (its
// tribb_kernel: the kernel on a small buffer for the triangle, then on the rows below). The same
// kernels are called here on the same packed operands, with the same panels and offsets, the columns
// split at whole column panels of the kernel and the rows below a diagonal block at whole row panels:
// every entry is summed as in rankUpdate, bit for bit, whichever thread forms it. The column blocks
// are taken a group of kBlocksPerGroup at a time; item t takes the groups t, t + items, ..., which
// balances the triangle's tall groups on the left against its short ones on the right.
void parallel_lower_rank_update(CholeskyBlock A22, const CholeskyBlock& A21) {
    using LhsMapper = ei::const_blas_data_mapper<double, Index, Eigen::ColMajor>;
    using RhsMapper = ei::const_blas_data_mapper<double, Index, Eigen::RowMajor>;
    constexpr Index block =
        ei::meta_least_common_multiple<EIGEN_PLAIN_ENUM_MAX(ProductTraits::mr, ProductTraits::nr),
                                       EIGEN_PLAIN_ENUM_MIN(ProductTraits::mr, ProductTraits::nr)>::ret;
    static_assert(block % ProductTraits::nr == 0 && block % 4 == 0,
                  "the diagonal's column blocks are whole column panels and whole row panels");
    constexpr Index group = block * kBlocksPerGroup;
    ei::gemm_pack_lhs<double, Index, LhsMapper, ProductTraits::mr, ProductTraits::LhsProgress,
                      typename ProductTraits::LhsPacket4Packing, Eigen::ColMajor>
        pack_lhs;
    ei::gemm_pack_rhs<double, Index, RhsMapper, ProductTraits::nr, Eigen::RowMajor> pack_rhs;
    const double alpha = -1.0;

    const Index size = A22.cols(), depth = A21.cols();
    ei::gemm_blocking_space<Eigen::ColMajor, double, double, Eigen::Dynamic, Eigen::Dynamic, Eigen::Dynamic>
        blocking(size, size, depth, 1, false);
    const Index kc = blocking.kc();
    Index mc = std::min(size, blocking.mc());
    if (mc > ProductTraits::nr) mc = (mc / ProductTraits::nr) * ProductTraits::nr;
    Vec packed_lhs(kc * mc), packed_rhs(kc * size);  // aligned, as the kernel loads them
    const LhsMapper lhs(A21.data(), A21.outerStride());
    const RhsMapper rhs(A21.data(), A21.outerStride());
    const ResMapper res(A22.data(), A22.outerStride(), 1);

    for (Index k2 = 0; k2 < depth; k2 += kc) {
        const Index actual_kc = std::min(k2 + kc, depth) - k2;
        pack_rhs(packed_rhs.data(), rhs.getSubMapper(k2, 0), actual_kc, size);
        for (Index i2 = 0; i2 < size; i2 += mc) {
            const Index actual_mc = std::min(i2 + mc, size) - i2;
            pack_lhs(packed_lhs.data(), lhs.getSubMapper(i2, k2), actual_kc, actual_mc);
            const double* A = packed_lhs.data();
            const double* B = packed_rhs.data();
            const ResMapper diagonal = res.getSubMapper(i2, i2);
            // Column groups: those of the diagonal block, then those left of it.
            const Index diagonal_groups = (actual_mc + group - 1) / group;
            const Index groups = diagonal_groups + (i2 + group - 1) / group;
            const Index items = std::min<Index>(groups, kRankUpdateItems);
            parallel_for(items, [&](Index item) {
                ProductKernel gebp;
                for (Index at = item; at < groups; at += items) {
                    if (at >= diagonal_groups) {
                        const Index j = (at - diagonal_groups) * group, cols = std::min(group, i2 - j);
                        add_product(res.getSubMapper(i2, j), A, B + actual_kc * j, actual_mc, actual_kc, cols,
                                    alpha);
                        continue;
                    }
                    const Index first = at * group, end = std::min(first + group, actual_mc);
                    // Each column block's triangle and its rows down to the group's end ...
                    for (Index j = first; j < end; j += block) {
                        const Index cols = std::min(block, actual_mc - j);
                        const double* b = B + actual_kc * (i2 + j);
                        Eigen::Matrix<double, block, block> buffer;
                        buffer.setZero();
                        gebp(ResMapper(buffer.data(), block, 1), A + actual_kc * j, b, cols, actual_kc, cols,
                             alpha, -1, -1, 0, 0);
                        for (Index j1 = 0; j1 < cols; ++j1) {
                            auto r = diagonal.getLinearMapper(j, j + j1);
                            for (Index i1 = j1; i1 < cols; ++i1) r(i1) += buffer(i1, j1);
                        }
                        const Index below = j + cols;
                        add_product(diagonal.getSubMapper(below, j), A + actual_kc * below, b, end - below,
                                    actual_kc, cols, alpha);
                    }
                    // ... then the group's columns below it together.
                    add_product(diagonal.getSubMapper(end, first), A + actual_kc * end,
                                B + actual_kc * (i2 + first), actual_mc - end, actual_kc, end - first, alpha);
                }
            });
        }
    }
}

// A21 = A21 L11^-T as A11.adjoint().triangularView<Upper>().solveInPlace<OnTheRight>(A21) forms it,
// kRightSolveRows rows per work item. Eigen's blocked solve sums every row alike, whichever panel of
// rows it falls in, except the rows after the last whole panel of the kernel's 4 rows: parts of a
// multiple of 4 rows, the last one holding those rows, are solved as the whole is, bit for bit. The
// solve's depth blocks follow the triangle's size alone, and the blocks of rows it takes at a time are
// whole panels but for the last, in a part as in the whole.
void parallel_right_solve(const CholeskyBlock& A11, CholeskyBlock A21) {
    static_assert(kRightSolveRows % 4 == 0, "parts of whole panels of rows");
    const Index rows = A21.rows();
    parallel_for((rows + kRightSolveRows - 1) / kRightSolveRows, [&](Index item) {
        const Index first = item * kRightSolveRows;
        auto part = A21.middleRows(first, std::min(kRightSolveRows, rows - first));
        A11.adjoint().triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(part);
    });
}

using LuSteps = Eigen::internal::partial_lu_impl<double, Eigen::ColMajor, int>;
using LuBlock = LuSteps::BlockType;

// A22 -= A21 A12 as the product A22.noalias() -= A21 * A12 forms it (general_matrix_matrix_product: the
// blocking of the whole product, the same packed operands and the same calls of the kernel), with each
// of its blocks of columns a work item: every entry is summed as in the single product, bit for bit,
// whichever thread forms it, and an interruption stops the update between blocks of columns.
void parallel_subtract_product(LuBlock A22, const LuBlock& A21, const LuBlock& A12) {
    using LhsMapper = ei::const_blas_data_mapper<double, Index, Eigen::ColMajor>;
    using RhsMapper = ei::const_blas_data_mapper<double, Index, Eigen::ColMajor>;
    ei::gemm_pack_lhs<double, Index, LhsMapper, ProductTraits::mr, ProductTraits::LhsProgress,
                      typename ProductTraits::LhsPacket4Packing, Eigen::ColMajor>
        pack_lhs;
    ei::gemm_pack_rhs<double, Index, RhsMapper, ProductTraits::nr, Eigen::ColMajor> pack_rhs;

    const Index rows = A22.rows(), cols = A22.cols(), depth = A21.cols();
    ei::gemm_blocking_space<Eigen::ColMajor, double, double, Eigen::Dynamic, Eigen::Dynamic, Eigen::Dynamic>
        blocking(rows, cols, depth, 1, true);
    const Index kc = blocking.kc(), mc = std::min(rows, blocking.mc()), nc = std::min(cols, blocking.nc());
    const LhsMapper lhs(A21.data(), A21.outerStride());
    const RhsMapper rhs(A12.data(), A12.outerStride());
    const ResMapper res(A22.data(), A22.outerStride(), 1);
    const Index blocks = (cols + nc - 1) / nc;
    const Index slots = std::min<Index>(blocks, worker_count());
    Vec packed_lhs(kc * mc);  // aligned, as the kernel loads them
    std::vector<Vec> packed_rhs(static_cast<std::size_t>(slots), Vec(kc * nc));
    for (Index i2 = 0; i2 < rows; i2 += mc) {
        const Index actual_mc = std::min(i2 + mc, rows) - i2;
        for (Index k2 = 0; k2 < depth; k2 += kc) {
            const Index actual_kc = std::min(k2 + kc, depth) - k2;
            pack_lhs(packed_lhs.data(), lhs.getSubMapper(i2, k2), actual_kc, actual_mc);
            parallel_for(blocks, slots, [&](Index block, Index slot) {
                const Index j2 = block * nc, actual_nc = std::min(j2 + nc, cols) - j2;
                double* B = packed_rhs[static_cast<std::size_t>(slot)].data();
                pack_rhs(B, rhs.getSubMapper(k2, j2), actual_kc, actual_nc);
                add_product(res.getSubMapper(i2, j2), packed_lhs.data(), B, actual_mc, actual_kc, actual_nc,
                            -1.0);
            });
        }
    }
}

// Eigen's PartialPivLU, its factorisation formed by factor_lu_in_place: the members its compute() sets,
// set as it sets them.
class InterruptibleLu : public Eigen::PartialPivLU<Mat> {
public:
    explicit InterruptibleLu(const Mat& A);
    // The 1-norm of the matrix factored, which PartialPivLU keeps for rcond() without handing it out.
    double l1_norm() const { return m_l1_norm; }
};

// LuSteps::blocked_lu(rows, cols, data, stride, transpositions, count) at its top level, with a
// cancellation point before each block of columns and the update of the trailing rows formed side by
// side where they are many; each block's panel is factored by Eigen's blocked_lu, as the top level
// calls it. At 4,000 unknowns the update after one block takes 0.7 s on one thread, the factorisation
// 4 s. Smaller matrices are left to Eigen's blocked_lu itself. Returns the number of row exchanges.
int factor_lu_in_place(Eigen::Ref<Mat> lu, int* transpositions) {
    const Index rows = lu.rows(), cols = lu.cols(), size = std::min(rows, cols), stride = lu.outerStride();
    int exchanges = 0;
    if (size == 0) return 0;
    if (rows < kFewestRowsForParallelUpdate) {
        LuSteps::blocked_lu(rows, cols, lu.data(), stride, transpositions, exchanges);
        return exchanges;
    }
    const Index blockSize = std::min<Index>(std::max<Index>(size / 8 / 16 * 16, 8), 256);
    for (Index k = 0; k < size; k += blockSize) {
        cancellation_point();
        const Index bs = std::min(size - k, blockSize), trows = rows - k - bs, tsize = size - k - bs;
        LuBlock A_0 = lu.block(0, 0, rows, k);
        LuBlock A_2 = lu.block(0, k + bs, rows, tsize);
        LuBlock A11 = lu.block(k, k, bs, bs);
        LuBlock A12 = lu.block(k, k + bs, bs, tsize);
        LuBlock A21 = lu.block(k + bs, k, trows, bs);
        LuBlock A22 = lu.block(k + bs, k + bs, trows, tsize);
        int in_panel = 0;
        LuSteps::blocked_lu(trows + bs, bs, &lu.coeffRef(k, k), stride, transpositions + k, in_panel, 16);
        exchanges += in_panel;
        for (Index i = k; i < k + bs; ++i) {
            const Index pivot = (transpositions[i] += static_cast<int>(k));
            A_0.row(i).swap(A_0.row(pivot));
        }
        if (trows == 0) continue;
        for (Index i = k; i < k + bs; ++i) A_2.row(i).swap(A_2.row(transpositions[i]));
        A11.triangularView<Eigen::UnitLower>().solveInPlace(A12);
        cancellation_point();
        // A product of one column (or of fewer rows) Eigen forms as a matrix-vector product.
        if (tsize > 1 && trows >= kFewestRowsForParallelUpdate)
            parallel_subtract_product(A22, A21, A12);
        else
            A22.noalias() -= A21 * A12;
    }
    return exchanges;
}

InterruptibleLu::InterruptibleLu(const Mat& A) {
    m_lu = A;
    m_l1_norm = m_lu.cols() > 0 ? m_lu.cwiseAbs().colwise().sum().maxCoeff() : 0.0;
    m_rowsTranspositions.resize(m_lu.rows());
    const int exchanges = factor_lu_in_place(m_lu, m_rowsTranspositions.indices().data());
    m_det_p = (exchanges % 2) ? -1 : 1;
    m_p = m_rowsTranspositions;
    m_isInitialized = true;
}

// Eigen::internal::llt_inplace<double, Lower>::blocked, with a cancellation point before each block
// and the solve and update of the rows below a block formed side by side where they are many.
bool factor_lower_in_place(CholeskyInPlace::Storage m) {
    using Steps = Eigen::internal::llt_inplace<double, Eigen::Lower>;
    const Index size = m.rows();
    if (size < 32) return Steps::unblocked(m) < 0;
    const Index blockSize = std::min<Index>(std::max<Index>(size / 8 / 16 * 16, 8), 128);
    for (Index k = 0; k < size; k += blockSize) {
        cancellation_point();
        const Index bs = std::min(blockSize, size - k), rs = size - k - bs;
        CholeskyBlock A11 = m.block(k, k, bs, bs);
        CholeskyBlock A21 = m.block(k + bs, k, rs, bs);
        CholeskyBlock A22 = m.block(k + bs, k + bs, rs, rs);
        if (Steps::unblocked(A11) >= 0) return false;
        if (rs >= kFewestRowsForParallelUpdate) {
            parallel_right_solve(A11, A21);
            parallel_lower_rank_update(A22, A21);
        } else if (rs > 0) {
            A11.adjoint().triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(A21);
            A22.selfadjointView<Eigen::Lower>().rankUpdate(A21, -1.0);
        }
    }
    return true;
}

}  // namespace

CholeskyInPlace::CholeskyInPlace(Storage A) : L_(A) {
    // LLT's 1-norm of the symmetric matrix, read from the lower triangle before it is overwritten: per
    // column the sum of the column below the diagonal and that of the row left of it, each summed as
    // lpNorm<1> sums it (the row's from its first entry on, one after the other, as its entries are
    // not contiguous). The rows' sums are formed column by column, reading the matrix in the order
    // it is stored, rather than row by row across it.
    const Index size = L_.rows();
    Vec row_sums = Vec::Zero(size);
    for (Index col = 0; col < size; ++col) {
        if (col % 64 == 0) cancellation_point();
        const double abs_col_sum = L_.col(col).tail(size - col).lpNorm<1>() + row_sums[col];
        if (abs_col_sum > l1_norm_) l1_norm_ = abs_col_sum;
        for (Index row = col + 1; row < size; ++row) row_sums[row] += std::abs(L_(row, col));
    }
    positive_definite_ = factor_lower_in_place(L_);
}

// The condition estimate solves a few times over: at 100 MVs the solves after a factorisation take
// about 0.1 s on one thread, so each of its triangular solves (a few ms) is a step an interruption
// stops at.
void CholeskyInPlace::solve_in_place(Vec& x) const {
    cancellation_point();
    L_.triangularView<Eigen::Lower>().solveInPlace(x);
    cancellation_point();
    L_.adjoint().triangularView<Eigen::Upper>().solveInPlace(x);
}

double CholeskyInPlace::rcond() const { return Eigen::internal::rcond_estimate_helper(l1_norm_, *this); }

LuResult lu_factor(const Mat& A) {
    require_linalg_square(A);
    InterruptibleLu factored(A);
    const double l1_norm = factored.l1_norm();
    LuResult f{std::move(factored), false, l1_norm};
    const auto& lu = f.lu.matrixLU();
    for (Index i = 0; i < lu.rows(); ++i)
        if (lu(i, i) == 0.0) f.singular = true;
    return f;
}

namespace {

// The solves of an LU factorisation as Eigen's condition estimate makes them, which takes its argument as
// a decomposition, each after a cancellation point: at 4,000 unknowns a solve takes about 20 ms and the
// estimate up to a dozen of them.
struct InterruptibleLuSolves {
    using MatrixType = Mat;
    using Scalar = double;
    using RealScalar = double;

    const Eigen::PartialPivLU<Mat>& lu;
    bool transposed = false;

    Index rows() const { return lu.rows(); }
    Index cols() const { return lu.cols(); }
    InterruptibleLuSolves adjoint() const { return {lu, !transposed}; }
    template <class Rhs>
    Vec solve(const Eigen::MatrixBase<Rhs>& b) const {
        cancellation_point();
        if (transposed) return lu.transpose().solve(b);
        return lu.solve(b);
    }
};

}  // namespace

double lu_rcond(const LuResult& f) {
    if (f.singular) return 0.0;
    if (f.lu.rows() == 0) return std::numeric_limits<double>::infinity();
    return Eigen::internal::rcond_estimate_helper(f.l1_norm, InterruptibleLuSolves{f.lu});
}

SolveResult solve_with_rcond(const Mat& A, const Mat& B) {
    require_linalg_square(A);
    if (B.rows() != A.rows())
        throw ValueError("solve: the right-hand side has " + std::to_string(B.rows()) + " rows, expected " +
                         std::to_string(A.rows()));
    const LuResult f = lu_factor(A);
    if (f.singular) throw LinAlgError("Singular matrix");
    return {f.lu.solve(B), lu_rcond(f)};
}

Mat solve(const Mat& A, const Mat& B) { return solve_with_rcond(A, B).x; }

void warn_if_ill_conditioned(double rcond, WarningSink& warnings) {
    if (rcond >= std::numeric_limits<double>::epsilon()) return;
    char number[32];
    std::snprintf(number, sizeof number, "%.6g", rcond);
    warnings.warn(WarningKind::linalg,
                  std::string("Ill-conditioned matrix (rcond=") + number + "): result may not be accurate.");
}

Mat inv(const Mat& A) { return solve(A, Mat::Identity(A.rows(), A.cols())); }

LstsqResult lstsq(const Mat& A, const Mat& B, double cutoff_ratio) {
    if (B.rows() != A.rows())
        throw ValueError("Incompatible dimensions: A has " + std::to_string(A.rows()) + " rows, b has " +
                         std::to_string(B.rows()));
    LstsqResult r;
    if (A.size() == 0) {
        r.x = Mat::Zero(A.cols(), B.cols());
        r.rank = 0;
        return r;
    }
    Eigen::BDCSVD<Mat> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    r.singular_values = svd.singularValues();
    const double threshold = cutoff_ratio * r.singular_values[0];
    r.rank = 0;
    Vec inverse = Vec::Zero(r.singular_values.size());
    for (Index i = 0; i < r.singular_values.size(); ++i)
        if (r.singular_values[i] > threshold) {
            inverse[i] = 1.0 / r.singular_values[i];
            ++r.rank;
        }
    r.x = svd.matrixV() * inverse.asDiagonal() * (svd.matrixU().transpose() * B);
    return r;
}

double scipy_lstsq_cutoff() { return std::numeric_limits<double>::epsilon(); }

double numpy_lstsq_cutoff(Index rows, Index cols) {
    return std::numeric_limits<double>::epsilon() * static_cast<double>(std::max(rows, cols));
}

Mat expm(const Mat& A) {
    require_linalg_square(A);
    if (A.size() == 0) return A;
    return A.exp();
}

CMat expm(const CMat& A) {
    require_linalg_square(A);
    if (A.size() == 0) return A;
    return A.exp();
}

double componentwise_condition(const Mat& A) {
    const LuResult f = lu_factor(A);
    if (f.singular) return std::numeric_limits<double>::infinity();
    if (A.size() == 0) return 0.0;
    const Mat spread = f.lu.inverse().cwiseAbs() * A.cwiseAbs();
    if (!spread.allFinite()) return std::numeric_limits<double>::infinity();
    return Eigen::EigenSolver<Mat>(spread, false).eigenvalues().cwiseAbs().maxCoeff();
}

double logm_error_estimate(const Mat& A, const CMat& F) {
    if (A.size() == 0) return 0.0;
    const CMat residual = expm(F) - A.cast<std::complex<double>>();
    const double residual_norm = residual.cwiseAbs().colwise().sum().maxCoeff();
    return residual_norm / A.cwiseAbs().colwise().sum().maxCoeff();
}

void warn_if_logm_inaccurate(double error_estimate, WarningSink& warnings) {
    const double tolerance = 1000.0 * std::numeric_limits<double>::epsilon();
    if (std::isfinite(error_estimate) && error_estimate < tolerance) return;
    char number[40];
    const auto end = std::to_chars(number, number + sizeof number, error_estimate).ptr;
    warnings.warn(WarningKind::runtime,
                  "logm result may be inaccurate, approximate err = " + std::string(number, end));
}

namespace {

// One step of incremental condition estimation (LAPACK's dlaic1): `sest` estimates the largest
// (job 1) or smallest (job 2) singular value of a triangular matrix with approximate singular
// vector x; for the matrix grown by the column (w, gamma) it gives the new estimate and the
// rotation (s, c) that extends x to [s x; c].
struct ConditionStep {
    double estimate, s, c;
};

ConditionStep largest_singular_value_step(const Vec& x, double sest, const Vec& w, double gamma) {
    const double eps = std::numeric_limits<double>::epsilon() / 2.0;
    const double alpha = x.dot(w);
    const double absalp = std::abs(alpha), absgam = std::abs(gamma), absest = std::abs(sest);
    if (sest == 0.0) {
        const double s1 = std::max(absgam, absalp);
        if (s1 == 0.0) return {0.0, 0.0, 1.0};
        const double s = alpha / s1, c = gamma / s1, t = std::sqrt(s * s + c * c);
        return {s1 * t, s / t, c / t};
    }
    if (absgam <= eps * absest) {
        const double t = std::max(absest, absalp), s1 = absest / t, s2 = absalp / t;
        return {t * std::sqrt(s1 * s1 + s2 * s2), 1.0, 0.0};
    }
    if (absalp <= eps * absest)
        return absgam <= absest ? ConditionStep{absest, 1.0, 0.0} : ConditionStep{absgam, 0.0, 1.0};
    if (absest <= eps * absalp || absest <= eps * absgam) {
        if (absgam <= absalp) {
            const double t = absgam / absalp, s = std::sqrt(1.0 + t * t);
            return {absalp * s, std::copysign(1.0, alpha) / s, (gamma / absalp) / s};
        }
        const double t = absalp / absgam, c = std::sqrt(1.0 + t * t);
        return {absgam * c, (alpha / absgam) / c, std::copysign(1.0, gamma) / c};
    }
    const double zeta1 = alpha / absest, zeta2 = gamma / absest;
    const double b = (1.0 - zeta1 * zeta1 - zeta2 * zeta2) * 0.5, c = zeta1 * zeta1;
    const double t = b > 0.0 ? c / (b + std::sqrt(b * b + c)) : std::sqrt(b * b + c) - b;
    const double sine = -zeta1 / t, cosine = -zeta2 / (1.0 + t);
    const double norm = std::sqrt(sine * sine + cosine * cosine);
    return {std::sqrt(t + 1.0) * absest, sine / norm, cosine / norm};
}

ConditionStep smallest_singular_value_step(const Vec& x, double sest, const Vec& w, double gamma) {
    const double eps = std::numeric_limits<double>::epsilon() / 2.0;
    const double alpha = x.dot(w);
    const double absalp = std::abs(alpha), absgam = std::abs(gamma), absest = std::abs(sest);
    if (sest == 0.0) {
        double sine = 1.0, cosine = 0.0;
        if (std::max(absgam, absalp) != 0.0) {
            sine = -gamma;
            cosine = alpha;
        }
        const double s1 = std::max(std::abs(sine), std::abs(cosine));
        const double s = sine / s1, c = cosine / s1, t = std::sqrt(s * s + c * c);
        return {0.0, s / t, c / t};
    }
    if (absgam <= eps * absest) return {absgam, 0.0, 1.0};
    if (absalp <= eps * absest)
        return absgam <= absest ? ConditionStep{absgam, 0.0, 1.0} : ConditionStep{absest, 1.0, 0.0};
    if (absest <= eps * absalp || absest <= eps * absgam) {
        if (absgam <= absalp) {
            const double t = absgam / absalp, c = std::sqrt(1.0 + t * t);
            return {absest * (t / c), -(gamma / absalp) / c, std::copysign(1.0, alpha) / c};
        }
        const double t = absalp / absgam, s = std::sqrt(1.0 + t * t);
        return {absest / s, -std::copysign(1.0, gamma) / s, (alpha / absgam) / s};
    }
    const double zeta1 = alpha / absest, zeta2 = gamma / absest;
    const double cross = std::abs(zeta1 * zeta2);
    const double norma = std::max(1.0 + zeta1 * zeta1 + cross, cross + zeta2 * zeta2);
    const double test = 1.0 + 2.0 * (zeta1 - zeta2) * (zeta1 + zeta2);
    double sine, cosine, estimate;
    if (test >= 0.0) {
        // The root is close to zero: compute it directly.
        const double b = (zeta1 * zeta1 + zeta2 * zeta2 + 1.0) * 0.5, c = zeta2 * zeta2;
        const double t = c / (b + std::sqrt(std::abs(b * b - c)));
        sine = zeta1 / (1.0 - t);
        cosine = -zeta2 / t;
        estimate = std::sqrt(t + 4.0 * eps * eps * norma) * absest;
    } else {
        // The root is close to one: shift by it.
        const double b = (zeta2 * zeta2 + zeta1 * zeta1 - 1.0) * 0.5, c = zeta1 * zeta1;
        const double t = b >= 0.0 ? -c / (b + std::sqrt(b * b + c)) : b - std::sqrt(b * b + c);
        sine = -zeta1 / t;
        cosine = -zeta2 / (1.0 + t);
        estimate = std::sqrt(1.0 + t + 4.0 * eps * eps * norma) * absest;
    }
    const double norm = std::sqrt(sine * sine + cosine * cosine);
    return {estimate, sine / norm, cosine / norm};
}

void extend(Vec& x, const ConditionStep& step) {
    const Index k = x.size();
    x *= step.s;
    x.conservativeResize(k + 1);
    x[k] = step.c;
}

}  // namespace

LstsqResult lstsq_gelsy(const Mat& A, const Mat& B, double rcond) {
    if (B.rows() != A.rows())
        throw ValueError("Incompatible dimensions: A has " + std::to_string(A.rows()) + " rows, b has " +
                         std::to_string(B.rows()));
    const Index m = A.rows(), n = A.cols(), k = B.cols();
    LstsqResult r{Mat::Zero(n, k), 0, Vec()};
    if (m == 0 || n == 0 || k == 0 || A.cwiseAbs().maxCoeff() == 0.0) return r;

    const Eigen::ColPivHouseholderQR<Mat> qr(A);
    const Mat& R = qr.matrixQR();
    if (R(0, 0) == 0.0) return r;
    double smax = std::abs(R(0, 0)), smin = smax;
    Vec xmax = Vec::Ones(1), xmin = Vec::Ones(1);
    Index rank = 1;
    for (; rank < std::min(m, n); ++rank) {
        const Vec w = R.col(rank).head(rank);
        const double gamma = R(rank, rank);
        const ConditionStep lo = smallest_singular_value_step(xmin, smin, w, gamma);
        const ConditionStep hi = largest_singular_value_step(xmax, smax, w, gamma);
        if (!(hi.estimate * rcond <= lo.estimate)) break;
        extend(xmin, lo);
        extend(xmax, hi);
        smin = lo.estimate;
        smax = hi.estimate;
    }
    r.rank = rank;

    const Mat c = (qr.householderQ().adjoint() * B).topRows(rank);
    const Mat T = R.topRows(rank).triangularView<Eigen::Upper>();
    Mat y = Mat::Zero(n, k);
    if (rank == n) {
        y = T.triangularView<Eigen::Upper>().solve(c);
    } else {
        // Minimum-norm solution of the full-row-rank T y = c: with T^T = Q2 R2, y = Q2 R2^-T c.
        const Eigen::HouseholderQR<Mat> lq(T.transpose());
        const Mat R2 = lq.matrixQR().topRows(rank).triangularView<Eigen::Upper>();
        y.topRows(rank) = R2.transpose().triangularView<Eigen::Lower>().solve(c);
        y = lq.householderQ() * y;
    }
    r.x = qr.colsPermutation() * y;
    return r;
}

Mat left_divide(const Mat& A, const Mat& B, WarningSink& warnings) {
    require_finite(A, B);
    if (A.rows() == A.cols()) {
        if (B.rows() != A.rows())
            throw ValueError("Input b has " + std::to_string(B.rows()) + " rows, input a has " +
                             std::to_string(A.rows()));
        if (A.rows() == 0 || B.cols() == 0) return Mat(A.cols(), B.cols());
        const LuResult f = lu_factor(A);
        if (!f.singular) {
            Mat x = f.lu.solve(B);
            warn_if_ill_conditioned(lu_rcond(f), warnings);
            return x;
        }
    }
    return lstsq_gelsy(A, B, std::numeric_limits<double>::epsilon()).x;
}

}  // namespace qx
