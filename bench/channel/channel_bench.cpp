// The page bridge's speed, measured from a real page (bench/channel/page): binary channel
// throughput of 512 KiB messages and their delivery latency, against the same bytes carried as
// base64 text in events; invoke round trips against a page-local Promise round trip.
#include <QByteArray>
#include <QFile>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "context/app.h"
#include "shell/shell.h"

using namespace tessarin;
namespace fs = std::filesystem;

namespace {

// Returns an empty string when the file cannot be opened, so a missing file looks the same as an
// empty one.
std::string read_file(const fs::path& path) {
  QFile file(QString::fromStdString(path.string()));
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// Maps "/" plus each file name to that file's bytes. Only the folder's top level is read, since
// directory_iterator does not recurse.
class FolderAssets : public AssetProvider {
 public:
  explicit FolderAssets(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) files_["/" + entry.path().filename().string()] = read_file(entry.path());
  }
  std::optional<std::string> lookup(std::string_view key) const override {
    auto it = files_.find(std::string(key));
    return it == files_.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<std::string> list() const override { return {}; }

 private:
  std::map<std::string, std::string> files_;
};

// Uses the system clock, so the stamps in messages and the "now" answer share one epoch and can be
// compared.
int64_t epoch_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A message of `size` bytes whose first 8 bytes are the send time.
void stamp(std::vector<uint8_t>& message) {
  int64_t now = epoch_ns();
  // Little-endian: byte i holds bits 8i to 8i+7, so a time of 0x0102 gives bytes 02, 01, then
  // zeros.
  for (int i = 0; i < 8; ++i) message[size_t(i)] = uint8_t(uint64_t(now) >> (8 * i));
}

// Answers each name it knows and returns true; for any other name it returns false and leaves the
// call unanswered.
bool command(App& app, CommandCall call) {
  const auto& args = call.args;
  auto answer = call.answer;
  if (call.name == "noop") {
    answer->resolve(nullptr);
  } else if (call.name == "now") {
    // Nanoseconds to milliseconds, so 1,500,000 ns becomes 1.5.
    answer->resolve(double(epoch_ns()) / 1e6);
  } else if (call.name == "burst" || call.name == "paced") {
    auto channel = app.channel(call.window, args.value("ch", Json()));
    if (!channel) {
      answer->reject("no channel");
      return true;
    }
    int count = args.value("count", 0);
    size_t size = args.value("size", 8);
    double rate = args.value("rate", 0.0);
    // A detached thread lets the handler return at once; the channel and answer are copied into
    // it, so they outlive this call.
    std::thread([channel, answer, count, size, rate] {
      // At least 8 bytes so the stamp fits, which means a size of 0 still sends 8.
      std::vector<uint8_t> message(std::max<size_t>(size, 8), 0x5a);
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < count; ++i) {
        // Message i is due at start + i/rate seconds, so rate 100 sends message 3 at 30 ms.
        // Absolute deadlines keep delays from adding up. Rate 0 sends back to back.
        if (rate > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(i / rate));
        stamp(message);
        // The first failed send ends the run and rejects the call with that error.
        if (auto sent = channel->send(message); !sent) return answer->reject(sent.error());
      }
      answer->resolve(nullptr);
    }).detach();
  } else if (call.name == "b64_burst") {
    int count = args.value("count", 0);
    size_t size = args.value("size", 8);
    // Takes app by reference, so app must outlive this thread.
    std::thread([&app, answer, count, size] {
      QByteArray bytes(qsizetype(size), 'Z');
      std::string text = bytes.toBase64().toStdString();
      // Base64 makes the text about 4/3 the byte size: 512 KiB becomes 699,052 characters.
      for (int i = 0; i < count; ++i) app.emit("b64", text);
      answer->resolve(nullptr);
    }).detach();
  } else if (call.name == "report") {
    std::printf("%-40s %s\n", args.value("name", std::string()).c_str(), args.value("values", Json()).dump().c_str());
    std::fflush(stdout);
    answer->resolve(nullptr);
  } else if (call.name == "done") {
    answer->resolve(nullptr);
    // Resolves before exiting, so the answer is issued first.
    app.exit(0);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Static, so the pointer kept in context.assets stays valid for the whole program.
  static FolderAssets assets(BENCH_PAGE_DIR);
  AppContext context;
  context.config.product_name = "ChannelBench";
  context.config.identifier = "com.kestrowl.host";
  WindowDef main;
  main.label = "main";
  main.page = "index.html";
  main.title = "channel bench";
  context.config.windows.push_back(main);
  context.assets = &assets;
  std::vector<fs::path> scripts;
  for (const auto& entry : fs::directory_iterator(SHELL_BRIDGE_DIR))
    if (entry.path().extension() == ".js") scripts.push_back(entry.path());
  // Sorting by path fixes the order the bridge scripts load in, whatever order the directory lists
  // them.
  std::sort(scripts.begin(), scripts.end());
  for (const auto& script : scripts) context.global_scripts.push_back(read_file(script));
  // Grants listen, unlisten and emit to window "main" only.
  for (const char* op : {"event:listen", "event:unlisten", "event:emit"}) context.grants.push_back({op, {"main"}});

  shell::Builder builder;
  builder.command_handler(command);
  auto app = shell::build(std::move(builder), std::move(context), argc, argv);
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 1;
  }
  (*app)->run();
}
