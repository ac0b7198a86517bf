/*
 * Starts threads that name themselves before running their body, either detached on the default
 * stack or joined on a stack of a chosen size. Names are cut to the bytes the system keeps. A
 * failure escaping a body is caught inside its thread and printed to standard error with the
 * thread's name.
 */
#include "main/named_thread.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// Exported by kernel32 from Windows 10 version 1607 on; mingw-w64's headers declare it only
// from version 11 on, with this same declaration.
extern "C" WINBASEAPI HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
#else
#include <pthread.h>
#endif

namespace kvu {
namespace {

#if defined(__linux__)
constexpr std::size_t kNameLimit = 15;  // plus the NUL
#elif defined(__APPLE__)
constexpr std::size_t kNameLimit = 63;
#else
// Elsewhere no length is cut, so SystemThreadName returns the name whole.
constexpr std::size_t kNameLimit = std::string::npos;
#endif

void NameCurrentThread(const std::string& name) {
  const std::string system_name = SystemThreadName(name);
#if defined(_WIN32)
  // With -1 the input is read up to its NUL and the size counts the terminator too; zero means the
  // conversion failed and the thread stays unnamed.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, system_name.c_str(), -1, nullptr, 0);
  if (size <= 0) return;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, system_name.c_str(), -1, wide.data(), size);
  ::SetThreadDescription(::GetCurrentThread(), wide.c_str());
#elif defined(__APPLE__)
  pthread_setname_np(system_name.c_str());
#else
  pthread_setname_np(pthread_self(), system_name.c_str());
#endif
}

void ReportEscapedFailure(const std::string& name, const char* what) noexcept {
  std::fprintf(stderr, "thread %s ended by a failure: %s\n", name.c_str(), what);
}

}  // namespace

std::string SystemThreadName(std::string_view name) {
  // The system takes a C string, so bytes after an embedded NUL could never reach it.
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kNameLimit) return std::string(name);
  std::size_t end = kNameLimit;
  // Step back over continuation bytes so the cut falls between characters.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

tl::expected<void, std::string> SpawnDetachedThread(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)] {
      // Named from inside, so the name is in place before the body's first step.
      NameCurrentThread(name);
      try {
        body();
      } catch (const std::exception& failure) {
        ReportEscapedFailure(name, failure.what());
      } catch (...) {
        ReportEscapedFailure(name, "unknown");
      }
    });
    // Detached before the object is destroyed, since destroying a joinable std::thread ends the
    // process.
    thread.detach();
    return {};
  } catch (const std::system_error& failure) {
    return tl::make_unexpected(failure.code().message());
  }
}

namespace {

struct JoinedBody {
  std::string name;
  std::function<void()> body;
};

void RunJoinedBody(JoinedBody& joined) {
  NameCurrentThread(joined.name);
  try {
    joined.body();
  } catch (const std::exception& failure) {
    ReportEscapedFailure(joined.name, failure.what());
  } catch (...) {
    ReportEscapedFailure(joined.name, "unknown");
  }
}

#ifdef _WIN32
DWORD WINAPI JoinedThreadMain(LPVOID argument) {
  RunJoinedBody(*static_cast<JoinedBody*>(argument));
  return 0;
}
#else
void* JoinedThreadMain(void* argument) {
  RunJoinedBody(*static_cast<JoinedBody*>(argument));
  return nullptr;
}
#endif

}  // namespace

tl::expected<void, std::string> RunOnThreadAndJoin(std::string name, std::size_t stack_size,
                                                   std::function<void()> body) {
  // joined lives on this stack frame while the thread uses it, which holds because the function
  // waits for the thread to end before returning.
  JoinedBody joined{std::move(name), std::move(body)};
#ifdef _WIN32
  // With this flag stack_size is the reserved size of the stack rather than the part committed at
  // once.
  HANDLE thread = ::CreateThread(nullptr, stack_size, &JoinedThreadMain, &joined,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    return tl::make_unexpected(std::system_category().message(static_cast<int>(::GetLastError())));
  }
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
#else
  pthread_attr_t attributes;
  if (const int failure = pthread_attr_init(&attributes); failure != 0) {
    return tl::make_unexpected(std::system_category().message(failure));
  }
  pthread_t thread;
  // These pthread calls return their error code instead of setting errno; the attributes are
  // destroyed whether or not the thread started.
  int failure = pthread_attr_setstacksize(&attributes, stack_size);
  if (failure == 0) failure = pthread_create(&thread, &attributes, &JoinedThreadMain, &joined);
  pthread_attr_destroy(&attributes);
  if (failure != 0) return tl::make_unexpected(std::system_category().message(failure));
  pthread_join(thread, nullptr);
#endif
  return {};
}

}  // namespace kvu
