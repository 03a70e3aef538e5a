// Errors from system calls, worded like "open /some/path: permission denied".
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

// Recognise these with Error::Is through any wrapping.
extern const Error kErrNotExist;    // ENOENT, ENOTDIR
extern const Error kErrPermission;  // EACCES, EPERM
extern const Error kErrExist;       // EEXIST

// The system's text for `errnum`, starting in lower case.
std::string ErrnoText(int errnum);

// "<op> <path>: <errno text>" (or "<op>: <errno text>" when path is empty),
// wrapping kErrNotExist / kErrPermission / kErrExist where they apply.
Error OsError(std::string_view op, std::string_view path, int errnum);

}  // namespace base
