// The codes the driver answers itself: the reserved codes that do nothing, the version, the two
// per-channel codes, and every code it does not know (among them the other edition's USB
// maintenance codes). None of them sends anything to the box.
#include <string>

#include "ioctl_support.h"

namespace wdmtest {
namespace {

struct LocalRow {
  const char* name;
  ULONG code;
  std::vector<uint8_t> in;
  size_t out;  // output length
  NTSTATUS status;
  std::vector<uint8_t> reply;  // what the caller gets; Information is its length
};

void PrintTo(const LocalRow& row, std::ostream* os) { *os << row.name; }

const LocalRow kLocalRows[] = {
    // Nothing done, whatever the buffers (0x222001 is METHOD_IN_DIRECT, 0x222006 METHOD_OUT_DIRECT).
    {"Reserved800", 0x222001, {1, 2}, 8, STATUS_SUCCESS, {}},
    {"Reserved801", 0x222006, {1, 2}, 8, STATUS_SUCCESS, {}},
    {"Reserved805", 0x222014, {1, 2}, 8, STATUS_SUCCESS, {}},
    {"Reserved80D", 0x222034, {}, 8, STATUS_SUCCESS, {}},
    {"Reserved80E", 0x222038, {}, 0, STATUS_SUCCESS, {}},
    {"Reserved80F", 0x22203C, {1}, 8, STATUS_SUCCESS, {}},
    {"Reserved810", 0x222040, {}, 8, STATUS_SUCCESS, {}},
    {"Reserved811", 0x222044, {}, 8, STATUS_SUCCESS, {}},
    {"ChannelStartPlay", 0x222080, {}, 0, STATUS_SUCCESS, {}},
    {"ChannelStopPlay", 0x222084, {1}, 8, STATUS_SUCCESS, {}},
    {"ChannelStopPlayWithoutInput", 0x222084, {}, 8, STATUS_BUFFER_TOO_SMALL, {}},
    // The version of this edition, without asking the box.
    {"GetVersion", 0x22207C, {}, 1, STATUS_SUCCESS, {0x16}},
    {"GetVersionLongOutput", 0x22207C, {9, 9}, 16, STATUS_SUCCESS, {0x16}},
    {"GetVersionWithoutOutput", 0x22207C, {}, 0, STATUS_BUFFER_TOO_SMALL, {}},
    // Unknown here.
    {"KmdfGetConfigDescriptor", 0x220000, {}, 64, STATUS_INVALID_PARAMETER, {}},
    {"KmdfResetDevice", 0x220004, {}, 0, STATUS_INVALID_PARAMETER, {}},
    {"KmdfResetPipe", 0x220008, {0}, 0, STATUS_INVALID_PARAMETER, {}},
    {"Function800Buffered", 0x222000, {}, 8, STATUS_INVALID_PARAMETER, {}},
    {"Function815", 0x222054, {1}, 8, STATUS_INVALID_PARAMETER, {}},
    {"GetVersionInDirect", 0x22207D, {}, 8, STATUS_INVALID_PARAMETER, {}},
    {"Function825", 0x222094, {}, 8, STATUS_INVALID_PARAMETER, {}},
    {"OtherDeviceType", 0x2D2008, {1}, 8, STATUS_INVALID_PARAMETER, {}},
};

class LocalCodeTest : public IoctlTest, public ::testing::WithParamInterface<LocalRow> {};

TEST_P(LocalCodeTest, AnsweredWithoutTraffic) {
  const LocalRow& row = GetParam();
  std::vector<uint8_t> out(row.out, 0xEE);

  Reply r = call(row.code, row.in, &out);

  EXPECT_EQ(r.status, row.status);
  EXPECT_EQ(r.information, row.reply.size());
  std::vector<uint8_t> expected = row.reply;
  expected.resize(row.out, 0xEE);
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(machine().pdo_requests(0).empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, LocalCodeTest, ::testing::ValuesIn(kLocalRows),
                         [](const ::testing::TestParamInfo<LocalRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wdmtest
