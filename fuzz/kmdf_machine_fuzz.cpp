// The KMDF edition (ZqUsb) on the simulated machine under a hostile application (see
// machine_fuzz.h), with the framework's calls among the failures an input scripts; at the end
// no framework object may be left alive.
#include "machine_fuzz.h"

#include "sim/kmdf.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

namespace {

using zqfuzz::Input;

const std::vector<ULONG> kTags = {sim::pool_tag("ZQUS"), sim::pool_tag("zqus"), sim::pool_tag("zqff"),
                                  sim::pool_tag("zqsu"), sim::pool_tag("FxOb")};

void fail_start(Input& in) {
  static const sim::kmdf::Call kStartCalls[] = {sim::kmdf::Call::kUsbTargetDeviceSelectConfig,
                                                sim::kmdf::Call::kUsbTargetDeviceRetrieveInformation,
                                                sim::kmdf::Call::kUsbTargetDeviceRetrieveConfigDescriptor};
  sim::kmdf::fail_call(kStartCalls[in.byte() % 3], STATUS_INSUFFICIENT_RESOURCES);
}

void fail_framework_call(Input& in) {
  sim::kmdf::fail_call(sim::kmdf::Call(in.byte() % int(sim::kmdf::Call::kCount)), STATUS_INSUFFICIENT_RESOURCES,
                       1 + in.byte() % 6);
}

void end_checks(void (*fail)(const std::string&)) {
  for (const std::string& o : sim::kmdf::objects_alive()) fail("framework object alive after shutdown: " + o);
}

}  // namespace

const zqfuzz::Edition zqfuzz::kEdition = {
    L"ZqUsb", DriverEntry, &kTags, fail_start, fail_framework_call, sim::kmdf::clear_call_failures, end_checks};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zqfuzz::initialize_machine_fuzz();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::run_machine_input(data, size);
  return 0;
}
