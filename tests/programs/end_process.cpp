// Windows only: ends every process whose executable file is named NAME the
// way Windows does it, with TerminateProcess and exit code CODE, and exits 0
// when it ended at least one. The Windows whole-flow test kills the engine
// under Wine with it (a Linux signal to a Wine process would show its parent
// exit code 0, and Wine's taskkill ends with 0 too).
//   zepra_end_process NAME CODE
#include <cwchar>
#include <cwctype>
#include <string>

// tlhelp32.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring name = argv[1];
  const UINT code = static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10));
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 3;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int ended = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, name.c_str()) != 0) continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    if (TerminateProcess(process, code)) {
      WaitForSingleObject(process, 10000);
      ++ended;
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return ended > 0 ? 0 : 1;
}
