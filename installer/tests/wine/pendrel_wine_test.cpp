// The real Pendrel under Wine with the difxapi.dll double: each test copies the program into a
// folder of its own (with the double unless it tests its absence), starts it there, presses its
// buttons like a user, reads the message boxes and checks the install log, the double's record
// of its calls and the Windows directory. Run with WINEDLLOVERRIDES=difxapi=n, or Wine's
// built-in difxapi.dll is taken in place of the double.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "window_driver.h"

namespace {

using drive::Utf8;
using drive::Wide;

std::wstring ModuleFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L'\\'));
}

std::wstring WindowsFolder() {
  wchar_t path[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(path, MAX_PATH);
  return std::wstring(path, n);
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void WriteText(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << Utf8(path);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// The file's bytes; the program may still hold it open for writing.
std::string ReadText(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(missing)";
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

// The text of a file once it has been emptied, or what it still holds after some seconds: the
// program empties its log while it sets up its dialog, which another process cannot see the
// end of exactly.
std::string ReadTextOnceEmptied(const std::wstring& path) {
  std::string text = ReadText(path);
  for (int i = 0; i < 250 && !text.empty(); ++i) {
    Sleep(20);
    text = ReadText(path);
  }
  return text;
}

// The log with its time stamps replaced by "T", after checking their form.
std::string WithoutTimes(const std::string& log) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  )");
  return std::regex_replace(log, stamp, "T  ");
}

// What the dialog looked like while a message box was up.
struct WhileShown {
  std::string installCaption;
  std::string uninstallCaption;
  bool installEnabled = true;
  bool uninstallEnabled = true;
};

// The program runs on a desktop of the tests' own: its windows are apart from everything else in
// the session, and the desktop gets its display driver when it is made, now, rather than when
// the session started.
constexpr wchar_t kDesktop[] = L"pendrel-tests";

class PendrelUnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = CreateDesktopW(kDesktop, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    ASSERT_NE(desktop_, nullptr) << GetLastError();
    // EnumWindows looks at this thread's desktop.
    ASSERT_TRUE(SetThreadDesktop(desktop_)) << GetLastError();
  }
  static void TearDownTestSuite() {
    if (desktop_ != nullptr) CloseDesktop(desktop_);
    desktop_ = nullptr;
  }

  void SetUp() override {
    const std::wstring name = Wide(::testing::UnitTest::GetInstance()->current_test_info()->name());
    work_ = programs_ + L"\\pendrel-work";
    CreateDirectoryW(work_.c_str(), nullptr);
    work_ += L"\\" + name;
    CreateDirectoryW(work_.c_str(), nullptr);
    for (const wchar_t* file : {L"Pendrel.exe", L"difxapi.dll", L"ZqUsb.inf", L"ZqBox8.inf", L"difx-calls.txt"}) {
      DeleteFileW((work_ + L"\\" + file).c_str());
    }
    ASSERT_TRUE(CopyFileW((programs_ + L"\\Pendrel.exe").c_str(), (work_ + L"\\Pendrel.exe").c_str(), FALSE));
    SetEnvironmentVariableW(L"PENDREL_DIFX_RECORD", (work_ + L"\\difx-calls.txt").c_str());
    SetEnvironmentVariableW(L"PENDREL_DIFX_RESULT", nullptr);
    RemoveLogFolders();  // left by an interrupted run
  }

  void TearDown() override {
    Stop();
    for (const std::wstring& path : windowsFiles_) DeleteFileW(path.c_str());
    RemoveLogFolders();
  }

  // Ends the program if it is still running (a failed test) and lets go of it.
  void Stop() {
    if (process_.hProcess == nullptr) return;
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.hProcess, 99);
      WaitForSingleObject(process_.hProcess, drive::kWaitMs);  // let go of its files
    }
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
    process_ = {};
    dialog_ = nullptr;
  }

  // A folder in place of a log is how a test makes the log impossible to create.
  void RemoveLogFolders() {
    for (const wchar_t* name : {L"\\zqusb_install.log", L"\\zqbox8_install.log"}) {
      RemoveDirectoryW((windows_ + name).c_str());
    }
  }

  void WithDouble() {
    ASSERT_TRUE(CopyFileW((programs_ + L"\\double\\difxapi.dll").c_str(), (work_ + L"\\difxapi.dll").c_str(), FALSE));
  }
  void WithPackageFile(const wchar_t* name) { WriteText(work_ + L"\\" + name, "; a driver package's INF\r\n"); }
  // A file in the Windows directory, removed again after the test.
  std::wstring InWindows(const wchar_t* name) {
    windowsFiles_.push_back(windows_ + L"\\" + name);
    return windowsFiles_.back();
  }
  std::string Work() const { return Utf8(work_); }
  std::string Calls() const { return ReadText(work_ + L"\\difx-calls.txt"); }

  void Start() {
    Stop();
    const std::wstring exe = work_ + L"\\Pendrel.exe";
    std::wstring commandLine = L"\"" + exe + L"\"";
    std::wstring desktop = kDesktop;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.lpDesktop = &desktop[0];
    ASSERT_TRUE(CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, work_.c_str(),
                               &startup, &process_));
    // The first start on the desktop also starts the desktop itself, which can take seconds.
    dialog_ = drive::WaitForMainDialog(process_.dwProcessId, 60000);
    ASSERT_NE(dialog_, nullptr) << "the main dialog did not appear";
  }

  // The message box that is up now: its text, after which OK is pressed.
  std::string Acknowledge(WhileShown* shown = nullptr) {
    HWND box = drive::WaitForMessageBox(process_.dwProcessId, dialog_);
    if (box == nullptr) return "(no message box)";
    const std::string text = Utf8(drive::ControlText(box, 0xFFFF));
    EXPECT_EQ(Utf8(drive::Text(box)), "Pendrel");  // caption
    if (shown != nullptr) {
      shown->installCaption = Utf8(drive::ControlText(dialog_, 1000));
      shown->uninstallCaption = Utf8(drive::ControlText(dialog_, 1001));
      shown->installEnabled = IsWindowEnabled(GetDlgItem(dialog_, 1000)) != FALSE;
      shown->uninstallEnabled = IsWindowEnabled(GetDlgItem(dialog_, 1001)) != FALSE;
    }
    drive::Click(box, IDOK);
    EXPECT_TRUE(drive::WaitGone(box));
    return text;
  }

  // Presses button `id` and answers the message box it shows; returns the box's text once the
  // button is usable again.
  std::string Press(int id, WhileShown* shown = nullptr) {
    drive::Click(dialog_, id);
    const std::string text = Acknowledge(shown);
    HWND button = GetDlgItem(dialog_, id);
    for (int i = 0; i < 500 && !IsWindowEnabled(button); ++i) Sleep(10);
    return text;
  }

  void Close() {
    PostMessageW(dialog_, WM_CLOSE, 0, 0);
    ASSERT_EQ(WaitForSingleObject(process_.hProcess, drive::kWaitMs), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process_.hProcess, &code);
    EXPECT_EQ(code, 0u);
  }

  const std::wstring programs_ = ModuleFolder();
  const std::wstring windows_ = WindowsFolder();
  std::wstring work_;
  std::vector<std::wstring> windowsFiles_;
  PROCESS_INFORMATION process_ = {};
  HWND dialog_ = nullptr;
  static HDESK desktop_;
};

HDESK PendrelUnderWine::desktop_ = nullptr;

TEST_F(PendrelUnderWine, TwoChannelInstallsAppendToTheLogAndARestartEmptiesIt) {
  WithDouble();
  WithPackageFile(L"ZqUsb.inf");
  const std::wstring log = InWindows(L"zqusb_install.log");
  WriteText(log, "left from an earlier run\r\n");

  Start();
  EXPECT_EQ(ReadTextOnceEmptied(log), "");  // created anew at start
  WhileShown shown;
  EXPECT_EQ(Press(1000, &shown), "Install success.");
  EXPECT_EQ(shown.installCaption, "Waiting ......");
  EXPECT_FALSE(shown.installEnabled);
  EXPECT_TRUE(shown.uninstallEnabled);  // only the pressed button is disabled
  EXPECT_EQ(Utf8(drive::ControlText(dialog_, 1000)), "Install");
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog_, 1000)));
  EXPECT_EQ(Press(1000), "Install success.");
  Close();

  const std::string inf = Work() + "\\ZqUsb.inf";
  const std::string call = "install flags=0x17 info=null reboot=set inf=" + inf + "\r\n";
  EXPECT_EQ(Calls(), call + call);
  const std::string run =
      "INFO: Input file \"" + inf + "\"\r\n" + "T  LOG Event: 1, install " + inf + "\r\n" + "T  LOG Event: 0, done\r\n";
  EXPECT_EQ(WithoutTimes(ReadText(log)), run + run);

  Start();
  EXPECT_EQ(ReadTextOnceEmptied(log), "");
  Close();
  EXPECT_EQ(ReadText(log), "");
}

TEST_F(PendrelUnderWine, EightChannelRemovalDeletesItsLibrariesAndLeavesRuvant) {
  WithDouble();
  WithPackageFile(L"ZqBox8.inf");
  const std::wstring log = InWindows(L"zqbox8_install.log");
  const wchar_t* removed[] = {L"ZqBox8.dll", L"sigvox.dll", L"Levmatic.dll", L"Sondex.dll"};
  const wchar_t* kept[] = {L"Ruvant.dll", L"ZqUsb.dll"};
  for (const wchar_t* name : removed) WriteText(InWindows(name), "library");
  for (const wchar_t* name : kept) WriteText(InWindows(name), "library");

  Start();
  WhileShown shown;
  EXPECT_EQ(Press(1001, &shown), "Uninstall success.");
  EXPECT_FALSE(shown.uninstallEnabled);
  EXPECT_EQ(shown.uninstallCaption, "Uninstall");  // the Uninstall button keeps its caption
  EXPECT_TRUE(shown.installEnabled);
  EXPECT_EQ(shown.installCaption, "Install");
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog_, 1001)));
  EXPECT_EQ(Utf8(drive::ControlText(dialog_, 1001)), "Uninstall");
  Close();

  for (const wchar_t* name : removed) EXPECT_FALSE(Exists(windows_ + L"\\" + name)) << Utf8(name);
  for (const wchar_t* name : kept) EXPECT_TRUE(Exists(windows_ + L"\\" + name)) << Utf8(name);
  const std::string inf = Work() + "\\ZqBox8.inf";
  EXPECT_EQ(Calls(), "uninstall flags=0x26 info=null reboot=set inf=" + inf + "\r\n");
  EXPECT_EQ(WithoutTimes(ReadText(log)),
            "INFO: Input file \"" + inf + "\"\r\nT  LOG Event: 1, uninstall " + inf + "\r\nT  LOG Event: 0, done\r\n");
  EXPECT_FALSE(Exists(windows_ + L"\\zqusb_install.log"));
}

TEST_F(PendrelUnderWine, FailureCodesShowTheirTextsAndLogTheErrorCode) {
  WithDouble();
  WithPackageFile(L"ZqUsb.inf");
  const std::wstring log = InWindows(L"zqusb_install.log");
  const wchar_t* libraries[] = {L"ZqUsb.dll", L"Ruvant.dll"};
  for (const wchar_t* name : libraries) WriteText(InWindows(name), "library");
  SetEnvironmentVariableW(L"PENDREL_DIFX_RESULT", L"0xE000020B,3,259");

  Start();
  EXPECT_EQ(Press(1000),
            "Install failed, The driver package was not installed on any device because there are no matching "
            "devices in the device tree.");
  EXPECT_EQ(Press(1000), "Install failed, other reason.");
  EXPECT_EQ(Press(1001), "Uninstall failed, other reason.");
  Close();

  for (const wchar_t* name : libraries) EXPECT_TRUE(Exists(windows_ + L"\\" + name)) << Utf8(name);
  const std::string text = WithoutTimes(ReadText(log));
  EXPECT_NE(text.find("T  LOG Event: 3, Error = 3758096907, failed\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("T  LOG Event: 3, Error = 3, failed\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("T  LOG Event: 3, Error = 259, failed\r\n"), std::string::npos) << text;
}

TEST_F(PendrelUnderWine, WithoutDifxapiTheProgramStartsAndSaysWhatIsMissing) {
  WithPackageFile(L"ZqUsb.inf");
  const std::wstring log = InWindows(L"zqusb_install.log");

  Start();
  EXPECT_EQ(Press(1000),
            "Install failed, DIFxAPI (difxapi.dll) was found neither in the program's folder nor in the system "
            "folder.");
  EXPECT_EQ(Utf8(drive::ControlText(dialog_, 1000)), "Install");
  EXPECT_EQ(Press(1001),
            "Uninstall failed, DIFxAPI (difxapi.dll) was found neither in the program's folder nor in the system "
            "folder.");
  Close();
  EXPECT_EQ(ReadText(log), "");
  EXPECT_EQ(Calls(), "(missing)");
}

TEST_F(PendrelUnderWine, LogThatCannotBeCreatedIsReportedAtStartAndInstallGoesOn) {
  WithDouble();
  WithPackageFile(L"ZqUsb.inf");
  // A folder where the log file should be.
  const std::wstring log = windows_ + L"\\zqusb_install.log";
  DeleteFileW(log.c_str());
  ASSERT_TRUE(CreateDirectoryW(log.c_str(), nullptr));

  Start();
  const std::string atStart = Acknowledge();
  const std::string install = Press(1000);
  Close();
  EXPECT_EQ(atStart, "Open install log file failed!");
  EXPECT_EQ(install, "Install success.");
  EXPECT_EQ(Calls(), "install flags=0x17 info=null reboot=set inf=" + Work() + "\\ZqUsb.inf\r\n");
}

BOOL CALLBACK CollectText(HWND window, LPARAM param) {
  reinterpret_cast<std::vector<std::string>*>(param)->push_back(Utf8(drive::Text(window)));
  return TRUE;
}

TEST_F(PendrelUnderWine, SystemMenuCommandOpensTheAboutBoxAndOthersGoToTheSystem) {
  WithDouble();
  InWindows(L"zqbox8_install.log");
  Start();
  EXPECT_EQ(Utf8(drive::Text(dialog_)), "Pendrel");
  // The low four bits of the command are the system's own.
  for (WPARAM command : {0x10, 0x1F}) {
    SCOPED_TRACE(command);
    PostMessageW(dialog_, WM_SYSCOMMAND, command, 0);
    HWND about = drive::WaitForOwnedDialog(process_.dwProcessId, dialog_, L"\x5173\x4E8E Pendrel");
    ASSERT_NE(about, nullptr);
    std::vector<std::string> texts;
    EnumChildWindows(about, &CollectText, reinterpret_cast<LPARAM>(&texts));
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Pendrel\xEF\xBC\x8C"
                        "1.0 \xE7\x89\x88"),
              texts.end());
    EXPECT_EQ(Utf8(drive::ControlText(about, IDOK)), "\xE7\xA1\xAE\xE5\xAE\x9A");
    drive::Click(about, IDOK);
    EXPECT_TRUE(drive::WaitGone(about));
  }

  // Other system commands go on to the system: the dialog minimises and comes back.
  PostMessageW(dialog_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  for (int i = 0; i < 500 && !IsIconic(dialog_); ++i) Sleep(10);
  EXPECT_TRUE(IsIconic(dialog_));
  PostMessageW(dialog_, WM_SYSCOMMAND, SC_RESTORE, 0);
  for (int i = 0; i < 500 && IsIconic(dialog_); ++i) Sleep(10);
  EXPECT_FALSE(IsIconic(dialog_));
  Close();
}

TEST_F(PendrelUnderWine, ResourcesCarryVersionStringsAndManifest) {
  const std::wstring exe = programs_ + L"\\Pendrel.exe";
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
  for (const wchar_t* key : {L"FileDescription", L"InternalName"}) {
    wchar_t* value = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), (std::wstring(L"\\StringFileInfo\\080404B0\\") + key).c_str(),
                               reinterpret_cast<void**>(&value), &length));
    EXPECT_EQ(std::wstring(value), L"Pendrel");
  }

  HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  wchar_t menu[64] = L"";
  LoadStringW(module, 101, menu, 64);
  EXPECT_EQ(std::wstring(menu), L"\x5173\x4E8E Pendrel(&A)...");
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(102), MAKEINTRESOURCEW(5)), nullptr);  // RT_DIALOG
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(100), MAKEINTRESOURCEW(5)), nullptr);
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(128), MAKEINTRESOURCEW(14)), nullptr);  // RT_GROUP_ICON
  HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(manifest, nullptr);
  const char* data = static_cast<const char*>(LockResource(LoadResource(module, manifest)));
  const std::string text(data, SizeofResource(module, manifest));
  EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(text.find(">true</dpiAware>"), std::string::npos);
  FreeLibrary(module);
}

// A DIALOGEX template read back from the program's resources: the caption, the font and each
// control as one line ("button 1000 \"Install\" at 19,25 50x14", "text at 42,14: ...",
// "icon 128 at 14,14"), so that a wrong id, place, size or text shows in the failure.
struct DialogTemplate {
  std::string caption;
  std::string font;  // "<points> <face>"
  int cx = 0, cy = 0;
  std::vector<std::string> controls;
};

class TemplateReader {
 public:
  TemplateReader(const BYTE* data, std::size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  void Align() { at_ = (at_ + 3) & ~std::size_t{3}; }
  template <typename T>
  T Get() {
    T value{};
    if (at_ + sizeof value > size_) {
      ok_ = false;
      return value;
    }
    std::memcpy(&value, data_ + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::wstring String() {
    std::wstring text;
    while (ok_) {
      const wchar_t c = static_cast<wchar_t>(Get<WORD>());
      if (c == 0) break;
      text += c;
    }
    return text;
  }
  // A name or an ordinal (0xFFFF then the number); an ordinal comes back as "#<number>".
  std::wstring NameOrOrdinal() {
    if (at_ + 2 <= size_ && Peek() == 0xFFFF) {
      Get<WORD>();
      return L"#" + std::to_wstring(Get<WORD>());
    }
    return String();
  }
  void Skip(std::size_t n) {
    if (at_ + n > size_) ok_ = false;
    at_ += n;
  }

 private:
  WORD Peek() const {
    WORD value;
    std::memcpy(&value, data_ + at_, sizeof value);
    return value;
  }
  const BYTE* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

::testing::AssertionResult ReadDialog(HMODULE module, int id, DialogTemplate* out) {
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));  // RT_DIALOG
  if (resource == nullptr) return ::testing::AssertionFailure() << "no dialog " << id;
  TemplateReader in(static_cast<const BYTE*>(LockResource(LoadResource(module, resource))),
                    SizeofResource(module, resource));
  if (in.Get<WORD>() != 1 || in.Get<WORD>() != 0xFFFF) return ::testing::AssertionFailure() << "not DIALOGEX";
  in.Get<DWORD>();  // help id
  in.Get<DWORD>();  // extended style
  const DWORD style = in.Get<DWORD>();
  const WORD count = in.Get<WORD>();
  in.Get<short>();
  in.Get<short>();
  out->cx = in.Get<short>();
  out->cy = in.Get<short>();
  in.NameOrOrdinal();  // menu
  in.NameOrOrdinal();  // class
  out->caption = Utf8(in.String());
  if (style & DS_SETFONT) {
    const WORD points = in.Get<WORD>();
    in.Get<WORD>();  // weight
    in.Get<BYTE>();  // italic
    in.Get<BYTE>();  // character set
    out->font = std::to_string(points) + " " + Utf8(in.String());
  }
  for (WORD i = 0; i < count && in.ok(); ++i) {
    in.Align();
    in.Get<DWORD>();  // help id
    in.Get<DWORD>();  // extended style
    const DWORD itemStyle = in.Get<DWORD>();
    const short x = in.Get<short>(), y = in.Get<short>(), cx = in.Get<short>(), cy = in.Get<short>();
    const DWORD itemId = in.Get<DWORD>();
    const std::wstring cls = in.NameOrOrdinal();
    const std::wstring title = in.NameOrOrdinal();
    in.Skip(in.Get<WORD>());  // creation data
    const std::string at = " at " + std::to_string(x) + "," + std::to_string(y);
    const std::string size = " " + std::to_string(cx) + "x" + std::to_string(cy);
    std::string line;
    if (cls == L"#128") {  // button
      const bool isDefault = (itemStyle & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
      line =
          "button " + std::to_string(itemId) + " \"" + Utf8(title) + "\"" + at + size + (isDefault ? " default" : "");
    } else if (cls == L"#130" && (itemStyle & SS_TYPEMASK) == SS_ICON) {  // static
      line = "icon " + Utf8(title.substr(1)) + at;
    } else if (cls == L"#130") {
      line = "text" + at + ": " + Utf8(title);
    } else {
      line = "class " + Utf8(cls) + at;
    }
    out->controls.push_back(line);
  }
  if (!in.ok()) return ::testing::AssertionFailure() << "dialog " << id << " is cut short";
  return ::testing::AssertionSuccess();
}

TEST(PendrelResources, DialogsHoldTheirCaptionsFontsAndControls) {
  HMODULE module = LoadLibraryExW((ModuleFolder() + L"\\Pendrel.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);

  DialogTemplate main;
  ASSERT_TRUE(ReadDialog(module, 102, &main));
  EXPECT_EQ(main.caption, "Pendrel");
  EXPECT_EQ(main.font, "9 MS Shell Dlg");
  EXPECT_EQ(main.cx, 172);
  EXPECT_EQ(main.cy, 75);
  EXPECT_EQ(main.controls, (std::vector<std::string>{"button 1000 \"Install\" at 19,25 50x14",
                                                     "button 1001 \"Uninstall\" at 99,25 50x14"}));

  DialogTemplate about;
  ASSERT_TRUE(ReadDialog(module, 100, &about));
  EXPECT_EQ(about.caption, "\xE5\x85\xB3\xE4\xBA\x8E Pendrel");  // 关于 Pendrel
  EXPECT_EQ(about.cx, 170);
  EXPECT_EQ(about.cy, 62);
  ASSERT_EQ(about.controls.size(), 4u);
  EXPECT_EQ(about.controls[0], "icon 128 at 14,14");
  EXPECT_EQ(about.controls[1],
            "text at 42,14: Pendrel\xEF\xBC\x8C"
            "1.0 \xE7\x89\x88");                                                      // Pendrel，1.0 版
  EXPECT_EQ(about.controls[2].rfind("text at 42,26: ", 0), 0u) << about.controls[2];  // its own words
  EXPECT_GT(about.controls[2].size(), std::string("text at 42,26: ").size());
  EXPECT_EQ(about.controls[3], "button 1 \"\xE7\xA1\xAE\xE5\xAE\x9A\" at 113,41 50x14 default");  // 确定
  FreeLibrary(module);
}

}  // namespace
