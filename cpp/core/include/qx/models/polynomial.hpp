// Polynomials and the MISO model forms built from them. A polynomial row holds its coefficients
// highest power first, which for the models' rows in ascending powers of q^-1 (coefficient of q^0
// first) is the polynomial in z whose roots decide stability.
#pragma once

#include <optional>

#include "qx/types.hpp"

namespace qx {

// Roots of p as numpy.roots finds them: leading zeros are dropped, trailing zeros give roots at
// exactly 0 (placed last), the others are the eigenvalues of the companion matrix. Non-finite
// coefficients raise LinAlgError.
CVec roots(const Vec& p);

// The monic polynomial with the given roots, multiplied out one root at a time in the given order
// (numpy.poly); n roots give n + 1 coefficients.
CVec poly(const CVec& zeros);

// Full discrete convolution (numpy.convolve, mode "full"); an empty operand raises ValueError.
Vec convolve(const Vec& a, const Vec& b);
CVec convolve(const CVec& a, const CVec& b);

// A monic polynomial (at least two coefficients) with every root outside the unit circle replaced
// by its mirror image 1/conj(r); roots inside, on the circle or at 0 stay. Same length, first
// coefficient 1. Raises "A is a scalar" / "A is not monic".
Vec reflect_unstable_roots(const Vec& A);

// The MisoStateSpace of one CV in observer canonical form; C is [1, 0, ..., 0] and not stored.
struct ObserverForm {
    Mat A;  // n x n: column 0 = -a(1..n), ones on the superdiagonal
    Mat B;  // n x nu
    Vec D;  // nu lag-0 coefficients
    Vec K;  // n noise gains (zeros without a noise polynomial)
};

// The tests armax_to_observer_form makes before it reads Bpl: Apl, and Cpl when given, hold a
// leading coefficient of exactly 1.
void check_monic_armax(const Vec& Apl, const std::optional<Vec>& Cpl);

// MisoArmaxModel (monic Apl, one row of Bpl per MV, optional monic Cpl) to observer canonical
// form. The polynomials are first padded with zeros to one common length n + 1.
ObserverForm armax_to_observer_form(const Vec& Apl, const Mat& Bpl, const std::optional<Vec>& Cpl);

struct ArmaxPolynomials {
    Vec A;                 // n + 1 coefficients, first 1
    Mat B;                 // nu x (n + 1), lag 0 in column 0
    std::optional<Vec> C;  // noise polynomial when a noise gain was given
};

// Observer canonical state space back to ARMAX polynomials. A must be n x n (n >= 1) with the
// identity on its superdiagonal and C = [c0, 0, ..., 0] (both to numpy.allclose's default
// tolerances); c0 other than 1 is moved into B (and into K, since the noise enters y through C as
// well).
ArmaxPolynomials observer_form_to_armax(const Mat& A, const Mat& B, const Vec& C, const Vec& D,
                                        const std::optional<Vec>& K);

// The message of a Box-Jenkins model with an empty polynomial.
inline constexpr const char* not_enough_inputs_message = "Not enough inputs";

// MisoBoxJenkinsModel y = [Bbj/Abj] u + [Cbj/Dbj] e to ARMAX: Ap = Abj Dbj, Bp_k = Bbj_k Dbj,
// Cp = Abj Cbj (polynomial products).
ArmaxPolynomials box_jenkins_to_armax(const Vec& Abj, const Mat& Bbj, const Vec& Cbj, const Vec& Dbj);

// A MISO observer canonical model (C and D as rows of n and nu entries) with a first-order term of
// pole `pole` added to every MV, so that its steady-state gains become new_gain (nu entries). The
// result is one order higher, again in observer canonical form.
ObserverForm modify_gains(const Mat& A, const Mat& B, const Vec& C, const Vec& D, const Vec& new_gain,
                          double pole);

// Steady-state gains C (I - A)^-1 B + D of a single-output model (C of n, D of nu entries).
Vec miso_gains(const Mat& A, const Mat& B, const Vec& C, const Vec& D);

// Characteristic polynomial det(zI - A) of a square matrix as numpy.poly computes it: the
// eigenvalues (after balancing) multiplied out; n + 1 real coefficients, the first 1. Non-finite
// entries raise LinAlgError.
Vec characteristic_polynomial(const Mat& A);

}  // namespace qx
