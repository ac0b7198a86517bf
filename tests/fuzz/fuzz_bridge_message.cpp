// Arbitrary text from the page. Every message is answered exactly once, with a well-formed
// answer, whatever it holds; nothing crashes, throws or waits forever. The text is also tried
// as an event payload.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "main/json.h"
#include "platform/shell/core/bridge_router.h"

namespace {

using namespace std::chrono_literals;
namespace shell = kvu::shell;

// Collects every text the router sends to the page and counts the answers among them. Any text
// that is not a JSON object aborts the run, and so does an answer without an id, a boolean ok, and
// the value or error string that goes with that ok.
class Page {
 public:
  void Take(const std::string& text) {
    // With exceptions off, bad text parses to a discarded value, which is not an object, so
    // malformed output aborts on the next line.
    kvu::Json message = kvu::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) std::abort();
    // Events, such as the ones Emit sends in the entry point, are not answers and leave the count
    // alone.
    if (message.contains("event")) return;
    const bool ok = message.value("ok", false);
    // For example, {"id":1,"ok":false,"error":"x"} passes, while {"id":1,"ok":true} has no value
    // and aborts.
    const bool shaped = message.contains("id") && message["ok"].is_boolean() &&
                        (ok ? message.contains("value") : message["error"].is_string());
    if (!shaped) std::abort();
    // The count is shared with ExpectAnswers, which reads it while waiting, so it changes only
    // under the mutex.
    std::lock_guard lock(mutex_);
    ++answers_;
    changed_.notify_all();
  }
  // Waits for the answer of the message just handed over; a missing one or one too many ends
  // the run.
  void ExpectAnswers(std::size_t total) {
    std::unique_lock lock(mutex_);
    // Waits up to five seconds for the count to reach `total`. A message that is never answered,
    // such as a dropped call or dialog, ends the run here.
    if (!changed_.wait_for(lock, 5s, [&] { return answers_ >= total; })) std::abort();
    // A count above `total` means some message was answered twice.
    if (answers_ != total) std::abort();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // A running total over the whole fuzzing run, never reset.
  std::size_t answers_ = 0;
};

// A canned desktop. Directory dialogs never call `done`, multiple-file dialogs get two paths, and
// single-file dialogs get an empty list.
class Desktop : public shell::Desktop {
 public:
  void OpenFileDialog(shell::OpenDialogRequest request,
                      std::function<void(std::vector<std::string>)> done) override {
    // Cancelled, one file, or dropped unanswered, by what was asked.
    if (request.directory) return;
    done(request.multiple ? std::vector<std::string>{"/a", "/b"} : std::vector<std::string>{});
  }
  // Opening a URL always succeeds and opening with the system always fails, so both answer shapes
  // are produced.
  tl::expected<void, std::string> OpenUrl(const std::string&) override { return {}; }
  tl::expected<void, std::string> OpenWithSystem(const std::string&) override {
    return tl::make_unexpected(std::string("nothing opens here"));
  }
};

class Log : public kvu::LogService {
 public:
  tl::expected<void, std::string> Start(const kvu::config::Identity&) override { return {}; }
  void Forward(int level, std::string_view, std::optional<std::string_view>,
               std::optional<std::string_view>, std::optional<std::uint32_t>) override {
    // Aborts on any level outside 1 to 5, so every level the router forwards must fall in that
    // range.
    if (level < 1 || level > 5) std::abort();
  }
};

// Grants every listed command to the application page of window "main". It also limits fs to the
// resource folder and its contents, and the opener to mail, phone and web addresses.
kvu::config::AppContext Context() {
  kvu::config::AppContext context;
  context.identity = {"Kelvantor Firmware Updater", "Kelvantor-Firmware-Updater", "1.1.6",
                      "com.kelvantor.zup"};
  const kvu::config::GrantEntry entry{kvu::config::CallOrigin::ApplicationPage, {"main"}, {}};
  for (const char* name :
       {"dialog:open", "opener:open_url", "shell:open", "event:listen", "event:unlisten", "log:log",
        "fs:exists", "fs:stat", "fs:lstat", "fs:read_dir", "fs:read_file", "fs:read_text_file",
        "fs:watch", "app:name", "app:version", "app:identifier", "app:shell_version"}) {
    const std::string_view full(name);
    // Each name splits at its first colon; for example, "fs:read_file" becomes service "fs" and
    // command "read_file".
    const std::size_t colon = full.find(':');
    context.permissions.grant.allowed.push_back(
        {std::string(full.substr(0, colon)), std::string(full.substr(colon + 1)), {entry}});
  }
  context.permissions.grant.service_scopes = {
      {"fs", {"$RESOURCE", "$RESOURCE/**"}, {}},
      {"opener", {"mailto:*", "tel:*", "http://*", "https://*"}, {}}};
  return context;
}

// A resource folder of its own, with one file and one sub-folder.
struct ResourceFolder {
  ResourceFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvu-fuzz-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's own writable buffer. Failure
    // aborts, since the fs commands need a real folder.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    std::filesystem::create_directory(path / "sub");
    std::FILE* file = std::fopen((path / "index.txt").c_str(), "wb");
    if (file == nullptr) std::abort();
    std::fputs("r\xc3\xa9sum\xc3\xa9", file);
    std::fclose(file);
  }
  // The Harness is static, so this runs only at process exit.
  ~ResourceFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// Members are built in declaration order, so `resources.path` exists before the router takes it
// and `page` exists before the router can call it.
struct Harness {
  ResourceFolder resources;
  Page page;
  Desktop desktop;
  // The command handler covers each answer path. "echo" resolves with its own arguments, "drop"
  // lets the call die unanswered, "throw" throws, and any other name returns false.
  shell::BridgeRouter router{
      Context(),
      shell::BridgeOptions{"kelvantor://app", "main", resources.path, "2.0.4"},
      desktop,
      {kvu::ShellService::Opener, kvu::ShellService::Dialog, kvu::ShellService::FileSystem,
       kvu::ShellService::Shell, kvu::ShellService::Log},
      std::make_shared<Log>(),
      [](kvu::CommandCall&& call, const kvu::AppState*) {
        if (call.Name() == "echo") {
          const kvu::Json& args = call.Args();
          std::move(call).Resolve(args);
          return true;
        }
        if (call.Name() == "drop") {
          // The moved call is destroyed at the end of this block without being resolved, yet the
          // run still expects exactly one answer for it.
          kvu::CommandCall dropped = std::move(call);
          return true;
        }
        if (call.Name() == "throw") throw std::runtime_error("thrown");
        return false;
      },
      nullptr,
      [this](std::string text) { page.Take(text); }};
  // One more than the answers seen so far once each message is handed over, because answers_
  // accumulates.
  std::size_t expected = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so one router, page and folder serve every input of the run.
  static Harness harness;
  const std::string text(reinterpret_cast<const char*>(data), size);
  harness.router.ResetPage();
  // The origin passed here matches the one given in BridgeOptions.
  harness.router.HandleMessage("kelvantor://app", text);
  harness.page.ExpectAnswers(++harness.expected);
  (void)harness.router.Emit("upgrade-fail", text);
  return 0;
}
