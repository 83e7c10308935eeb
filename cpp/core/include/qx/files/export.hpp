// Parameter export: the rectangular matrix form of CV slices, and the placement of export files
// that never replaces an existing name and never leaves a half-written file under a final name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/errors.hpp"
#include "qx/files/staged_file.hpp"
#include "qx/types.hpp"

namespace qx {

// One excluded interval (start, end) of a CV; empty for a row whose start is -1, which ends the
// CV's list.
using CvInterval = std::optional<std::pair<std::int64_t, std::int64_t>>;

// The matrix form of CV slices: max_rows x 2 num_cv, columns 2k and 2k + 1 holding the starts and
// ends of CV k, one interval per row in list order; a -1 row and every unfilled cell hold -1.
// A CV beyond num_cv or an interval beyond max_rows raises IndexError.
IMat cv_slice_matrix(Index max_rows, Index num_cv, const std::vector<std::vector<CvInterval>>& cvs);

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

// The files of one export in `directory`, each staged (StagedFiles) for the name prefix + stem +
// suffix. place() names them all at once with the first of stem, stem_1, stem_2 ... under which
// none of their names exists yet; an existing name, a symbolic link included, is never replaced or
// followed. Temporaries that were not placed are removed when the object goes away, so no partial
// file ever carries a final name.
class ExportFiles {
public:
    ExportFiles(const std::string& directory, std::string stem);

    // A new empty temporary file: its descriptor, open for writing and owned by this object, and
    // the path it is staged for, which failures to write it name.
    struct Staged {
        int fd;
        std::string path;
    };
    Staged stage(const std::string& prefix, const std::string& suffix);

    // Removes the temporary file most recently staged (its content could not be written).
    void discard_last();

    // Flushes every staged file to disk and names them all; returns the stem used.
    std::string place();

private:
    struct Member {
        std::size_t file;
        std::string prefix, suffix;
    };
    StagedFiles files_;
    std::string stem_;
    std::vector<Member> members_;
};

}  // namespace qx
