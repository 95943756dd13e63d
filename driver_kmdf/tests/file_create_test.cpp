// Opening a handle: no name means no pipe; a name's trailing number picks a configured pipe.
#include "ZqUsbTest.h"

namespace zqtest {
namespace {

struct OpenCase {
  const char* name;
  const wchar_t* file_name;  // after the interface path
  int pipe;                  // the pipe chosen, -1 for none; ignored when the open fails
  bool opens;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class FileCreate : public ZqUsbTest, public ::testing::WithParamInterface<OpenCase> {
 protected:
  void SetUp() override {
    ZqUsbTest::SetUp();
    ASSERT_EQ(plug(), STATUS_SUCCESS);
  }
};

TEST_P(FileCreate, PicksThePipeOfTheNamesTrailingNumber) {
  const OpenCase& c = GetParam();
  sim::clear_traces();
  HANDLE h = open(c.file_name);
  EXPECT_TRUE(traced("EvtDeviceFileCreate - begins\n"));
  EXPECT_TRUE(traced("EvtDeviceFileCreate - ends\n"));
  if (!c.opens) {
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));  // STATUS_INVALID_DEVICE_REQUEST
    EXPECT_TRUE(sim::kmdf::file_objects(device()).empty());
    return;
  }
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<void*> files = sim::kmdf::file_objects(device());
  ASSERT_EQ(files.size(), 1u);
  PFILE_CONTEXT f = GetFileContext(static_cast<WDFFILEOBJECT>(files[0]));
  ASSERT_NE(f, nullptr);
  if (c.pipe < 0) {
    EXPECT_FALSE(f->HasPipe);
    EXPECT_EQ(ZqUsbPipeOfFile(context(), f), nullptr);
  } else {
    WDFUSBPIPE expected = WdfUsbInterfaceGetConfiguredPipe(context()->UsbInterface, UCHAR(c.pipe), nullptr);
    EXPECT_TRUE(f->HasPipe);
    EXPECT_EQ(f->PipeIndex, c.pipe);
    EXPECT_EQ(ZqUsbPipeOfFile(context(), f), expected);
    EXPECT_TRUE(sim::kmdf::pipe_unchecked(expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Names, FileCreate,
                         ::testing::Values(OpenCase{"NoName", L"", -1, true}, OpenCase{"Pipe01", L"\\PIPE01", 1, true},
                                           OpenCase{"Pipe00", L"\\PIPE00", 0, true},
                                           OpenCase{"Digits2", L"\\2", 2, true},
                                           OpenCase{"DigitsBeforeLetters", L"\\PIPE02x", 2, true},
                                           OpenCase{"LastRunOnly", L"\\1PIPE0", 0, true},
                                           OpenCase{"NoDigits", L"\\PIPE", -1, false},
                                           OpenCase{"PastThePipes", L"\\PIPE03", -1, false},
                                           // Would name pipe 0 if the number were cut to a byte.
                                           OpenCase{"Pipe256", L"\\PIPE256", -1, false},
                                           OpenCase{"HugeNumber", L"\\PIPE18446744073709551617", -1, false}),
                         [](const ::testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.name); });

class FileName : public ZqUsbTest {};

TEST_F(FileName, IsTracedWithItsLengthInCharacters) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open(L"\\PIPE01");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(traced("Filename = \\PIPE01 nameLength = 7\n")) << sim::trace_text();
}

TEST_F(FileName, EveryHandleHasItsOwnFileContext) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE a = open(L"\\PIPE00");
  HANDLE b = open(L"");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(sim::kmdf::file_objects(device()).size(), 2u);
  close(a);
  EXPECT_EQ(sim::kmdf::file_objects(device()).size(), 1u);
}

}  // namespace
}  // namespace zqtest
