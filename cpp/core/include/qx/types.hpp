// Basic numeric types shared by the whole core.
#pragma once

#include <Eigen/Dense>
#include <complex>
#include <cstdint>

namespace qx {

using Index = Eigen::Index;
using Mat = Eigen::MatrixXd;   // column-major: one signal per column, cheap column access
using Vec = Eigen::VectorXd;
using RowVec = Eigen::RowVectorXd;
using CMat = Eigen::MatrixXcd;
using CVec = Eigen::VectorXcd;
using IMat = Eigen::Matrix<std::int64_t, Eigen::Dynamic, Eigen::Dynamic>;
using IVec = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>;

}  // namespace qx
