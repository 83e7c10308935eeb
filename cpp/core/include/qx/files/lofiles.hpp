// Export of the low-order models of every CV/MV pair: the normalised continuous model, its
// zero-order-hold discrete form, its delayed step response and the reduction error against the
// high-order step response, written as one text file per model order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/types.hpp"
#include "qx/warnings.hpp"

namespace qx {

inline constexpr Index low_order_step_length = 1500;   // samples of every step response
inline constexpr Index low_order_error_length = 1000;  // leading samples the reduction error sums

// A number as Python's format() writes it with the format string "<width>.<precision>E" (scientific, upper
// case) or "<width>.<precision>f" (fixed point): right-aligned, never cut, NaN without a sign.
std::string format_scientific(double value, int width, int precision);
std::string format_fixed(double value, int width, int precision);

// Whether the UTF-8 `text` holds a character at which Python's str.splitlines() ends a line (\n, \r,
// \v, \f, \x1c to \x1e, U+0085, U+2028, U+2029). The files are read line by line: a label holding
// one would split its line in two.
bool holds_line_break(std::string_view text);

// The dead time of a pair's low-order model in samples, on top of the one sample of lag that its
// discrete form carries: max(delay - 1, 0) without an extra delay, delay + extra - 1 with one.
std::int64_t low_order_dead_time(std::int64_t delay, std::int64_t extra_delay);

// The fixed text that opens the file of `order` (1 to 4).
std::string low_order_header(Index order, const std::string& session, const std::string& sampling_time);

// The texts of one export. `grade` and `integrating` are asked only for the pairs and CVs that
// have a block.
struct LowOrderLabels {
    std::string session;        // the identification session, first line of every file
    std::string sampling_time;  // the sampling time as text
    std::vector<std::string> cv_names, mv_names;
    std::function<std::string(Index cv, Index mv)> grade;
    std::function<bool(Index cv)> integrating;
};

// One order's results: the delayed step responses (low_order_step_length x ny nu, pair (i, j) in
// column i nu + j, zero for pairs without a model), the reduction errors in percent (ny x nu) and
// the file's text.
struct LowOrderFile {
    Mat steps;
    Mat errors;
    std::string text;
};

// The models of `order` for every pair: pair (i, j) is
// (num[0](i,j) s^(o-1) + ... + num[o-1](i,j)) / (s^o + den[0](i,j) s^(o-1) + ... + den[o-1](i,j));
// a pair whose numerator is all zero has no model. `high_steps` holds the high-order step
// responses (at least low_order_error_length rows, same column layout), delayed by `delay`;
// `extra_delay` the pairs' extra dead times. All pair matrices must be exactly ny x nu (IndexError
// otherwise). A dead time that leaves no sample of the response inside the window gives a zero
// column. A numerator whose negligible leading coefficients are dropped is reported to `warnings`
// as its pair is reached.
LowOrderFile low_order_file(Index order, const Mat& high_steps, const IMat& delay, const IMat& extra_delay,
                            const std::vector<Mat>& num, const std::vector<Mat>& den, double t_ident,
                            const LowOrderLabels& labels, WarningSink& warnings);

// Writes contents[k] to prefix + ".LO<k+1>". Every file is staged in the target folder
// (StagedFiles); only when all are complete and on disk are they renamed over the targets, so a
// symbolic link at a target is replaced, never followed, and a failure before the renames leaves
// the earlier files as they were. A target the user may not write is refused (FileError EACCES)
// before any rename, as a direct write would refuse it. The files get the mode of any new file
// (0666 less the umask). Failing system calls raise FileError naming the final file.
void write_low_order_files(const std::string& prefix, const std::vector<std::string>& contents);

}  // namespace qx
