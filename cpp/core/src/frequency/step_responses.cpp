#include "qx/frequency/step_responses.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "qx/errors.hpp"
#include "qx/models/modelconv.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"

namespace qx {

namespace {

// States that influence each other through A, and the outputs that read them. Outputs that read
// no state share one part without states.
struct Part {
    std::vector<Index> states;   // ascending
    std::vector<Index> outputs;  // ascending
};

std::vector<Part> independent_parts(const Mat& A, const Mat& C) {
    const Index n = A.rows(), ny = C.rows();
    std::vector<Index> parent(static_cast<std::size_t>(n));
    std::iota(parent.begin(), parent.end(), Index(0));
    const auto root = [&](Index i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    const auto join = [&](Index a, Index b) {
        a = root(a);
        b = root(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    };
    for (Index j = 0; j < n; ++j)
        for (Index i = 0; i < n; ++i)
            if (i != j && A(i, j) != 0.0) join(i, j);
    std::vector<Index> read_state(static_cast<std::size_t>(ny), -1);
    for (Index k = 0; k < ny; ++k)
        for (Index s = 0; s < n; ++s)
            if (C(k, s) != 0.0) {
                if (read_state[k] < 0) read_state[k] = s;
                join(read_state[k], s);
            }

    std::vector<Part> parts;
    std::vector<Index> part_of_root(static_cast<std::size_t>(n), -1);
    for (Index s = 0; s < n; ++s) {
        Index& part = part_of_root[root(s)];
        if (part < 0) {
            part = static_cast<Index>(parts.size());
            parts.emplace_back();
        }
        parts[part].states.push_back(s);
    }
    Part stateless;
    for (Index k = 0; k < ny; ++k) {
        if (read_state[k] < 0)
            stateless.outputs.push_back(k);
        else
            parts[part_of_root[root(read_state[k])]].outputs.push_back(k);
    }
    if (!stateless.outputs.empty()) parts.push_back(std::move(stateless));
    // States that no output reads cannot change a response.
    std::erase_if(parts, [](const Part& p) { return p.outputs.empty(); });
    return parts;
}

// The sub-matrix of M at the given rows and columns, stored row after row or column after column.
std::vector<double> cut(const Mat& M, const std::vector<Index>& rows, const std::vector<Index>& cols,
                        bool by_rows) {
    std::vector<double> out(rows.size() * cols.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < cols.size(); ++c)
            out[by_rows ? r * cols.size() + c : c * rows.size() + r] = M(rows[r], cols[c]);
    return out;
}

std::vector<Index> all_of(Index count) {
    std::vector<Index> out(static_cast<std::size_t>(count));
    std::iota(out.begin(), out.end(), Index(0));
    return out;
}

std::string delay_text(double d) {
    if (!std::isfinite(d)) return float_text(d);
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", d);
    return buffer;
}

// Every sum of products below runs over the states in ascending order from +0 and is complete
// before anything else is added to it. The terms of states outside a part are exact zeros in the
// whole model, so a part gives bit for bit the response that the whole model gives.
class Tables {
public:
    Tables(const StateSpace& model, const std::vector<Index>& delays, Eigen::Ref<RowMat>& cv,
           Eigen::Ref<RowMat>& mv)
        : model_(model), delays_(delays), cv_(cv), mv_(mv), T_(cv.rows()), ny_(model.C.rows()),
          nu_(model.B.cols()) {}

    Index delay(Index k, Index j) const { return delays_[static_cast<std::size_t>(j * ny_ + k)]; }

    void store(Index k, Index j, Index t, double value) {
        const Index row = t + delay(k, j);
        if (row >= T_) return;
        cv_(row, k * nu_ + j) = value;
        if (mv_.cols() > 0) mv_(row, j * ny_ + k) = value;
    }

    // Output k of `part` to every input: w = C_k A^t runs forward, s(t) = D_k + sum_{i<t} w_i B.
    void output_side(const Part& part, Index k) {
        const std::size_t m = part.states.size(), nu = static_cast<std::size_t>(nu_);
        const std::vector<Index> inputs = all_of(nu_), output{k};
        const std::vector<double> A = cut(model_.A, part.states, part.states, true);
        const std::vector<double> B = cut(model_.B, part.states, inputs, true);
        std::vector<double> w = cut(model_.C, output, part.states, true), next(m), h(nu), s(nu);
        for (std::size_t j = 0; j < nu; ++j) s[j] = model_.D(k, static_cast<Index>(j));
        Index min_delay = T_;
        for (Index j = 0; j < nu_; ++j) min_delay = std::min(min_delay, delay(k, j));
        for (Index t = 0; t < T_ - min_delay; ++t) {
            for (std::size_t j = 0; j < nu; ++j) store(k, static_cast<Index>(j), t, s[j]);
            std::fill(h.begin(), h.end(), 0.0);
            for (std::size_t a = 0; a < m; ++a) {
                const double wa = w[a];
                const double* row = &B[a * nu];
                for (std::size_t j = 0; j < nu; ++j) h[j] += wa * row[j];
            }
            for (std::size_t j = 0; j < nu; ++j) s[j] += h[j];
            std::fill(next.begin(), next.end(), 0.0);
            for (std::size_t a = 0; a < m; ++a) {
                const double wa = w[a];
                const double* row = &A[a * m];
                for (std::size_t b = 0; b < m; ++b) next[b] += wa * row[b];
            }
            w.swap(next);
        }
    }

    // Input j to every output of `part`: x(t+1) = A x(t) + B_j, y(t) = C x(t) + D_j.
    void state_side(const Part& part, Index j) {
        const std::size_t m = part.states.size(), p = part.outputs.size();
        const std::vector<Index> input{j};
        const std::vector<double> A = cut(model_.A, part.states, part.states, false);
        const std::vector<double> C = cut(model_.C, part.outputs, part.states, false);
        const std::vector<double> B = cut(model_.B, part.states, input, false);
        const std::vector<double> D = cut(model_.D, part.outputs, input, false);
        std::vector<double> x(m, 0.0), next(m), y(p);
        Index min_delay = T_;
        for (Index k : part.outputs) min_delay = std::min(min_delay, delay(k, j));
        for (Index t = 0; t < T_ - min_delay; ++t) {
            std::fill(y.begin(), y.end(), 0.0);
            for (std::size_t a = 0; a < m; ++a) {
                const double xa = x[a];
                const double* column = &C[a * p];
                for (std::size_t q = 0; q < p; ++q) y[q] += column[q] * xa;
            }
            for (std::size_t q = 0; q < p; ++q) store(part.outputs[q], j, t, y[q] + D[q]);
            std::fill(next.begin(), next.end(), 0.0);
            for (std::size_t b = 0; b < m; ++b) {
                const double xb = x[b];
                const double* column = &A[b * m];
                for (std::size_t a = 0; a < m; ++a) next[a] += column[a] * xb;
            }
            for (std::size_t a = 0; a < m; ++a) next[a] += B[a];
            x.swap(next);
        }
    }

private:
    const StateSpace& model_;
    const std::vector<Index>& delays_;
    Eigen::Ref<RowMat>& cv_;
    Eigen::Ref<RowMat>& mv_;
    Index T_, ny_, nu_;
};

}  // namespace

Simulation unit_step_simulation(const StateSpace& model, Index samples) {
    return simulate(model, Mat::Ones(samples, model.B.cols()), Vec::Zero(model.A.rows()));
}

void step_response_tables(const StateSpace& model, const Mat& delay, Eigen::Ref<RowMat> stp_cv,
                          Eigen::Ref<RowMat> stp_mv) {
    const Index n = model.A.rows(), ny = model.C.rows(), nu = model.B.cols(), T = stp_cv.rows();
    if (model.A.cols() != n || model.B.rows() != n || model.C.cols() != n || model.D.rows() != ny ||
        model.D.cols() != nu)
        throw ValueError("step_response_tables: the model's matrices do not fit together");
    const bool by_mv_too = stp_mv.cols() > 0;
    if (delay.rows() != ny || delay.cols() != nu || stp_cv.cols() != ny * nu ||
        (by_mv_too && (stp_mv.cols() != ny * nu || stp_mv.rows() != T)))
        throw ValueError("step_response_tables: the delays or tables do not fit the model");

    std::vector<Index> delays(static_cast<std::size_t>(ny * nu));
    for (Index j = 0; j < nu; ++j)
        for (Index k = 0; k < ny; ++k) {
            const double d = std::trunc(delay(k, j));
            if (!(d >= 0.0 && d < static_cast<double>(T)))
                throw ValueError("Invalid delay Delay[" + std::to_string(k) + "," + std::to_string(j) +
                                 "] = " + delay_text(d));
            delays[static_cast<std::size_t>(j * ny + k)] = static_cast<Index>(d);
        }

    // Run forward whichever of C A^t (one row per output) and A^t B (one column per input) is
    // smaller; the choice depends on the whole model only, never on how it splits.
    const bool by_outputs = ny <= nu;
    const std::vector<Part> parts = independent_parts(model.A, model.C);
    struct Item {
        std::size_t part;
        Index index;  // the output or the input
    };
    std::vector<Item> items;
    double work = 0.0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const double m = static_cast<double>(parts[i].states.size());
        if (by_outputs) {
            for (Index k : parts[i].outputs) items.push_back({i, k});
            work += static_cast<double>(parts[i].outputs.size()) * (m * m + m * static_cast<double>(nu));
        } else {
            for (Index j = 0; j < nu; ++j) items.push_back({i, j});
            work += static_cast<double>(nu) * (m * m + m * static_cast<double>(parts[i].outputs.size()));
        }
    }
    Tables tables(model, delays, stp_cv, stp_mv);
    const auto body = [&](Index i) {
        const Item& item = items[static_cast<std::size_t>(i)];
        if (by_outputs)
            tables.output_side(parts[item.part], item.index);
        else
            tables.state_side(parts[item.part], item.index);
    };
    const Index count = static_cast<Index>(items.size());
    // Threads pay off only once the recursions are long.
    if (work * static_cast<double>(T) < 2e6) {
        for (Index i = 0; i < count; ++i) body(i);
    } else {
        parallel_for(count, body);
    }
}

}  // namespace qx
