/*
 * Keeps one in-memory JSON object per store file, shared across the process through a registry
 * keyed by the normalised absolute path. open_shared loads the file once and sets an unusable file
 * aside. set and remove bump a version under mutex_ and wake the saver thread. saver_main waits
 * until SaveSchedule says the pending changes are due, then calls save_pending, which snapshots
 * data_ and writes it atomically under write_mutex_. flush and the destructor call save_pending
 * directly, so a write can run on any thread; three version counters decide whether anything is
 * still unwritten.
 */
#include "platform/desktop/json_file_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <map>

#include "base/named_thread.h"
#include "log/logger.h"
#include "platform/files/atomic_file.h"
#include "platform/files/unique_fd.h"

namespace tessarin {
namespace fs = std::filesystem;

namespace {

struct Registry {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<JsonFileStore>> stores;
};

Registry& registry() {
  // Never deleted, and stores are never removed from the map, so no store destructor runs at exit;
  // pending changes reach the disk there only through flush_all or flush.
  static Registry* instance = new Registry();  // stores live until the process ends
  return *instance;
}

struct ReadOutcome {
  bool missing = false;
  std::string contents;
  std::string error;  // set when the file exists but cannot be read
};

ReadOutcome read_file(const fs::path& file) {
  ReadOutcome outcome;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) {  // no file there (a parent may be missing or a file)
      outcome.missing = true;
    } else {
      outcome.error = std::strerror(errno);
    }
    return outcome;
  }
  // Reads in 64 KiB chunks until end of file and retries on EINTR; any other error stops the read
  // and sets error, and load then treats the file as unusable.
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      outcome.error = std::strerror(errno);
      break;
    }
    if (got == 0) break;
    outcome.contents.append(buffer, static_cast<size_t>(got));
  }
  return outcome;
}

// Renames an unusable store file to "<name>.corrupt-<local time>", adding a counter when that
// name is taken, so that no earlier copy is ever replaced.
Result<fs::path> set_aside(const fs::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The stamp has one-second resolution, so two set-asides in the same second share a base name
  // and the loop below adds a counter.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = file.string() + ".corrupt-" + stamp;
  // The first attempt uses the bare base, then base-2, base-3 and so on, up to base-999.
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const std::string aside = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
    // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing an existing copy;
    // any other error ends the loop at once.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return fs::path(aside);
    if (errno != EEXIST) {
      return fail(fmt::format("无法备份损坏的 store 文件 {}：{}", file.string(), std::strerror(errno)));
    }
  }
  return fail(fmt::format("无法备份损坏的 store 文件 {}：备份文件名已用尽", file.string()));
}

// The stored object; an unusable file is set aside (and reported) and gives an empty object.
Result<Json> load(const fs::path& file) {
  const ReadOutcome read = read_file(file);
  // A missing file is a new empty store, and nothing is set aside.
  if (read.missing) return Json::object();
  std::string problem = read.error;
  if (problem.empty()) {
    // Parses without throwing: a syntax error gives a discarded value instead of an exception.
    Json parsed = Json::parse(read.contents, nullptr, false);
    if (parsed.is_discarded()) {
      problem = "不是有效的 JSON";
    } else if (!parsed.is_object()) {
      problem = "内容不是 JSON 对象";
    } else {
      return parsed;
    }
  }
  // Read errors, invalid JSON and non-object JSON all end up here. If the rename fails, the open
  // fails too, so no store is made that could later save over the bad file.
  const auto aside = set_aside(file);
  if (!aside) return fail(aside.error());
  logger::warn("config_store", fmt::format("store 文件 {} 无法读取（{}），已另存为 {}，以空内容继续", file.string(),
                                           problem, aside->string()));
  return Json::object();
}

}  // namespace

Result<std::shared_ptr<Store>> JsonFileStore::open_shared(const fs::path& file, JsonFileStoreOptions options) {
  std::error_code error;
  // Relative paths and different spellings such as a/../b map to one key and so share one store;
  // lexically_normal does not resolve symlinks.
  const fs::path key = fs::absolute(file, error).lexically_normal();
  if (error) return fail(fmt::format("无法确定 store 文件 {} 的位置：{}", file.string(), error.message()));

  Registry& reg = registry();
  // The lock is held through load, so two threads opening the same new file cannot both load it
  // and create two stores.
  std::lock_guard lock(reg.mutex);
  if (const auto found = reg.stores.find(key); found != reg.stores.end()) return found->second;
  Result<Json> data = load(key);
  if (!data) return fail(data.error());
  auto store = std::make_shared<JsonFileStore>(key, std::move(*data), options);
  reg.stores.emplace(key, store);
  return store;
}

void JsonFileStore::flush_all() {
  std::vector<std::shared_ptr<JsonFileStore>> stores;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Copies the pointers under the lock and flushes outside it, so slow disk writes do not block
    // open_shared.
    for (const auto& [path, store] : reg.stores) stores.push_back(store);
  }
  for (const auto& store : stores) store->flush();
}

void SaveSchedule::changed(time_point now) {
  if (!first_unsaved_) first_unsaved_ = now;
  last_change_ = now;
}

void SaveSchedule::save_started() { first_unsaved_.reset(); }

std::optional<SaveSchedule::time_point> SaveSchedule::due() const {
  if (!first_unsaved_) return std::nullopt;
  // Example with the defaults of 100 and 500 ms: changes at 0, 90, 180, 270 and 360 ms give due
  // times of 100, 190, 280, 370 and 460. A change at 450 gives min(550, 500) = 500, so the write
  // is due by 500 ms.
  return std::min(last_change_ + options_.save_delay, *first_unsaved_ + options_.max_save_delay);
}

JsonFileStore::JsonFileStore(fs::path file, Json data, JsonFileStoreOptions options)
    : file_(std::move(file)), options_(options), data_(std::move(data)), schedule_(options) {
  // Started in the body, after every member is initialised, because saver_main reads them at once.
  saver_ = named_thread("store-saver", [this] { saver_main(); });
}

JsonFileStore::~JsonFileStore() {
  {
    std::lock_guard lock(mutex_);
    // stop_ is set under mutex_ so the saver cannot miss it between checking its predicate and
    // starting its wait.
    stop_ = true;
  }
  changed_.notify_all();
  saver_.join();
  // Runs after the saver has exited and writes whatever changed since the last save.
  save_pending();
}

std::optional<Json> JsonFileStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto found = data_.find(key);
  if (found == data_.end()) return std::nullopt;
  return *found;
}

void JsonFileStore::set(const std::string& key, Json value) {
  {
    std::lock_guard lock(mutex_);
    data_[key] = std::move(value);
    mark_changed();
  }
  changed_.notify_all();
}

bool JsonFileStore::remove(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    // Removing an absent key changes nothing and schedules no write.
    if (data_.erase(key) == 0) return false;
    mark_changed();
  }
  changed_.notify_all();
  return true;
}

void JsonFileStore::flush() { save_pending(); }

void JsonFileStore::mark_changed() {
  ++version_;
  schedule_.changed(std::chrono::steady_clock::now());
}

void JsonFileStore::saver_main() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stop_ || version_ > attempted_version_; });
    if (stop_) return;
    // Every change inside the delay pushes the write back, up to the bound after the first one.
    while (!stop_ && version_ > attempted_version_) {
      const auto due = schedule_.due();
      // due is nullopt once a flush has called save_started; breaking out lets the version check
      // below decide whether to save.
      if (!due || std::chrono::steady_clock::now() >= *due) break;
      changed_.wait_until(lock, *due);
    }
    if (stop_) return;
    if (version_ <= attempted_version_) continue;  // a flush got there first
    // Unlocked for the write so that get and set are not held up by disk I/O. save_pending takes
    // write_mutex_ before mutex_, so holding mutex_ here would reverse that order.
    lock.unlock();
    save_pending();
    lock.lock();
  }
}

void JsonFileStore::save_pending() {
  std::lock_guard write_lock(write_mutex_);
  std::string contents;
  uint64_t version;
  {
    std::lock_guard lock(mutex_);
    // Advanced even if the write then fails, so the saver does not spin. The failed version stays
    // above saved_version_, so the next change or flush writes again.
    attempted_version_ = version_;
    schedule_.save_started();
    if (version_ == saved_version_) return;
    // The replace handler writes replacement characters for invalid UTF-8 in strings instead of
    // throwing.
    contents = data_.dump(2, ' ', false, Json::error_handler_t::replace);
    version = version_;
  }
  const Status written = write_file_atomic(file_, contents, 0600);
  if (!written) {
    // Kept pending: the next change or flush tries again.
    logger::error("config_store", fmt::format("保存 store 文件 {} 失败：{}", file_.string(), written.error()));
    return;
  }
  std::lock_guard lock(mutex_);
  if (version > saved_version_) saved_version_ = version;
  ++saves_;
}

uint64_t JsonFileStore::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

}  // namespace tessarin
