// The installer logic against a fake system: an in-memory current directory and Windows
// directory, a scripted DIFxAPI and a list of the message boxes shown.
#include "pendrel/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace pendrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An event the fake reports during a framework call. `text` is not copied, so the string must live
// until that call, and it may be null.
struct DifxEvent {
  unsigned event;
  std::uint32_t error;
  const char* text;
};

// What the installer passed to one framework call. The path is copied because the installer keeps
// it in a local buffer that is gone when the button handler returns.
struct DifxCall {
  std::string op;
  std::string infPath;
  std::uint32_t flags;
};

// Tests set the first group of members to script the system and read the second group to see what
// the installer did. Log contents live in `files`, so they can still be read after the log is
// closed.
class FakePlatform : public Platform {
 public:
  // The current directory's files (names) and the Windows directory's files (full paths).
  std::vector<std::string> currentDir;
  // No trailing backslash, because the installer and Log() both add one.
  std::string windowsDir = "C:\\WINDOWS";
  // Prefix for every resolved INF path. Tests lengthen it to overflow the installer's path buffer.
  std::string workDir = "D:\\package";
  std::map<std::string, std::string> files;
  // Makes GetWindowsDir return 0. A directory that is too long is scripted through `windowsDir`
  // instead.
  bool windowsDirFails = false;
  bool fullPathFails = false;
  bool createFails = false;
  bool difxPresent = true;
  // Returned by both the install and the removal call; 0 is success.
  std::uint32_t result = 0;
  std::vector<DifxEvent> events;  // reported during each install or removal call
  // Single-digit month, day, hour, minute and second, so the expected stamps also prove the zero
  // padding.
  LocalTime now = {2026, 3, 7, 9, 5, 2};

  std::vector<std::string> messages;
  std::vector<DifxCall> calls;
  std::vector<std::string> deleted;
  std::vector<std::string> writes;  // each WriteLog call
  // Every path asked for, including those whose creation was made to fail.
  std::vector<std::string> created;
  // Goes back to 0 when each created log has been closed exactly once.
  int openLogs = 0;

  // The contents of a log by its bare name. Through operator[], a log that was never created also
  // reads as an empty string.
  std::string& Log(const std::string& name) { return files[windowsDir + "\\" + name]; }

  bool FileExists(const char* name) override {
    for (const std::string& f : currentDir) {
      // Exact, case-sensitive comparison, so tests must spell the INF names as the installer does.
      if (f == name) return true;
    }
    return false;
  }
  std::uint32_t GetWindowsDir(char* buffer, std::uint32_t size) override {
    if (windowsDirFails) return 0;
    return Copy(windowsDir, buffer, size);
  }
  std::uint32_t GetFullPath(const char* name, char* buffer, std::uint32_t size) override {
    if (fullPathFails) return 0;
    return Copy(workDir + "\\" + name, buffer, size);
  }
  LogFile CreateLog(const char* path) override {
    // Recorded before the scripted failure, so an empty list proves the installer never got as far
    // as trying.
    created.push_back(path);
    if (createFails) return nullptr;
    // Empties an existing file just as the interface demands, which is what the restart test
    // observes.
    files[path].clear();
    ++openLogs;
    // The handle is a heap string holding the path. WriteLog uses it to find the file, and
    // CloseLog must delete it.
    return new std::string(path);
  }
  void WriteLog(LogFile log, const char* data, std::size_t size) override {
    // Kept per call as well as appended to the file, so tests can tell separate writes from one
    // joined write.
    writes.emplace_back(data, size);
    files[*static_cast<std::string*>(log)].append(data, size);
  }
  void CloseLog(LogFile log) override {
    --openLogs;
    delete static_cast<std::string*>(log);
  }
  void RemoveFile(const char* path) override {
    // Recorded whether or not the file exists; erasing an absent key does nothing, matching a
    // deletion whose failure is not reported.
    deleted.push_back(path);
    files.erase(path);
  }
  LocalTime Now() override { return now; }
  bool DifxAvailable() override { return difxPresent; }
  void DifxSetLogCallback(DifxLogCallbackFn cb, void* context) override {
    callback = cb;
    callbackContext = context;
  }
  std::uint32_t DriverPackageInstall(const char* infPath, std::uint32_t flags) override {
    return Call("install", infPath, flags);
  }
  std::uint32_t DriverPackageUninstall(const char* infPath, std::uint32_t flags) override {
    return Call("uninstall", infPath, flags);
  }
  void ShowMessage(const char* text) override { messages.push_back(text); }

 private:
  // The Win32 convention: length on success, the size needed when the buffer is too small.
  static std::uint32_t Copy(const std::string& s, char* buffer, std::uint32_t size) {
    // The terminator counts towards the size: with 260 bytes, 259 characters fit, while 260 give a
    // return of 261 and leave the buffer untouched.
    if (s.size() + 1 > size) return static_cast<std::uint32_t>(s.size() + 1);
    std::memcpy(buffer, s.c_str(), s.size() + 1);
    return static_cast<std::uint32_t>(s.size());
  }
  std::uint32_t Call(const char* op, const char* infPath, std::uint32_t flags) {
    calls.push_back({op, infPath, flags});
    // Events are delivered before the call returns, so their log lines come before the result
    // message.
    for (const DifxEvent& e : events) {
      if (callback != nullptr) callback(e.event, e.error, e.text, callbackContext);
    }
    return result;
  }

 public:
  DifxLogCallbackFn callback = nullptr;  // as last registered
  void* callbackContext = nullptr;
};

// Each test gets a new fake. As a fixture member it outlives the Installer made in the test body,
// whose destructor may still close the log on it.
class InstallerTest : public ::testing::Test {
 protected:
  FakePlatform fake;
};

TEST_F(InstallerTest, ZqUsbInfChoosesTwoChannelPackage) {
  // Both INFs are present, to show that the 2-channel one takes precedence.
  fake.currentDir = {"ZqUsb.inf", "ZqBox8.inf"};
  Installer installer(fake);
  installer.OpenInstallLog();
  EXPECT_FALSE(installer.EightChannel());
  EXPECT_THAT(fake.created, ElementsAre("C:\\WINDOWS\\zqusb_install.log"));
  installer.OnInstall();
  installer.OnUninstall();
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0].op, "install");
  EXPECT_EQ(fake.calls[0].infPath, "D:\\package\\ZqUsb.inf");
  // The flags are written as numbers, not as the header's constants, so a change to those
  // constants fails here.
  EXPECT_EQ(fake.calls[0].flags, 0x17u);
  EXPECT_EQ(fake.calls[1].op, "uninstall");
  EXPECT_EQ(fake.calls[1].infPath, "D:\\package\\ZqUsb.inf");
  EXPECT_EQ(fake.calls[1].flags, 0x26u);
  EXPECT_THAT(fake.messages, ElementsAre("Install success.", "Uninstall success."));
}

TEST_F(InstallerTest, WithoutZqUsbInfChoosesEightChannelPackageEvenWhenItsInfIsMissing) {
  // `currentDir` is left empty, so neither INF is found and the choice falls to the 8-channel
  // package.
  Installer installer(fake);
  installer.OpenInstallLog();
  EXPECT_TRUE(installer.EightChannel());
  EXPECT_THAT(fake.created, ElementsAre("C:\\WINDOWS\\zqbox8_install.log"));
  fake.result = 2;  // what DIFxAPI says about an INF that is not there
  installer.OnInstall();
  ASSERT_EQ(fake.calls.size(), 1u);
  // The path is still resolved and handed over although the file is missing; the error comes from
  // the framework call and not from a check by the installer.
  EXPECT_EQ(fake.calls[0].infPath, "D:\\package\\ZqBox8.inf");
  EXPECT_THAT(fake.messages,
              ElementsAre("Install failed, The INF file that was specified by DriverPackageInfPath was not found."));
}

// The log handle and the package flag are the program's process-wide state, and DIFxAPI gets
// the log callback with no context: its events reach the open log all the same.
TEST_F(InstallerTest, LogAndPackageFlagAreProcessWideAndTheCallbackHasNoContext) {
  fake.currentDir = {"ZqUsb.inf"};
  fake.events = {{1, 0, "event"}};
  {
    // The inner scope lets the destructor close the log, so the handle can be checked for null
    // afterwards.
    Installer installer(fake);
    installer.OpenInstallLog();
    EXPECT_NE(pendrel::g_hInstallLog, nullptr);
    EXPECT_EQ(pendrel::g_bEightChannel, 0);
    installer.OnInstall();
    EXPECT_NE(fake.callback, nullptr);
    // A null context proves that the event in the log below got there through the process-wide
    // handle.
    EXPECT_EQ(fake.callbackContext, nullptr);
    EXPECT_EQ(fake.Log("zqusb_install.log"),
              "INFO: Input file \"D:\\package\\ZqUsb.inf\"\r\n2026-03-07 09:05:02  LOG Event: 1, event\r\n");
    // Taking the INF away between two presses flips the flag to 1 without the log being reopened.
    fake.currentDir = {};
    installer.OnInstall();
    EXPECT_EQ(pendrel::g_bEightChannel, 1);
  }
  EXPECT_EQ(pendrel::g_hInstallLog, nullptr);
}

TEST_F(InstallerTest, EachButtonPressChoosesThePackageAnew) {
  Installer installer(fake);
  installer.OpenInstallLog();  // 8-channel log
  // The 2-channel INF appears only after the log was opened, so the log's name and the package of
  // the later presses differ on purpose.
  fake.currentDir = {"ZqUsb.inf"};
  installer.OnInstall();
  EXPECT_FALSE(installer.EightChannel());
  EXPECT_EQ(fake.calls.at(0).infPath, "D:\\package\\ZqUsb.inf");
  // The log that was opened at the start is the one written.
  EXPECT_EQ(fake.Log("zqbox8_install.log"), "INFO: Input file \"D:\\package\\ZqUsb.inf\"\r\n");
  // A removal cleans up after the package it removed, not the one that named the log.
  installer.OnUninstall();
  EXPECT_EQ(fake.calls.at(1).infPath, "D:\\package\\ZqUsb.inf");
  EXPECT_THAT(fake.deleted,
              ElementsAre("C:\\WINDOWS\\ZqUsb.dll", "C:\\WINDOWS\\sigvox.dll", "C:\\WINDOWS\\Levmatic.dll",
                          "C:\\WINDOWS\\Sondex.dll", "C:\\WINDOWS\\Ruvant.dll"));
}

// The expected texts are a separate copy of the installer's tables, so an accidental edit of a
// message shows up as a failure. An intended change has to be made in both places.
struct ResultRow {
  std::uint32_t code;
  const char* text;
};

// Holds each code of the install table, then a few without a row. Among these, 0xE0000300 is known
// only to the removal table, which shows that the two tables are not mixed.
const ResultRow kInstallRows[] = {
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
    // Not in the table: other reason.
    {3, "Install failed, other reason."},
    {0xE0000300u, "Install failed, other reason."},
    {0xFFFFFFFFu, "Install failed, other reason."},
    {0xFFFFFFFEu, "Install failed, other reason."},  // -2 as a signed value
};

// The rows at the end are the reverse check: 259, 0x800B0100 and 0xE0000301 have install texts,
// yet a removal must answer with its own fallback.
const ResultRow kUninstallRows[] = {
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
    // Install-only codes and unknown ones: other reason.
    {259, "Uninstall failed, other reason."},
    {0x800B0100u, "Uninstall failed, other reason."},
    {0xE0000301u, "Uninstall failed, other reason."},
    {0xFFFFFFFFu, "Uninstall failed, other reason."},
};

TEST_F(InstallerTest, InstallShowsTheTextOfEveryResultCode) {
  fake.currentDir = {"ZqUsb.inf"};
  Installer installer(fake);
  installer.OpenInstallLog();
  for (const ResultRow& row : kInstallRows) {
    // Names the code in a failure message, since every row runs through the same assertion.
    SCOPED_TRACE(row.code);
    // Leaves only this row's message to compare, as one fake serves the whole loop.
    fake.messages.clear();
    fake.result = row.code;
    installer.OnInstall();
    EXPECT_THAT(fake.messages, ElementsAre(row.text));
  }
}

TEST_F(InstallerTest, UninstallShowsTheTextOfEveryResultCode) {
  fake.currentDir = {"ZqUsb.inf"};
  Installer installer(fake);
  installer.OpenInstallLog();
  for (const ResultRow& row : kUninstallRows) {
    SCOPED_TRACE(row.code);
    fake.messages.clear();
    // Only the row with code 0 also runs the library cleanup; the message must be the table's text
    // either way.
    fake.result = row.code;
    installer.OnUninstall();
    EXPECT_THAT(fake.messages, ElementsAre(row.text));
  }
}

TEST_F(InstallerTest, UnresolvedInfPathFailsBothButtonsWithoutAFrameworkCall) {
  fake.currentDir = {"ZqUsb.inf"};
  Installer installer(fake);
  installer.OpenInstallLog();
  // Covers both ways a path can fail: a return of 0, and a return that is a needed size.
  for (bool tooLong : {false, true}) {
    SCOPED_TRACE(tooLong);
    fake.messages.clear();
    fake.fullPathFails = !tooLong;
    // The long directory gives a path of 303 + 10 = 313 characters, so the fake returns 314, which
    // is above the limit of 260.
    fake.workDir = tooLong ? "D:\\" + std::string(300, 'p') : "D:\\package";
    installer.OnInstall();
    installer.OnUninstall();
    // Both buttons show the same text here, because the failure happens in their shared
    // preparation.
    EXPECT_THAT(fake.messages, ElementsAre("Install failed!", "Install failed!"));
  }
  EXPECT_THAT(fake.calls, IsEmpty());
  EXPECT_THAT(fake.deleted, IsEmpty());
  // The input line is written only after the path was resolved, so the log must have stayed empty.
  EXPECT_EQ(fake.Log("zqusb_install.log"), "");
}

TEST_F(InstallerTest, MissingDifxapiIsReportedWithoutAFrameworkCall) {
  fake.currentDir = {"ZqUsb.inf"};
  fake.difxPresent = false;
  Installer installer(fake);
  installer.OpenInstallLog();
  installer.OnInstall();
  installer.OnUninstall();
  // Unlike the path failure, each button has its own text for a missing DIFxAPI.
  EXPECT_THAT(fake.messages, ElementsAre(kInstallNoDifxText, kUninstallNoDifxText));
  EXPECT_THAT(fake.calls, IsEmpty());
  EXPECT_THAT(fake.deleted, IsEmpty());
}

TEST_F(InstallerTest, RemovalCleansUpEachPackagesLibrariesInOrderIgnoringAbsentOnes) {
  struct Case {
    std::vector<std::string> currentDir;
    std::vector<std::string> expected;
  } cases[] = {
      {{"ZqUsb.inf"},
       {"C:\\WINDOWS\\ZqUsb.dll", "C:\\WINDOWS\\sigvox.dll", "C:\\WINDOWS\\Levmatic.dll", "C:\\WINDOWS\\Sondex.dll",
        "C:\\WINDOWS\\Ruvant.dll"}},
      {{"ZqBox8.inf"},
       {"C:\\WINDOWS\\ZqBox8.dll", "C:\\WINDOWS\\sigvox.dll", "C:\\WINDOWS\\Levmatic.dll", "C:\\WINDOWS\\Sondex.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.currentDir[0]);
    // A new fake for each case, so deletions and messages of one package do not carry over to the
    // next. It is declared before the installer and therefore destroyed after it.
    FakePlatform f;
    f.currentDir = c.currentDir;
    // Only some of the libraries are there, Ruvant.dll always.
    f.files["C:\\WINDOWS\\sigvox.dll"] = "x";
    f.files["C:\\WINDOWS\\Ruvant.dll"] = "x";
    Installer installer(f);
    installer.OpenInstallLog();
    installer.OnUninstall();
    // The list contains libraries that were never in `files` too: the installer asks for each one
    // without checking that it exists.
    EXPECT_EQ(f.deleted, c.expected);
    EXPECT_THAT(f.messages, ElementsAre("Uninstall success."));
    EXPECT_EQ(f.files.count("C:\\WINDOWS\\sigvox.dll"), 0u);
    // Five expected names identify the 2-channel case, where Ruvant.dll is deleted. After an
    // 8-channel removal it must still be there.
    EXPECT_EQ(f.files.count("C:\\WINDOWS\\Ruvant.dll"), c.expected.size() == 5 ? 0u : 1u);
  }
}

TEST_F(InstallerTest, FailedRemovalDeletesNothing) {
  fake.currentDir = {"ZqUsb.inf"};
  // Any nonzero code would do; cleanup depends on the result being exactly 0.
  fake.result = 5;
  Installer installer(fake);
  installer.OpenInstallLog();
  installer.OnUninstall();
  EXPECT_THAT(fake.deleted, IsEmpty());
}

TEST_F(InstallerTest, RemovalSucceedsWhenTheWindowsDirectoryIsLostAfterStart) {
  fake.currentDir = {"ZqUsb.inf"};
  Installer installer(fake);
  installer.OpenInstallLog();
  // Set after the log was opened, so only the lookup during cleanup fails and no log message is
  // mixed in.
  fake.windowsDirFails = true;
  installer.OnUninstall();
  EXPECT_THAT(fake.deleted, IsEmpty());
  // The message reports DIFxAPI's result, so the skipped cleanup does not change it.
  EXPECT_THAT(fake.messages, ElementsAre("Uninstall success."));
}

TEST_F(InstallerTest, LogHoldsInputLinesAndEventsWithAndWithoutErrorCode) {
  fake.currentDir = {"ZqUsb.inf"};
  // One event with error 0 and one without, to get both line formats. 0xE000020B is logged in
  // decimal, as 3758096907.
  fake.events = {{1, 0, "Installing driver package"}, {3, 0xE000020Bu, "No matching devices"}};
  fake.result = 0xE000020Bu;
  Installer installer(fake);
  installer.OpenInstallLog();
  // Limits the check below to the writes made by the button press.
  fake.writes.clear();
  installer.OnInstall();
  // The time stamp and the event line are separate writes.
  EXPECT_THAT(fake.writes, ElementsAre("INFO: Input file \"D:\\package\\ZqUsb.inf\"\r\n", "2026-03-07 09:05:02  ",
                                       "LOG Event: 1, Installing driver package\r\n", "2026-03-07 09:05:02  ",
                                       "LOG Event: 3, Error = 3758096907, No matching devices\r\n"));
}

TEST_F(InstallerTest, TwoInstallsAppendAndARestartEmptiesTheLog) {
  fake.currentDir = {"ZqUsb.inf"};
  fake.events = {{0, 0, "done"}};
  const std::string one = "INFO: Input file \"D:\\package\\ZqUsb.inf\"\r\n2026-03-07 09:05:02  LOG Event: 0, done\r\n";
  {
    Installer installer(fake);
    installer.OpenInstallLog();
    installer.OnInstall();
    installer.OnInstall();
    // Both runs write to the same open log, so the second appends to the first.
    EXPECT_EQ(fake.Log("zqusb_install.log"), one + one);
    // The destructor will close again at the end of this scope; the count of 0 then shows that the
    // explicit close already released the handle.
    installer.CloseInstallLog();
    EXPECT_EQ(fake.openLogs, 0);
  }
  Installer restarted(fake);
  restarted.OpenInstallLog();
  // Opening the log at a restart creates the file anew, which discards the earlier runs.
  EXPECT_EQ(fake.Log("zqusb_install.log"), "");
}

TEST_F(InstallerTest, LogThatCannotBeCreatedIsReportedOnceAndTheWorkGoesOn) {
  // Each pass breaks one step only: first the creation of the file, then the lookup of the Windows
  // directory.
  for (bool noWindowsDir : {false, true}) {
    SCOPED_TRACE(noWindowsDir);
    FakePlatform f;
    f.currentDir = {"ZqUsb.inf"};
    f.events = {{1, 0, "event"}};
    f.createFails = !noWindowsDir;
    f.windowsDirFails = noWindowsDir;
    Installer installer(f);
    installer.OpenInstallLog();
    EXPECT_FALSE(installer.LogOpen());
    installer.OnInstall();
    // The failed log is announced at the start and not again at the button press, which still runs
    // to success.
    EXPECT_THAT(f.messages, ElementsAre("Open install log file failed!", "Install success."));
    // The scripted event did reach the callback, and was dropped there because no log is open.
    EXPECT_THAT(f.writes, IsEmpty());
    EXPECT_EQ(f.calls.size(), 1u);
  }
}

TEST_F(InstallerTest, WindowsDirectoryTooLongForTheBufferCountsAsFailure) {
  // 263 characters need 264 bytes, so the fake returns 264 and the installer must not use the
  // buffer. An empty `created` shows that no path was built from it.
  fake.windowsDir = "C:\\" + std::string(kMaxPath, 'w');
  Installer installer(fake);
  installer.OpenInstallLog();
  EXPECT_THAT(fake.created, IsEmpty());
  EXPECT_THAT(fake.messages, ElementsAre("Open install log file failed!"));
}

TEST_F(InstallerTest, EventLinesStayInsideTheirBuffersAndEndTheLine) {
  fake.currentDir = {"ZqUsb.inf"};
  const std::string longText(3000, 't');
  // The first text is far longer than the 1024-byte line buffer; the second is null and must be
  // logged as an empty text.
  fake.events = {{1, 0xFFFFFFFFu, longText.c_str()}, {2, 0, nullptr}};
  fake.now = {65535, 65535, 65535, 65535, 65535, 65535};  // wider than the 32-byte stamp
  Installer installer(fake);
  installer.OpenInstallLog();
  fake.writes.clear();
  installer.OnInstall();
  // One input line, then a stamp and a line for each of the two events.
  ASSERT_EQ(fake.writes.size(), 5u);
  // The stamp is cut to 31 characters, leaving one byte of the 32 for the terminator.
  EXPECT_EQ(fake.writes[1], std::string("65535-65535-65535 65535:65535:655").substr(0, kTimeBufferSize - 1));
  const std::string& line = fake.writes[2];
  EXPECT_EQ(line.size(), kLineBufferSize - 1);
  EXPECT_EQ(line.rfind("LOG Event: 1, Error = 4294967295, ttt", 0), 0u);
  // The last two characters of the cut text were replaced by the line end, so a "t" comes directly
  // before it.
  EXPECT_EQ(line.substr(line.size() - 3), "t\r\n");
  EXPECT_EQ(fake.writes[4], "LOG Event: 2, \r\n");
}

TEST_F(InstallerTest, EventsAfterTheLogIsClosedAreDropped) {
  fake.currentDir = {"ZqUsb.inf"};
  Installer installer(fake);
  installer.OpenInstallLog();
  installer.CloseInstallLog();
  fake.writes.clear();
  // Calls the callback directly, as a late event would. The non-null context makes no difference,
  // since only the process-wide handle decides whether anything is written.
  Installer::DifxLogCallback(1, 0, "late", &installer);
  EXPECT_THAT(fake.writes, IsEmpty());
}

}  // namespace
}  // namespace pendrel
