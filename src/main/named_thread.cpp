#include "main/named_thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace kvu {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* RunThread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Named from inside, so the name is in place before the body's first step.
  pthread_setname_np(pthread_self(), SystemThreadName(start->name).c_str());
  start->body();
  return nullptr;
}

// Owns an initialised attribute object.
class ThreadAttributes {
 public:
  ThreadAttributes() : ok_(pthread_attr_init(&attr_) == 0) {}
  ~ThreadAttributes() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  bool ok() const { return ok_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  bool ok_;
};

}  // namespace

std::string SystemThreadName(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kSystemThreadNameLimit) return std::string(name);
  std::size_t end = kSystemThreadNameLimit;
  // Step back over continuation bytes so the cut falls between characters.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

tl::expected<void, std::string> SpawnDetachedThread(std::string name, std::function<void()> body) {
  ThreadAttributes attributes;
  if (!attributes.ok()) return tl::make_unexpected(std::string(std::strerror(ENOMEM)));
  int rc = pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
  if (rc != 0) return tl::make_unexpected(std::string(std::strerror(rc)));

  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  pthread_t thread;
  rc = pthread_create(&thread, attributes.get(), RunThread, start.get());
  if (rc != 0) return tl::make_unexpected(std::string(std::strerror(rc)));
  start.release();  // the thread owns it now
  return {};
}

}  // namespace kvu
