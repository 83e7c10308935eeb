#include "qx/files/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

namespace qx {

namespace {

// ".qx-" and 16 hexadecimal digits: no other file is likely to carry it, and creation with O_EXCL
// decides.
std::string temporary_name() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(generator()));
    return std::string(".qx-") + digits + ".tmp";
}

// Renames `from` to `to` in the folder unless something, a symbolic link included, holds `to`.
// Returns 0, EEXIST when `to` is held, or the errno of the failure. Where the file system has no
// rename that refuses to replace, `to` is first reserved with an empty file created exclusively,
// and a plain rename replaces only that placeholder. Either way the content appears under `to`
// whole or not at all; a failure leaves `from` as it was and removes the placeholder.
int rename_new(int folder_fd, const std::string& from, const std::string& to) {
    if (renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOTSUP && errno != ENOSYS) return errno;
    const int placeholder =
        openat(folder_fd, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (placeholder < 0) return errno;
    ::close(placeholder);
    if (renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) == 0) return 0;
    const int error = errno;
    unlinkat(folder_fd, to.c_str(), 0);
    return error;
}

}  // namespace

FolderAndName split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

StagedFiles::StagedFiles(std::string folder) : folder_(std::move(folder)) {
    folder_fd_ = ::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) open_error_ = errno;
}

StagedFiles::~StagedFiles() {
    for (const Staged& file : files_) {
        if (file.fd >= 0) ::close(file.fd);
        if (file.present) unlinkat(folder_fd_, file.temporary.c_str(), 0);
    }
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::string StagedFiles::path(const std::string& name) const { return folder_ + name; }

StagedFiles::Staged& StagedFiles::at(std::size_t file) { return files_.at(file); }

std::size_t StagedFiles::stage(const std::string& name) {
    if (folder_fd_ < 0) throw FileError(open_error_, path(name));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary = temporary_name();
        const int fd =
            openat(folder_fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            files_.push_back({temporary, name, fd, true});
            return files_.size() - 1;
        }
        if (errno != EEXIST) throw FileError(errno, path(name));
    }
    throw FileError(EEXIST, path(name));
}

int StagedFiles::descriptor(std::size_t file) const { return files_.at(file).fd; }

void StagedFiles::write(std::size_t file, std::string_view data) {
    Staged& staged = at(file);
    while (!data.empty()) {
        const ssize_t written = ::write(staged.fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, path(staged.name));
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

void StagedFiles::discard(std::size_t file) {
    Staged& staged = at(file);
    if (staged.fd >= 0) ::close(staged.fd);
    if (staged.present) unlinkat(folder_fd_, staged.temporary.c_str(), 0);
    staged.fd = -1;
    staged.present = false;
}

void StagedFiles::sync() {
    for (Staged& file : files_) {
        if (file.fd < 0) continue;
        if (fsync(file.fd) != 0) throw FileError(errno, path(file.name));
        const int closed = ::close(file.fd);
        file.fd = -1;
        if (closed != 0) throw FileError(errno, path(file.name));
    }
}

// A hard link fails when the name exists, whatever it is; on file systems without hard links a
// rename that refuses to replace does the same.
bool StagedFiles::place_new(std::size_t file, const std::string& name) {
    Staged& staged = at(file);
    if (linkat(folder_fd_, staged.temporary.c_str(), folder_fd_, name.c_str(), 0) == 0) return true;
    int error = errno;
    if (error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS) {
        error = rename_new(folder_fd_, staged.temporary, name);
        if (error == 0) {
            staged.present = false;
            return true;
        }
    }
    if (error == EEXIST) return false;
    throw FileError(error, path(name));
}

void StagedFiles::unplace(std::size_t file, const std::string& name) {
    Staged& staged = at(file);
    if (!staged.present) {
        if (const int error = rename_new(folder_fd_, name, staged.temporary); error != 0)
            throw FileError(error, path(name));
        staged.present = true;
        return;
    }
    // Only the link this object made: the name must still be the same file as the temporary.
    struct stat placed {}, temporary {};
    if (fstatat(folder_fd_, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstatat(folder_fd_, staged.temporary.c_str(), &temporary, AT_SYMLINK_NOFOLLOW) == 0 &&
        placed.st_dev == temporary.st_dev && placed.st_ino == temporary.st_ino &&
        unlinkat(folder_fd_, name.c_str(), 0) != 0)
        throw FileError(errno, path(name));
}

void StagedFiles::replace(std::size_t file) {
    Staged& staged = at(file);
    if (renameat(folder_fd_, staged.temporary.c_str(), folder_fd_, staged.name.c_str()) != 0)
        throw FileError(errno, path(staged.name));
    staged.present = false;
}

void StagedFiles::finish() {
    for (Staged& file : files_) {
        if (file.present) unlinkat(folder_fd_, file.temporary.c_str(), 0);
        file.present = false;
    }
    if (fsync(folder_fd_) == 0) return;
    // Some network and FUSE file systems cannot sync a folder at all; any other failure leaves the
    // new names possibly not on disk.
    const int error = errno;
    if (error != EINVAL && error != ENOTSUP)
        throw FileError(error, path(files_.empty() ? "" : files_.front().name));
}

// A rename asks only for the folder's permission, so the file's own mode is checked here, with the
// effective ids as open() checks it: root may replace a read-only file as it may write one. The
// check and the rename are two steps: what the check promises is that a file the user may not
// write at the moment the files are about to be renamed is never replaced, which is what open()
// promises at the moment it opens. A mode changed after the check, like one changed after open(),
// is not seen. A symbolic link is judged as itself, since replace() renames over it and never
// writes what it points to. A name that cannot be looked up is left to the rename to report.
void StagedFiles::check_replaceable(std::size_t file) const {
    const std::string& name = files_.at(file).name;
    struct stat info {};
    if (fstatat(folder_fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode)) return;
    if (S_ISDIR(info.st_mode)) throw FileError(EISDIR, path(name));
    if (faccessat(folder_fd_, name.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
        throw FileError(errno, path(name));
}

}  // namespace qx
