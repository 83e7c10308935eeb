#include "qx/files/lofiles.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include "qx/errors.hpp"
#include "qx/files/staged_file.hpp"
#include "qx/models/c2d.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/signals/filters.hpp"

namespace qx {

namespace {

std::string pad_left(std::string text, int width) {
    if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), ' ');
    return text;
}

// NaN and the infinities in the letter case of the format; NaN never carries a sign.
std::string non_finite(double value, bool upper) {
    std::string text = std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    if (upper)
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// to_chars is locale-independent and correctly rounded, as Python's formatting is.
std::string format_number(double value, int width, int precision, std::chars_format form, bool upper) {
    if (!std::isfinite(value)) return pad_left(non_finite(value, upper), width);
    std::array<char, 400> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, form, precision);
    std::string text(buffer.data(), result.ptr);
    if (upper) std::replace(text.begin(), text.end(), 'e', 'E');
    return pad_left(std::move(text), width);
}

std::string sci(double value) { return format_scientific(value, 12, 4); }
std::string fix3(double value) { return format_fixed(value, 7, 3); }

// The s-domain and z-domain model texts of one order: (normal s form, integrating s form before and
// after the sampling time, z-domain title, normal z form, integrating z form).
struct HeaderTexts {
    const char* s_title;
    const char* s_normal;
    const char* s_integrating_open;
    const char* s_integrating_close;
    const char* z_title;
    const char* z_normal;
    const char* z_integrating;
};

// Kept verbatim, spelling ("Nomal") and spacing included: readers of the model files match these lines.
constexpr HeaderTexts header_texts[4] = {
    {"First order model parameters in s-domain (continuous time)\n",
     "Nomal format:\t G(s)=[Gain/(Lag*s+1)]*exp(-Delay*s)\n", "With integrator: G(s)=[1/(",
     "*s)]*[Gain/(Lag*s+1)]*exp(-Delay*s)\n\n", "First order model parameters in z-domain (discrete-time)\n",
     "Normal format:   G(z) = [(Bd1*z^(-1))/(1+Ad1*z^(-1))]*z^(-Delayd)\n",
     "With integrator: G(z) = [(Bd1*z^(-1))/(1+Ad1*z^(-1))]*z^(-Delayd)/[1-z^(-1)]\n\n"},
    {"2nd order model parameters in s-domain (continuous time)\n",
     "Normal format:   G(s) = Gain*[(B*s+1)/(A2s^2+A1*s+1)]*exp(-Delay*s)\n", "With integrator: G(s) = [1/(",
     "*s)]*Gain*[(B*s+1)/(A2s^2+A1*s+1)]*exp(-Delay*s)\n\n",
     "2nd order model parameters (z-domain, discrete-time)\n",
     "Normal format:   G(z) = [(Bd1*z^(-1)+Bd2*z^(-2))/(1+Ad1*z^(-1)+Ad2*z^(-2))]*z^(-Delayd)\n",
     "With integrator: G(z) = [(Bd1*z^(-1)+Bd2*z^(-2))/(1+Ad1*z^(-1)+Ad2*z^(-2))]*z^(-Delayd)/[1-z^(-1)]\n\n"},
    {"3rd order model parameters in s-domain (continuous time)\n",
     "Normal format:\n  G(s) = Gain*[(B2*s^2+B1*s+1)/(A3s^3+A2*s^2+A1*s+1)]*exp(-Delay*s)\n",
     "With integrator:\n  G(s) = [1/(", "*s)]*Gain*[(B2*s^2+B1*s+1)/(A3s^3+A2*s^2+A1*s+1)]*exp(-Delay*s)\n\n",
     "3rd order model parameters (z-domain, discrete-time)\n",
     "Normal format:\n  G(z) = "
     "[(Bd1*z^(-1)+Bd2*z^(-2)+Bd3*z^(-3))/(1+Ad1*z^(-1)+Ad2*z^(-2)+Ad3*z^(-3))]*z^(-Delayd)\n",
     "With integrator:\n  G(z) = "
     "[(Bd1*z^(-1)+Bd2*z^(-2)+Bd3*z^(-3))/(1+Ad1*z^(-1)+Ad2*z^(-2)+Ad3*z^(-3))]*z^(-Delayd)/[1-z^(-1)]\n\n"},
    {"4th order model parameters in s-domain (continuous time)\n",
     "Normal format:\n  G(s) = Gain*[(B3*s^3+B2*s^2+B1*s+1)/(A4*s^4+A3*s^3+A2*s^2+A1*s+1)]*exp(-Delay*s)\n",
     "With integrator:\n  G(s) = [1/(",
     "*s)]*Gain*[(B3*s^3+B2*s^2+B1*s+1)/(A4*s^4+A3*s^3+A2*s^2+A1*s+1)]*exp(-Delay*s)\n\n",
     "4th order model parameters (z-domain, discrete-time)\n",
     "Normal format:\n  G(z) = [(Bd1*z^(-1)+Bd2*z^(-2)+Bd3*z^(-3)+Bd4*z^(-4))/"
     "(1+Ad1*z^(-1)+Ad2*z^(-2)+Ad3*z^(-3)+Ad4*z^(-4))]*z^(-Delayd)\n",
     "With integrator:\n  G(z) = [(Bd1*z^(-1)+Bd2*z^(-2)+Bd3*z^(-3)+Bd4*z^(-4))/"
     "(1+Ad1*z^(-1)+Ad2*z^(-2)+Ad3*z^(-3)+Ad4*z^(-4))]*z^(-Delayd)/[1-z^(-1)]\n\n"},
};

// Appends "<label> =<value>" to a line, after ", " unless it opens the line.
void field(std::string& out, bool opens_line, const std::string& label, const std::string& value) {
    if (!opens_line) out += ", ";
    out += label;
    out += " =";
    out += value;
}

// The parameter lines of one pair: the normalised continuous model and the discrete one.
// n and d hold N1..No and D1..Do; bd and ad the discrete coefficients of z^0..z^-o.
std::string parameter_lines(Index order, const Vec& n, const Vec& d, const Vec& bd, const Vec& ad,
                            double delay, double delayd) {
    const Index o = order;
    std::string out;
    field(out, true, "Gain", sci(n[o - 1] / d[o - 1]));
    for (Index k = o - 1; k >= 1; --k)
        field(out, false, o == 2 ? "B" : "B" + std::to_string(k), sci(n[o - 1 - k] / n[o - 1]));
    if (o >= 3) out += "\n";
    field(out, o >= 3, o == 1 ? "Lag" : "A" + std::to_string(o), sci(1.0 / d[o - 1]));
    for (Index k = o - 1; k >= 1; --k) field(out, false, "A" + std::to_string(k), sci(d[o - 1 - k] / d[o - 1]));
    field(out, false, "Delay", fix3(delay));
    out += "\n";
    for (Index k = 1; k <= o; ++k) field(out, k == 1, "Bd" + std::to_string(k), sci(bd[k]));
    if (o >= 3) out += "\n";
    for (Index k = 1; k <= o; ++k) field(out, o >= 3 && k == 1, "Ad" + std::to_string(k), sci(ad[k]));
    field(out, false, "Delayd", fix3(delayd));
    out += "\n";
    return out;
}

}  // namespace

std::string format_scientific(double value, int width, int precision) {
    return format_number(value, width, precision, std::chars_format::scientific, true);
}

std::string format_fixed(double value, int width, int precision) {
    return format_number(value, width, precision, std::chars_format::fixed, false);
}

bool holds_line_break(std::string_view text) {
    // UTF-8 never starts a character inside another, so a search for a whole sequence finds only it.
    static constexpr std::array<std::string_view, 10> breaks = {
        "\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
    return std::ranges::any_of(breaks, [text](std::string_view line_break) {
        return text.find(line_break) != std::string_view::npos;
    });
}

std::int64_t low_order_dead_time(std::int64_t delay, std::int64_t extra_delay) {
    if (extra_delay == 0) return std::max<std::int64_t>(delay - 1, 0);
    return delay + extra_delay - 1;
}

std::string low_order_header(Index order, const std::string& session, const std::string& sampling_time) {
    if (order < 1 || order > 4) throw ValueError("the order of a low-order model file must be 1 to 4");
    const HeaderTexts& h = header_texts[order - 1];
    std::string out = "Model Created by Korvel ID, under ID session: " + session + "\n\n";
    out += h.s_title;
    out += h.s_normal;
    out += h.s_integrating_open + sampling_time + h.s_integrating_close;
    out += h.z_title;
    out += h.z_normal;
    out += h.z_integrating;
    return out;
}

LowOrderFile low_order_file(Index order, const Mat& high_steps, const IMat& delay, const IMat& extra_delay,
                            const std::vector<Mat>& num, const std::vector<Mat>& den, double t_ident,
                            const LowOrderLabels& labels, WarningSink& warnings) {
    const Index ny = static_cast<Index>(labels.cv_names.size());
    const Index nu = static_cast<Index>(labels.mv_names.size());
    const Index o = order;
    if (o < 1 || o > 4 || static_cast<Index>(num.size()) < o || static_cast<Index>(den.size()) < o)
        throw ValueError("the low-order models must hold the coefficients of orders 1 to 4");
    // Names and pairs must agree both ways: with a name missing the pairs of the later MVs (or CVs)
    // would be written under the names of others and compared with their high-order responses.
    auto fits = [&](Index rows, Index cols) { return rows == ny && cols == nu; };
    bool shapes_fit = fits(delay.rows(), delay.cols()) && fits(extra_delay.rows(), extra_delay.cols());
    for (Index k = 0; k < o; ++k)
        shapes_fit = shapes_fit && fits(num[k].rows(), num[k].cols()) && fits(den[k].rows(), den[k].cols());
    if (!shapes_fit)
        throw IndexError("the model has " + std::to_string(delay.rows()) + " CVs and " +
                         std::to_string(delay.cols()) + " MVs, but there are " + std::to_string(ny) +
                         " CV names and " + std::to_string(nu) +
                         " MV names: one name per CV and per MV is needed");
    if (high_steps.rows() < low_order_error_length || high_steps.cols() < ny * nu)
        throw IndexError("the high-order step responses have fewer samples or pairs than needed");

    LowOrderFile result;
    result.steps = Mat::Zero(low_order_step_length, ny * nu);
    result.errors = Mat::Zero(ny, nu);
    result.text = low_order_header(o, labels.session, labels.sampling_time);
    const Vec ones = Vec::Ones(low_order_step_length);
    Vec difference(low_order_error_length), magnitude(low_order_error_length);

    for (Index j = 0; j < nu; ++j) {
        for (Index i = 0; i < ny; ++i) {
            const std::int64_t dead_time = low_order_dead_time(delay(i, j), extra_delay(i, j));
            Vec n(o), d(o);
            for (Index k = 0; k < o; ++k) {
                n[k] = num[k](i, j);
                d[k] = den[k](i, j);
            }
            if (n.cwiseAbs().sum() == 0.0) continue;

            Vec num_s(o + 1), den_s(o + 1);
            num_s << 0.0, n;
            den_s << 1.0, d;
            const StateSpace ss = tf2ss(trim_leading_zeros(num_s), den_s, warnings);
            const TransferFunction discrete = c2d_transfer_function(ss, t_ident, "zoh");
            const Vec step = lfilter(discrete.b, discrete.a, ones);

            const Index col = i * nu + j;
            if (dead_time < low_order_step_length) {
                const Index shift = std::max<Index>(dead_time, 0);
                result.steps.col(col).tail(low_order_step_length - shift) =
                    step.head(low_order_step_length - shift);
            }
            difference = (high_steps.col(col).head(low_order_error_length) -
                          result.steps.col(col).head(low_order_error_length))
                             .cwiseAbs();
            magnitude = high_steps.col(col).head(low_order_error_length).cwiseAbs();
            const double num_err = pairwise_sum(difference), den_err = pairwise_sum(magnitude);
            const double error =
                den_err > 0.0 ? 100.0 * num_err / den_err : std::numeric_limits<double>::quiet_NaN();
            result.errors(i, j) = error;

            // The pair's lines kept verbatim, odd spacing and the letter case that differs between
            // the orders included: readers of the model files match them.
            std::string& out = result.text;
            out += "MV  " + labels.mv_names[j] + ": , CV  " + labels.cv_names[i] + ": , Grade: ";
            out += labels.grade(i, j);
            out += o == 1 ? ", Reduction error PCT: " : ", Reduction Error PCT: ";
            out += format_fixed(error, 6, 2) + "\n";
            out += parameter_lines(o, n, d, discrete.b, discrete.a, static_cast<double>(dead_time) * t_ident,
                                   static_cast<double>(dead_time));
            if (labels.integrating(i)) out += "** This transfer function has an integrator ** \n";
            out += "\n";
        }
    }
    return result;
}

void write_low_order_files(const std::string& prefix, const std::vector<std::string>& contents) {
    if (prefix.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    std::vector<std::string> names;
    for (std::size_t k = 0; k < contents.size(); ++k)
        names.push_back(split_path(prefix + ".LO" + std::to_string(k + 1)).name);
    StagedFiles files(split_path(prefix).folder);
    std::vector<std::size_t> staged;
    for (std::size_t k = 0; k < contents.size(); ++k) {
        staged.push_back(files.stage(names[k]));
        files.write(staged.back(), contents[k]);
    }
    files.sync();
    // A directory or a file the user may not write at a target is refused before the first rename,
    // so that every file stays as it was.
    for (const std::size_t file : staged) files.check_replaceable(file);
    // One rename after another: a rename that still fails (an I/O error, a folder that cannot
    // grow) leaves the files renamed before it new and the others old, each of them whole.
    for (const std::size_t file : staged) files.replace(file);
    files.finish();
}

}  // namespace qx
