// Binding of icu.dll at its first call. The delay-load helper calls these hooks: the first
// loads the library from the system folder only, so that a copy planted beside the executable
// or in the working folder is never taken; the second ends the process with a message that
// says what is missing, where the helper would otherwise raise an exception nobody handles.

#include <windows.h>
// After windows.h, which it needs.
#include <delayimp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kNeed =
    "the Unicode library that Windows 10 includes from version 1903 on is needed";

bool IsIcu(const DelayLoadInfo* info) {
  return info != nullptr && info->szDll != nullptr && ::_stricmp(info->szDll, "icu.dll") == 0;
}

[[noreturn]] void EndWithoutIcu(const DelayLoadInfo* info, DWORD code) {
  if (info != nullptr && info->dlp.fImportByName) {
    std::fprintf(stderr, "icu.dll has no function %s (Windows error %lu): %s\n",
                 info->dlp.szProcName, static_cast<unsigned long>(code), kNeed);
  } else {
    std::fprintf(stderr,
                 "icu.dll could not be loaded from the system folder (Windows error %lu): %s\n",
                 static_cast<unsigned long>(code), kNeed);
  }
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

FARPROC WINAPI BeforeLoad(unsigned notice, PDelayLoadInfo info) {
  if (notice != dliNotePreLoadLibrary || !IsIcu(info)) return nullptr;
  const HMODULE library = ::LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) EndWithoutIcu(nullptr, ::GetLastError());
  // The helper's contract: a module handle returned in the place of a function.
  return reinterpret_cast<FARPROC>(library);
}

FARPROC WINAPI OnFailure(unsigned notice, PDelayLoadInfo info) {
  if (IsIcu(info) && (notice == dliFailLoadLib || notice == dliFailGetProc)) {
    EndWithoutIcu(notice == dliFailGetProc ? info : nullptr, info->dwLastError);
  }
  return nullptr;
}

}  // namespace

extern "C" {
PfnDliHook __pfnDliNotifyHook2 = BeforeLoad;
PfnDliHook __pfnDliFailureHook2 = OnFailure;
}
