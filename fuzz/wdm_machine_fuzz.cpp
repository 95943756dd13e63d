// The WDM edition (ZQ_USB_R, on the driver class library) on the simulated machine under a
// hostile application (see machine_fuzz.h). The library has no scripted failures of its own:
// the driver's pool allocations ("Wdm ") and the kernel's fail instead. This edition prints
// nothing, so at the end no debugger output may be there either.
#include "machine_fuzz.h"

#include "ZqUsbR.h"

namespace {

using zqfuzz::Input;

const ULONG kWdmTag = sim::pool_tag("Wdm ");
const std::vector<ULONG> kTags = {kWdmTag};

void fail_start(Input& in) { sim::pool_fail(in.flag() ? kWdmTag : sim::kTagUsbd, 1 + in.byte() % 4); }
void fail_framework_call(Input& in) { sim::pool_fail(kWdmTag, 1 + in.byte() % 16); }
void clear_failures() {}

void end_checks(void (*fail)(const std::string&)) {
  for (const std::string& t : sim::traces()) fail("debugger output from an edition that prints nothing: " + t);
}

}  // namespace

const zqfuzz::Edition zqfuzz::kEdition = {L"ZQ_USB_R",         KDriverEntry,   &kTags,    fail_start,
                                          fail_framework_call, clear_failures, end_checks};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zqfuzz::initialize_machine_fuzz();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::run_machine_input(data, size);
  return 0;
}
