/*
 * Turns the usable intervals into row ranges of equations and groups them into experiments.
 * equation_pieces marks whether each slice continues the one before, and gives every slice of a
 * run of continued slices one shared weight. arx_slices then drops each continued slice's first
 * rows, so that no lag reaches before it.
 */
#include "qx/estimation/equation_pieces.hpp"

#include <algorithm>
#include <array>

#include "qx/signals/usable_signals.hpp"

namespace qx {

std::vector<RowRange> usable_slice_rows(const IMat& intervals, Index n) {
    std::vector<std::array<std::int64_t, 2>> bounds;
    for (Index i = 0; i < intervals.rows(); ++i) bounds.push_back({intervals(i, 0), intervals(i, 1)});
    return slice_rows(bounds, arx_first_samples_skipped, n);
}

std::vector<EquationPiece> equation_pieces(const IMat& intervals, Index n) {
    const std::vector<RowRange> rows = usable_slice_rows(intervals, n);
    const std::vector<bool> continues = continued_intervals(intervals, kLongestBridgedGap);
    std::vector<EquationPiece> pieces;
    for (std::size_t i = 0; i < rows.size(); ++i) pieces.push_back({rows[i], continues[i], 0.0});
    // A run starts at any piece and takes the following pieces while they continue it.
    for (std::size_t first = 0; first < pieces.size();) {
        std::size_t end = first + 1;
        while (end < pieces.size() && pieces[end].continues) ++end;
        // The span includes the gaps: slices [0, 100) and [120, 300) give 300.
        const Index span = pieces[end - 1].rows.end - pieces[first].rows.begin;
        const auto weight = static_cast<double>(slice_fft_length(std::max<Index>(span, 0)));
        for (std::size_t i = first; i < end; ++i) pieces[i].weight = weight;
        first = end;
    }
    return pieces;
}

std::vector<ArxSlice> arx_slices(const std::vector<EquationPiece>& pieces, Index largest_delay) {
    std::vector<ArxSlice> slices;
    for (const EquationPiece& p : pieces) {
        if (!p.continues) {
            slices.push_back({p.rows, 0, p.weight});
            continue;
        }
        // Clamping to end leaves a slice shorter than the delay empty instead of inverted.
        const Index begin = std::min(p.rows.begin + largest_delay, p.rows.end);
        slices.push_back({{begin, p.rows.end}, begin - p.rows.begin, p.weight});
    }
    return slices;
}

}  // namespace qx
