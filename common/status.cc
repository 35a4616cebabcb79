#include "common/status.h"

std::string Status::ToString() const {
  if (ok()) return "ok";
  return action_ + " " + path_ + ": " + reason_;
}
