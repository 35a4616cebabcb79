// Status: the outcome of an operation that can fail.
//
// A Status is either ok or an error that names what was being done, the
// file it was done to, and the operating system's description of why it
// failed. Every step of both programs returns one; the program's main turns
// a failed one into a single line on stderr and a non-zero exit status.
// Nothing in this project throws across module boundaries.
//
// An error also carries a code for the few failures that callers tell
// apart: a name that is not there, a name that is taken, a rename that
// cannot cross file systems, a call that this file system does not offer
// (kNotSupported: the caller may choose another way), and work that must
// wait for another program (kBusy: the run changed nothing and a later run
// will do it). Everything else is kIoError.
#ifndef COMMON_BASE_STATUS_H_
#define COMMON_BASE_STATUS_H_

#include <string>
#include <utility>

class Status {
 public:
  enum class Code { kOk, kNotFound, kExists, kCrossDevice, kNotSupported, kBusy, kIoError };

  // An ok status.
  Status() = default;

  // A failed status: `action` is what was attempted ("cannot append to"),
  // `path` the file or folder concerned, `reason` the OS error's text.
  static Status Error(std::string action, std::string path, std::string reason,
                      Code code = Code::kIoError) {
    return Status(code, std::move(action), std::move(path), std::move(reason));
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsExists() const { return code_ == Code::kExists; }
  bool IsNotSupported() const { return code_ == Code::kNotSupported; }
  bool IsBusy() const { return code_ == Code::kBusy; }
  const std::string& action() const { return action_; }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

  // "ok", or "<action> <path>: <reason>", always on one line. Each part
  // shows as it is unless it holds a control character (a folder name may
  // hold a line end) or begins with a double quote: such a part is shown
  // in double quotes, with \n, \r, \t, \xHH, \\ and \" for its control
  // characters, backslashes and quotes. So a part in quotes is escaped and
  // one without is exact, and a path with backslashes (every Windows path)
  // shows as the system spells it.
  std::string ToString() const;

  // This error with `more` (what went wrong afterwards, while cleaning up)
  // added to its reason, so that one line tells both.
  Status With(const Status& more) const;

 private:
  Status(Code code, std::string action, std::string path, std::string reason)
      : code_(code),
        action_(std::move(action)),
        path_(std::move(path)),
        reason_(std::move(reason)) {}

  Code code_ = Code::kOk;
  std::string action_;
  std::string path_;
  std::string reason_;
};

// `text` on one line, shown or quoted as a part of Status::ToString.
std::string OneLine(const std::string& text);

// Returns from the enclosing function when `expr` yields a failed Status.
#define RETURN_IF_ERROR(expr)          \
  do {                                 \
    Status status_ = (expr);           \
    if (!status_.ok()) return status_; \
  } while (0)

#endif  // COMMON_BASE_STATUS_H_
