// Helpers of the upload engine's unit tests: a private temporary folder, an
// event sink that records, file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/event_sink.hpp"
#include "support/json.hpp"

namespace ostrel::testing_support {

namespace fs = std::filesystem;

// Gives each test a fresh folder under the system temporary directory that is deleted along with
// the object, a sink that keeps emitted events in order for later assertions, and helpers that
// read or write a whole file as raw bytes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp swaps the trailing six X characters for a unique suffix in place, so the template
    // has to be a writable buffer ending in exactly those characters.
    std::string templ = (fs::temp_directory_path() / "ostrel-engine-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  // Copying is deleted so that two objects never remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing, even when the folder is already
    // gone.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct Event {
  std::string name;
  std::string payload;  // compact JSON
};

class RecordingSink final : public EventSink {
 public:
  // Called inside emit(), before the event is recorded.
  std::function<void(std::string_view name, const json::Json& payload)> listener;

  // The listener runs before the lock is taken, so it may call events() or clear() without
  // deadlocking; the event it is shown is not yet in events().
  void emit(std::string_view name, const json::Json& payload) override {
    if (listener) listener(name, payload);
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), json::dump_compact(payload)});
  }
  // Returns a copy made under the lock, so callers can iterate while other threads keep emitting.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Missing parent folders are created first, and an existing file is replaced rather than appended
// to.
inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace ostrel::testing_support
