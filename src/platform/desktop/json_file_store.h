// The key/value store facility on Linux: one JSON object per file, held in memory and shared by
// every open of that file in the process, saved by a background "store-saver" thread a short
// delay after the last change (a burst of changes gives one write), and never later than a
// bound after the first unsaved change, so a steady stream of changes still reaches the disk. Files are replaced
// atomically. A file that cannot be read or parsed is renamed aside, never overwritten, and the
// store starts empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/store.h"

namespace tessarin {

struct JsonFileStoreOptions {
  // How long after the last change the file is written.
  std::chrono::milliseconds save_delay{100};
  // The longest a change waits for its write, however many changes follow it.
  std::chrono::milliseconds max_save_delay{500};
};

// When the saver writes: `save_delay` after the last change, but at most `max_save_delay` after
// the first change not yet written. Pure, so the rule can be checked on virtual time.
class SaveSchedule {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit SaveSchedule(const JsonFileStoreOptions& options) : options_(options) {}

  void changed(time_point now);
  // A write was started: changes from now on wait for the next one.
  void save_started();
  // When the pending changes are due; nullopt when none is pending.
  std::optional<time_point> due() const;

 private:
  JsonFileStoreOptions options_;
  std::optional<time_point> first_unsaved_;
  time_point last_change_;
};

class JsonFileStore final : public Store {
 public:
  // The process's store of `file` (keyed by its absolute path), loaded at the first open; later
  // opens return the same store and ignore `options`.
  static Result<std::shared_ptr<Store>> open_shared(const std::filesystem::path& file,
                                                    JsonFileStoreOptions options = JsonFileStoreOptions());
  // Writes the pending changes of every open store; called before the process ends.
  static void flush_all();

  JsonFileStore(std::filesystem::path file, Json data, JsonFileStoreOptions options);
  JsonFileStore(const JsonFileStore&) = delete;
  JsonFileStore& operator=(const JsonFileStore&) = delete;
  ~JsonFileStore() override;

  std::optional<Json> get(const std::string& key) const override;
  void set(const std::string& key, Json value) override;
  bool remove(const std::string& key) override;
  void flush() override;

  const std::filesystem::path& file() const { return file_; }
  // How many times the file has been written.
  uint64_t saves() const;

 private:
  void mark_changed();  // with mutex_ held
  void saver_main();
  // Writes the current contents when they differ from the last written ones.
  void save_pending();

  const std::filesystem::path file_;
  const JsonFileStoreOptions options_;

  mutable std::mutex mutex_;  // guards everything below except the thread
  std::condition_variable changed_;
  Json data_;
  uint64_t version_ = 0;            // increases with every change
  uint64_t attempted_version_ = 0;  // the last version a save was started for
  uint64_t saved_version_ = 0;      // the last version written successfully
  uint64_t saves_ = 0;
  SaveSchedule schedule_;
  bool stop_ = false;

  std::mutex write_mutex_;  // one file write at a time; taken before mutex_
  std::thread saver_;
};

}  // namespace tessarin
