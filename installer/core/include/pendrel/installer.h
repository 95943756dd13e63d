// Pendrel's installer logic: package choice, the install log, the install and removal runs and
// their result texts. No Win32 call is made here; everything the system does goes through
// `Platform`, which the Windows program implements for real and the tests with fakes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pendrel {

constexpr std::uint32_t kMaxPath = 260;          // buffer for full paths and the Windows directory
constexpr std::uint32_t kInstallFlags = 0x17;    // REPAIR | SILENT | FORCE | LEGACY_MODE
constexpr std::uint32_t kUninstallFlags = 0x26;  // SILENT | FORCE | DELETE_FILES
constexpr std::size_t kTimeBufferSize = 32;      // the time stamp of a log event
constexpr std::size_t kLineBufferSize = 1024;    // the text of a log event

// Local wall-clock time, as the system reports it.
struct LocalTime {
  int year, month, day, hour, minute, second;
};

// An open install log; nullptr when there is none.
using LogFile = void*;

// DIFxAPI's log callback: event number, error code, event text, the context given at registration.
using DifxLogCallbackFn = void (*)(unsigned event, std::uint32_t error, const char* text, void* context);

// What the installer needs of the system.
class Platform {
 public:
  virtual ~Platform() = default;

  // True when `name` exists (relative names are looked up in the current directory).
  virtual bool FileExists(const char* name) = 0;
  // Writes the Windows directory to `buffer`; returns its length without the terminator, 0 on
  // failure, or the size needed (terminator included) when `size` is too small.
  virtual std::uint32_t GetWindowsDir(char* buffer, std::uint32_t size) = 0;
  // Resolves `name` against the current directory; same return convention as GetWindowsDir.
  virtual std::uint32_t GetFullPath(const char* name, char* buffer, std::uint32_t size) = 0;
  // Creates (or empties) `path` for writing, others may read; nullptr on failure.
  virtual LogFile CreateLog(const char* path) = 0;
  virtual void WriteLog(LogFile log, const char* data, std::size_t size) = 0;
  virtual void CloseLog(LogFile log) = 0;
  // Deletes `path`; a failure (e.g. a missing file) is not reported.
  virtual void RemoveFile(const char* path) = 0;
  virtual LocalTime Now() = 0;

  // DIFxAPI. `DifxAvailable` is asked before every install or removal; the three calls are made
  // only when it said yes.
  virtual bool DifxAvailable() = 0;
  virtual void DifxSetLogCallback(DifxLogCallbackFn callback, void* context) = 0;
  virtual std::uint32_t DriverPackageInstall(const char* infPath, std::uint32_t flags) = 0;
  virtual std::uint32_t DriverPackageUninstall(const char* infPath, std::uint32_t flags) = 0;

  // An information message box with an OK button; returns when the user has closed it.
  virtual void ShowMessage(const char* text) = 0;
};

// Message box texts for the result codes of DriverPackageInstallA and DriverPackageUninstallA.
const char* InstallResultText(std::uint32_t code);
const char* UninstallResultText(std::uint32_t code);

extern const char kPathFailedText[];     // the INF path could not be resolved
extern const char kLogFailedText[];      // the install log could not be created
extern const char kInstallNoDifxText[];  // DIFxAPI could not be loaded
extern const char kUninstallNoDifxText[];

struct Package;  // the 2-channel or the 8-channel driver package

// Process-wide state of the program (one dialog, in one thread).
// The install log: open from the dialog's start to its destruction; nullptr when the open failed.
extern LogFile g_hInstallLog;
// 1 when the 8-channel package was chosen: set at start-up and again at every button press.
extern std::uint16_t g_bEightChannel;

class Installer {
 public:
  explicit Installer(Platform& platform) : m_platform(platform) {}
  ~Installer() { CloseInstallLog(); }
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Dialog start: chooses the package and creates its install log anew.
  void OpenInstallLog();
  // The Install and Uninstall buttons (the button state is the dialog's).
  void OnInstall();
  void OnUninstall();
  // Dialog destruction.
  void CloseInstallLog();

  bool EightChannel() const { return g_bEightChannel != 0; }
  bool LogOpen() const { return g_hInstallLog != nullptr; }

  // Registered with DIFxAPI with no context (`context` is not looked at): the events go to the
  // process-wide install log.
  static void DifxLogCallback(unsigned event, std::uint32_t error, const char* text, void* context);

 private:
  const Package& ChoosePackage();
  // Steps shared by both buttons: choose, resolve the INF, log it, register the callback.
  // Returns false after showing a message when the framework call must not be made.
  bool Prepare(char (&infPath)[kMaxPath], const char* noDifxText);
  Platform& m_platform;
};

}  // namespace pendrel
