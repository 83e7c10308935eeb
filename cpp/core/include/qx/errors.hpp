// Exceptions thrown by the core. Each carries the exact message text the caller sees; the
// bindings map every kind to the Python exception of the same name.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace qx {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // Throws an error of this one's kind with another message (context added to it, say).
    [[noreturn]] virtual void rethrow_with(const std::string& text) const { throw Error(text); }
};

#define QX_ERROR_KIND(Name)                                                                          \
    class Name : public Error {                                                                      \
    public:                                                                                          \
        using Error::Error;                                                                          \
        [[noreturn]] void rethrow_with(const std::string& text) const override { throw Name(text); } \
    };

QX_ERROR_KIND(ValueError)
QX_ERROR_KIND(TypeError)
QX_ERROR_KIND(IndexError)
QX_ERROR_KIND(KeyError)
QX_ERROR_KIND(AttributeError)
QX_ERROR_KIND(ZeroDivisionError)
QX_ERROR_KIND(OverflowError)
QX_ERROR_KIND(RuntimeError)
QX_ERROR_KIND(FileNotFoundError)
QX_ERROR_KIND(AssertionError)
QX_ERROR_KIND(LinAlgError)  // numpy.linalg.LinAlgError
QX_ERROR_KIND(AxisError)    // numpy.exceptions.AxisError
QX_ERROR_KIND(MemoryError)  // an allocation failed: the message names what was asked for

#undef QX_ERROR_KIND

// A failed system call on a file: its errno value and the path of the file the caller named
// (empty when the call concerned no file). The bindings raise the OSError subclass of the errno.
class FileError : public Error {
public:
    FileError(int error_number, std::string path)
        : Error(std::string(std::strerror(error_number)) + (path.empty() ? "" : ": '" + path + "'")),
          error_number_(error_number),
          path_(std::move(path)) {}
    // Keeps its errno and path: the message of a failed system call stays as the system words it.
    [[noreturn]] void rethrow_with(const std::string&) const override { throw *this; }
    int error_number() const { return error_number_; }
    const std::string& path() const { return path_; }

private:
    int error_number_;
    std::string path_;
};

}  // namespace qx
