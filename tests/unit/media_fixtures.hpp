// Fixtures of the media tests: temporary folders, fake tools written as small
// shell scripts, clips generated with the real ffmpeg, and an event sink that
// records what it is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/event_sink.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace ostrel::testing_media {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-media-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fake tool: a /bin/sh script of that name in the folder.
inline fs::path write_tool(const fs::path& dir, const std::string& name, const std::string& body, bool executable = true) {
  fs::path path = dir / name;
  auto mode = fs::perms::owner_read | fs::perms::owner_write;
  if (executable) mode |= fs::perms::owner_exec;
  write_file(path, "#!/bin/sh\n" + body, mode);
  return path;
}

// The real tools as the build places them beside its programs.
inline fs::path real_tools_dir() { return fs::path(OSTREL_BINARY_DIR) / "bin"; }

// A short clip: testsrc video (mpeg4, BT.709 tags, a time code) and a sine
// tone, with creation time and camera make/model in the container.
inline fs::path make_clip(const fs::path& dir, const std::string& name, const std::string& audio_codec = "aac") {
  fs::path out = dir / name;
  std::vector<std::string> argv{(real_tools_dir() / "ffmpeg").string(), "-v", "error", "-y",
                                "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1",
                                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
                                "-c:v", "mpeg4", "-c:a", audio_codec, "-ac", "2",
                                "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709",
                                "-timecode", "01:00:00:00",
                                "-metadata", "creation_time=2024-05-01T10:00:00.000000Z",
                                "-metadata", "make=Acme", "-metadata", "model=Cam 1",
                                "-movflags", "use_metadata_tags", "-shortest", out.string()};
  auto r = process::run(argv);
  if (!r || !r->exit.success()) throw std::runtime_error("clip generation failed: " + (r ? r->err : r.error()));
  return out;
}

// A file written by the real ffmpeg from the given arguments (inputs, codecs),
// quietly and over any file of that name.
inline fs::path make_media(const fs::path& out, const std::vector<std::string>& args) {
  std::vector<std::string> argv{(real_tools_dir() / "ffmpeg").string(), "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  auto r = process::run(argv);
  if (!r || !r->exit.success()) throw std::runtime_error("media generation failed: " + (r ? r->err : r.error()));
  return out;
}

// Points HOME at a fresh folder for the life of the object.
class ScopedHome {
 public:
  ScopedHome() {
    const char* old = std::getenv("HOME");
    if (old) old_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1); else ::unsetenv("HOME");
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

struct Event {
  std::string name;
  json::Json payload;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view name, const json::Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    }
    cv_.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until pred holds for the recorded events (pred runs under the
  // sink's lock: it must use only its argument).
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  // The transcode-state texts of a job, in order.
  std::vector<std::string> states(const std::string& job) const { return states_in(events(), job); }
  static std::vector<std::string> states_in(const std::vector<Event>& events, const std::string& job) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.name == "transcode-state" && e.payload["job_id"] == job) out.push_back(e.payload["state"]);
    return out;
  }
  bool wait_final(const std::string& job, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_for([&](const std::vector<Event>& events) {
      for (const auto& e : events)
        if (e.name == "transcode-state" && e.payload["job_id"] == job && e.payload["state"] != "transcoding") return true;
      return false;
    }, limit);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace ostrel::testing_media
