// Parameter export: the rectangular matrix form of CV slices, and the placement of export files
// that never replaces an existing name and never leaves a half-written file under a final name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/errors.hpp"
#include "qx/types.hpp"

namespace qx {

// One excluded interval (start, end) of a CV; empty for a row whose start is -1, which ends the
// CV's list.
using CvInterval = std::optional<std::pair<std::int64_t, std::int64_t>>;

// The matrix form of CV slices: max_rows x 2 num_cv, columns 2k and 2k + 1 holding the starts and
// ends of CV k, one interval per row in list order; a -1 row and every unfilled cell hold -1.
// A CV beyond num_cv or an interval beyond max_rows raises IndexError.
IMat cv_slice_matrix(Index max_rows, Index num_cv, const std::vector<std::vector<CvInterval>>& cvs);

// A failed system call: the errno value and the path it concerned.
class FileError : public Error {
public:
    FileError(int error_number, std::string path);
    int error_number() const { return error_number_; }
    const std::string& path() const { return path_; }

private:
    int error_number_;
    std::string path_;
};

// One reading of the local clock, as the file stem ("%Y%m%d_%H%M%S") and in ISO form
// ("YYYY-MM-DDTHH:MM:SS", then ".ffffff" when the microseconds are not zero).
struct ExportTime {
    std::string stamp;
    std::string iso;
};
ExportTime read_export_time();

// The process's working directory.
std::string working_directory();

// Creates `path` with every missing parent; an existing directory is no error.
void make_directories(const std::string& path);

// The files of one export, written in one directory. Each file is first a temporary file created
// exclusively there; place() gives all of them final names at once. Temporaries that were not
// placed are removed when the object goes away, so no partial file ever carries a final name.
class ExportFiles {
public:
    explicit ExportFiles(const std::string& directory);
    ~ExportFiles();
    ExportFiles(const ExportFiles&) = delete;
    ExportFiles& operator=(const ExportFiles&) = delete;

    // A new empty temporary file that place() will name prefix + stem + suffix; returns its
    // descriptor, open for writing and owned by this object.
    int stage(const std::string& prefix, const std::string& suffix);

    // Removes the temporary file most recently staged (its content could not be written).
    void discard_last();

    // Flushes every staged file to disk and names them all with the first of stem, stem_1,
    // stem_2 ... under which none of their names exists yet. An existing name, a symbolic link
    // included, is never replaced or followed. Returns the stem used.
    std::string place(const std::string& stem);

private:
    struct Staged {
        std::string temp_name, prefix, suffix;
        int fd = -1;
        bool moved = false;  // renamed into place, so no temporary name is left
    };
    bool place_one(Staged& file, const std::string& name);
    void unplace(Staged& file, const std::string& name);

    std::string directory_;
    int dir_fd_ = -1;
    std::vector<Staged> staged_;
};

}  // namespace qx
