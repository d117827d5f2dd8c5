#pragma once
// A private working folder of the publisher's tool, removed with everything
// in it when its owner goes.

#include <filesystem>
#include <string>

#include "result.h"

namespace tarvik {

class ScratchFolder {
 public:
  // A new folder inside `parent` whose name starts with `prefix`; the error
  // names the folder and the system's reason.
  static Result<ScratchFolder> create(const std::filesystem::path& parent, const std::string& prefix);
  ScratchFolder(ScratchFolder&& other) noexcept;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  // Removes the folder and what it holds, unless it was kept; failures pass silently.
  ~ScratchFolder();
  std::string str() const;
  // The folder stays when the owner goes.
  void keep() { path_.clear(); }

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace tarvik
