/*
 * Builds errors for failed system calls with text of the form "op path: errno text". For missing
 * paths, permission refusals and existing files, it wraps one of three shared sentinel errors as
 * the cause, so callers can still recognise the case after further wrapping.
 */
#include "base/os_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace base {

const Error kErrNotExist = Error::New("not_exist", "file does not exist");
const Error kErrPermission = Error::New("permission", "permission denied");
const Error kErrExist = Error::New("exist", "file already exists");

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // A null result falls back to a fixed text, and the first letter is lowered so the text reads
  // well after a colon.
  std::string s(text ? text : "unknown error");
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(errnum);
  // ENOTDIR is grouped with ENOENT and EPERM with EACCES; any other number gives a plain error
  // with no sentinel cause.
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return Error::WithCause("", text, kErrNotExist);
    case EACCES:
    case EPERM:
      return Error::WithCause("", text, kErrPermission);
    case EEXIST:
      return Error::WithCause("", text, kErrExist);
    default:
      return Error::New(text);
  }
}

}  // namespace base
