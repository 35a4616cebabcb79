// Status: the outcome of an operation that can fail.
//
// A Status is either ok or an error that names what was being done, the
// file it was done to, and the operating system's description of why it
// failed. Every step of both programs returns one; the program's main turns
// a failed one into a single line on stderr and a non-zero exit status.
// Nothing in this project throws across module boundaries.
#ifndef COMMON_STATUS_H_
#define COMMON_STATUS_H_

#include <string>
#include <utility>

class Status {
 public:
  // An ok status.
  Status() = default;

  // A failed status: `action` is what was attempted ("cannot append to"),
  // `path` the file or folder concerned, `reason` the OS error's text.
  static Status Error(std::string action, std::string path,
                      std::string reason) {
    return Status(std::move(action), std::move(path), std::move(reason));
  }

  bool ok() const { return !failed_; }
  const std::string& action() const { return action_; }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

  // "ok", or "<action> <path>: <reason>".
  std::string ToString() const;

 private:
  Status(std::string action, std::string path, std::string reason)
      : failed_(true),
        action_(std::move(action)),
        path_(std::move(path)),
        reason_(std::move(reason)) {}

  bool failed_ = false;
  std::string action_;
  std::string path_;
  std::string reason_;
};

// Returns from the enclosing function when `expr` yields a failed Status.
#define RETURN_IF_ERROR(expr)          \
  do {                                 \
    Status status_ = (expr);           \
    if (!status_.ok()) return status_; \
  } while (0)

#endif  // COMMON_STATUS_H_
