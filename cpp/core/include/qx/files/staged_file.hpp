// Files that appear under their final names only when complete. Each file is first an empty
// temporary created exclusively in the target folder (never an existing file, never through a
// symbolic link) under a short name of fixed length, so that every final name the file system
// accepts can be written. The caller fills it, sync() puts it on disk, and the caller's own policy
// names it: place_new() only where the name is free, replace() over whatever holds the name. A
// temporary that is not placed is removed when the object goes away. Every failure raises
// FileError naming the final file the caller asked for, as a plain open() of it would.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qx/errors.hpp"

namespace qx {

// A path split into its folder, as the caller spelled it up to and including the last '/' (empty
// for the working directory), and the name in it.
struct FolderAndName {
    std::string folder, name;
};
FolderAndName split_path(const std::string& path);

class StagedFiles {
public:
    // The files go into `folder` (a prefix as split_path gives it). A folder that cannot be
    // opened is reported when the first file is staged, under that file's name.
    explicit StagedFiles(std::string folder);
    ~StagedFiles();
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;

    // A new empty temporary for the final `name` in the folder; returns its index. Its mode is
    // that of any new file (0666 less the umask).
    std::size_t stage(const std::string& name);

    // The staged file's descriptor, open for writing and owned by this object.
    int descriptor(std::size_t file) const;

    // Writes all of `data` to the staged file.
    void write(std::size_t file, std::string_view data);

    // Removes the staged file (its content could not be written); its index stays taken.
    void discard(std::size_t file);

    // Puts every staged file's content on disk and closes it.
    void sync();

    // Gives the staged file the name `name` unless something, a symbolic link included, holds it
    // already; false when it does. The temporary keeps its own name until finish().
    bool place_new(std::size_t file, const std::string& name);

    // Takes back the name `name` given by place_new.
    void unplace(std::size_t file, const std::string& name);

    // Raises FileError where a direct write of the staged file's final name would fail but
    // replace() would not: a directory there (EISDIR), a file the user may not write (EACCES, or
    // the error open() for writing gives). Called for every file before the first replace(), it
    // keeps a refused set of files from being replaced in part.
    void check_replaceable(std::size_t file) const;

    // Renames the staged file over its final name, replacing what is there; a symbolic link is
    // replaced, never followed.
    void replace(std::size_t file);

    // Puts the names given on disk and removes the temporaries of the files placed by place_new.
    void finish();

    // `name` in the folder, spelled as the caller spelled the folder.
    std::string path(const std::string& name) const;

private:
    struct Staged {
        std::string temporary, name;
        int fd = -1;
        bool present = false;  // the temporary name exists (not yet renamed, removed or discarded)
    };
    Staged& at(std::size_t file);

    std::string folder_;
    int folder_fd_ = -1;
    int open_error_ = 0;
    std::vector<Staged> files_;
};

}  // namespace qx
