/*
 * Holds helpers for export timestamps, the working directory, nested directories and a CV interval
 * table, plus ExportFiles, which names a set of staged files prefix + stem + suffix. Staging and
 * naming go through files_, rooted at the directory with a trailing slash. stage records each
 * member's prefix and suffix. place tries stem, stem_1, stem_2 and so on until every member's name
 * is free, then calls finish.
 */
#include "qx/files/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "qx/numerics/numpy_compat.hpp"

namespace qx {

// Each CV k fills columns 2k and 2k + 1 row by row from its intervals; absent intervals and unused
// cells keep -1, and an index past the table raises IndexError.
IMat cv_slice_matrix(Index max_rows, Index num_cv, const std::vector<std::vector<CvInterval>>& cvs) {
    IMat result = IMat::Constant(max_rows, 2 * num_cv, -1);
    for (std::size_t k = 0; k < cvs.size(); ++k) {
        const Index col = 2 * static_cast<Index>(k);
        if (col >= result.cols()) throw IndexError(index_error_text(col, 1, result.cols()));
        for (std::size_t i = 0; i < cvs[k].size(); ++i) {
            const Index row = static_cast<Index>(i);
            if (row >= max_rows) throw IndexError(index_error_text(row, 0, max_rows));
            if (!cvs[k][i]) continue;
            result(row, col) = cvs[k][i]->first;
            result(row, col + 1) = cvs[k][i]->second;
        }
    }
    return result;
}

ExportTime read_export_time() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // localtime_r need not apply the TZ setting itself, so tzset runs first.
    tzset();
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32], iso[48];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &local);
    std::string iso_text = iso;
    const int microseconds = static_cast<int>(now.tv_nsec / 1000);
    if (microseconds != 0) {
        char fraction[24];
        std::snprintf(fraction, sizeof fraction, ".%06d", microseconds);
        iso_text += fraction;
    }
    return {stamp, iso_text};
}

std::string working_directory() {
    std::string buffer(256, '\0');
    // On ERANGE the buffer doubles until getcwd fits; the final resize trims the trailing NUL
    // bytes.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) throw FileError(errno, "");
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

namespace {

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Trailing slashes are ignored: a/b/ gives a and /a gives /, while a name without a slash gives
// the empty string.
std::string parent_of(const std::string& path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "";
    const std::size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Parents are created on ENOENT before a retry, and an existing directory counts as success.
void make_directories(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return;
    int error = errno;
    if (error == ENOENT) {
        const std::string parent = parent_of(path);
        if (!parent.empty() && parent != path) make_directories(parent);
        if (::mkdir(path.c_str(), 0777) == 0) return;
        error = errno;
    }
    if (is_directory(path)) return;
    throw FileError(error, path);
}

ExportFiles::ExportFiles(const std::string& directory, std::string stem)
    : files_(directory + "/"), stem_(std::move(stem)) {}

ExportFiles::Staged ExportFiles::stage(const std::string& prefix, const std::string& suffix) {
    // Returns the descriptor to write to and the path of the name built from the base stem.
    const std::string name = prefix + stem_ + suffix;
    const std::size_t file = files_.stage(name);
    members_.push_back({file, prefix, suffix});
    return {files_.descriptor(file), files_.path(name)};
}

void ExportFiles::discard_last() {
    // Precondition: at least one member is staged.
    files_.discard(members_.back().file);
    members_.pop_back();
}

// The names of one stem are given file after file and taken back when one of them exists, to try
// the next stem. A failure of another kind (a full or read-only folder) raises at once: the files
// named with that stem before it keep their names, complete, as does a file whose name cannot be
// taken back; the others stay unnamed and are removed.
std::string ExportFiles::place() {
    files_.sync();
    const auto name = [](const Member& m, const std::string& stem) { return m.prefix + stem + m.suffix; };
    constexpr int max_counter = 100000;
    for (int counter = 0; counter < max_counter; ++counter) {
        const std::string candidate = counter == 0 ? stem_ : stem_ + "_" + std::to_string(counter);
        std::size_t placed = 0;
        while (placed < members_.size() &&
               files_.place_new(members_[placed].file, name(members_[placed], candidate)))
            ++placed;
        if (placed == members_.size()) {
            files_.finish();
            return candidate;
        }
        while (placed-- > 0) files_.unplace(members_[placed].file, name(members_[placed], candidate));
    }
    // With no members the error names the bare stem; otherwise it names the first member's name
    // with the base stem.
    throw FileError(EEXIST, files_.path(members_.empty() ? stem_ : name(members_.front(), stem_)));
}

}  // namespace qx
