// Basic numeric types shared by the whole core.
#pragma once

#include <Eigen/Dense>
#include <complex>
#include <cstdint>

namespace qx {

using Index = Eigen::Index;
using Mat = Eigen::MatrixXd;   // column-major: one signal per column, cheap column access
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;  // as NumPy stores
using Vec = Eigen::VectorXd;
using RowVec = Eigen::RowVectorXd;
using CMat = Eigen::MatrixXcd;
using CVec = Eigen::VectorXcd;
using IMat = Eigen::Matrix<std::int64_t, Eigen::Dynamic, Eigen::Dynamic>;
using IVec = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>;

// Views of the caller's data in any memory layout (a NumPy array's own buffer, for one): a
// C-ordered array has its rows `cols` elements apart and its columns side by side. Routines that
// write a result into storage the caller made, such as an array NumPy owns, take a MatRef.
using AnyStride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
using ConstMatRef = Eigen::Ref<const Mat, 0, AnyStride>;
using MatRef = Eigen::Ref<Mat, 0, AnyStride>;
using ConstVecRef = Eigen::Ref<const Vec, 0, Eigen::InnerStride<>>;

}  // namespace qx
