/*
 * Writes a set of export files to a directory so that their final names never replace existing
 * files, plus helpers for timestamps, the working directory, nested directory creation and a CV
 * interval table. ExportFiles keeps an open descriptor of the directory. stage creates hidden,
 * randomly named files there for the caller to write. place gives every staged file the name
 * prefix + stem + suffix, trying stem, stem_1, stem_2 and so on until the whole set fits. A set
 * that collides part way is taken back before the next stem, and the destructor removes whatever
 * was staged but not placed.
 */
#include "qx/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

namespace qx {

// Row i of columns 2k and 2k + 1 holds the first and second value of interval i of CV k; absent
// intervals and unused cells stay -1. Example: CVs {(3, 9)} and {none, (0, 4)} give rows 3, 9, -1,
// -1 and -1, -1, 0, 4.
IMat cv_slice_matrix(Index max_rows, Index num_cv, const std::vector<std::vector<CvInterval>>& cvs) {
    IMat result = IMat::Constant(max_rows, 2 * num_cv, -1);
    for (std::size_t k = 0; k < cvs.size(); ++k) {
        const Index col = 2 * static_cast<Index>(k);
        if (col >= result.cols())
            throw IndexError("index " + std::to_string(col) + " is out of bounds for axis 1 with size " +
                             std::to_string(result.cols()));
        for (std::size_t i = 0; i < cvs[k].size(); ++i) {
            const Index row = static_cast<Index>(i);
            if (row >= max_rows)
                throw IndexError("index " + std::to_string(row) + " is out of bounds for axis 0 with size " +
                                 std::to_string(max_rows));
            if (!cvs[k][i]) continue;
            result(row, col) = cvs[k][i]->first;
            result(row, col + 1) = cvs[k][i]->second;
        }
    }
    return result;
}

FileError::FileError(int error_number, std::string path)
    : Error(std::string(std::strerror(error_number)) + (path.empty() ? "" : ": '" + path + "'")),
      error_number_(error_number),
      path_(std::move(path)) {}

ExportTime read_export_time() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // localtime_r need not pick up the TZ setting on its own, so tzset runs first.
    tzset();
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32], iso[48];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &local);
    std::string iso_text = iso;
    const int microseconds = static_cast<int>(now.tv_nsec / 1000);
    // The fraction is appended only when nonzero: 0.000789 s gives .000789, while an exact second
    // gives none.
    if (microseconds != 0) {
        char fraction[24];
        std::snprintf(fraction, sizeof fraction, ".%06d", microseconds);
        iso_text += fraction;
    }
    return {stamp, iso_text};
}

std::string working_directory() {
    std::string buffer(256, '\0');
    // getcwd fails with ERANGE while the buffer is too short, so the buffer doubles until the path
    // fits; the final resize trims the unused NUL bytes.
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

// Trailing slashes are ignored: a/b/ gives a and /a gives /, while a name without a slash, or made
// only of slashes, gives the empty string.
std::string parent_of(const std::string& path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "";
    const std::size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name no other file in the directory is likely to carry; creation with O_EXCL decides.
std::string temporary_name(const std::string& prefix) {
    // One generator per thread, seeded once, so concurrent callers never share its state.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(generator()));
    return "." + prefix + digits + ".tmp";
}

// Compares device and inode without following a symbolic link, so a name that now points at
// another file does not match the staged descriptor.
bool same_file(int dir_fd, const std::string& name, int fd) {
    struct stat placed {}, staged {};
    return fstatat(dir_fd, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &staged) == 0 &&
           placed.st_dev == staged.st_dev && placed.st_ino == staged.st_ino;
}

}  // namespace

// On ENOENT it creates the parents first and retries. Any failure is accepted when the path
// already is a directory, which covers EEXIST and creation by another process in between.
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

ExportFiles::ExportFiles(const std::string& directory) : directory_(directory) {
    // All later calls are relative to this descriptor, so they stay in this directory even if its
    // path changes.
    dir_fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) throw FileError(errno, directory);
}

// Files still staged here are closed, and their temporary names are removed; a file moved by
// rename no longer has one.
ExportFiles::~ExportFiles() {
    for (const Staged& file : staged_) {
        ::close(file.fd);
        if (!file.moved) unlinkat(dir_fd_, file.temp_name.c_str(), 0);
    }
    ::close(dir_fd_);
}

int ExportFiles::stage(const std::string& prefix, const std::string& suffix) {
    // A name collision retries with a fresh random name, up to 100 times, then raises EEXIST; any
    // other open error raises at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary_name(prefix);
        // Permissions as for any newly created file (the umask applies); O_EXCL never opens an
        // existing file or follows a symbolic link.
        const int fd =
            openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            staged_.push_back({name, prefix, suffix, fd});
            return fd;
        }
        if (errno != EEXIST) throw FileError(errno, directory_ + "/" + name);
    }
    throw FileError(EEXIST, directory_);
}

// Precondition: at least one file is staged.
void ExportFiles::discard_last() {
    const Staged& file = staged_.back();
    ::close(file.fd);
    unlinkat(dir_fd_, file.temp_name.c_str(), 0);
    staged_.pop_back();
}

// Gives `file` the final `name` unless that name exists. A hard link fails when the name exists,
// whatever it is; on file systems without hard links a rename that refuses to replace does.
bool ExportFiles::place_one(Staged& file, const std::string& name) {
    // After a link the file carries both names; place removes the temporary one once the whole set
    // is named.
    if (linkat(dir_fd_, file.temp_name.c_str(), dir_fd_, name.c_str(), 0) == 0) return true;
    int error = errno;
    if (error == EEXIST) return false;
    if (error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS) {
        if (renameat2(dir_fd_, file.temp_name.c_str(), dir_fd_, name.c_str(), RENAME_NOREPLACE) == 0) {
            file.moved = true;
            return true;
        }
        error = errno;
        if (error == EEXIST) return false;
    }
    throw FileError(error, directory_ + "/" + name);
}

// Takes back a name given by place_one, so that the whole set can move on to the next stem.
void ExportFiles::unplace(Staged& file, const std::string& name) {
    // A renamed file moves back to its temporary name. A linked one loses only the final name, and
    // only while that name still refers to the staged file, so a file another process put there is
    // left alone.
    if (file.moved) {
        if (renameat2(dir_fd_, name.c_str(), dir_fd_, file.temp_name.c_str(), RENAME_NOREPLACE) != 0)
            throw FileError(errno, directory_ + "/" + name);
        file.moved = false;
    } else if (same_file(dir_fd_, name, file.fd)) {
        if (unlinkat(dir_fd_, name.c_str(), 0) != 0) throw FileError(errno, directory_ + "/" + name);
    }
}

std::string ExportFiles::place(const std::string& stem) {
    // Flushes every file's data before any final name appears.
    for (const Staged& file : staged_)
        if (fsync(file.fd) != 0) throw FileError(errno, directory_ + "/" + file.temp_name);
    constexpr int max_counter = 100000;
    for (int counter = 0; counter < max_counter; ++counter) {
        const std::string candidate = counter == 0 ? stem : stem + "_" + std::to_string(counter);
        std::size_t placed = 0;
        while (placed < staged_.size() &&
               place_one(staged_[placed], staged_[placed].prefix + candidate + staged_[placed].suffix))
            ++placed;
        if (placed == staged_.size()) {
            for (Staged& file : staged_) {
                ::close(file.fd);
                if (!file.moved) unlinkat(dir_fd_, file.temp_name.c_str(), 0);
            }
            staged_.clear();
            // Persists the new directory entries after all names are given.
            fsync(dir_fd_);
            return candidate;
        }
        // Takes back this candidate's names in reverse order before the next candidate is tried.
        while (placed-- > 0)
            unplace(staged_[placed], staged_[placed].prefix + candidate + staged_[placed].suffix);
    }
    throw FileError(EEXIST, directory_ + "/" + stem);
}

}  // namespace qx
