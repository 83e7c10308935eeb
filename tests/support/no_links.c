/* Preloaded (LD_PRELOAD) into a test's subprocess, this makes every file system behave like the
 * network shares and FUSE mounts that have neither hard links nor a rename that refuses to replace:
 * link and linkat fail with EPERM, renameat2 with flags fails with EINVAL. When NO_LINKS_FOLDER_FSYNC
 * holds an errno value, an fsync of a folder fails with it, as on shares that cannot sync one. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int link(const char *from, const char *to) {
    (void)from, (void)to;
    errno = EPERM;
    return -1;
}

int linkat(int from_folder, const char *from, int to_folder, const char *to, int flags) {
    (void)from_folder, (void)from, (void)to_folder, (void)to, (void)flags;
    errno = EPERM;
    return -1;
}

int renameat2(int from_folder, const char *from, int to_folder, const char *to, unsigned int flags) {
    if (flags == 0) return renameat(from_folder, from, to_folder, to);
    errno = EINVAL;
    return -1;
}

int fsync(int fd) {
    const char *error = getenv("NO_LINKS_FOLDER_FSYNC");
    struct stat info;
    if (error != NULL && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = atoi(error);
        return -1;
    }
    return (int)syscall(SYS_fsync, fd);
}
