// The equations an ARX estimation of one CV takes from its usable intervals: which rows, what the
// delayed MVs may read before them, and with what weight. The identification and the delay tests
// read the same equations.
#pragma once

#include <cstdint>
#include <vector>

#include "qx/estimation/arx.hpp"
#include "qx/types.hpp"

namespace qx {

// The ARX estimation's slices of usable intervals (1-based [start, end] rows) of a record of n
// samples, the first losing the estimator's start-up.
inline constexpr std::int64_t arx_first_samples_skipped = 120;
std::vector<RowRange> usable_slice_rows(const IMat& intervals, Index n);

// One usable interval as the ARX equations of both drivers read it. An interval that starts an
// experiment (the first, or one after a gap too long to bridge, continued_intervals) is read as
// a record's start is: its MVs delayed with zeros in front. An interval that continues one has its
// equations begin once every lagged value lies inside it, its MVs read back to its start: an
// equation never reads the gap. Every piece of an experiment weighs the FFT length of the
// experiment's span (the first slice row of its first piece to the last of its last, gaps
// included), so a gap of a few samples leaves the weights as the unbroken record gives them.
struct EquationPiece {
    RowRange rows;  // usable_slice_rows
    bool continues = false;
    double weight = 0.0;
};
std::vector<EquationPiece> equation_pieces(const IMat& intervals, Index n);

// The pieces as slices of an ARX estimation whose MVs are delayed by at most `largest_delay`:
// a piece that continues an experiment starts `largest_delay` rows later and reads that far back.
std::vector<ArxSlice> arx_slices(const std::vector<EquationPiece>& pieces, Index largest_delay);

}  // namespace qx
