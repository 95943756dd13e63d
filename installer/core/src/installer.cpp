// Pendrel's installer logic over the Platform seam.
#include "pendrel/installer.h"

#include <cstdio>
#include <string>

namespace pendrel {

// A driver package: its INF, its install log and the libraries a removal leaves behind.
struct Package {
  // Both names are bare file names. The presence of the 2-channel INF in the current directory
  // decides which package is used, and the chosen name is then resolved to a full path for
  // DIFxAPI.
  const char* infName;           // looked up in the current directory
  const char* logName;           // install log in the Windows directory
  const char* const* libraries;  // deleted from the Windows directory after a removal, in order
  // Must match the length of `libraries`, since the removal loop has no other end mark. The two
  // packages below derive it with sizeof from their arrays.
  std::size_t libraryCount;
};

namespace {

// Array order is deletion order, and the tests check it. Ruvant.dll is listed only here, so
// removing the 8-channel package leaves it alone.
const char* const kTwoChannelLibraries[] = {"ZqUsb.dll", "sigvox.dll", "Levmatic.dll", "Sondex.dll", "Ruvant.dll"};
const char* const kEightChannelLibraries[] = {"ZqBox8.dll", "sigvox.dll", "Levmatic.dll", "Sondex.dll"};

const Package kTwoChannel = {"ZqUsb.inf", "zqusb_install.log", kTwoChannelLibraries,
                             sizeof kTwoChannelLibraries / sizeof kTwoChannelLibraries[0]};
const Package kEightChannel = {"ZqBox8.inf", "zqbox8_install.log", kEightChannelLibraries,
                               sizeof kEightChannelLibraries / sizeof kEightChannelLibraries[0]};

// One row of a result table: the code returned by DIFxAPI and the complete message box text for
// it.
struct ResultText {
  std::uint32_t code;
  const char* text;
};

// The lookup is a linear search, so the ascending order is for readers only, but a code must not
// appear twice because the first row wins. The tests compare each text literally, punctuation
// included.
const ResultText kInstallResults[] = {
    {0, "Install success."},
    {2, "Install failed, The INF file that was specified by DriverPackageInfPath was not found."},
    {5,
     "Install failed, A caller of DriverPackageInstall must be a member of the Administrators group to install a "
     "driver package."},
    {10, "Install failed, The current Microsoft Windows version does not support this operation."},
    {14, "Install failed, Available system memory was insufficient to perform the operation."},
    {32, "Install failed, A component of the driver package is locked by a thread or process."},
    {87, "Install failed, A supplied parameter is not valid."},
    {123, "Install failed, The specified INF file path is not valid."},
    {206,
     "Install failed, The INF file path, in characters, that was specified by DriverPackageInfPath is greater than the "
     "maximum supported path length."},
    {259,
     "Install failed, The specified driver package was not installed for matching devices because the driver packages "
     "already installed for the matching devices are a better match for the devices than the specified driver "
     "package."},
    {1603, "The installation failed."},
    {1630, "Install failed, The driver package type is not supported."},
    {1920,
     "Install failed, DriverPackageInstall could not preinstall the driver package because the specified INF file is "
     "in the system INF file directory."},
    {0x80092003u,
     "Install failed, The catalog file for the specified driver package was not found; or possibly, some other error "
     "occurred when DriverPackageInstall tried to verify the driver package signature.."},
    {0x800B0100u, "Install failed, The driver package is not signed."},
    {0x800B0101u, "Install failed, The signing certificate is expired."},
    {0x800B0109u,
     "Install failed, The catalog file has an Authenticode signature whose certificate chain terminates in a root "
     "certificate that is not trusted."},
    {0x800B0110u, "Install failed, The certificate for the driver package is not valid for the requested usage."},
    {0xE000020Bu,
     "Install failed, The driver package was not installed on any device because there are no matching devices in the "
     "device tree."},
    {0xE0000235u,
     "Install failed, The 32-bit version DIFxAPI does not work on Win64 systems. A 64-bit version of DIFxAPI is "
     "required."},
    {0xE0000244u,
     "Install failed, The signing certificate is not valid for the current Windows version or it is expired."},
    {0xE0000301u,
     "Install failed, The driver package does not specify a hardware identifier or compatible identifier that is "
     "supported by the current platform."},
    {0xE0000304u, "Install failed, The catalog file for the specified driver package is not valid or was not found."},
};

// Separate from the install table because the sets of codes differ. For example 259 and 0x800B0100
// have no row here and get the fallback text of a removal.
const ResultText kUninstallResults[] = {
    {0, "Uninstall success."},
    {2, "Uninstall failed, The INF file that was specified by DriverPackageInfPath was not found."},
    {5,
     "Uninstall failed, A caller of DriverPackageInstall must be a member of the Administrators group to install a "
     "driver package."},
    {10, "Uninstall failed, The current Microsoft Windows version does not support this operation."},
    {14, "Uninstall failed, Available system memory was insufficient to perform the operation."},
    {32, "Uninstall failed, A component of the driver package is locked by a thread or process."},
    {87, "Uninstall failed, A supplied parameter is not valid."},
    {123, "Uninstall failed, The specified INF file path is not valid."},
    {206,
     "Uninstall failed, The INF file path, in characters, that was specified by DriverPackageInfPath is greater than "
     "the maximum supported path length."},
    {1603, "The uninstall operation failed."},
    {1630, "Uninstall failed, The driver package type is not supported."},
    {1920,
     "Uninstall failed, DriverPackageInstall could not preinstall the driver package because the specified INF file is "
     "in the system INF file directory."},
    {0x80092003u,
     "Uninstall failed, The catalog file for the specified driver package was not found; or possibly, some other error "
     "occurred when DriverPackageUninstall tried to verify the driver package signature."},
    {0xE0000235u,
     "Uninstall failed, The 32-bit version DIFxAPI does not work on Win64 systems. A 64-bit version of DIFxAPI is "
     "required."},
    {0xE0000300u,
     "Uninstall failed, DriverPackageUninstall removed an association between the driver package and the specified "
     "application but the function did not uninstall the driver package because other applications are associated with "
     "the driver package."},
    {0xE0000302u,
     "Uninstall failed, There is no INF file that corresponds to the INF file that was specified by "
     "DriverPackageInfPath."},
};

// Returns the text of the first row with this code, or `other` when no row has it. The row count N
// comes from the array type, so adding a row needs no other change.
template <std::size_t N>
const char* Lookup(const ResultText (&table)[N], std::uint32_t code, const char* other) {
  for (const ResultText& row : table) {
    if (row.code == code) return row.text;
  }
  return other;
}

// A "%s\\name" path in the Windows directory; false when the directory is not available or
// did not fit the buffer (the system then reports the size it needs instead of a length).
bool WindowsDirectory(Platform& platform, char (&dir)[kMaxPath]) {
  // The buffer is usable only for 1 to 259. Zero means failure, and 260 or more is a needed size,
  // in which case `dir` must not be read.
  const std::uint32_t n = platform.GetWindowsDir(dir, kMaxPath);
  return n != 0 && n < kMaxPath;
}

// Adds the separator itself, so `dir` must come without a trailing backslash. Callers pass c_str()
// of the returned temporary straight into a platform call, which is valid until that full
// expression ends.
std::string InWindowsDirectory(const char* dir, const char* name) { return std::string(dir) + "\\" + name; }

// snprintf into a fixed buffer; returns the bytes that are in it (a longer result is cut).
template <std::size_t N, typename... Args>
std::size_t Format(char (&buffer)[N], const char* format, Args... args) {
  // snprintf returns the length the whole text would have had, not what was stored. With N = 1024,
  // a result of 3030 becomes 1023, the characters really present before the terminator.
  const int n = std::snprintf(buffer, N, format, args...);
  if (n < 0) return 0;
  return static_cast<std::size_t>(n) < N ? static_cast<std::size_t>(n) : N - 1;
}

}  // namespace

// Shown by either button, since the shared preparation step resolves the path for both.
const char kPathFailedText[] = "Install failed!";
const char kLogFailedText[] = "Open install log file failed!";
const char kInstallNoDifxText[] =
    "Install failed, DIFxAPI (difxapi.dll) was found neither in the program's folder nor in the system folder.";
const char kUninstallNoDifxText[] =
    "Uninstall failed, DIFxAPI (difxapi.dll) was found neither in the program's folder nor in the system folder.";

// Never returns null: a code without a row, such as 3, gives the "other reason" text.
const char* InstallResultText(std::uint32_t code) {
  return Lookup(kInstallResults, code, "Install failed, other reason.");
}

// Same search over the removal table, with its own fallback text.
const char* UninstallResultText(std::uint32_t code) {
  return Lookup(kUninstallResults, code, "Uninstall failed, other reason.");
}

// Null also switches off all log writing, so installs and removals still run when no log could be
// created.
LogFile g_hInstallLog = nullptr;
std::uint16_t g_bEightChannel = 0;

namespace {

// The system behind g_hInstallLog (its writes and the time stamps of DIFxAPI's events), kept
// while the log is open.
Platform* g_logPlatform = nullptr;

// Does nothing without an open log, so callers need no check of their own.
void WriteLog(const char* data, std::size_t size) {
  if (g_hInstallLog != nullptr && g_logPlatform != nullptr) g_logPlatform->WriteLog(g_hInstallLog, data, size);
}

// Writes one event as two separate writes, first the time stamp and then the line. It finds the
// log through the process-wide state because the DIFxAPI callback carries no context.
void LogEvent(unsigned event, std::uint32_t error, const char* text) {
  if (g_hInstallLog == nullptr || g_logPlatform == nullptr) return;
  // An event may come without text; passing null to %s would be undefined behaviour.
  if (text == nullptr) text = "";

  const LocalTime t = g_logPlatform->Now();
  // A normal stamp such as "2026-03-07 09:05:02  " has 21 characters and fits the 32 bytes. Wider
  // field values are cut by Format rather than overrunning the buffer.
  char stamp[kTimeBufferSize];
  const std::size_t stampSize =
      Format(stamp, "%4d-%.2d-%.2d %.2d:%.2d:%.2d  ", t.year, t.month, t.day, t.hour, t.minute, t.second);
  WriteLog(stamp, stampSize);

  char line[kLineBufferSize];
  // %u expects an unsigned int, and this copy gives it exactly that, whatever type std::uint32_t
  // stands for.
  const unsigned code = error;
  // The "Error = " part appears only for a nonzero code.
  std::size_t lineSize = error != 0 ? Format(line, "LOG Event: %u, Error = %u, %s\r\n", event, code, text)
                                    : Format(line, "LOG Event: %u, %s\r\n", event, text);
  // A text too long for the buffer is cut, and the line still ends as every line does.
  if (lineSize == sizeof line - 1 && (line[lineSize - 2] != '\r' || line[lineSize - 1] != '\n')) {
    // A cut line has 1023 characters, so indexes 1021 and 1022 take the line end and the
    // terminator at 1023 stays. A line of exactly 1023 that already ends in CR LF is not touched.
    line[lineSize - 2] = '\r';
    line[lineSize - 1] = '\n';
  }
  WriteLog(line, lineSize);
}

}  // namespace

const Package& Installer::ChoosePackage() {
  // Only the 2-channel INF is looked for. With both INFs present the 2-channel package wins, and
  // with neither the 8-channel one is chosen, whose missing INF is then left to DIFxAPI to report.
  g_bEightChannel = m_platform.FileExists(kTwoChannel.infName) ? 0 : 1;
  return g_bEightChannel ? kEightChannel : kTwoChannel;
}

void Installer::OpenInstallLog() {
  // Closes a log left from an earlier call before its handle is overwritten. It also makes the
  // handle null, which the failure test below relies on.
  CloseInstallLog();
  const Package& package = ChoosePackage();
  char dir[kMaxPath];
  // If the directory is not available the handle simply stays null, so this case and a failed
  // creation end in the same message.
  if (WindowsDirectory(m_platform, dir)) {
    g_hInstallLog = m_platform.CreateLog(InWindowsDirectory(dir, package.logName).c_str());
  }
  if (g_hInstallLog == nullptr) {
    m_platform.ShowMessage(kLogFailedText);
    return;
  }
  // Set only once a log is open, so the handle and the platform that writes to it are both set or
  // both null.
  g_logPlatform = &m_platform;
}

void Installer::CloseInstallLog() {
  // Makes a second call harmless: the destructor calls this again after an explicit close.
  if (g_hInstallLog == nullptr) return;
  m_platform.CloseLog(g_hInstallLog);
  // With the handle null, events that still arrive later are dropped instead of written to a
  // closed log.
  g_hInstallLog = nullptr;
  g_logPlatform = nullptr;
}

bool Installer::Prepare(char (&infPath)[kMaxPath], const char* noDifxText) {
  // Chosen again at each press because the current directory's files may have changed since
  // start-up. The log stays the one opened at the start, even if the package is now the other one.
  const Package& package = ChoosePackage();
  const std::uint32_t n = m_platform.GetFullPath(package.infName, infPath, kMaxPath);
  // As with the Windows directory, 260 or more is a needed size and not a length, so infPath holds
  // no usable path then.
  if (n == 0 || n >= kMaxPath) {
    m_platform.ShowMessage(kPathFailedText);
    return false;
  }
  // Has to come before the callback registration, which is itself a DIFxAPI call.
  if (!m_platform.DifxAvailable()) {
    m_platform.ShowMessage(noDifxText);
    return false;
  }
  // Logged only once both checks have passed, and before the callback is registered, so this line
  // precedes the events of the run.
  const std::string line = std::string("INFO: Input file \"") + infPath + "\"\r\n";
  WriteLog(line.data(), line.size());
  m_platform.DifxSetLogCallback(&Installer::DifxLogCallback, nullptr);
  return true;
}

void Installer::OnInstall() {
  char infPath[kMaxPath];
  if (!Prepare(infPath, kInstallNoDifxText)) return;
  // While this call runs, DIFxAPI's events reach the log through the callback registered by
  // Prepare.
  const std::uint32_t result = m_platform.DriverPackageInstall(infPath, kInstallFlags);
  m_platform.ShowMessage(InstallResultText(result));
}

void Installer::OnUninstall() {
  char infPath[kMaxPath];
  if (!Prepare(infPath, kUninstallNoDifxText)) return;
  const std::uint32_t result = m_platform.DriverPackageUninstall(infPath, kUninstallFlags);
  // Only a full removal deletes the libraries. A code such as 0xE0000300, where other applications
  // are still associated with the package, leaves them in place.
  if (result == 0) {
    // Reads the flag Prepare set in this same press rather than looking for the INF again, so the
    // cleanup matches the package just removed.
    const Package& package = g_bEightChannel ? kEightChannel : kTwoChannel;
    char dir[kMaxPath];
    // Losing the directory only skips the cleanup; the message still gives DIFxAPI's result.
    if (WindowsDirectory(m_platform, dir)) {
      for (std::size_t i = 0; i < package.libraryCount; ++i) {
        // A missing library is not reported by RemoveFile, so the loop goes on to the rest.
        m_platform.RemoveFile(InWindowsDirectory(dir, package.libraries[i]).c_str());
      }
    }
  }
  m_platform.ShowMessage(UninstallResultText(result));
}

void Installer::DifxLogCallback(unsigned event, std::uint32_t error, const char* text, void* context) {
  (void)context;
  // Handles a null text and a closed log itself, so the callback passes everything on unchecked.
  LogEvent(event, error, text);
}

}  // namespace pendrel
